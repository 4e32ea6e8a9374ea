#include "common/sha256.hpp"

#include <openssl/evp.h>

#include "common/text.hpp"

namespace common {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

bool Sha256::update(const void* data, size_t size) {
  return EVP_DigestUpdate(ctx_, data, size) == 1;
}

std::string Sha256::hexSum() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, sum, &len) != 1) return "";
  return hex(sum, len);
}

}  // namespace common
