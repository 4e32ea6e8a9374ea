// A SHA-256 digest over OpenSSL's EVP interface, computed piece by piece.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace common {

class Sha256 {
 public:
  Sha256();

  // False when the digest could not be started.
  explicit operator bool() const { return ctx_ != nullptr; }
  bool update(const void* data, size_t size);
  // 64 lower-case hex digits, or "" when the digest cannot be finished.
  std::string hexSum();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace common
