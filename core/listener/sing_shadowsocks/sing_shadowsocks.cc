/*
 * Opens a Shadowsocks inbound on one of two servers, picked by the exact spelling of the cipher.
 * For a listed method, New joins handler, bridge, service and sockets; TCP connections then reach
 * the service through HandleConn and datagrams through one ReadLoop per UDP socket. The service
 * calls back into Bridge, which recasts the metadata for the sing handler. Any other method is
 * wrapped in Older. Close sets closed_ before it shuts the sockets, since a read loop tells the
 * end from a passing error by that flag alone.
 */
#include "core/listener/sing_shadowsocks/sing_shadowsocks.h"

#include "core/common/net/tcp_conn.h"
#include "core/component/http/url.h"
#include "core/listener/shadowsocks/shadowsocks.h"
#include "core/listener/sing/sing.h"
#include "core/log/log.h"

namespace core::listener::sing_shadowsocks {

namespace inbound = adapter::inbound;
namespace service = transport::shadowsocks::service;
namespace socks5 = transport::socks5;

namespace {

sing::Socksaddr ToSocksaddr(const socks5::Addr& a) {
  // A domain target keeps its name, so example.com:80 goes on unresolved; an IP target becomes an
  // address and port, and one that yields no address becomes an empty Socksaddr.
  if (a.Type() == socks5::kAtypDomainName) return sing::Socksaddr::FromHostPort(a.Host(), a.Port());
  std::optional<AddrPort> ap = a.UDPAddr();
  return ap ? sing::Socksaddr::FromAddrPort(*ap) : sing::Socksaddr();
}

sing::Metadata ToBridge(const service::Metadata& m) {
  sing::Metadata out;
  out.Protocol = m.Protocol;
  out.Source = sing::Socksaddr::FromAddrPort(m.Source.RawAddr().AddrPortValue());
  out.Destination = ToSocksaddr(m.Destination);
  return out;
}

// The service's connections and flows, handed to the bridge.
class Bridge final : public service::Handler {
 public:
  explicit Bridge(sing::ListenerHandler h) : h_(std::move(h)) {}

  Task<Error> NewConnection(ContextPtr ctx, net::ConnPtr conn, service::Metadata metadata) override {
    return h_.NewConnection(std::move(ctx), std::move(conn), ToBridge(metadata));
  }
  Task<Error> NewPacketConnection(ContextPtr ctx, net::PacketConnPtr conn, service::Metadata metadata) override {
    return h_.NewPacketConnection(std::move(ctx), std::move(conn), ToBridge(metadata));
  }
  void NewError(const ContextPtr& ctx, const Error& err) override { h_.NewError(ctx, err); }

 private:
  sing::ListenerHandler h_;
};

// Being listed only picks the service and does not promise that it knows the method:
// aes-128-gcm-siv goes there and New returns the service's "unknown method" error, with no second
// try on the older server.
const char* const kServiceMethods[] = {
    "none", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "rabbit128-poly1305", "aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l", "aegis-256", "aez-384",
    "deoxys-ii-256-128", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm", "2022-blake3-aes-128-gcm",
    "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"};

bool ServiceMethod(std::string_view method) {
  for (const char* m : kServiceMethods) {
    if (method == m) return true;
  }
  return false;
}

// The older server as a listener of this package's kind.
class Older final : public constant::MultiAddrListener {
 public:
  explicit Older(std::unique_ptr<shadowsocks::Listener> l) : l_(std::move(l)) {}
  std::vector<net::Addr> AddrList() const override { return l_->AddrList(); }
  Task<Error> Close() override { return l_->Close(); }
  std::string Config() const override { return l_->Config(); }

 private:
  std::unique_ptr<shadowsocks::Listener> l_;
};

}  // namespace

Result<std::unique_ptr<constant::MultiAddrListener>> New(config::ShadowsocksServer config, constant::TCPQueue tcpIn,
                                                          constant::UDPQueue udpIn, inbound::Additions additions) {
  if (!ServiceMethod(config.Cipher)) {
    Result<std::unique_ptr<shadowsocks::Listener>> l =
        shadowsocks::Listener::New(std::move(config), std::move(tcpIn), std::move(udpIn));
    if (!l.ok()) return l.error();
    return std::unique_ptr<constant::MultiAddrListener>(std::make_unique<Older>(std::move(*l)));
  }
  sing::ListenerHandler h;
  h.TcpIn = std::move(tcpIn);
  h.UdpIn = std::move(udpIn);
  h.Type = constant::Type::ShadowSocks;
  h.Additions = inbound::AdditionsOrDefault(std::move(additions), "DEFAULT-SHADOWSOCKS");

  // The listener is made before the service because the options point at its tasks_; as it lives
  // on the heap, that address still holds after the unique_ptr is moved out to the caller.
  auto l = std::make_unique<Listener>(Listener::Private{});
  service::Options o;
  o.handler = std::make_shared<Bridge>(std::move(h));
  o.tasks = &l->tasks_;
  o.udp_timeout = service::kUDPTimeout;
  // A bad method or key ends New here, before a port is bound. Cipher, Password and then Listen
  // are read from config, so it moves into config_ only after the sockets are open.
  Result<service::ServicePtr> s = service::New(config.Cipher, config.Password, std::move(o));
  if (!s.ok()) return s.error();
  l->service_ = *s;

  Result<inbound::MultiAddrSockets> sockets = inbound::OpenMultiAddr(config.Listen, config.Udp);
  if (!sockets.ok()) return sockets.error();
  l->config_ = std::move(config);
  for (const net::PacketConnPtr& pc : sockets->udp) {
    l->udpListeners_.push_back(pc);
    // The loop reads closed_ and service_ through a bare pointer, so the listener has to outlive
    // it; Close shuts the sockets first and then awaits tasks_.
    l->tasks_.SpawnFn(pc->GetExecutor(), [self = l.get(), pc]() -> Task<void> {
      Task<void> loop = self->ReadLoop(pc);
      co_await std::move(loop);
    });
  }
  for (asio::ip::tcp::acceptor& a : sockets->tcp) {
    l->listeners_.push_back(net::Acceptor::Start(
        std::move(a),
        [service = l->service_](net::ConnPtr c) -> Task<void> { return Listener::HandleConn(std::move(c), service); },
        sockets->options));
  }
  return std::unique_ptr<constant::MultiAddrListener>(std::move(l));
}

Task<void> Listener::HandleConn(net::ConnPtr conn, service::ServicePtr service) {
  net::TCPKeepAlive(conn);
  ContextPtr ctx = sing::WithAdditions(Context::Background(), {});
  service::Metadata md;
  // Stored before the call so that the log can name the peer afterwards. conn is passed on as a
  // copy, because it is still needed here to close it on an error.
  md.Source = conn->RemoteAddr();
  Error err = co_await service->NewConnection(ctx, conn, md);
  if (err) {
    log::Debugln("[ShadowSocks] connection from {} ended: {}", md.Source.String(), err.Message());
    (void)conn->Close();  // refused or failed: the connection ends here
  }
}

Task<void> Listener::ReadLoop(net::PacketConnPtr pc) {
  ContextPtr ctx = sing::WithAdditions(Context::Background(), {});
  for (;;) {
    net::WaitReadResult r = co_await pc->WaitReadFrom();
    if (r.err) {
      if (closed_.load()) co_return;
      continue;  // a stray ICMP error and the like: read on
    }
    if (r.buffer.IsNull()) continue;
    (void)service_->NewPacket(ctx, pc, std::move(r.buffer), r.addr);  // a datagram that does not decode is dropped
  }
}

std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> out;
  for (const auto& a : listeners_) out.push_back(net::Addr::Tcp(a->Addr()));
  for (const auto& pc : udpListeners_) out.push_back(pc->LocalAddr());
  return out;
}

Task<Error> Listener::Close() {
  closed_.store(true);
  for (std::unique_ptr<net::Acceptor>& a : listeners_) co_await a->Close();
  // A UDP socket that fails to close does not stop the rest: the last such error is returned, and
  // closing the acceptors adds none to it.
  Error last;
  for (const net::PacketConnPtr& pc : udpListeners_) {
    if (Error err = pc->Close()) last = err;
  }
  service_->Close();
  co_await tasks_.Close();
  co_return last;
}

Result<SSURL> ParseSSURL(std::string_view text) {
  Result<http::URL> u = http::ParseURL(text);
  if (!u.ok()) return u.error();
  SSURL out;
  // Host carries the port and the IPv6 brackets too, as in "[::]:8388".
  out.addr = u->Host;
  if (u->HasUser) {
    out.cipher = u->User;
    out.password = u->Password;
  }
  return out;
}

}  // namespace core::listener::sing_shadowsocks
