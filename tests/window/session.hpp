// The window tests' private X display and the player's hands on it: pointer moves, button presses, keys and the
// window manager's close request, all as real X input to the launcher's window.
#pragma once

#include <string>

#include "canvas.hpp"

namespace windowtest {

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The launcher's window opened by the test itself (see Canvas); made on first use.
  Canvas& canvas();

  // The X id of the visible "Ravelmoor Launcher" window, waiting for it to appear.
  unsigned long windowId();

  // Moves the pointer to (x, y) in window pixels. With the test's own canvas open, frames are drawn until the
  // window has seen the move, so the next frame's widgets see the pointer there.
  void pointerTo(int x, int y);
  // The left button down and up, wherever the pointer is.
  void press();
  void release();
  // A key going down (to the launcher's window, given the keyboard focus first) and coming up, by X keysym name
  // ("Return", "Escape"). Kept apart because a press and release that reach the window in one poll would never be
  // seen down.
  void keyDown(const std::string& name);
  void keyUp(const std::string& name);
  // Saves the launcher's window as the X server shows it (the last presented frame, as multisampled) as a PNG next
  // to the read-back screenshots, for people to look at.
  void capture(const std::string& name);
  // What a player's click on the window's close control makes the window manager send.
  void closeRequest();

 private:
  struct Impl;
  Impl* impl_;
  Canvas* canvas_ = nullptr;
  // Where this session last put the pointer, in window pixels (every window opens at the same place).
  int pointerX_ = -1, pointerY_ = -1;
};

// The test program's one session.
Session& session();

// Keeps a frame for people to look at: p as read back, and the window as presented. Call it right after p's frame,
// before another is drawn.
void keep(const Picture& p, const std::string& name);

}  // namespace windowtest
