// The system dialer and listener: one socket each, control hooks before
// connect/bind, the connect bounded by the context.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/common/hostport.h"
#include "core/common/net/endpoint.h"
#include "core/common/net/tcp_conn.h"
#include "core/common/net/udp_conn.h"
#include "core/component/dialer/bind.h"
#include "core/component/dialer/udp_stream_conn.h"

namespace core::dialer {

namespace {

// "<what> <network> <address>: <cause>". The address may carry an IPv6 zone
// chosen by a peer, so a "%w" in it must not be taken for the cause's place.
Error OpError(const std::string& what, const std::string& network, const std::string& address,
              const boost::system::error_code& ec) {
  std::string format = what + " " + network + " ";
  for (size_t i = 0; i < address.size(); ++i) {
    format += address[i];
    if (address[i] == '%' && i + 1 < address.size() && address[i + 1] == 'w') format += '!';
  }
  format += ": %w";
  return Error::Wrap(format, Error::FromCode(ec));
}

// Cancels the socket's pending operation when ctx ends, for its own lifetime.
template <class Socket>
class CancelOnDone {
 public:
  CancelOnDone(const ContextPtr& ctx, std::shared_ptr<Socket> sock) : ctx_(ctx) {
    Executor ex = sock->get_executor();
    id_ = ctx_->OnDone([sock, ex] {
      asio::dispatch(ex, [sock] {
        boost::system::error_code ec;
        sock->cancel(ec);
      });
    });
  }
  ~CancelOnDone() { ctx_->RemoveOnDone(id_); }
  CancelOnDone(const CancelOnDone&) = delete;
  CancelOnDone& operator=(const CancelOnDone&) = delete;

 private:
  ContextPtr ctx_;
  uint64_t id_;
};

template <class Protocol>
Protocol Family(const IPAddr& ip) {
  return ip.Is4() ? Protocol::v4() : Protocol::v6();
}

// Whether opening or binding an IPv6 socket failed because the system has no
// IPv6 (a kernel built or booted without it).
bool NoIPv6(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::address_family_not_supported || ec == errc::protocol_not_supported ||
         ec == errc::address_not_available;
}

// Opens an unconnected UDP socket for ip, runs the hook on it and binds it.
// *no_ipv6 tells whether an IPv6 socket failed for want of IPv6.
Result<net::PacketConnPtr> ListenUDP(const ControlFn& control, const ContextPtr& ctx, const Executor& ex,
                                     const std::string& network, const IPAddr& ip, uint16_t port,
                                     const std::string& hook_address, bool* no_ipv6) {
  const std::string label = ip.Is4() ? "udp4" : "udp6";
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  auto failed = [&] {
    *no_ipv6 = ip.Is6() && NoIPv6(ec);
    return OpError("listen", label, hook_address, ec);
  };
  sock.open(Family<asio::ip::udp>(ip), ec);
  if (ec) return failed();
  if (ip.Is6()) sock.set_option(asio::ip::v6_only(network == "udp6"), ec);
  if (control) {
    if (Error e = control(ctx, label, hook_address, sock.native_handle())) return e;
  }
  sock.bind(net::ToEndpoint<asio::ip::udp::endpoint>(AddrPort(ip, port)), ec);
  if (ec) return failed();
  return net::PacketConnPtr(net::UdpConn::New(std::move(sock)));
}

}  // namespace

Task<Result<net::ConnPtr>> SysDialer::DialContext(ContextPtr ctx, std::string network, std::string address,
                                                  std::span<const uint8_t> early_data) const {
  if (!ctx) ctx = Context::Background();
  if (Error e = ctx->Err()) co_return e;
  auto ap = AddrPort::Parse(address);
  if (!ap.ok()) co_return ap.error();
  const bool tcp = network.starts_with("tcp");
  if (!tcp && !network.starts_with("udp")) co_return Error::New("dial " + network + ": unknown network");
  const std::string label = std::string(tcp ? "tcp" : "udp") + (ap->Addr().Is4() ? "4" : "6");
  Executor ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;

  if (!tcp) {
    auto sock = std::make_shared<asio::ip::udp::socket>(ex);
    sock->open(Family<asio::ip::udp>(ap->Addr()), ec);
    if (ec) co_return OpError("dial", label, address, ec);
    if (Control) {
      if (Error e = Control(ctx, label, address, sock->native_handle())) co_return e;
    }
    sock->connect(net::ToEndpoint<asio::ip::udp::endpoint>(*ap), ec);  // no packet leaves: never blocks
    if (ec) co_return OpError("dial", label, address, ec);
    co_return net::ConnPtr(UdpStreamConn::New(std::move(*sock)));
  }

  auto sock = std::make_shared<asio::ip::tcp::socket>(ex);
  sock->open(Family<asio::ip::tcp>(ap->Addr()), ec);
  if (ec) co_return OpError("dial", label, address, ec);
  // Multiplexed transports write small frames and wait for the answer: with
  // Nagle they stall behind a peer's delayed ACK. Set before the hooks, so a
  // hook may still turn it off; a refusal leaves an ordinary socket.
  sock->set_option(asio::ip::tcp::no_delay(true), ec);
  if (Control) {
    if (Error e = Control(ctx, label, address, sock->native_handle())) co_return e;
  }
  if (FastOpen) {
    // connect() then returns at once and the first write sends SYN + data.
    // Where the kernel refuses the option this is an ordinary connect.
    const int on = 1;
    setsockopt(sock->native_handle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof(on));
  }
  {
    CancelOnDone<asio::ip::tcp::socket> guard(ctx, sock);
    if (Error e = ctx->Err()) co_return e;
    auto [cec] = co_await sock->async_connect(net::ToEndpoint<asio::ip::tcp::endpoint>(*ap), kTuple);
    if (!cec && !early_data.empty()) {
      auto [wec, n] = co_await asio::async_write(*sock, asio::buffer(early_data.data(), early_data.size()), kTuple);
      (void)n;
      cec = wec;
    }
    if (cec) {
      if (Error e = ctx->Err()) co_return e;
      co_return OpError("dial", label, address, cec);
    }
  }
  co_return net::ConnPtr(net::TcpConn::New(std::move(*sock)));
}

Task<Result<net::PacketConnPtr>> ListenConfig::ListenPacket(ContextPtr ctx, std::string network,
                                                            std::string address) const {
  if (!ctx) ctx = Context::Background();
  if (network != "udp" && network != "udp4" && network != "udp6") {
    co_return Error::New("listen " + network + ": unknown network");
  }
  std::string host, port_text = "0";
  if (!address.empty()) {
    auto hp = SplitHostPort(address);
    if (!hp.ok()) co_return hp.error();
    host = hp->first;
    if (!hp->second.empty()) port_text = hp->second;
  }
  auto port = ParsePort(port_text);
  if (!port.ok()) co_return port.error();
  IPAddr ip;
  if (host.empty()) {
    // No IP: a wildcard socket, dual-stack unless IPv4 was asked for.
    ip = network == "udp4" ? IPAddr::V4(0, 0, 0, 0) : IPAddr::ParseOrUnset("::");
  } else {
    ip = IPAddr::ParseOrUnset(host);
    if (!ip.IsValid()) co_return Error::New("listen " + network + " " + address + ": host is not an IP address");
    if (network == "udp4" && ip.Is4In6()) ip = ip.Unmap();
  }
  const std::string hook_address = host.empty() ? ":" + std::to_string(*port) : JoinHostPort(host, *port);
  Executor ex = co_await asio::this_coro::executor;
  bool no_ipv6 = false;
  auto pc = ListenUDP(Control, ctx, ex, network, ip, *port, hook_address, &no_ipv6);
  if (!pc.ok() && no_ipv6 && host.empty() && network == "udp") {
    // The dual-stack wildcard needs IPv6; without it, an IPv4 socket serves.
    pc = ListenUDP(Control, ctx, ex, network, IPAddr::V4(0, 0, 0, 0), *port, hook_address, &no_ipv6);
  }
  co_return pc;
}

}  // namespace core::dialer
