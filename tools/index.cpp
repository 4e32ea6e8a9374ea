// The archive's index: its central directory read back from the finished file, every entry inflated and hashed,
// written as JSON beside the archive, so that a launcher can fetch only the entries that changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/entry.hpp"
#include "common/files.hpp"
#include "release.hpp"

namespace release {
namespace {

std::uint64_t le(const unsigned char* p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads exactly size bytes at offset; false when the file ends first or the read fails (errno set).
bool readExact(int fd, void* data, size_t size, std::uint64_t offset) {
  auto* out = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

struct CentralEntry {
  std::string name;
  std::uint32_t mode = 0;
  std::uint64_t size = 0, compressedSize = 0, offset = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
};

// The Unix mode a launcher reads from an entry's creator and external attributes.
std::uint32_t modeOf(unsigned creator, std::uint32_t attributes, const std::string& name) {
  std::uint32_t mode = 0;
  if (creator == 3 || creator == 19) {
    mode = attributes >> 16;
  } else if (creator == 0 || creator == 11 || creator == 14) {
    mode = (attributes & 0x10) != 0 ? (S_IFDIR | 0777) : (S_IFREG | 0666);
    if ((attributes & 0x01) != 0) mode &= ~0222u;
  }
  if (name.ends_with('/')) mode = (mode & ~static_cast<std::uint32_t>(S_IFMT)) | S_IFDIR;
  return mode;
}

Result<std::vector<CentralEntry>> centralDirectory(int fd, std::uint64_t size, const std::string& path) {
  const Failure broken = failed("index: " + path + " is not an archive pack can read back");
  constexpr std::uint64_t endLen = 22;
  const std::uint64_t tailLen = std::min<std::uint64_t>(size, endLen + 0xFFFF);
  std::vector<unsigned char> tail(tailLen);
  if (!readExact(fd, tail.data(), tail.size(), size - tailLen)) return std::unexpected(sysFailure("read", path, errno));
  size_t pos = tail.size() >= endLen ? tail.size() - endLen + 1 : 0;
  bool found = false;
  while (pos-- > 0)
    if (le(&tail[pos], 4) == 0x06054b50) {
      found = true;
      break;
    }
  if (!found) return std::unexpected(broken);
  const unsigned char* end = &tail[pos];
  std::uint64_t count = le(end + 10, 2), dirSize = le(end + 12, 4), dirAt = le(end + 16, 4);
  if (count == 0xFFFF || dirSize == 0xFFFFFFFF || dirAt == 0xFFFFFFFF) {
    const std::uint64_t endAt = size - tailLen + pos;
    unsigned char locator[20], end64[56];
    if (endAt < sizeof locator || !readExact(fd, locator, sizeof locator, endAt - sizeof locator) ||
        le(locator, 4) != 0x07064b50)
      return std::unexpected(broken);
    if (!readExact(fd, end64, sizeof end64, le(locator + 8, 8)) || le(end64, 4) != 0x06064b50)
      return std::unexpected(broken);
    count = le(end64 + 32, 8);
    dirSize = le(end64 + 40, 8);
    dirAt = le(end64 + 48, 8);
  }
  if (dirAt > size || dirSize > size - dirAt) return std::unexpected(broken);
  std::vector<unsigned char> dir(dirSize);
  if (!readExact(fd, dir.data(), dir.size(), dirAt)) return std::unexpected(sysFailure("read", path, errno));

  std::vector<CentralEntry> entries;
  size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (dir.size() - at < 46 || le(&dir[at], 4) != 0x02014b50) return std::unexpected(broken);
    const unsigned char* r = &dir[at];
    const size_t nameLen = le(r + 28, 2), extraLen = le(r + 30, 2), commentLen = le(r + 32, 2);
    if (dir.size() - at - 46 < nameLen + extraLen + commentLen) return std::unexpected(broken);
    CentralEntry e;
    e.name.assign(reinterpret_cast<const char*>(r + 46), nameLen);
    e.method = static_cast<std::uint16_t>(le(r + 10, 2));
    e.crc = static_cast<std::uint32_t>(le(r + 16, 4));
    e.compressedSize = le(r + 20, 4);
    e.size = le(r + 24, 4);
    e.offset = le(r + 42, 4);
    e.mode = modeOf(static_cast<unsigned>(le(r + 5, 1)), static_cast<std::uint32_t>(le(r + 38, 4)), e.name);
    // The ZIP64 extra field holds the sizes and the offset whose own fields are all ones, in this order.
    for (size_t k = 0; k + 4 <= extraLen;) {
      const unsigned char* x = r + 46 + nameLen + k;
      const size_t len = le(x + 2, 2);
      if (len > extraLen - k - 4) break;
      if (le(x, 2) == 0x0001) {
        size_t f = 4;
        for (std::uint64_t* field : {&e.size, &e.compressedSize, &e.offset})
          if (*field == 0xFFFFFFFF && f + 8 <= 4 + len) {
            *field = le(x + f, 8);
            f += 8;
          }
      }
      k += 4 + len;
    }
    entries.push_back(std::move(e));
    at += 46 + nameLen + extraLen + commentLen;
  }
  return entries;
}

struct Content {
  std::string sha256;
  std::uint64_t header = 0;  // the local header's length: where the compressed data begins
};

// The local header's length, and the content's SHA-256 with its CRC-32 and size checked against the directory's.
Result<Content> readContent(int fd, std::uint64_t archiveSize, const CentralEntry& e, const std::string& path) {
  const Failure broken = failed("index: " + path + ": entry " + quote(e.name) + " cannot be read back");
  unsigned char local[30];
  if (!readExact(fd, local, sizeof local, e.offset) || le(local, 4) != 0x04034b50) return std::unexpected(broken);
  Content c;
  c.header = 30 + le(local + 26, 2) + le(local + 28, 2);
  const std::uint64_t dataAt = e.offset + c.header;
  if (dataAt > archiveSize || e.compressedSize > archiveSize - dataAt) return std::unexpected(broken);
  if (e.method != 0 && e.method != 8) return std::unexpected(broken);

  common::EntryDecoder decoder(e.method, e.size);
  const common::EntryDecoder::Sink ignore = [](const char*, size_t) -> common::MaybeError { return std::nullopt; };
  std::vector<char> in(1 << 16);
  for (std::uint64_t read = 0; read < e.compressedSize;) {
    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(in.size(), e.compressedSize - read));
    if (!readExact(fd, in.data(), n, dataAt + read)) return std::unexpected(sysFailure("read", path, errno));
    read += n;
    if (decoder.feed(in.data(), n, ignore)) return std::unexpected(broken);
  }
  auto sum = decoder.finish(e.crc);
  if (!sum) return std::unexpected(broken);
  c.sha256 = *sum;
  return c;
}

std::string octal(std::uint32_t v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + (v & 7)));
    v >>= 3;
  } while (v != 0);
  return s;
}

}  // namespace

Result<std::optional<std::string>> indexOf(const std::string& archive, const std::string& sha256, std::int64_t size,
                                           unsigned threads) {
  common::Fd fd = common::openFile(archive, O_RDONLY);
  if (!fd) return std::unexpected(sysFailure("open", archive, errno));
  const auto archiveSize = static_cast<std::uint64_t>(size);
  auto entries = centralDirectory(fd.get(), archiveSize, archive);
  if (!entries) return std::unexpected(entries.error());

  // Entries are read back on several threads, each taking the next one not yet taken; the text is put together
  // in order afterwards.
  std::vector<std::optional<Result<Content>>> contents(entries->size());
  std::atomic<std::size_t> next{0};
  auto readSome = [&] {
    for (std::size_t i; (i = next++) < entries->size();)
      contents[i] = readContent(fd.get(), archiveSize, (*entries)[i], archive);
  };
  std::vector<std::thread> readers;
  for (unsigned t = 1; t < threads && t < entries->size(); ++t) readers.emplace_back(readSome);
  readSome();
  for (auto& r : readers) r.join();

  // One entry a line: the index stays readable and differs between builds only where the entries do.
  std::string text = "{\"format\": \"ravelmoor-index-1\", \"archive\": {\"sha256\": \"" + sha256 +
                     "\", \"size\": " + std::to_string(size) + "}, \"entries\": [";
  bool first = true;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const CentralEntry& e = (*entries)[i];
    const Result<Content>& content = *contents[i];
    if (!content) return std::unexpected(content.error());
    std::string name;
    try {
      name = nlohmann::json(e.name).dump();
    } catch (const nlohmann::json::exception&) {
      return std::optional<std::string>();  // JSON holds no name that is not UTF-8
    }
    text += first ? "\n" : ",\n";
    first = false;
    text += "{\"name\": " + name + ", \"mode\": \"" + octal(e.mode) + "\", \"size\": " + std::to_string(e.size) +
            ", \"sha256\": \"" + content->sha256 + "\", \"crc32\": " + std::to_string(e.crc) +
            ", \"method\": " + std::to_string(e.method) + ", \"offset\": " + std::to_string(e.offset) +
            ", \"header\": " + std::to_string(content->header) +
            ", \"compressedSize\": " + std::to_string(e.compressedSize) + "}";
  }
  text += "\n]}\n";
  return std::optional<std::string>(std::move(text));
}

}  // namespace release
