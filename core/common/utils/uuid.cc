#include "core/common/utils/uuid.h"

#include <atomic>
#include <chrono>
#include <span>

#include <openssl/evp.h>

#include "core/common/utils/fastrand.h"

namespace core::utils {
namespace {

// The generator's randomness: the fast source, which never fails.
void fastRandReader(std::span<uint8_t> out) { FastRandRead(out); }

void SetVersion(std::array<uint8_t, 16>& b, int version) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | (version << 4));
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// State of the time-ordered generator: the node id and clock sequence are
// drawn once; the last timestamp only ever grows, so two calls never share one.
class V6Generator {
 public:
  V6Generator() {
    std::array<uint8_t, 8> r;
    fastRandReader(r);
    std::memcpy(node_.data(), r.data(), 6);
    node_[0] |= 0x01;  // a random node id carries the multicast bit
    clock_seq_ = static_cast<uint16_t>((r[6] << 8 | r[7]) & 0x3fff);
  }

  UUID Next() {
    // 100-nanosecond intervals since 1582-10-15, the start of the Gregorian calendar.
    constexpr uint64_t kGregorianToUnix = 0x01b21dd213814000ULL;
    const auto since_unix = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t now =
        kGregorianToUnix + static_cast<uint64_t>(
                               std::chrono::duration_cast<std::chrono::nanoseconds>(since_unix).count() / 100);
    uint64_t last = last_.load();
    uint64_t ts;
    do {
      ts = now > last ? now : last + 1;
    } while (!last_.compare_exchange_weak(last, ts));

    std::array<uint8_t, 16> b;
    const uint64_t high = ts >> 12;  // the top 48 bits of the 60-bit timestamp
    for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(high >> (40 - 8 * i));
    b[6] = static_cast<uint8_t>((ts >> 8) & 0x0f);
    b[7] = static_cast<uint8_t>(ts);
    b[8] = static_cast<uint8_t>(clock_seq_ >> 8);
    b[9] = static_cast<uint8_t>(clock_seq_);
    std::memcpy(b.data() + 10, node_.data(), 6);
    SetVersion(b, 6);
    return UUID(b);
  }

 private:
  std::array<uint8_t, 6> node_{};
  uint16_t clock_seq_ = 0;
  std::atomic<uint64_t> last_{0};
};

V6Generator& Generator() {
  static V6Generator gen;
  return gen;
}

// Made before main runs, as the process-wide generator is.
[[maybe_unused]] V6Generator& kGeneratorAtStart = Generator();

}  // namespace

Result<UUID> UUID::FromString(std::string_view text) {
  auto bad = [text] { return Error::New("uuid: invalid UUID text \"" + std::string(text) + "\""); };
  constexpr std::string_view kUrn = "urn:uuid:";
  if ((text.size() == 45 || text.size() == 41) && text.starts_with(kUrn)) {
    text.remove_prefix(kUrn.size());
  } else if ((text.size() == 38 || text.size() == 34) && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  const bool hyphens = text.size() == 36;
  if (!hyphens && text.size() != 32) return bad();
  std::array<uint8_t, 16> b;
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return bad();
      ++pos;
    }
    const int hi = HexValue(text[pos]), lo = HexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return bad();
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return UUID(b);
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the dash already there
    out[at++] = kHex[bytes_[i] >> 4];
    out[at++] = kHex[bytes_[i] & 0x0f];
  }
  return out;
}

UUID NewUUIDV4() {
  std::array<uint8_t, 16> b;
  fastRandReader(b);
  SetVersion(b, 4);
  return UUID(b);
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // SHA-1 over namespace || name; these calls fail only when out of memory.
  const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, ns.Bytes().data(), 16) == 1 &&
                  EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len < 16) throw std::bad_alloc();
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), digest, 16);
  SetVersion(b, 5);
  return UUID(b);
}

UUID NewUUIDV6() { return Generator().Next(); }

Result<UUID> UUIDMap(std::string_view text) {
  auto parsed = UUID::FromString(text);
  if (parsed.ok()) return parsed;
  return NewUUIDV5(UUID(), text);
}

}  // namespace core::utils
