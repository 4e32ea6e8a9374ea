// Unpacking a checked archive into a staging tree on the pool (unzip.hpp).
#include "update/unzip.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/durable.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "update/archive.hpp"
#include "update/faults.hpp"
#include "update/pool.hpp"
#include "update/staging.hpp"
#include "update/treesync.hpp"
#include "update/update.hpp"

namespace update {

namespace {

using common::Fd;

constexpr std::uint16_t storeMethod = 0, deflateMethod = 8;
using common::openFile;

// One unpacking: the archive, the destination, the directories made so far and the copy buffer, shared by all of
// its entries. Nothing is ever created through a link: planLinks has refused every entry at or below a link of the
// archive's, and on the disk every folder below the destination is made or checked (with lstat) one element at a
// time and files are opened with O_NOFOLLOW, which also holds for a link that a disk folding names would find under
// another spelling.
class Unpacker {
 public:
  Unpacker(const OpenArchive& archive, std::string dest) : archive_(archive), dest_(clean(dest)) {}

  // mkdir -p with bits 0755 for path, the destination or a path below it. Each directory is made or checked once
  // per unpacking; an existing one below the destination must be a real directory, not a link to one.
  MaybeError makeDirs(const std::string& path) {
    if (made_.contains(path)) return std::nullopt;
    // Refused before any of its folders is made, not after a few hundred of them.
    if (path.size() >= PATH_MAX) return sysError("mkdir", path, ENAMETOOLONG);
    if (path == dest_ || !path.starts_with(dest_ + "/")) {
      if (auto err = common::makeDirs(path, 0755)) return err;
    } else {
      if (auto err = makeDirs(path.substr(0, path.rfind('/')))) return err;
      if (::mkdir(path.c_str(), 0755) != 0) {
        int err = errno;
        struct stat st;
        if (err == EEXIST) err = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
        if (err != 0) return sysError("mkdir", path, err);
      }
    }
    made_.insert(path);
    RAVELMOOR_FAULT("install.dir-made");
    return std::nullopt;
  }

  // Creates (or truncates) the file of file entry index at target, with its folders. The content is written later by
  // a ContentWriter: names come into being here, in archive order on the calling thread; contents go to the pool.
  MaybeError create(size_t index, const std::string& target, const EntryMode& mode) {
    if (auto err = checkMethod(index)) return err;
    if (auto e = makeDirs(target.substr(0, target.rfind('/')))) return e;
    // The checks of an entry opened to be read (encryption, its local header), before a file is made.
    if (auto err = openEntry(archive_, index)) return err;
    if (!archive_.entries[index].crcValid) return Error("its sizes or CRC-32 are not recorded");

    Fd out = openFile(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, permOf(mode));
    if (!out) return sysError("open", target, errno);
    RAVELMOOR_FAULT("install.file-created");
    if (int err = out.close()) return sysError("close", target, err);
    return std::nullopt;
  }

  static mode_t permOf(const EntryMode& mode) { return (mode.perm & 0111) != 0 ? 0755 : 0644; }

  // Makes the symbolic link at rel below the destination, pointing to target (checked by planLinks).
  MaybeError link(const std::string& rel, const std::string& target) {
    const std::string path = dest_ + "/" + rel;
    if (auto err = makeDirs(path.substr(0, path.rfind('/')))) return err;
    if (::symlink(target.c_str(), path.c_str()) != 0) return sysError("symlink", path, errno);
    return std::nullopt;
  }

  // The content of link entry index, its target, checked for CRC-32 and size: nullopt when it is longer than any
  // target kept.
  Result<std::optional<std::string>> readTarget(size_t index) {
    if (auto err = checkMethod(index)) return std::unexpected(*err);
    const std::uint64_t size = archive_.entries[index].size;
    if (size > maxLinkTarget) return std::nullopt;
    if (auto err = openEntry(archive_, index)) return std::unexpected(*err);
    EntryContent content = readEntry(archive_, index, maxLinkTarget);
    if (content.bytes.size() <= size && content.error) return std::unexpected(Error(*content.error));
    if (content.bytes.size() != size)
      return std::unexpected(Error("content is " + std::string(content.bytes.size() > size ? "longer" : "shorter") +
                                   " than its recorded size " + std::to_string(size)));
    return std::move(content.bytes);
  }

 private:
  MaybeError checkMethod(size_t index) const {
    // Only these two are part of the format a build archive uses; bzip2, xz and the others are refused.
    const std::uint16_t method = archive_.entries[index].method;
    if (method != storeMethod && method != deflateMethod)
      return Error("unsupported compression method " + std::to_string(method));
    return std::nullopt;
  }

  const OpenArchive& archive_;
  std::string dest_;
  std::unordered_set<std::string> made_;
};

// A file's content as the unpacking hands it to a worker: where its compressed bytes lie and what they must give.
struct Content {
  static constexpr size_t none = SIZE_MAX;
  std::string name;  // the entry's, for its errors
  std::string target;
  mode_t perm = 0644;
  std::uint16_t method = storeMethod;
  std::uint64_t at = 0, compressed = 0, size = 0;
  std::uint32_t crc = 0;
  size_t next = none;  // the later entry of the same name, whose content replaces this one's after it
};

// Deflate streams up to this size, compressed and unpacked, are inflated whole by libdeflate, about twice as fast as
// zlib's streaming inflate; larger ones stream through zlib. A worker holds at most two buffers of this size.
constexpr std::uint64_t wholeMax = 4 << 20;
// The piece of a streamed entry read, inflated or written at a time.
constexpr size_t chunk = 1 << 20;

// One worker's writing of contents: positioned reads of the archive, stored or deflate, held to the recorded size
// and checked against the CRC-32, in the words the installer has always used for what it finds.
class ContentWriter {
 public:
  ContentWriter(int fd, bool whole, bool syncEach) : fd_(fd), whole_(whole), syncEach_(syncEach) {}
  ~ContentWriter() {
    if (zReady_) inflateEnd(&z_);
    if (deflater_ != nullptr) libdeflate_free_decompressor(deflater_);
  }
  ContentWriter(const ContentWriter&) = delete;
  ContentWriter& operator=(const ContentWriter&) = delete;

  // Writes c's content over its file (made by Unpacker::create). stop is asked between pieces; once it says so the
  // writing ends with an error that the caller drops.
  MaybeError write(const Content& c, const std::function<bool()>& stop) {
    c_ = &c;
    stop_ = &stop;
    produced_ = 0;
    crc_ = 0;
    out_ = openFile(c.target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, c.perm);
    if (!out_) return sysError("open", c.target, errno);
    MaybeError err;
    if (c.method == storeMethod)
      err = copyStored();
    else if (whole_ && c.size <= wholeMax && c.compressed <= wholeMax)
      err = inflateWhole();
    else
      err = inflateStream();
    if (err) return err;
    if (crc_ != c.crc) return Error("CRC error");
    if (produced_ != c.size)
      return Error(c.method == storeMethod ? "Zip archive inconsistent"
                                           : "content is shorter than its recorded size " + std::to_string(c.size));
    // Synced (or its writing out started) here, on the worker, while the others still unpack: the disk works side by
    // side with the unpacking.
    if (int e = finishFile(out_.get(), syncEach_)) return sysError("sync", c.target, e);
    if (int e = out_.close()) return sysError("close", c.target, e);
    RAVELMOOR_FAULT("install.file-done");
    return std::nullopt;
  }

 private:
  static Error stopped() { return Error("stopped"); }

  char* buffer(std::unique_ptr<char[]>& b) {
    // Left uninitialised: pages cost memory only once an entry of that size uses them.
    if (!b) b.reset(new char[whole_ ? wholeMax : chunk]);
    return b.get();
  }

  MaybeError read(char* data, std::uint64_t size, std::uint64_t at) {
    const ssize_t n = readAt(fd_, data, size, static_cast<off_t>(at));
    if (n < 0) return Error(std::string("Read error: ") + std::strerror(errno));
    if (static_cast<std::uint64_t>(n) < size) return Error("Premature end of file");
    return std::nullopt;
  }

  // The next piece of content: counted before it is written, as a small deflate stream can unpack to any size.
  MaybeError put(const char* data, size_t size) {
    if (size > c_->size - produced_)
      return Error("content is longer than its recorded size " + std::to_string(c_->size));
    produced_ += size;
    crc_ = libdeflate_crc32(crc_, data, size);
    if (auto err = common::writeAll(out_.get(), {data, size}, c_->target)) return err;
    RAVELMOOR_FAULT("install.file-chunk");
    if ((*stop_)()) return stopped();
    return std::nullopt;
  }

  MaybeError copyStored() {
    char* in = buffer(in_);
    for (std::uint64_t done = 0; done < c_->compressed;) {
      const size_t n = static_cast<size_t>(std::min<std::uint64_t>(chunk, c_->compressed - done));
      if (auto err = read(in, n, c_->at + done)) return err;
      if (auto err = put(in, n)) return err;
      done += n;
    }
    return std::nullopt;
  }

  MaybeError inflateWhole() {
    if (deflater_ == nullptr && (deflater_ = libdeflate_alloc_decompressor()) == nullptr)
      return Error("Malloc failure");
    char* in = buffer(in_);
    char* out = buffer(outBuf_);
    if (auto err = read(in, c_->compressed, c_->at)) return err;
    size_t size = 0;
    switch (libdeflate_deflate_decompress(deflater_, in, c_->compressed, out, c_->size, &size)) {
      case LIBDEFLATE_SUCCESS:
        break;
      case LIBDEFLATE_INSUFFICIENT_SPACE:
        return Error("content is longer than its recorded size " + std::to_string(c_->size));
      default:
        // Damaged data, or a stream cut short: zlib's reading says which, in the words it always used.
        return inflateStream();
    }
    for (size_t done = 0; done < size;) {
      const size_t n = std::min(chunk, size - done);
      if (auto err = put(out + done, n)) return err;
      done += n;
    }
    return std::nullopt;
  }

  // A stream cut short ends with the compressed data, and what follows a stream's end is left unread; the CRC-32 and
  // the size then tell.
  MaybeError inflateStream() {
    if (!zReady_) {
      if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return Error("Zlib error: cannot start inflating");
      zReady_ = true;
    } else if (inflateReset(&z_) != Z_OK) {
      return Error("Zlib error: cannot start inflating");
    }
    char* in = buffer(in_);
    char* out = buffer(outBuf_);
    std::uint64_t read = 0;
    z_.avail_in = 0;
    for (bool ended = false; !ended;) {
      if (z_.avail_in == 0) {
        if (read == c_->compressed) break;
        const size_t n = static_cast<size_t>(std::min<std::uint64_t>(chunk, c_->compressed - read));
        if (auto err = this->read(in, n, c_->at + read)) return err;
        read += n;
        z_.next_in = reinterpret_cast<Bytef*>(in);
        z_.avail_in = static_cast<uInt>(n);
      }
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = static_cast<uInt>(chunk);
      const int rc = ::inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END)
        ended = true;
      else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_in == 0))
        return Error(std::string("Zlib error: ") + zError(rc));
      if (auto err = put(out, chunk - z_.avail_out)) return err;
    }
    return std::nullopt;
  }

  int fd_;
  bool whole_;
  bool syncEach_;
  const Content* c_ = nullptr;
  const std::function<bool()>* stop_ = nullptr;
  Fd out_;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  std::unique_ptr<char[]> in_, outBuf_;
  z_stream z_{};
  bool zReady_ = false;
  libdeflate_decompressor* deflater_ = nullptr;
};

// The links that an archive's entries would make, checked before anything is written: each link inside an app
// folder must point inside it (linkStaysInApp), and no other entry may lie at or below its path, before it in the
// archive or after it. The targets to make, by entry index; the links outside app folders are files and not here.
Result<std::unordered_map<size_t, std::string>> planLinks(const OpenArchive& archive, Unpacker& out,
                                                          const std::vector<StoredEntry>& entries,
                                                          const std::string& dest) {
  std::unordered_map<size_t, std::string> targets;
  std::unordered_map<std::string, size_t> linkAt;  // relative path -> the link entry
  const std::string prefix = clean(dest) + "/";
  std::vector<std::string> rels(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    const std::string target = join({dest, name});
    if (name.find('\0') != std::string::npos || !target.starts_with(prefix)) continue;  // refused when reached
    rels[i] = target.substr(prefix.size());
    const ArchiveEntry& e = archive.entries[i];
    if (!modeOf(e.creator, e.attributes, name).link || appOf(rels[i]).empty()) continue;
    auto content = out.readTarget(i);
    if (!content) return std::unexpected(wrap("update: extract " + name + ": ", content.error()));
    if (!*content || !linkStaysInApp(rels[i], **content))
      return std::unexpected(Error("update: archive has a bad link " + common::quote(name)));
    if (!linkAt.try_emplace(rels[i], i).second)
      return std::unexpected(Error("update: archive has an entry through a link " + common::quote(name)));
    targets.emplace(i, std::move(**content));
  }
  if (linkAt.empty()) return targets;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view rel = rels[i];
    if (rel.empty()) continue;
    bool through = false;
    for (size_t end = rel.find('/'); end != std::string_view::npos && !through; end = rel.find('/', end + 1))
      through = linkAt.contains(std::string(rel.substr(0, end)));
    if (const auto it = linkAt.find(std::string(rel)); it != linkAt.end() && it->second != i) through = true;
    if (through)
      return std::unexpected(Error("update: archive has an entry through a link " + common::quote(entries[i].name)));
  }
  return targets;
}

}  // namespace

MaybeError detail::unzip(const std::string& archive, const std::string& dest, const UnzipTuning& tuning) {
  auto opened = openArchive(archive);
  if (!opened) return wrap("update: open archive: ", opened.error());
  const Fd& file = opened->file;

  auto entries = storedEntries(*opened, archive);
  if (!entries) return wrap("update: open archive: ", entries.error());
  if (auto err = checkOverlaps(*opened, *entries, archive)) return err;
  if (auto err = checkSpace(*opened, dest)) return err;
  if (auto err = checkLetterCase(*entries, dest)) return err;

  Unpacker out(*opened, dest);
  auto links = planLinks(*opened, out, *entries, dest);
  if (!links) return links.error();

  // Contents are written by workers while this thread makes the names: each file's content goes to them as soon as
  // the file exists. An archive that names one file twice is walked whole first, so that the contents of that file
  // can be chained in archive order on one worker.
  bool repeated = false;
  {
    std::unordered_set<std::string> seen;
    for (const StoredEntry& e : *entries)
      if (const auto target = guardedTarget(dest, e.name); target && !seen.insert(*target).second) repeated = true;
  }
  std::vector<Content> contents;
  contents.reserve(entries->size());
  Content* const content = contents.data();  // stable: never more contents than entries
  const unsigned threads =
      tuning.threads > 0 ? static_cast<unsigned>(std::min<size_t>(tuning.threads, std::max<size_t>(entries->size(), 1)))
                         : threadsFor(entries->size());
  const bool syncEach = syncsPerFile(common::parentDir(clean(dest)));
  std::vector<std::unique_ptr<ContentWriter>> writers;
  for (unsigned w = 0; w < threads; ++w)
    writers.push_back(std::make_unique<ContentWriter>(file.get(), tuning.inflateWhole, syncEach));

  // The error is the one of the earliest entry that fails, as one thread going through the archive would meet it:
  // a failure stops the contents after it at their next piece (and the walk); those before it go on.
  LargestFirst feed;
  std::atomic<size_t> failedAt{Content::none};
  std::mutex mu;
  MaybeError contentError;
  const auto drain = [&](unsigned worker) {
    while (const auto first = feed.pop()) {
      for (size_t k = *first; k != Content::none; k = content[k].next) {
        const std::function<bool()> stop = [&failedAt, k] { return failedAt.load(std::memory_order_relaxed) < k; };
        if (stop()) break;
        auto err = writers[worker]->write(content[k], stop);
        if (!err) continue;
        std::lock_guard lock(mu);
        if (k < failedAt.load()) {
          failedAt.store(k);
          contentError = wrap("update: extract " + content[k].name + ": ", *err);
        }
        break;
      }
    }
  };
  std::vector<std::thread> helpers;
  const auto startHelpers = [&] {
    try {
      for (unsigned w = 1; w < threads; ++w) helpers.emplace_back(drain, w);
    } catch (const std::system_error&) {
      // No more threads to be had: those started, and this one after the walk, do the work.
    }
  };
  struct Finish {
    LargestFirst& feed;
    std::vector<std::thread>& helpers;
    ~Finish() {
      feed.close();
      for (std::thread& t : helpers)
        if (t.joinable()) t.join();
    }
  } finish{feed, helpers};
  if (!repeated) startHelpers();

  // Names, in archive order on this thread: folders, links, and each file made empty. Stops at the first error,
  // which is reported unless a content before it fails.
  const std::string prefix = clean(dest) + "/";
  std::unordered_map<std::string, size_t> latest;  // target -> the last content written to it
  MaybeError walkError;
  for (size_t i = 0; i < entries->size() && !walkError; ++i) {
    if (failedAt.load(std::memory_order_relaxed) != Content::none) break;
    RAVELMOOR_FAULT("install.entry");
    const std::string& name = (*entries)[i].name;
    const auto guarded = guardedTarget(dest, name);
    if (!guarded) {
      walkError = Error("update: archive has a bad path " + common::quote(name));
      break;
    }
    const std::string& target = *guarded;

    const ArchiveEntry& entry = opened->entries[i];
    const EntryMode mode = modeOf(entry.creator, entry.attributes, name);
    if (mode.dir) {
      walkError = out.makeDirs(target);
    } else if (const auto link = links->find(i); link != links->end()) {
      if (auto err = out.link(target.substr(prefix.size()), link->second))
        walkError = wrap("update: extract " + name + ": ", *err);
    } else {
      if (auto err = out.create(i, target, mode)) {
        walkError = wrap("update: extract " + name + ": ", *err);
        break;
      }
      contents.push_back({.name = name,
                          .target = target,
                          .perm = Unpacker::permOf(mode),
                          .method = entry.method,
                          .at = (*entries)[i].dataAt,
                          .compressed = entry.compressedSize,
                          .size = entry.size,
                          .crc = entry.crc,
                          .next = Content::none});
      if (!repeated) {
        feed.push(entry.compressedSize, contents.size() - 1);
        continue;
      }
      // A name given twice is one file, written in archive order by one worker: the later content wins.
      const auto [it, added] = latest.try_emplace(target, contents.size() - 1);
      if (!added) contents[std::exchange(it->second, contents.size() - 1)].next = contents.size() - 1;
    }
  }

  if (repeated) {
    std::vector<bool> follows(contents.size(), false);
    for (const Content& c : contents)
      if (c.next != Content::none) follows[c.next] = true;
    for (size_t k = 0; k < contents.size(); ++k) {
      if (follows[k]) continue;
      std::uint64_t bytes = 0;
      for (size_t j = k; j != Content::none; j = contents[j].next) bytes += contents[j].compressed;
      feed.push(bytes, k);
    }
    startHelpers();
  }
  feed.close();
  drain(0);
  for (std::thread& t : helpers) t.join();
  return contentError ? contentError : walkError;
}

MaybeError unzip(const std::string& archive, const std::string& dest) {
  return detail::unzip(archive, dest, {});
}

}  // namespace update
