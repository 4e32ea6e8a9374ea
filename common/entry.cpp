#include "common/entry.hpp"

#include <libdeflate.h>
#include <zlib.h>

namespace common {

MaybeError ContentCheck::update(const char* data, size_t size) {
  // libdeflate's CRC-32 uses the processor's carry-less multiply: several times zlib's speed.
  crc_ = libdeflate_crc32(crc_, data, size);
  if (!sha_.update(data, size)) return Error("SHA-256 digest failed");
  return std::nullopt;
}

Result<std::string> ContentCheck::finish(std::uint32_t crc) {
  if (crc_ != crc) return std::unexpected(Error("CRC-32 mismatch"));
  std::string sum = sha_.hexSum();
  if (sum.empty()) return std::unexpected(Error("SHA-256 digest failed"));
  return sum;
}

EntryDecoder::EntryDecoder(int method, std::uint64_t size, Checks checks)
    : method_(method), size_(size), ended_(method != 8) {
  if (checks == checked) check_.emplace();
  if (method_ == 8) {
    z_ = std::make_unique<z_stream>();
    if (inflateInit2(z_.get(), -MAX_WBITS) != Z_OK) z_.reset();
    out_.resize(1 << 17);
  }
}

EntryDecoder::~EntryDecoder() {
  if (z_) inflateEnd(z_.get());
}

MaybeError EntryDecoder::take(const char* data, size_t size, const Sink& to) {
  if (size == 0) return std::nullopt;
  // Checked before the sink sees a byte: a small deflate stream can unpack to any size.
  if (size > size_ - produced_) return Error("content is longer than its recorded size " + std::to_string(size_));
  produced_ += size;
  if (check_)
    if (auto err = check_->update(data, size)) return err;
  return to(data, size);
}

MaybeError EntryDecoder::feed(const char* data, size_t size, const Sink& to) {
  if (method_ == 0) return take(data, size, to);
  if (method_ != 8) return Error("unsupported compression method " + std::to_string(method_));
  if (!z_) return Error("cannot start inflating");
  if (size == 0) return std::nullopt;
  if (ended_) return Error("data after the end of the deflate stream");
  z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z_->avail_in = static_cast<uInt>(size);
  do {
    z_->next_out = reinterpret_cast<Bytef*>(out_.data());
    z_->avail_out = static_cast<uInt>(out_.size());
    const int rc = inflate(z_.get(), Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Error("corrupt deflate data");
    }
    if (auto err = take(out_.data(), out_.size() - z_->avail_out, to)) return err;
    if (ended_ && z_->avail_in > 0) return Error("data after the end of the deflate stream");
  } while (!ended_ && (z_->avail_in > 0 || z_->avail_out == 0));
  return std::nullopt;
}

Result<std::string> EntryDecoder::finish(std::uint32_t crc) {
  if (!ended_) return std::unexpected(Error("the deflate stream is cut short"));
  if (produced_ != size_)
    return std::unexpected(Error("content is shorter than its recorded size " + std::to_string(size_)));
  if (!check_) return std::string();
  return check_->finish(crc);
}

}  // namespace common
