// A SHA-256 digest over OpenSSL's EVP interface, computed piece by piece.
#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace common {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when the digest could not be started.
  explicit operator bool() const { return ctx_ != nullptr; }
  bool update(const void* data, size_t size);
  // 64 lower-case hex digits, or "" when the digest cannot be finished.
  std::string hexSum();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace common
