#include "common/sha256.hpp"

#include <openssl/evp.h>

#include "common/text.hpp"

namespace common {

void Sha256::Free::operator()(EVP_MD_CTX* ctx) const {
  EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
}

bool Sha256::update(const void* data, size_t size) {
  return EVP_DigestUpdate(ctx_.get(), data, size) == 1;
}

std::string Sha256::hexSum() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), sum, &len) != 1) return "";
  return hex(sum, len);
}

}  // namespace common
