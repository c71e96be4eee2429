/*
 * Runs a Hysteria server inside the test process. The constructor binds the loopback ports, layers
 * any disguise over them, starts the QUIC listener and spawns AcceptLoop; that spawns Serve for
 * each connection, which in turn spawns ServeStream for each stream after the first. The first
 * stream carries the hello and its answer, each later one a single TCP or UDP request. UDP
 * payloads travel as QUIC datagrams beside the streams, matched to sockets through a UdpState that
 * Serve and ServeStream share. Tasks run on ex_, while mu_ guards what the accessors read from
 * outside it. Stop must come from another thread, since it blocks on ex_.
 */
#include "tests/hysteria_server/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <map>
#include <stdexcept>

#include "core/common/net/endpoint.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp_conn.h"
#include "core/common/net/udp_conn.h"
#include "core/component/tls/test_certs.h"
#include "core/transport/hysteria/conns/udp/obfs.h"
#include "core/transport/hysteria/conns/wechat/wechat.h"
#include "core/transport/hysteria/core/client.h"
#include "core/tunnel/queue.h"

namespace core::test {

namespace hy = transport::hysteria;
namespace quic = transport::quic;
using udp = asio::ip::udp;

// Several UDP ports behind one QUIC endpoint: what any port receives is
// read here; answers leave through the first port (a hopping client reads
// every source).
class HysteriaServer::MultiPortConn final : public net::PacketConn,
                                            public std::enable_shared_from_this<MultiPortConn> {
 public:
  MultiPortConn(Executor ex, std::vector<net::PacketConnPtr> socks) : ex_(std::move(ex)), socks_(std::move(socks)) {}
  // Kept apart from the constructor because shared_from_this() needs a shared_ptr that already
  // owns the object. Each reading task holds such a pointer, so the object lives until its sockets
  // stop reading.
  void Start() {
    for (auto& s : socks_) {
      tasks_.SpawnFn(ex_, [self = shared_from_this(), s]() -> Task<void> {
        for (;;) {
          // A new buffer per datagram, since the last one was moved into the queue; 65535 bytes
          // hold any UDP payload.
          pool::Buffer b = pool::Buffer::New(65535);
          net::PacketResult r = co_await s->ReadFrom(b.FreeBytes());
          if (r.n > 0) {
            b.Extend(r.n);
            Item it{std::move(b), std::move(r.addr)};
            (void)self->queue_.TrySend(it);  // full: dropped
          }
          if (r.err) co_return;
        }
      });
    }
  }
  // Takes the next datagram from any port. One longer than p is cut: 1500 bytes read into 1200
  // lose the last 300. closed_ is tested after the wait, so datagrams still queued at Close are
  // not delivered.
  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override {
    auto it = co_await queue_.Receive();
    if (!it || closed_) co_return net::PacketResult{0, {}, ErrClosed};
    size_t n = std::min(p.size(), it->buf.Len());
    std::memcpy(p.data(), it->buf.Bytes().data(), n);
    co_return net::PacketResult{n, std::move(it->addr), {}};
  }
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    co_return co_await socks_[0]->WriteTo(p, addr);
  }
  // Only the first call does the work. closed_ is set before the empty item is queued, so the
  // reader it wakes returns ErrClosed instead of an empty datagram. If the queue is full, the
  // reader has an item to wake it anyway.
  Error Close() override {
    if (closed_.exchange(true)) return {};
    for (auto& s : socks_) (void)s->Close();  // teardown
    tasks_.Cancel();
    Item wake{};
    (void)queue_.TrySend(wake);  // a waiting reader sees the close
    return {};
  }
  // Deadlines are accepted without effect: a read waits for a datagram or for Close.
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  net::Addr LocalAddr() const override { return socks_[0]->LocalAddr(); }
  Executor GetExecutor() const override { return ex_; }

 private:
  struct Item {
    pool::Buffer buf;
    net::Addr addr;
  };
  Executor ex_;
  std::vector<net::PacketConnPtr> socks_;
  tunnel::BoundedQueue<Item> queue_{1024};
  std::atomic<bool> closed_{false};
  TaskGroup tasks_{"hysteria test server ports"};
};

// Throws std::runtime_error when the certificate or the listener fails, as a constructor has no
// Result to return.
HysteriaServer::HysteriaServer(Options options) : options_(std::move(options)) {
  ex_ = Runtime::Default().Worker(0);
  options_.quic.EnableDatagrams = true;
  std::vector<net::PacketConnPtr> socks;
  // Zero or a negative count still gives one port. Binding to port 0 lets the system choose, so
  // the number is noted before the socket is moved away.
  for (int i = 0; i < std::max(1, options_.ports); i++) {
    udp::socket s(ex_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    ports_.push_back(s.local_endpoint().port());
    net::PacketConnPtr pc = net::UdpConn::New(std::move(s));
    // The wrapper goes innermost, so a lossy path drops packets in their disguised form, as a real
    // network would.
    if (options_.wrap) pc = options_.wrap(pc);
    if (options_.wechat) {
      pc = hy::conns::wechat::NewObfsWeChatUDPConn(
          pc, options_.obfs ? options_.obfs : hy::obfs::NewDummyObfuscator());
    } else if (options_.obfs) {
      pc = hy::conns::udp::NewObfsUDPConn(pc, options_.obfs);
    }
    socks.push_back(pc);
  }
  net::PacketConnPtr pc = socks[0];
  if (socks.size() > 1) {
    auto multi = std::make_shared<MultiPortConn>(ex_, std::move(socks));
    multi->Start();
    pc = multi;
  }
  auto tls = options_.tls;
  if (!tls) {
    tls = std::make_shared<tls::Config>();
    // Static, so the PKI is made once and shared by all servers of the process that bring no TLS
    // config.
    static const tls::test::TestPKI pki = tls::test::MakePKI();
    auto kp = tls::X509KeyPair(pki.ChainPEM(), pki.leaf.key_pem);
    if (!kp.ok()) throw std::runtime_error(kp.error().Message());
    tls->Certificates.push_back(*kp);
    tls->NextProtos = {"hysteria"};
  }
  auto l = quic::Listen(pc, tls, options_.quic);
  if (!l.ok()) throw std::runtime_error(l.error().Message());
  listener_ = *l;
  tasks_.SpawnFn(ex_, [this]() -> Task<void> { co_await AcceptLoop(); });
}

HysteriaServer::~HysteriaServer() { Stop(); }

// A second call, such as the destructor's after an explicit Stop, returns at once. Closing the
// listener ends AcceptLoop and dropping the connections fails their pending reads; the join then
// makes sure no task still uses this.
void HysteriaServer::Stop() {
  if (!listener_) return;
  (void)listener_->Close();  // teardown
  DropConnections();
  tasks_.Cancel();
  (void)BlockOn(ex_, tasks_.Join());
  listener_ = nullptr;
}

void HysteriaServer::DropConnections() {
  std::lock_guard lk(mu_);
  for (auto& c : conns_) c->CloseWithError(0x100, "");
  conns_.clear();
}

void HysteriaServer::SetReplyHost(std::string host) {
  std::lock_guard lk(mu_);
  reply_host_ = std::move(host);
}

std::vector<hy::clientHello> HysteriaServer::Hellos() {
  std::lock_guard lk(mu_);
  return hellos_;
}

std::vector<hy::clientRequest> HysteriaServer::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

// Counts hellos parsed, not open connections: one accepted and one refused client give 2, even
// after DropConnections.
int HysteriaServer::Connections() {
  std::lock_guard lk(mu_);
  return static_cast<int>(hellos_.size());
}

Task<void> HysteriaServer::AcceptLoop() {
  for (;;) {
    auto c = co_await listener_->Accept(nullptr);
    if (!c.ok()) co_return;
    {
      std::lock_guard lk(mu_);
      conns_.push_back(*c);
    }
    tasks_.SpawnFn(ex_, [this, conn = *c]() -> Task<void> { co_await Serve(conn); });
  }
}

namespace {

struct UdpSession {
  std::shared_ptr<udp::socket> sock;
};

// The UDP side of one client connection: sessions by number and the
// reassembly of what the client fragments. On the server's executor only.
struct UdpState {
  std::map<uint32_t, UdpSession> sessions;
  hy::defragger defrag;
  // Incremented before use, so the first session is 1; 0 is the number in TCP answers and
  // refusals.
  uint32_t next_id = 0;
};

// After a refusal: the answer ends the stream (FIN), and what the client
// still sends is read and dropped until it closes its side.
Task<void> EndRefused(net::Conn& s) {
  (void)s.CloseWrite();  // after the answer
  std::vector<uint8_t> sink(1024);
  for (;;) {
    IoResult r = co_await s.Read(sink);
    if (r.err) break;
  }
}

Task<Error> Respond(net::Conn& s, const hy::serverResponse& r) {
  auto b = hy::EncodeServerResponse(r);
  if (!b.ok()) co_return b.error();
  IoResult w = co_await s.Write(b->Bytes());
  co_return w.err;
}

}  // namespace

Task<void> HysteriaServer::Serve(quic::ConnectionPtr conn) {
  auto control = co_await conn->AcceptStream(nullptr);
  if (!control.ok()) co_return;
  hy::RecordReader reader(hy::ClientHelloSize);
  Error read_err = co_await reader.Read(**control);
  if (read_err) co_return;
  auto hello = hy::ParseClientHello(reader.Bytes());
  if (!hello.ok()) {
    conn->CloseWithError(hy::kCloseErrorCodeProtocol, "protocol error");
    co_return;
  }
  {
    std::lock_guard lk(mu_);
    // Recorded before the password is checked, so refused hellos show up too.
    hellos_.push_back(*hello);
  }
  const bool ok = std::string(hello->Auth.begin(), hello->Auth.end()) == options_.auth;
  auto reply = hy::EncodeServerHello(hy::serverHello{ok, options_.grant, ok ? "" : options_.refusal});
  IoResult w = co_await (*control)->Write(reply->Bytes());
  if (w.err || !ok) co_return;  // a refused client closes the connection itself

  // Shared, because the datagram task and the stream tasks can each outlast Serve.
  auto state = std::make_shared<UdpState>();
  tasks_.SpawnFn(ex_, [conn, state]() -> Task<void> {
    for (;;) {
      auto d = co_await conn->ReceiveDatagram(nullptr);
      if (!d.ok()) co_return;
      auto m = hy::ParseUDPMessage(*d);
      if (!m.ok()) continue;
      // Yields nothing until the last fragment of a message is in.
      auto whole = state->defrag.Feed(std::move(*m));
      if (!whole) continue;
      auto it = state->sessions.find(whole->SessionID);
      auto ip = IPAddr::Parse(whole->Host);
      // Datagrams for an unknown session, or with a host that is not an IP literal, are dropped
      // without an answer.
      if (it == state->sessions.end() || !ip.ok()) continue;
      udp::endpoint to(net::ToAsio(*ip), whole->Port);
      boost::system::error_code ec;
      // Passing ec keeps a failed send from throwing, which would end the task for every session;
      // only this datagram is lost.
      it->second.sock->send_to(asio::buffer(whole->Data), to, 0, ec);  // loopback: never blocks for long
    }
  });
  for (;;) {
    auto s = co_await conn->AcceptStream(nullptr);
    if (!s.ok()) co_return;
    tasks_.SpawnFn(ex_, [this, conn, s = *s, state]() -> Task<void> { co_await ServeStream(conn, s, state); });
  }
}

Task<void> HysteriaServer::ServeStream(quic::ConnectionPtr conn, quic::StreamPtr s, std::shared_ptr<void> udp_state) {
  // UdpState is local to this file, so the header passes it as void. The cast holds because Serve
  // passes nothing else.
  auto state = std::static_pointer_cast<UdpState>(udp_state);
  hy::RecordReader reader(hy::ClientRequestSize);
  Error read_err = co_await reader.Read(*s);
  if (read_err) co_return;
  auto req = hy::ParseClientRequest(reader.Bytes());
  if (!req.ok()) co_return;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(*req);
  }
  if (req->UDP) {
    const uint32_t id = ++state->next_id;
    auto sock = std::make_shared<udp::socket>(ex_);
    boost::system::error_code ec;
    // A dual-stack socket, so one session reaches both IPv4 and IPv6 targets.
    sock->open(udp::v6(), ec);
    sock->set_option(asio::ip::v6_only(false), ec);
    sock->bind(udp::endpoint(udp::v6(), 0), ec);
    if (ec) {
      hy::serverResponse no{false, 0, ec.message()};
      Error e = co_await Respond(*s, no);
      (void)e;  // refused either way
      co_return;
    }
    // Registered before the answer goes out, so a datagram sent right after it already finds the
    // session.
    state->sessions[id] = UdpSession{sock};
    hy::serverResponse yes{true, id, ""};
    Error e = co_await Respond(*s, yes);
    if (e) co_return;
    // Replies: each datagram the target sends back goes to the client.
    tasks_.SpawnFn(ex_, [this, conn, sock, id]() -> Task<void> {
      std::vector<uint8_t> buf(65535);
      for (;;) {
        udp::endpoint from;
        auto [ec2, n] = co_await sock->async_receive_from(asio::buffer(buf), from, kTuple);
        if (ec2) co_return;
        AddrPort ap = net::FromEndpoint(from);
        hy::udpMessage m;
        m.SessionID = id;
        m.Host = ap.Addr().Unmap().String();
        {
          std::lock_guard lk(mu_);
          // Looked up for each reply, so SetReplyHost also affects sessions already open.
          if (!reply_host_.empty()) m.Host = reply_host_;
        }
        m.Port = ap.Port();
        m.Data.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
        (void)hy::SendUDPMessage(*conn, std::move(m));  // unreliable, as the datagram itself
      }
    });
    // The session lasts as long as its stream.
    std::vector<uint8_t> sink(1024);
    for (;;) {
      IoResult r = co_await s->Read(sink);
      if (r.err) break;
    }
    // Closing the socket fails the pending receive, which ends the reply task; erasing the entry
    // makes later datagrams for this id drop.
    sock->close(ec);
    state->sessions.erase(id);
    (void)s->Close();  // the session is over
    co_return;
  }
  auto ip = IPAddr::Parse(req->Host);
  if (!ip.ok() || !ip->IsLoopback()) {
    hy::serverResponse no{false, 0, "only loopback targets"};
    Error e = co_await Respond(*s, no);
    (void)e;  // refused either way
    co_await EndRefused(*s);
    co_return;
  }
  asio::ip::tcp::socket sock(ex_);
  auto [ec] = co_await sock.async_connect(asio::ip::tcp::endpoint(net::ToAsio(*ip), req->Port), kTuple);
  if (ec) {
    hy::serverResponse no{false, 0, "connect failed: " + ec.message()};
    Error e = co_await Respond(*s, no);
    (void)e;  // refused either way
    co_await EndRefused(*s);
    co_return;
  }
  // Sent only once the target is connected, so the client learns of a failed connect from the
  // answer and not from a broken stream.
  hy::serverResponse yes{true, 0, ""};
  Error e = co_await Respond(*s, yes);
  if (e) co_return;
  net::ConnPtr target = net::TcpConn::New(std::move(sock));
  net::ConnPtr stream = s;
  co_await net::Relay(stream, target);
}

}  // namespace core::test
