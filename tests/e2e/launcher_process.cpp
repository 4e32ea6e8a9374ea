#include "launcher_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace e2e {

std::string gameScript(const std::string& version) {
  return "#!/bin/sh\n"
         "echo 'game output on stdout'\n"
         "echo 'game output on stderr' >&2\n"
         "printf 'version=%s\\npwd=%s\\nargs=%s\\n' '" +
         version +
         "' \"$PWD\" \"$#\" > \"$RAVELMOOR_E2E_RECORD.tmp\"\n"
         "mv \"$RAVELMOOR_E2E_RECORD.tmp\" \"$RAVELMOOR_E2E_RECORD\"\n";
}

std::string gameRecord(const testsupport::TempDir& dir) {
  const std::string path = dir / "game-record";
  return testsupport::exists(path) ? testsupport::readFile(path) : "";
}

std::string fdGame() {
  return testsupport::readFile(FD_GAME_PATH);
}

Launcher::Launcher(const std::map<std::string, std::string>& env, const testsupport::TempDir& records,
                   const std::string& program) {
  std::map<std::string, std::string> all = {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"HOME", io_.path()},
      {"RAVELMOOR_E2E_RECORD", records / "game-record"},
  };
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> strings;
  for (const auto& [k, v] : all)
    if (v != "<unset>") strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (io_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (io_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string path = program.empty() ? LAUNCHER_PATH : program;
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_addopen(&actions, 9, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the launcher");
}

Launcher::~Launcher() {
  if (!done_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Launcher::running() {
  if (done_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    done_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }
  return true;
}

int Launcher::wait(double seconds) {
  eventually([&] { return !running(); }, seconds);
  return done_ ? status_ : -1;
}

std::string Launcher::err() const {
  return testsupport::readFile(io_ / "stderr");
}
std::string Launcher::out() const {
  return testsupport::readFile(io_ / "stdout");
}

}  // namespace e2e
