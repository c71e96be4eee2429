// BLAKE3: hashing, keyed hashing, key derivation and extendable output, in
// portable code: one chunk at a time, or four side by side in the lanes of
// a compiler vector type when the input holds more than four whole chunks,
// eight when it holds more than eight and the CPU has AVX2 (checked at run
// time; the build itself assumes only the baseline instruction set).
//
//   Blake3 h;                      // or Blake3::Keyed(key), Blake3::DeriveKey("ctx")
//   h.Update(data);
//   h.Finalize(out);               // any length; the first 32 bytes are the hash
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace core::utils {

class Blake3 {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kOutSize = 32;

  // The plain hash.
  Blake3();
  // The keyed hash (a MAC) under a 32-byte key.
  static Blake3 Keyed(std::span<const uint8_t, kKeySize> key);
  // Key derivation: the context string picks the derived key's purpose; the
  // key material goes to Update.
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::span<const uint8_t> in);
  void Update(std::string_view in) { Update(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size())); }
  // The first out.size() bytes of the output stream. Does not change the
  // state: more input may follow, or another Finalize.
  void Finalize(std::span<uint8_t> out) const;
  std::array<uint8_t, kOutSize> Sum() const {
    std::array<uint8_t, kOutSize> out;
    Finalize(out);
    return out;
  }

 private:
  struct Chunk {
    std::array<uint32_t, 8> cv;
    uint64_t counter = 0;
    std::array<uint8_t, 64> block{};
    uint8_t block_len = 0;
    uint8_t blocks_done = 0;
    size_t Len() const { return size_t{blocks_done} * 64 + block_len; }
  };

  Blake3(const std::array<uint32_t, 8>& key, uint32_t flags);
  void ResetChunk(uint64_t counter);
  void PushChunk(std::array<uint32_t, 8> cv, uint64_t total_chunks);

  std::array<uint32_t, 8> key_;
  uint32_t flags_;
  Chunk chunk_;
  std::array<std::array<uint32_t, 8>, 54> stack_;  // 2^54 chunks
  uint8_t stack_len_ = 0;
};

// The 32-byte hash of in.
std::array<uint8_t, 32> Blake3Sum(std::span<const uint8_t> in);
// Derives out.size() bytes for context from material.
void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out);

namespace detail {
// For tests: whether the eight-chunk AVX2 path exists on this CPU, and
// switching it off (the four-chunk path takes over) or back on.
bool Blake3Avx2Available();
void Blake3UseAvx2(bool on);
}  // namespace detail

}  // namespace core::utils
