/*
 * Builds a client connection from the bottom up: resolve the server, choose a packet connection
 * for the protocol name, then run the QUIC handshake over it. Errors are passed up at the step
 * where they occur, and a packet connection that was already made is closed if the handshake
 * fails. Plain TCP dialing and local UDP sockets are separate entry points that do not touch the
 * QUIC path.
 */
#include "core/transport/hysteria/transport/transport.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "core/common/net/udp_conn.h"
#include "core/transport/hysteria/conns/udp/hop.h"
#include "core/transport/hysteria/conns/udp/obfs.h"
#include "core/transport/hysteria/conns/wechat/wechat.h"

namespace core::transport::hysteria::transport {

const Error ErrFakeTCPUnsupported = Error::New("faketcp is not supported on this platform");

// Names match exactly, case included, and an empty one means "udp". The reference parameters stay
// valid because QUICDial holds the values in its own frame while it awaits this.
Task<Result<net::PacketConnPtr>> ClientTransport::quicPacketConn(const std::string& protocol, const std::string& server,
                                                                 const std::string& serverPorts,
                                                                 const net::Addr& resolved,
                                                                 obfs::ObfuscatorPtr obfuscator,
                                                                 TimeSource::Duration hopInterval,
                                                                 utils::PacketDialerPtr dialer) const {
  if (protocol.empty() || protocol == "udp") {
    if (!serverPorts.empty()) {
      // Hopping opens its sockets through the dialer itself, so no socket is made here and the
      // resolved address goes unused on this path.
      auto hop = co_await conns::udp::NewObfsUDPHopClientPacketConn(server, serverPorts, hopInterval, obfuscator,
                                                                    dialer, Clock);
      if (!hop.ok()) co_return hop.error();
      co_return net::PacketConnPtr(*hop);
    }
    auto pc = co_await dialer->ListenPacket(resolved);
    if (!pc.ok()) co_return pc.error();
    if (obfuscator) co_return net::PacketConnPtr(conns::udp::NewObfsUDPConn(*pc, obfuscator));
    co_return *pc;
  }
  if (protocol == "wechat-video") {
    auto pc = co_await dialer->ListenPacket(resolved);
    if (!pc.ok()) co_return pc.error();
    if (!obfuscator) obfuscator = obfs::NewDummyObfuscator();
    co_return net::PacketConnPtr(conns::wechat::NewObfsWeChatUDPConn(*pc, obfuscator));
  }
  if (protocol == "faketcp") co_return ErrFakeTCPUnsupported;
  co_return Error::New("unsupported protocol: " + protocol);
}

// Strings and shared pointers are taken by value, so they live in the coroutine frame across every
// suspension even if the caller's arguments are gone.
Task<Result<quic::ConnectionPtr>> ClientTransport::QUICDial(std::string protocol, std::string server,
                                                            std::string serverPorts,
                                                            std::shared_ptr<const tls::Config> tlsConfig,
                                                            quic::Config quicConfig, obfs::ObfuscatorPtr obfuscator,
                                                            TimeSource::Duration hopInterval,
                                                            utils::PacketDialerPtr dialer) const {
  // Resolving comes before any socket is opened, so a bad address leaves nothing to clean up. It
  // also runs before the protocol name is checked, so its error wins over an unsupported name.
  auto resolved = co_await dialer->RemoteAddr(server);
  if (!resolved.ok()) co_return resolved.error();
  auto pc = co_await quicPacketConn(protocol, server, serverPorts, *resolved, obfuscator, hopInterval, dialer);
  if (!pc.ok()) co_return pc.error();
  net::PacketConnPtr conn = *pc;
  ContextPtr ctx = dialer->Context();
  // The handshake runs under the dialer's context, so whoever supplied the dialer can bound or
  // cancel it.
  auto qc = co_await quic::Dial(ctx, conn, *resolved, tlsConfig, quicConfig);
  if (!qc.ok()) {
    (void)conn->Close();  // the dial failed: nothing stays open
    co_return qc.error();
  }
  co_return *qc;
}

Task<Result<net::ConnPtr>> ClientTransport::DialTCP(std::string address) const {
  if (!Dialer) co_return Error::New("hysteria: no TCP dialer");
  auto [ctx, cancel] = WithTimeout(Context::Background(), DialTimeout);
  std::string network = "tcp";
  auto conn = co_await Dialer->DialContext(ctx, network, address);
  // The timeout covers the dial alone; cancelling releases it on success and failure alike.
  cancel();
  co_return conn;
}

Task<Result<net::PacketConnPtr>> ClientTransport::ListenUDP() const {
  const Executor ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  asio::ip::udp::socket s(ex);
  // Both families on one socket where IPv6 exists, else IPv4 alone.
  s.open(asio::ip::udp::v6(), ec);
  // Each step runs only if the one before succeeded, so ec holds the first failure and any of them
  // leads to the IPv4 attempt.
  if (!ec) s.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), 0), ec);
  if (!ec) co_return net::PacketConnPtr(net::UdpConn::New(std::move(s)));
  boost::system::error_code ignored;
  // The IPv6 attempt may have failed after opening, and an open socket cannot be opened again.
  s.close(ignored);
  ec.clear();
  s.open(asio::ip::udp::v4(), ec);
  if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), ec);
  // The error reported is the IPv4 one; the IPv6 failure was cleared above.
  if (ec) co_return Error::FromCode(ec);
  co_return net::PacketConnPtr(net::UdpConn::New(std::move(s)));
}

}  // namespace core::transport::hysteria::transport
