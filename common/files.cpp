#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace common {

int Fd::close() {
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Fd openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

MaybeError writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path, errno);
    if (n == 0) return Error("write " + path + ": short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> readFile(const std::string& path) {
  Fd file = openFile(path, O_RDONLY);
  if (!file) return std::unexpected(sysError("open", path, errno));
  return readAll(file.get(), path);
}

MaybeError writeFile(const std::string& path, std::string_view bytes, mode_t perm) {
  Fd file = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, perm);
  if (!file) return sysError("open", path, errno);
  if (auto err = writeAll(file.get(), bytes, path)) return err;
  if (int err = file.close()) return sysError("close", path, err);
  return std::nullopt;
}

MaybeError makeDirs(const std::string& path, mode_t mode) {
  int err = ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
  // The parent is missing, or a file stands where a parent should be: the walk up finds which.
  if (err == ENOENT || err == ENOTDIR) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto e = makeDirs(path.substr(0, slash), mode)) return e;
      err = ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
    }
  }
  if (err == EEXIST) {
    struct stat st;
    err = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  }
  if (err != 0) return sysError("mkdir", path, err);
  return std::nullopt;
}

}  // namespace common
