// The patch path: game.new built from the installed game's unchanged files (hard links, or copies) and the changed
// entries fetched by byte range from the very archive the full path would download. It ends where unzip ends, and
// the installer's own ending (settings, swap, version.txt) follows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/entry.hpp"
#include "common/files.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "update/chunks.hpp"
#include "update/faults.hpp"
#include "update/index.hpp"
#include "update/patchfetch.hpp"
#include "update/pool.hpp"
#include "update/staging.hpp"
#include "update/transport.hpp"
#include "update/treesync.hpp"
#include "update/update.hpp"

namespace update {

namespace {

using common::Fd;
using common::openFile;

// ---------------------------------------------------------------------------------------------------------------
// The index

// Collects the index's body, no more than the size the manifest announced.
class IndexBody final : public Receiver {
 public:
  // Reserved whole: the text is never moved, so it never takes twice its size while it grows.
  explicit IndexBody(std::int64_t limit) : limit_(static_cast<size_t>(limit)) { bytes.reserve(limit_); }

  std::optional<Error> failure;
  std::string bytes;

  bool head(const Response& response) override {
    if (response.success(false)) return true;
    failure = patchError("index: " + response.status);
    return false;
  }
  Next body(const char* data, size_t size) override {
    if (size > limit_ - bytes.size()) {
      failure = patchError("index: the body is longer than its announced " + std::to_string(limit_) + " bytes");
      return stop;
    }
    bytes.append(data, size);
    return more;
  }

 private:
  size_t limit_;
};

// Collects the gzipped index, no more than its announced size.
class GzipBody final : public Receiver {
 public:
  explicit GzipBody(std::int64_t size) : limit_(static_cast<size_t>(size)) { bytes.reserve(limit_); }

  std::optional<Error> failure;
  std::string bytes;

  bool head(const Response& response) override {
    if (response.success(false)) return true;
    failure = patchError("gzipped index: " + response.status);
    return false;
  }
  Next body(const char* data, size_t size) override {
    if (size > limit_ - bytes.size()) {
      failure = patchError("gzipped index: the body is longer than its announced " + std::to_string(limit_) + " bytes");
      return stop;
    }
    bytes.append(data, size);
    return more;
  }

 private:
  size_t limit_;
};

// The index's text when it is the one the build entry names: its size and SHA-256.
Result<std::string> checked(std::string text, const Release& release) {
  common::Sha256 sha;
  if (!sha || !sha.update(text.data(), text.size()))
    return std::unexpected(patchError("cannot start a SHA-256 digest"));
  const std::string sum = sha.hexSum();
  if (text.size() != static_cast<size_t>(release.IndexSize) || sum != release.IndexSHA256)
    return std::unexpected(patchError("the index is corrupt (checksum " + sum.substr(0, 12) + ", want " +
                                      release.IndexSHA256.substr(0, 12) + ")"));
  return text;
}

// The index read from its gzipped copy, inflated as it is read, so that its text is never held whole: nullopt when
// the copy cannot stand for the index (missing, corrupt, inflating past the index's size or to other bytes), and the
// index itself is to be fetched; else the reading of what is certainly the index.
Result<std::optional<Result<Index>>> fetchGzipped(const Context& ctx, const Transport& http, const Release& release) {
  std::optional<Result<Index>> none;
  GzipBody body(release.IndexGzipSize);
  const Outcome out = http.get(ctx, release.IndexGzipURL, body);
  if (auto err = ctx.err()) return std::unexpected(*err);
  if (body.failure || out.kind != Outcome::complete) return none;
  auto read = readGzippedIndex(body.bytes, release, static_cast<std::uint64_t>(release.IndexSize));
  body.bytes = std::string();
  if (!read || read->size != static_cast<std::uint64_t>(release.IndexSize) || read->sha256 != release.IndexSHA256)
    return none;
  return std::optional<Result<Index>>(std::move(read->index));
}

Result<Index> fetchIndex(const Context& ctx, const Transport& http, const Release& release) {
  // The signed statement takes an empty digest for "no index": such an index is never acted on.
  if (release.IndexURL.empty() || release.IndexSHA256.empty() || release.IndexSize <= 0)
    return std::unexpected(patchError("the build's index is incomplete"));
  if (release.IndexSize > indexLimit)
    return std::unexpected(patchError("the index is larger than " + std::to_string(indexLimit) + " bytes"));
  // The index gzipped is a fraction of its size. It must inflate to the very index the build entry names; whatever
  // goes wrong with it (a site that lost the file, a server that decodes it on the way), the index itself is fetched.
  std::optional<Result<Index>> index;
  if (!release.IndexGzipURL.empty() && release.IndexGzipSize > 0 && release.IndexGzipSize <= indexLimit) {
    auto got = fetchGzipped(ctx, http, release);
    if (!got) return std::unexpected(patchWrap("update: patch: gzipped index: ", got.error()));
    index = std::move(*got);
  }
  if (!index) {
    IndexBody body(release.IndexSize);
    const Outcome out = http.get(ctx, release.IndexURL, body);
    if (body.failure) return std::unexpected(*body.failure);
    if (out.kind != Outcome::complete) return std::unexpected(patchWrap("update: patch: index: ", *out.err));
    auto text = checked(std::move(body.bytes), release);
    if (!text) return std::unexpected(text.error());
    index = readIndex(*text, release);
  }
  if (!*index) return std::unexpected(patchWrap("update: patch: ", index->error()));
  return std::move(*index);
}

// Bytes [from, to) of the archive, of size bytes, by one range request.
class SpanBody final : public Receiver {
 public:
  SpanBody(std::uint64_t from, std::uint64_t to, std::uint64_t size) : from_(from), to_(to), size_(size) {}

  std::optional<Error> failure;
  std::string bytes;

  bool head(const Response& response) override {
    // Worded as an entry's range is: a server that ignores ranges is met here first.
    if (response.code != 206) return fail("the archive's range " + range() + " came as " + response.status);
    if (response.contentRange != "bytes " + range() + "/" + std::to_string(size_))
      return fail("the archive's range " + range() + " came as " + common::quote(response.contentRange));
    if (!response.contentEncoding.empty() && response.contentEncoding != "identity")
      return fail("the archive's range came coded as " + response.contentEncoding);
    return true;
  }
  Next body(const char* data, size_t size) override {
    if (size > to_ - from_ - bytes.size()) {
      fail("the archive's range " + range() + " came longer");
      return stop;
    }
    bytes.append(data, size);
    return more;
  }

  std::string range() const { return std::to_string(from_) + "-" + std::to_string(to_ - 1); }

 private:
  bool fail(const std::string& what) {
    failure = patchError(what);
    return false;
  }

  std::uint64_t from_, to_, size_;
};

Result<std::string> fetchSpan(const Context& ctx, const Transport& http, const Release& release, std::uint64_t from,
                              std::uint64_t to, std::uint64_t size) {
  SpanBody body(from, to, size);
  const std::string header = "Range: bytes=" + body.range();
  const Outcome out = http.get(ctx, release.URL, body, std::span<const std::string>(&header, 1));
  if (body.failure) return std::unexpected(*body.failure);
  if (out.kind != Outcome::complete) return std::unexpected(patchWrap("update: patch: fetch: ", *out.err));
  if (body.bytes.size() != to - from)
    return std::unexpected(patchError("the archive's range " + body.range() + " came short"));
  return std::move(body.bytes);
}

// The archive's last bytes, asked for while the index is on its way: its directory, which lies after the last
// entry the index places, most often lies within them. Their number is guessed from the index's size (a directory
// takes a fraction of the index's bytes), at least 16 KiB and at most 1 MiB.
struct EarlyTail {
  std::uint64_t from = 0;
  Result<std::string> bytes = std::unexpected(Error("not fetched"));

  static std::uint64_t fromFor(const Release& release) {
    const auto size = static_cast<std::uint64_t>(release.Size);
    const std::uint64_t guess = std::clamp<std::uint64_t>(
        static_cast<std::uint64_t>(std::max<std::int64_t>(release.IndexSize, 0)) / 3 + 4096, 16 << 10, 1 << 20);
    return size > guess ? size - guess : 0;
  }
};

// A digest proves that the index is the one published, not that it describes its archive; one that did not would
// have the launcher keep files the archive lacks, make folders it lacks and set execute bits it does not give. So
// the archive's own directory, the bytes from the end of the last entry the index places to the end of the archive,
// must list the same entries (matchDirectory). What tail holds of them is taken from it; the rest is fetched.
MaybeError checkDirectory(const Context& ctx, const Transport& http, const Release& release, const Index& index,
                          const EarlyTail* tail) {
  std::uint64_t from = 0;
  for (const IndexEntry& e : index.entries) from = std::max(from, endOf(e));
  const std::uint64_t size = index.archiveSize;
  if (from >= size || size - from > directoryLimit)
    return patchError("the index does not match its archive: no room for a directory of at most " +
                      std::to_string(directoryLimit) + " bytes after its entries");
  std::string bytes;
  if (tail && size == static_cast<std::uint64_t>(release.Size)) {
    if (!tail->bytes) return tail->bytes.error();
    if (tail->from <= from) {
      bytes = tail->bytes->substr(from - tail->from);
    } else {
      auto rest = fetchSpan(ctx, http, release, from, tail->from, size);
      if (!rest) return rest.error();
      bytes = std::move(*rest) + *tail->bytes;
    }
  } else {
    auto all = fetchSpan(ctx, http, release, from, size, size);
    if (!all) return all.error();
    bytes = std::move(*all);
  }
  if (auto err = matchDirectory(index, bytes, from))
    return patchWrap("update: patch: the index does not match its archive: ", *err);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Files of the installed game

// Copies from to to (none when to is -1) while hashing, through buffer, and cutting when cut is given; the SHA-256 of
// what was copied. Read failures are the source's, and a stop asked for: nullopt.
Result<std::optional<std::string>> copyHashing(int from, int to, const std::string& target, std::vector<char>& buffer,
                                               ChunkStore::Cutter* cut = nullptr,
                                               const std::atomic<bool>* stop = nullptr) {
  common::Sha256 sha;
  buffer.resize(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::optional<std::string>();
    if (n == 0) break;
    if (stop && stop->load()) return std::optional<std::string>();
    if (!sha.update(buffer.data(), static_cast<size_t>(n))) return std::optional<std::string>();
    if (cut) cut->update(buffer.data(), static_cast<size_t>(n));
    if (to >= 0)
      if (auto err = common::writeAll(to, {buffer.data(), static_cast<size_t>(n)}, target))
        return std::unexpected(*err);
    RAVELMOOR_FAULT("patch.hash-chunk");
  }
  std::string sum = sha.hexSum();
  if (sum.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(sum));
}

// The installed game's files hashed, and the big ones cut, while the index is on its way: the round trips before the
// building pay for most of its reading. A sum taken early stands only for the very file it was taken of, unchanged
// since: the same file system, inode, size and modification time, the same before its reading and after it and
// when the building asks. A file the building asks for before its early reading began is the building's to hash.
// Some 90 bytes a file: the names are the record's own.
class EarlySums {
 public:
  // Starts on the files that record (which must outlive this) lists under game, cutting those of chunkedFrom bytes
  // or more into held.
  EarlySums(const std::string& game, const RecordedSums& record, ChunkStore& held) : game_(game), held_(held) {
    // In the record's order, by name.
    files_.reserve(record.size());
    for (size_t i = 0; i < record.size(); ++i) files_.push_back({.rel = record.name(i)});
    try {
      scanner_ = std::thread([this] { scan(); });
    } catch (const std::system_error&) {
      // No thread to be had: the building hashes everything itself, as it would without this.
      stopped_ = true;
    }
  }
  ~EarlySums() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    changed_.notify_all();
    drain();
  }
  EarlySums(const EarlySums&) = delete;
  EarlySums& operator=(const EarlySums&) = delete;

  // Lets the files being read be finished, begins no more and waits: then nothing more is added to held.
  void drain() {
    {
      std::lock_guard lock(mu_);
      draining_ = true;
    }
    changed_.notify_all();
    // The scanner starts the readers: joined first, they are all known.
    if (scanner_.joinable()) scanner_.join();
    for (std::thread& t : readers_) t.join();
    readers_.clear();
  }

  // The SHA-256 of the installed file rel (a name of the record) taken early, when path (that file, or a hard link
  // to it) is still the file it was taken of; nullopt when there is none, and then the caller hashes. Waits while
  // the file is being read.
  std::optional<std::string> take(const std::string& rel, const std::string& path) {
    const auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(rel),
                                     [](const File& f, std::string_view r) { return f.rel < r; });
    if (it == files_.end() || it->rel != rel) return std::nullopt;
    File& f = *it;
    std::unique_lock lock(mu_);
    if (f.state == File::waiting) {
      // Not begun: the caller's, read once.
      f.state = File::claimed;
      return std::nullopt;
    }
    changed_.wait(lock, [&] { return f.state != File::reading; });
    if (f.state != File::done) return std::nullopt;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !f.same(st, path)) return std::nullopt;
    return common::hex(f.sha256.data(), f.sha256.size());
  }

 private:
  struct File {
    std::string_view rel;  // the record's
    std::uint64_t size = 0;
    enum State : std::uint8_t { waiting, claimed, reading, done, dropped } state = waiting;
    dev_t dev = 0;
    ino_t ino = 0;
    std::filesystem::file_time_type modified{};
    std::array<std::uint8_t, 32> sha256{};

    // Whether st (of the file at path) is this file, as it was read.
    bool same(const struct stat& st, const std::string& path) const {
      if (!S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino ||
          static_cast<std::uint64_t>(st.st_size) != size)
        return false;
      const auto now = modifiedAt(path);
      return now && *now == modified;
    }
  };

  // The modification time of the file at path, to the nanosecond where the file system keeps it.
  static std::optional<std::filesystem::file_time_type> modifiedAt(const std::string& path) {
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return t;
  }

  // The files' sizes, then the largest first on every core.
  void scan() {
    for (File& f : files_) {
      if (stopped_ || draining_) return;
      struct stat st;
      if (::lstat(join({game_, f.rel}).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        f.size = static_cast<std::uint64_t>(st.st_size);
    }
    order_.resize(files_.size());
    for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(),
              [&](std::uint32_t a, std::uint32_t b) { return files_[a].size > files_[b].size; });
    const unsigned threads = threadsFor(files_.size());
    for (unsigned t = 1; t < threads; ++t) {
      try {
        std::lock_guard lock(mu_);
        if (stopped_ || draining_) break;
        readers_.emplace_back([this] { read(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    read();
  }

  void read() {
    std::vector<char> buffer;
    for (;;) {
      File* f = nullptr;
      {
        std::lock_guard lock(mu_);
        while (next_ < order_.size() && files_[order_[next_]].state != File::waiting) ++next_;
        if (stopped_ || draining_ || next_ == order_.size()) return;
        f = &files_[order_[next_++]];
        f->state = File::reading;
      }
      const bool ok = sum(*f, buffer);
      {
        std::lock_guard lock(mu_);
        f->state = ok ? File::done : File::dropped;
      }
      changed_.notify_all();
    }
  }

  // Hashes (and cuts) f, true when it held still while it was read.
  bool sum(File& f, std::vector<char>& buffer) {
    const std::string path = join({game_, f.rel});
    Fd fd = openFile(path, O_RDONLY | O_NOFOLLOW);
    struct stat before, after;
    if (!fd || ::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
    const auto modified = modifiedAt(path);
    if (!modified) return false;
    std::optional<ChunkStore::Cutter> cut;
    if (static_cast<std::uint64_t>(before.st_size) >= common::chunkedFrom) cut.emplace();
    const auto sha = copyHashing(fd.get(), -1, path, buffer, cut ? &*cut : nullptr, &stopped_);
    if (!sha || !*sha || (*sha)->size() != 64 || ::fstat(fd.get(), &after) != 0) return false;
    f.dev = before.st_dev;
    f.ino = before.st_ino;
    f.size = static_cast<std::uint64_t>(before.st_size);
    f.modified = *modified;
    if (!f.same(after, path)) return false;
    if (cut)
      if (auto chunks = cut->finish()) held_.add(path, *chunks);
    const std::string& hex = **sha;
    const auto digit = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    for (size_t i = 0; i < f.sha256.size(); ++i)
      f.sha256[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
    return true;
  }

  const std::string game_;
  ChunkStore& held_;
  std::vector<File> files_;           // by name; never resized once made
  std::vector<std::uint32_t> order_;  // the files, the largest first: the scanner's until it starts the readers
  std::mutex mu_;
  std::condition_variable changed_;
  size_t next_ = 0;
  std::atomic<bool> stopped_{false}, draining_{false};
  std::thread scanner_;
  std::vector<std::thread> readers_;  // started by the scanner
};

// One building of game.new.
class Builder {
 public:
  Builder(const Context& ctx, const Transport& http, const Release& release, const std::string& home,
          const Progress& progress)
      : source_{.ctx = ctx, .http = http, .release = release, .progress = progress, .syncEach = syncsPerFile(home)},
        staging_(join({home, "game.new"})),
        game_(join({home, "game"})),
        record_(installedRecord(home, Installed(home))) {}

  // The files of the game built, with their CRC-32s, once run has succeeded.
  const FileSums& sums() const { return sums_; }

  // Begins reading the installed game while the index is fetched (EarlySums). Before run.
  void readEarly() {
#ifndef RAVELMOOR_FAULT_POINTS
    // Not in the crash tests' build: they count fault points run by run, which reading timed by the network would
    // make vary, and this reading writes nothing that a crash could harm.
    if (!record_.empty()) early_.emplace(game_, record_, held_);
#endif
  }

  // Ends a run on another thread early; it then fails. Any thread.
  void cancel() {
    fetching_.stop();
  }

  MaybeError run(const Index& index) {
    if (auto err = makeDirs(staging_)) return err;
    // The bits a file created with 0755 gets under this process's umask, without changing the umask under other
    // threads: a file from the installed game is linked only when it has the very bits the full path would give it.
    struct stat st;
    if (::stat(staging_.c_str(), &st) != 0) return sysError("stat", staging_, errno);
    mask_ = st.st_mode & 0777;
    if (auto err = checkRoom(index)) return err;

    // Three kinds of work at once: this thread walks the index, making the folders and, for each file that the
    // installed game may hold, a hard link to it (or a copy to make); the pool hashes those candidates as they come,
    // the largest first, and keeps or removes each link; a thread of its own fetches the entries that the
    // installed game does not hold, as they become known.
    std::vector<Candidate> candidates;
    candidates.reserve(index.entries.size());  // never moved: the workers read them while the walk adds more
    LargestFirst hashing;
    FetchQueue& fetching = fetching_;
    std::mutex mu;
    MaybeError settled, fetched;
    const unsigned threads = threadsFor(index.entries.size());
    const bool cutting =
        std::any_of(index.entries.begin(), index.entries.end(), [](const IndexEntry& e) { return !e.chunks.empty(); });
    std::vector<std::vector<char>> buffers(threads);
    const auto hash = [&](unsigned worker) {
      while (const auto k = hashing.pop()) {
        if (fetching.stopped()) continue;
        Candidate& c = candidates[*k];
        Result<std::optional<std::string>> sum;
        if (auto early = early_ ? early_->take(c.installed.substr(game_.size() + 1), c.hashed) : std::nullopt) {
          sum = std::move(early);
        } else {
          Fd f = openFile(c.hashed, O_RDONLY | O_NOFOLLOW);
          // A big file is cut in the same read, for the chunks it may lend to a changed entry.
          std::optional<ChunkStore::Cutter> cut;
          if (cutting && c.entry->size >= common::chunkedFrom) cut.emplace();
          sum = f ? copyHashing(f.get(), -1, c.hashed, buffers[worker], cut ? &*cut : nullptr)
                  : Result<std::optional<std::string>>();
          f = Fd();
          if (cut && sum && *sum)
            if (auto chunks = cut->finish()) held_.add(c.installed, *chunks);
        }
        c.matches = sum && *sum && **sum == c.entry->sha256;
        auto reused = settle(c, buffers[worker]);
        if (!reused) {
          std::lock_guard lock(mu);
          if (!settled) settled = reused.error();
          fetching.stop();
        } else if (!*reused) {
          fetchLater(fetching, Placed{.entry = c.entry, .target = c.target});
        }
      }
    };
    std::vector<std::thread> helpers;
    std::thread fetcher;
    struct Finish {
      LargestFirst& hashing;
      FetchQueue& fetching;
      std::vector<std::thread>& helpers;
      std::thread& fetcher;
      ~Finish() {
        // After an early return (the walk failed) the others stop at once; after a normal end nothing is left.
        fetching.stop();
        hashing.close();
        for (std::thread& t : helpers)
          if (t.joinable()) t.join();
        if (fetcher.joinable()) fetcher.join();
      }
    } finish{hashing, fetching, helpers, fetcher};
    try {
      for (unsigned w = 1; w < threads; ++w) helpers.emplace_back(hash, w);
      fetcher = std::thread([&] { fetched = fetchAll(fetching, source_); });
    } catch (const std::system_error&) {
      // No more threads to be had: those started, and this one after the walk, do the work.
    }

    std::unordered_set<std::string> seen;
    const size_t prefix = clean(staging_).size() + 1;
    size_t walked = 0;
    for (const IndexEntry& e : index.entries) {
      RAVELMOOR_FAULT("patch.entry");
      if (fetching.stopped()) break;
      // The entries known to be needed go now and then while a long walk goes on, in batches that still share
      // requests where they neighbour.
      if (++walked % walkBatch == 0) fetching.flush();
      const auto target = guardedTarget(staging_, e.name);
      if (!target) return patchError("the index has a bad path " + common::quote(e.name));
      const std::string rel = target->substr(prefix);
      // Two entries for one file would have the full path write it twice; the patch path leaves that to it.
      if (!seen.insert(rel).second) return patchError("the index names " + common::quote(rel) + " twice");
      if (e.dir()) {
        if (auto err = makeDirs(*target)) return err;
        continue;
      }
      // A link inside an app is restored as a link, with the checks that only the full path's unpacking makes.
      if ((e.mode & S_IFMT) == S_IFLNK && !appOf(e.name).empty())
        return patchError("the index has a link inside an app " + common::quote(e.name));
      if (auto err = makeDirs(target->substr(0, target->rfind('/')))) return err;
      sums_[rel] = e.crc32;
      // A file the record of the installed game shows with another CRC-32 cannot hold the entry: not hashed.
      Result<std::optional<Candidate>> candidate = std::optional<Candidate>();
      if (const auto recorded = record_.find(rel); !recorded || *recorded == e.crc32)
        candidate = prepare(e, join({game_, rel}), *target);
      if (!candidate) return candidate.error();
      if (!*candidate) {
        // Needs nothing of the installed game: fetched without waiting for the hashing.
        fetchLater(fetching, Placed{.entry = &e, .target = *target});
        continue;
      }
      candidates.push_back(std::move(**candidate));
      hashing.push(e.size, candidates.size() - 1);
    }
    // The rest, decided by the hashing, goes as it comes.
    fetching.flush();
    fetching.eager();
    hashing.close();
    hash(0);
    for (std::thread& t : helpers) t.join();
    // What the early reading has begun is finished (its big files lend chunks); nothing more is begun.
    if (early_) early_->drain();
    fetching.close();
    if (fetcher.joinable()) {
      fetcher.join();
    } else if (!settled) {
      fetched = fetchAll(fetching, source_);
    }
    if (settled) return settled;
    if (fetched) return fetched;
    if (fetching.stopped()) return patchError("stopped");
    // What the walk and the hashing kept (a path or three for every file) is not needed by the big files' building,
    // which holds compressed chunks of its own: the peak stays that of the larger of the two.
    std::vector<Candidate>().swap(candidates);
    std::unordered_set<std::string>().swap(seen);
    return buildChunked();
  }

 private:
  // An installed file that may hold an entry's content: hashed, never judged by size or time alone.
  struct Candidate {
    const IndexEntry* entry;
    std::string installed, target;
    bool linked = false;  // target is a hard link to installed, and it is target that is hashed
    std::string hashed;   // the path hashed
    bool matches = false;
  };

  // Entries walked between two flushes of the entries known to be needed.
  static constexpr size_t walkBatch = 1024;

  // An entry to fetch, unless its index lists its chunks: then it waits until every installed file is cut.
  void fetchLater(FetchQueue& fetching, Placed p) {
    if (p.entry->chunks.empty()) return fetching.push(std::move(p));
    std::lock_guard lock(chunkedMu_);
    chunked_.push_back(std::move(p));
  }

  // The changed entries that the index lists chunks of, each built from the chunks the installed game holds and the
  // others fetched, once the installed files not read so far are cut too.
  MaybeError buildChunked() {
    if (chunked_.empty()) return std::nullopt;
    cutInstalled(game_, held_);
    std::sort(chunked_.begin(), chunked_.end(),
              [](const Placed& a, const Placed& b) { return a.entry->offset < b.entry->offset; });
    for (const Placed& p : chunked_) {
      if (fetching_.stopped()) return patchError("stopped");
      if (auto err = buildFromChunks(source_.ctx, source_.http, source_.release, *p.entry, held_, p.target,
                                     permOf(*p.entry), source_.syncEach))
        return err;
      RAVELMOOR_FAULT("patch.chunked-built");
    }
    return std::nullopt;
  }

  MaybeError makeDirs(const std::string& path) {
    if (made_.contains(path)) return std::nullopt;
    if (auto err = common::makeDirs(path, 0755)) return err;
    made_.insert(path);
    return std::nullopt;
  }

  // The installed file at installed as a candidate for e's target, or nullopt when it cannot hold e's content. When
  // it has the bits the full path would give the file, it is hard-linked at once and hashed through the new name:
  // what is checked is what was linked. Else it is to be copied, with those bits, once its content is known.
  Result<std::optional<Candidate>> prepare(const IndexEntry& e, const std::string& installed,
                                           const std::string& target) {
    struct stat st;
    if (::lstat(installed.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != e.size)
      return std::nullopt;
    Candidate c{.entry = &e, .installed = installed, .target = target, .hashed = installed};
    if ((st.st_mode & 07777) == (permOf(e) & mask_)) {
      if (::link(installed.c_str(), target.c_str()) == 0) {
        RAVELMOOR_FAULT("patch.linked");
        c.linked = true;
        c.hashed = target;
        return c;
      }
      // Another file system, a file system without links, a file at its link limit: a copy does.
      if (errno == EEXIST) return std::unexpected(sysError("link", target, errno));
    }
    return c;
  }

  // What the building writes must fit in the free space before anything is fetched: every file's size, but for
  // the installed files that a hard link may give, which cost nothing (one that turns out changed is fetched after
  // all, and a full disk then fails the writing). Without this, a small archive of a big file filled the disk
  // before the full path's own check could refuse it. Errors: "update: patch: not enough disk space: ...".
  MaybeError checkRoom(const Index& index) const {
    std::uint64_t need = 0;
    const size_t prefix = clean(staging_).size() + 1;
    for (const IndexEntry& e : index.entries) {
      const auto target = guardedTarget(staging_, e.name);
      if (e.dir() || !target) continue;  // a bad name is refused by the walk
      const std::string rel = target->substr(prefix);
      const auto recorded = record_.find(rel);
      struct stat st;
      const bool linkable = (!recorded || *recorded == e.crc32) && ::lstat(join({game_, rel}).c_str(), &st) == 0 &&
                            S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == e.size &&
                            (st.st_mode & 07777) == (permOf(e) & mask_);
      constexpr auto most = std::numeric_limits<std::uint64_t>::max();
      if (!linkable) need = e.size > most - need ? most : need + e.size;
    }
    const auto room = common::freeSpace(staging_);
    if (!room) return std::nullopt;  // the writing finds out
    const std::uint64_t free = *room;
    if (need > free)
      return patchError("not enough disk space: the new files need " + std::to_string(need) + " bytes, " + staging_ +
                        " has " + std::to_string(free) + " free");
    return std::nullopt;
  }

  // True when c's target now holds its entry's content: its link kept, or the copy made and hashed again as it was
  // written. False when it does not (a link is removed): then the entry is fetched.
  Result<bool> settle(const Candidate& c, std::vector<char>& buffer) {
    const IndexEntry& e = *c.entry;
    if (c.linked) {
      if (c.matches) return true;
      if (::unlink(c.target.c_str()) != 0) return std::unexpected(sysError("unlink", c.target, errno));
      return false;
    }
    if (!c.matches) return false;
    Fd from = openFile(c.installed, O_RDONLY | O_NOFOLLOW);
    if (!from) return false;
    Fd to = openFile(c.target, O_WRONLY | O_CREAT | O_EXCL, permOf(e));
    if (!to) return std::unexpected(sysError("open", c.target, errno));
    auto sum = copyHashing(from.get(), to.get(), c.target, buffer);
    if (!sum) return std::unexpected(sum.error());
    if (int err = finishFile(to.get(), source_.syncEach)) return std::unexpected(sysError("sync", c.target, err));
    if (int err = to.close()) return std::unexpected(sysError("close", c.target, err));
    RAVELMOOR_FAULT("patch.copied");
    if (*sum && **sum == e.sha256) return true;
    if (::unlink(c.target.c_str()) != 0) return std::unexpected(sysError("unlink", c.target, errno));
    return false;
  }

  const FetchSource source_;
  const std::string staging_, game_;
  mode_t mask_ = 0755;
  std::unordered_set<std::string> made_;
  const RecordedSums record_;
  FileSums sums_;
  ChunkStore held_;  // the chunks of the installed game's big files
  FetchQueue fetching_;
  std::optional<EarlySums> early_;  // after held_, which it adds to: gone first
  std::mutex chunkedMu_;
  std::vector<Placed> chunked_;
};

}  // namespace

MaybeError Client::Patch(const Context& ctx, const Release& release, const std::string& home,
                         const Progress& progress) const {
  if (auto err = checkTrusted(Trust, release)) return err;
  Builder builder(ctx, *HTTP, release, home, progress);
  builder.readEarly();
  // The archive's end on a second connection while the index comes on the first: the directory check then mostly
  // waits for nothing, and the building finds two connections open, both past their first round trips.
  EarlyTail tail;
  std::thread tailing;
  if (release.Size > 0) {
    try {
      tail.from = EarlyTail::fromFor(release);
      tailing = std::thread([&] {
        const auto size = static_cast<std::uint64_t>(release.Size);
        tail.bytes = fetchSpan(ctx, *HTTP, release, tail.from, size, size);
      });
    } catch (const std::system_error&) {
      // No thread to be had: the directory is fetched once the index is read.
    }
  }
  const EarlyTail* early = tailing.joinable() ? &tail : nullptr;
  auto index = fetchIndex(ctx, *HTTP, release);
  if (!index) {
    if (tailing.joinable()) tailing.join();
    return index.error();
  }

  clearStaging(home);
  // The archive's directory is checked while game.new is built: nothing built is kept unless the check passes, and
  // a building from an index that does not describe its archive stops once that is known.
  MaybeError mismatch;
  std::thread checker;
  try {
    checker = std::thread([&] {
      if (tailing.joinable()) tailing.join();
      mismatch = checkDirectory(ctx, *HTTP, release, *index, early);
      if (mismatch) builder.cancel();
    });
  } catch (const std::system_error&) {
    if (tailing.joinable()) tailing.join();
    mismatch = checkDirectory(ctx, *HTTP, release, *index, early);
  }
  MaybeError built = mismatch ? std::nullopt : builder.run(*index);
  if (checker.joinable()) checker.join();
  if (mismatch) built = mismatch;
  if (auto err = built) {
    std::error_code ec;
    std::filesystem::remove_all(join({home, "game.new"}), ec);
    // Whatever stops the building (a name the file system refuses, a file where a folder must go, a full disk)
    // leaves the full path to try, which meets the same entries in its own way.
    return err->is(errPatch) ? *err : patchWrap("update: patch: ", *err);
  }
  RAVELMOOR_FAULT("patch.built");
  if (auto err = settleStaging(home)) return err;
  stageRecord(home, release.Version, builder.sums());
  return std::nullopt;
}

}  // namespace update
