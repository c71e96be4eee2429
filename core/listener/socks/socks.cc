#include "core/listener/socks/socks.h"

#include "core/common/hostport.h"
#include "core/common/net/buffered_conn.h"
#include "core/common/net/tcp_conn.h"
#include "core/common/pool/buffer.h"
#include "core/common/runtime.h"
#include "core/listener/auth/auth.h"
#include "core/transport/socks4/socks4.h"
#include "core/transport/socks5/socks5.h"

namespace core::listener::socks {

namespace inbound = adapter::inbound;
namespace socks5 = transport::socks5;

namespace {

// One datagram of the relay as the tunnel sees it; replies go back from the
// relay socket to the datagram's sender under a SOCKS5 UDP header.
class socksPacket final : public inbound::SocketPacket {
 public:
  using SocketPacket::SocketPacket;

  Task<IoResult> WriteBack(std::span<const uint8_t> b, net::Addr from) override {
    const socks5::Addr addr = ParseAddrToSocksAddr(from);
    pool::Buffer out = pool::Buffer::Of(b, 3 + socks5::kMaxAddrLen);
    Error err = socks5::EncodeUDPPacket(addr, out);
    if (err) co_return IoResult{0, err};
    IoResult w = co_await Reply(out.Bytes());
    co_return w;
  }

 private:
  // The SOCKS form of a reply's source: IPv4 (also mapped) type 1, other
  // IPv6 type 4, a name type 3; empty for no address.
  static socks5::Addr ParseAddrToSocksAddr(const net::Addr& a) {
    const net::Addr& raw = a.RawAddr();
    if (raw.IsDomain()) return socks5::AddrFromHostPort(raw.Host(), raw.Port());
    if (raw.AddrPortValue().IsValid()) return socks5::AddrFromAddrPort(raw.AddrPortValue());
    return socks5::Addr();
  }
};

}  // namespace

Task<void> HandleSocks4(net::ConnPtr conn, constant::TCPQueue tcpIn, AdditionsPtr additions) {
  const core::auth::AuthenticatorPtr authenticator = auth::DefaultAuthenticator();
  transport::socks4::ServerHandshakeResult r = co_await transport::socks4::ServerHandshake(*conn, authenticator);
  if (r.err) {
    (void)conn->Close();  // the handshake sent what its protocol asks for
    co_return;
  }
  if (r.target.Empty()) {
    (void)conn->Close();  // a name SOCKS5 addresses cannot carry
    co_return;
  }
  constant::ConnContextPtr ctx = inbound::NewSocket(r.target, conn, constant::Type::Socks4, *additions);
  co_await tcpIn->Send(std::move(ctx));
}

Task<void> HandleSocks5(net::ConnPtr conn, constant::TCPQueue tcpIn, AdditionsPtr additions) {
  const core::auth::AuthenticatorPtr authenticator = auth::DefaultAuthenticator();
  socks5::ServerHandshakeResult r = co_await socks5::ServerHandshake(*conn, authenticator);
  if (r.err) {
    (void)conn->Close();  // the handshake sent what its protocol asks for
    co_return;
  }
  if (r.command == socks5::kCmdUDPAssociate) {
    // The association lives as long as this connection; what comes on it
    // means nothing.
    uint8_t sink[512];
    for (;;) {
      IoResult rd = co_await conn->Read(sink);
      if (rd.err) break;
    }
    (void)conn->Close();  // the client ended the association
    co_return;
  }
  constant::ConnContextPtr ctx = inbound::NewSocket(r.target, conn, constant::Type::Socks5, *additions);
  co_await tcpIn->Send(std::move(ctx));
}

Task<void> handleSocks(net::ConnPtr conn, constant::TCPQueue tcpIn, AdditionsPtr additions) {
  net::TCPKeepAlive(conn);
  std::shared_ptr<net::BufferedConn> bc = net::NewBufferedConn(conn);
  net::BufferedConn::PeekResult head = co_await bc->Peek(1);
  const int first = head.bytes.empty() ? -1 : head.bytes[0];
  if (first == 4) {
    Task<void> t = HandleSocks4(bc, std::move(tcpIn), std::move(additions));
    co_await std::move(t);
  } else if (first == 5) {
    Task<void> t = HandleSocks5(bc, std::move(tcpIn), std::move(additions));
    co_await std::move(t);
  } else {
    (void)bc->Close();  // not SOCKS, or the client left
  }
}

Result<std::unique_ptr<Listener>> Listener::New(inbound::ListenAddress addr, constant::TCPQueue tcpIn,
                                                inbound::Additions additions) {
  AdditionsPtr adds = inbound::AdditionsOrDefault(std::move(additions), "DEFAULT-SOCKS");
  auto l = std::make_unique<Listener>();
  Error err = l->Start(std::move(addr), [tcpIn = std::move(tcpIn), adds](net::ConnPtr c) -> Task<void> {
    return handleSocks(std::move(c), tcpIn, adds);
  });
  if (err) return err;
  return l;
}

Result<std::unique_ptr<UDPListener>> UDPListener::NewUDP(inbound::ListenAddress addr, constant::UDPQueue udpIn,
                                                         inbound::Additions additions) {
  AdditionsPtr adds = inbound::AdditionsOrDefault(std::move(additions), "DEFAULT-SOCKS");
  auto l = std::make_unique<UDPListener>();
  Error err = l->Start(std::move(addr), std::move(udpIn),
                       [adds](const net::PacketConnPtr& pc, net::WaitReadResult& r) -> constant::PacketAdapterPtr {
                         Result<socks5::UDPPacket> d = socks5::DecodeUDPPacket(r.Data());
                         if (!d.ok()) return nullptr;  // dropped silently
                         const socks5::Addr target = d->addr;
                         const std::span<const uint8_t> payload = d->payload;
                         auto p = std::make_shared<socksPacket>(pc, std::move(r.addr), std::move(r.buffer), payload);
                         return inbound::NewPacket(target, std::move(p), constant::Type::Socks5, *adds);
                       });
  if (err) return err;
  return l;
}

}  // namespace core::listener::socks
