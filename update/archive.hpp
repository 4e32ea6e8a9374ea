// Reading and checking a build archive, before anything is unpacked: the archive opened on our own descriptor and
// its central directory read (the rules of which end record counts, and which archives are refused in which words,
// are those the installer has always had), its entries as the central directory stores them, then the checks every
// archive passes in the order the unpacking makes them (overlapping entries, free space, names that differ only in
// letter case), and the mode an entry's record gives. Internal to the update package; the unpacking itself is
// unzip.hpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "update/update.hpp"

namespace update {

// Reads from fd at offset until size bytes have come or the file ends; the count read, or -1 with errno set.
ssize_t readAt(int fd, char* data, size_t size, off_t offset);

// One entry as the directory gives it.
struct ArchiveEntry {
  // The name an entry is known by in the directory's checks: each NUL byte a space, or the name in its UTF-8 name
  // extra field (id 0x7075) when that field's CRC-32 matches the stored name.
  std::string name;
  std::uint8_t creator = 0;  // the system that made the entry: the high byte of "version made by"
  std::uint32_t attributes = 0;
  std::uint16_t method = 0;  // an AES entry's real method, from its extra field
  bool encrypted = false;
  bool crcValid = true;  // false for an AES entry whose CRC-32 field is not kept
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0, size = 0, localAt = 0;
};

// An archive opened for reading: our descriptor, its size, its directory's entries and the comment after its end
// record.
struct OpenArchive {
  common::Fd file;
  std::uint64_t size = 0;
  std::vector<ArchiveEntry> entries;
  std::string comment;
};

// Opens archive for reading and reads its directory. Errors: "open PATH: ERR", "stat PATH: ERR", "PATH: " and what
// is wrong with the archive ("Not a zip archive", "Zip archive inconsistent", ...).
Result<OpenArchive> openArchive(const std::string& archive);

// What opening entry index for reading finds wrong before any of its data is read: an encrypted entry, a local header
// that cannot be read where the directory puts it, data that would end past any file. Words as openArchive's.
MaybeError openEntry(const OpenArchive& archive, size_t index);

// What reading entry index gives, at most limit bytes of it past which the reading stops, and the error that ends the
// reading when one does: a file that ends early, deflate data that are damaged, and at the end a CRC-32 or a size
// that does not match the directory's (an entry with no compressed data is read as empty, unchecked). Words as
// openArchive's; zlib's for damaged data.
struct EntryContent {
  std::string bytes;
  std::optional<std::string> error;
};
EntryContent readEntry(const OpenArchive& archive, size_t index, size_t limit);

// One entry as the central directory stores it.
struct StoredEntry {
  std::string name;           // exactly as stored
  std::uint64_t localAt = 0;  // where its local header starts
  std::uint64_t dataAt = 0;   // where its compressed data start (set by checkOverlaps)
};

// The entries as the central directory stores them: ArchiveEntry's names turn every NUL byte into a space, so a name
// holding a NUL byte can only be seen here. The directory read is the one of the archive's end record: searched from
// the back, the first end record that carries the archive's comment, counts as many entries as openArchive found and
// has its directory before it. A comment may hold any number of records that look like end records; they are told
// apart in the tail already read, so the directory is read once whatever the comment holds. Its names must be the
// very ones openArchive found, name for name.
Result<std::vector<StoredEntry>> storedEntries(const OpenArchive& archive, const std::string& path);

// Entries whose data overlap (a local header, or data, inside another entry's) let a few kilobytes unpack to any
// size, every entry reading the same bytes. Each entry's span runs from its local header to the end of its
// compressed data; no two may share a byte. Notes where each entry's data start, past its local header.
MaybeError checkOverlaps(const OpenArchive& archive, std::vector<StoredEntry>& entries, const std::string& path);

// The declared sizes of all entries must fit in the free space of the file system that dest will be made on; each
// entry is then held to its declared size as it is written.
MaybeError checkSpace(const OpenArchive& archive, const std::string& dest);

// Names that differ only in letter case are one file on a case-insensitive disk (a Mac's, by default), where the
// later entry would land in the earlier one's place or below it: such an archive is refused before anything is
// written, on every system alike. Folders count too: "A/x" and "a/y" collide in "A" and "a". Names that leave the
// destination are left to the unpacking, which refuses them.
MaybeError checkLetterCase(const std::vector<StoredEntry>& entries, const std::string& dest);

// What an entry's central-directory record says about it. perm is 0777 bits; only its execute bits matter.
struct EntryMode {
  bool dir = false;
  bool link = false;  // a symbolic link made on Unix or macOS
  std::uint32_t perm = 0;
};

EntryMode modeOf(std::uint8_t creator, std::uint32_t attributes, std::string_view name);

}  // namespace update
