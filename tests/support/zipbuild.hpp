// A small ZIP builder for tests, on libzip, plus byte patches for faults that libzip will not write itself.
//
//   testsupport::ZipBuilder()
//       .dir("Ravelmoor/")
//       .file("Ravelmoor/build/ravelmoor", "#!/bin/sh\n", 0755)
//       .dosFile("Ravelmoor/readme.txt", "hello", 0x21)
//       .symlink("Ravelmoor/current", "build/ravelmoor")
//       .write(path);
//   testsupport::corruptCrc(path, 1);  // entry 1 in central-directory order
//
// Entries are written in the order they were added, which is also their central-directory order. Any name can be
// written, including ones libzip refuses: a name that repeats an earlier one, or one holding NUL bytes, is written
// under a stand-in of the same length and patched to the real bytes afterwards. An archive without entries is
// written as a bare end-of-central-directory record (libzip would write no file at all).
//
// Everything here throws std::runtime_error on failure; it is for tests only. The patch helpers handle archives
// without a ZIP64 end record or an archive comment, which is what the builder writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Bzip2 is for archives the installer must refuse; libzip writes it when it was built with bzip2.
enum class Method { Store, Deflate, Bzip2 };

// Creator systems: the high byte of an entry's version-made-by field.
inline constexpr std::uint8_t creatorMsDos = 0;
inline constexpr std::uint8_t creatorUnix = 3;
inline constexpr std::uint8_t creatorNtfs = 11;
inline constexpr std::uint8_t creatorVfat = 14;
inline constexpr std::uint8_t creatorMacOs = 19;

class ZipBuilder {
 public:
  // A regular file made on Unix; perm is the permission part (07777) of its mode.
  ZipBuilder& file(std::string name, std::string bytes, std::uint32_t perm = 0644, Method method = Method::Deflate);
  // A file from an MS-DOS-family creator (creatorMsDos, creatorNtfs, creatorVfat) with the given attribute byte
  // (0x01 read-only, 0x10 directory, 0x20 archive).
  ZipBuilder& dosFile(std::string name, std::string bytes, std::uint8_t attributes = 0x20,
                      std::uint8_t creator = creatorMsDos, Method method = Method::Deflate);
  // A directory made on Unix; name is taken as given (add the trailing "/" yourself when wanted).
  ZipBuilder& dir(std::string name, std::uint32_t perm = 0755);
  // A symbolic link made on Unix (mode 0120777); the content is the target text.
  ZipBuilder& symlink(std::string name, std::string target);
  // Any entry: the creator system and the 32-bit external attributes exactly as stored.
  ZipBuilder& entry(std::string name, std::string bytes, std::uint8_t creator, std::uint32_t attributes,
                    Method method = Method::Deflate);

  // Writes the archive to path, replacing any file there.
  void write(const std::string& path) const;
  // The archive's bytes, as write would leave them in a file.
  std::string bytes() const;

 private:
  struct Entry {
    std::string name;
    std::string bytes;
    std::uint8_t creator;
    std::uint32_t attributes;
    Method method;
  };
  std::vector<Entry> entries_;
};

// Byte patches on a written archive; index counts entries in central-directory order.

// Inverts the stored CRC-32 in the central directory and in the local header, so the content no longer matches.
void corruptCrc(const std::string& path, std::size_t index);
// Sets the uncompressed size in the central directory and in the local header.
void patchSize(const std::string& path, std::size_t index, std::uint32_t size);
// Sets the creator byte (high byte of version-made-by) in the central directory.
void patchCreator(const std::string& path, std::size_t index, std::uint8_t creator);
// Sets the external attributes in the central directory.
void patchAttributes(const std::string& path, std::size_t index, std::uint32_t attributes);
// Replaces the stored name in the central directory and in the local header; name must have the stored length.
void patchName(const std::string& path, std::size_t index, const std::string& name);

}  // namespace testsupport
