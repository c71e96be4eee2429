// Our version 5 client against our TUIC server on loopback: relays, the
// authentication outcomes and their close codes, UDP in both relay modes,
// the stream limit and its 5-second release, the client's close and its
// reconnect after a network error, the reply path after a Dissociate, and
// bounded transfers through a lossy path with each congestion controller.
#include "core/transport/tuic/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/common/utils/uuid.h"
#include "core/testing/fake_clock.h"
#include "core/transport/quic/lossy_packet_conn.h"
#include "core/transport/tuic/common/test_quic.h"
#include "core/transport/tuic/tuic.h"
#include "core/transport/tuic/v4/client.h"
#include "core/transport/tuic/v4/protocol.h"
#include "core/transport/tuic/v5/client.h"
#include "core/transport/tuic/v5/protocol.h"

namespace core::transport::tuic {
namespace tuic_server_test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using quic::test_tls::ClientTls;
using quic::test_tls::ServerTls;

constexpr auto kWait = 60s;  // bound of every wait in these tests

const std::array<uint8_t, 16> kUuid = utils::UUID::FromString("6ba7b810-9dad-11d1-80b4-00c04fd430c8")->Bytes();
constexpr const char* kPassword = "correct horse";
// The plain text; both ends run it through GenTKN, so the server option and the client options
// hold the hashed form and must start from this same string.
constexpr const char* kToken = "battery staple";

// Folds each byte into h by xor and then a multiply that wraps at 64 bits. The state depends on
// byte order but not on how the bytes were split, so a stream hashed read by read ends with the
// same value as one pass over the whole buffer. An empty span returns h unchanged.
uint64_t Fnv(uint64_t h, std::span<const uint8_t> p) {
  for (uint8_t b : p) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}
// The sink in HandleTcpFn and the round-trip helpers must all begin here, or equal data would give
// unequal hashes.
constexpr uint64_t kFnvStart = 0xcbf29ce484222325ULL;

// Test data whose byte at i depends on its position. The product repeats every 256 bytes, so i >>
// 12 adds one more for each 4096-byte block: byte 0 is 7 and byte 4096 is 8 when salt is 0. Blocks
// swapped or repeated within a mebibyte therefore change the hash. salt shifts the whole pattern
// to tell transfers apart.
Bytes Data(size_t n, uint8_t salt = 0) {
  Bytes v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 131 + 7 + (i >> 12) + salt);
  return v;
}

// Used by both ends. Datagrams must be on for the NATIVE relay mode and for the heartbeats and
// packets the raw peers pass to SendDatagram.
quic::Config TuicQuic() {
  quic::Config c;
  c.EnableDatagrams = true;
  return c;
}

// An addition can't be read directly, so each is applied in order to an empty Metadata and the
// user is read from the result. Without an addition that sets the user, the field keeps its
// default.
std::string InUser(const adapter::inbound::Additions& additions) {
  constant::Metadata m;
  for (const auto& a : additions) a.Apply(m);
  return m.InUser;
}

// Polls cond on the calling coroutine's executor, bounded by kWait.
Task<bool> Eventually(const std::function<bool()>& cond) {
  // cond is held by reference across suspensions, so the caller must keep the function object
  // alive until this returns. It runs on the caller's executor, and must take its own locks for
  // state that other workers change.
  Executor ex = co_await asio::this_coro::executor;
  auto until = std::chrono::steady_clock::now() + kWait;
  // The condition is tested before the clock, so one that already holds returns at once. Waiting
  // on the timer rather than spinning lets other coroutines on this executor run, often the very
  // ones that make the condition true.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    asio::steady_timer t(ex, 5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// g++ 12 destroys temporaries with destructors inside a co_await expression
// twice: the dials below take only trivially destructible arguments.
Task<Result<net::ConnPtr>> DialVia(Client* client, const char* host, uint16_t port, const DialFunc* dial) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = host;
  m->DstPort = port;
  ContextPtr none;
  constant::DialerPtr no_dialer;
  // The caller passes a pointer, which is trivially destructible; the copy made here lives in this
  // coroutine's frame for the whole dial. The pointed-to function must still exist when the
  // coroutine starts.
  DialFunc f = *dial;
  auto r = co_await client->DialContextWithDialer(none, m, no_dialer, f);
  co_return r;
}

Task<Result<net::PacketConnPtr>> ListenVia(Client* client, const DialFunc* dial) {
  // The metadata names no target, since a packet connection gets its destination with each
  // WriteTo.
  auto m = std::make_shared<constant::Metadata>();
  ContextPtr none;
  constant::DialerPtr no_dialer;
  DialFunc f = *dial;
  auto r = co_await client->ListenPacketWithDialer(none, m, no_dialer, f);
  co_return r;
}

// A TUIC server on loopback whose listener side echoes: TCP relays byte for
// byte, UDP packets back to the client as from their target.
struct HarnessOptions {
  // Wraps the UDP sockets of both ends, so data and acknowledgements alike cross the lossy path.
  bool lossy = false;
  // Given to the server and to the clients built by ClientOpt and ClientOptV4, since each end
  // controls its own sending.
  std::string cc;
  // Null leaves the server on the real clock. With a FakeClock the authentication timeout fires
  // when the test advances it.
  TimeSourcePtr server_clock;
  std::chrono::milliseconds auth_timeout = 30s;
  // When false, packets are recorded but not answered, which leaves the test to call WriteBack
  // itself.
  bool udp_echo = true;
  // TCP relays are drained and answered with their byte count and hash
  // (16 bytes) instead of echoed: half the traffic for bulk transfers.
  bool tcp_sink = false;
  // Version 4 served beside version 5 (token kToken).
  bool v4 = false;
  // The TCP callback fails (the client gets a failed Response).
  bool tcp_fail = false;
  // The TCP callback waits for this before it answers.
  std::shared_ptr<Event> tcp_gate;
  // The echo task writes this first, at once.
  std::string tcp_greeting;
};

// A server on worker 0 and the client side on worker 1, joined by loopback UDP. The server's
// callbacks run apart from the test body and record what they saw here, so tests read the vectors
// under mu and the counters as atomics. The callbacks and dial_fn capture this, so the object must
// stay where it was built and outlive every task; the destructor sees to the order.
struct Harness {
  using Options = HarnessOptions;

  Executor sex = Runtime::Default().Worker(0);
  Executor cex = Runtime::Default().Worker(1);
  Options opts;
  net::PacketConnPtr server_pc;
  std::shared_ptr<Server> server;
  TaskGroup tasks{"tuic test harness"};
  // Guards the four vectors that follow. It must not be held across a co_await, where the
  // coroutine could suspend and leave the other worker blocked.
  std::mutex mu;
  std::vector<std::string> tcp_targets, users;
  // Holding the packets keeps their reply path reachable after the callback has returned; tests
  // use it for a late WriteBack and to read LocalAddr.
  std::vector<std::shared_ptr<constant::UDPPacket>> udp_packets;
  std::vector<std::string> udp_targets;
  std::atomic<int> tcp_calls{0};
  // Counts calls of the dial function, not relays: several relays over one connection leave it at
  // 1, which is how tests show that a connection was reused.
  std::atomic<int> dials{0};
  quic::TransportPtr client_transport;
  DialFunc dial_fn;

  // Wrap returns a function, which is then applied to the socket. The server passes seed 1 and the
  // client transport seed 2, so the two ends don't share one seed.
  static net::PacketConnPtr Udp(const Executor& ex, bool lossy, uint32_t seed) {
    auto pc = test_quic::LoopbackUdp(ex);
    return lossy ? quic::LossyPacketConn::Wrap(0.02, 10ms, seed)(pc) : pc;
  }

  Harness() : Harness(Options()) {}
  explicit Harness(Options o) : opts(std::move(o)) {
    auto so = std::make_shared<ServerOption>();
    so->TlsConfig = ServerTls();
    so->QuicConfig = TuicQuic();
    so->Users[kUuid] = kPassword;
    // An empty token list leaves version 4 off, and StreamsOfVersionsNotServedAreClosed depends on
    // that default.
    if (opts.v4) so->Tokens.push_back(v4::GenTKN(kToken));
    so->CongestionController = opts.cc;
    so->AuthenticationTimeout = opts.auth_timeout;
    so->MaxUdpRelayPacketSize = 1200;
    // The returned Error decides the answer to the client: an empty one accepts the relay, another
    // refuses it. The relay itself must run as a separate task, because awaiting it here would
    // hold back the answer that a version 4 client may be waiting for before it sends anything.
    so->HandleTcpFn = [this](net::ConnPtr conn, socks5::Addr target,
                             adapter::inbound::Additions additions) -> Task<Error> {
      {
        // The inner scope releases the lock before the gate is awaited below.
        std::lock_guard lk(mu);
        tcp_targets.push_back(target.String());
        users.push_back(InUser(additions));
      }
      // Raised after the target is recorded and before the gate, so a test that sees the new count
      // knows that the target is in the vector and that the callback has got at least this far.
      tcp_calls++;
      if (opts.tcp_gate) co_await opts.tcp_gate->Wait();
      if (opts.tcp_fail) co_return Error::New("no route");
      if (opts.tcp_sink) {
        // conn is captured by value so that the relay keeps its own reference once the callback
        // has returned.
        tasks.SpawnFn(conn->GetExecutor(), [conn]() -> Task<void> {
          (void)conn->SetDeadline(std::chrono::steady_clock::now() + kWait);
          Bytes buf(64 * 1024);
          uint64_t n = 0, hash = kFnvStart;
          for (;;) {
            IoResult r = co_await conn->Read(buf);
            // Counted before the error is looked at, since a read may deliver the last bytes
            // together with the end of the stream. A read of 0 bytes changes neither the count nor
            // the hash.
            n += r.n;
            hash = Fnv(hash, std::span(buf).first(r.n));
            if (r.err) break;
          }
          uint8_t reply[16];
          // Both numbers go out with the high byte first, the count in bytes 0 to 7 and the hash
          // in 8 to 15. For 20 MiB, n is 0x01400000, so i = 4 shifts by 24 and writes 0x01, i = 5
          // writes 0x40, and the other count bytes are 0. UploadRoundTrip decodes the same layout.
          for (int i = 0; i < 8; i++) {
            reply[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
            reply[8 + i] = static_cast<uint8_t>(hash >> (56 - 8 * i));
          }
          (void)co_await conn->Write(reply);
          (void)conn->CloseWrite();
        });
        co_return Error();
      }
      // The greeting is copied into the closure, and is written before the first read so that the
      // client gets it without having sent anything.
      tasks.SpawnFn(conn->GetExecutor(), [conn, greeting = opts.tcp_greeting]() -> Task<void> {
        (void)conn->SetDeadline(std::chrono::steady_clock::now() + kWait);
        if (!greeting.empty()) (void)co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(greeting.data()), greeting.size()));
        Bytes buf(64 * 1024);
        for (;;) {
          IoResult r = co_await conn->Read(buf);
          // Data is echoed before r.err is examined; checking the error first would lose bytes
          // that arrive together with the end of the stream.
          if (r.n) {
            IoResult w = co_await conn->Write(std::span(buf).first(r.n));
            if (w.err) break;
          }
          if (r.err) {
            // A clean end from the client is answered by ending our own direction. Other errors
            // skip this and go straight to Close.
            if (r.err.Is(ErrEOF)) (void)conn->CloseWrite();
            break;
          }
        }
        (void)conn->Close();  // what was written still goes out
      });
      co_return Error();
    };
    // Records the packet before echoing it, so by the time a client has read its echo the packet,
    // target and user are already in the vectors.
    so->HandleUdpFn = [this](socks5::Addr target, std::shared_ptr<constant::UDPPacket> packet,
                             adapter::inbound::Additions additions) -> Task<Error> {
      {
        std::lock_guard lk(mu);
        udp_packets.push_back(packet);
        udp_targets.push_back(target.String());
        users.push_back(InUser(additions));
      }
      if (opts.udp_echo) {
        // The payload is copied so that the reply doesn't depend on the packet's own buffer while
        // WriteBack is suspended.
        Bytes data(packet->Data().begin(), packet->Data().end());
        net::Addr from = net::Addr::Udp(*target.UDPAddr());
        IoResult w = co_await packet->WriteBack(data, from);
        EXPECT_FALSE(w.err) << w.err.Message();
      }
      co_return Error();
    };
    // Kept as a member because the server only borrows it: it has to stay open until the server is
    // closed, and the destructor closes it afterwards.
    server_pc = Udp(sex, opts.lossy, 1);
    auto s = NewServer(so, server_pc, opts.server_clock);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    server = *s;
    // Serve runs until the listener ends, so it is a task of its own, with its own reference to
    // the server.
    tasks.SpawnFn(sex, [srv = server]() -> Task<void> { (void)co_await srv->Serve(); });
    auto t = quic::NewTransport(Udp(cex, opts.lossy, 2));
    EXPECT_TRUE(t.ok());
    client_transport = *t;
    // Stored as a member because DialVia and ListenVia take a pointer to it, which must stay valid
    // while they run.
    dial_fn = Dial();
  }

  // Order matters here. Closing the server ends Serve and its connections, which lets the relay
  // tasks finish; then the task group is closed, while the members its tasks use still exist. The
  // client transport and the borrowed socket go last, when nothing reads them any more.
  ~Harness() {
    // The lambda takes what it needs as parameters, which are copied into the coroutine frame.
    // Captures would stay in the lambda object, and the coroutine would depend on that object's
    // lifetime. The test bodies below follow the same form.
    BlockOn(sex, [](Harness* h) -> Task<void> {
      Error e = co_await h->server->Close();
      (void)e;
      co_await h->tasks.Close();
    }(this));
    (void)client_transport->Close();  // teardown
    (void)server_pc->Close();         // ours: the server leaves it open
  }

  // Hands out the one client transport each time, so a client that reconnects gets a new
  // connection on the same local socket.
  DialFunc Dial() {
    return [this](ContextPtr, constant::DialerPtr) -> Task<Result<std::pair<quic::TransportPtr, net::Addr>>> {
      dials++;
      co_return std::make_pair(client_transport, server->Addr());
    };
  }

  // A new option object on each call, so a test can change fields before NewClient without
  // affecting other clients. The token matches the server's only if the harness was built with v4
  // set.
  std::shared_ptr<v4::ClientOption> ClientOptV4(UdpRelayMode mode = UdpRelayMode::NATIVE) {
    auto o = std::make_shared<v4::ClientOption>();
    o->TlsConfig = ClientTls();
    o->QuicConfig = TuicQuic();
    o->Token = v4::GenTKN(kToken);
    o->UdpRelayMode = mode;
    o->CongestionController = opts.cc;
    o->MaxUdpRelayPacketSize = 1200;
    return o;
  }

  // The version 5 counterpart of ClientOptV4. Its user and password are the pair the server holds,
  // and its packet limit of 1200 equals the server's, so UDP larger than that is split the same
  // way in both directions.
  std::shared_ptr<v5::ClientOption> ClientOpt(UdpRelayMode mode = UdpRelayMode::NATIVE) {
    auto o = std::make_shared<v5::ClientOption>();
    o->TlsConfig = ClientTls();
    o->QuicConfig = TuicQuic();
    o->Uuid = kUuid;
    o->Password = kPassword;
    o->UdpRelayMode = mode;
    o->CongestionController = opts.cc;
    o->MaxUdpRelayPacketSize = 1200;
    return o;
  }
};

constant::MetadataPtr To(std::string host, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  m->DstPort = port;
  return m;
}

// Writes data on conn while reading the echo; true when it all came back intact.
Task<bool> EchoRoundTrip(net::ConnPtr conn, const Bytes* data) {
  Executor ex = co_await asio::this_coro::executor;
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + kWait);
  // Writing and reading must overlap. The far end echoes as it reads, so a large write with nobody
  // reading the echo would fill the flow-control windows in both directions and stall until the
  // deadline.
  TaskGroup writer;
  writer.SpawnFn(ex, [conn, data]() -> Task<void> {
    IoResult w = co_await conn->Write(*data);
    EXPECT_FALSE(w.err) << w.err.Message();
  });
  uint64_t h = kFnvStart;
  size_t got = 0;
  Bytes buf(64 * 1024);
  // Ends on the byte count and not on the end of the stream, so the connection is left open for
  // the caller. A lost byte shows up as a deadline error instead of an endless wait.
  while (got < data->size()) {
    IoResult r = co_await conn->Read(buf);
    h = Fnv(h, std::span(buf).first(r.n));
    got += r.n;
    if (r.err) {
      ADD_FAILURE() << r.err.Message() << " after " << got << " bytes";
      break;
    }
  }
  // The writer reads through the data pointer, so it must finish before this returns and the
  // caller may free the buffer. This also holds after a failed read.
  co_await writer.Join();
  co_return got == data->size() && h == Fnv(kFnvStart, *data);
}

// Uploads data and ends the writing; true when the sink's count and hash
// match.
Task<bool> UploadRoundTrip(net::ConnPtr conn, const Bytes* data) {
  Executor ex = co_await asio::this_coro::executor;
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + kWait);
  TaskGroup writer;
  writer.SpawnFn(ex, [conn, data]() -> Task<void> {
    IoResult w = co_await conn->Write(*data);
    EXPECT_FALSE(w.err) << w.err.Message();
    // Ending the write side is what stops the sink's read loop and brings its reply; without it
    // both ends would wait until their deadlines.
    EXPECT_FALSE(conn->CloseWrite());
  });
  // Reads to the end with room beyond the expected 16 bytes, so a reply that is too long is caught
  // by the size check as well as one that is too short.
  Bytes got, buf(64);
  for (;;) {
    IoResult r = co_await conn->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) break;
  }
  co_await writer.Join();
  uint64_t n = 0, hash = 0;
  // The size test in the loop condition keeps the indexing in range: with any other length the
  // loop never runs, n and hash stay 0, and the result is false. Otherwise each step shifts in one
  // byte, so 00 00 00 00 01 40 00 00 becomes 20971520, the count for 20 MiB.
  for (size_t i = 0; i < 8 && got.size() == 16; i++) {
    n = n << 8 | got[i];
    hash = hash << 8 | got[8 + i];
  }
  EXPECT_EQ(got.size(), 16u);
  EXPECT_EQ(n, data->size());
  co_return got.size() == 16 && n == data->size() && hash == Fnv(kFnvStart, *data);
}

TEST(TuicServer, RelaysTenMiBAndNamesTheUser) {
  Harness h;
  auto client = v5::NewClient(h.ClientOpt(), false, nullptr);
  BlockOn(h.cex, [](Harness* h, std::shared_ptr<Client> client) -> Task<void> {
    auto c = co_await DialVia(client.get(), "example.com", 80, &h->dial_fn);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) co_return;
    // The returned connection holds its place in the client's count while it is open.
    EXPECT_EQ(client->OpenStreams(), 1);
    Bytes data = Data(10 << 20);
    bool ok = co_await EchoRoundTrip(*c, &data);
    EXPECT_TRUE(ok);
    (void)(*c)->Close();
  }(&h, client));
  // The callback filled these vectors on the server's worker, hence the lock even after BlockOn
  // has returned.
  std::lock_guard lk(h.mu);
  EXPECT_EQ(h.tcp_targets, std::vector<std::string>{"example.com:80"});
  EXPECT_EQ(h.users, std::vector<std::string>{utils::UUID(kUuid).String()});
  EXPECT_EQ(h.dials, 1);
}

// A raw version 5 peer: what our client would send, in an order of the
// test's choosing.
Task<Error> SendAuthenticate(quic::ConnectionPtr conn, std::array<uint8_t, 16> uuid, const char* password) {
  // The token is made from the connection as well as the user and password, so it has to be
  // generated anew for each connection.
  auto token = v5::GenToken(*conn, uuid, password);
  if (!token.ok()) co_return token.error();
  auto s = conn->OpenUniStream();
  if (!s.ok()) co_return s.error();
  quic::StreamPtr stream = *s;
  pool::Buffer b = v5::Encode(v5::NewAuthenticate(uuid, *token));
  IoResult w = co_await stream->Write(b.Bytes());
  if (w.err) co_return w.err;
  // Success here means the message was sent, not that it was accepted. With a wrong password this
  // still returns no error, and the refusal shows up as the server's close, which ClosedBy
  // reports.
  co_return stream->CloseWrite();
}

// Waits until the server closes conn and returns how.
Task<quic::CloseInfo> ClosedBy(quic::ConnectionPtr conn) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
  // AcceptStream is used as a wait: it fails once the connection is closed. Streams that do arrive
  // are dropped. The timeout ends the loop too, and then the returned state is that of a
  // connection still open, so callers must check the code or the flags.
  for (;;) {
    auto s = co_await conn->AcceptStream(ctx);
    if (!s.ok()) break;
  }
  cancel();
  co_return conn->Closed();
}

// Counts the tickets it keeps.
class CountingCache final : public quic::SessionCache {
 public:
  std::optional<std::string> Take(const std::string& server) override { return inner_->Take(server); }
  // The count rises after the inner cache has stored the state, so whoever sees puts above 0 can
  // rely on the entry having been handed over for the next dial.
  void Put(const std::string& server, std::string state) override {
    inner_->Put(server, std::move(state));
    puts++;
  }
  std::atomic<int> puts{0};

 private:
  std::shared_ptr<quic::SessionCache> inner_ = quic::NewLRUSessionCache(4);
};

TEST(TuicServer, AConnectBeforeTheAuthenticateOnAnEarlyDialWaitsThenRelays) {
  Harness h;
  BlockOn(h.cex, [](Harness* h) -> Task<void> {
    quic::Config cfg = TuicQuic();
    // The same config, and with it the same cache, serves both dials; the early dial finds its
    // ticket there.
    auto cache = std::make_shared<CountingCache>();
    cfg.SessionCache = cache;
    auto tls = ClientTls();
    net::Addr to = h->server->Addr();
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
    // The first connection leaves a session ticket.
    auto first = co_await h->client_transport->Dial(ctx, to, tls, cfg);
    EXPECT_TRUE(first.ok());
    if (!first.ok()) co_return;
    Error e = co_await SendAuthenticate(*first, kUuid, kPassword);
    EXPECT_FALSE(e);
    {
      // A named function object, because Eventually holds it by reference and because a temporary
      // inside the co_await expression would meet the g++ problem described above DialVia. The
      // ticket may arrive after Dial has returned, so it is polled for.
      std::function<bool()> cond = [cache] { return cache->puts > 0; };
      bool reached = co_await Eventually(cond);
      EXPECT_TRUE(reached);
    }
    // Comes back before the handshake is complete, which lets the Connect and its data go out as
    // early data. The Used0RTT check further down confirms that this happened, since otherwise the
    // test would pass without covering the early path.
    auto early = co_await h->client_transport->DialEarly(ctx, to, tls, cfg);
    cancel();
    EXPECT_TRUE(early.ok());
    if (!early.ok()) co_return;
    quic::ConnectionPtr conn = *early;
    auto s = conn->OpenStream();
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    quic::StreamPtr stream = *s;
    v5::Address target = v5::NewAddressAddrPort(*AddrPort::Parse("10.0.0.1:7"));
    // The Connect and 1000 bytes of payload go out before any Authenticate, so the server has to
    // keep both until the user is known.
    pool::Buffer connect = v5::Encode(v5::NewConnect(target));
    Bytes hello = Data(1000);
    IoResult w = co_await stream->Write(connect.Bytes());
    EXPECT_FALSE(w.err);
    w = co_await stream->Write(hello);
    EXPECT_FALSE(w.err);
    // Held while the connection is not authenticated.
    Error hs = co_await conn->HandshakeComplete();
    EXPECT_FALSE(hs);
    EXPECT_TRUE(conn->State().Used0RTT);
    Executor here = co_await asio::this_coro::executor;
    // That nothing happens can't be polled for, so the test gives the server a fixed 200 ms in
    // which a wrongly started relay would raise tcp_calls.
    asio::steady_timer t(here, 200ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(h->tcp_calls, 0);
    e = co_await SendAuthenticate(conn, kUuid, kPassword);
    EXPECT_FALSE(e);
    (void)stream->SetDeadline(std::chrono::steady_clock::now() + kWait);
    Bytes got(hello.size());
    size_t n = 0;
    // A read may return fewer bytes than asked for, so the loop fills got piece by piece. If it
    // stops early the remaining bytes stay 0 and the comparison fails.
    while (n < got.size()) {
      IoResult r = co_await stream->Read(std::span(got).subspan(n));
      n += r.n;
      if (r.err) break;
    }
    EXPECT_EQ(got, hello);
    EXPECT_EQ(h->tcp_calls, 1);
    conn->CloseWithError(0, "");
    (*first)->CloseWithError(0, "");
  }(&h));
}

TEST(TuicServer, AuthenticationOutcomesCloseWithTheirCodes) {
  // Drives the server's authentication timer alone; the waits in Eventually and ClosedBy still use
  // real time.
  auto clock = std::make_shared<test::FakeClock>();
  Harness::Options o;
  o.server_clock = clock;
  o.auth_timeout = 3s;
  Harness h(o);
  BlockOn(h.cex, [](Harness* h, std::shared_ptr<test::FakeClock> clock) -> Task<void> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
    net::Addr to = h->server->Addr();
    auto tls = ClientTls();
    quic::Config cfg = TuicQuic();

    // Wrong password, then an unknown user: "AuthenticationFailed".
    const std::vector<std::pair<std::array<uint8_t, 16>, const char*>> wrong = {
        {kUuid, "wrong"}, {utils::NewUUIDV4().Bytes(), kPassword}};
    for (const auto& [uuid, password] : wrong) {
      auto c = co_await h->client_transport->Dial(ctx, to, tls, cfg);
      EXPECT_TRUE(c.ok());
      if (!c.ok()) co_return;
      Error e = co_await SendAuthenticate(*c, uuid, password);
      EXPECT_FALSE(e);
      quic::CloseInfo info = co_await ClosedBy(*c);
      EXPECT_TRUE(info.application && info.remote);
      EXPECT_EQ(info.code, 0xfffffff1u);
      EXPECT_EQ(info.reason, "AuthenticationFailed");
    }

    // No Authenticate at all: "AuthenticationTimeout" once the timer fires.
    uint64_t armed = clock->SleepsStarted();
    auto c = co_await h->client_transport->Dial(ctx, to, tls, cfg);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) co_return;
    {
      std::function<bool()> cond = [clock, armed] { return clock->SleepsStarted() > armed; };
      bool reached = co_await Eventually(cond);
      EXPECT_TRUE(reached);
    }
    // Exactly the configured timeout, so the timer must fire at its limit and not need more.
    clock->Advance(3s);
    quic::CloseInfo info = co_await ClosedBy(*c);
    EXPECT_EQ(info.code, 0xfffffff2u);
    EXPECT_EQ(info.reason, "AuthenticationTimeout");

    // Authenticated before the timer: the timer closes nothing.
    armed = clock->SleepsStarted();
    auto ok = co_await h->client_transport->Dial(ctx, to, tls, cfg);
    EXPECT_TRUE(ok.ok());
    if (!ok.ok()) co_return;
    Error e = co_await SendAuthenticate(*ok, kUuid, kPassword);
    EXPECT_FALSE(e);
    {
      std::function<bool()> cond = [clock, armed] { return clock->SleepsStarted() > armed; };
      bool reached = co_await Eventually(cond);
      EXPECT_TRUE(reached);
    }
    // Let the Authenticate arrive: a stream relayed proves it.
    auto s = (*ok)->OpenStream();
    EXPECT_TRUE(s.ok());
    pool::Buffer connect = v5::Encode(v5::NewConnect(v5::NewAddressAddrPort(*AddrPort::Parse("10.0.0.1:7"))));
    IoResult w = co_await (*s)->Write(connect.Bytes());
    EXPECT_FALSE(w.err);
    {
      // No earlier connection in this test opened a relay, so a count of 1 can come from this
      // stream alone and shows that the server has accepted the user.
      std::function<bool()> cond = [h] { return h->tcp_calls == 1; };
      bool reached = co_await Eventually(cond);
      EXPECT_TRUE(reached);
    }
    clock->Advance(3s);
    {
      // Once no one sleeps on the clock, the timer has run out. Checking the connection before
      // that could pass merely because the timer had not woken yet.
      std::function<bool()> cond = [clock] { return clock->Sleepers() == 0; };
      bool reached = co_await Eventually(cond);
      EXPECT_TRUE(reached);
    }
    EXPECT_FALSE((*ok)->Closed().closed);
    (*ok)->CloseWithError(0, "");
    cancel();
  }(&h, clock));
}

TEST(TuicServer, UdpInBothRelayModes) {
  Harness h;
  struct Case {
    const char* name;
    UdpRelayMode mode;
    size_t size;
  };
  // 3000 bytes exceed the 1200 limit, so NATIVE needs at least three datagrams and the server must
  // put them together again. QUIC mode carries 60000 bytes on a stream, where that limit doesn't
  // split them.
  for (const Case& c : {Case{"NATIVE, fragmented at 1200", UdpRelayMode::NATIVE, 3000},
                        Case{"QUIC, one stream", UdpRelayMode::QUIC, 60000}}) {
    SCOPED_TRACE(c.name);
    // A client for each mode, while the harness is shared; that is why the checks below look at
    // the last recorded entry and not the first.
    auto client = v5::NewClient(h.ClientOpt(c.mode), true, nullptr);
    BlockOn(h.cex, [](Harness* h, std::shared_ptr<Client> client, size_t size) -> Task<void> {
      auto pc = co_await ListenVia(client.get(), &h->dial_fn);
      EXPECT_TRUE(pc.ok()) << pc.error().Message();
      if (!pc.ok()) co_return;
      Bytes data = Data(size, 3);
      net::Addr to = net::Addr::Udp(*AddrPort::Parse("1.2.3.4:53"));
      IoResult w = co_await (*pc)->WriteTo(data, to);
      EXPECT_FALSE(w.err) << w.err.Message();
      EXPECT_EQ(w.n, size);
      (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
      Bytes buf(65536);
      net::PacketResult r = co_await (*pc)->ReadFrom(buf);
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)), data);
      EXPECT_EQ(r.addr.String(), "1.2.3.4:53");
      (void)(*pc)->Close();
    }(&h, client, c.size));
    std::lock_guard lk(h.mu);
    ASSERT_FALSE(h.udp_packets.empty());
    // The callback must see one whole packet of the original size, never the single fragments.
    EXPECT_EQ(h.udp_packets.back()->Data().size(), c.size);
    EXPECT_EQ(h.udp_targets.back(), "1.2.3.4:53");
    EXPECT_EQ(h.users.back(), utils::UUID(kUuid).String());
    net::Addr src = h.udp_packets.back()->LocalAddr();
    EXPECT_EQ(src.Network(), "tuic");
    // rfind with position 0 can match nowhere but at the start, so a result of 0 means the address
    // begins with this prefix.
    EXPECT_EQ(src.String().rfind("tuic-", 0), 0u) << src.String();
  }
}

TEST(TuicServer, AReplyAfterTheClientDissociatedFails) {
  Harness::Options o;
  o.udp_echo = false;
  Harness h(o);
  auto client = v5::NewClient(h.ClientOpt(), true, nullptr);
  BlockOn(h.cex, [](Harness* h, std::shared_ptr<Client> client) -> Task<void> {
    auto pc = co_await ListenVia(client.get(), &h->dial_fn);
    EXPECT_TRUE(pc.ok());
    if (!pc.ok()) co_return;
    Bytes data = Data(100);
    net::Addr target = net::Addr::Udp(*AddrPort::Parse("1.2.3.4:53"));
    IoResult w = co_await (*pc)->WriteTo(data, target);
    EXPECT_FALSE(w.err);
    {
      std::function<bool()> cond = [h] {
      std::lock_guard lk(h->mu);
      return !h->udp_packets.empty();
    };
      bool reached = co_await Eventually(cond);
      EXPECT_TRUE(reached);
    }
    std::shared_ptr<constant::UDPPacket> packet;
    {
      std::lock_guard lk(h->mu);
      // The pointer is copied under the lock and the lock is released before WriteBack is awaited.
      packet = h->udp_packets[0];
    }
    net::Addr from = net::Addr::Udp(*AddrPort::Parse("1.2.3.4:53"));
    IoResult before = co_await packet->WriteBack(data, from);
    EXPECT_FALSE(before.err);
    EXPECT_EQ((*pc)->Close(), Error());
    EXPECT_EQ((*pc)->Close(), Error());  // once: the second sends nothing
    // The Dissociate arrives: the reply path closes itself.
    Error last;
    // Closing sends the Dissociate without waiting for the server, so the first replies may still
    // succeed. The loop retries for up to 2000 waits of 5 ms, about 10 seconds. If no reply fails,
    // last stays empty and the checks after the loop fail.
    for (int i = 0; i < 2000; i++) {
      IoResult r = co_await packet->WriteBack(data, from);
      if (r.err) {
        last = r.err;
        break;
      }
      Executor here = co_await asio::this_coro::executor;
      asio::steady_timer t(here, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(last.Is(ErrClosed)) << last.Message();
    EXPECT_EQ(last.Message(), "use of closed network connection");
  }(&h, client));
}

TEST(TuicServer, TheStreamLimitIsGivenBackFiveSecondsAfterTheClose) {
  Harness h;
  // Given to the client, whose release of a closed stream waits on it. The server keeps the real
  // clock.
  auto clock = std::make_shared<test::FakeClock>();
  auto opt = h.ClientOpt();
  // The dial that would bring the count up to the limit is refused, so a limit of 2 leaves room
  // for one open relay.
  opt->MaxOpenStreams = 2;
  auto client = v5::NewClient(opt, false, nullptr, clock);
  BlockOn(h.cex, [](Harness* h, std::shared_ptr<Client> client,
                    std::shared_ptr<test::FakeClock> clock) -> Task<void> {
    auto first = co_await DialVia(client.get(), "a.example", 1, &h->dial_fn);
    EXPECT_TRUE(first.ok());
    if (!first.ok()) co_return;
    auto refused = co_await DialVia(client.get(), "b.example", 2, &h->dial_fn);
    EXPECT_TRUE(refused.error().Is(ErrTooManyOpenStreams)) << refused.error().Message();
    // Still 1, so the refused dial gave back whatever it had counted.
    EXPECT_EQ(client->OpenStreams(), 1);
    (void)(*first)->Close();
    {
      // Close starts the release timer on its own schedule. Time may be advanced once it sleeps;
      // moving the clock earlier would not count towards its 5 seconds.
      std::function<bool()> cond = [clock] { return clock->Sleepers() == 1; };
      bool reached = co_await Eventually(cond);
      EXPECT_TRUE(reached);
    }
    // The closed relay is still counted while the timer runs, so its place is not free yet.
    auto still = co_await DialVia(client.get(), "b.example", 2, &h->dial_fn);
    EXPECT_TRUE(still.error().Is(ErrTooManyOpenStreams));
    clock->Advance(5s);
    {
      std::function<bool()> cond = [client] { return client->OpenStreams() == 0; };
      bool reached = co_await Eventually(cond);
      EXPECT_TRUE(reached);
    }
    auto again = co_await DialVia(client.get(), "b.example", 2, &h->dial_fn);
    EXPECT_TRUE(again.ok()) << again.error().Message();
    if (again.ok()) (void)(*again)->Close();
  }(&h, client, clock));
  // The refusals and the last dial all used the first connection; reaching the limit opens no
  // second one.
  EXPECT_EQ(h.dials, 1);
}

TEST(TuicServer, OneStreamLimitRefusesEverything) {
  Harness h;
  auto opt = h.ClientOpt();
  // By the same rule a limit of 1 leaves no room at all: the first stream would already reach it.
  // Packet connections are held to the same limit as dials.
  opt->MaxOpenStreams = 1;
  auto client = v5::NewClient(opt, true, nullptr);
  BlockOn(h.cex, [](Harness* h, std::shared_ptr<Client> client) -> Task<void> {
    auto c = co_await DialVia(client.get(), "a.example", 1, &h->dial_fn);
    EXPECT_TRUE(c.error().Is(ErrTooManyOpenStreams));
    auto pc = co_await ListenVia(client.get(), &h->dial_fn);
    EXPECT_TRUE(pc.error().Is(ErrTooManyOpenStreams));
  }(&h, client));
}

// A QUIC connection whose stream opening can be made to fail with a network
// error once; everything else goes to the real connection.
class FaultConnection final : public quic::Connection {
 public:
  FaultConnection(quic::ConnectionPtr real, std::shared_ptr<std::atomic<bool>> fail)
      : real_(std::move(real)), fail_(std::move(fail)) {}
  Result<quic::StreamPtr> OpenStream() override { return real_->OpenStream(); }
  Task<Result<quic::StreamPtr>> OpenStreamSync(ContextPtr ctx) override {
    // Reads and clears the flag in one step, so one setting fails one open even if several run at
    // once. The flag is shared by all connections of the transport, and whichever opens a stream
    // first takes the failure.
    if (fail_->exchange(false)) co_return quic::ErrIdleTimeout;
    auto s = co_await real_->OpenStreamSync(ctx);
    co_return s;
  }
  Task<Result<quic::StreamPtr>> AcceptStream(ContextPtr ctx) override { return real_->AcceptStream(ctx); }
  Result<quic::StreamPtr> OpenUniStream() override { return real_->OpenUniStream(); }
  Task<Result<quic::StreamPtr>> OpenUniStreamSync(ContextPtr ctx) override { return real_->OpenUniStreamSync(ctx); }
  Task<Result<quic::StreamPtr>> AcceptUniStream(ContextPtr ctx) override { return real_->AcceptUniStream(ctx); }
  Error SendDatagram(std::span<const uint8_t> p, uint64_t* max) override { return real_->SendDatagram(p, max); }
  Task<Result<Bytes>> ReceiveDatagram(ContextPtr ctx) override { return real_->ReceiveDatagram(ctx); }
  Result<Bytes> ExportKeyingMaterial(std::string_view l, std::span<const uint8_t> c, size_t n) const override {
    return real_->ExportKeyingMaterial(l, c, n);
  }
  Task<Error> HandshakeComplete() override { return real_->HandshakeComplete(); }
  void CloseWithError(uint64_t code, std::string reason) override {
    {
      // The lock covers the record alone and is released before the real connection is called, so
      // the forwarded close never runs under mu_.
      std::lock_guard lk(mu_);
      // reason is copied here because the forwarding call below moves it away.
      closes_.emplace_back(code, reason);
    }
    real_->CloseWithError(code, std::move(reason));
  }
  void SetCongestionControl(std::shared_ptr<quic::CongestionController> cc) override {
    real_->SetCongestionControl(std::move(cc));
  }
  quic::ConnectionState State() const override { return real_->State(); }
  quic::CloseInfo Closed() const override { return real_->Closed(); }
  Error CloseError() const override { return real_->CloseError(); }
  net::Addr LocalAddr() const override { return real_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return real_->RemoteAddr(); }
  Executor GetExecutor() const override { return real_->GetExecutor(); }

  // Returns a copy, so the caller can look through it while further closes are being recorded.
  std::vector<std::pair<uint64_t, std::string>> Closes() const {
    std::lock_guard lk(mu_);
    return closes_;
  }

 private:
  quic::ConnectionPtr real_;
  std::shared_ptr<std::atomic<bool>> fail_;
  mutable std::mutex mu_;
  std::vector<std::pair<uint64_t, std::string>> closes_;
};

// Dials through a real transport and hands out FaultConnections.
class FaultTransport final : public quic::Transport {
 public:
  FaultTransport(quic::TransportPtr real, std::shared_ptr<std::atomic<bool>> fail)
      : real_(std::move(real)), fail_(std::move(fail)) {}
  Task<Result<quic::ConnectionPtr>> Dial(ContextPtr ctx, net::Addr remote, std::shared_ptr<const tls::Config> tls,
                                         quic::Config config) override {
    auto c = co_await real_->Dial(ctx, remote, tls, config);
    if (!c.ok()) co_return c.error();
    // The client gets the wrapper, so its stream opens and closes pass through it. The second
    // reference in conns_ keeps the wrapper readable after the client has dropped the connection.
    auto f = std::make_shared<FaultConnection>(*c, fail_);
    {
      std::lock_guard lk(mu_);
      conns_.push_back(f);
    }
    co_return quic::ConnectionPtr(f);
  }
  Task<Result<quic::ConnectionPtr>> DialEarly(ContextPtr ctx, net::Addr remote,
                                              std::shared_ptr<const tls::Config> tls, quic::Config config) override {
    // Early dials take the plain path, so they also return a wrapped connection, but after the
    // full handshake of Dial.
    return Dial(ctx, remote, tls, config);
  }
  Result<quic::ListenerPtr> Listen(std::shared_ptr<const tls::Config> t, quic::Config c) override {
    return real_->Listen(t, c);
  }
  Result<quic::ListenerPtr> ListenEarly(std::shared_ptr<const tls::Config> t, quic::Config c) override {
    return real_->ListenEarly(t, c);
  }
  void SetSingleUse(bool s) override { real_->SetSingleUse(s); }
  Error Close() override { return real_->Close(); }
  net::Addr LocalAddr() const override { return real_->LocalAddr(); }

  std::vector<std::shared_ptr<FaultConnection>> Conns() const {
    std::lock_guard lk(mu_);
    return conns_;
  }

 private:
  quic::TransportPtr real_;
  std::shared_ptr<std::atomic<bool>> fail_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FaultConnection>> conns_;
};

TEST(TuicServer, AfterANetworkErrorTheNextDialReconnects) {
  Harness h;
  auto fail = std::make_shared<std::atomic<bool>>(false);
  auto transport = std::make_shared<FaultTransport>(h.client_transport, fail);
  // A counter of its own, since this dial function replaces the harness's and leaves h.dials at 0.
  auto dials = std::make_shared<std::atomic<int>>(0);
  DialFunc dial = [transport, dials, &h](ContextPtr,
                                         constant::DialerPtr) -> Task<Result<std::pair<quic::TransportPtr, net::Addr>>> {
    (*dials)++;
    co_return std::make_pair(quic::TransportPtr(transport), h.server->Addr());
  };
  auto client = v5::NewClient(h.ClientOpt(), false, nullptr);
  BlockOn(h.cex, [](Harness*, std::shared_ptr<Client> client, DialFunc* dial,
                    std::shared_ptr<std::atomic<bool>> fail, std::shared_ptr<FaultTransport> transport,
                    std::shared_ptr<std::atomic<int>> dials) -> Task<void> {
    auto first = co_await DialVia(client.get(), "a.example", 1, dial);
    EXPECT_TRUE(first.ok());
    if (!first.ok()) co_return;
    (void)(*first)->Close();
    *fail = true;
    // The failed open is reported to the caller and not retried behind its back. That dial reuses
    // the first connection, so the counter stays at 1 until the next one.
    auto broken = co_await DialVia(client.get(), "a.example", 1, dial);
    EXPECT_TRUE(broken.error().Is(quic::ErrIdleTimeout));
    // The connection is dropped with the protocol-error code and the error's text.
    auto conn = transport->Conns().at(0);
    {
      // The drop may finish after the failed dial has returned, so the close is waited for.
      std::function<bool()> cond = [conn] { return !conn->Closes().empty(); };
      bool reached = co_await Eventually(cond);
      EXPECT_TRUE(reached);
    }
    auto closes = conn->Closes();
    EXPECT_EQ(closes.at(0).first, v5::CloseCodeProtocolError);
    EXPECT_EQ(closes.at(0).second, quic::ErrIdleTimeout.Message());
    auto again = co_await DialVia(client.get(), "a.example", 1, dial);
    EXPECT_TRUE(again.ok()) << again.error().Message();
    // One dial for the first connection and one for its replacement; the broken attempt added
    // none.
    EXPECT_EQ(*dials, 2);
    EXPECT_EQ(client->OpenStreams(), 1);  // counting started again on the new connection
    if (again.ok()) {
      Bytes data = Data(5000);
      bool ok = co_await EchoRoundTrip(*again, &data);
      EXPECT_TRUE(ok);
      (void)(*again)->Close();
    }
  }(&h, client, &dial, fail, transport, dials));
}

TEST(TuicServer, ADroppedClientClosesItsConnectionAsClientClosed) {
  Executor ex = Runtime::Default().Worker(1);
  BlockOn(ex, []() -> Task<void> {
    Executor ex = co_await asio::this_coro::executor;
    // A plain QUIC server: it only watches how the connection ends.
    auto l = quic::Listen(test_quic::LoopbackUdp(ex), ServerTls(), TuicQuic());
    EXPECT_TRUE(l.ok());
    if (!l.ok()) co_return;
    quic::ListenerPtr listener = *l;
    auto t = quic::NewTransport(test_quic::LoopbackUdp(ex));
    quic::TransportPtr transport = *t;
    // The user and password stay unset because this listener never checks them.
    auto opt = std::make_shared<v5::ClientOption>();
    opt->TlsConfig = ClientTls();
    opt->QuicConfig = TuicQuic();
    DialFunc dial = [transport, listener](ContextPtr,
                                          constant::DialerPtr) -> Task<Result<std::pair<quic::TransportPtr, net::Addr>>> {
      co_return std::make_pair(transport, listener->Addr());
    };
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
    // Declared outside the inner block so that the server's end outlives the client and its close
    // can still be read.
    quic::ConnectionPtr server_side;
    {
      auto client = v5::NewClient(opt, false, nullptr);
      auto c = co_await DialVia(client.get(), "a.example", 1, &dial);
      // Succeeds although nobody reads the stream at the other end, so a version 5 dial doesn't
      // wait for an answer.
      EXPECT_TRUE(c.ok()) << c.error().Message();
      // Accepted while it is up: a connection that ended first is skipped.
      auto sc = co_await listener->Accept(ctx);
      EXPECT_TRUE(sc.ok());
      if (sc.ok()) server_side = *sc;
      if (c.ok()) (void)(*c)->Close();
    }  // the last reference goes with the returned connection and this one
    cancel();
    if (server_side) {
      quic::CloseInfo info = co_await ClosedBy(server_side);
      EXPECT_TRUE(info.application);
      EXPECT_EQ(info.code, 0xfffffff0u);
      EXPECT_EQ(info.reason, "tuic: client closed");
    }
    (void)listener->Close();
    (void)transport->Close();
  }());
}

TEST(TuicServer, StreamsOfVersionsNotServedAreClosed) {
  Harness h;
  BlockOn(h.cex, [](Harness* h) -> Task<void> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
    net::Addr to = h->server->Addr();
    auto tls = ClientTls();
    quic::Config cfg = TuicQuic();
    auto c = co_await h->client_transport->Dial(ctx, to, tls, cfg);
    cancel();
    EXPECT_TRUE(c.ok());
    if (!c.ok()) co_return;
    auto s = (*c)->OpenStream();
    quic::StreamPtr stream = *s;
    // Written by hand so that the first byte is 4, the version the server routes on. This harness
    // has no tokens, so there is no handler for it.
    const uint8_t v4_connect[] = {4, 1, 0, 1, 'a', 0, 80};
    IoResult w = co_await stream->Write(v4_connect);
    EXPECT_FALSE(w.err);
    const uint8_t v4_heartbeat[] = {4, 4};
    EXPECT_FALSE((*c)->SendDatagram(v4_heartbeat));  // version 4 (no tokens) is not served: dropped
    (void)stream->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
    uint8_t b[16];
    // The stream must end cleanly rather than stay open unanswered; the deadline set above turns a
    // missing close into a failed check.
    IoResult r = co_await stream->Read(b);
    EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
    EXPECT_EQ(h->tcp_calls, 0);
    (*c)->CloseWithError(0, "");
  }(&h));
}

TEST(TuicServer, TwentyMiBThroughLossWithEachController) {
  // Each controller gets a new harness, so the second run starts with fresh connections and the
  // same loss seeds as the first.
  for (const char* cc : {"bbr", "cubic"}) {
    SCOPED_TRACE(cc);
    Harness::Options o;
    o.lossy = true;
    o.cc = cc;
    // The sink answers with 16 bytes, so the bulk of the data crosses the lossy path once and not
    // twice.
    o.tcp_sink = true;
    Harness h(o);
    auto client = v5::NewClient(h.ClientOpt(), false, nullptr);
    BlockOn(h.cex, [](Harness* h, std::shared_ptr<Client> client) -> Task<void> {
      auto c = co_await DialVia(client.get(), "bulk.example", 9, &h->dial_fn);
      EXPECT_TRUE(c.ok()) << c.error().Message();
      if (!c.ok()) co_return;
      Bytes data = Data(20 << 20, 9);
      bool ok = co_await UploadRoundTrip(*c, &data);
      EXPECT_TRUE(ok);
      (void)(*c)->Close();
    }(&h, client));
  }
}

// --- version 4 ---

Harness::Options V4Options() {
  Harness::Options o;
  o.v4 = true;
  return o;
}

// Both versions on one port: a version 5 and a version 4 client relay side
// by side, the version 4 one with and without FastOpen.
TEST(TuicServerV4, RelaysBesideVersion5WithAndWithoutFastOpen) {
  Harness h(V4Options());
  // One version 5 client serves both rounds while the version 4 client is rebuilt, since FastOpen
  // is part of its options.
  auto v5c = v5::NewClient(h.ClientOpt(), false, nullptr);
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast open" : "response first");
    auto opt = h.ClientOptV4();
    opt->FastOpen = fast;
    auto client = v4::NewClient(opt, false, nullptr);
    BlockOn(h.cex, [](Harness* h, std::shared_ptr<Client> client, std::shared_ptr<Client> v5c) -> Task<void> {
      auto c4 = co_await DialVia(client.get(), "v4.example", 80, &h->dial_fn);
      EXPECT_TRUE(c4.ok()) << c4.error().Message();
      auto c5 = co_await DialVia(v5c.get(), "v5.example", 80, &h->dial_fn);
      EXPECT_TRUE(c5.ok()) << c5.error().Message();
      if (!c4.ok() || !c5.ok()) co_return;
      // Each client counts its own streams, so the version 5 relay opened beside it doesn't show
      // here.
      EXPECT_EQ(client->OpenStreams(), 1);
      Bytes data = Data(1 << 20, 4);
      bool ok = co_await EchoRoundTrip(*c4, &data);
      EXPECT_TRUE(ok);
      ok = co_await EchoRoundTrip(*c5, &data);
      EXPECT_TRUE(ok);
      (void)(*c4)->Close();
      (void)(*c5)->Close();
    }(&h, client, v5c));
  }
  std::lock_guard lk(h.mu);
  std::vector<std::string> targets = h.tcp_targets;
  std::sort(targets.begin(), targets.end());  // a fast-open Connect arrives with its first data
  EXPECT_EQ(targets, (std::vector<std::string>{"v4.example:80", "v4.example:80", "v5.example:80",
                                               "v5.example:80"}));
}

// A failed callback answers 0xff: without FastOpen the dial fails; with it
// the dial and a write succeed and the first read fails.
TEST(TuicServerV4, AFailedConnectIsConnectFailed) {
  Harness::Options o = V4Options();
  o.tcp_fail = true;
  Harness h(o);
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast open" : "response first");
    auto opt = h.ClientOptV4();
    opt->FastOpen = fast;
    auto client = v4::NewClient(opt, false, nullptr);
    BlockOn(h.cex, [](Harness* h, std::shared_ptr<Client> client, bool fast) -> Task<void> {
      auto c = co_await DialVia(client.get(), "nowhere.example", 80, &h->dial_fn);
      if (!fast) {
        EXPECT_TRUE(c.error().Is(v4::ErrConnectFailed)) << c.error().Message();
        co_return;
      }
      // With FastOpen the dial returns before the Response is read, so it can't know of the
      // failure yet. The write doesn't look at the Response either, and the first read is where it
      // surfaces.
      EXPECT_TRUE(c.ok()) << c.error().Message();
      if (!c.ok()) co_return;
      const uint8_t hello[] = {'h', 'i'};
      IoResult w = co_await (*c)->Write(hello);
      EXPECT_FALSE(w.err);
      uint8_t buf[8];
      IoResult r = co_await (*c)->Read(buf);
      EXPECT_EQ(r.err.Message(), "connect failed");
      (void)(*c)->Close();
    }(&h, client, fast));
  }
}

// The Response wait: a positive RequestTimeout gives up on a Response the
// server holds back; 0 sets no deadline and the read waits for it.
TEST(TuicServerV4, RequestTimeoutBoundsTheResponseOnlyWhenPositive) {
  Harness::Options o = V4Options();
  o.tcp_gate = std::make_shared<Event>();
  o.tcp_greeting = "hello";
  Harness h(o);
  // The order of the two values matters. The bounded round needs the gate still shut, and the
  // second round opens it for good; run the other way round, the Response would not be held back
  // when the timeout is tested.
  for (auto timeout : {std::chrono::nanoseconds(1), std::chrono::nanoseconds(0)}) {
    SCOPED_TRACE(timeout.count());
    auto opt = h.ClientOptV4();
    opt->FastOpen = true;
    opt->RequestTimeout = timeout;
    auto client = v4::NewClient(opt, false, nullptr);
    BlockOn(h.cex, [](Harness* h, std::shared_ptr<Client> client, bool bounded) -> Task<void> {
      // The count before the dial, because the first round's callback may already have raised it.
      // The opener waits for an increase over this value, not for a fixed number.
      const int calls = h->tcp_calls;
      auto c = co_await DialVia(client.get(), "slow.example", 80, &h->dial_fn);
      EXPECT_TRUE(c.ok()) << c.error().Message();
      if (!c.ok()) co_return;
      uint8_t buf[8];
      if (bounded) {
        IoResult r = co_await (*c)->Read(buf);
        EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded)) << r.err.Message();
        (void)(*c)->Close();
        co_return;
      }
      Executor ex = co_await asio::this_coro::executor;
      TaskGroup opener;
      // Runs beside the read below, which suspends until the Response comes. The gate opens after
      // the callback has been entered, so the read really has a held Response to wait for. Setting
      // it also frees a callback of the first round that is still waiting.
      opener.SpawnFn(ex, [h, calls]() -> Task<void> {
        std::function<bool()> cond = [h, calls] { return h->tcp_calls > calls; };
        bool reached = co_await Eventually(cond);
        EXPECT_TRUE(reached);
        h->opts.tcp_gate->Set();
      });
      IoResult r = co_await (*c)->Read(buf);
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hello");
      co_await opener.Join();
      (void)(*c)->Close();
    }(&h, client, timeout.count() > 0));
  }
}

// With FastOpen, a read deadline the caller set before its first read gives
// way to the request timeout while the Response is awaited and is cleared
// after it: a deadline already past fails neither the first read nor the
// next.
TEST(TuicServerV4, TheCallersDeadlineGivesWayToTheResponseWait) {
  Harness::Options o = V4Options();
  o.tcp_greeting = "hello";
  Harness h(o);
  auto opt = h.ClientOptV4();
  opt->FastOpen = true;
  // Long enough never to matter here, so a deadline failure in the reads below would come from the
  // caller's past deadline.
  opt->RequestTimeout = std::chrono::nanoseconds(kWait);
  auto client = v4::NewClient(opt, false, nullptr);
  BlockOn(h.cex, [](Harness* h, std::shared_ptr<Client> client) -> Task<void> {
    auto c = co_await DialVia(client.get(), "hello.example", 80, &h->dial_fn);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) co_return;
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
    uint8_t buf[16];
    IoResult r = co_await (*c)->Read(buf);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hello");
    const uint8_t x[] = {'x'};
    IoResult w = co_await (*c)->Write(x);
    EXPECT_FALSE(w.err);
    // Shows that the past deadline was not put back after the Response: this second read needs a
    // full round trip for the echo and would fail at once if it were still in force.
    r = co_await (*c)->Read(buf);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "x");
    (void)(*c)->Close();
  }(&h, client));
}

// A callback whose relay writes at once: the client still reads the
// Response first (a dial that is not FastOpen would otherwise take the
// greeting's first byte for the Response).
TEST(TuicServerV4, TheResponseComesBeforeTheFirstRelayedByte) {
  Harness::Options o = V4Options();
  o.tcp_greeting = "greetings";
  Harness h(o);
  auto client = v4::NewClient(h.ClientOptV4(), false, nullptr);
  BlockOn(h.cex, [](Harness* h, std::shared_ptr<Client> client) -> Task<void> {
    // Whether the Response or the greeting goes first is a race between two tasks, so one good
    // dial proves little; 60 give a wrong order many chances to appear.
    for (int i = 0; i < 60; i++) {
      auto c = co_await DialVia(client.get(), "hello.example", 80, &h->dial_fn);
      EXPECT_TRUE(c.ok()) << c.error().Message();
      if (!c.ok()) co_return;
      (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + kWait);
      // Nine bytes, the length of the greeting. A Response taken for data, or the reverse, would
      // shift the text and fail the comparison.
      Bytes got(9);
      size_t n = 0;
      while (n < got.size()) {
        IoResult r = co_await (*c)->Read(std::span(got).subspan(n));
        n += r.n;
        if (r.err) break;
      }
      EXPECT_EQ(std::string(got.begin(), got.end()), "greetings") << "dial " << i;
      (void)(*c)->Close();
    }
  }(&h, client));
}

// UDP in both modes; NATIVE takes exactly the limit and refuses one byte
// more with the limit in the error.
TEST(TuicServerV4, UdpInBothModesAndTheNativeLimit) {
  Harness h(V4Options());
  for (UdpRelayMode mode : {UdpRelayMode::NATIVE, UdpRelayMode::QUIC}) {
    SCOPED_TRACE(mode == UdpRelayMode::NATIVE ? "NATIVE" : "QUIC");
    auto opt = h.ClientOptV4(mode);
    opt->MaxUdpRelayPacketSize = 1000;  // a datagram that fits a loopback QUIC packet
    auto client = v4::NewClient(opt, true, nullptr);
    BlockOn(h.cex, [](Harness* h, std::shared_ptr<Client> client, bool native) -> Task<void> {
      auto pc = co_await ListenVia(client.get(), &h->dial_fn);
      EXPECT_TRUE(pc.ok()) << pc.error().Message();
      if (!pc.ok()) co_return;
      net::Addr to = net::Addr::Udp(*AddrPort::Parse("1.2.3.4:53"));
      // 1000 bytes is exactly the NATIVE limit and must pass, so the limit applies to the payload
      // without the protocol's header. In QUIC mode 30000 bytes go through under the same setting.
      Bytes data = Data(native ? 1000 : 30000, 5);
      IoResult w = co_await (*pc)->WriteTo(data, to);
      EXPECT_FALSE(w.err) << w.err.Message();
      (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
      Bytes buf(65536);
      net::PacketResult r = co_await (*pc)->ReadFrom(buf);
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)), data);
      EXPECT_EQ(r.addr.String(), "1.2.3.4:53");
      if (native) {
        Bytes over = Data(1001);
        IoResult big = co_await (*pc)->WriteTo(over, to);
        EXPECT_TRUE(big.err.Is(quic::ErrDatagramTooLarge)) << big.err.Message();
        EXPECT_NE(big.err.Message().find("1000"), std::string::npos) << big.err.Message();
        // Still usable.
        w = co_await (*pc)->WriteTo(std::span(data).first(10), to);
        EXPECT_FALSE(w.err);
        r = co_await (*pc)->ReadFrom(buf);
        EXPECT_EQ(r.n, 10u);
      }
      (void)(*pc)->Close();
    }(&h, client, mode == UdpRelayMode::NATIVE));
  }
}

// Raw version 4 peers: two connections authenticate and both use
// association id 1 (they get different association addresses); heartbeats
// on a stream and as a datagram reach nothing.
TEST(TuicServerV4, RawPeersHeartbeatsAndSharedAssociationIds) {
  Harness::Options o = V4Options();
  o.udp_echo = false;
  Harness h(o);
  BlockOn(h.cex, [](Harness* h) -> Task<void> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
    std::vector<quic::ConnectionPtr> conns;
    for (int i = 0; i < 2; i++) {
      auto c = co_await h->client_transport->Dial(ctx, h->server->Addr(), ClientTls(), TuicQuic());
      EXPECT_TRUE(c.ok());
      if (!c.ok()) co_return;
      quic::ConnectionPtr conn = *c;
      // Keeps both connections open until the end, so their associations exist side by side.
      conns.push_back(conn);
      auto s = conn->OpenUniStream();
      // Unlike the version 5 token this one is made without the connection, so both peers send the
      // same bytes.
      pool::Buffer auth = v4::Encode(v4::NewAuthenticate(v4::GenTKN(kToken)));
      IoResult w = co_await (*s)->Write(auth.Bytes());
      EXPECT_FALSE(w.err);
      EXPECT_FALSE((*s)->CloseWrite());
      const uint8_t heartbeat[] = {4, 4};
      EXPECT_FALSE(conn->SendDatagram(heartbeat));
      auto hs = conn->OpenUniStream();
      w = co_await (*hs)->Write(heartbeat);
      EXPECT_FALSE((*hs)->CloseWrite());
      pool::Buffer pkt = v4::Encode(v4::NewPacket(1, 2, v4::NewAddressAddrPort(*AddrPort::Parse("9.9.9.9:53")), {7, 8}));
      // Nothing orders a datagram after the stream that carries the Authenticate, so the packet
      // may arrive first. The count of two below is reached only if the server keeps it until the
      // peer is authenticated.
      EXPECT_FALSE(conn->SendDatagram(pkt.Bytes()));
    }
    cancel();
    std::function<bool()> cond = [h] {
      std::lock_guard lk(h->mu);
      return h->udp_packets.size() >= 2;
    };
    bool reached = co_await Eventually(cond);
    EXPECT_TRUE(reached);
    // Held to the end of the coroutine, which is fine because nothing after this line suspends.
    std::lock_guard lk(h->mu);
    EXPECT_EQ(h->udp_packets.size(), 2u);  // the heartbeats made none
    if (h->udp_packets.size() != 2) co_return;
    std::string a = h->udp_packets[0]->LocalAddr().String(), b = h->udp_packets[1]->LocalAddr().String();
    EXPECT_NE(a, b);
    // The address ends in the association id, 1 for both peers. The part before it must differ, or
    // replies of one connection could be taken for those of the other.
    EXPECT_EQ(a.substr(a.size() - 2), "-1");
    EXPECT_EQ(b.substr(b.size() - 2), "-1");
    EXPECT_EQ(h->udp_targets[0], "9.9.9.9:53");
    for (auto& c : conns) c->CloseWithError(0, "");
  }(&h));
}

// A wrong token: the server closes with 0xfffffff1; the client keeps that
// connection, each dial fails with the close and keeps its count, until
// the count reaches the limit and dials are refused.
TEST(TuicServerV4, AConnectionClosedForItsTokenFailsDialsUntilTheLimit) {
  Harness h(V4Options());
  auto clock = std::make_shared<test::FakeClock>();  // no release ever fires
  auto opt = h.ClientOptV4();
  opt->Token = v4::GenTKN("wrong");
  opt->MaxOpenStreams = 4;
  auto client = v4::NewClient(opt, false, nullptr, clock);
  BlockOn(h.cex, [](Harness* h, std::shared_ptr<Client> client) -> Task<void> {
    // This dial makes the connection and must merely fail; how it fails is not checked. It keeps
    // its place in the count, which is then 1.
    auto first = co_await DialVia(client.get(), "a.example", 1, &h->dial_fn);
    EXPECT_FALSE(first.ok());
    std::vector<Error> errs;
    for (int i = 0; i < 4; i++) {
      auto c = co_await DialVia(client.get(), "a.example", 1, &h->dial_fn);
      EXPECT_FALSE(c.ok());
      if (!c.ok()) errs.push_back(c.error());
    }
    EXPECT_EQ(errs.size(), 4u);
    if (errs.size() != 4) co_return;
    // An error without an application code gives 0 here and fails the comparison. With a limit of
    // 4 the count goes from 1 to 2 at errs[0] and to 3 at errs[1]; errs[2] and errs[3] would reach
    // 4 and are refused, so 3 places stay taken.
    EXPECT_EQ(quic::ApplicationErrorCode(errs[0]).value_or(0), 0xfffffff1u) << errs[0].Message();
    EXPECT_FALSE(errs[1].Is(ErrTooManyOpenStreams)) << errs[1].Message();
    EXPECT_TRUE(errs[2].Is(ErrTooManyOpenStreams)) << errs[2].Message();
    EXPECT_TRUE(errs[3].Is(ErrTooManyOpenStreams));
    EXPECT_EQ(client->OpenStreams(), 3);
  }(&h, client));
  EXPECT_EQ(h.dials, 1);
  EXPECT_EQ(h.tcp_calls, 0);
}

// 200 relays at once through a pool of each version with a stream limit of
// 50: the pool adds clients as they fill, every relay echoes intact, and all
// clients of the one dialer share one transport.
TEST(TuicServerPool, TwoHundredConcurrentRelaysWithAStreamLimitOf50) {
  Harness h(V4Options());
  for (int version : {4, 5}) {
    SCOPED_TRACE(version);
    PoolClientPtr pool;
    if (version == 4) {
      // Copied out of the shared option, as the pool constructors take the option by value.
      v4::ClientOption o = *h.ClientOptV4();
      o.MaxOpenStreams = 50;
      pool = NewPoolClientV4(o);
    } else {
      v5::ClientOption o = *h.ClientOpt();
      o.MaxOpenStreams = 50;
      pool = NewPoolClientV5(o);
    }
    auto transports = std::make_shared<std::atomic<int>>(0);
    // The transport is made inside the dial function, so the counter shows how often the pool
    // really asked for a new one. The captured pointer h hides the harness of the same name.
    PoolDialFunc dial = [h = &h, transports](ContextPtr, constant::DialerPtr) -> Task<Result<DialedTransport>> {
      quic::TransportOptions to;
      to.SingleUse = true;
      auto t = quic::NewTransport(test_quic::LoopbackUdp(h->cex), to);
      if (!t.ok()) co_return t.error();
      (*transports)++;
      co_return DialedTransport{*t, h->server->Addr(), true};
    };
    auto ok = std::make_shared<std::atomic<int>>(0);
    BlockOn(h.cex, [](PoolClientPtr pool, PoolDialFunc dial, std::shared_ptr<std::atomic<int>> ok) -> Task<void> {
      Executor ex = co_await asio::this_coro::executor;
      TaskGroup relays;
      // A barrier that keeps every relay open until all 200 have dialed. Without it early relays
      // could close before late ones dial, and the number of clients the pool needs would depend
      // on timing.
      auto all_dialed = std::make_shared<Event>();
      auto dialed = std::make_shared<std::atomic<int>>(0);
      for (int i = 0; i < 200; i++) {
        relays.SpawnFn(ex, [pool, dial, ok, i, all_dialed, dialed]() -> Task<void> {
          auto m = To("relay.example", static_cast<uint16_t>(1000 + i));
          constant::DialerPtr none;
          auto c = co_await pool->DialContextWithDialer(nullptr, m, none, dial);
          // Counted before the result is checked, so a failed dial can't leave the other relays
          // waiting at the barrier.
          if (++*dialed == 200) all_dialed->Set();
          EXPECT_TRUE(c.ok()) << c.error().Message();
          if (!c.ok()) co_return;
          // i stays below 200 and fits the salt, so each relay sends different bytes and data
          // crossing between relays would be noticed.
          Bytes data = Data(2000, static_cast<uint8_t>(i));
          bool good = co_await EchoRoundTrip(*c, &data);
          co_await all_dialed->Wait();
          if (good) (*ok)++;
          (void)(*c)->Close();
        });
      }
      co_await relays.Join();
    }(pool, dial, ok));
    EXPECT_EQ(*ok, 200);
    // Four clients hold at most 4 * 49 = 196 relays, so 200 open at the same time need a fifth.
    EXPECT_GE(pool->Clients(false).size(), 5u);  // at most 49 relays each
    // One transport for all the clients, made by a single call of the dial function; the others
    // found it in the pool's cache, which holds that one entry.
    EXPECT_EQ(*transports, 1);
    EXPECT_EQ(pool->CachedTransports(), 1u);
  }
}

}  // namespace tuic_server_test
}  // namespace core::transport::tuic
