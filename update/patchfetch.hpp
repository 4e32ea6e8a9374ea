// The patch path's fetching of the entries that the installed game does not hold, in the order data flows: the
// queue that takes them as the building of game.new finds them, their merging into byte ranges of the archive, and
// the walking of each range's body into new files, every entry checked against the index (its local header, size,
// CRC-32 and SHA-256). Internal to the update package; the building around it is patch.cpp.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "update/index.hpp"
#include "update/transport.hpp"
#include "update/update.hpp"

namespace update {

// "update: patch: " and what, of kind errPatch.
Error patchError(const std::string& what);
// prefix (which begins "update: patch: ") followed by the cause's text, of kind errPatch, the cause kept.
Error patchWrap(const std::string& prefix, const Error& cause);

// The bits the full path gives an entry's file.
inline mode_t permOf(const IndexEntry& e) {
  return e.exec() ? 0755 : 0644;
}

// Where an entry's bytes in the archive end: its local header, then its compressed data.
std::uint64_t endOf(const IndexEntry& e);

// An entry to fetch, and the new file it goes to.
struct Placed {
  const IndexEntry* entry;
  std::string target;
};

// The entries to fetch, handed to the fetching as they become known. A batch is taken once it is worth a request
// of its own, so that a big changed file is fetched while the rest is still hashed; once flushed, so that entries
// known to be needed go without waiting for the hashing; once the queue is eager, whenever anything waits (the
// fetching takes what came while it fetched the batch before); or once nothing more can join it.
class FetchQueue {
 public:
  static constexpr std::uint64_t worthARequest = 4 << 20;

  void push(std::vector<Placed> entries) {
    std::lock_guard lock(mu_);
    for (Placed& p : entries) {
      bytes_ += endOf(*p.entry) - p.entry->offset;
      waiting_.push_back(std::move(p));
    }
    if (bytes_ >= worthARequest || (eager_ && !waiting_.empty())) ready_.notify_all();
  }
  void push(Placed entry) {
    std::vector<Placed> one;
    one.push_back(std::move(entry));
    push(std::move(one));
  }
  // What waits now makes a batch, however small.
  void flush() {
    std::lock_guard lock(mu_);
    flushed_ = !waiting_.empty();
    if (flushed_) ready_.notify_all();
  }
  // From now on a batch is taken as soon as anything waits.
  void eager() {
    std::lock_guard lock(mu_);
    eager_ = true;
    ready_.notify_all();
  }
  // Nothing more will be pushed.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }
  // One side failed: the other ends its work too.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_.store(true);
    ready_.notify_all();
  }
  bool stopped() const { return stopped_.load(); }

  // The next batch; empty once the queue is closed and drained, or stopped.
  std::vector<Placed> take() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] {
      return stopped_.load() || closed_ || bytes_ >= worthARequest || flushed_ || (eager_ && !waiting_.empty());
    });
    if (stopped_.load()) return {};
    bytes_ = 0;
    flushed_ = false;
    return std::exchange(waiting_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Placed> waiting_;
  std::uint64_t bytes_ = 0;
  bool closed_ = false, flushed_ = false, eager_ = false;
  std::atomic<bool> stopped_{false};
};

// One request's span of the archive and the entries inside it, in the archive's order.
struct Range {
  std::uint64_t from = 0, to = 0;  // [from, to)
  std::vector<const Placed*> entries;
};

// Entries that follow one another in the archive share a range. A gap between two is never fetched along: a request
// carries many ranges, and a gap may hold an entry that another batch fetches, whose range must not overlap.
std::vector<Range> rangesOf(std::vector<Placed>& fetch);

// What a fetching reads from: the bounds of its requests, the transport, the release whose archive is read, and
// the progress of the bar (whose total grows as changed files are found).
struct FetchSource {
  const Context& ctx;
  const Transport& http;
  const Release& release;
  const Progress& progress;
  bool syncEach;  // each file is synced as it is finished (treesync.hpp)
};

// Fetches the queue's batches as they come; on failure the hashing is stopped too.
// Errors: "update: patch: fetch: %w", "update: patch: the archive's range ..." and "update: patch: %q: %w" for an
// entry that does not agree with the index.
MaybeError fetchAll(FetchQueue& queue, const FetchSource& from);

}  // namespace update
