#include "update/chunks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/entry.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/zip.hpp"
#include "update/patchfetch.hpp"
#include "update/ranges.hpp"
#include "update/treesync.hpp"

namespace update {

// ---------------------------------------------------------------------------------------------------------------
// The chunks held

void ChunkStore::Cutter::update(const char* data, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  while (size > 0) {
    const common::Chunker::Scan s = chunker_.scan(p, size);
    if (!hasher_.update(p, s.taken)) failed_ = true;
    length_ += s.taken;
    p += s.taken;
    size -= s.taken;
    if (!s.cut) break;
    if (const auto hash = hasher_.take())
      chunks_.push_back(
          {.offset = offset_, .size = length_, .compressedOffset = 0, .compressedSize = 0, .hash = *hash});
    else
      failed_ = true;
    offset_ += length_;
    length_ = 0;
  }
}

std::optional<std::vector<common::Chunk>> ChunkStore::Cutter::finish() {
  if (length_ > 0) {
    if (const auto hash = hasher_.take())
      chunks_.push_back(
          {.offset = offset_, .size = length_, .compressedOffset = 0, .compressedSize = 0, .hash = *hash});
    else
      failed_ = true;
  }
  if (failed_) return std::nullopt;
  return std::move(chunks_);
}

std::size_t ChunkStore::Hash::operator()(const common::ChunkHash& h) const {
  std::size_t v;
  std::memcpy(&v, h.data(), sizeof v);
  return v;
}

void ChunkStore::add(const std::string& path, const std::vector<common::Chunk>& chunks) {
  std::lock_guard lock(mu_);
  const std::string* p = &*paths_.insert(path).first;
  for (const common::Chunk& c : chunks)
    chunks_.try_emplace(c.hash, Held{.path = p, .offset = c.offset, .size = c.size});
}

bool ChunkStore::has(const std::string& path) const {
  std::lock_guard lock(mu_);
  return paths_.contains(path);
}

std::optional<ChunkStore::Place> ChunkStore::find(const common::ChunkHash& hash, std::uint64_t size) const {
  const auto it = chunks_.find(hash);
  if (it == chunks_.end() || it->second.size != size) return std::nullopt;
  return Place{.path = it->second.path, .offset = it->second.offset};
}

void cutInstalled(const std::string& root, ChunkStore& held) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<char> buffer(256 * 1024);
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(st)) {
      ec.clear();
      continue;
    }
    const std::string path = it->path().string();
    const auto size = it->file_size(ec);
    if (ec || size < common::chunkedFrom || held.has(path)) {
      ec.clear();
      continue;
    }
    common::Fd f = common::openFile(path, O_RDONLY | O_NOFOLLOW);
    if (!f) continue;
    ChunkStore::Cutter cut;
    bool read = true;
    for (;;) {
      const ssize_t n = ::read(f.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        read = n == 0;
        break;
      }
      cut.update(buffer.data(), static_cast<std::size_t>(n));
    }
    if (auto chunks = cut.finish(); read && chunks) held.add(path, *chunks);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// One entry built from chunks

namespace {

// Missing chunks are fetched a window at a time, so that what waits in memory for its turn stays bounded; next to
// each other, they share a range of at most runBytes.
constexpr std::uint64_t windowBytes = 16 << 20, runBytes = 256 << 10;
// A window that fetches this much or more goes on two connections, a smaller one on four.
constexpr std::uint64_t fewConnectionsFrom = 4 << 20;

// Collects each range's bytes in memory; the ranges of one window are few and bounded. Each string is reserved at its
// range's length, so that growing never holds twice the window. The writing takes each range as soon as it is
// whole, while the rest of the window is still on its way.
class Bodies final : public RangeSink {
 public:
  explicit Bodies(const std::vector<ByteRange>& ranges) : bodies(ranges.size()), whole_(ranges.size(), false) {
    for (std::size_t i = 0; i < ranges.size(); ++i) bodies[i].reserve(ranges[i].to - ranges[i].from);
  }
  MaybeError content(std::size_t i, const char* data, std::size_t size) override {
    bodies[i].append(data, size);
    return std::nullopt;
  }
  MaybeError end(std::size_t i) override {
    {
      std::lock_guard lock(mu_);
      whole_[i] = true;
    }
    arrived_.notify_all();
    return std::nullopt;
  }

  // Waits until range i is whole (true), or the fetch has failed or stopped (false).
  bool await(std::size_t i, const RangeFetch& fetch) {
    std::unique_lock lock(mu_);
    while (!whole_[i]) {
      // A failed fetch ends no range: asked again now and then.
      if (fetch.stopped()) return false;
      arrived_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
  }

  std::vector<std::string> bodies;  // one per range: a thread each, never two on one string

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<bool> whole_;
};

// Writes the new file in order, keeping the last 32 KiB that the next fetched chunk is inflated against, and checks
// every chunk's hash and the whole content as it goes.
class Writer {
 public:
  Writer(const IndexEntry& e, const std::string& target, int fd) : e_(e), target_(target), fd_(fd) {}

  Error error(const std::string& what) const { return patchError(common::quote(e_.name) + ": " + what); }

  // The next bytes of chunk k, which must follow what came before.
  MaybeError put(std::size_t k, const char* data, std::size_t size) {
    const common::Chunk& c = e_.chunks[k];
    if (size > c.offset + c.size - written_) return error("chunk " + std::to_string(k) + " is too long");
    if (!hasher_.update(data, size)) return error("SHA-256 digest failed");
    if (auto err = check_.update(data, size)) return error(err->text());
    if (auto err = common::writeAll(fd_, {data, size}, target_))
      return patchWrap("update: patch: " + common::quote(e_.name) + ": ", *err);
    written_ += size;
    if (written_ - hinted_ >= writeBackEvery) {
      startWriting(fd_, hinted_, written_ - hinted_);
      hinted_ = written_;
    }
    tail_.append(data, size);
    if (tail_.size() >= 2 * common::dictionarySize) tail_.erase(0, tail_.size() - common::dictionarySize);
    if (written_ == c.offset + c.size) {
      const auto hash = hasher_.take();
      if (!hash) return error("SHA-256 digest failed");
      if (*hash != c.hash) return error("chunk " + std::to_string(k) + " does not match its hash");
    }
    return std::nullopt;
  }

  std::string_view before() const { return tail_; }
  std::uint64_t written() const { return written_; }

  MaybeError finish() {
    if (written_ != e_.size) return error("the chunks are shorter than the entry");
    auto sum = check_.finish(e_.crc32);
    if (!sum) return error(sum.error().text());
    if (*sum != e_.sha256)
      return error("SHA-256 mismatch (" + sum->substr(0, 12) + ", want " + e_.sha256.substr(0, 12) + ")");
    return std::nullopt;
  }

 private:
  const IndexEntry& e_;
  const std::string& target_;
  int fd_;
  common::ChunkHasher hasher_;
  common::ContentCheck check_;
  static constexpr std::uint64_t writeBackEvery = 8 << 20;

  std::uint64_t written_ = 0, hinted_ = 0;
  std::string tail_;
};

// The entry's local header must say what the index says, as for an entry fetched whole.
bool agrees(const std::string& header, const IndexEntry& e) {
  const auto h = common::zip::readLocal(header);
  return h && h->length() == header.size() && h->name == e.name && (h->flags & 1) == 0 && h->method == e.method &&
         h->crc == e.crc32 && h->size == e.size && h->compressedSize == e.compressedSize;
}

// Reads exactly size bytes at offset; false when the file is shorter or the read fails.
bool readAt(int fd, char* data, std::size_t size, std::uint64_t offset) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

MaybeError buildFromChunks(const Context& ctx, const Transport& http, const Release& release, const IndexEntry& e,
                           const ChunkStore& held, const std::string& target, mode_t perm, bool syncEach) {
  const std::vector<common::Chunk>& chunks = e.chunks;
  std::vector<std::optional<ChunkStore::Place>> local(chunks.size());
  for (std::size_t k = 0; k < chunks.size(); ++k) local[k] = held.find(chunks[k].hash, chunks[k].size);

  // A new file, never an existing one: nothing here is ever written through a link into the installed game.
  common::Fd file = common::openFile(target, O_WRONLY | O_CREAT | O_EXCL, perm);
  if (!file) return patchWrap("update: patch: " + common::quote(e.name) + ": ", sysError("open", target, errno));
  Writer out(e, target, file.get());
  const std::uint64_t dataAt = e.offset + e.header;
  std::string buffer;
  const std::string* openPath = nullptr;
  common::Fd from;

  for (std::size_t k = 0; k < chunks.size();) {
    // The window: from chunk k, runs of missing chunks until windowBytes of them are found.
    struct Run {
      std::size_t first, last;  // [first, last)
    };
    std::vector<Run> runs;
    std::vector<ByteRange> ranges;
    // The first window brings the local header along.
    const std::size_t first = k == 0 ? 1 : 0;
    if (first) ranges.push_back({.from = e.offset, .to = dataAt});
    std::size_t end = k;
    for (std::uint64_t bytes = 0; end < chunks.size() && bytes < windowBytes;) {
      if (local[end]) {
        ++end;
        continue;
      }
      const std::size_t from = end;
      std::uint64_t run = 0;
      while (end < chunks.size() && !local[end] && (run == 0 || run + chunks[end].compressedSize <= runBytes))
        run += chunks[end++].compressedSize;
      runs.push_back({from, end});
      const std::uint64_t at = dataAt + chunks[from].compressedOffset;
      ranges.push_back({.from = at, .to = at + run});
      bytes += run;
    }
    Bodies bodies(ranges);
    std::optional<RangeFetch> fetch;
    if (!ranges.empty()) {
      // A few MiB are fetched in slow start and loss recovery, where four connections gain most (with a Reno sender
      // on a lossy link, twice what two do). More run at the link's rate, which two reach; there four BBR senders
      // over-fill a short queue and lose more than they gain. Requests of at most 2 MiB, so that a connection slowed
      // by a loss holds back little of the end.
      std::uint64_t wanted = 0;
      for (const ByteRange& r : ranges) wanted += r.to - r.from;
      fetch.emplace(ctx, http, release.URL, static_cast<std::uint64_t>(release.Size), bodies,
                    RangeOptions{.connections = wanted < fewConnectionsFrom ? 4u : 2u,
                                 .rangesPerRequest = 64,
                                 .leastShare = 256 << 10,
                                 .mostShare = 2 << 20});
      for (const ByteRange& r : ranges) fetch->add(r);
      fetch->close();
      // Without threads of its own the fetch runs here, whole, before anything is written.
      if (!fetch->working())
        if (auto err = fetch->wait()) return patchWrap("update: patch: fetch: ", *err);
    }
    // Range i of the window, once it is whole; a failed fetch's error else.
    const auto arrived = [&](std::size_t i) -> MaybeError {
      if (bodies.await(i, *fetch)) return std::nullopt;
      auto err = fetch->wait();
      return patchWrap("update: patch: fetch: ", err ? *err : errRangesStopped);
    };
    if (first) {
      if (auto err = arrived(0)) return err;
      if (!agrees(bodies.bodies[0], e)) return out.error("its local header does not agree with the index");
    }

    for (std::size_t r = 0; k < end;) {
      if (local[k]) {
        // A chunk held: hashed again as it is copied, since the player's files may have changed since they were cut.
        const common::Chunk& c = chunks[k];
        if (openPath != local[k]->path) {
          from = common::openFile(*local[k]->path, O_RDONLY | O_NOFOLLOW);
          openPath = local[k]->path;
        }
        buffer.resize(c.size);
        if (!from || !readAt(from.get(), buffer.data(), buffer.size(), local[k]->offset))
          return out.error("chunk " + std::to_string(k) + " cannot be read from " + *local[k]->path);
        if (auto err = out.put(k, buffer.data(), buffer.size())) return err;
        ++k;
        continue;
      }
      const Run& run = runs[r];
      if (auto err = arrived(first + r)) return err;
      const std::string& body = bodies.bodies[first + r];
      std::uint64_t size = 0;
      for (std::size_t i = run.first; i < run.last; ++i) size += chunks[i].size;
      common::ChunkDecoder decoder(e.method, out.before(), size);
      std::size_t at = run.first;
      MaybeError failed;  // the writer's, as it is
      const common::ChunkDecoder::Sink sink = [&](const char* data, std::size_t n) -> MaybeError {
        while (n > 0) {
          const std::size_t part =
              static_cast<std::size_t>(std::min<std::uint64_t>(n, chunks[at].offset + chunks[at].size - out.written()));
          if ((failed = out.put(at, data, part))) return failed;
          if (out.written() == chunks[at].offset + chunks[at].size) ++at;
          data += part;
          n -= part;
        }
        return std::nullopt;
      };
      if (auto err = decoder.feed(body.data(), body.size(), sink)) return failed ? failed : out.error(err->text());
      if (auto err = decoder.finish()) return out.error(err->text());
      k = run.last;
      ++r;
    }
    if (fetch)
      if (auto err = fetch->wait()) return patchWrap("update: patch: fetch: ", *err);
  }
  if (auto err = out.finish()) return err;
  if (int err = finishFile(file.get(), syncEach))
    return patchWrap("update: patch: " + common::quote(e.name) + ": ", sysError("sync", target, err));
  if (int err = file.close())
    return patchWrap("update: patch: " + common::quote(e.name) + ": ", sysError("close", target, err));
  return std::nullopt;
}

}  // namespace update
