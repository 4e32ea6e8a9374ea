// Byte ranges fetched over several connections.
#include "update/ranges.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/text.hpp"

namespace update {

const Error errRangesRefused("the server sent the whole file for a byte range");
const Error errRangesStopped("the fetching of byte ranges was stopped");

namespace {

Error rangeError(const std::string& what) {
  return Error("update: ranges: " + what);
}

std::string spanOf(const ByteRange& r) {
  return std::to_string(r.from) + "-" + std::to_string(r.to - 1);
}

}  // namespace

// One request for some ranges of a batch: the rest of each that has not arrived yet.
class RangeFetch::Request final : public Receiver, ByterangesReader::Sink {
 public:
  enum Verdict { done, again, asSingles, failed };

  Request(RangeFetch& f, std::vector<Item>& batch) : f_(f), batch_(batch) {
    for (size_t k = 0; k < batch_.size(); ++k) {
      const Item& it = batch_[k];
      if (it.delivered == it.range.to - it.range.from) continue;
      asked_.push_back({.from = it.range.from + it.delivered, .to = it.range.to});
      items_.push_back(k);
    }
  }

  bool empty() const { return asked_.empty(); }
  const std::vector<ByteRange>& asked() const { return asked_; }

  Verdict verdict = done;
  MaybeError failure;

  bool head(const Response& response) override {
    const bool several = asked_.size() > 1;
    if (response.code >= 500 || response.code == 429) return fail(again, "came as " + response.status);
    if (response.code == 200) {
      if (several) {
        verdict = asSingles;
        return false;
      }
      failure = wrap("update: ranges: " + spanOf(asked_[0]) + ": ", errRangesRefused);
      f_.refusedAt(asked_[0]);
      verdict = failed;
      return false;
    }
    if (response.code != 206) return fail(failed, "came as " + response.status);
    if (!response.contentEncoding.empty() && response.contentEncoding != "identity")
      return fail(failed, "came coded as " + response.contentEncoding);
    if (several) {
      auto boundary = byterangesBoundary(response.contentType);
      if (!boundary) {
        // One range for several asked: a server that answers one range per request.
        if (response.contentType.find("multipart/") == std::string::npos) {
          verdict = asSingles;
          return false;
        }
        failure = wrap("update: ranges: ", boundary.error());
        verdict = failed;
        return false;
      }
      reader_.emplace(*boundary, asked_, f_.size_);
      return true;
    }
    const std::string want = "bytes " + spanOf(asked_[0]) + "/" + std::to_string(f_.size_);
    if (response.contentRange != want) return fail(failed, "came as " + common::quote(response.contentRange));
    return true;
  }

  Next body(const char* data, size_t size) override {
    if (f_.stopped()) return stop;
    if (reader_) {
      if (auto err = reader_->feed(data, size, *this)) {
        failure = err;
        verdict = failed;
        return stop;
      }
      return more;
    }
    Item& it = batch_[items_[0]];
    if (size > it.range.to - it.range.from - it.delivered) {
      fail(failed, "came longer");
      return stop;
    }
    if (auto err = content(0, data, size)) {
      failure = err;
      verdict = failed;
      return stop;
    }
    if (it.delivered == it.range.to - it.range.from)
      if (auto err = end(0)) {
        failure = err;
        verdict = failed;
        return stop;
      }
    return more;
  }

  bool abandoned() const override { return f_.stopped(); }

  // After the exchange ended as out says.
  void ended(const Outcome& out) {
    if (verdict != done) return;
    if (out.kind == Outcome::stopped) {
      if (f_.stopped()) {
        failure = errRangesStopped;
        verdict = failed;
      }
      return;
    }
    if (out.kind == Outcome::noResponse || out.kind == Outcome::broken) {
      failure = wrap("update: ranges: ", *out.err);
      verdict = again;
      return;
    }
    if (out.kind != Outcome::complete) {
      failure = wrap("update: ranges: ", *out.err);
      verdict = failed;
      return;
    }
    if (reader_) {
      if (auto err = reader_->finish()) {
        failure = wrap("update: ranges: ", *err);
        verdict = failed;
      }
      return;
    }
    const Item& it = batch_[items_[0]];
    if (it.delivered != it.range.to - it.range.from) fail(again, "came short");
  }

 private:
  MaybeError begin(size_t) override { return std::nullopt; }

  MaybeError content(size_t i, const char* data, size_t size) override {
    Item& it = batch_[items_[i]];
    it.delivered += size;
    return f_.sink_.content(it.index, data, size);
  }

  MaybeError end(size_t i) override {
    f_.arrived_.fetch_add(1);
    return f_.sink_.end(batch_[items_[i]].index);
  }

  bool fail(Verdict v, const std::string& what) {
    std::string span;
    for (const ByteRange& r : asked_) span += (span.empty() ? "" : ",") + spanOf(r);
    failure = rangeError("the range " + span + " " + what);
    verdict = v;
    return false;
  }

  RangeFetch& f_;
  std::vector<Item>& batch_;
  std::vector<ByteRange> asked_;
  std::vector<size_t> items_;  // asked_[k] is the rest of batch_[items_[k]]
  std::optional<ByterangesReader> reader_;
};

RangeFetch::RangeFetch(const Context& ctx, const Transport& http, std::string url, std::uint64_t size, RangeSink& sink,
                       RangeOptions options)
    : ctx_(ctx), http_(http), url_(std::move(url)), size_(size), sink_(sink), options_(std::move(options)) {}

RangeFetch::~RangeFetch() {
  stop();
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
}

void RangeFetch::add(ByteRange r) {
  std::lock_guard lock(mu_);
  waiting_.push_back({.index = added_++, .range = r, .delivered = 0});
  waitingBytes_ += r.to - r.from;
  changed_.notify_one();
  const unsigned connections = std::clamp(options_.connections, 1u, 8u);
  if (workers_.size() < connections && busy_ + waiting_.size() > workers_.size()) {
    try {
      workers_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: those running, or wait's own, do the work.
    }
  }
}

void RangeFetch::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

void RangeFetch::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  changed_.notify_all();
}

bool RangeFetch::working() const {
  std::lock_guard lock(mu_);
  return !workers_.empty();
}

std::optional<ByteRange> RangeFetch::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

void RangeFetch::refusedAt(ByteRange r) {
  std::lock_guard lock(mu_);
  if (!refused_) refused_ = r;
}

bool RangeFetch::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_ || failure_.has_value();
}

MaybeError RangeFetch::wait() {
  close();
  bool none;
  {
    std::lock_guard lock(mu_);
    none = workers_.empty();
  }
  if (none) run();
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  if (arrived_.load() != added_) return errRangesStopped;
  return std::nullopt;
}

void RangeFetch::failWith(const Error& err) {
  std::lock_guard lock(mu_);
  if (!failure_) failure_ = err;
  changed_.notify_all();
}

// The next request's ranges: a share of what waits, so that the connections split it; empty when all is done.
std::vector<RangeFetch::Item> RangeFetch::take() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return stopped_ || failure_ || !waiting_.empty() || closed_; });
  if (stopped_ || failure_ || waiting_.empty()) return {};
  const unsigned connections = std::clamp(options_.connections, 1u, 8u);
  std::uint64_t share = (waitingBytes_ + connections - 1) / connections;
  if (options_.mostShare > 0) share = std::min(share, options_.mostShare);
  share = std::max(share, options_.leastShare);
  const size_t most = single_ ? 1 : std::max<size_t>(1, options_.rangesPerRequest);
  std::vector<Item> batch;
  std::uint64_t bytes = 0;
  while (!waiting_.empty() && batch.size() < most && (batch.empty() || bytes < share)) {
    bytes += waiting_.front().range.to - waiting_.front().range.from;
    batch.push_back(waiting_.front());
    waiting_.pop_front();
  }
  waitingBytes_ -= bytes;
  ++busy_;
  return batch;
}

void RangeFetch::requeue(std::vector<Item>& batch) {
  std::lock_guard lock(mu_);
  single_ = true;
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
    waitingBytes_ += it->range.to - it->range.from - it->delivered;
    waiting_.push_front(*it);
  }
  changed_.notify_all();
}

void RangeFetch::run() {
  for (;;) {
    std::vector<Item> batch = take();
    if (batch.empty()) return;
    MaybeError err = fetch(batch);
    if (err) failWith(*err);
    std::lock_guard lock(mu_);
    --busy_;
    changed_.notify_all();
    if (err) return;
  }
}

bool RangeFetch::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !changed_.wait_for(lock, d, [&] { return stopped_ || failure_.has_value(); });
}

MaybeError RangeFetch::fetch(std::vector<Item>& batch) {
  std::sort(batch.begin(), batch.end(), [](const Item& a, const Item& b) { return a.range.from < b.range.from; });
  const std::vector<std::chrono::milliseconds>& pauses = http_.options().retryPauses;
  for (int attempt = 1;; ++attempt) {
    Request request(*this, batch);
    if (request.empty()) return std::nullopt;
    std::vector<std::string> headers{"Range: " + rangeHeaderValue(request.asked())};
    if (!options_.ifRange.empty()) headers.push_back("If-Range: " + options_.ifRange);
    const Outcome out = http_.get(ctx_, url_, request, headers);
    request.ended(out);
    switch (request.verdict) {
      case Request::done:
        return std::nullopt;
      case Request::asSingles:
        requeue(batch);
        return std::nullopt;
      case Request::failed:
        return request.failure;
      case Request::again:
        if (auto err = ctx_.err()) return err;
        if (attempt >= options_.attempts || stopped()) return request.failure;
        if (const size_t k = static_cast<size_t>(attempt - 1); k < pauses.size())
          if (!pause(pauses[k])) return errRangesStopped;
        break;
    }
  }
}

}  // namespace update
