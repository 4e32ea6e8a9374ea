// Running ravelmoor-release as a real process from the tests: to completion, or in the background (serve).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace toolstest {

// The tool under test, built by the same project.
inline const std::string toolPath = RELEASE_TOOL;

struct Ran {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// Runs toolPath with args, waits for it (at most a generous minute) and collects both output streams.
Ran runTool(const std::vector<std::string>& args);

// toolPath started in the background with its standard output on a pipe and its standard error in a file.
class Background {
 public:
  explicit Background(const std::vector<std::string>& args);
  ~Background();  // kills the process if it still runs
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The next line of standard output without its line feed; "" when none arrives within the timeout or the
  // stream ends.
  std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void signal(int sig);
  // Waits for the exit and gives the status as Ran does; -1 when it does not end within the timeout.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string err() const;  // what it wrote on standard error so far

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string errPath_;
  std::string pending_;
};

}  // namespace toolstest
