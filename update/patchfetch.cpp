// The patch path's fetching by byte range (patchfetch.hpp).
#include "update/patchfetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/entry.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/zip.hpp"
#include "update/faults.hpp"
#include "update/index.hpp"
#include "update/ranges.hpp"
#include "update/transport.hpp"
#include "update/treesync.hpp"
#include "update/update.hpp"

namespace update {

namespace {

using common::Fd;
using common::openFile;

// Checks and writes one big entry's content on a thread of its own while the fetching thread inflates what comes
// next: a big changed file's work on two cores. Blocks of content go across in order, a few at a time.
class Pipe {
 public:
  // Entries this big or bigger go through a pipe.
  static constexpr std::uint64_t worthAThread = 8 << 20;

  // Throws std::system_error when no thread can be had.
  Pipe(int fd, const std::string& target) : fd_(fd), target_(target) {
    thread_ = std::thread([this] { run(); });
  }
  ~Pipe() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      abandoned_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Errors: the checking's or the writing's, once they have failed.
  MaybeError put(const char* data, size_t size) {
    while (size > 0) {
      if (!filling_held_) {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return failure_ || inFlight_ < blocks; });
        if (failure_) return failure_;
        if (!free_.empty()) {
          filling_ = std::move(free_.back());
          free_.pop_back();
        }
        ++inFlight_;
        filling_.reserve(blockSize);
        filling_held_ = true;
      }
      const size_t n = std::min(size, blockSize - filling_.size());
      filling_.append(data, n);
      data += n;
      size -= n;
      if (filling_.size() == blockSize) hand();
    }
    return std::nullopt;
  }

  // After the last piece: the content's SHA-256 when its CRC-32 is crc, once all of it is written.
  Result<std::string> finish(std::uint32_t crc) {
    if (filling_held_) hand();
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (failure_) return std::unexpected(*failure_);
    return check_.finish(crc);
  }

 private:
  static constexpr size_t blockSize = 1 << 20, blocks = 4;

  void hand() {
    {
      std::lock_guard lock(mu_);
      full_.push_back(std::move(filling_));
    }
    filling_ = std::string();
    filling_held_ = false;
    changed_.notify_all();
  }

  void run() {
    for (;;) {
      std::string block;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return abandoned_ || !full_.empty() || ended_; });
        if (abandoned_ || full_.empty()) return;
        block = std::move(full_.front());
        full_.pop_front();
      }
      MaybeError err = check_.update(block.data(), block.size());
      if (!err) err = common::writeAll(fd_, block, target_);
      {
        std::lock_guard lock(mu_);
        if (err) {
          failure_ = std::move(err);
          changed_.notify_all();
          return;
        }
        block.clear();
        free_.push_back(std::move(block));
        --inFlight_;
      }
      changed_.notify_all();
    }
  }

  const int fd_;
  const std::string& target_;
  common::ContentCheck check_;
  std::string filling_;
  bool filling_held_ = false;  // filling_ is a block taken for the next content
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> full_;
  std::vector<std::string> free_;
  size_t inFlight_ = 0;  // blocks being filled, waiting or being written
  bool ended_ = false, abandoned_ = false;
  MaybeError failure_;
  std::thread thread_;
};

// What the bar shows: bytes fetched of bytes known to be wanted. Ranges arrive on several connections at once, so
// the counting and the callback are serialised; an exception from the callback is kept and thrown again by the
// fetching's own thread.
class Counter {
 public:
  explicit Counter(const Progress& progress) : progress_(progress) {}

  // Adds to what was fetched and to what is wanted; false once the callback has thrown.
  bool add(std::int64_t done, std::int64_t total) {
    std::lock_guard lock(mu_);
    done_ += done;
    total_ += total;
    if (!progress_ || thrown_) return !thrown_;
    try {
      progress_(done_, total_);
    } catch (...) {
      thrown_ = std::current_exception();
    }
    return !thrown_;
  }
  void rethrow() {
    std::lock_guard lock(mu_);
    if (thrown_) std::rethrow_exception(thrown_);
  }

 private:
  const Progress& progress_;
  std::mutex mu_;
  std::int64_t done_ = 0, total_ = 0;
  std::exception_ptr thrown_;
};

// Walks one range's body: the gaps skipped, each entry's local header checked against the index, its data
// decoded into a new file and checked against its size, CRC-32 and SHA-256.
class RangeBody {
 public:
  RangeBody(const FetchSource& from, const Range& r, Counter& counter, const FetchQueue& queue)
      : from_(from), r_(r), counter_(counter), queue_(queue), at_(r.from) {}

  MaybeError feed(const char* data, size_t size) {
    // The hashing failed: what this fetches would be thrown away.
    if (queue_.stopped()) return patchError("stopped");
    if (size > r_.to - at_) return patchError("the archive's range " + range() + " came longer");
    const std::uint64_t was = at_;
    const std::int64_t got = static_cast<std::int64_t>(size);
    while (size > 0) {
      const IndexEntry& e = *r_.entries[next_]->entry;
      size_t n;
      if (at_ < e.offset) {
        n = static_cast<size_t>(std::min<std::uint64_t>(size, e.offset - at_));
      } else if (at_ < e.offset + e.header) {
        n = static_cast<size_t>(std::min<std::uint64_t>(size, e.offset + e.header - at_));
        header_.append(data, n);
        if (at_ + n == e.offset + e.header)
          if (auto err = begin(e)) return err;
      } else {
        n = static_cast<size_t>(std::min<std::uint64_t>(size, endOf(e) - at_));
        if (auto err = decoder_->feed(data, n, sink_)) return entryError(e, *err);
      }
      at_ += n;
      data += n;
      size -= n;
      if (at_ == endOf(e) && at_ >= e.offset + e.header)
        if (auto err = end(e)) return err;
    }
    // A fault point per fixed span of the range, not per arrival, so a traced run and a killed one count the same
    // points however the bytes were split on the way.
    for (std::uint64_t n = spansEnded(at_) - spansEnded(was); n > 0; --n) RAVELMOOR_FAULT("patch.fetch-piece");
    if (!counter_.add(got, 0)) return patchError("stopped");
    return std::nullopt;
  }

  // After the range's last byte: every entry of it arrived.
  MaybeError finish() {
    if (next_ < r_.entries.size()) return patchError("the archive's range " + range() + " came short");
    return std::nullopt;
  }

 private:
  static constexpr std::uint64_t kFaultSpan = 16 * 1024;

  // How many of the range's fault spans (the last one maybe short) end at or before offset at.
  std::uint64_t spansEnded(std::uint64_t at) const {
    const std::uint64_t in = at - r_.from;
    return in / kFaultSpan + (at == r_.to && in % kFaultSpan != 0 ? 1 : 0);
  }

  std::string range() const { return std::to_string(r_.from) + "-" + std::to_string(r_.to - 1); }

  Error entryError(const IndexEntry& e, const Error& err) const {
    return patchWrap("update: patch: " + common::quote(e.name) + ": ", err);
  }

  // The local header has arrived: it must say what the index says, then the entry's file is created.
  MaybeError begin(const IndexEntry& e) {
    const auto h = common::zip::readLocal(header_);
    if (!h || h->length() != header_.size() || h->name != e.name || (h->flags & 1) != 0 || h->method != e.method ||
        h->crc != e.crc32 || h->size != e.size || h->compressedSize != e.compressedSize)
      return entryError(e, Error("its local header does not agree with the index"));
    header_.clear();
    // A new file, never an existing one: nothing here is ever written through a link into the installed game.
    const std::string& target = r_.entries[next_]->target;
    file_ = openFile(target, O_WRONLY | O_CREAT | O_EXCL, permOf(e));
    if (!file_) return entryError(e, sysError("open", target, errno));
    if (e.size >= Pipe::worthAThread) {
      try {
        pipe_.emplace(file_.get(), target);
      } catch (const std::system_error&) {
        // No thread to be had: this one does all the work.
      }
    }
    if (pipe_) {
      decoder_.emplace(e.method, e.size, common::EntryDecoder::unchecked);
      sink_ = [this](const char* data, size_t n) { return pipe_->put(data, n); };
    } else {
      decoder_.emplace(e.method, e.size);
      sink_ = [this, &target](const char* data, size_t n) { return common::writeAll(file_.get(), {data, n}, target); };
    }
    return std::nullopt;
  }

  // The entry's last byte has arrived.
  MaybeError end(const IndexEntry& e) {
    auto sum = decoder_->finish(e.crc32);
    if (sum && pipe_) sum = pipe_->finish(e.crc32);
    if (!sum) return entryError(e, sum.error());
    if (*sum != e.sha256)
      return entryError(e, Error("SHA-256 mismatch (" + sum->substr(0, 12) + ", want " + e.sha256.substr(0, 12) + ")"));
    if (int err = finishFile(file_.get(), from_.syncEach))
      return entryError(e, sysError("sync", r_.entries[next_]->target, err));
    if (int err = file_.close()) return entryError(e, sysError("close", r_.entries[next_]->target, err));
    RAVELMOOR_FAULT("patch.entry-fetched");
    pipe_.reset();
    decoder_.reset();
    ++next_;
    return std::nullopt;
  }

  const FetchSource& from_;
  const Range& r_;
  Counter& counter_;
  const FetchQueue& queue_;
  std::uint64_t at_;
  size_t next_ = 0;
  std::string header_;
  Fd file_;
  std::optional<common::EntryDecoder> decoder_;
  common::EntryDecoder::Sink sink_;
  std::optional<Pipe> pipe_;  // after file_: gone before the file is closed
};

// Every range of every batch, numbered as they are handed to the fetch, each with the body that walks it. Batches
// and ranges are kept where they were put (the bodies point into them); a body goes once its range has ended.
class Bodies final : public RangeSink {
 public:
  Bodies(const FetchSource& from, const FetchQueue& queue, Counter& counter)
      : from_(from), queue_(queue), counter_(counter) {}

  // The batch's ranges, in the order they are to be added to the fetch.
  const std::deque<Range>& add(std::vector<Placed> batch) {
    std::lock_guard lock(mu_);
    batches_.push_back(std::move(batch));
    std::deque<Range>& ranges = ranges_.emplace_back();
    for (Range& r : rangesOf(batches_.back())) {
      ranges.push_back(std::move(r));
      bodies_.push_back(std::make_unique<RangeBody>(from_, ranges.back(), counter_, queue_));
    }
    return ranges;
  }

  MaybeError content(std::size_t i, const char* data, std::size_t size) override { return body(i)->feed(data, size); }
  MaybeError end(std::size_t i) override {
    MaybeError err = body(i)->finish();
    std::lock_guard lock(mu_);
    bodies_[i].reset();
    return err;
  }

 private:
  RangeBody* body(std::size_t i) {
    std::lock_guard lock(mu_);
    return bodies_[i].get();
  }

  const FetchSource& from_;
  const FetchQueue& queue_;
  Counter& counter_;
  std::mutex mu_;
  std::deque<std::vector<Placed>> batches_;
  std::deque<std::deque<Range>> ranges_;
  std::vector<std::unique_ptr<RangeBody>> bodies_;
};

MaybeError fetchBatches(FetchQueue& queue, const FetchSource& from) {
  // The bar's total grows as changed files are found among those the installed game may hold.
  Counter counter(from.progress);
  Bodies bodies(from, queue, counter);
  // Several ranges to a request and several requests in flight, so that a patch of many small files costs a round
  // trip or two, not one per file; a small patch stays on the connection already open.
  RangeFetch fetch(from.ctx, from.http, from.release.URL, static_cast<std::uint64_t>(from.release.Size), bodies,
                   {.connections = 4, .rangesPerRequest = 64, .leastShare = 256 << 10});
  for (std::vector<Placed> batch; !(batch = queue.take()).empty();) {
    const std::deque<Range>& ranges = bodies.add(std::move(batch));
    std::int64_t wanted = 0;
    for (const Range& r : ranges) wanted += static_cast<std::int64_t>(r.to - r.from);
    if (!counter.add(0, wanted)) break;
    for (const Range& r : ranges) fetch.add({.from = r.from, .to = r.to});
  }
  if (queue.stopped()) fetch.stop();
  MaybeError err = fetch.wait();
  counter.rethrow();
  if (!err) return std::nullopt;
  if (err->is(errPatch)) return err;
  if (const auto refused = fetch.refused(); refused && err->is(errRangesRefused))
    // A server that ignores ranges sends the whole archive: that is the full path's work.
    return patchError("the archive's range " + std::to_string(refused->from) + "-" + std::to_string(refused->to - 1) +
                      " came as 200 OK");
  return patchWrap("update: patch: fetch: ", *err);
}

}  // namespace

const Error errPatch("update: patch");

Error patchError(const std::string& what) {
  return Error::ofKind(errPatch, "update: patch: " + what);
}

Error patchWrap(const std::string& prefix, const Error& cause) {
  return Error::ofKind(errPatch, prefix + cause.text(), cause);
}

std::uint64_t endOf(const IndexEntry& e) {
  return e.offset + e.header + e.compressedSize;
}

std::vector<Range> rangesOf(std::vector<Placed>& fetch) {
  std::sort(fetch.begin(), fetch.end(),
            [](const Placed& a, const Placed& b) { return a.entry->offset < b.entry->offset; });
  std::vector<Range> ranges;
  for (Placed& p : fetch) {
    if (ranges.empty() || ranges.back().to != p.entry->offset)
      ranges.push_back({.from = p.entry->offset, .to = 0, .entries = {}});
    ranges.back().to = endOf(*p.entry);
    ranges.back().entries.push_back(&p);
  }
  return ranges;
}

MaybeError fetchAll(FetchQueue& queue, const FetchSource& from) {
  auto err = fetchBatches(queue, from);
  if (err) queue.stop();
  return err;
}

}  // namespace update
