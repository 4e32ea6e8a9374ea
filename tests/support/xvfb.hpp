// A private X display for window tests, and real input on it through xdotool.
//
// Each test program starts its own server, so suites can run in parallel:
//
//   testsupport::Xvfb x;                       // sets DISPLAY for this process
//   InitWindow(820, 500, "Title");
//   testsupport::XDoTool xdo(x.display());
//   unsigned long w = testsupport::findWindow(x.display(), "Title");   // x11close.hpp
//   xdo.mouseMove(w, 100, 40);
//   xdo.click();
//
// X events reach the window only when it polls (EndDrawing), and asynchronously: after an input call, draw frames
// until the effect shows (with a generous deadline) rather than expecting it in the very next frame.
//
// All failures throw std::runtime_error (tests only). Not thread-safe; call from the test's main thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// An Xvfb server (`Xvfb -displayfd FD -screen 0 1280x800x24 -nolisten tcp +extension GLX -noreset`) on a display
// number it picks itself. It does not reset when its last client leaves, so windows can close and open again. The
// constructor returns once the server accepts clients (it waits up to 30 seconds, then throws). With exportDisplay,
// DISPLAY is set to it for this process, and restored by the destructor. The destructor ends the server (SIGTERM, then
// SIGKILL if it lingers) and waits for it. On Linux the server is also ended if the test process dies first.
class Xvfb {
 public:
  explicit Xvfb(bool exportDisplay = true);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The display name, such as ":5".
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  bool exported_ = false;
  bool hadDisplay_ = false;
  std::string previousDisplay_;
};

struct ProcessResult {
  int status = -1;     // exit status; -1 when the program could not be run or was ended by a signal
  std::string output;  // what it wrote to standard output (standard error is passed through)
};

// Runs argv (argv[0] looked up in PATH) with DISPLAY set to display, waits for it and returns its result.
ProcessResult runOnDisplay(const std::string& display, const std::vector<std::string>& argv);

// xdotool against one display: real input through the XTEST extension, as a user's mouse and keyboard give it.
// Buttons are X button numbers (1 left, 2 middle, 3 right); keys are X keysym names ("Escape", "Return", "a").
// Every call waits for xdotool to finish and throws if it fails.
class XDoTool {
 public:
  explicit XDoTool(std::string display) : display_(std::move(display)) {}

  // Moves the pointer to (x, y) relative to the window's top-left corner; the server has done so on return (also
  // when the pointer was there already). Each call below is likewise done by the server when it returns.
  void mouseMove(unsigned long window, int x, int y) const;
  // Press and release at the pointer's position; click is both, as xdotool sends them.
  void mouseDown(int button = 1) const;
  void mouseUp(int button = 1) const;
  void click(int button = 1) const;
  // Gives the window the keyboard focus (no window manager needed) and waits until it has it. Keys go to the
  // focused window.
  void focus(unsigned long window) const;
  void keyDown(const std::string& keysym) const;
  void keyUp(const std::string& keysym) const;
  void key(const std::string& keysym) const;  // down and up

  // Runs `xdotool args...` on this display; throws when it fails.
  void run(const std::vector<std::string>& args) const;

 private:
  std::string display_;
};

}  // namespace testsupport
