// The verified download: the body streamed to a file through a reader thread, hashed and counted, and its SHA-256
// checked against the release's.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "common/files.hpp"
#include "common/sha256.hpp"
#include "update/faults.hpp"
#include "update/transport.hpp"
#include "update/update.hpp"

namespace update {

namespace {

// The progress-counting writer: keeps none of the bytes and never fails.
struct counting {
  std::int64_t done = 0;
  std::int64_t total = 0;
  const Progress& progress;

  size_t Write(const char*, size_t size) {
    done += static_cast<std::int64_t>(size);
    if (progress) progress(done, total);
    return size;
  }
};

// Streams a 200 response into the destination file, then the digest, then the count, piece by piece: a piece
// reaches the digest and the count only after the file has taken all of it. Download calls head on the reading
// thread, before any byte of the body, and body on its own.
class FileBody final : public Receiver {
 public:
  static constexpr size_t piece = 32768;

  FileBody(const Context& ctx, const std::string& dest, std::int64_t size, const Progress& progress)
      : ctx_(ctx), dest_(dest), count_{0, size, progress} {}

  std::optional<Error> failure;  // the error that ended the exchange here
  common::Fd file;
  std::optional<common::Sha256> digest;

  bool head(const Response& response) override {
    if (!response.success(false)) {
      failure = Error("update: download: " + response.status);
      return false;
    }
    file = common::openFile(dest_, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!file) {
      failure = wrap("update: create " + dest_ + ": ", sysError("open", dest_, errno));
      return false;
    }
    digest.emplace();
    if (!*digest) {
      failure = Error("update: download: cannot start a SHA-256 digest");
      return false;
    }
    return true;
  }

  Next body(const char* data, size_t size) override {
    while (size > 0) {
      // Pieces may wait here after the reading side has stopped; none is taken once the context has ended.
      if (auto err = ctx_.err()) {
        failure = wrap("update: download: ", *err);
        return stop;
      }
      size_t n = std::min(size, piece);
      // A positive size is what the manifest promised: a body that runs past it (a server that never stops, or a
      // small gzip coding of gigabytes) fails before the file takes a byte more.
      if (count_.total > 0 && static_cast<std::uint64_t>(count_.done) + n > static_cast<std::uint64_t>(count_.total)) {
        failure =
            Error("update: download: the body is longer than its announced " + std::to_string(count_.total) + " bytes");
        return stop;
      }
      if (auto err = common::writeAll(file.get(), {data, n}, dest_)) {
        failure = wrap("update: download: ", *err);
        return stop;
      }
      if (!digest->update(data, n)) {
        failure = Error("update: download: SHA-256 digest failed");
        return stop;
      }
      count_.Write(data, n);
      RAVELMOOR_FAULT("download.piece");
      data += n;
      size -= n;
    }
    return more;
  }

 private:
  const Context& ctx_;
  const std::string& dest_;
  counting count_;
};

// Carries a body from the thread that reads the socket (libcurl's) to the thread that writes, hashes and counts it,
// through a few fixed buffers, so that the next reads overlap the SHA-256 of the last ones: on a fast link the
// digest costs as much processor time as the transfer itself. Full buffers are handed over as they fill; a partly
// filled one is taken over once it has waited `patience`, so a slow link still shows its bytes as they arrive.
class BodyPipe final : public Receiver {
 public:
  static constexpr size_t slotSize = 256 * 1024;
  static constexpr size_t slotCount = 4;
  static constexpr auto patience = std::chrono::milliseconds(20);

  explicit BodyPipe(FileBody& sink) : sink_(sink), buffers_(std::make_unique<char[]>(slotSize * slotCount)) {}

  // The reading side, on libcurl's thread.
  bool head(const Response& response) override { return sink_.head(response); }
  Next body(const char* data, size_t size) override;
  bool abandoned() const override { return cancelled_.load(std::memory_order_relaxed); }
  // The body has ended, whole or not: what is left in the filling buffer goes over.
  void close();

  // The writing side, on the calling thread.
  // The next buffer's bytes; empty once the body has ended and every buffer has been taken.
  std::span<const char> next();
  // The buffer next() gave is written and may be filled again.
  void done();
  // The writer takes no more: the reading side ends the exchange at its next step.
  void cancel();

 private:
  using Clock = std::chrono::steady_clock;

  char* slot(size_t i) const { return buffers_.get() + (i % slotCount) * slotSize; }
  void handOver();  // the filling buffer goes to the writer; mu_ held

  FileBody& sink_;
  std::unique_ptr<char[]> buffers_;
  std::mutex mu_;
  std::condition_variable filled_, emptied_;
  // Buffers [taken_, filling_) wait for the writer or are being written; buffer filling_ takes the next bytes.
  size_t taken_ = 0, filling_ = 0;
  size_t fill_ = 0;          // bytes in the filling buffer
  Clock::time_point since_;  // when its first byte came
  size_t length_[slotCount] = {};
  bool copying_ = false;  // the reader is copying into the filling buffer outside the lock
  bool overdue_ = false;  // the writer wants the filling buffer as soon as that copy ends
  bool closed_ = false;
  bool writerWaits_ = false, readerWaits_ = false;
  std::atomic<bool> cancelled_{false};
};

Receiver::Next BodyPipe::body(const char* data, size_t size) {
  std::unique_lock lock(mu_);
  while (size > 0) {
    while (filling_ - taken_ == slotCount && !cancelled_) {
      readerWaits_ = true;
      emptied_.wait(lock);
      readerWaits_ = false;
    }
    if (cancelled_) return stop;
    size_t n = std::min(size, slotSize - fill_);
    char* to = slot(filling_) + fill_;
    copying_ = true;
    lock.unlock();
    std::memcpy(to, data, n);
    lock.lock();
    copying_ = false;
    if (fill_ == 0) since_ = Clock::now();
    fill_ += n;
    data += n;
    size -= n;
    if (fill_ == slotSize || overdue_) handOver();
  }
  return more;
}

void BodyPipe::close() {
  std::lock_guard lock(mu_);
  if (fill_ > 0) handOver();
  closed_ = true;
  filled_.notify_one();
}

void BodyPipe::handOver() {
  length_[filling_ % slotCount] = fill_;
  ++filling_;
  fill_ = 0;
  // The writer is woken for half the ring at once, or for the buffer it asked for; a lone full buffer waits for its
  // next look at most. Every switch between the threads costs as much as hashing tens of kilobytes.
  if (writerWaits_ && (overdue_ || filling_ - taken_ >= slotCount / 2)) filled_.notify_one();
  overdue_ = false;
}

std::span<const char> BodyPipe::next() {
  std::unique_lock lock(mu_);
  while (taken_ == filling_) {
    if (closed_) return {};
    if (fill_ > 0 && Clock::now() >= since_ + patience) {
      if (!copying_) {
        handOver();
        break;
      }
      overdue_ = true;
    }
    // Looks again after `patience` at the latest: a buffer may have started filling meanwhile, and waking the
    // writer for every first byte would cost a switch per buffer on a fast link.
    writerWaits_ = true;
    if (overdue_) {
      filled_.wait(lock);
    } else {
      filled_.wait_until(lock, (fill_ > 0 ? since_ : Clock::now()) + patience);
    }
    writerWaits_ = false;
  }
  return {slot(taken_), length_[taken_ % slotCount]};
}

void BodyPipe::done() {
  std::lock_guard lock(mu_);
  ++taken_;
  if (readerWaits_ && filling_ - taken_ <= slotCount / 2) emptied_.notify_one();
}

void BodyPipe::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  emptied_.notify_one();
}

// A download whose announced size does not fit in the free space of dest's file system is not started. Without a
// size, or when the free space cannot be learnt, the writes themselves find out.
MaybeError checkRoom(const std::string& dest, std::int64_t size) {
  if (size <= 0) return std::nullopt;
  const size_t slash = dest.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dest.substr(0, slash);
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
  const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (static_cast<std::uint64_t>(size) > free)
    return Error("update: not enough disk space: the download needs " + std::to_string(size) + " bytes, " + dir +
                 " has " + std::to_string(free) + " free");
  return std::nullopt;
}

}  // namespace

MaybeError Client::Download(const Context& ctx, const Release& release, const std::string& dest,
                            const Progress& progress) const {
  if (!releaseKeys.empty())
    if (auto err = checkSignature(release, releaseKeys)) return err;
  if (auto err = checkRoom(dest, release.Size)) return err;
  // libcurl reads on a thread of its own; the file, the digest and the progress callback stay on this one.
  FileBody body(ctx, dest, release.Size, progress);
  BodyPipe pipe(body);
  Outcome out{.kind = Outcome::complete, .err = std::nullopt};
  std::exception_ptr thrown;
  std::thread reader;
  try {
    reader = std::thread([&] {
      try {
        out = HTTP->get(ctx, release.URL, pipe);
      } catch (...) {
        thrown = std::current_exception();
      }
      pipe.close();
    });
  } catch (const std::system_error& e) {
    return Error(std::string("update: download: cannot start a thread: ") + e.what());
  }
  // On every way out, an exception from the progress callback included, the reader ends before the pipe goes.
  struct Ending {
    BodyPipe& pipe;
    std::thread& reader;
    ~Ending() {
      pipe.cancel();
      if (reader.joinable()) reader.join();
    }
  } ending{pipe, reader};

  bool written = true;
  for (std::span<const char> chunk = pipe.next(); !chunk.empty(); chunk = pipe.next()) {
    if (body.body(chunk.data(), chunk.size()) != Receiver::more) {
      written = false;
      break;
    }
    pipe.done();
  }
  pipe.cancel();
  reader.join();
  if (thrown) std::rethrow_exception(thrown);
  if (!written) return body.failure;
  switch (out.kind) {
    case Outcome::unbuilt:
      return *out.err;
    case Outcome::noResponse:
    case Outcome::broken:
      return wrap("update: download: ", *out.err);
    case Outcome::stopped:
      return body.failure;
    case Outcome::complete:
      break;
  }

  std::string sum = body.digest->hexSum();
  if (sum != release.SHA256)
    return Error("update: download is corrupt (checksum " + sum.substr(0, 12) + ", want " +
                 release.SHA256.substr(0, 12) + ")");
  if (int err = body.file.close()) return sysError("close", dest, err);
  return std::nullopt;
}

}  // namespace update
