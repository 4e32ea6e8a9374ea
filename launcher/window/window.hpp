// The launcher window: the status record it shows, and Run, which owns the window from creation to closing.
// The window knows nothing of the launcher core or of the update client: it reads a Source and calls back retry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace window {

// The step an update run is in. Values outside 0..4 are drawn as the common layer only.
enum Stage : std::int64_t {
  Checking = 0,
  Downloading = 1,
  Installing = 2,
  Ready = 3,
  Failed = 4,
};

// One publication of an update run. A plain value: a copy stays valid whatever is published later. The zero record
// reads as Checking with no version. Done and Total are bytes; Total may be 0 and Done may exceed it.
struct Status {
  window::Stage Stage = Checking;
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::string Version;
  std::string Note;
};

// Whoever publishes the Status. Status returns a consistent copy quickly (never waits on network or disk work);
// the window calls it once per frame on the main thread.
class Source {
 public:
  virtual ~Source() = default;
  virtual window::Status Status() = 0;
};

struct Outcome {
  bool play = false;       // a frame chose Play (button, Enter or the countdown)
  bool autostart = false;  // the "Start automatically" checkbox as the player left it
  bool opened = false;     // the window could be opened; otherwise autostart is the one passed in
};

// Opens the 820x500 "Ravelmoor Launcher" window and runs the frame loop until Play, Quit or a close request.
// Returns at once when the window cannot be opened (no display, no OpenGL 3.3).
// Must be called on the process's initial thread. retry is called on that thread, between two frames, once per
// "Try again" click, and must return promptly.
Outcome Run(Source& source, const std::function<void()>& retry, bool autostart);

}  // namespace window
