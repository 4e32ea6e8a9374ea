// Byte ranges of one file fetched over several connections at once, several ranges to a request, for the patch path
// and the download. Internal to the update package.
//
//   RangeFetch fetch(ctx, http, url, size, sink);
//   fetch.add({.from = 0, .to = 100});        // range 0
//   fetch.add({.from = 5000, .to = 9000});    // range 1: requests start as soon as ranges are added
//   fetch.close();
//   if (auto err = fetch.wait()) ...
//
// Ranges are sent as "Range: bytes=a-b,c-d,..." and the multipart/byteranges answer is read strictly
// (update/byteranges.hpp). A server that answers a request for several ranges with 200 or with a single range (nginx
// with max_ranges 1, Amazon S3) gets that request's ranges again one to a request, and every later request carries
// one range: the requests in flight then carry the load.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "update/byteranges.hpp"
#include "update/transport.hpp"
#include "update/update.hpp"

namespace update {

// The server answered a request for one range with the whole file (200): it serves no ranges, or the file changed
// under an If-Range.
extern const Error errRangesRefused;
// RangeFetch::stop was called before every range arrived.
extern const Error errRangesStopped;

struct RangeOptions {
  unsigned connections = 4;           // requests in flight at most, 1 to 8; each on a connection of its own
  std::size_t rangesPerRequest = 64;  // ranges in one request at most
  // What waits is split between the connections, but never into requests smaller than this many bytes: a new
  // connection costs a round trip and a slow start, more than a small request's bytes take on one open already.
  std::uint64_t leastShare = 0;
  // And never into requests larger than this (0: no bound), so that a connection slowed by a loss holds back little
  // of the end while the others wait for it.
  std::uint64_t mostShare = 0;
  std::string ifRange{};  // when not empty, sent as If-Range with every request (an ETag, quoted)
  // Tries per request: a response that does not come, a body cut short and a 5xx or 429 answer are asked again,
  // for the bytes still missing only, after the transport's retry pauses. 1: no second try.
  int attempts = 1;
};

// What a fetch hands the ranges' bytes to. Each range's bytes come in order, and end follows its last byte; ranges
// come in any order. Calls for one range come from one thread; calls for different ranges may come at the same
// time from different threads (one per connection), so an implementation that shares state between ranges locks
// it. An error returned fails the fetch: the other requests stop, and wait returns that error as it is.
class RangeSink {
 public:
  // The next bytes of range i (numbered in the order added, from 0); never empty.
  virtual MaybeError content(std::size_t i, const char* data, std::size_t size) = 0;
  // Range i arrived whole.
  virtual MaybeError end(std::size_t i) = 0;

 protected:
  ~RangeSink() = default;
};

class RangeFetch {
 public:
  // Fetches from url, a file of size bytes, through http on ctx. Nothing is requested before the first add. The
  // references must outlive the fetch.
  RangeFetch(const Context& ctx, const Transport& http, std::string url, std::uint64_t size, RangeSink& sink,
             RangeOptions options = {});
  // Stops what is still running (as stop does) and waits for it.
  ~RangeFetch();
  RangeFetch(const RangeFetch&) = delete;
  RangeFetch& operator=(const RangeFetch&) = delete;

  // Queues r, which must lie within the file, be non-empty and overlap no range added before; its number is the
  // count of ranges added before it. Requests go out at once while fewer than the connections are busy, else the
  // ranges wait and share the next free request. Not after close. Any thread.
  void add(ByteRange r);
  // No more ranges will be added. Any thread.
  void close();
  // Closes, then waits until every range has arrived, or the fetch failed or was stopped. The first failure: a
  // request that failed (its status, a malformed answer, a broken transfer after its attempts), the sink's error,
  // errRangesRefused, errRangesStopped. From one thread; when no thread could be started, the requests run on it.
  MaybeError wait();
  // Ends the fetch early: requests in flight are abandoned and nothing more is asked. Any thread.
  void stop();
  bool stopped() const;
  // Whether requests run on threads of the fetch's own; when none could be started, they run in wait.
  bool working() const;
  // The range that a server answered with the whole file, once wait has returned errRangesRefused.
  std::optional<ByteRange> refused() const;

 private:
  struct Item {
    std::size_t index;
    ByteRange range;
    std::uint64_t delivered = 0;
  };
  class Request;

  std::vector<Item> take();
  void run();
  MaybeError fetch(std::vector<Item>& batch);
  void requeue(std::vector<Item>& batch);
  void failWith(const Error& err);
  void refusedAt(ByteRange r);
  bool pause(std::chrono::milliseconds d);

  const Context& ctx_;
  const Transport& http_;
  const std::string url_;
  const std::uint64_t size_;
  RangeSink& sink_;
  const RangeOptions options_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Item> waiting_;
  std::uint64_t waitingBytes_ = 0;
  std::size_t added_ = 0;
  std::atomic<std::size_t> arrived_{0};
  unsigned busy_ = 0;  // workers inside a request
  bool closed_ = false, stopped_ = false, single_ = false;
  MaybeError failure_;
  std::optional<ByteRange> refused_;
  std::vector<std::thread> workers_;
};

}  // namespace update
