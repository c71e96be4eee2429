// HMAC-SHA1 whose running state is kept: Sum() reads the tag of everything
// written so far and the state goes on. A plain value: copying it forks the
// state without allocating, so a tag can be tried on a copy and kept only
// when it matches.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <openssl/sha.h>

namespace core::transport::shadowtls {

class HmacSha1 {
 public:
  HmacSha1() = default;
  explicit HmacSha1(std::span<const uint8_t> key);
  explicit HmacSha1(std::string_view key)
      : HmacSha1(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size())) {}

  void Write(std::span<const uint8_t> data);
  void Write(std::string_view data) { Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())); }
  std::array<uint8_t, 20> Sum() const;

 private:
  SHA_CTX inner_{};
  std::array<uint8_t, 64> opad_{};
};

}  // namespace core::transport::shadowtls
