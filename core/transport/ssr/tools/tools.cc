#include "core/transport/ssr/tools/tools.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "core/common/utils/fastrand.h"

namespace core::transport::ssr::tools {

namespace {

// HMAC with a context kept per thread and digest: the layers MAC every
// packet under a key of its own, and the one-shot HMAC() looks the algorithm
// up by name on each call, costing more than hashing a small packet. The
// MAC and the digest are fetched once; concurrent calls share nothing.
enum class SsrHmacDigest { kMD5, kSHA1 };

EVP_MAC_CTX* SsrHmacContext(SsrHmacDigest which) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  struct Ctx {
    EVP_MAC_CTX* ctx = nullptr;
    ~Ctx() { EVP_MAC_CTX_free(ctx); }
  };
  thread_local Ctx ctxs[2];
  Ctx& c = ctxs[static_cast<int>(which)];
  if (c.ctx == nullptr && mac != nullptr) {
    c.ctx = EVP_MAC_CTX_new(mac);
    char name[] = "MD5";
    char sha1[] = "SHA1";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, which == SsrHmacDigest::kMD5 ? name : sha1, 0),
        OSSL_PARAM_construct_end()};
    if (c.ctx != nullptr && EVP_MAC_CTX_set_params(c.ctx, params) != 1) {
      EVP_MAC_CTX_free(c.ctx);
      c.ctx = nullptr;
    }
  }
  return c.ctx;
}

template <size_t N>
std::array<uint8_t, N> SsrHmac(SsrHmacDigest which, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, N> out{};
  static const uint8_t kEmpty = 0;
  EVP_MAC_CTX* ctx = SsrHmacContext(which);
  size_t len = 0;
  // An empty key still has to be a key (all zero bytes), not "keep the last one".
  if (ctx == nullptr || EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx, data.empty() ? &kEmpty : data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != N) {
    std::abort();  // a fixed standard digest cannot fail
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> SsrDigest(const EVP_MD* md, std::span<const uint8_t> data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) std::abort();
  return out;
}

uint64_t SsrLoadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

class FastSource final : public RandomSource {
 public:
  void Read(std::span<uint8_t> out) override { utils::FastRandRead(out); }
  uint64_t IntN(uint64_t n) override { return utils::FastRandN(n); }
};

class SecureSource final : public RandomSource {
 public:
  void Read(std::span<uint8_t> out) override {
    if (out.empty()) return;
    // Nothing sensible can go on without randomness for the wire.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
  }
};

}  // namespace

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return SsrHmac<16>(SsrHmacDigest::kMD5, key, data);
}
std::array<uint8_t, 20> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return SsrHmac<20>(SsrHmacDigest::kSHA1, key, data);
}
std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data) { return SsrDigest<16>(EVP_md5(), data); }
std::array<uint8_t, 20> SHA1Sum(std::span<const uint8_t> data) { return SsrDigest<20>(EVP_sha1(), data); }

uint64_t XorShift128Plus::Next() {
  uint64_t x = s[0];
  const uint64_t y = s[1];
  s[0] = y;
  x ^= x << 23;
  s[1] = x ^ (x >> 17) ^ y ^ (y >> 26);
  return s[1] + y;
}

void XorShift128Plus::InitFromBin(std::span<const uint8_t> bin) {
  uint8_t full[16] = {};
  std::memcpy(full, bin.data(), std::min<size_t>(bin.size(), 16));
  s[0] = SsrLoadLE64(full);
  s[1] = SsrLoadLE64(full + 8);
}

void XorShift128Plus::InitFromBinAndLength(std::span<const uint8_t> bin, size_t length) {
  uint8_t full[16] = {};
  std::memcpy(full, bin.data(), std::min<size_t>(bin.size(), 16));
  full[0] = static_cast<uint8_t>(length);
  full[1] = static_cast<uint8_t>(length >> 8);
  InitFromBin(full);
  for (int i = 0; i < 4; ++i) (void)Next();  // warm-up: results dropped
}

uint64_t RandomSource::IntN(uint64_t n) {
  // Rejection keeps every value equally likely.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % n;
  for (;;) {
    uint8_t b[8];
    Read(b);
    const uint64_t v = SsrLoadLE64(b);
    if (v < limit) return v % n;
  }
}

const RandomSourcePtr& FastRandom() {
  static const RandomSourcePtr s = std::make_shared<FastSource>();
  return s;
}

const RandomSourcePtr& SecureRandom() {
  static const RandomSourcePtr s = std::make_shared<SecureSource>();
  return s;
}

}  // namespace core::transport::ssr::tools
