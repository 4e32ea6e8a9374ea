// Fuzzes the installer's unpacking with arbitrary bytes as the archive. Each input is written to archive.zip in a
// sandbox directory and unpacked into dest/ beside it, as Install unpacks download.zip into game.new/. Whatever
// the bytes:
//   - every call by which the update code could create or write a file system entry names a path below dest/ (or
//     dest/ itself, for the directory that comes into being with the first entry), and no folder on the way from
//     dest/ to it is a symbolic link, nor is the entry itself unless it is opened with O_NOFOLLOW
//     (the calls are watched through the linker's --wrap, so an escape is caught at the moment it is tried, even one
//     aimed far outside the sandbox);
//   - a symbolic link is made only below a folder of dest/ whose name ends in ".app", with a relative target, and
//     no hard link is made at all;
//   - afterwards the sandbox holds archive.zip and at most dest/, and dest/ holds only directories (bits 0755),
//     regular files (bits 0644 or 0755) and, inside an app folder, symbolic links that the file system resolves to
//     a place inside the outermost app folder that holds them (or to nothing);
//   - a failure is one of the installer's errors, with its prefix.
// The work per input is bounded: each file may grow to 4 MiB (RLIMIT_FSIZE; a write past it fails cleanly), and
// fuzz/run caps the input length.
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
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

// A symbolic link on the way from dest to path, or at path itself when final is set.
bool throughLink(const char* path, bool final) {
  const std::string_view p(path);
  for (size_t at = p.find('/', dest.size() + 1);; at = p.find('/', at + 1)) {
    if (at == std::string_view::npos && !final) return false;
    const std::string prefix(p.substr(0, at));
    struct stat st;
    if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    if (at == std::string_view::npos) return false;
  }
}

// An entry creation or write anywhere but below dest, or through a link, is an escape.
void check(const char* call, const char* path, bool final = false) {
  if (!watching) return;
  if (!inside(path)) fail(std::string(call) + " outside the destination: " + path);
  if (throughLink(path, final)) fail(std::string(call) + " through a symbolic link: " + path);
}

// The outermost app folder below dest that holds path (an absolute path below dest), or "".
std::string appFolder(const std::string& path) {
  const std::string rel = path.substr(dest.size() + 1);
  const std::string_view app = update::appOf(rel);
  return app.empty() ? "" : dest + "/" + std::string(app);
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
  if (writes(flags)) check("open", path, (flags & O_NOFOLLOW) == 0);
  return __real_open(path, flags, mode);
}
int __wrap_open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  if (writes(flags)) check("open64", path, (flags & O_NOFOLLOW) == 0);
  return __real_open64(path, flags, mode);
}
int __wrap_openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  if (writes(flags)) check("openat", path, (flags & O_NOFOLLOW) == 0);
  return __real_openat(dir, path, flags, mode);
}
int __wrap_creat(const char* path, mode_t mode) {
  check("creat", path, true);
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
  check("symlink", path);
  if (watching && (appFolder(path).empty() || target[0] == '/' || target[0] == '\0'))
    fail(std::string("symlink outside an app or to an absolute target: ") + path + " -> " + target);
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
                       text.starts_with("update: not enough disk space: ") || text.starts_with("mkdir ") ||
                       text.starts_with("update: archive has names that differ only in letter case \"") ||
                       text.starts_with("update: archive has a bad link \"") ||
                       text.starts_with("update: archive has an entry through a link \"");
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
    } else if (S_ISLNK(st.st_mode)) {
      const std::string app = appFolder(it->path().string());
      if (app.empty()) fail("a symbolic link outside an app folder: " + it->path().string());
      // Where the file system takes the link, through whatever other links, must lie inside its app.
      char real[PATH_MAX], realApp[PATH_MAX];
      if (::realpath(it->path().c_str(), real) != nullptr) {
        if (::realpath(app.c_str(), realApp) == nullptr) fail("cannot resolve " + app);
        const std::string_view r(real), a(realApp);
        if (r != a && !(r.starts_with(a) && r.size() > a.size() && r[a.size()] == '/'))
          fail("a symbolic link leading out of its app: " + it->path().string() + " -> " + real);
      }
    } else {
      fail("neither a file nor a directory: " + it->path().string());
    }
  }
  removeTree(dest);
  return 0;
}
