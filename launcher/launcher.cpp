#include "launcher.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "update/files.hpp"

extern char** environ;

namespace launcher {

using update::Error;
using update::MaybeError;
using window::Stage;

void reportToStderr(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

namespace {

// Creates path and every missing parent with mode (less the umask); an existing directory is success.
MaybeError mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return update::sysError("mkdir", path, ENOTDIR);
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = mkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made it meanwhile.
    if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return update::sysError("mkdir", path, e);
  }
  return std::nullopt;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return update::clean(path);
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr && errno == ERANGE) buf.resize(buf.size() * 2);
  return update::join({buf.data(), path});
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "exit status unknown";
}

// Runs "open -n bundle" with the standard streams on /dev/null and waits for it.
MaybeError openBundle(const std::string& bundle) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  std::string open = "open", flag = "-n", path = bundle;
  char* argv[] = {open.data(), flag.data(), path.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return update::sysError("exec:", "\"open\"", rc);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return update::sysError("wait", "open", errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error(exitText(status));
  return std::nullopt;
}

// Starts the executable in dir with PWD set and the standard streams on /dev/null, and does not wait for it. One
// posix_spawn keeps the start cheap; a detached thread reaps the game if it ends while we still run, so it is never
// left as a zombie (the launcher normally exits at once, and the game is then adopted by the system).
MaybeError startDetached(const std::string& exe, const std::string& dir) {
  // posix_spawn reports a failed chdir and a failed exec alike: tell them apart beforehand.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return update::sysError("chdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return update::sysError("chdir", dir, ENOTDIR);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "PWD=", 4) != 0) env.emplace_back(*e);
  env.push_back("PWD=" + dir);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = exe;
  char* argv[] = {arg0.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (rc == ENOENT && stat(dir.c_str(), &st) != 0) return update::sysError("chdir", dir, rc);
    return update::sysError("fork/exec", exe, rc);
  }
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Run sequence

MaybeError run(const update::Context& ctx, const Env& env, const std::vector<std::string>& releaseKeys) {
  std::string base = env("RAVELMOOR_UPDATE_URL");
  if (base.empty()) base = defaultBaseURL;

  std::string home = env("RAVELMOOR_HOME");
  if (home.empty()) {
    auto dir = update::Dir();
    if (!dir) return update::wrap("find a home for the game: ", dir.error());
    home = *dir;
  }
  if (auto err = mkdirAll(home, 0755)) return err;
  // A swap cut short by a crash leaves the game aside in game.old: put it back before anything reads the game.
  update::restore(home);

  update::Client client = update::NewClient(base, update::ClientOptions{.releaseKeys = releaseKeys});
  if (!needsWindow(ctx, client, home)) return launch(home);

  auto t = std::make_shared<tracker>();
  auto start = starter(t, ctx, client, home);
  start();
  const bool autostart = loadAutostart(home);
  window::Outcome out = window::Run(*t, start, autostart);
  if (out.autostart != autostart) saveAutostart(home, out.autostart);
  if (out.play) return launch(home);
  return std::nullopt;
}

bool needsWindow(const update::Context& ctx, const update::Client& client, const std::string& home) {
  std::string installed = update::Installed(home);
  if (installed.empty()) return true;
  auto latest = client.Latest(ctx.withTimeout(std::chrono::seconds(6)), update::Platform());
  return latest && update::Newer(latest->Version, installed);
}

// ---------------------------------------------------------------------------------------------------------------
// Game launch

MaybeError launch(const std::string& home) {
  std::string bundle = update::GameApp(home);
  struct stat st;
  if (stat(bundle.c_str(), &st) == 0) {
    if (auto err = openBundle(bundle)) return update::wrap("open the game: ", *err);
    return std::nullopt;
  }
  // Absolute, so that the path still names the executable once the working directory has changed.
  std::string exe = absolute(update::GamePath(home));
  std::string dir = exe.substr(0, exe.find_last_of('/'));
  if (auto err = startDetached(exe, dir)) return update::wrap("start the game: ", *err);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Preferences

bool loadAutostart(const std::string& home) {
  std::string path = update::join({home, "launcher.txt"});
  update::fileHandle fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return true;
  auto content = update::readAll(fd.get(), path);
  if (!content) return true;  // a directory in its place, or unreadable
  return content->find("autostart=false") == std::string::npos;
}

void saveAutostart(const std::string& home, bool on, const Report& report) {
  std::string path = update::join({home, "launcher.txt"});
  std::string content = on ? "autostart=true\n" : "autostart=false\n";
  auto save = [&]() -> MaybeError {
    update::fileHandle fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return update::sysError("open", path, errno);
    if (auto err = update::writeAll(fd.get(), content, path)) return err;
    if (int err = fd.close()) return update::sysError("close", path, err);
    return std::nullopt;
  };
  if (auto err = save()) report("[Launcher] save preferences: " + err->text());
}

// ---------------------------------------------------------------------------------------------------------------
// Update tracker

window::Status tracker::Status() {
  std::lock_guard lock(mu);
  return s;
}

void tracker::set(window::Status next) {
  // The strings are moved in, so the lock covers only the swap of the record.
  std::lock_guard lock(mu);
  s = std::move(next);
}

void tracker::update(const update::Context& ctx, update::Client client, const std::string& home) {
  const std::string installed = update::Installed(home);
  set({Stage::Checking, 0, 0, installed, ""});

  auto latest = client.Latest(ctx, update::Platform());
  if (!latest) {
    if (!installed.empty()) {
      set({Stage::Ready, 0, 0, installed, "Could not check for updates; playing this version."});
    } else if (latest.error().is(update::errNoBuild)) {
      set({Stage::Failed, 0, 0, "", "There is no build for " + update::Platform() + " yet."});
    } else {
      set({Stage::Failed, 0, 0, "", "Could not reach the website. Check your connection."});
    }
    return;
  }
  const update::Release release = *latest;
  if (!update::Newer(release.Version, installed)) {
    set({Stage::Ready, 0, 0, installed, ""});
    return;
  }

  // From here on the archive goes as the run's very last act, whatever the outcome; a failed removal is ignored.
  const std::string archive = update::join({home, "download.zip"});
  struct RemoveArchive {
    const std::string& path;
    ~RemoveArchive() { ::unlink(path.c_str()); }
  } removeArchive{archive};

  set({Stage::Downloading, 0, release.Size, release.Version, ""});
  auto progress = [&](std::int64_t done, std::int64_t total) {
    set({Stage::Downloading, done, total, release.Version, ""});
  };
  if (auto err = client.Download(ctx, release, archive, progress)) {
    fail(installed, *err);
    return;
  }
  set({Stage::Installing, 0, 0, release.Version, ""});
  if (auto err = update::Install(archive, home, release.Version)) {
    fail(installed, *err);
    return;
  }
  set({Stage::Ready, 0, 0, release.Version, ""});
}

void tracker::fail(const std::string& installed, const Error& err) {
  report_("[Launcher] update failed: " + err.text());
  if (!installed.empty()) {
    set({Stage::Ready, 0, 0, installed, "The update failed; playing the installed version."});
  } else {
    set({Stage::Failed, 0, 0, "", "The download failed. Check your connection and try again."});
  }
}

std::function<void()> starter(std::shared_ptr<tracker> t, update::Context ctx, update::Client client,
                              std::string home) {
  auto active = std::make_shared<std::atomic<bool>>(false);
  return [t = std::move(t), ctx = std::move(ctx), client = std::move(client), home = std::move(home), active] {
    bool idle = false;
    if (!active->compare_exchange_strong(idle, true)) return;  // a run is still working: ignore the request
    std::thread([t, ctx, client, home, active] {
      t->update(ctx, client, home);
      active->store(false);
    }).detach();
  };
}

}  // namespace launcher
