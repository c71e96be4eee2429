/*
 * Both factories run the same sequence: bind, parse the target once, then serve with a callback
 * that captures the parsed target, the proxy name and the shared additions. The TCP callback puts
 * its context on the queue itself, while the UDP callback only builds and returns an adapter, the
 * queue having gone to Serve. Since binding comes before parsing, a listen error wins over a bad
 * target.
 */
#include "core/listener/tunnel/tunnel.h"

#include <fmt/format.h>

#include "core/common/net/tcp_conn.h"

namespace core::listener::tunnel {

namespace inbound = adapter::inbound;
namespace socks5 = transport::socks5;

namespace {

// One datagram as the tunnel sees it: a reply goes to the datagram's sender
// unchanged, from the forwarder's socket, whatever source the tunnel names.
class packet final : public inbound::SocketPacket {
 public:
  using SocketPacket::SocketPacket;

  Task<IoResult> WriteBack(std::span<const uint8_t> b, net::Addr /*from*/) override {
    IoResult w = co_await Reply(b);
    co_return w;
  }
};

Error InvalidTarget(const std::string& target) {
  return Error::New(fmt::format("invalid target address {}", target));
}

}  // namespace

// Parameters are taken by value so that the coroutine frame owns them while Send is suspended.
Task<void> handleTCP(net::ConnPtr conn, socks5::Addr target, std::string proxy, constant::TCPQueue tcpIn,
                     inbound::AdditionsPtr additions) {
  net::TCPKeepAlive(conn);
  constant::ConnContextPtr ctx = inbound::NewSocket(target, std::move(conn), constant::Type::Tunnel, *additions);
  // Set after the additions were applied, so this name replaces one given by WithSpecialProxy,
  // even when it is empty.
  ctx->Metadata()->SpecialProxy = std::move(proxy);
  co_await tcpIn->Send(std::move(ctx));
}

constant::PacketAdapterPtr handleUDP(const net::PacketConnPtr& pc, net::WaitReadResult& r, const socks5::Addr& target,
                                     const std::string& proxy, const inbound::Additions& additions) {
  // Taken in its own statement, because r.buffer is moved on the next line and the order in which
  // arguments are evaluated is unspecified.
  const std::span<const uint8_t> payload = r.Data();  // the buffer keeps its whole capacity for the pool
  auto p = std::make_shared<packet>(pc, std::move(r.addr), std::move(r.buffer), payload);
  constant::PacketAdapterPtr pa = inbound::NewPacket(target, std::move(p), constant::Type::Tunnel, additions);
  pa->Metadata()->SpecialProxy = proxy;
  return pa;
}

Result<std::unique_ptr<Listener>> Listener::New(inbound::ListenAddress addr, const std::string& target,
                                                std::string proxy, constant::TCPQueue tcpIn,
                                                inbound::Additions additions) {
  auto l = std::make_unique<Listener>();
  Error err = l->Bind(std::move(addr));
  if (err) return err;
  const socks5::Addr t = socks5::ParseAddr(target);
  if (t.Empty()) return InvalidTarget(target);  // dropping l closes the bound socket
  auto adds = std::make_shared<const inbound::Additions>(std::move(additions));
  // Not a coroutine itself: it copies its captures into handleTCP's parameters, so the returned
  // task does not depend on this closure staying alive.
  l->Serve([t, proxy = std::move(proxy), tcpIn = std::move(tcpIn), adds](net::ConnPtr c) -> Task<void> {
    return handleTCP(std::move(c), t, proxy, tcpIn, adds);
  });
  return l;
}

Result<std::unique_ptr<PacketConn>> PacketConn::NewUDP(inbound::ListenAddress addr, const std::string& target,
                                                       std::string proxy, constant::UDPQueue udpIn,
                                                       inbound::Additions additions) {
  auto l = std::make_unique<PacketConn>();
  Error err = l->Bind(std::move(addr));
  if (err) return err;
  const socks5::Addr t = socks5::ParseAddr(target);
  if (t.Empty()) return InvalidTarget(target);  // dropping l closes the bound socket
  auto adds = std::make_shared<const inbound::Additions>(std::move(additions));
  // handleUDP finishes before the callback returns, so passing the captures by reference is enough
  // here.
  l->Serve(std::move(udpIn), [t, proxy = std::move(proxy), adds](const net::PacketConnPtr& pc, net::WaitReadResult& r) {
    return handleUDP(pc, r, t, proxy, *adds);
  });
  return l;
}

}  // namespace core::listener::tunnel
