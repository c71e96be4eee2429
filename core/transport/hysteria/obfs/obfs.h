// Datagram obfuscators: XPlus (a salted SHA-256 keystream) and the dummy one
// (a plain copy). Both serve any number of tasks at once and never change
// their own state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace core::transport::hysteria::obfs {

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // Writes the clear bytes of `in` to `out`; 0 means `in` is invalid (to be
  // dropped) or `out` is too short.
  virtual size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
  // Writes the obfuscated form of `in` to `out` and returns its length.
  virtual size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
  // De-obfuscates a received datagram where it lies and returns the clear
  // bytes, a view into it; empty when it is invalid (to be dropped).
  virtual std::span<uint8_t> DeobfuscateInPlace(std::span<uint8_t> datagram) const = 0;
  // How many bytes Obfuscate adds to a payload.
  virtual size_t Overhead() const = 0;
};
using ObfuscatorPtr = std::shared_ptr<const Obfuscator>;

struct KeyedHash;

// 16 fresh salt bytes, then the payload XOR SHA-256(Key || salt), repeated.
class XPlusObfuscator final : public Obfuscator {
 public:
  static constexpr size_t kSaltLen = 16;
  static constexpr size_t kKeyLen = 32;

  explicit XPlusObfuscator(std::vector<uint8_t> key);
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  // out must hold in.size() + 16 bytes.
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  std::span<uint8_t> DeobfuscateInPlace(std::span<uint8_t> datagram) const override;
  size_t Overhead() const override { return kSaltLen; }

  const std::vector<uint8_t> Key;

 private:
  std::shared_ptr<const KeyedHash> keyed_;
};

class DummyObfuscator final : public Obfuscator {
 public:
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  std::span<uint8_t> DeobfuscateInPlace(std::span<uint8_t> datagram) const override { return datagram; }
  size_t Overhead() const override { return 0; }
};

std::shared_ptr<XPlusObfuscator> NewXPlusObfuscator(std::vector<uint8_t> key);
std::shared_ptr<DummyObfuscator> NewDummyObfuscator();

}  // namespace core::transport::hysteria::obfs
