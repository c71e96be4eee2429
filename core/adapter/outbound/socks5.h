// The SOCKS5 adapter: TCP connections through a SOCKS5 server with CONNECT,
// UDP datagrams through the server's relay with UDP ASSOCIATE, optionally
// with a user name and password and with the control connection in TLS.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/common/net/wrapper.h"
#include "core/common/task_group.h"
#include "core/component/tls/config.h"
#include "core/transport/socks5/socks5.h"

namespace core::adapter::outbound {

extern const Error ErrInvalidUDPBindAddress;  // "invalid UDP bind address"
extern const Error ErrParseUDPAddr;           // "parse udp addr error"

struct Socks5Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;

  static void Describe(structure::Fields<Socks5Option>& f);
};

class Socks5 final : public Base {
 public:
  Socks5(BaseOption base, Socks5Option option, tls::ConfigPtr tlsConfig);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                        MetadataPtr metadata) override;
  // The UDP association: a control connection (through dialer-proxy when
  // set) and a local UDP socket that talks to the server's relay directly.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;
  // TLS when configured, then the handshake with CONNECT.
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr metadata) override;

  constant::NetWork SupportWithDialer() const override { return constant::NetWork::TCP; }

  const Socks5Option& Option() const { return option_; }

 private:
  std::optional<transport::socks5::Credentials> credentials() const;

  const Socks5Option option_;
  const std::string user_;
  const std::string pass_;
  const bool tls_;
  const bool skipCertVerify_;
  const tls::ConfigPtr tlsConfig_;  // tls only
};

// Fails only for a malformed fingerprint with tls.
Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option option);

// A UDP association: datagrams in the SOCKS5 UDP form between the local
// socket and the server's relay; the control connection keeps the
// association alive. A task of the connection reads the control connection
// and, when the server ends it, closes the control connection and the socket,
// so the next read or write fails; Close ends that task.
//
// Datagrams from any source other than the relay (IP and port) are dropped:
// the relay is the association's only peer, and anyone else could forge a
// reply that looks as if it came from the destination.
class socksPacketConn final : public net::WrapperPacketConn, public std::enable_shared_from_this<socksPacketConn> {
 public:
  static std::shared_ptr<socksPacketConn> New(net::PacketConnPtr pc, net::Addr rAddr, net::ConnPtr tcpConn);

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  // Returns the socket write's count: the whole datagram, header included.
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  // The control connection first, then the socket; the socket's result.
  Error Close() override;

  // The framing is this layer's: the buffer operations go through ReadFrom
  // and WriteTo, and the socket below is never handed out.
  Task<net::WaitReadResult> WaitReadFrom() override { return PacketConn::WaitReadFrom(); }
  Task<Result<net::Addr>> ReadPacket(pool::Buffer& b) override { return PacketConn::ReadPacket(b); }
  Task<Error> WritePacket(pool::Buffer b, const net::Addr& dest) override {
    return PacketConn::WritePacket(std::move(b), dest);
  }
  size_t FrontHeadroom() const override { return 0; }
  int NativeHandle() const override { return -1; }
  net::PacketConnPtr Upstream() const override { return nullptr; }

  const net::Addr& RelayAddr() const { return rAddr_; }

 private:
  struct Private {};

 public:
  socksPacketConn(Private, net::PacketConnPtr pc, net::Addr rAddr, net::ConnPtr tcpConn);

 private:
  void startControlReader();

  const net::Addr rAddr_;
  const net::ConnPtr tcpConn_;
  TaskGroup reader_{"socks5 association"};
};

}  // namespace core::adapter::outbound
