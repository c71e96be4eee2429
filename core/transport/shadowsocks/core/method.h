// Shadowsocks methods for the client side: a method object by its exact
// (lower-case) name and a password, which wraps a stream to the server with
// the request header for a destination, and a packet connection to the
// server with each datagram's address.
//
// A stream's request header is the destination in SOCKS form, the first
// plaintext bytes of the stream. The immediate wrap writes it at once; the
// early wrap sends it together with the first payload, so a connection that
// waits for its first write (TCP Fast Open, a disguise layer) carries both
// in one packet. A datagram's plaintext is the address in SOCKS form and the
// payload, both ways.
//
// Methods are registered by name: the built-in ones ("none", the AEAD and
// the stream methods, over PickCipher's ciphers, and the 2022 methods) are
// there from the start;
// other method families add themselves with RegisterMethod.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/bind_packet_conn.h"
#include "core/common/net/conn.h"
#include "core/common/net/wrapper.h"
#include "core/common/socks5_addr.h"
#include "core/transport/shadowsocks/core/cipher.h"

namespace core::transport::shadowsocks {

// "unknown method: <name>"
Error UnknownMethodError(std::string_view name);

class Method {
 public:
  virtual ~Method() = default;
  virtual const std::string& Name() const = 0;
  // The immediate wrap: the request header for destination is written now;
  // the write's error is returned (conn is left to the caller then).
  virtual Task<Result<net::ConnPtr>> DialConn(net::ConnPtr conn, socks5::Addr destination) const = 0;
  // The early wrap: the request header leaves with the first write. Cannot
  // fail.
  virtual net::ConnPtr DialEarlyConn(net::ConnPtr conn, socks5::Addr destination) const = 0;
  // The packet wrap over a packet connection bound to the server: WriteTo
  // sends each datagram to the server with its destination inside; reads
  // give each reply with the source the server named. Datagrams from any
  // other sender, and those that do not decode, are dropped.
  virtual net::PacketConnPtr DialPacketConn(std::shared_ptr<net::BindPacketConn> conn) const = 0;
};
using MethodPtr = std::shared_ptr<const Method>;

// Builds a method of one family from its registered name and the password.
using MethodFactory = std::function<Result<MethodPtr>(const std::string& name, std::string_view password)>;

// Adds (or replaces) the names of a method family. Call at start-up, before
// methods are created.
void RegisterMethod(const std::vector<std::string>& names, MethodFactory factory);
// The method of that exact name; UnknownMethodError for a name nobody
// registered, else the family's error (a bad key, say).
Result<MethodPtr> CreateMethod(std::string_view name, std::string_view password);
// Every registered name, sorted.
std::vector<std::string> MethodNames();

// A method over one of PickCipher's ciphers ("none" is its pass-through).
class CipherMethod final : public Method {
 public:
  CipherMethod(std::string name, CipherPtr cipher) : name_(std::move(name)), cipher_(std::move(cipher)) {}

  const std::string& Name() const override { return name_; }
  Task<Result<net::ConnPtr>> DialConn(net::ConnPtr conn, socks5::Addr destination) const override;
  net::ConnPtr DialEarlyConn(net::ConnPtr conn, socks5::Addr destination) const override;
  net::PacketConnPtr DialPacketConn(std::shared_ptr<net::BindPacketConn> conn) const override;

  const CipherPtr& GetCipher() const { return cipher_; }

 private:
  const std::string name_;
  const CipherPtr cipher_;
};

// The early wrap's layer, over the method's stream: the first Write (an
// empty one too) sends header and payload in one write below. Until then it
// reports NeedHandshake; reads pass through.
class EarlyConn final : public net::WrapperConn {
 public:
  EarlyConn(net::ConnPtr up, socks5::Addr header) : WrapperConnOf(std::move(up)), header_(header) {}

  Task<IoResult> Write(std::span<const uint8_t> p) override;
  std::optional<bool> NeedHandshake() const override { return pending_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return !pending_; }
  bool WriterPossiblyReplaceable() const override { return pending_; }

 private:
  const socks5::Addr header_;
  bool pending_ = true;
};

// The packet wrap's connection: datagrams are address | payload inside the
// method's datagram encryption, exchanged with the server only.
class ServerPacketConn final : public net::WrapperPacketConn {
 public:
  // up: the method's datagram connection over the socket; server: where
  // datagrams go and the only sender accepted.
  ServerPacketConn(net::PacketConnPtr up, net::Addr server);

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  Task<net::WaitReadResult> WaitReadFrom() override;

 private:
  const net::Addr server_;
  const AddrPort server_ap_;
};

// The SOCKS form of a datagram or stream destination (IP or name).
socks5::Addr SocksAddrOf(const net::Addr& addr);

}  // namespace core::transport::shadowsocks
