// Small POSIX file helpers that the update code and the launcher share: an owned descriptor, and whole reads and
// writes that carry on after short transfers and interrupted calls. Not part of the update interface.
#pragma once

#include <string>
#include <string_view>

#include "update/update.hpp"

namespace update {

// Owns one file descriptor; close() reports, the destructor does not.
class fileHandle {
 public:
  explicit fileHandle(int fd = -1) : fd_(fd) {}
  ~fileHandle();
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // 0, or the errno of the failed close. The descriptor is gone either way (POSIX leaves it unspecified after
  // EINTR; Linux and macOS have released it).
  int close();

 private:
  int fd_;
};

// Writes all of data to fd. Errors: "write PATH: ERR", or "write PATH: short write" when the file takes nothing.
MaybeError writeAll(int fd, std::string_view data, const std::string& path);
// Reads fd to its end. Errors: "read PATH: ERR" (a directory opened in a file's place gives EISDIR here).
Result<std::string> readAll(int fd, const std::string& path);

}  // namespace update
