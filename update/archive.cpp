// Reading and checking a build archive (archive.hpp).
#include "update/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/zip.hpp"
#include "update/staging.hpp"
#include "update/update.hpp"

namespace update {

namespace zip = common::zip;
using common::Fd;
using common::openFile;

ssize_t readAt(int fd, char* data, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

namespace {

// The words for what is wrong with an archive, as the installer has always given them.
constexpr const char* notZip = "Not a zip archive";
constexpr const char* inconsistent = "Zip archive inconsistent";
constexpr const char* multiDisk = "Multi-disk zip archives not supported";
constexpr const char* prematureEnd = "Premature end of file";
constexpr const char* noSuchFile = "No such file";
constexpr const char* invalidArgument = "Invalid argument";
constexpr const char* encryptionUnsupported = "Encryption method not supported";
constexpr const char* noPassword = "No password provided";

std::string tooFar() {
  return std::string("Seek error: ") + std::strerror(EFBIG);
}
std::string readFailed(int err) {
  return std::string("Read error: ") + std::strerror(err);
}

template <class T>
using Read = std::expected<T, std::string>;
using Fault = std::unexpected<std::string>;

constexpr std::uint64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint16_t encryptedFlag = 0x0001, descriptorFlag = 0x0008, utf8Flag = 0x0800;
constexpr std::uint16_t aesMethod = 99, utf8NameId = 0x7075, aesId = 0x9901;
// The tail searched for end records: the longest comment, the end record and a ZIP64 locator before it.
constexpr std::uint64_t tailLength = zip::maxComment + zip::endLength + zip::locatorLength;

// Bytes read field by field; a read past the end gives 0 and leaves the cursor failed until it is moved again.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  std::optional<std::string_view> get(std::uint64_t n) {
    if (!ok_ || at_ + n < n || at_ + n > bytes_.size()) {
      ok_ = false;
      return std::nullopt;
    }
    const std::string_view r = bytes_.substr(at_, n);
    at_ += n;
    return r;
  }
  std::uint64_t number(int width) {
    const auto b = get(static_cast<std::uint64_t>(width));
    return b ? zip::le(b->data(), width) : 0;
  }
  void moveTo(std::uint64_t at) {
    ok_ = at <= bytes_.size();
    if (ok_) at_ = at;
  }
  void skip(std::uint64_t n) {
    if (at_ + n < at_)
      ok_ = false;
    else
      moveTo(at_ + n);
  }
  bool atEnd() const { return ok_ && at_ == bytes_.size(); }
  std::uint64_t left() const { return ok_ ? bytes_.size() - at_ : 0; }
  std::uint64_t at() const { return at_; }

 private:
  std::string_view bytes_;
  std::uint64_t at_ = 0;
  bool ok_ = true;
};

// The archive file read in order through one read-ahead buffer, so that the many small reads of a directory cost no
// system calls of their own.
class Source {
 public:
  Source(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t position() const { return pos_; }
  // Moving past the file's end is refused.
  bool seek(std::uint64_t at) {
    if (at > size_) return false;
    pos_ = at;
    return true;
  }
  // The next n bytes, valid until the next read; a file that ends before them is "Premature end of file".
  Read<std::string_view> read(std::uint64_t n) {
    if (n > size_ - pos_) {
      pos_ = size_;
      return Fault(prematureEnd);
    }
    if (pos_ < cacheAt_ || pos_ + n > cacheAt_ + cache_.size()) {
      cache_.resize(static_cast<size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(n, 1 << 20), size_ - pos_)));
      const ssize_t got = readAt(fd_, cache_.data(), cache_.size(), static_cast<off_t>(pos_));
      if (got < 0) {
        cache_.clear();
        return Fault(readFailed(errno));
      }
      cache_.resize(static_cast<size_t>(got));
      cacheAt_ = pos_;
      if (cache_.size() < n) return Fault(prematureEnd);
    }
    const std::string_view r = std::string_view(cache_).substr(static_cast<size_t>(pos_ - cacheAt_), n);
    pos_ += n;
    return r;
  }

 private:
  int fd_;
  std::uint64_t size_, pos_ = 0;
  std::string cache_;
  std::uint64_t cacheAt_ = 0;
};

enum class Encoding { ascii, utf8, cp437 };

// How a name's bytes read: plain ASCII, UTF-8 or else (taken for code page 437).
Encoding guessEncoding(std::string_view s) {
  Encoding enc = Encoding::ascii;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t') continue;
    enc = Encoding::utf8;
    size_t more = 0;
    if ((c & 0xe0) == 0xc0)
      more = 1;
    else if ((c & 0xf0) == 0xe0)
      more = 2;
    else if ((c & 0xf8) == 0xf0)
      more = 3;
    else
      return Encoding::cp437;
    if (i + more >= s.size()) return Encoding::cp437;
    for (size_t j = 1; j <= more; ++j)
      if ((static_cast<unsigned char>(s[i + j]) & 0xc0) != 0x80) return Encoding::cp437;
    i += more;
  }
  return enc;
}

struct Extra {
  std::uint16_t id;
  std::string_view data;
};

// The first extra block of id, or nullopt.
std::optional<std::string_view> extraOf(const std::vector<Extra>& extras, std::uint16_t id) {
  for (const Extra& e : extras)
    if (e.id == id) return e.data;
  return std::nullopt;
}

// A record's time as the local clock reads it: two records agree on their time when these agree.
std::time_t timeOf(std::uint16_t time, std::uint16_t date) {
  std::tm tm{};
  tm.tm_isdst = -1;
  tm.tm_year = ((date >> 9) & 127) + 1980 - 1900;
  tm.tm_mon = ((date >> 5) & 15) - 1;
  tm.tm_mday = date & 31;
  tm.tm_hour = (time >> 11) & 31;
  tm.tm_min = (time >> 5) & 63;
  tm.tm_sec = (time << 1) & 62;
  return std::mktime(&tm);
}

// A central record or local header as read and checked.
struct Record {
  std::uint16_t madeBy = 0, needed = 0, flags = 0, method = 0;
  std::uint32_t disk = 0;
  std::uint16_t time = 0, date = 0;  // MS-DOS time and date, compared as timeOf reads them
  std::uint32_t crc = 0, attributes = 0;
  std::uint64_t compressedSize = 0, size = 0, localAt = 0;
  std::optional<std::string> name;  // none when its length is 0
  bool encrypted = false, crcValid = true;
};

// Reads the record whose fixed part (centralLength or localLength bytes, signature checked) and variable part are
// given. Its length, or what is wrong with it.
Read<std::uint64_t> readRecord(Record& r, std::string_view fixed, std::string_view variable, bool local) {
  Cursor c(fixed.substr(4));
  r.madeBy = local ? 0 : static_cast<std::uint16_t>(c.number(2));
  r.needed = static_cast<std::uint16_t>(c.number(2));
  r.flags = static_cast<std::uint16_t>(c.number(2));
  r.method = static_cast<std::uint16_t>(c.number(2));
  r.time = static_cast<std::uint16_t>(c.number(2));
  r.date = static_cast<std::uint16_t>(c.number(2));
  r.crc = static_cast<std::uint32_t>(c.number(4));
  r.compressedSize = c.number(4);
  r.size = c.number(4);
  const size_t nameLength = c.number(2), extraLength = c.number(2);
  size_t commentLength = 0;
  if (!local) {
    commentLength = c.number(2);
    r.disk = static_cast<std::uint32_t>(c.number(2));
    c.skip(2);
    r.attributes = static_cast<std::uint32_t>(c.number(4));
    r.localAt = c.number(4);
  }
  r.encrypted = (r.flags & encryptedFlag) != 0;

  if (nameLength > 0) {
    std::string name(variable.substr(0, nameLength));
    std::replace(name.begin(), name.end(), '\0', ' ');
    if ((r.flags & utf8Flag) != 0 && guessEncoding(name) == Encoding::cp437) return Fault(inconsistent);
    r.name = std::move(name);
  }
  std::vector<Extra> extras;
  if (extraLength > 0) {
    Cursor e(variable.substr(nameLength, extraLength));
    while (e.left() >= 4) {
      const auto id = static_cast<std::uint16_t>(e.number(2));
      const auto len = e.number(2);
      const auto data = e.get(len);
      if (!data) return Fault(inconsistent);
      extras.push_back({id, *data});
    }
    // Padding of up to three zero bytes (as Android's alignment leaves) is let be.
    const std::string_view rest = variable.substr(nameLength + e.at(), extraLength - e.at());
    if (rest.find_first_not_of('\0') != std::string_view::npos) return Fault(inconsistent);
  }
  if (commentLength > 0 && (r.flags & utf8Flag) != 0 &&
      guessEncoding(variable.substr(nameLength + extraLength, commentLength)) == Encoding::cp437)
    return Fault(inconsistent);

  if (const auto utf8 = extraOf(extras, utf8NameId); utf8 && utf8->size() >= 5 && (*utf8)[0] == 1) {
    const std::string_view stored = r.name ? std::string_view(*r.name) : std::string_view();
    const std::string_view other = utf8->substr(5);
    if (zip::le(utf8->data() + 1, 4) ==
            crc32(0, reinterpret_cast<const Bytef*>(stored.data()), static_cast<uInt>(stored.size())) &&
        !other.empty() && guessEncoding(other) != Encoding::cp437)
      r.name = std::string(other);
  }

  if (r.size == zip::ones || r.compressedSize == zip::ones || r.localAt == zip::ones) {
    const auto block = extraOf(extras, zip::zip64ExtraId);
    if (!block) return Fault(noSuchFile);
    Cursor z(*block);
    if (r.size == zip::ones)
      r.size = z.number(8);
    else if (local)
      z.skip(8);
    if (r.compressedSize == zip::ones) r.compressedSize = z.number(8);
    if (!local) {
      if (r.localAt == zip::ones) r.localAt = z.number(8);
      if (r.disk == 0xFFFF) r.disk = static_cast<std::uint32_t>(z.number(4));
    }
    if (!z.atEnd()) {
      // A block longer than the fields it must give is let be when it repeats them all.
      bool ok = block->size() == 24 || block->size() == 28;
      if (block->size() == 28) {
        z.moveTo(24);
        ok = r.disk == z.number(4);
      }
      if (ok) {
        z.moveTo(0);
        const std::uint64_t size = z.number(8), compressed = z.number(8), at = z.number(8);
        ok = r.size == size && r.compressedSize == compressed && r.localAt == at;
      }
      if (!ok) return Fault(inconsistent);
    }
  }
  if (r.localAt > int64Max) return Fault(tooFar());

  if (r.method == aesMethod) {
    const auto aes = extraOf(extras, aesId);
    if (!aes || aes->size() < 7) return Fault(inconsistent);
    Cursor a(*aes);
    const std::uint64_t version = a.number(2);
    if (version == 2)
      r.crcValid = r.size >= 20;
    else if (version != 1)
      return Fault(encryptionUnsupported);
    if (a.get(2) != std::optional<std::string_view>("AE")) return Fault(encryptionUnsupported);
    if (const std::uint64_t mode = a.number(1); mode < 1 || mode > 3) return Fault(encryptionUnsupported);
    if (aes->size() != 7) return Fault(inconsistent);
    r.encrypted = true;
    r.method = static_cast<std::uint16_t>(a.number(2));
  }
  return fixed.size() + variable.size();
}

// The lengths of a record's variable part, from its fixed part.
std::uint64_t variableLength(std::string_view fixed, bool local) {
  return local ? zip::le(fixed.data() + 26, 2) + zip::le(fixed.data() + 28, 2)
               : zip::le(fixed.data() + 28, 2) + zip::le(fixed.data() + 30, 2) + zip::le(fixed.data() + 32, 2);
}

// The record at the source's position, read from the file.
Read<std::uint64_t> readRecordAt(Source& src, Record& r, bool local) {
  const size_t fixedLength = local ? zip::localLength : zip::centralLength;
  auto fixed = src.read(fixedLength);
  if (!fixed) return Fault(fixed.error());
  const std::string head(*fixed);
  if (zip::le(head.data(), 4) != (local ? zip::localSignature : zip::centralSignature)) return Fault(notZip);
  auto variable = src.read(variableLength(head, local));
  if (!variable) return Fault(variable.error());
  return readRecord(r, head, *variable, local);
}

// A directory as one end record describes it.
struct Directory {
  std::vector<Record> records;
  std::uint64_t entries = 0, size = 0, at = 0;
  bool zip64 = false;
  std::string comment;
};

// The end record at tail[pos], tail being the file's last bytes from tailAt.
Read<Directory> readEnd(std::string_view tail, std::uint64_t tailAt, std::uint64_t pos) {
  Cursor c(tail.substr(pos + 4));
  if (c.number(4) != 0) return Fault(multiDisk);
  const std::uint64_t here = c.number(2), entries = c.number(2);
  if (here != entries) return Fault(notZip);
  Directory d;
  d.entries = entries;
  d.size = c.number(4);
  d.at = c.number(4);
  if (d.at + d.size > tailAt + pos) return Fault(inconsistent);
  return d;
}

// The ZIP64 end record that the locator at tail[pos] points to.
Read<Directory> readEnd64(Source& src, std::string_view tail, std::uint64_t tailAt, std::uint64_t pos) {
  Cursor loc(tail.substr(pos + 4));
  std::uint32_t disks = static_cast<std::uint32_t>(loc.number(2)), disk = static_cast<std::uint32_t>(loc.number(2));
  const std::uint64_t end64At = loc.number(8);
  if (end64At > int64Max) return Fault(tooFar());
  if (end64At + zip::end64Length > pos + tailAt) return Fault(inconsistent);
  std::string record;
  if (end64At >= tailAt && end64At + zip::end64Length <= tailAt + tail.size()) {
    record = tail.substr(end64At - tailAt, zip::end64Length);
  } else {
    if (!src.seek(end64At)) return Fault(invalidArgument);
    auto read = src.read(zip::end64Length);
    if (!read) return Fault(read.error());
    record = *read;
  }
  Cursor c(record);
  if (c.number(4) != zip::end64Signature) return Fault(inconsistent);
  c.skip(12);
  const auto disks64 = static_cast<std::uint32_t>(c.number(4)), disk64 = static_cast<std::uint32_t>(c.number(4));
  if (disks == 0xffff) disks = disks64;
  if (disk == 0xffff) disk = disk64;
  if (disks != 0 || disk != 0) return Fault(multiDisk);
  const std::uint64_t entries = c.number(8), here = c.number(8);
  if (entries != here) return Fault(multiDisk);
  Directory d;
  d.entries = entries;
  d.size = c.number(8);
  d.at = c.number(8);
  d.zip64 = true;
  if (d.at > int64Max || d.at + d.size < d.at) return Fault(tooFar());
  // Measured against the ZIP64 record's offset as if it were a position in the tail, as the installer always has;
  // the directory is held to its end record just after.
  if (d.at + d.size > tailAt + end64At) return Fault(inconsistent);
  if (entries > d.size / zip::centralLength) return Fault(inconsistent);
  return d;
}

// The directory that the end record at tail[pos] describes, its records read.
Read<Directory> readDirectory(Source& src, std::string_view tail, std::uint64_t tailAt, std::uint64_t pos) {
  const bool zip64 =
      pos >= zip::locatorLength && zip::le(tail.data() + pos - zip::locatorLength, 4) == zip::locatorSignature;
  auto dir = zip64 ? readEnd64(src, tail, tailAt, pos - zip::locatorLength) : readEnd(tail, tailAt, pos);
  if (!dir) return dir;
  const size_t commentLength = zip::le(tail.data() + pos + 20, 2);
  if (dir->at + dir->size > tailAt + pos) return Fault(inconsistent);
  if (commentLength > 0) {
    if (tail.size() - pos - zip::endLength < commentLength) return Fault(inconsistent);
    dir->comment = tail.substr(pos + zip::endLength, commentLength);
  }
  // A directory inside the tail is read from it; one before it from the file.
  const bool inTail = dir->at >= tailAt;
  const std::string_view inside = inTail ? tail.substr(dir->at - tailAt, dir->size) : std::string_view();
  Cursor buffer(inside);
  if (!inTail)
    if (!src.seek(dir->at)) return Fault(invalidArgument);
  std::uint64_t left = dir->size;
  std::uint64_t i = 0;
  while (left > 0) {
    bool grown = false;
    if (i == dir->entries) {
      // Some writers keep only the count modulo 65,536 rather than write ZIP64 records.
      if (dir->zip64 || left < zip::centralLength) break;
      dir->entries += 0x10000;
      grown = true;
    }
    Record r;
    Read<std::uint64_t> length = 0;
    if (inTail) {
      if (buffer.left() < zip::centralLength) {
        length = Fault(notZip);
      } else {
        const std::string_view fixed = *buffer.get(zip::centralLength);
        if (zip::le(fixed.data(), 4) != zip::centralSignature) {
          length = Fault(notZip);
        } else {
          const std::uint64_t variable = variableLength(fixed, false);
          length = buffer.left() < variable ? Read<std::uint64_t>(Fault(inconsistent))
                                            : readRecord(r, fixed, *buffer.get(variable), false);
        }
      }
    } else {
      length = readRecordAt(src, r, false);
    }
    if (!length) return Fault(grown && length.error() == notZip ? std::string(inconsistent) : length.error());
    dir->records.push_back(std::move(r));
    ++i;
    left -= *length;
  }
  if (i != dir->entries || left > 0) return Fault(inconsistent);
  return dir;
}

// Two records' times agree when the local clock reads them as the same time.
bool sameTime(const Record& a, const Record& b) {
  return (a.time == b.time && a.date == b.date) || timeOf(a.time, a.date) == timeOf(b.time, b.date);
}

// Compares each record of a directory with its local header. The span of the file the entries reach, or what is
// wrong.
Read<std::uint64_t> spanOf(Source& src, const Directory& dir) {
  std::uint64_t low = dir.records.empty() ? 0 : dir.records[0].localAt, high = low;
  for (const Record& central : dir.records) {
    low = std::min(low, central.localAt);
    if (low > dir.at) return Fault(notZip);
    const std::uint64_t reach =
        central.localAt + central.compressedSize + (central.name ? central.name->size() : 0) + zip::localLength;
    high = std::max(high, reach);
    if (high > dir.at) return Fault(notZip);
    if (!src.seek(central.localAt)) return Fault(invalidArgument);
    Record local;
    if (auto read = readRecordAt(src, local, true); !read) return Fault(read.error());
    if (central.needed < local.needed || central.method != local.method || !sameTime(central, local) ||
        central.name != local.name)
      return Fault(inconsistent);
    // Sizes and CRC-32 left as zeros before a data descriptor are let be.
    if ((central.crc != local.crc || central.compressedSize != local.compressedSize || central.size != local.size) &&
        ((local.flags & descriptorFlag) == 0 || local.crc != 0 || local.compressedSize != 0 || local.size != 0))
      return Fault(inconsistent);
  }
  return std::min(high - low, int64Max);
}

// The archive's directory: of the end records in the file's tail, the first one that describes a readable
// directory; when several do, the one whose entries reach furthest across the file, as checked against their local
// headers.
Read<Directory> findDirectory(Source& src) {
  const std::uint64_t size = src.size();
  if (size < zip::endLength) return Fault(notZip);
  const std::uint64_t tailSize = std::min(size, tailLength);
  const std::uint64_t tailAt = size - tailSize;
  if (!src.seek(tailAt)) return Fault(invalidArgument);
  auto read = src.read(tailSize);
  if (!read) return Fault(read.error());
  const std::string tail(*read);
  // The local headers are read through a buffer of their own, so that comparing a directory with them does not push
  // the directory's pieces out of the other.
  Source locals(src.fd(), size);
  std::optional<Directory> best;
  std::int64_t bestSpan = -1;
  std::string error = notZip;
  // Room for a ZIP64 locator before the first place searched, once the tail is as long as it can be.
  for (std::uint64_t pos = tailSize >= tailLength ? zip::locatorLength : 0; pos + zip::endLength <= tailSize; ++pos) {
    if (zip::le(tail.data() + pos, 4) != zip::endSignature) continue;
    auto dir = readDirectory(src, tail, tailAt, pos);
    if (!dir) {
      error = dir.error();
      continue;
    }
    if (!best) {
      best = std::move(*dir);
      bestSpan = 0;
      continue;
    }
    const auto spanOrFault = [&](const Directory& d) -> std::int64_t {
      auto s = spanOf(locals, d);
      if (!s) {
        error = s.error();
        return -1;
      }
      return static_cast<std::int64_t>(*s);
    };
    if (bestSpan <= 0) bestSpan = spanOrFault(*best);
    const std::int64_t span = spanOrFault(*dir);
    if (bestSpan < span) {
      best = std::move(*dir);
      bestSpan = span;
    }
  }
  if (bestSpan < 0) return Fault(error);
  return std::move(*best);
}

}  // namespace

Result<OpenArchive> openArchive(const std::string& archive) {
  OpenArchive a;
  auto file = common::openOwnFile(archive, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  a.file = std::move(*file);
  struct stat st;
  if (::fstat(a.file.get(), &st) != 0) return std::unexpected(sysError("stat", archive, errno));
  a.size = static_cast<std::uint64_t>(st.st_size);
  // An empty file is an archive of no entries.
  if (a.size == 0) return a;
  Source src(a.file.get(), a.size);
  auto dir = findDirectory(src);
  if (!dir) return std::unexpected(Error(archive + ": " + dir.error()));
  a.comment = std::move(dir->comment);
  a.entries.reserve(dir->records.size());
  for (Record& r : dir->records)
    a.entries.push_back({.name = r.name ? std::move(*r.name) : std::string(),
                         .creator = static_cast<std::uint8_t>(r.madeBy >> 8),
                         .attributes = r.attributes,
                         .method = r.method,
                         .encrypted = r.encrypted,
                         .crcValid = r.crcValid,
                         .crc = r.crc,
                         .compressedSize = r.compressedSize,
                         .size = r.size,
                         .localAt = r.localAt});
  return a;
}

namespace {

// Where entry index's data begin, past its local header, or what is wrong.
Read<std::uint64_t> dataOf(const OpenArchive& archive, size_t index) {
  const ArchiveEntry& e = archive.entries[index];
  if (e.localAt + 26 > archive.size) return Fault(invalidArgument);
  char lengths[4];
  const ssize_t n = readAt(archive.file.get(), lengths, sizeof lengths, static_cast<off_t>(e.localAt + 26));
  if (n < 0) return Fault(readFailed(errno));
  if (n < static_cast<ssize_t>(sizeof lengths)) return Fault(prematureEnd);
  const std::uint64_t at = e.localAt + zip::localLength + zip::le(lengths, 2) + zip::le(lengths + 2, 2);
  if (at > int64Max) return Fault(tooFar());
  if (e.compressedSize + at < e.compressedSize) return Fault(inconsistent);
  return at;
}

}  // namespace

MaybeError openEntry(const OpenArchive& archive, size_t index) {
  const ArchiveEntry& e = archive.entries[index];
  if (e.encrypted) return Error(noPassword);
  if (e.compressedSize == 0) return std::nullopt;
  if (auto at = dataOf(archive, index); !at) return Error(at.error());
  return std::nullopt;
}

EntryContent readEntry(const OpenArchive& archive, size_t index, size_t limit) {
  const ArchiveEntry& e = archive.entries[index];
  EntryContent out;
  if (e.compressedSize == 0) return out;
  auto at = dataOf(archive, index);
  if (!at) {
    out.error = at.error();
    return out;
  }
  if (*at > archive.size) {
    out.error = invalidArgument;
    return out;
  }
  // The compressed bytes the file holds; when it ends before the entry's do, the reading ends there with an error.
  const std::uint64_t there = std::min(e.compressedSize, archive.size - *at);
  std::uint64_t done = 0;
  std::string in;
  const auto readIn = [&](std::uint64_t most) -> bool {
    in.resize(static_cast<size_t>(std::min<std::uint64_t>(most, there - done)));
    const ssize_t n = readAt(archive.file.get(), in.data(), in.size(), static_cast<off_t>(*at + done));
    if (n < 0 || static_cast<size_t>(n) < in.size()) return false;
    done += in.size();
    return true;
  };
  if (e.method == 0) {
    if (!readIn(std::uint64_t{limit} + 1)) {
      out.error = prematureEnd;
      return out;
    }
    out.bytes = std::move(in);
    if (out.bytes.size() > limit) return out;
    if (done < e.compressedSize) {
      out.error = prematureEnd;
      return out;
    }
  } else {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
      out.error = "Zlib error: " + std::string(zError(Z_MEM_ERROR));
      return out;
    }
    // Inflated as the installer always inflated an entry it read: the compressed data in pieces of 8 KiB, into what is
    // left of a first read of limit + 1 bytes; a piece of output that ends in an error is dropped with it.
    out.bytes.resize(limit + 1);
    size_t produced = 0;
    for (bool ended = false; !ended && !out.error && produced <= limit;) {
      if (z.avail_in == 0 && done < there) {
        if (!readIn(8192)) {
          out.error = prematureEnd;
          break;
        }
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
      }
      z.next_out = reinterpret_cast<Bytef*>(out.bytes.data() + produced);
      z.avail_out = static_cast<uInt>(limit + 1 - produced);
      const int rc = inflate(&z, Z_SYNC_FLUSH);
      if (rc == Z_OK || rc == Z_STREAM_END || (rc == Z_BUF_ERROR && z.avail_in == 0))
        produced = limit + 1 - z.avail_out;
      if (rc == Z_STREAM_END) {
        ended = true;
      } else if (rc == Z_BUF_ERROR && z.avail_in == 0 && done == there) {
        // The compressed data are used up: the entry ends here, unless the file ended before them.
        ended = true;
        if (there < e.compressedSize) out.error = prematureEnd;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z.avail_in == 0)) {
        out.error = "Zlib error: " + std::string(zError(rc));
      }
    }
    out.bytes.resize(produced);
    inflateEnd(&z);
    if (out.error || out.bytes.size() > limit) return out;
  }
  if (e.crcValid &&
      crc32(0, reinterpret_cast<const Bytef*>(out.bytes.data()), static_cast<uInt>(out.bytes.size())) != e.crc)
    out.error = "CRC error";
  // A deflate stream's own end gives its size, so only stored data are held to the recorded size here.
  else if (e.method == 0 && out.bytes.size() != e.size)
    out.error = inconsistent;
  return out;
}

Result<std::vector<StoredEntry>> storedEntries(const OpenArchive& archive, const std::string& path) {
  const int fd = archive.file.get();
  const std::uint64_t size = archive.size;
  const std::uint64_t count = archive.entries.size();
  const std::string_view wantComment = archive.comment;
  constexpr std::uint64_t tailMax = zip::endLength + zip::maxComment;
  const Error mismatch(path + ": central directory does not match the archive's entries");

  std::string tail(std::min<std::uint64_t>(size, tailMax), '\0');
  const auto tailAt = static_cast<std::uint64_t>(size - tail.size());
  if (readAt(fd, tail.data(), tail.size(), static_cast<off_t>(tailAt)) != static_cast<ssize_t>(tail.size()))
    return std::unexpected(sysError("read", path, errno ? errno : EIO));

  // The directory the end record at tail[pos] describes, when that record can be libzip's.
  const auto directoryOf = [&](size_t pos) -> std::optional<zip::Directory> {
    const auto end = zip::readEnd(std::string_view(tail).substr(pos));
    const size_t len = end ? end->commentLength : 0;
    if (!end || len != wantComment.size() || tail.size() - pos - zip::endLength < len ||
        std::string_view(tail).substr(pos + zip::endLength, len) != wantComment)
      return std::nullopt;
    const std::uint64_t endAt = tailAt + pos;
    zip::Directory dir = end->directory;
    std::uint64_t before = endAt;  // the directory lies before its end record
    if (end->needsZip64()) {
      char locator[zip::locatorLength], end64[zip::end64Length];
      if (endAt < sizeof locator ||
          readAt(fd, locator, sizeof locator, static_cast<off_t>(endAt - sizeof locator)) != sizeof locator)
        return std::nullopt;
      const auto end64At = zip::readLocator({locator, sizeof locator});
      if (!end64At || *end64At > size || readAt(fd, end64, sizeof end64, static_cast<off_t>(*end64At)) != sizeof end64)
        return std::nullopt;
      const auto dir64 = zip::readEnd64({end64, sizeof end64});
      if (!dir64) return std::nullopt;
      dir = *dir64;
      before = *end64At;
    }
    if (dir.entries != count || dir.at > before || dir.size > before - dir.at) return std::nullopt;
    return dir;
  };

  std::optional<zip::Directory> found;
  for (size_t pos = zip::findEnd(tail); pos != std::string_view::npos && !found; pos = zip::findEnd(tail, pos))
    found = directoryOf(pos);
  if (!found) return std::unexpected(mismatch);

  std::string dir(found->size, '\0');
  if (readAt(fd, dir.data(), dir.size(), static_cast<off_t>(found->at)) != static_cast<ssize_t>(dir.size()))
    return std::unexpected(sysError("read", path, errno ? errno : EIO));
  std::vector<StoredEntry> entries;
  entries.reserve(found->entries);
  size_t at = 0;
  for (std::uint64_t i = 0; i < found->entries; ++i) {
    const auto record = zip::readCentral(std::string_view(dir).substr(at));
    // An offset given in the ZIP64 extra field that it does not hold stays all ones.
    if (!record || record->localAt == zip::ones) return std::unexpected(mismatch);
    StoredEntry entry{.name = std::string(record->name), .localAt = record->localAt};
    std::string seen = entry.name;
    std::replace(seen.begin(), seen.end(), '\0', ' ');
    if (seen != archive.entries[i].name) return std::unexpected(mismatch);
    entries.push_back(std::move(entry));
    at += record->length;
  }
  return entries;
}

MaybeError checkOverlaps(const OpenArchive& archive, std::vector<StoredEntry>& entries, const std::string& path) {
  const int fd = archive.file.get();
  struct Span {
    std::uint64_t from, to;
    size_t index;
  };
  std::vector<Span> spans;
  spans.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    char local[zip::localLength];
    const std::uint64_t at = entries[i].localAt;
    const auto read = at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
                              readAt(fd, local, sizeof local, static_cast<off_t>(at)) != sizeof local
                          ? std::nullopt
                          : zip::readLocal({local, sizeof local});
    if (!read)
      return wrap("update: open archive: ",
                  Error(path + ": entry " + common::quote(entries[i].name) + " has no local header"));
    const std::uint64_t header = read->length();
    entries[i].dataAt = at + header;
    const std::uint64_t data = archive.entries[i].compressedSize;
    const std::uint64_t to = at + header > std::numeric_limits<std::uint64_t>::max() - data
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : at + header + data;
    spans.push_back({.from = at, .to = to, .index = i});
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
  const Span* reach = nullptr;  // of the spans so far, the one that ends last
  for (const Span& span : spans) {
    if (reach != nullptr && span.from < reach->to) {
      const auto [first, second] = std::minmax(reach->index, span.index);
      return Error("update: archive has overlapping entries " + common::quote(entries[first].name) + " and " +
                   common::quote(entries[second].name));
    }
    if (reach == nullptr || span.to > reach->to) reach = &span;
  }
  return std::nullopt;
}

MaybeError checkSpace(const OpenArchive& archive, const std::string& dest) {
  std::uint64_t total = 0;
  for (const ArchiveEntry& e : archive.entries)
    total = e.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                       : total + e.size;
  const std::string cleaned = clean(dest);
  const size_t slash = cleaned.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : cleaned.substr(0, slash);
  const auto room = common::freeSpace(parent);
  if (!room) return std::nullopt;  // the unpacking reports what is wrong with it
  const std::uint64_t free = *room;
  if (total > free)
    return Error("update: not enough disk space: the archive unpacks to " + std::to_string(total) + " bytes, " +
                 parent + " has " + std::to_string(free) + " free");
  return std::nullopt;
}

EntryMode modeOf(std::uint8_t creator, std::uint32_t attributes, std::string_view name) {
  const std::uint32_t mode = zip::modeOf(creator, attributes, name);
  return {.dir = (mode & zip::typeMask) == zip::folderType,
          .link = (mode & zip::typeMask) == zip::linkType,
          .perm = mode & 0777};
}

MaybeError checkLetterCase(const std::vector<StoredEntry>& entries, const std::string& dest) {
  // Each element met so far under its folder's number and its folded spelling: its number, its own spelling and
  // the entry that brought it.
  struct Element {
    size_t id;
    std::string spelling;
    size_t entry;
  };
  std::unordered_map<std::string, Element> seen;
  const std::string prefix = clean(dest) + "/";
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string target = join({dest, entries[i].name});
    if (!target.starts_with(prefix)) continue;
    const std::string_view rel = std::string_view(target).substr(prefix.size());
    size_t folder = 0;  // the destination
    for (size_t at = 0; at <= rel.size();) {
      size_t end = rel.find('/', at);
      if (end == std::string_view::npos) end = rel.size();
      const std::string_view elem = rel.substr(at, end - at);
      at = end + 1;
      auto [it, added] = seen.try_emplace(std::to_string(folder) + "/" + common::foldCase(elem),
                                          Element{.id = seen.size() + 1, .spelling = std::string(elem), .entry = i});
      if (!added && it->second.spelling != elem)
        return Error("update: archive has names that differ only in letter case " +
                     common::quote(entries[it->second.entry].name) + " and " + common::quote(entries[i].name));
      folder = it->second.id;
    }
  }
  return std::nullopt;
}

FileSums archiveSums(const std::string& archive, const std::string& game) {
  auto opened = openArchive(archive);
  if (!opened) return {};
  const size_t prefix = clean(game).size() + 1;
  FileSums sums;
  for (const ArchiveEntry& e : opened->entries) {
    if (!e.crcValid) return {};
    if (e.name.ends_with('/')) continue;
    if (const auto target = guardedTarget(game, e.name)) sums[target->substr(prefix)] = e.crc;
  }
  return sums;
}

std::optional<std::string> guardedTarget(const std::string& dest, std::string_view name) {
  const std::string target = join({dest, name});
  if (name.find('\0') != std::string_view::npos || !target.starts_with(clean(dest) + "/")) return std::nullopt;
  return target;
}

}  // namespace update
