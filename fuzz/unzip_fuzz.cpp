// Fuzzes the installer's unpacking with arbitrary bytes as the archive. Each input is written to archive.zip in a
// sandbox directory and unpacked into dest/ beside it, as Install unpacks download.zip into game.new/. Whatever
// the bytes:
//   - every call by which the update code could create or write a file system entry names a path below dest/ (or
//     dest/ itself, for the directory that comes into being with the first entry)
//     (the calls are watched through the linker's --wrap, so an escape is caught at the moment it is tried, even one
//     aimed far outside the sandbox);
//   - afterwards the sandbox holds archive.zip and at most dest/, and dest/ holds only directories (bits 0755) and
//     regular files (bits 0644 or 0755), never a symbolic link or another special file;
//   - a failure is one of the installer's errors, with its prefix.
// The work per input is bounded: each file may grow to 4 MiB (RLIMIT_FSIZE; a write past it fails cleanly), and
// fuzz/run caps the input length.
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "update/update.hpp"

namespace fs = std::filesystem;

namespace {

std::string sandbox;  // the sandbox directory
std::string archive;  // sandbox/archive.zip
std::string dest;     // sandbox/dest
bool watching = false;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "\nunzip_fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

bool inside(const char* path) {
  const std::string_view p(path);
  return p.size() > dest.size() && p.starts_with(dest) && p[dest.size()] == '/';
}

// An entry creation or write anywhere but below dest is an escape.
void check(const char* call, const char* path) {
  if (watching && !inside(path)) fail(std::string(call) + " outside the destination: " + path);
}

bool writes(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

mode_t modeArg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_openat(int dir, const char* path, int flags, ...);
int __real_creat(const char* path, mode_t mode);
int __real_mkdir(const char* path, mode_t mode);
int __real_mkdirat(int dir, const char* path, mode_t mode);
int __real_rename(const char* from, const char* to);
int __real_renameat(int fromDir, const char* from, int toDir, const char* to);
int __real_symlink(const char* target, const char* path);
int __real_link(const char* from, const char* to);
int __real_truncate(const char* path, off_t size);

int __wrap_open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  if (writes(flags)) check("open", path);
  return __real_open(path, flags, mode);
}
int __wrap_open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  if (writes(flags)) check("open64", path);
  return __real_open64(path, flags, mode);
}
int __wrap_openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  if (writes(flags)) check("openat", path);
  return __real_openat(dir, path, flags, mode);
}
int __wrap_creat(const char* path, mode_t mode) {
  check("creat", path);
  return __real_creat(path, mode);
}
int __wrap_mkdir(const char* path, mode_t mode) {
  // The destination itself comes into being with its first entry.
  if (std::string_view(path) != dest) check("mkdir", path);
  return __real_mkdir(path, mode);
}
int __wrap_mkdirat(int dir, const char* path, mode_t mode) {
  check("mkdirat", path);
  return __real_mkdirat(dir, path, mode);
}
int __wrap_rename(const char* from, const char* to) {
  check("rename", to);
  return __real_rename(from, to);
}
int __wrap_renameat(int fromDir, const char* from, int toDir, const char* to) {
  check("renameat", to);
  return __real_renameat(fromDir, from, toDir, to);
}
int __wrap_symlink(const char* target, const char* path) {
  // The installer never makes a link, wherever it would lie.
  if (watching) fail(std::string("symlink ") + path + " -> " + target);
  return __real_symlink(target, path);
}
int __wrap_link(const char* from, const char* to) {
  if (watching) fail(std::string("link ") + to + " -> " + from);
  return __real_link(from, to);
}
int __wrap_truncate(const char* path, off_t size) {
  check("truncate", path);
  return __real_truncate(path, size);
}
}  // extern "C"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // libFuzzer treats SIGXFSZ as a crash unless told otherwise; here it is how a write past the limit fails.
  // libFuzzer reads its flags after this function, so the flag can be added here.
  static std::vector<char*> args(*argv, *argv + *argc);
  static char noXfsz[] = "-handle_xfsz=0";
  args.insert(args.begin() + 1, noXfsz);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();

  const char* tmp = std::getenv("TMPDIR");
  // Cleaned as the installer cleans its paths, so that the watched paths compare as strings.
  std::string tmpl = update::clean(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ravelmoor-unzip-fuzz-XXXXXX";
  if (const char* dir = ::mkdtemp(tmpl.data())) sandbox = dir;
  if (sandbox.empty()) fail("cannot make a sandbox directory");
  archive = sandbox + "/archive.zip";
  dest = sandbox + "/dest";
  ::umask(022);
  // A file that would pass 4 MiB fails its write with EFBIG instead of filling the disk.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{4 << 20, 4 << 20};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::atexit([] { removeTree(sandbox); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  {
    const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot write " + archive);
    for (size_t at = 0; at < size;) {
      const ssize_t n = ::write(fd, data + at, size - at);
      if (n <= 0) fail("cannot write " + archive);
      at += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  watching = true;
  const update::MaybeError err = update::unzip(archive, dest);
  watching = false;

  if (err) {
    const std::string& text = err->text();
    const bool known = text.starts_with("update: open archive: ") ||
                       text.starts_with("update: archive has a bad path \"") || text.starts_with("update: extract ") ||
                       text.starts_with("update: archive has overlapping entries \"") ||
                       text.starts_with("update: not enough disk space: ") || text.starts_with("mkdir ");
    if (!known) fail("an error without the installer's prefix: " + text);
  }

  for (const auto& entry : fs::directory_iterator(sandbox)) {
    const std::string name = entry.path().filename().string();
    if (name != "archive.zip" && name != "dest") fail("written outside the destination: " + entry.path().string());
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) fail("cannot stat " + it->path().string());
    const mode_t perm = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      if (perm != 0755) fail("a directory with bits other than 0755: " + it->path().string());
    } else if (S_ISREG(st.st_mode)) {
      if (perm != 0644 && perm != 0755) fail("a file with bits other than 0644 or 0755: " + it->path().string());
    } else {
      fail("neither a file nor a directory: " + it->path().string());
    }
  }
  removeTree(dest);
  return 0;
}
