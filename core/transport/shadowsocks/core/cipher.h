// The Shadowsocks cipher registry: a method name and a password (or a key)
// become a Cipher that wraps stream and packet connections. Covers the AEAD
// methods (shadowaead) and the stream methods (shadowstream), plus "dummy".
//
// Namespace: this directory is the protocol's "core" package; it lives in
// core::transport::shadowsocks itself, since a nested namespace named core
// would hide the root one.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/transport/shadowsocks/shadowaead/shadowaead.h"
#include "core/transport/shadowsocks/shadowstream/shadowstream.h"

namespace core::transport::shadowsocks {

extern const Error ErrCipherNotSupported;  // "cipher not supported"

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const = 0;
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// An AEAD method with its key; its method object is reachable as Method().
class AeadCipher final : public Cipher {
 public:
  AeadCipher(shadowaead::CipherPtr method, std::vector<uint8_t> key)
      : method_(std::move(method)), Key(std::move(key)) {}
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override;
  net::ConnPtr StreamConn(net::ConnPtr c) const override;

  const shadowaead::CipherPtr& Method() const { return method_; }
  size_t KeySize() const { return method_->KeySize(); }
  size_t SaltSize() const { return method_->SaltSize(); }

 private:
  shadowaead::CipherPtr method_;

 public:
  const std::vector<uint8_t> Key;
};

// A stream method with its key.
class StreamCipher final : public Cipher {
 public:
  StreamCipher(shadowstream::CipherPtr method, std::vector<uint8_t> key)
      : method_(std::move(method)), Key(std::move(key)) {}
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override;
  net::ConnPtr StreamConn(net::ConnPtr c) const override;

  const shadowstream::CipherPtr& Method() const { return method_; }
  size_t IVSize() const { return method_->IVSize(); }

 private:
  shadowstream::CipherPtr method_;

 public:
  const std::vector<uint8_t> Key;
};

// No encryption: both wraps return their argument.
class Dummy final : public Cipher {
 public:
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

// Matches names without regard to case; "dummy" needs neither key nor
// password. An empty key is derived from the password with Kdf; a non-empty
// one must have the method's size (the family's KeySizeError otherwise).
Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key, std::string_view password);

// OpenSSL's EVP_BytesToKey with MD5, one iteration, no salt.
std::vector<uint8_t> Kdf(std::string_view password, size_t key_len);
// The same into key (key.size() bytes), without an allocation: for layers
// that derive a key per packet.
void Kdf(std::string_view password, std::span<uint8_t> key);

}  // namespace core::transport::shadowsocks
