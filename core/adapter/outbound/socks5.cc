#include "core/adapter/outbound/socks5.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "core/common/pool/buffer.h"
#include "core/component/dialer/dialer.h"
#include "core/component/tls/conn.h"

namespace core::adapter::outbound {

namespace socks5 = transport::socks5;

const Error ErrInvalidUDPBindAddress = Error::New("invalid UDP bind address");
const Error ErrParseUDPAddr = Error::New("parse udp addr error");

namespace {

const Error kAddressInvalid = Error::New("address is invalid");

// The TLS handshake of a UDP association's control connection has a limit
// of its own, whatever the caller's context.
constexpr auto kUDPTLSHandshakeTimeout = std::chrono::seconds(5);

}  // namespace

void Socks5Option::Describe(structure::Fields<Socks5Option>& f) {
  f.Embed("BasicOption", &Socks5Option::Basic);
  f.Field("Name", &Socks5Option::Name, {{"proxy", "name"}});
  f.Field("Server", &Socks5Option::Server, {{"proxy", "server"}});
  f.Field("Port", &Socks5Option::Port, {{"proxy", "port"}});
  f.Field("UserName", &Socks5Option::UserName, {{"proxy", "username,omitempty"}});
  f.Field("Password", &Socks5Option::Password, {{"proxy", "password,omitempty"}});
  f.Field("TLS", &Socks5Option::TLS, {{"proxy", "tls,omitempty"}});
  f.Field("UDP", &Socks5Option::UDP, {{"proxy", "udp,omitempty"}});
  f.Field("SkipCertVerify", &Socks5Option::SkipCertVerify, {{"proxy", "skip-cert-verify,omitempty"}});
  f.Field("Fingerprint", &Socks5Option::Fingerprint, {{"proxy", "fingerprint,omitempty"}});
}

Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option option) {
  tls::ConfigPtr tlsConfig;
  if (option.TLS) {
    tlsConfig = std::make_shared<tls::Config>();
    tlsConfig->InsecureSkipVerify = option.SkipCertVerify;
    tlsConfig->ServerName = option.Server;
    if (!option.Fingerprint.empty()) {
      Result<tls::ConfigPtr> pinned = tls::GetSpecifiedFingerprintTLSConfig(tlsConfig, option.Fingerprint);
      if (!pinned.ok()) return pinned.error();
      tlsConfig = *pinned;
    } else {
      tlsConfig = tls::GetGlobalTLSConfig(tlsConfig);
    }
  }
  BaseOption b = ProxyBaseOption(option.Name, JoinServerAddr(option.Server, option.Port), AdapterType::Socks5,
                                 option.UDP, option.Basic);
  return std::make_shared<Socks5>(std::move(b), std::move(option), std::move(tlsConfig));
}

Socks5::Socks5(BaseOption base, Socks5Option option, tls::ConfigPtr tlsConfig)
    : Base(std::move(base)),
      option_(std::move(option)),
      user_(option_.UserName),
      pass_(option_.Password),
      tls_(option_.TLS),
      skipCertVerify_(option_.SkipCertVerify),
      tlsConfig_(std::move(tlsConfig)) {}

std::optional<socks5::Credentials> Socks5::credentials() const {
  if (user_.empty()) return std::nullopt;
  return socks5::Credentials{user_, pass_};
}

Task<Result<net::ConnPtr>> Socks5::StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr metadata) {
  if (tls_) {
    std::shared_ptr<tls::Conn> cc = tls::Conn::Client(c, tlsConfig_);
    Task<Error> handshake = cc->HandshakeContext(ctx);
    if (Error err = co_await std::move(handshake)) co_return connectError(Addr(), err);
    c = cc;
  }
  // The handshake takes its arguments by reference: they live here.
  const socks5::Addr target = socks5::Addr::FromBytes(serializesSocksAddr(*metadata));
  const std::optional<socks5::Credentials> login = credentials();
  Task<Result<socks5::Addr>> hs = socks5::ClientHandshake(*c, target, socks5::kCmdConnect, login);
  Result<socks5::Addr> bound = co_await std::move(hs);
  if (!bound.ok()) co_return bound.error();
  co_return c;
}

Task<Result<constant::ConnPtr>> Socks5::DialContext(ContextPtr ctx, MetadataPtr metadata,
                                                    std::vector<dialer::Option> opts) {
  constant::DialerPtr d = dialer::NewDialer(DialOptions(std::move(opts)));
  Task<Result<constant::ConnPtr>> dial = DialContextWithDialer(ctx, d, metadata);
  co_return co_await std::move(dial);
}

Task<Result<constant::ConnPtr>> Socks5::DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                              MetadataPtr metadata) {
  Task<Result<constant::ConnPtr>> dial = dialStream(ctx, std::move(dialer), option_.Basic.DialerProxy, metadata);
  co_return co_await std::move(dial);
}

Task<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(ContextPtr ctx, MetadataPtr,
                                                                  std::vector<dialer::Option> opts) {
  const std::vector<dialer::Option> dialOpts = DialOptions(std::move(opts));
  // Keep-alive goes to the TCP connection, also under TLS: a TLS stream
  // cannot carry it, and an idle association must not be dropped unnoticed.
  Task<Result<net::ConnPtr>> dial =
      dialProxyServer(ctx, dialer::NewDialer(dialOpts), option_.Basic.DialerProxy, Addr());
  Result<net::ConnPtr> raw = co_await std::move(dial);
  if (!raw.ok()) co_return raw.error();
  net::ConnPtr c = *raw;
  auto fail = [&](Error err) -> Error {
    (void)c->Close();  // the association failed; its error is the answer
    return err;
  };
  if (tls_) {
    std::shared_ptr<tls::Conn> cc = tls::Conn::Client(c, tlsConfig_);
    auto [hctx, cancel] = WithTimeout(Context::Background(), kUDPTLSHandshakeTimeout);
    // A failed handshake fails every later read and write of the TLS stream
    // with its error: the SOCKS5 handshake below reports it.
    Task<Error> handshake = cc->HandshakeContext(hctx);
    (void)co_await std::move(handshake);
    cancel();
    c = cc;
  }
  // The request names where our datagrams will come from, which is not
  // known yet: all zeros (RFC 1928, section 6). A server that enforces the
  // field (dante does) drops every datagram of an association that named the
  // destination there instead.
  const socks5::Addr from = socks5::AddrFromAddrPort(AddrPort(IPAddr::V4(0, 0, 0, 0), 0));
  const std::optional<socks5::Credentials> login = credentials();
  Task<Result<socks5::Addr>> hs = socks5::ClientHandshake(*c, from, socks5::kCmdUDPAssociate, login);
  Result<socks5::Addr> bound = co_await std::move(hs);
  if (!bound.ok()) co_return fail(Error::Wrap("client hanshake error: %w", bound.error()));
  std::optional<AddrPort> bindAddr = bound->UDPAddr();
  if (!bindAddr) co_return fail(ErrInvalidUDPBindAddress);
  net::Addr rAddr = net::Addr::Udp(*bindAddr);
  if (bindAddr->Addr().IsUnspecified()) {
    Task<Result<net::Addr>> resolve = resolveUDPAddr(ctx, "udp", Addr());
    Result<net::Addr> server = co_await std::move(resolve);
    if (!server.ok()) co_return fail(server.error());
    rAddr = net::Addr::Udp(AddrPort(server->AddrPortValue().Addr(), bindAddr->Port()));
  }
  // Only the control connection follows dialer-proxy: the datagrams go to
  // the relay straight from a local socket.
  Task<Result<net::PacketConnPtr>> listen = dialer::ListenPacket(ctx, "udp", "", dialOpts);
  Result<net::PacketConnPtr> pc = co_await std::move(listen);
  if (!pc.ok()) co_return fail(pc.error());
  co_return newPacketConn(socksPacketConn::New(*pc, std::move(rAddr), c), *this);
}

std::shared_ptr<socksPacketConn> socksPacketConn::New(net::PacketConnPtr pc, net::Addr rAddr,
                                                      net::ConnPtr tcpConn) {
  auto c = std::make_shared<socksPacketConn>(Private{}, std::move(pc), std::move(rAddr), std::move(tcpConn));
  c->startControlReader();
  return c;
}

socksPacketConn::socksPacketConn(Private, net::PacketConnPtr pc, net::Addr rAddr, net::ConnPtr tcpConn)
    : net::WrapperPacketConn(std::move(pc)), rAddr_(std::move(rAddr)), tcpConn_(std::move(tcpConn)) {}

void socksPacketConn::startControlReader() {
  // The task holds the connection until the control connection ends: by the
  // server, or by Close, which cancels it as well.
  reader_.SpawnFn(tcpConn_->GetExecutor(), [self = shared_from_this()]() -> Task<void> {
    std::array<uint8_t, 256> buf;
    try {
      for (;;) {
        IoResult r = co_await self->tcpConn_->Read(buf);
        if (r.err) break;
      }
    } catch (const boost::system::system_error&) {
      // cancelled by Close
    }
    (void)self->tcpConn_->Close();  // the association is over either way
    (void)self->up_->Close();
  });
}

Error socksPacketConn::Close() {
  reader_.Cancel();
  (void)tcpConn_->Close();  // tells the server the association is over; the socket's result is the answer
  return up_->Close();
}

Task<IoResult> socksPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  const socks5::Addr to = ParseAddrToSocksAddr(addr);
  if (to.Empty()) co_return IoResult{0, kAddressInvalid};
  pool::Buffer packet = pool::Buffer::Of(p, socks5::UDPHeaderLen(to));
  if (Error err = socks5::EncodeUDPPacket(to, packet)) co_return IoResult{0, err};
  co_return co_await up_->WriteTo(packet.Bytes(), rAddr_);
}

Task<net::PacketResult> socksPacketConn::ReadFrom(std::span<uint8_t> p) {
  for (;;) {
    net::PacketResult r = co_await up_->ReadFrom(p);
    if (r.err) co_return r;
    if (!sameUDPPeer(r.addr, rAddr_)) continue;  // not from the relay: dropped
    Result<socks5::UDPPacket> packet = socks5::DecodeUDPPacket(p.first(r.n));
    if (!packet.ok()) co_return net::PacketResult{0, {}, packet.error()};
    std::optional<AddrPort> from = packet->addr.UDPAddr();
    if (!from) co_return net::PacketResult{0, {}, ErrParseUDPAddr};
    const size_t n = packet->payload.size();
    std::memmove(p.data(), packet->payload.data(), n);
    co_return net::PacketResult{n, net::Addr::Udp(*from), {}};
  }
}

}  // namespace core::adapter::outbound
