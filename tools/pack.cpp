// pack: a game build becomes the archive that the launcher installs, and an entry of the site's release manifest.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "release.hpp"
#include "update/update.hpp"

extern char** environ;

namespace release {
namespace {

// Keeps the publisher's member order, so an updated manifest differs from the old one only where it must.
using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------------------------
// Small owners and file helpers

using common::Fd;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// A hidden temporary file next to its final place: removed unless it was renamed into place.
class TempFile {
 public:
  static Result<TempFile> create(const std::string& dir, const std::string& name) {
    std::string path = dir + "/." + name + ".XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) return std::unexpected(sysFailure("create", path, errno));
    return TempFile(std::move(path), Fd(fd));
  }
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)) {}
  TempFile& operator=(TempFile&&) = delete;

  const std::string& path() const { return path_; }
  Fd& fd() { return fd_; }

  // Renames the file to target; from then on it is no longer temporary.
  MaybeFailure commit(const std::string& target) {
    fd_.reset();
    if (rename(path_.c_str(), target.c_str()) != 0) return sysFailure("rename", path_ + " to " + target, errno);
    path_.clear();
    return std::nullopt;
  }

 private:
  TempFile(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  Fd fd_;
};

mode_t fileMask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// Like mkdir -p, with 0755 less the file-creation mask for what it creates.
MaybeFailure makeDirs(const std::string& path) {
  if (auto err = common::makeDirs(path, 0755)) return failed(err->text());
  return std::nullopt;
}

// Makes a rename in dir durable; where the system cannot, the rename still stands.
void syncDir(const std::string& dir) {
  Fd d = common::openFile(dir, O_RDONLY | O_DIRECTORY);
  if (d.get() >= 0) fsync(d.get());
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// ---------------------------------------------------------------------------------------------------------------
// Checking the input

// Version and platform key both become part of the archive's file name, so they may hold only characters that
// stand in a file name and a URL path unchanged everywhere.
bool nameSafe(std::string_view s) {
  if (s.empty() || s.size() > 100 || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '+';
  });
}

constexpr const char* safeChars = "letters, digits, \".\", \"-\", \"_\" and \"+\"";

MaybeFailure checkNames(const PackOptions& o) {
  if (o.version.empty()) return badInput("pack: the version is empty");
  if (!nameSafe(o.version))
    return badInput("pack: version " + quote(o.version) + " cannot stand in a file name: use up to 100 " + safeChars +
                    ", and not \".\" or \"..\" alone");
  if (!nameSafe(o.platform))
    return badInput("pack: platform key " + quote(o.platform) + " cannot stand in a file name: use up to 100 " +
                    safeChars);
  return std::nullopt;
}

// The launcher starts Ravelmoor.app when the archive has it, else build/ravelmoor; a build with neither, or with an
// executable it cannot run, would install and then fail for every player.
MaybeFailure checkGame(const std::string& game) {
  struct stat st;
  if (stat(game.c_str(), &st) != 0) {
    if (errno == ENOENT) return badInput("pack: game folder " + game + " does not exist");
    return sysFailure("stat", game, errno);
  }
  if (!S_ISDIR(st.st_mode)) return badInput("pack: " + game + " is not a folder");

  if (stat((game + "/Ravelmoor.app").c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode))
      return badInput("pack: " + game + "/Ravelmoor.app is not a folder (an application bundle is one)");
    return std::nullopt;
  }
  std::string exe = game + "/build/ravelmoor";
  if (stat(exe.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return badInput("pack: " + exe + " is not a file");
    if ((st.st_mode & 0111) == 0)
      return badInput("pack: " + exe + " is not executable, so the launcher could not start it (chmod +x it)");
    return std::nullopt;
  }
  std::string message =
      "pack: " + game + " holds neither Ravelmoor.app nor build/ravelmoor, so the launcher would have nothing to start";
  if (access((game + "/Ravelmoor/Ravelmoor.app").c_str(), F_OK) == 0 ||
      access((game + "/Ravelmoor/build/ravelmoor").c_str(), F_OK) == 0)
    message += " (" + game + "/Ravelmoor does: pack that folder instead)";
  return badInput(message);
}

// ---------------------------------------------------------------------------------------------------------------
// Collecting the entries

struct Entry {
  std::string name;    // in the archive; folders end in "/"
  std::string source;  // the file to read, for files
  mode_t mode = 0;     // file type and permission bits
  time_t mtime = 0;
  std::string link{};      // a link's target, for links
  std::uint64_t size = 0;  // a file's size when found
};

// Finder's folder settings and the AppleDouble files that carry metadata on disks without it: they are no part of
// the build, and inside an app they break its seal.
bool finderFile(std::string_view name) {
  return name == ".DS_Store" || name.starts_with("._");
}

// Runs argv, found through PATH, with its output and error output collected: the exit status, -1 when it could not
// be started (the output then says why).
struct Ran {
  int status = -1;
  std::string output;
};

Ran runCommand(const std::vector<std::string>& argv) {
  Ran ran;
  int fds[2];
  if (pipe(fds) != 0) {
    ran.output = std::string("pipe: ") + std::strerror(errno);
    return ran;
  }
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  fcntl(readEnd.get(), F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.reset();
  if (err != 0) {
    ran.output = argv[0] + ": " + std::strerror(err);
    return ran;
  }
  if (auto out = common::readAll(readEnd.get(), argv[0])) ran.output = std::move(*out);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return ran;
}

// A signed app whose seal no longer matches its files (a file changed or added after signing) would install and
// then be refused by macOS on every player's Mac. An unsigned app is left to the publisher.
[[maybe_unused]] MaybeFailure checkSeal(const std::string& app) {
  const Ran shown = runCommand({"codesign", "-dv", app});
  if (shown.status < 0) return failed("pack: cannot run codesign to check " + app + ": " + shown.output);
  if (shown.status != 0 && shown.output.find("not signed at all") != std::string::npos) return std::nullopt;
  const Ran verified = runCommand({"codesign", "--verify", "--deep", "--strict", app});
  if (verified.status == 0) return std::nullopt;
  return badInput("pack: the code signature of " + app + " does not verify (codesign --verify --deep --strict: " +
                  std::string(common::trimSpace(verified.output)) +
                  "), so macOS would refuse to open it. Sign the app again after its last change");
}

// Walks the game folder depth first, siblings in byte order of their names, so the same tree always gives the
// same entries in the same order.
class Walker {
 public:
  Walker(const PackOptions& o, std::string rootReal) : o_(o), rootReal_(std::move(rootReal)) {}

  Result<std::vector<Entry>> run() {
    struct stat st;
    if (stat(o_.game.c_str(), &st) != 0) return std::unexpected(sysFailure("stat", o_.game, errno));
    if (auto f = dir(o_.game, "Ravelmoor", st, "")) return std::unexpected(*f);
    return std::move(entries_);
  }

  // The Finder files left out, and the outermost app folders met, as paths below the game folder.
  const std::vector<std::string>& skipped() const { return skipped_; }
  const std::vector<std::string>& apps() const { return apps_; }

 private:
  // via: the symbolic link through which this folder was reached, if any, for the message about a loop.
  MaybeFailure dir(const std::string& path, const std::string& name, const struct stat& st, const std::string& via) {
    auto id = std::make_pair(st.st_dev, st.st_ino);
    if (std::find(open_.begin(), open_.end(), id) != open_.end())
      return badInput("pack: symbolic link " + via + " leads back into a folder that holds it");
    entries_.push_back({.name = name + "/", .source = "", .mode = S_IFDIR | (st.st_mode & 0777), .mtime = st.st_mtime});
    if (name.ends_with(".app") && update::appOf(name).empty() && name.rfind('/') + 5 < name.size())
      apps_.push_back(path);

    std::unique_ptr<DIR, DirCloser> d(opendir(path.c_str()));
    if (!d) return sysFailure("open", path, errno);
    std::vector<std::string> children;
    errno = 0;
    while (dirent* e = readdir(d.get())) {
      std::string n = e->d_name;
      if (finderFile(n))
        skipped_.push_back(path + "/" + n);
      else if (n != "." && n != "..")
        children.push_back(std::move(n));
      errno = 0;
    }
    if (errno != 0) return sysFailure("read", path, errno);
    d.reset();
    std::sort(children.begin(), children.end());

    // A Mac's disk ignores letter case: the launcher would refuse the archive, and unpacked anyway they would be one.
    std::vector<std::pair<std::string, const std::string*>> folded;
    for (const auto& c : children) folded.emplace_back(common::foldCase(c), &c);
    std::sort(folded.begin(), folded.end());
    for (size_t i = 1; i < folded.size(); ++i)
      if (folded[i].first == folded[i - 1].first)
        return badInput("pack: " + path + "/" + *folded[i - 1].second + " and " + path + "/" + *folded[i].second +
                        " differ only in letter case; on a Mac's disk, which ignores case, they would be one file. "
                        "Rename one of them");

    open_.push_back(id);
    for (const auto& c : children)
      if (auto f = child(path + "/" + c, name + "/" + c)) return f;
    open_.pop_back();
    return std::nullopt;
  }

  MaybeFailure child(const std::string& path, const std::string& name) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return sysFailure("stat", path, errno);
    std::string via;
    if (S_ISLNK(st.st_mode)) {
      // Inside an app the launcher restores links that stay in it: a bundle's frameworks need theirs.
      const std::string_view app = update::appOf(name);
      if (!app.empty()) {
        auto target = readLink(path, st);
        if (!target) return target.error();
        if (update::linkStaysInApp(name, *target)) {
          entries_.push_back({.name = name,
                              .source = "",
                              .mode = S_IFLNK | (st.st_mode & 0777),
                              .mtime = st.st_mtime,
                              .link = std::move(*target)});
          return std::nullopt;
        }
        if (!o_.dereference)
          return badInput("pack: symbolic link " + path + " -> " + *target + " could lead out of " + o_.game + "/" +
                          std::string(app.substr(app.find('/') + 1)) +
                          "; the launcher keeps a link in an app only when its target is relative, climbs (\"..\") "
                          "only at its start and stays inside the app. Point it inside, or pack with --dereference "
                          "to store what it points to");
      } else if (!o_.dereference) {
        return badInput("pack: " + path +
                        " is a symbolic link outside an app bundle; the launcher installs it as a regular file, so it "
                        "would arrive as a file holding the link's target. Replace it with what it points to, or "
                        "pack with --dereference to store that");
      }
      if (auto f = follow(path, st)) return f;
      via = path;
    }
    if (S_ISDIR(st.st_mode)) return dir(path, name, st, via);
    if (!S_ISREG(st.st_mode))
      return badInput("pack: " + path + " is neither a file nor a folder; an archive can hold only those");
    // Found now rather than half-way through writing the archive, where the message could not name the file.
    Fd probe = common::openFile(path, O_RDONLY);
    if (!probe) return sysFailure("open", path, errno);
    entries_.push_back({.name = name,
                        .source = path,
                        .mode = S_IFREG | (st.st_mode & 0777),
                        .mtime = st.st_mtime,
                        .size = static_cast<std::uint64_t>(st.st_size)});
    return std::nullopt;
  }

  // The target of the link at path; st is its lstat.
  static Result<std::string> readLink(const std::string& path, const struct stat& st) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(sysFailure("read link", path, errno));
    if (static_cast<size_t>(n) >= target.size())
      return std::unexpected(failed("read link " + path + ": it changed while being read"));
    target.resize(static_cast<size_t>(n));
    return target;
  }

  // Replaces st, the link's own information, with that of what it points to, if that lies inside the game.
  MaybeFailure follow(const std::string& link, struct stat& st) {
    char buf[PATH_MAX];
    if (realpath(link.c_str(), buf) == nullptr) {
      int err = errno;
      return badInput("pack: symbolic link " + link + " points to nothing usable (" + std::strerror(err) + ")");
    }
    std::string target = buf;
    std::string prefix = rootReal_.ends_with('/') ? rootReal_ : rootReal_ + "/";
    if (target != rootReal_ && !target.starts_with(prefix))
      return badInput("pack: symbolic link " + link + " points outside " + o_.game + " (to " + target +
                      "); --dereference stores only links that stay inside it");
    if (stat(target.c_str(), &st) != 0) return sysFailure("stat", target, errno);
    return std::nullopt;
  }

  const PackOptions& o_;
  std::string rootReal_;
  std::vector<Entry> entries_;
  std::vector<std::pair<dev_t, ino_t>> open_;  // the folders being walked, to catch a link back into one
  std::vector<std::string> skipped_, apps_;
};

// ---------------------------------------------------------------------------------------------------------------
// Writing the archive

// Deflate as libzip applies it to an entry it compresses itself: the best level, raw stream, its largest memory
// level. Entries compressed here hold the bytes libzip would have made, so the archive does not change with the
// number of threads, nor from the time libzip compressed them all on one.
constexpr int deflateLevel = 9;
constexpr int deflateMemLevel = 9;
// libzip's general purpose bits for that level ("maximum"), and the version a reader needs for deflate.
constexpr zip_uint16_t deflateFlags = 0x0002, deflateFlagsMask = 0x0006;
constexpr zip_uint8_t deflateVersion = 20;

// Compressed entries wait in memory up to this many bytes in all; a larger entry goes to a spool file instead.
constexpr std::uint64_t memoryBudget = 64ull << 20;
constexpr std::uint64_t largestInMemory = 4ull << 20;

// The workers compress whole files in archive order, each as far ahead of the writer (libzip, on the calling
// thread) as the memory budget and one spool file per worker allow; libzip then copies each stream as it is.
class Compressor {
 public:
  Compressor(const std::vector<Entry>& entries, unsigned threads, std::string spoolDir, const PackOptions& o)
      : threads_(threads), spoolDir_(std::move(spoolDir)), progress_(o.progress) {
    for (const auto& e : entries) {
      if (S_ISDIR(e.mode)) continue;
      progressTotal_.files++;
      if (S_ISREG(e.mode)) progressTotal_.bytes += e.size;
      // An empty file is stored by libzip; it has nothing to compress.
      if (S_ISREG(e.mode) && e.size > 0) {
        auto job = std::make_unique<Job>();
        job->entry = &e;
        job->filesThrough = progressTotal_.files;
        job->bytesThrough = progressTotal_.bytes;
        job->owner = this;
        jobs_.push_back(std::move(job));
      }
    }
  }
  ~Compressor() { stop(); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  void start() {
    started_ = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < threads_ && i < jobs_.size(); ++i) workers_.emplace_back([this] { work(); });
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& w : workers_) w.join();
    workers_.clear();
  }

  // The source for the next file that has something to compress; libzip reads it as deflate data.
  zip_source_t* nextSource(zip_t* za) {
    if (nextSource_ >= jobs_.size()) return nullptr;
    return zip_source_function(za, &Compressor::callback, jobs_[nextSource_++].get());
  }

  // The first failure of a worker, if any: a clearer message than libzip's.
  MaybeFailure failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  // The last report: everything written.
  void finish() {
    if (progress_) progress_(report(progressTotal_, true));
  }

 private:
  struct Counts {
    std::uint64_t bytes = 0;
    std::size_t files = 0;
  };
  struct Job {
    const Entry* entry = nullptr;
    std::size_t filesThrough = 0;  // the progress once this entry is written
    std::uint64_t bytesThrough = 0;
    Compressor* owner = nullptr;
    // Set by the worker, under the mutex.
    enum class State { waiting, running, done, failed } state = State::waiting;
    std::string data;  // the deflate stream, when it stays in memory
    Fd spool;          // else a spool file holding it
    std::uint64_t compressedSize = 0;
    uint32_t crc = 0;
    // The writer's side.
    std::uint64_t readAt = 0;
    zip_error_t error{};
  };

  PackProgress report(Counts done, bool finished) const {
    return PackProgress{.bytes = done.bytes,
                        .totalBytes = progressTotal_.bytes,
                        .files = done.files,
                        .totalFiles = progressTotal_.files,
                        .seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count(),
                        .finished = finished};
  }

  bool inMemory(const Job& j) const { return j.entry->size <= largestInMemory; }

  // Whether job k may start: the writer's next entry always may (nothing then is in flight), later ones within the
  // memory budget, or one spool file per thread. A long file at the writer's turn does not hold the other threads
  // back while the small files after it fit in memory.
  bool mayStart(std::size_t k) const {
    if (k >= jobs_.size()) return true;
    if (k == consumed_) return true;
    const Job& j = *jobs_[k];
    if (inMemory(j)) return memoryInFlight_ + j.entry->size <= memoryBudget;
    return spoolsInFlight_ < threads_;
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || mayStart(nextJob_); });
      if (stopping_ || nextJob_ >= jobs_.size()) return;
      Job& job = *jobs_[nextJob_++];
      job.state = Job::State::running;
      if (inMemory(job))
        memoryInFlight_ += job.entry->size;
      else
        spoolsInFlight_++;
      lock.unlock();
      std::string error = compress(job);
      lock.lock();
      if (error.empty()) {
        job.state = Job::State::done;
      } else {
        job.state = Job::State::failed;
        if (!failure_) failure_ = failed(error);
        stopping_ = true;
      }
      changed_.notify_all();
    }
  }

  // Compresses job's file into memory or a spool file; the message of a failure, else "".
  std::string compress(Job& job) {
    const Entry& e = *job.entry;
    Fd in = common::openFile(e.source, O_RDONLY);
    if (!in) return "open " + e.source + ": " + std::strerror(errno);
    if (!inMemory(job)) {
      std::string path = spoolDir_ + "/.ravelmoor-pack-spool.XXXXXX";
      int fd = mkstemp(path.data());
      if (fd < 0) return "create " + path + ": " + std::strerror(errno);
      job.spool = Fd(fd);
      unlink(path.c_str());  // gone with its descriptor, whatever happens
    }
    z_stream z{};
    if (deflateInit2(&z, deflateLevel, Z_DEFLATED, -MAX_WBITS, deflateMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
      return "compress " + e.source + ": zlib cannot start";
    std::unique_ptr<z_stream, decltype(&deflateEnd)> owner(&z, &deflateEnd);
    std::vector<unsigned char> inBuf(1 << 18), outBuf(1 << 18);
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t total = 0;
    bool ended = false;
    while (!ended) {
      ssize_t n = read(in.get(), inBuf.data(), inBuf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return "read " + e.source + ": " + std::strerror(errno);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return "stopped";
      }
      total += static_cast<std::uint64_t>(n);
      if (total > e.size) break;
      crc = crc32(crc, inBuf.data(), static_cast<uInt>(n));
      z.next_in = inBuf.data();
      z.avail_in = static_cast<uInt>(n);
      const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
      int rc;
      do {
        z.next_out = outBuf.data();
        z.avail_out = static_cast<uInt>(outBuf.size());
        rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) return "compress " + e.source + ": zlib failed";
        const size_t made = outBuf.size() - z.avail_out;
        if (made > 0) {
          if (job.spool) {
            if (auto err = common::writeAll(
                    job.spool.get(), std::string_view(reinterpret_cast<char*>(outBuf.data()), made), "the spool file"))
              return err->text();
          } else {
            job.data.append(reinterpret_cast<char*>(outBuf.data()), made);
          }
          job.compressedSize += made;
        }
      } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
      ended = n == 0;
    }
    if (total != e.size)
      return "pack: " + e.source + " changed while being packed (" + std::to_string(e.size) + " bytes before, " +
             (total > e.size ? "more" : std::to_string(total)) + " now); pack again once it stays put";
    job.crc = static_cast<uint32_t>(crc);
    return "";
  }

  static zip_int64_t callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto& job = *static_cast<Job*>(userdata);
    return job.owner->serve(job, data, len, cmd);
  }

  zip_int64_t serve(Job& job, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        std::unique_lock lock(mutex_);
        changed_.wait(lock,
                      [&] { return job.state == Job::State::done || job.state == Job::State::failed || stopping_; });
        if (job.state != Job::State::done) {
          zip_error_set(&job.error, ZIP_ER_READ, 0);
          return -1;
        }
        job.readAt = 0;
        return 0;
      }
      case ZIP_SOURCE_READ: {
        const std::uint64_t n = std::min<std::uint64_t>(len, job.compressedSize - job.readAt);
        if (n == 0) return 0;
        if (job.spool) {
          for (std::uint64_t got = 0; got < n;) {
            ssize_t r =
                pread(job.spool.get(), static_cast<char*>(data) + got, n - got, static_cast<off_t>(job.readAt + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
              zip_error_set(&job.error, ZIP_ER_READ, r < 0 ? errno : EIO);
              return -1;
            }
            got += static_cast<std::uint64_t>(r);
          }
        } else {
          std::memcpy(data, job.data.data() + job.readAt, n);
        }
        job.readAt += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE: {
        {
          std::lock_guard lock(mutex_);
          if (inMemory(job))
            memoryInFlight_ -= job.entry->size;
          else
            spoolsInFlight_--;
          std::string().swap(job.data);
          job.spool.reset();
          consumed_++;
        }
        changed_.notify_all();
        if (progress_) progress_(report({.bytes = job.bytesThrough, .files = job.filesThrough}, false));
        return 0;
      }
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        st->size = job.entry->size;
        st->comp_method = ZIP_CM_DEFLATE;
        st->encryption_method = ZIP_EM_NONE;
        std::lock_guard lock(mutex_);
        if (job.state == Job::State::done) {
          st->valid |= ZIP_STAT_CRC;
          st->crc = job.crc;
        }
        return sizeof(*st);
      }
      case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
        if (len < sizeof(zip_file_attributes_t)) return -1;
        auto* a = static_cast<zip_file_attributes_t*>(data);
        zip_file_attributes_init(a);
        a->valid = ZIP_FILE_ATTRIBUTES_VERSION_NEEDED | ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
        a->version_needed = deflateVersion;
        a->general_purpose_bit_flags = deflateFlags;
        a->general_purpose_bit_mask = deflateFlagsMask;
        return sizeof(*a);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&job.error, data, len);
      case ZIP_SOURCE_FREE:
        zip_error_fini(&job.error);
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS,
                                              ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
      default:
        zip_error_set(&job.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  const unsigned threads_;
  const std::string spoolDir_;
  const std::function<void(const PackProgress&)> progress_;
  std::vector<std::unique_ptr<Job>> jobs_;
  Counts progressTotal_;
  std::chrono::steady_clock::time_point started_;
  std::vector<std::thread> workers_;
  std::size_t nextSource_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::size_t nextJob_ = 0;           // the next job a worker takes
  std::size_t consumed_ = 0;          // jobs libzip has written
  std::uint64_t memoryInFlight_ = 0;  // the sizes of the files started and not yet written that stay in memory
  unsigned spoolsInFlight_ = 0;       // and the number of those that go to spool files
  MaybeFailure failure_;
};

Failure zipFailure(const std::string& what, zip_t* za) {
  return Failure{exitFailed, what + ": " + zip_strerror(za)};
}

MaybeFailure writeZip(const std::string& path, const std::vector<Entry>& entries, Compressor& compressor) {
  int code = 0;
  std::unique_ptr<zip_t, ZipDiscard> za(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    Failure f{exitFailed, "create archive " + path + ": " + zip_error_strerror(&ze)};
    zip_error_fini(&ze);
    return f;
  }
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (S_ISDIR(e.mode)) {
      idx = zip_dir_add(za.get(), e.name.c_str(), ZIP_FL_ENC_GUESS);
      if (idx < 0) return zipFailure("add " + e.name, za.get());
    } else if (S_ISLNK(e.mode)) {
      zip_source_t* src = zip_source_buffer(za.get(), e.link.data(), e.link.size(), 0);
      if (src == nullptr) return zipFailure("add " + e.name, za.get());
      idx = zip_file_add(za.get(), e.name.c_str(), src, ZIP_FL_ENC_GUESS);
      if (idx < 0) {
        zip_source_free(src);
        return zipFailure("add " + e.name, za.get());
      }
      if (zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) != 0)
        return zipFailure("store " + e.name, za.get());
    } else {
      zip_source_t* src =
          e.size > 0 ? compressor.nextSource(za.get()) : zip_source_file(za.get(), e.source.c_str(), 0, -1);
      if (src == nullptr) return zipFailure("read " + e.source, za.get());
      idx = zip_file_add(za.get(), e.name.c_str(), src, ZIP_FL_ENC_GUESS);
      if (idx < 0) {
        zip_source_free(src);
        return zipFailure("add " + e.name, za.get());
      }
      if (zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0)
        return zipFailure("compress " + e.name, za.get());
    }
    auto i = static_cast<zip_uint64_t>(idx);
    // Unix creator and mode in the upper 16 bits, which the launcher reads; MS-DOS's folder bit in the low byte
    // for tools that read only that.
    zip_uint32_t attributes = static_cast<zip_uint32_t>(e.mode) << 16 | (S_ISDIR(e.mode) ? 0x10u : 0u);
    if (zip_file_set_external_attributes(za.get(), i, 0, ZIP_OPSYS_UNIX, attributes) != 0)
      return zipFailure("set the mode of " + e.name, za.get());
    if (zip_file_set_mtime(za.get(), i, e.mtime, 0) != 0) return zipFailure("set the time of " + e.name, za.get());
  }
  compressor.start();
  if (zip_close(za.get()) != 0) {
    if (auto f = compressor.failure()) return f;
    return zipFailure("write archive " + path, za.get());
  }
  za.release();
  compressor.finish();
  return std::nullopt;
}

struct Digest {
  std::int64_t size = 0;
  std::string sha256;
};

// Hashes the finished archive, gives it its final permission bits and makes its bytes durable before it is
// renamed into place.
Result<Digest> seal(const std::string& path) {
  Fd fd = common::openFile(path, O_RDONLY);
  if (!fd) return std::unexpected(sysFailure("open", path, errno));
  common::Sha256 sha;
  if (!sha) return std::unexpected(failed("sha256: cannot start"));
  Digest d;
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysFailure("read", path, errno));
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
    d.size += n;
  }
  d.sha256 = sha.hexSum();
  if (d.sha256.empty()) return std::unexpected(failed("sha256: cannot finish"));
  if (fchmod(fd.get(), 0644 & ~fileMask()) != 0) return std::unexpected(sysFailure("chmod", path, errno));
  if (fsync(fd.get()) != 0) return std::unexpected(sysFailure("sync", path, errno));
  return d;
}

// ---------------------------------------------------------------------------------------------------------------
// The manifest

// The member the launcher would read for name: the exact one, else one that differs only in letter case.
const Json* member(const Json& obj, std::string_view name) {
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (common::equalFoldASCII(it.key(), name)) return &it.value();
  return nullptr;
}

// The launcher matches member names regardless of letter case, so a stale "Version" beside a new "version" would
// leave it to the reader which one counts: drop every other spelling before setting name.
void set(Json& obj, std::string_view name, Json value) {
  std::vector<std::string> stale;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (it.key() != name && common::equalFoldASCII(it.key(), name)) stale.push_back(it.key());
  for (const auto& k : stale) obj.erase(k);
  obj[std::string(name)] = std::move(value);
}

// Removes every spelling of name.
void drop(Json& obj, std::string_view name) {
  std::vector<std::string> found;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (common::equalFoldASCII(it.key(), name)) found.push_back(it.key());
  for (const auto& k : found) obj.erase(k);
}

// The site's manifest as it stands: an empty object when there is none yet.
Result<Json> readManifest(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Json::object();
    return std::unexpected(sysFailure("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(badInput("pack: " + path + " is not a file"));
  auto text = common::readFile(path);
  if (!text) return std::unexpected(failed(text.error().text()));
  Json m = Json::parse(*text, nullptr, false);
  if (m.is_discarded() || !m.is_object())
    return std::unexpected(
        badInput("pack: " + path + " is not a release manifest (a JSON object); fix or remove it first"));
  if (const Json* b = member(m, "builds"); b && !b->is_object() && !b->is_null())
    return std::unexpected(
        badInput("pack: " + path + " has a \"builds\" member that is not an object; fix or remove it first"));
  return m;
}

// What the publisher should know about the new version before players see it.
std::vector<std::string> warnings(const Json& old, const PackOptions& o) {
  std::vector<std::string> out;
  const Json* v = member(old, "version");
  std::string previous = v && v->is_string() ? v->get<std::string>() : "";
  const Json* b = member(old, "builds");
  bool hadOurs = false;
  std::vector<std::string> others;
  if (b && b->is_object())
    for (auto it = b->begin(); it != b->end(); ++it) {
      if (it.key() == o.platform)
        hadOurs = true;
      else
        others.push_back(it.key());
    }
  if (previous.empty()) return out;
  if (o.version == previous && hadOurs)
    out.push_back("version " + o.version + " was already published for " + o.platform +
                  "; launchers that installed it will not download this build (give it a new version)");
  if (o.version < previous)
    out.push_back("version " + o.version + " does not sort after the site's previous version " + previous +
                  ": launchers compare versions as byte strings, so players who have " + previous +
                  " will not be offered it");
  if (o.version != previous && !others.empty()) {
    std::string list;
    for (const auto& k : others) list += (list.empty() ? "" : ", ") + k;
    out.push_back("the manifest now offers " + o.version + " but the builds for " + list + " are those of " + previous +
                  " or older: pack them as " + o.version + " too");
  }
  return out;
}

// Writes the index of the archive just written to files/name, through a temporary file; an archive whose names
// JSON cannot carry gets none, with a warning.
MaybeFailure writeIndex(Packed& out, const std::string& files, const std::string& name, unsigned threads) {
  auto text = indexOf(out.archive, out.sha256, out.size, threads);
  if (!text) return text.error();
  const std::string path = files + "/" + name;
  if (!*text) {
    std::fprintf(stderr,
                 "ravelmoor-release: warning: a name in the archive is not UTF-8: no index, so launchers "
                 "download the whole archive\n");
    unlink(path.c_str());
    return std::nullopt;
  }
  auto tmp = TempFile::create(files, name);
  if (!tmp) return tmp.error();
  if (auto err = common::writeAll(tmp->fd().get(), **text, tmp->path())) return failed(err->text());
  if (fchmod(tmp->fd().get(), 0644 & ~fileMask()) != 0) return sysFailure("chmod", tmp->path(), errno);
  if (fsync(tmp->fd().get()) != 0) return sysFailure("sync", tmp->path(), errno);
  if (int err = tmp->fd().close()) return sysFailure("close", tmp->path(), err);
  if (auto f = tmp->commit(path)) return f;
  syncDir(files);
  common::Sha256 sha;
  if (!sha || !sha.update((*text)->data(), (*text)->size())) return failed("sha256: cannot start");
  out.index = path;
  out.indexSize = static_cast<std::int64_t>((*text)->size());
  out.indexSha256 = sha.hexSum();
  return std::nullopt;
}

MaybeFailure writeManifest(const std::string& path, const Json& m) {
  std::string text = m.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  auto tmp = TempFile::create(parentOf(path), "version");
  if (!tmp) return tmp.error();
  if (auto err = common::writeAll(tmp->fd().get(), text, tmp->path())) return failed(err->text());
  if (fchmod(tmp->fd().get(), 0644 & ~fileMask()) != 0) return sysFailure("chmod", tmp->path(), errno);
  if (fsync(tmp->fd().get()) != 0) return sysFailure("sync", tmp->path(), errno);
  if (int err = tmp->fd().close()) return sysFailure("close", tmp->path(), err);
  if (auto f = tmp->commit(path)) return f;
  syncDir(parentOf(path));
  return std::nullopt;
}

}  // namespace

Result<Packed> pack(const PackOptions& options) {
  PackOptions o = options;
  for (std::string* p : {&o.game, &o.site})
    while (p->size() > 1 && p->ends_with('/')) p->pop_back();
  // Everything that can be refused is refused before the site is touched.
  if (auto f = checkNames(o)) return std::unexpected(*f);
  if (auto f = checkGame(o.game)) return std::unexpected(*f);
  char real[PATH_MAX];
  if (realpath(o.game.c_str(), real) == nullptr) return std::unexpected(sysFailure("resolve", o.game, errno));
  Walker walker(o, real);
  auto entries = walker.run();
  if (!entries) return std::unexpected(entries.error());
#ifdef __APPLE__
  for (const auto& app : walker.apps())
    if (auto f = checkSeal(app)) return std::unexpected(*f);
#endif

  Packed out;
  out.skipped = walker.skipped();
  std::string base = "ravelmoor-" + o.version + "-" + o.platform + ".zip";
  std::string files = o.site + "/files";
  std::string api = o.site + "/api";
  out.archive = files + "/" + base;
  out.manifest = api + "/version";
  auto old = readManifest(out.manifest);
  if (!old) return std::unexpected(old.error());
  std::optional<SigningKey> key;
  if (!o.signKey.empty()) {
    auto loaded = SigningKey::load(o.signKey);
    if (!loaded) return std::unexpected(loaded.error());
    key = std::move(*loaded);
  }
  Json build = Json::object();
  if (const Json* b = member(*old, "builds"); b && b->is_object())
    if (auto it = b->find(o.platform); it != b->end() && it->is_object()) build = *it;

  if (auto f = makeDirs(files)) return std::unexpected(*f);
  if (auto f = makeDirs(api)) return std::unexpected(*f);
  unsigned threads = o.threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  {
    auto tmp = TempFile::create(files, base);
    if (!tmp) return std::unexpected(tmp.error());
    tmp->fd().reset();  // libzip writes the file by its name
    Compressor compressor(*entries, threads, files, o);
    if (auto f = writeZip(tmp->path(), *entries, compressor)) return std::unexpected(*f);
    auto digest = seal(tmp->path());
    if (!digest) return std::unexpected(digest.error());
    if (auto f = tmp->commit(out.archive)) return std::unexpected(*f);
    syncDir(files);
    out.size = digest->size;
    out.sha256 = digest->sha256;
  }
  const std::string indexBase = "ravelmoor-" + o.version + "-" + o.platform + ".index.json";
  if (auto f = writeIndex(out, files, indexBase, threads)) return std::unexpected(*f);

  Json m = *old;
  set(m, "version", o.version);
  Json builds = Json::object();
  if (const Json* b = member(m, "builds"); b && b->is_object()) builds = *b;
  set(build, "url", "/files/" + base);
  set(build, "sha256", out.sha256);
  set(build, "size", out.size);
  // An index of an earlier archive would send launchers fetching the wrong bytes.
  drop(build, "index");
  if (!out.index.empty())
    set(build, "index", Json{{"url", "/files/" + indexBase}, {"sha256", out.indexSha256}, {"size", out.indexSize}});
  if (key) {
    auto statement = update::releaseStatement(update::Release{.Version = o.version,
                                                              .URL = "",
                                                              .SHA256 = out.sha256,
                                                              .Size = out.size,
                                                              .platform = o.platform,
                                                              .signature = "",
                                                              .indexSha256 = out.indexSha256});
    auto signature = key->sign(*statement);
    if (!signature) return std::unexpected(signature.error());
    out.signature = update::encodeBase64(*signature);
    set(build, "signature", out.signature);
  } else {
    // A signature of an earlier archive would only make keyed launchers refuse this one as forged.
    drop(build, "signature");
  }
  builds[o.platform] = std::move(build);
  set(m, "builds", std::move(builds));
  if (auto f = writeManifest(out.manifest, m)) return std::unexpected(*f);

  for (const auto& w : warnings(*old, o)) std::fprintf(stderr, "ravelmoor-release: warning: %s\n", w.c_str());
  return out;
}

}  // namespace release
