/*
 * Serves Shadowsocks over TCP and UDP and feeds the tunnel's two queues. Listener::New picks the
 * cipher, opens the sockets and starts an acceptor per TCP socket and a ReadLoop task per UDP
 * socket. On TCP, HandleConn reads the target from the decrypted stream and queues the connection.
 * On UDP, ReadLoop splits a datagram with ParseDatagram and queues it as a packet, whose WriteBack
 * sends replies through the same socket. Close stops the acceptors first, then the UDP sockets,
 * then waits on the read tasks.
 */
#include "core/listener/shadowsocks/shadowsocks.h"

#include "core/adapter/inbound/inbound.h"
#include "core/common/net/packet/packet.h"
#include "core/common/net/tcp_conn.h"
#include "core/common/pool/buffer.h"
#include "core/common/runtime.h"
#include "core/listener/sing/sing.h"
#include "core/log/log.h"
#include "core/transport/socks5/socks5.h"

namespace core::listener::shadowsocks {

namespace inbound = adapter::inbound;
namespace socks5 = transport::socks5;

namespace {

// The SOCKS form of a reply's source: IPv4 (also mapped) type 1, other IPv6
// type 4, a name type 3.
socks5::Addr ParseAddrToSocksAddr(const net::Addr& a) {
  const net::Addr& raw = a.RawAddr();
  // Names are tested first, then IP addresses; an address that is neither comes back empty, which
  // WriteBack reports as invalid.
  if (raw.IsDomain()) return socks5::AddrFromHostPort(raw.Host(), raw.Port());
  if (raw.AddrPortValue().IsValid()) return socks5::AddrFromAddrPort(raw.AddrPortValue());
  return {};
}

// One received datagram as the tunnel sees it; replies go back through the
// cipher's datagram form to the sender.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(net::PacketConnPtr pc, net::Addr rAddr, pool::Buffer put, std::span<const uint8_t> payload)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), put_(std::move(put)), payload_(payload) {}

  // A view into put_, so it is good only until Drop, after which it is empty.
  std::span<const uint8_t> Data() const override { return payload_; }
  void Drop() override {
    put_.Release();
    payload_ = {};
  }
  // Returns the sender's address, the one WriteBack replies to; the listening socket's own address
  // is InAddr.
  net::Addr LocalAddr() const override { return rAddr_; }
  net::Addr InAddr() const override { return pc_->LocalAddr(); }

  Task<IoResult> WriteBack(std::span<const uint8_t> b, net::Addr from) override {
    if (!from.IsValid()) co_return IoResult{0, sing::ErrAddressInvalid};
    const socks5::Addr addr = ParseAddrToSocksAddr(from);
    if (addr.Empty()) co_return IoResult{0, sing::ErrAddressInvalid};
    // A reply carries its source in front of the data, in one datagram: an IPv4 source takes 7
    // bytes, so 100 bytes of data need a buffer of 107.
    pool::Buffer out = pool::Buffer::New(addr.Size() + b.size());
    out.Write(addr.Bytes());
    out.Write(b);
    IoResult w = co_await pc_->WriteTo(out.Bytes(), rAddr_);
    co_return w;
  }

 private:
  net::PacketConnPtr pc_;
  net::Addr rAddr_;
  pool::Buffer put_;
  std::span<const uint8_t> payload_;
};

}  // namespace

std::optional<Datagram> ParseDatagram(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  size_t n = 0;
  switch (b[0]) {
    case socks5::kAtypIPv4: n = 1 + 4 + 2; break;
    case socks5::kAtypIPv6: n = 1 + 16 + 2; break;
    case socks5::kAtypDomainName:
      // The length byte has to be there before it is read.
      if (b.size() < 2) return std::nullopt;
      // Type, length byte, name and port: an 11-byte name gives 1 + 1 + 11 + 2 = 15.
      n = 1 + 1 + size_t{b[1]} + 2;
      break;
    default: return std::nullopt;
  }
  // Guards first(n) and subspan(n), which are undefined past the end. A datagram of exactly n
  // bytes passes, with an empty payload.
  if (b.size() < n) return std::nullopt;
  const socks5::Addr split = socks5::Addr::FromBytes(b.first(n));
  if (split.Empty()) return std::nullopt;
  // A name that is an IP literal becomes that address.
  const socks5::Addr target = socks5::ParseAddr(split.String());
  if (target.Empty()) return std::nullopt;
  // The payload points into b, so the caller must keep those bytes alive.
  return Datagram{target, b.subspan(n)};
}

Task<void> HandleConn(net::ConnPtr conn, transport::shadowsocks::CipherPtr cipher, constant::TCPQueue tcpIn) {
  net::TCPKeepAlive(conn);
  net::ConnPtr c = cipher->StreamConn(conn);
  // Reads through the cipher's stream, so a wrong password shows up here, as a failed read or an
  // address that makes no sense.
  Result<socks5::Addr> target = co_await socks5::ReadAddr(*c);
  if (!target.ok()) {
    log::Debugln("[ShadowSocks] connection from {} refused: {}", conn->RemoteAddr().String(), target.error().Message());
    (void)c->Close();  // the request did not decrypt or named no target
    co_return;
  }
  // Passes on c, not conn: the tunnel must read decrypted bytes, starting right after the target.
  constant::ConnContextPtr ctx = inbound::NewSocket(*target, c, constant::Type::ShadowSocks);
  co_await tcpIn->Send(std::move(ctx));
}

Listener::Listener(Private, config::ShadowsocksServer config, transport::shadowsocks::CipherPtr cipher,
                   constant::TCPQueue tcpIn, constant::UDPQueue udpIn)
    : config_(std::move(config)), pickCipher_(std::move(cipher)), tcpIn_(std::move(tcpIn)), udpIn_(std::move(udpIn)) {}

Result<std::unique_ptr<Listener>> Listener::New(config::ShadowsocksServer config, constant::TCPQueue tcpIn,
                                                constant::UDPQueue udpIn) {
  // Comes before any socket is opened, so an unknown method fails without taking a port.
  Result<transport::shadowsocks::CipherPtr> cipher =
      transport::shadowsocks::PickCipher(config.Cipher, {}, config.Password);
  if (!cipher.ok()) return cipher.error();
  Result<inbound::MultiAddrSockets> sockets = inbound::OpenMultiAddr(config.Listen, config.Udp);
  if (!sockets.ok()) return sockets.error();
  // The config is moved only now, after Listen and Udp have been read from it.
  auto l = std::make_unique<Listener>(Private{}, std::move(config), *cipher, tcpIn, udpIn);
  for (const net::PacketConnPtr& s : sockets->udp) {
    auto u = std::make_shared<UDPListener>();
    // Set before the task starts, because ReadLoop uses packetConn at once.
    u->packetConn = (*cipher)->PacketConn(net::packet::NewEnhancePacketConn(s));
    l->udpListeners_.push_back(u);
    // The task uses a plain pointer to the listener, so it must have ended before the listener is
    // destroyed; Close sees to that.
    l->tasks_.SpawnFn(s->GetExecutor(), [self = l.get(), u]() -> Task<void> {
      Task<void> loop = self->ReadLoop(u);
      co_await std::move(loop);
    });
  }
  for (asio::ip::tcp::acceptor& a : sockets->tcp) {
    l->listeners_.push_back(net::Acceptor::Start(
        std::move(a),
        [cipher = *cipher, tcpIn](net::ConnPtr c) -> Task<void> { return HandleConn(std::move(c), cipher, tcpIn); },
        sockets->options));
  }
  return l;
}

Task<void> Listener::ReadLoop(std::shared_ptr<UDPListener> u) {
  for (;;) {
    net::WaitReadResult r = co_await u->packetConn->WaitReadFrom();
    if (r.err) {
      // Close sets this flag before it closes the socket, so the read that fails because of it
      // finds the flag set and ends the loop.
      if (u->closed.load()) co_return;
      continue;  // a datagram that did not decrypt, a stray ICMP error: read on
    }
    std::optional<Datagram> d = ParseDatagram(r.Data());
    if (!d) continue;  // dropped; the buffer goes back here
    const socks5::Addr target = d->target;
    // Points into r.buffer, which the next line moves into the packet; from then on the packet
    // keeps the bytes alive.
    const std::span<const uint8_t> payload = d->payload;
    auto p = std::make_shared<packet>(u->packetConn, r.addr, std::move(r.buffer), payload);
    constant::PacketAdapterPtr pa = inbound::NewPacket(target, std::move(p), constant::Type::ShadowSocks);
    co_await udpIn_->Send(std::move(pa));
  }
}

// TCP addresses come first, then the UDP ones, if any.
std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> out;
  for (const auto& a : listeners_) out.push_back(net::Addr::Tcp(a->Addr()));
  for (const auto& u : udpListeners_) out.push_back(u->packetConn->LocalAddr());
  return out;
}

Task<Error> Listener::Close() {
  closed_.store(true);
  for (std::unique_ptr<net::Acceptor>& a : listeners_) co_await a->Close();
  Error last;
  // An error does not stop the loop: the remaining sockets are closed too, and the last error is
  // the one returned.
  for (const std::shared_ptr<UDPListener>& u : udpListeners_) {
    u->closed.store(true);
    if (Error err = u->packetConn->Close()) last = err;
  }
  // Comes after the sockets are closed, so that pending reads have failed and the loops can
  // finish.
  co_await tasks_.Close();
  co_return last;
}

}  // namespace core::listener::shadowsocks
