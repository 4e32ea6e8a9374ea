#include "update/treesync.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/durable.hpp"
#include "common/files.hpp"

#if defined(__linux__)
#include <sys/vfs.h>
#endif

namespace update {

namespace {

#if defined(__linux__) && !defined(RAVELMOOR_SYNC_PER_FILE) && !defined(RAVELMOOR_NO_SYNC)
// The kernel passes syncfs on to a FUSE file system only for virtiofs: on sshfs and the like it returns success and
// makes nothing durable.
constexpr long fuseMagic = 0x65735546;
#endif

// Syncs dir and every folder below it, not following links.
common::MaybeError syncFolders(const std::string& dir) {
  common::Fd fd = common::openFile(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return common::sysError("open", dir, errno);
  DIR* d = ::fdopendir(::dup(fd.get()));
  if (d == nullptr) return common::sysError("open", dir, errno);
  common::MaybeError err;
  while (!err) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) err = common::sysError("read", dir, errno);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) err = syncFolders(path);
  }
  ::closedir(d);
  if (err) return err;
  // Its entries, once those of every folder below are durable.
  if (int e = common::syncFile(fd.get())) return common::sysError("sync", dir, e);
  return std::nullopt;
}

}  // namespace

// RAVELMOOR_NO_SYNC, only ever set for a benchmark's variant of the library (bench/CMakeLists.txt), leaves the tree
// unsynced: the baseline that the cost of the syncing is measured against.
bool syncsPerFile([[maybe_unused]] const std::string& home) {
#if defined(RAVELMOOR_NO_SYNC)
  return false;
#elif defined(__linux__) && !defined(RAVELMOOR_SYNC_PER_FILE)
  // A home not made yet (a first install) will be made on the file system of its nearest folder that exists.
  std::string path = home;
  struct statfs fs;
  while (::statfs(path.c_str(), &fs) != 0) {
    if (errno != ENOENT || path == "/" || path == ".") return true;
    path = common::parentDir(path);
  }
  return fs.f_type == fuseMagic;
#else
  return true;
#endif
}

int finishFile(int fd, bool syncEach) {
  if (syncEach) return common::syncFile(fd);
#if defined(__linux__) && !defined(RAVELMOOR_SYNC_PER_FILE) && !defined(RAVELMOOR_NO_SYNC)
  // Without it the kernel holds the pages until the syncfs (or for half a minute), and the disk idles while the
  // processor unpacks. Its failure is the syncfs's to report.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  return 0;
}

void startWriting([[maybe_unused]] int fd, [[maybe_unused]] std::uint64_t from, [[maybe_unused]] std::uint64_t length) {
#if defined(__linux__) && !defined(RAVELMOOR_SYNC_PER_FILE) && !defined(RAVELMOOR_NO_SYNC)
  (void)::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#endif
}

common::MaybeError syncTree([[maybe_unused]] const std::string& home, const std::string& root) {
#if defined(RAVELMOOR_NO_SYNC)
  (void)root;
  return std::nullopt;
#else
#if defined(__linux__) && !defined(RAVELMOOR_SYNC_PER_FILE)
  if (!syncsPerFile(home)) {
    common::Fd fd = common::openFile(root, O_RDONLY | O_DIRECTORY);
    if (!fd) return common::sysError("open", root, errno);
    if (::syncfs(fd.get()) != 0) return common::sysError("sync", root, errno);
    return std::nullopt;
  }
#endif
  return syncFolders(root);
#endif
}

}  // namespace update
