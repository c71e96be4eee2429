// Small utilities of the ShadowsocksR layers: keyed hashes and digests, the
// xorshift128+ generator, and the random sources the layers draw from.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace core::transport::ssr::tools {

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, 20> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data);
std::array<uint8_t, 20> SHA1Sum(std::span<const uint8_t> data);

// The xorshift128+ generator. Seeds shorter than 16 bytes are read as if
// padded with zero bytes; bytes beyond the 16th are ignored.
class XorShift128Plus {
 public:
  uint64_t Next();
  // s[0] and s[1] from bytes 0-7 and 8-15, little-endian; no warm-up.
  void InitFromBin(std::span<const uint8_t> bin);
  // As InitFromBin on a copy whose bytes 0 and 1 hold length (16-bit
  // little-endian), then four steps whose results are dropped.
  void InitFromBinAndLength(std::span<const uint8_t> bin, size_t length);

  std::array<uint64_t, 2> s = {0, 0};
};

// Where random numbers and bytes come from. The layers take two: a fast one
// for lengths, choices and identifiers, and a secure one for bytes that must
// look like real key material on the wire. Tests hand in fixed ones.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void Read(std::span<uint8_t> out) = 0;
  // Uniform in [0, n); n must be positive.
  virtual uint64_t IntN(uint64_t n);
};
using RandomSourcePtr = std::shared_ptr<RandomSource>;

// The core's fast non-cryptographic generator.
const RandomSourcePtr& FastRandom();
// The system's cryptographic generator.
const RandomSourcePtr& SecureRandom();

}  // namespace core::transport::ssr::tools
