// X11 window helpers for window and end-to-end tests: finding a window by title, closing it the way a user does,
// and what the server knows of its size. (Kept apart from raylib.h: Xlib's own `Font` and macros clash with it.)
//
// Without a window manager there is no close button to click; what the button would do is send the window a
// WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, and the program decides what to do with it. That is what
// requestClose sends. (`xdotool windowclose` destroys the window instead, which no user can do.)
//
// The same is available to scripts as the program built by target `x11-close` ($<TARGET_FILE:x11-close>; source
// tests/support/x11close/main.cpp):
//   x11-close [--display NAME] [--timeout SECONDS] TITLE
// waits up to SECONDS (default 10) for a window titled TITLE to appear, asks it to close, and exits 0; it exits 1
// with a message on standard error when there is no such window or the request cannot be sent.
//
// Each call opens its own connection to the display and closes it before returning; callable from any thread.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

// The id of a window on display (an X display name such as ":5"; empty means $DISPLAY) whose title
// (_NET_WM_NAME, else WM_NAME) is exactly title, searching the whole window tree; 0 when there is none or the
// display cannot be opened.
unsigned long findWindow(const std::string& display, const std::string& title);

// Sends WM_DELETE_WINDOW to the window titled title. Returns an empty string on success, else what went wrong:
// the display cannot be opened, no window has that title, or the window does not take close requests (its
// WM_PROTOCOLS lacks WM_DELETE_WINDOW).
std::string requestClose(const std::string& display, const std::string& title);

// A window's size as the X server has it, and the limits its WM_NORMAL_HINTS ask a window manager to keep (0 where
// it sets none): a window that cannot be resized has minimum = maximum = its size.
struct WindowGeometry {
  int width = 0;
  int height = 0;
  bool viewable = false;  // mapped, and its ancestors too
  int minWidth = 0;
  int minHeight = 0;
  int maxWidth = 0;
  int maxHeight = 0;
};
// Nothing when the display cannot be opened or there is no such window.
std::optional<WindowGeometry> geometry(const std::string& display, unsigned long window);

}  // namespace testsupport
