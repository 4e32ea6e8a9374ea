// The content of one ZIP entry decoded from its compressed bytes as they arrive: stored or raw deflate, held to its
// recorded size, and checked against its CRC-32 and SHA-256 at the end. The publisher's tool uses it to index an
// archive, the launcher to unpack entries fetched by byte range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/sha256.hpp"

struct z_stream_s;

namespace common {

// The CRC-32 and SHA-256 of an entry's content, taken piece by piece.
class ContentCheck {
 public:
  // Errors: "SHA-256 digest failed".
  MaybeError update(const char* data, size_t size);
  // The content's SHA-256 (64 lower-case hex digits) when its CRC-32 is crc. Errors: "CRC-32 mismatch", "SHA-256
  // digest failed".
  Result<std::string> finish(std::uint32_t crc);

 private:
  std::uint32_t crc_ = 0;
  Sha256 sha_;
};

class EntryDecoder {
 public:
  // Where the content goes, piece by piece; an error ends the decoding with it.
  using Sink = std::function<MaybeError(const char* data, size_t size)>;

  // method is 0 (stored) or 8 (deflate); size is the recorded uncompressed size. Unchecked, the decoder leaves the
  // CRC-32 and SHA-256 to whoever takes the content (a ContentCheck), and finish gives "" for the digest.
  enum Checks { checked, unchecked };
  EntryDecoder(int method, std::uint64_t size, Checks checks = checked);
  ~EntryDecoder();
  EntryDecoder(const EntryDecoder&) = delete;
  EntryDecoder& operator=(const EntryDecoder&) = delete;

  // Decodes the next compressed bytes into to. Errors: "unsupported compression method N", "corrupt deflate data",
  // "content is longer than its recorded size N", "data after the end of the deflate stream", and the sink's.
  MaybeError feed(const char* data, size_t size, const Sink& to);
  // After the last compressed byte: the content's SHA-256 (64 lower-case hex digits) when the stream ended, the
  // size is the recorded one and the CRC-32 is crc. Errors: "the deflate stream is cut short", "content is shorter
  // than its recorded size N", "CRC-32 mismatch".
  Result<std::string> finish(std::uint32_t crc);

 private:
  MaybeError take(const char* data, size_t size, const Sink& to);

  int method_;
  std::uint64_t size_;
  std::uint64_t produced_ = 0;
  bool ended_;
  std::unique_ptr<z_stream_s> z_;
  std::string out_;
  std::optional<ContentCheck> check_;
};

}  // namespace common
