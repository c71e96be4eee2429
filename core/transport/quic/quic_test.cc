// Our QUIC client against our QUIC server on loopback UDP sockets, each
// side on its own worker: streams carry data intact both ways, the handshake
// checks what the TLS settings ask for, and closes and time-outs are reported
// the way callers tell them apart.
#include "core/transport/quic/quic.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <deque>
#include <iostream>
#include <random>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "core/common/net/endpoint.h"
#include "core/common/net/udp_conn.h"
#include "core/common/net/wrapper.h"
#include "core/common/task_group.h"
#include "core/transport/quic/test_tls.h"
#include "core/transport/quic/lossy_packet_conn.h"
#include "core/transport/quic/tx_counters.h"
#include "core/testing/wait.h"

namespace core::transport::quic {
namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;

net::PacketConnPtr Udp(const Executor& ex) {
  udp::socket s(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return net::UdpConn::New(std::move(s));
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 12));
  return v;
}

std::string Summary(const std::vector<uint8_t>& d) {
  uint64_t sum = 0;
  for (size_t i = 0; i < d.size(); i++) sum = sum * 31 + d[i];
  return "size " + std::to_string(d.size()) + " sum " + std::to_string(sum);
}

using quic::test_tls::ClientTls;
using quic::test_tls::Pki;
using quic::test_tls::ServerTls;

Task<Error> ReadAll(StreamPtr s, std::vector<uint8_t>* out) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    IoResult r = co_await s->Read(buf);
    out->insert(out->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err.Is(ErrEOF)) co_return Error();
    if (r.err) co_return r.err;
  }
}

// Drops the datagrams written once its budget is spent (-1: no limit; the
// test moves it): a peer that falls silent, or lets only its first flight out.
class GatedPacketConn final : public net::WrapperPacketConn {
 public:
  explicit GatedPacketConn(net::PacketConnPtr up, int pass = -1) : net::WrapperPacketConn(std::move(up)), pass(pass) {}
  bool ReaderReplaceable() const override { return true; }
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    int left = pass.load();
    while (left > 0 && !pass.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) return Dropped(p.size());
    return up_->WriteTo(p, to);
  }
  std::atomic<int> pass;

 private:
  static Task<IoResult> Dropped(size_t n) { co_return IoResult{n, {}}; }
};

// Echoes every stream of every connection until the listener closes.
struct EchoServer {
  Executor ex = Runtime::Default().Worker(0);
  ListenerPtr listener;
  std::vector<ConnectionPtr> conns;  // touched on ex only
  explicit EchoServer(Config cfg = {}, std::shared_ptr<tls::Config> tls = ServerTls(),
                      std::function<net::PacketConnPtr(net::PacketConnPtr)> wrap = nullptr) {
    net::PacketConnPtr pc = Udp(ex);
    if (wrap) pc = wrap(pc);
    auto l = Listen(pc, tls, cfg);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    listener = *l;
    Serve();
  }
  // Serves a listener made elsewhere (on a transport on ex).
  explicit EchoServer(ListenerPtr l) : listener(std::move(l)) { Serve(); }
  void Serve() {
    tasks.SpawnFn(ex, [this]() -> Task<void> {
      for (;;) {
        auto c = co_await listener->Accept(nullptr);
        if (!c.ok()) co_return;
        conns.push_back(*c);
        SpawnFn(ex, [conn = *c]() -> Task<void> {
          for (;;) {  // datagrams come back as they came
            auto d = co_await conn->ReceiveDatagram(nullptr);
            if (!d.ok()) co_return;
            // Our path may not carry what the peer's can yet (path MTU
            // discovery runs per side): then a summary comes back.
            Error e = conn->SendDatagram(*d);
            if (e.Is(ErrDatagramTooLarge)) {
              std::string sum = Summary(*d);
              (void)conn->SendDatagram(std::span(reinterpret_cast<const uint8_t*>(sum.data()), sum.size()));  // unreliable
            }
          }
        });
        SpawnFn(ex, [conn = *c]() -> Task<void> {
          for (;;) {
            auto s = co_await conn->AcceptStream(nullptr);
            if (!s.ok()) co_return;
            SpawnFn(conn->GetExecutor(), [s = *s]() -> Task<void> {
              std::vector<uint8_t> buf(64 * 1024);
              for (;;) {
                IoResult r = co_await s->Read(buf);
                if (r.n) {
                  IoResult w = co_await s->Write(std::span(buf.data(), r.n));
                  if (w.err) co_return;
                }
                if (r.err) break;
              }
              (void)s->CloseWrite();  // end of the echo
            });
          }
        });
      }
    });
  }
  ~EchoServer() {
    (void)listener->Close();  // teardown: the accept loop ends with it
    BlockOn(ex, tasks.Join());
  }
  TaskGroup tasks;  // the accept loop
  net::Addr Addr() const { return listener->Addr(); }
};

Result<ConnectionPtr> DialOn(const Executor& ex, net::Addr to, std::shared_ptr<tls::Config> tls = ClientTls(),
                             Config cfg = {}) {
  return BlockOn(ex, [](Executor ex, net::Addr to, std::shared_ptr<tls::Config> tls,
                        Config cfg) -> Task<Result<ConnectionPtr>> {
    auto ctx = Context::Background();
    co_return co_await Dial(ctx, Udp(ex), to, tls, cfg);
  }(ex, to, tls, cfg));
}

const Executor& ClientEx() {
  static Executor ex = Runtime::Default().Worker(1);
  return ex;
}

TEST(Quic, StreamsCarryDataIntactBothWays) {
  EchoServer server;
  auto c = DialOn(ClientEx(), server.Addr());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ConnectionPtr conn = *c;
  ConnectionState st = conn->State();
  EXPECT_TRUE(st.HandshakeComplete);
  EXPECT_EQ(st.NegotiatedProtocol, "quorl-test");
  EXPECT_EQ(st.ServerName, "localhost");

  // Several streams at once, each larger than the initial windows.
  constexpr int kStreams = 4;
  constexpr size_t kSize = 3 * 1024 * 1024 + 17;
  auto results = BlockOn(ClientEx(), [](ConnectionPtr conn) -> Task<std::vector<std::vector<uint8_t>>> {
    std::vector<std::vector<uint8_t>> got(kStreams);
    TaskGroup group;
    for (int i = 0; i < kStreams; i++) {
      auto s = conn->OpenStream();
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return got;
      StreamPtr stream = *s;
      auto* out = &got[i];
      group.SpawnFn(conn->GetExecutor(), [stream, out, i]() -> Task<void> {
        Error e = co_await ReadAll(stream, out);
        EXPECT_FALSE(e) << e.Message();
        (void)i;
      });
      group.SpawnFn(conn->GetExecutor(), [stream, i]() -> Task<void> {
        auto data = Pattern(kSize, static_cast<uint8_t>(i));
        for (size_t off = 0; off < data.size(); off += 100000) {
          size_t n = std::min<size_t>(100000, data.size() - off);
          IoResult w = co_await stream->Write(std::span(data.data() + off, n));
          EXPECT_FALSE(w.err) << w.err.Message();
          if (w.err) co_return;
        }
        EXPECT_FALSE(stream->CloseWrite());
      });
    }
    co_await group.Join();
    co_return got;
  }(conn));
  for (int i = 0; i < kStreams; i++) {
    EXPECT_TRUE(results[i] == Pattern(kSize, static_cast<uint8_t>(i))) << "stream " << i << " size " << results[i].size();
  }
  conn->CloseWithError(0, "");
}

TEST(Quic, StreamsTakeTurnsSending) {
  // A short stream queued behind a long one is not held until the long one
  // is through: streams with data take turns.
  EchoServer server;
  auto c = DialOn(ClientEx(), server.Addr());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ConnectionPtr conn = *c;
  constexpr size_t kLong = 3 << 20, kShort = 64 * 1024;
  auto order = BlockOn(ClientEx(), [](ConnectionPtr conn) -> Task<std::vector<size_t>> {
    std::vector<size_t> done;  // sizes of the echoes, in the order they completed
    TaskGroup group;
    for (size_t size : {kLong, kShort}) {
      auto s = conn->OpenStream();
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return done;
      StreamPtr stream = *s;
      // Both uploads are queued before the send loop runs.
      auto data = Pattern(size, 7);
      IoResult w = co_await stream->Write(data);
      EXPECT_FALSE(w.err) << w.err.Message();
      EXPECT_FALSE(stream->CloseWrite());
      group.SpawnFn(conn->GetExecutor(), [stream, size, &done]() -> Task<void> {
        std::vector<uint8_t> got;
        Error e = co_await ReadAll(stream, &got);
        EXPECT_FALSE(e) << e.Message();
        EXPECT_TRUE(got == Pattern(size, 7)) << "echo of " << size << ": " << got.size() << " bytes";
        done.push_back(size);
      });
    }
    co_await group.Join();
    co_return done;
  }(conn));
  EXPECT_EQ(order, (std::vector<size_t>{kShort, kLong}));
  conn->CloseWithError(0, "");
}

TEST(Quic, HandshakeChecksTheServer) {
  EchoServer server;
  struct Case {
    const char* name;
    std::function<void(tls::Config&)> change;
    bool ok;
    const char* err;  // part of the error text
  };
  const std::string pin = tls::test::Sha256Hex(Pki().leaf.der);
  std::vector<Case> cases = {
      {"verified", [](tls::Config&) {}, true, ""},
      {"IP literal in the certificate", [](tls::Config& c) { c.ServerName = "127.0.0.1"; }, true, ""},
      {"wrong name", [](tls::Config& c) { c.ServerName = "example.com"; }, false, "failed to verify certificate"},
      {"unknown root", [](tls::Config& c) { c.RootCAs = tls::CertPool::New(); }, false, "failed to verify certificate"},
      {"skip verification", [](tls::Config& c) {
         c.RootCAs = tls::CertPool::New();
         c.InsecureSkipVerify = true;
       }, true, ""},
      {"pin matches", [pin](tls::Config& c) {
         c.InsecureSkipVerify = true;
         c.VerifyPeerCertificate = [pin](const std::vector<std::vector<uint8_t>>& raw) {
           for (const auto& d : raw) {
             if (tls::test::Sha256Hex(d) == pin) return Error();
           }
           return Error::New("pin mismatch");
         };
       }, true, ""},
      {"pin differs", [](tls::Config& c) {
         c.InsecureSkipVerify = true;
         c.VerifyPeerCertificate = [](const std::vector<std::vector<uint8_t>>&) { return Error::New("pin mismatch"); };
       }, false, "pin mismatch"},
      {"no common ALPN", [](tls::Config& c) { c.NextProtos = {"other"}; }, false, "quic"},
      {"no server name", [](tls::Config& c) { c.ServerName.clear(); }, false,
       "either ServerName or InsecureSkipVerify"},
  };
  for (const auto& tc : cases) {
    auto cfg = ClientTls();
    tc.change(*cfg);
    Config qc;
    qc.HandshakeIdleTimeout = 5s;
    auto c = DialOn(ClientEx(), server.Addr(), cfg, qc);
    EXPECT_EQ(c.ok(), tc.ok) << tc.name << ": " << (c.ok() ? "" : c.error().Message());
    if (c.ok()) {
      (*c)->CloseWithError(0, "");
    } else {
      EXPECT_NE(c.error().Message().find(tc.err), std::string::npos) << tc.name << ": " << c.error().Message();
      EXPECT_FALSE(IsNetworkError(c.error())) << tc.name;
    }
  }
}

TEST(Quic, ApplicationCloseReachesThePeerWithCodeAndReason) {
  EchoServer server;
  auto c = DialOn(ClientEx(), server.Addr());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ConnectionPtr conn = *c;
  // The server side closes; the client's pending accept fails with the code.
  auto r = BlockOn(ClientEx(), [](ConnectionPtr conn, EchoServer* server) -> Task<Result<StreamPtr>> {
    // A stream round trip first, so the server has accepted the connection.
    auto s = co_await conn->OpenStreamSync(nullptr);
    if (!s.ok()) co_return s.error();
    std::string ping = "ping";
    IoResult w = co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()));
    EXPECT_FALSE(w.err);
    uint8_t b[4];
    IoResult rd = co_await (*s)->Read(b);
    EXPECT_GT(rd.n, 0u);
    asio::post(server->ex, [server] { server->conns.at(0)->CloseWithError(0x1234567890abcdefULL >> 2, "going away"); });
    co_return co_await conn->AcceptStream(nullptr);
  }(conn, &server));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsApplicationError(r.error())) << r.error().Message();
  EXPECT_FALSE(IsNetworkError(r.error()));
  EXPECT_EQ(r.error().Message(), "Application error 0x48d159e242af37b (remote): going away");
  EXPECT_EQ(ApplicationErrorCode(r.error()), 0x1234567890abcdefULL >> 2);
  EXPECT_EQ(ApplicationErrorCode(Error::Wrap("requesting: %w", r.error())), 0x1234567890abcdefULL >> 2);
  CloseInfo info = conn->Closed();
  EXPECT_TRUE(info.closed && info.application && info.remote);
  EXPECT_EQ(info.code, 0x1234567890abcdefULL >> 2);
  EXPECT_EQ(info.reason, "going away");
  // Our own side reports it as local.
  CloseInfo local = BlockOn(server.ex, [](EchoServer* s) -> Task<CloseInfo> { co_return s->conns.at(0)->Closed(); }(&server));
  EXPECT_TRUE(local.application);
  EXPECT_FALSE(local.remote);
}

TEST(Quic, IdleAndHandshakeTimeoutsAreTimeouts) {
  // The peer goes silent.
  {
    Config cfg;
    cfg.MaxIdleTimeout = 300ms;
    std::shared_ptr<GatedPacketConn> gate;
    EchoServer server(cfg, ServerTls(), [&gate](net::PacketConnPtr pc) {
      gate = std::make_shared<GatedPacketConn>(std::move(pc));
      return gate;
    });
    auto c = DialOn(ClientEx(), server.Addr(), ClientTls(), cfg);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    gate->pass = 0;
    auto start = std::chrono::steady_clock::now();
    auto r = BlockOn(ClientEx(), [](ConnectionPtr c) -> Task<Result<StreamPtr>> {
      co_return co_await c->AcceptStream(nullptr);
    }(*c));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrIdleTimeout)) << r.error().Message();
    EXPECT_TRUE(r.error().Timeout());
    EXPECT_TRUE(IsNetworkError(r.error()));
    EXPECT_FALSE(IsApplicationError(r.error()));
    EXPECT_EQ(ApplicationErrorCode(r.error()), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  // Nobody answers the handshake.
  {
    auto silent = Udp(ClientEx());
    Config cfg;
    cfg.HandshakeIdleTimeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto c = DialOn(ClientEx(), silent->LocalAddr(), ClientTls(), cfg);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().Is(ErrHandshakeTimeout)) << c.error().Message();
    EXPECT_TRUE(c.error().Timeout());
    EXPECT_TRUE(IsNetworkError(c.error()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    (void)silent->Close();  // teardown
  }
}

TEST(Quic, OpeningPastThePeersStreamLimit) {
  Config cfg;
  cfg.MaxIncomingStreams = 1;
  EchoServer server(cfg);
  auto c = DialOn(ClientEx(), server.Addr());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto ok = BlockOn(ClientEx(), [](ConnectionPtr conn) -> Task<bool> {
    auto first = conn->OpenStream();
    EXPECT_TRUE(first.ok());
    if (!first.ok()) co_return false;
    auto second = conn->OpenStream();
    EXPECT_FALSE(second.ok());
    if (second.ok()) co_return false;
    EXPECT_TRUE(second.error().Is(ErrTooManyStreams));
    EXPECT_TRUE(IsTemporary(second.error()));
    EXPECT_TRUE(IsNetworkError(second.error()));
    // Waiting without a way out ends with the context.
    auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), 200ms);
    auto waited = co_await conn->OpenStreamSync(short_ctx);
    cancel_short();
    EXPECT_FALSE(waited.ok());
    // Finish the first stream both ways; the server then grants another.
    std::string msg = "one";
    IoResult w = co_await (*first)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    EXPECT_FALSE(w.err);
    EXPECT_FALSE((*first)->CloseWrite());
    std::vector<uint8_t> echoed;
    Error e = co_await ReadAll(*first, &echoed);
    EXPECT_FALSE(e) << e.Message();
    EXPECT_EQ(std::string(echoed.begin(), echoed.end()), "one");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    auto third = co_await conn->OpenStreamSync(ctx);
    cancel();
    EXPECT_TRUE(third.ok()) << third.error().Message();
    co_return third.ok();
  }(*c));
  EXPECT_TRUE(ok);
  (*c)->CloseWithError(0, "");
}

// A fixed window with an optional pacing rate, recording what it is told.
class TestController final : public CongestionController {
 public:
  TestController(ByteCount window, double bytes_per_second) : window_(window), rate_(bytes_per_second / 1e9) {}
  bool CanSend(ByteCount in_flight) override {
    Note();
    return in_flight < window_;
  }
  ByteCount GetCongestionWindow() const override { return window_; }
  bool HasPacingBudget(Time now) const override { return rate_ == 0 || now >= next_; }
  bool InRecovery() const override { return false; }
  bool InSlowStart() const override { return false; }
  void MaybeExitSlowStart() override { Note(); }
  void OnPacketAcked(PacketNumber, ByteCount bytes, ByteCount, Time) override {
    Note();
    acked += bytes;
  }
  void OnPacketLost(PacketNumber, ByteCount, ByteCount) override { Note(); }
  void OnPacketSent(Time t, ByteCount, PacketNumber, ByteCount bytes, bool) override {
    Note();
    sent += bytes;
    if (rate_ > 0) next_ = std::max(next_, t) + Duration(static_cast<int64_t>(static_cast<double>(bytes) / rate_));
  }
  void OnRetransmissionTimeout(bool) override { Note(); }
  void SetMaxDatagramSize(ByteCount size) override {
    Note();
    datagram = size;
  }
  void SetRTTStatsProvider(const RTTStats* s) override {
    rtt_first = calls == 0;
    Note();
    stats = s;
  }
  Time TimeUntilSend(ByteCount) override {
    Note();
    waits++;
    return rate_ == 0 ? kZeroTime : next_;
  }

  std::atomic<int64_t> sent{0}, acked{0}, waits{0}, datagram{0};
  std::atomic<int> calls{0};
  std::atomic<bool> rtt_first{false};
  const RTTStats* stats = nullptr;

 private:
  void Note() { calls++; }
  ByteCount window_;
  double rate_;  // bytes per nanosecond; 0: unpaced
  Time next_{};
};

// Uploads size bytes on one stream, reads the echo back, and checks it; after
// `switch_at` echoed bytes, `at_switch` runs once on the connection's executor.
Task<bool> EchoOnce(ConnectionPtr conn, size_t size, size_t switch_at, std::function<void()> at_switch) {
  auto s = conn->OpenStream();
  if (!s.ok()) co_return false;
  StreamPtr stream = *s;
  auto data = Pattern(size, 7);
  TaskGroup writer;
  writer.SpawnFn(conn->GetExecutor(), [stream, &data]() -> Task<void> {
    IoResult w = co_await stream->Write(data);
    EXPECT_FALSE(w.err) << w.err.Message();
    EXPECT_FALSE(stream->CloseWrite());
  });
  std::vector<uint8_t> got, buf(64 * 1024);
  bool switched = false;
  for (;;) {
    IoResult r = co_await stream->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (!switched && got.size() >= switch_at && at_switch) {
      switched = true;
      at_switch();
    }
    if (r.err) {
      EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
      break;
    }
  }
  co_await writer.Join();
  co_return got == data;
}

TEST(Quic, ControllerReplacedMidConnectionKeepsTheTransferGoing) {
  EchoServer server;
  auto c = DialOn(ClientEx(), server.Addr());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ConnectionPtr conn = *c;
  auto first = std::make_shared<TestController>(256 * 1024, 0);
  auto second = std::make_shared<TestController>(512 * 1024, 0);
  conn->SetCongestionControl(first);
  bool ok = BlockOn(ClientEx(), EchoOnce(conn, 6 << 20, 2 << 20, [conn, second] { conn->SetCongestionControl(second); }));
  EXPECT_TRUE(ok);
  for (auto* ctl : {first.get(), second.get()}) {
    EXPECT_TRUE(ctl->rtt_first);
    EXPECT_GT(ctl->sent, 0);
    EXPECT_GT(ctl->acked, 0);
    // Told of the path size only once it grows past where it started.
    EXPECT_TRUE(ctl->datagram == 0 || ctl->datagram > 1200) << ctl->datagram;
  }
  // The statistics handed over carry the connection's samples.
  Duration srtt = BlockOn(ClientEx(), [](std::shared_ptr<TestController> c) -> Task<Duration> {
    co_return c->stats->SmoothedRTT();
  }(second));
  EXPECT_GT(srtt.count(), 0);
  // Back to the built-in controller: the first ones are no longer called.
  // (on the connection's executor, so no packet slips in between)
  int64_t before = BlockOn(ClientEx(), [](ConnectionPtr c, std::shared_ptr<TestController> ctl) -> Task<int64_t> {
    c->SetCongestionControl(nullptr);
    co_return ctl->sent.load();
  }(conn, second));
  EXPECT_TRUE(BlockOn(ClientEx(), EchoOnce(conn, 256 * 1024, 0, nullptr)));
  EXPECT_EQ(second->sent, before);
  conn->CloseWithError(0, "");
}

TEST(Quic, SendLoopHonoursThePacer) {
  EchoServer server;
  auto c = DialOn(ClientEx(), server.Addr());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ConnectionPtr conn = *c;
  // 2 MiB/s: one MiB cannot leave in much less than half a second.
  auto paced = std::make_shared<TestController>(1 << 20, 2.0 * (1 << 20));
  conn->SetCongestionControl(paced);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(BlockOn(ClientEx(), EchoOnce(conn, 1 << 20, 0, nullptr)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_GT(paced->waits, 0);
  conn->CloseWithError(0, "");
}

TEST(Quic, DatagramsAndTheirSizeLimit) {
  Config cfg;
  cfg.EnableDatagrams = true;
  EchoServer server(cfg);
  auto c = DialOn(ClientEx(), server.Addr(), ClientTls(), cfg);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ConnectionPtr conn = *c;
  BlockOn(ClientEx(), [](ConnectionPtr conn) -> Task<void> {
    // Too large: fails at once and says what fits; that size goes through.
    std::vector<uint8_t> big(4000, 1);
    uint64_t limit = 0;
    Error e = conn->SendDatagram(big, &limit);
    EXPECT_TRUE(e.Is(ErrDatagramTooLarge)) << e.Message();
    EXPECT_GE(limit, 1100u);
    EXPECT_LT(limit, 1500u);
    EXPECT_NE(e.Message().find("(maximum: " + std::to_string(limit) + " bytes)"), std::string::npos) << e.Message();
    auto fits = Pattern(static_cast<size_t>(limit), 3);
    // Loopback drops nothing in practice; resend a few times to stay sure.
    std::vector<uint8_t> got;
    for (int i = 0; i < 5 && got.empty(); i++) {
      EXPECT_FALSE(conn->SendDatagram(fits));
      auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
      auto d = co_await conn->ReceiveDatagram(ctx);
      cancel();
      if (d.ok()) got = *d;
    }
    std::string summary(got.begin(), got.end());
    EXPECT_TRUE(got == fits || summary == Summary(fits)) << got.size();
  }(conn));
  conn->CloseWithError(0, "");
  // A peer that did not offer datagrams.
  EchoServer plain;
  auto p = DialOn(ClientEx(), plain.Addr(), ClientTls(), cfg);
  ASSERT_TRUE(p.ok());
  Error e = BlockOn(ClientEx(), [](ConnectionPtr c) -> Task<Error> {
    std::vector<uint8_t> one(1, 0);
    co_return c->SendDatagram(one);
  }(*p));
  EXPECT_TRUE(e.Is(ErrDatagramsDisabled)) << e.Message();
  (*p)->CloseWithError(0, "");
}

// Stopping to read a stream, then ending its writing (a half-closing
// close), still delivers every byte written and the end: the receiving side
// alone is given up, even for a stream the peer has not seen yet.
TEST(Quic, StoppingReadingKeepsTheSendingSide) {
  Executor ex = ClientEx();
  BlockOn(ex, []() -> Task<void> {
    Executor ex = co_await asio::this_coro::executor;
    auto l = Listen(Udp(ex), ServerTls(), Config{});
    EXPECT_TRUE(l.ok());
    if (!l.ok()) co_return;
    ListenerPtr listener = *l;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    net::PacketConnPtr pc = Udp(ex);
    net::Addr to = listener->Addr();
    auto tls = ClientTls();
    Config cfg;
    auto c = co_await Dial(ctx, pc, to, tls, cfg);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    auto sc = co_await listener->Accept(ctx);
    EXPECT_TRUE(sc.ok());
    if (!c.ok() || !sc.ok()) co_return;
    auto s = (*c)->OpenStream();
    EXPECT_TRUE(s.ok());
    std::vector<uint8_t> data = Pattern(100000, 9);
    IoResult w = co_await (*s)->Write(data);
    EXPECT_FALSE(w.err);
    (*s)->CancelRead(0);
    EXPECT_FALSE((*s)->CloseWrite());
    auto in = co_await (*sc)->AcceptStream(ctx);
    EXPECT_TRUE(in.ok()) << in.error().Message();
    if (in.ok()) {
      (void)(*in)->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
      std::vector<uint8_t> got;
      Error e = co_await ReadAll(*in, &got);
      EXPECT_FALSE(e) << e.Message();
      EXPECT_EQ(Summary(got), Summary(data));
    }
    cancel();
    (*c)->CloseWithError(0, "");
    (void)listener->Close();
  }());
}

TEST(Quic, KeyingMaterialAgreesOnBothSides) {
  EchoServer server;
  auto c = DialOn(ClientEx(), server.Addr());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ConnectionPtr conn = *c;
  // A round trip so the server has accepted it.
  ASSERT_TRUE(BlockOn(ClientEx(), EchoOnce(conn, 10, 0, nullptr)));
  std::vector<uint8_t> ctx = {1, 2, 3};
  auto export_on = [&](const Executor& ex, ConnectionPtr which, std::string label) {
    return BlockOn(ex, [](ConnectionPtr w, std::string label, std::vector<uint8_t> ctx) -> Task<std::vector<uint8_t>> {
      auto r = w->ExportKeyingMaterial(label, ctx, 32);
      EXPECT_TRUE(r.ok()) << r.error().Message();
      co_return r.ok() ? *r : std::vector<uint8_t>{};
    }(which, label, ctx));
  };
  ConnectionPtr server_side = BlockOn(server.ex, [](EchoServer* s) -> Task<ConnectionPtr> { co_return s->conns.at(0); }(&server));
  auto mine = export_on(ClientEx(), conn, "EXPORTER-test");
  auto theirs = export_on(server.ex, server_side, "EXPORTER-test");
  auto other = export_on(ClientEx(), conn, "EXPORTER-other");
  EXPECT_EQ(mine.size(), 32u);
  EXPECT_EQ(mine, theirs);
  EXPECT_NE(mine, other);
  conn->CloseWithError(0, "");
}

TEST(Quic, KeepAliveOutlastsTheIdleTimeout) {
  Config cfg;
  cfg.MaxIdleTimeout = 300ms;
  cfg.KeepAlivePeriod = 100ms;
  EchoServer server(cfg);
  auto c = DialOn(ClientEx(), server.Addr(), ClientTls(), cfg);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::this_thread::sleep_for(1200ms);  // four idle time-outs with nothing to send
  EXPECT_FALSE((*c)->CloseError()) << (*c)->CloseError().Message();
  EXPECT_TRUE(BlockOn(ClientEx(), EchoOnce(*c, 1000, 0, nullptr)));
  (*c)->CloseWithError(0, "");
}

TEST(Quic, TransferSurvivesLossAndDelay) {
  // 2% of the datagrams lost each way and 10 ms each way (20 ms round trip).
  auto lossy = [](uint32_t seed) { return LossyPacketConn::Wrap(0.02, 10ms, seed); };
  EchoServer server({}, ServerTls(), lossy(1));
  auto c = BlockOn(ClientEx(), [](net::Addr to, net::PacketConnPtr pc) -> Task<Result<ConnectionPtr>> {
    co_return co_await Dial(Context::Background(), pc, to, ClientTls(), Config{});
  }(server.Addr(), lossy(2)(Udp(ClientEx()))));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(BlockOn(ClientEx(), EchoOnce(*c, 2 << 20, 0, nullptr)));
  std::cout << "2 MiB each way through 2% loss, 20 ms RTT: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms\n";
  (*c)->CloseWithError(0, "");
}

// The same packet connection with its socket hidden (as any layer that is
// not a plain socket): one write per packet.
class HiddenSocket final : public net::WrapperPacketConn {
 public:
  using net::WrapperPacketConn::WrapperPacketConn;
  bool ReaderReplaceable() const override { return true; }
};

// Sets (or unsets, with null) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

detail::TxCounters CountersOf(const ConnectionPtr& c) {
  return BlockOn(c->GetExecutor(), [](ConnectionPtr c) -> Task<detail::TxCounters> {
    co_return detail::SendCounters(*c);
  }(c));
}

Result<ConnectionPtr> DialOver(net::PacketConnPtr pc, net::Addr to) {
  return BlockOn(pc->GetExecutor(), [](net::Addr to, net::PacketConnPtr pc) -> Task<Result<ConnectionPtr>> {
    co_return co_await Dial(Context::Background(), pc, to, ClientTls(), Config{});
  }(to, pc));
}

TEST(Quic, BatchedSendsCarryDataIntact) {
  struct Case {
    const char* name;
    const char* disable_env;  // QUORL_QUIC_DISABLE_GSO, null: unset
    bool hide_socket;
    bool want_gso;   // several packets per message
    bool want_mmsg;  // sendmmsg at all
  };
  const Case cases[] = {
      {"segmentation offload", nullptr, false, true, true},
      {"offload switched off by the environment", "1", false, false, true},
      {"\"0\" leaves it on", "0", false, true, true},
      {"no plain socket: one write per packet", nullptr, true, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScopedEnv env(kDisableGSOEnv, tc.disable_env);
    EchoServer server;  // its endpoint reads the switch too
    net::PacketConnPtr pc = Udp(ClientEx());
    if (tc.hide_socket) pc = std::make_shared<HiddenSocket>(pc);
    auto c = DialOver(pc, server.Addr());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_TRUE(BlockOn(ClientEx(), EchoOnce(*c, 4 << 20, 0, nullptr)));
    detail::TxCounters n = CountersOf(*c);
    if (!tc.hide_socket) {
      EXPECT_EQ(n.gso, tc.want_gso);  // else unused, not off
    }
    EXPECT_EQ(n.gso_sends > 0, tc.want_gso) << n.gso_sends;
    EXPECT_EQ(n.mmsg_packets > 1000, tc.want_mmsg) << n.mmsg_packets;
    EXPECT_EQ(n.gso_fallbacks, 0u);
    // Over a plain socket a packet goes through WriteTo only when the
    // socket buffer is full.
    if (!tc.want_mmsg) {
      EXPECT_GT(n.writes, 1000u);
    }
    EXPECT_GT(n.mmsg_packets + n.writes, (4u << 20) / 1500);
    (*c)->CloseWithError(0, "");
  }
}

// One batch of packets of mixed sizes, as the send loop hands them over:
// every packet arrives as its own datagram, unchanged and in order, whether
// runs of equal size left as one offloaded message, as one message each, or
// through WriteTo.
TEST(Quic, BatchArrivesPacketByPacket) {
  std::vector<std::vector<uint8_t>> packets;
  auto add = [&](size_t count, size_t size) {
    for (size_t i = 0; i < count; i++) packets.push_back(Pattern(size, static_cast<uint8_t>(packets.size())));
  };
  add(10, 1200);  // a run
  add(1, 500);    // shorter: ends it
  add(3, 1000);
  add(5, 1452);   // larger: a run of its own
  add(2, 1300);   // each shorter than the one before
  add(80, 100);   // more than one message may carry
  add(1, 1);
  struct Case {
    const char* name;
    const char* disable_env;
    bool no_checksums;  // the kernel refuses offload on such a socket (EINVAL)
    bool hide_socket;
    bool offload;       // several packets per message
    uint64_t fallbacks;
  };
  const Case cases[] = {
      {"offload", nullptr, false, false, true, 0},
      {"offload switched off by the environment", "1", false, false, false, 0},
      {"offload refused: off for the socket, resent without", nullptr, true, false, false, 1},
      {"no plain socket", nullptr, false, true, false, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScopedEnv env(kDisableGSOEnv, tc.disable_env);
    // A blocking receiver with a bound on every read.
    udp::socket rx(ClientEx(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    rx.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    timeval tv{3, 0};
    ASSERT_EQ(::setsockopt(rx.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
    udp::socket tx(ClientEx(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int one = 1;
    if (tc.no_checksums) {
      ASSERT_EQ(::setsockopt(tx.native_handle(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof(one)), 0);
    }
    net::PacketConnPtr pc = net::UdpConn::New(std::move(tx));
    if (tc.hide_socket) pc = std::make_shared<HiddenSocket>(pc);
    net::Addr to = net::Addr::Udp(net::FromEndpoint(rx.local_endpoint()));
    detail::TxCounters n = BlockOn(ClientEx(), detail::SendAsBatch(pc, packets, to));
    for (size_t i = 0; i < packets.size(); i++) {
      std::vector<uint8_t> got(2048);
      udp::endpoint from;
      boost::system::error_code ec;
      size_t len = rx.receive_from(asio::buffer(got), from, 0, ec);
      ASSERT_FALSE(ec) << "datagram " << i << ": " << ec.message();
      got.resize(len);
      ASSERT_EQ(got, packets[i]) << "datagram " << i << " of " << len << " bytes";
    }
    EXPECT_EQ(n.gso_sends > 0, tc.offload) << n.gso_sends;
    EXPECT_EQ(n.gso_fallbacks, tc.fallbacks);
    if (!tc.hide_socket) {
      EXPECT_EQ(n.gso, tc.offload);
      EXPECT_EQ(n.mmsg_packets, packets.size());
    } else {
      EXPECT_EQ(n.writes, packets.size());
    }
    (void)pc->Close();  // teardown
  }
}

TEST(Quic, ClosingTheOnlyConnectionClosesItsEndpoint) {
  EchoServer server;
  net::PacketConnPtr pc = Udp(ClientEx());
  auto c = BlockOn(ClientEx(), [](net::Addr to, net::PacketConnPtr pc) -> Task<Result<ConnectionPtr>> {
    co_return co_await Dial(Context::Background(), pc, to, ClientTls(), Config{});
  }(server.Addr(), pc));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto socket_closed = [&] {
    return BlockOn(ClientEx(), [](net::PacketConnPtr pc, net::Addr to) -> Task<bool> {
      std::vector<uint8_t> probe(1, 0);
      IoResult r = co_await pc->WriteTo(probe, to);
      co_return r.err.Is(ErrClosed);
    }(pc, server.Addr()));
  };
  EXPECT_FALSE(socket_closed());
  (*c)->CloseWithError(7, "done");
  EXPECT_TRUE(test::WaitUntil(socket_closed, 3s));
  EXPECT_TRUE(IsApplicationError((*c)->CloseError())) << (*c)->CloseError().Message();
}

const Executor& ServerEx() {
  static Executor ex = Runtime::Default().Worker(0);  // EchoServer's
  return ex;
}

// A socket is closed when a write on it fails so.
bool SocketClosed(const net::PacketConnPtr& pc, const net::Addr& to) {
  return BlockOn(pc->GetExecutor(), [](net::PacketConnPtr pc, net::Addr to) -> Task<bool> {
    std::vector<uint8_t> probe(1, 0);
    IoResult r = co_await pc->WriteTo(probe, to);
    co_return r.err.Is(ErrClosed);
  }(pc, to));
}

Result<ConnectionPtr> DialVia(const TransportPtr& t, net::Addr to, Config cfg = {}) {
  // From whichever worker: the transport moves the dial to its own.
  return BlockOn([](TransportPtr t, net::Addr to, Config cfg) -> Task<Result<ConnectionPtr>> {
    co_return co_await t->Dial(Context::Background(), to, ClientTls(), cfg);
  }(t, to, cfg));
}

// Echoes on each connection at once, a different size on each.
std::vector<int> EchoOnEach(std::vector<ConnectionPtr> conns) {
  return BlockOn(ClientEx(), [](std::vector<ConnectionPtr> conns) -> Task<std::vector<int>> {
    std::vector<int> ok(conns.size(), 0);
    TaskGroup group;
    for (size_t i = 0; i < conns.size(); i++) {
      group.SpawnFn(ClientEx(), [c = conns[i], out = &ok[i], size = (1 << 20) + i * 4099]() -> Task<void> {
        *out = co_await EchoOnce(c, size, 0, nullptr);
      });
    }
    co_await group.Join();
    co_return ok;
  }(std::move(conns)));
}

TEST(Quic, OneTransportCarriesConnectionsToSeveralServers) {
  EchoServer a, b;
  net::PacketConnPtr socket = Udp(ClientEx());
  TransportPtr transport = [&] {
    auto t = NewTransport(socket);
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.ok() ? *t : nullptr;
  }();
  ASSERT_TRUE(transport);
  std::vector<ConnectionPtr> conns;
  for (const EchoServer* s : {&a, &a, &b}) {
    auto c = DialVia(transport, s->Addr());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ((*c)->LocalAddr().String(), socket->LocalAddr().String());
    conns.push_back(*c);
  }
  EXPECT_EQ(EchoOnEach(conns), std::vector<int>({1, 1, 1}));
  auto accepted = [](EchoServer& s) {
    return BlockOn(s.ex, [](EchoServer* s) -> Task<size_t> { co_return s->conns.size(); }(&s));
  };
  EXPECT_EQ(accepted(a), 2u);
  EXPECT_EQ(accepted(b), 1u);

  // One closes; the others carry on, also once the owner let go of the
  // transport: its connections keep it up.
  conns[0]->CloseWithError(5, "one less");
  transport.reset();
  EXPECT_EQ(EchoOnEach({conns[1], conns[2]}), std::vector<int>({1, 1}));
  EXPECT_TRUE(IsApplicationError(conns[0]->CloseError())) << conns[0]->CloseError().Message();
  EXPECT_FALSE(SocketClosed(socket, a.Addr()));
  // The last connection takes the transport and its socket with it: one
  // dropped, one closed.
  conns[1].reset();
  EXPECT_FALSE(SocketClosed(socket, a.Addr()));
  conns[2]->CloseWithError(0, "");
  EXPECT_TRUE(test::WaitUntil([&] { return SocketClosed(socket, a.Addr()); }));
  // Closing the transport on a shared socket closes every connection on it;
  // a closed transport dials no more.
  net::PacketConnPtr again = Udp(ClientEx());
  TransportPtr second = *NewTransport(again);
  auto c = DialVia(second, b.Addr());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_FALSE(second->Close());
  EXPECT_TRUE(test::WaitUntil([&] { return SocketClosed(again, b.Addr()); }));
  EXPECT_TRUE((*c)->Closed().closed);
  auto refused = DialVia(second, b.Addr());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrClosed)) << refused.error().Message();
}

TEST(Quic, SingleUseCanBeSwitchedOffAndOn) {
  EchoServer server;
  net::PacketConnPtr socket = Udp(ClientEx());
  TransportOptions single;
  single.SingleUse = true;
  TransportPtr t = *NewTransport(socket, single);
  t->SetSingleUse(false);  // kept for more connections
  for (int i = 0; i < 2; i++) {
    auto c = DialVia(t, server.Addr());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    (*c)->CloseWithError(0, "");
    EXPECT_TRUE(test::WaitUntil([&] { return (*c)->Closed().closed; }));
  }
  EXPECT_FALSE(SocketClosed(socket, server.Addr()));
  // Single use again after its connections ended: it closes now, although
  // its owner still holds it.
  t->SetSingleUse(true);
  EXPECT_TRUE(test::WaitUntil([&] { return SocketClosed(socket, server.Addr()); }));
}

TEST(Quic, DroppedEndpointsLeaveNothingRunning) {
  EchoServer server;
  // Client side, on a borrowed socket: a layer only the transport holds
  // shows when nothing (read loop, connection task, timer) holds it any more.
  net::PacketConnPtr socket = Udp(ClientEx());
  std::weak_ptr<net::PacketConn> client_layer;
  {
    auto layer = std::make_shared<GatedPacketConn>(socket);
    client_layer = layer;
    TransportOptions borrowed;
    borrowed.OwnsConn = false;
    TransportPtr t = *NewTransport(std::move(layer), borrowed);
    auto c = DialVia(t, server.Addr());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_TRUE(BlockOn(ClientEx(), EchoOnce(*c, 100000, 0, nullptr)));
    // Both dropped, neither closed.
  }
  EXPECT_TRUE(test::WaitUntil([&] { return client_layer.expired(); }));
  // The peer heard of the dropped connection.
  EXPECT_TRUE(test::WaitUntil([&] {
    return BlockOn(server.ex, [](EchoServer* s) -> Task<bool> { co_return s->conns.at(0)->Closed().remote; }(&server));
  }));
  // The borrowed socket stays open and serves the next transport.
  EXPECT_FALSE(SocketClosed(socket, server.Addr()));
  {
    TransportPtr t = *NewTransport(socket);
    auto c = DialVia(t, server.Addr());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_TRUE(BlockOn(ClientEx(), EchoOnce(*c, 100000, 0, nullptr)));
    (*c)->CloseWithError(0, "");
  }
  EXPECT_TRUE(test::WaitUntil([&] { return SocketClosed(socket, server.Addr()); }));  // owned that time

  // Server side: a listener dropped without Close stops accepting, but the
  // connection it handed out keeps the endpoint up until it goes too.
  net::PacketConnPtr server_socket = Udp(ServerEx());
  std::weak_ptr<net::PacketConn> server_layer;
  ListenerPtr listener;
  {
    auto layer = std::make_shared<GatedPacketConn>(server_socket);
    server_layer = layer;
    listener = *Listen(std::move(layer), ServerTls(), Config{});
  }
  auto c = DialOn(ClientEx(), listener->Addr());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto accepted = BlockOn(ServerEx(), [](ListenerPtr l) -> Task<Result<ConnectionPtr>> {
    co_return co_await l->Accept(nullptr);
  }(listener));
  ASSERT_TRUE(accepted.ok()) << accepted.error().Message();
  listener.reset();
  EXPECT_FALSE(SocketClosed(server_socket, (*c)->LocalAddr()));
  EXPECT_FALSE((*c)->CloseError());
  EXPECT_FALSE(server_layer.expired());
  ConnectionPtr server_conn = *accepted;
  accepted = Error::New("dropped");
  server_conn.reset();
  EXPECT_TRUE(test::WaitUntil([&] { return server_layer.expired(); }));
  EXPECT_TRUE(SocketClosed(server_socket, (*c)->LocalAddr()));
  EXPECT_TRUE(test::WaitUntil([&] { return bool((*c)->CloseError()); }));
  EXPECT_TRUE(IsApplicationError((*c)->CloseError())) << (*c)->CloseError().Message();
}

// Process exit ends the read loop of an endpoint someone still holds (and
// waits for it), so none runs on while static objects are destroyed: after
// it, a datagram for the transport's borrowed socket reaches the socket's
// own reader. A child process, as the process tasks end for good.
TEST(QuicDeathTest, ProcessExitEndsTheReadLoopOfAHeldEndpoint) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        net::PacketConnPtr socket = Udp(ClientEx());
        TransportOptions borrowed;
        borrowed.OwnsConn = false;
        TransportPtr held = *NewTransport(socket, borrowed);
        bool ended = BlockOn(EndProcessTasks(5s));
        bool read = BlockOn(ClientEx(), [](net::PacketConnPtr socket) -> Task<bool> {
          net::PacketConnPtr peer = Udp(co_await asio::this_coro::executor);
          std::vector<uint8_t> one(1, 7);
          IoResult w = co_await peer->WriteTo(one, socket->LocalAddr());
          if (w.err) co_return false;
          (void)socket->SetReadDeadline(std::chrono::steady_clock::now() + 2s);  // a loopback datagram
          std::vector<uint8_t> buf(16);
          net::PacketResult r = co_await socket->ReadFrom(buf);
          co_return !r.err && r.n == 1 && buf[0] == 7;
        }(socket));
        std::_Exit(ended && read ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Quic, ServerThatForgotAConnectionResetsIt) {
  StatelessResetKey key;
  key.fill(0x5a);
  struct Case {
    const char* name;
    bool same_key;  // the restarted server derives the tokens it gave out
    std::chrono::milliseconds idle;
  };
  for (const Case& tc : {Case{"same key", true, 30s}, Case{"another key", false, 1s}}) {
    SCOPED_TRACE(tc.name);
    net::PacketConnPtr socket = Udp(ServerEx());
    auto gate = std::make_shared<GatedPacketConn>(socket);
    TransportOptions options;
    options.OwnsConn = false;
    options.ResetKey = key;
    Config cfg;
    cfg.MaxIdleTimeout = tc.idle;
    std::weak_ptr<net::PacketConn> first_layer;
    Result<ConnectionPtr> c = Error::New("not dialed");
    {
      auto layer = std::make_shared<GatedPacketConn>(gate);
      first_layer = layer;
      TransportPtr first = *NewTransport(std::move(layer), options);
      EchoServer echo(*first->Listen(ServerTls(), cfg));
      c = DialOn(ClientEx(), echo.Addr(), ClientTls(), cfg);
      ASSERT_TRUE(c.ok()) << c.error().Message();
      EXPECT_TRUE(BlockOn(ClientEx(), EchoOnce(*c, 100000, 0, nullptr)));
      gate->pass = 0;  // it goes without a word to the client
      EXPECT_FALSE(first->Close());
    }
    ASSERT_TRUE(test::WaitUntil([&] { return first_layer.expired(); }));
    gate->pass = -1;
    if (!tc.same_key) options.ResetKey.reset();
    // The client's next packets (or its last ones, still queued on the
    // socket) reach an endpoint that does not know the connection.
    auto start = std::chrono::steady_clock::now();
    TransportPtr restarted = *NewTransport(gate, options);
    Error failed = BlockOn(ClientEx(), [](ConnectionPtr c) -> Task<Error> {
      auto s = c->OpenStream();
      if (!s.ok()) co_return s.error();
      std::vector<uint8_t> buf(100, 1);
      IoResult w = co_await (*s)->Write(buf);
      if (w.err) co_return w.err;
      IoResult r = co_await (*s)->Read(buf);
      co_return r.err;
    }(*c));
    Error err = (*c)->CloseError();
    EXPECT_TRUE(failed.Is(err)) << failed.Message();
    if (tc.same_key) {
      EXPECT_TRUE(err.Is(ErrStatelessReset)) << err.Message();
      EXPECT_EQ(err.Message(), "received a stateless reset");
      EXPECT_TRUE(IsNetworkError(err));
      EXPECT_FALSE(err.Timeout());
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the idle time-out is 30 s
    } else {
      EXPECT_TRUE(err.Is(ErrIdleTimeout)) << err.Message();  // a reset with a wrong token is ignored
    }
    EXPECT_FALSE(restarted->Close());
    (void)socket->Close();  // teardown
  }
}

// Short-header datagrams of size n from a raw socket to an endpoint that
// knows no connection: the replies' sizes, within `wait`.
std::vector<size_t> ProbeForResets(net::Addr to, const std::vector<size_t>& sizes, std::chrono::milliseconds wait) {
  return BlockOn(ClientEx(), [](net::Addr to, std::vector<size_t> sizes,
                                std::chrono::milliseconds wait) -> Task<std::vector<size_t>> {
    net::PacketConnPtr raw = Udp(ClientEx());
    for (size_t n : sizes) {
      std::vector<uint8_t> pkt = Pattern(n, static_cast<uint8_t>(n));
      pkt[0] = 0x40 | (pkt[0] & 0x3f);  // short header, fixed bit
      IoResult w = co_await raw->WriteTo(pkt, to);
      EXPECT_FALSE(w.err);
    }
    std::vector<size_t> got;
    (void)raw->SetReadDeadline(std::chrono::steady_clock::now() + wait);
    std::vector<uint8_t> buf(2048);
    for (;;) {
      net::PacketResult r = co_await raw->ReadFrom(buf);
      if (r.err) break;
      got.push_back(r.n);
    }
    (void)raw->Close();
    co_return got;
  }(to, sizes, wait));
}

TEST(Quic, StatelessResetsAreSmallerThanWhatTheyAnswerAndRateLimited) {
  TransportPtr t = *NewTransport(Udp(ServerEx()));
  // Too small to answer with something smaller; then two that are answered,
  // each reset shorter than its packet and at most 43 bytes.
  auto got = ProbeForResets(t->LocalAddr(), {20, 22, 30, 600}, 300ms);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, std::vector<size_t>({29, 43}));
  // A flood draws at most the burst plus the refill over the time it took.
  auto start = std::chrono::steady_clock::now();
  got = ProbeForResets(t->LocalAddr(), std::vector<size_t>(400, 100), 300ms);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(got.size(), 50u);
  EXPECT_LE(static_cast<double>(got.size()), 100 + 100 * seconds + 1);
  EXPECT_FALSE(t->Close());
}

TEST(Quic, EarlyListenerHandsOutConnectionsInTheirHandshake) {
  struct Case {
    const char* name;
    bool completes;  // the client's second flight gets through
  };
  for (const Case& tc : {Case{"completes", true}, Case{"times out", false}}) {
    SCOPED_TRACE(tc.name);
    Config cfg;
    cfg.HandshakeIdleTimeout = tc.completes ? 10s : 500ms;
    ListenerPtr listener = *ListenEarly(Udp(ServerEx()), ServerTls(), cfg);
    // Only the client's first flight leaves until the gate opens.
    auto gate = std::make_shared<GatedPacketConn>(Udp(ClientEx()), 1);
    Result<ConnectionPtr> dialed = Error::New("not dialed");
    TaskGroup dialing;
    dialing.SpawnFn(ClientEx(), [&dialed, gate, to = listener->Addr(), cfg]() -> Task<void> {
      dialed = co_await Dial(Context::Background(), gate, to, ClientTls(), cfg);
    });
    auto accepted = BlockOn(ServerEx(), [](ListenerPtr l) -> Task<Result<ConnectionPtr>> {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
      auto r = co_await l->Accept(ctx);
      cancel();
      co_return r;
    }(listener));
    ASSERT_TRUE(accepted.ok()) << accepted.error().Message();
    ConnectionPtr conn = *accepted;
    EXPECT_FALSE(BlockOn(ServerEx(), [](ConnectionPtr c) -> Task<bool> { co_return c->State().HandshakeComplete; }(conn)));
    // Two callers await the signal.
    std::vector<Error> signalled(2, Error::New("not signalled"));
    TaskGroup waiting;
    for (auto& slot : signalled) {
      waiting.SpawnFn(ServerEx(), [conn, out = &slot]() -> Task<void> { *out = co_await conn->HandshakeComplete(); });
    }
    if (tc.completes) gate->pass = -1;
    BlockOn(ServerEx(), waiting.Join());
    BlockOn(ClientEx(), dialing.Join());
    for (const Error& e : signalled) {
      if (tc.completes) {
        EXPECT_FALSE(e) << e.Message();
      } else {
        EXPECT_TRUE(e.Is(ErrHandshakeTimeout)) << e.Message();
      }
    }
    if (tc.completes) {
      ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
      EXPECT_TRUE(BlockOn(ServerEx(), [](ConnectionPtr c) -> Task<bool> { co_return c->State().HandshakeComplete; }(conn)));
    }
    // (A client counts its handshake done once it sent its last flight,
    // whether or not that arrives.)
    if (dialed.ok()) (*dialed)->CloseWithError(0, "");
    EXPECT_FALSE(listener->Close());
  }
}

}  // namespace
}  // namespace core::transport::quic
