// The low-level SHA-1 context is a plain struct: copying it is what keeps
// per-record tags free of allocations. OpenSSL 3 marks it deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "core/transport/shadowtls/hmac.h"

namespace core::transport::shadowtls {

HmacSha1::HmacSha1(std::span<const uint8_t> key) {
  std::array<uint8_t, 64> block{};
  if (key.size() > block.size()) {
    SHA1(key.data(), key.size(), block.data());
  } else if (!key.empty()) {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<uint8_t, 64> ipad;
  for (size_t i = 0; i < block.size(); i++) {
    ipad[i] = block[i] ^ 0x36;
    opad_[i] = block[i] ^ 0x5c;
  }
  SHA1_Init(&inner_);
  SHA1_Update(&inner_, ipad.data(), ipad.size());
}

void HmacSha1::Write(std::span<const uint8_t> data) {
  if (!data.empty()) SHA1_Update(&inner_, data.data(), data.size());
}

std::array<uint8_t, 20> HmacSha1::Sum() const {
  SHA_CTX inner = inner_;
  std::array<uint8_t, 20> ih;
  SHA1_Final(ih.data(), &inner);
  SHA_CTX outer;
  SHA1_Init(&outer);
  SHA1_Update(&outer, opad_.data(), opad_.size());
  SHA1_Update(&outer, ih.data(), ih.size());
  std::array<uint8_t, 20> out;
  SHA1_Final(out.data(), &outer);
  return out;
}

}  // namespace core::transport::shadowtls
