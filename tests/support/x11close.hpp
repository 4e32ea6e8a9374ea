// Closing a window the way a user does, for window and end-to-end tests.
//
// Without a window manager there is no close button to click; what the button would do is send the window a
// WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, and the program decides what to do with it. That is what
// requestClose sends. (`xdotool windowclose` destroys the window instead, which no user can do.)
//
// The same is available to scripts as the `x11-close` program in the build tree (tests/support/x11close/):
//   x11-close [--display NAME] [--timeout SECONDS] TITLE
// waits up to SECONDS (default 10) for a window titled TITLE to appear, asks it to close, and exits 0; it exits 1
// with a message on standard error when there is no such window or the request cannot be sent.
//
// Each call opens its own connection to the display and closes it before returning; callable from any thread.
#pragma once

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

}  // namespace testsupport
