/*
 * Serves multiplexed connections for tests: a connection opens with a session request that picks
 * the framing and optional padding, then carries streams that each open with a request of their
 * own. Serve reads the session request, builds the session and hands accepted streams to
 * ServeStream as tasks in tasks_. ServeStream answers with a status, then relays to a TCP
 * connection or carries datagrams to and from a loopback UDP socket. mu_ guards conns_ and
 * closing_, through which the destructor ends connections still being served.
 */
#include "tests/mux_server/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <map>

#include <boost/asio/ip/udp.hpp>

#include "core/common/net/full_reader.h"
#include "core/common/net/relay.h"
#include "core/common/net/udp_conn.h"
#include "core/transport/mux/padding.h"
#include "core/transport/mux/request.h"

namespace core::test::mux {

namespace tm = core::transport::mux;
namespace socks5 = core::transport::socks5;

namespace {

// Reads a prefix-parsed piece exactly: parse says how many bytes it still needs.
template <class Parse>
Task<Error> ReadPiece(net::Conn& c, std::vector<uint8_t>& buf, Parse parse) {
  // The first pass parses whatever buf holds, so callers start with it empty. Reading only the
  // missing bytes leaves what follows in the connection for the next reader; the finished piece
  // stays in buf, and callers parse it again for its fields.
  for (;;) {
    auto p = parse(std::span<const uint8_t>(buf));
    if (p.err) co_return p.err;
    if (p.need == 0) co_return Error();
    const size_t at = buf.size();
    buf.resize(at + p.need);
    Error e = co_await net::ReadFull(c, std::span(buf).subspan(at));
    if (e) co_return e;
  }
}

net::Addr NetUdp(const socks5::Addr& a) {
  std::optional<AddrPort> ap = a.UDPAddr();
  return ap ? net::Addr::Udp(*ap) : net::Addr();
}

}  // namespace

Server::Server()
    : accept_(std::make_unique<AcceptServer>([this](net::ConnPtr c) { return Serve(std::move(c)); })) {}

Server::~Server() {
  std::vector<net::ConnPtr> conns;
  {
    std::lock_guard lk(mu_);
    // Set under the same lock as the swap: a handler has either put its connection in the list
    // closed below, or sees closing_ and closes it itself.
    closing_ = true;
    conns.swap(conns_);
  }
  for (const net::ConnPtr& c : conns) (void)c->Close();
  accept_.reset();  // waits for the connection handlers
  // Comes after the handlers have ended, since they spawn stream tasks into tasks_.
  BlockOn(tasks_.Close());
}

Task<void> Server::Serve(net::ConnPtr conn) {
  if (int fd = conn->NativeHandle(); fd >= 0) {
    int one = 1;  // small frames (status, window updates) must not wait for an ACK
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  connections++;
  open++;
  // Lowers the count on every way out of Serve, early returns included.
  struct Open {
    Server* s;
    ~Open() { s->open--; }
  } counted{this};
  {
    std::lock_guard lk(mu_);
    if (closing_) {
      (void)conn->Close();
      co_return;
    }
    conns_.push_back(conn);
  }
  std::vector<uint8_t> pre;
  Error err = co_await ReadPiece(*conn, pre, tm::ParseSessionRequest);
  if (err) {
    (void)conn->Close();
    co_return;
  }
  const tm::SessionRequest req = tm::ParseSessionRequest(pre).request;
  last_protocol = static_cast<int>(req.protocol);
  net::ConnPtr c = conn;
  if (req.padding) {
    padded++;
    // conns_ keeps the unwrapped connection, while the session reads and writes through this
    // wrapper.
    c = std::make_shared<tm::PaddingConn>(conn);
  }
  tm::SessionPtr session;
  if (req.protocol == tm::Protocol::kH2Mux) {
    session = tm::NewH2MuxServerSession(c);
  } else {
    tm::SessionOptions so;
    so.KeepAliveInterval = std::chrono::nanoseconds(0);
    const tm::Framing framing = req.protocol == tm::Protocol::kSmux ? tm::Framing::kSmux : tm::Framing::kYamux;
    session = tm::NewFramedSession(c, framing, false, tasks_, so);
  }
  const Executor ex = c->GetExecutor();
  for (;;) {
    Result<net::ConnPtr> s = co_await session->Accept();
    if (!s.ok()) break;
    net::ConnPtr stream = *s;
    tasks_.SpawnFn(ex, [this, stream]() -> Task<void> { co_await ServeStream(stream); });
  }
  co_await session->Shutdown();
}

Task<void> Server::ServeStream(net::ConnPtr stream) {
  std::vector<uint8_t> buf;
  Error err = co_await ReadPiece(*stream, buf, tm::ParseStreamRequest);
  if (err) {
    (void)stream->Close();
    co_return;
  }
  const tm::StreamRequest req = tm::ParseStreamRequest(buf).request;
  streams++;
  std::vector<uint8_t> status;
  // Checked before the TCP/UDP split, so a refusal covers both.
  if (refuse.count(req.destination.String())) {
    tm::AppendStatus(status, refuse_message);
    (void)co_await stream->Write(status);
    (void)stream->CloseWrite();
    // Wait for the client to go, so the status is read before the stream ends.
    std::vector<uint8_t> sink(4096);
    for (;;) {
      IoResult r = co_await stream->Read(sink);
      if (r.err) break;
    }
    (void)stream->Close();
    co_return;
  }
  if (!req.udp) {
    std::optional<AddrPort> ap = req.destination.UDPAddr();
    // Stays an error when the destination has no IP address, so that case and a failed dial share
    // the reply below.
    Result<net::ConnPtr> remote = Error::New("not an IP destination");
    if (ap) remote = co_await DialLoopback(ap->Port());
    if (!remote.ok()) {
      tm::AppendStatus(status, remote.error().Message());
      (void)co_await stream->Write(status);
      (void)stream->Close();
      co_return;
    }
    tm::AppendStatus(status, "");
    IoResult w = co_await stream->Write(status);
    if (w.err) {
      (void)stream->Close();
      (void)(*remote)->Close();
      co_return;
    }
    co_await net::Relay(stream, *remote);
    co_return;
  }
  udp_streams++;
  asio::ip::udp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.open(asio::ip::udp::v4(), ec);
  // Port 0 lets the system pick a free one; bind is skipped after a failed open, so ec keeps the
  // first error.
  if (!ec) sock.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (ec) {
    tm::AppendStatus(status, ec.message());
    (void)co_await stream->Write(status);
    (void)stream->Close();
    co_return;
  }
  std::shared_ptr<net::UdpConn> udp = net::UdpConn::New(std::move(sock));
  tm::AppendStatus(status, "");
  (void)co_await stream->Write(status);
  const Executor ex = stream->GetExecutor();
  // Replies travel in this task and requests in the loop below. Whichever ends first closes the
  // stream, the loop also the socket, which makes the other's pending read fail.
  tasks_.SpawnFn(ex, [stream, udp]() -> Task<void> {
    std::vector<uint8_t> in(65535), out;
    for (;;) {
      net::PacketResult r = co_await udp->ReadFrom(in);
      if (r.err) break;
      const socks5::Addr from = socks5::AddrFromAddrPort(r.addr.AddrPortValue());
      out.clear();
      if (tm::AppendDatagram(out, &from, std::span(in).first(r.n))) break;
      IoResult w = co_await stream->Write(out);
      if (w.err) break;
    }
    (void)stream->Close();
  });
  std::vector<uint8_t> dgram;
  for (;;) {
    // Without this, ReadPiece would find the previous datagram still complete and return it again
    // without reading.
    dgram.clear();
    Error e = co_await ReadPiece(*stream, dgram, [](std::span<const uint8_t> b) { return tm::ParseDatagram(b, true); });
    if (e) break;
    const tm::DatagramPrefix d = tm::ParseDatagram(dgram, true);
    const net::Addr to = NetUdp(d.addr);
    // The whole datagram has been read by now, so skipping it leaves the stream at the start of
    // the next.
    if (!to.IsValid()) continue;  // only IP destinations in tests
    (void)co_await udp->WriteTo(d.payload, to);
  }
  (void)udp->Close();
  (void)stream->Close();
}

}  // namespace core::test::mux
