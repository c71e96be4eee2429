// Resumption and 0-RTT, our client against our server on loopback: early
// data rides in the first flight when the server takes it, is sent again
// when it does not, and the client's per-server memories (session tickets,
// address-validation tokens) keep and drop what they should.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "core/common/net/udp_conn.h"
#include "core/common/net/wrapper.h"
#include "core/common/task_group.h"
#include "core/transport/quic/quic.h"
#include "core/transport/quic/test_tls.h"
#include "core/testing/wait.h"

namespace core::transport::quic {
namespace {

using namespace std::chrono_literals;
using quic::test_tls::ClientTls;
using quic::test_tls::ServerTls;

net::PacketConnPtr EarlyUdp(const Executor& ex) {
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return net::UdpConn::New(std::move(s));
}

std::vector<uint8_t> EarlyPattern(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(seed) * 13 + (i >> 10));
  return v;
}

// Notes the kinds of the QUIC packets written, in order, coalesced ones too:
// 'I'nitial, '0'-RTT, 'H'andshake, 'S'hort header. Keeps the datagrams of
// the first flight (those before the first Handshake packet). With hold set,
// a datagram with a Handshake or short-header packet is dropped: the
// server's handshake cannot complete until it is cleared. The endpoint may
// still write (a close, a retransmission) after the exchange has returned,
// so the test reads copies taken under the lock.
class PacketKindLog final : public net::WrapperPacketConn {
 public:
  explicit PacketKindLog(net::PacketConnPtr up) : net::WrapperPacketConn(std::move(up)) {}
  bool ReaderReplaceable() const override { return true; }
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    bool later;
    {
      std::lock_guard lk(mu_);
      size_t before = kinds_.size();
      Note(p);
      std::string added = kinds_.substr(before);
      later = added.find_first_of("HS") != std::string::npos ||
              kinds_.substr(0, before).find('H') != std::string::npos;
      if (!later) first_flight_.emplace_back(p.begin(), p.end());
    }
    if (later && hold) return Dropped(p.size());
    return Upstream()->WriteTo(p, to);
  }
  std::string Kinds() const {
    std::lock_guard lk(mu_);
    return kinds_;
  }
  std::vector<std::vector<uint8_t>> FirstFlight() const {
    std::lock_guard lk(mu_);
    return first_flight_;
  }
  std::atomic<bool> hold{false};

 private:
  mutable std::mutex mu_;
  std::string kinds_;
  std::vector<std::vector<uint8_t>> first_flight_;

  static Task<IoResult> Dropped(size_t n) { co_return IoResult{n, {}}; }
  static bool Varint(std::span<const uint8_t> p, size_t* off, uint64_t* v) {
    if (*off >= p.size()) return false;
    size_t len = size_t{1} << (p[*off] >> 6);
    if (*off + len > p.size()) return false;
    *v = p[*off] & 0x3f;
    for (size_t i = 1; i < len; i++) *v = *v << 8 | p[*off + i];
    *off += len;
    return true;
  }
  void Note(std::span<const uint8_t> p) {
    size_t off = 0;
    while (off < p.size()) {
      uint8_t first = p[off];
      if (!(first & 0x80)) {
        kinds_ += 'S';
        return;
      }
      int type = (first >> 4) & 0x3;
      kinds_ += "I0HR"[type];
      size_t q = off + 5;  // flags, version
      if (q >= p.size()) return;
      q += 1 + p[q];  // destination connection ID
      if (q >= p.size()) return;
      q += 1 + p[q];  // source connection ID
      uint64_t n = 0;
      if (type == 0) {  // token
        if (!Varint(p, &q, &n)) return;
        q += n;
      }
      if (type == 3 || !Varint(p, &q, &n)) return;
      off = q + n;
    }
  }
};

// An early listener that echoes every stream and notes, per connection, the
// stream bytes it read before the handshake completed and what the
// handshake ended with.
struct EarlyEchoServer {
  struct Seen {
    size_t early_bytes = 0;
    bool done = false;  // the handshake ended (completed or failed)
    Error handshake;
    bool used_0rtt = false;
    std::weak_ptr<Connection> conn;
    // The connection ended: the endpoint no longer routes its IDs (the
    // client's first Destination ID among them) to it. Filled by Snapshot.
    bool ended = false;
  };
  Executor ex = Runtime::Default().Worker(0);
  ListenerPtr listener;
  std::vector<std::shared_ptr<Seen>> seen;  // on ex
  TaskGroup tasks;

  explicit EarlyEchoServer(Config cfg = {}) {
    auto l = ListenEarly(EarlyUdp(ex), ServerTls(), cfg);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    listener = *l;
    tasks.SpawnFn(ex, [this]() -> Task<void> {
      for (;;) {
        auto c = co_await listener->Accept(nullptr);
        if (!c.ok()) co_return;
        auto rec = std::make_shared<Seen>();
        rec->conn = *c;
        seen.push_back(rec);
        tasks.SpawnFn(ex, [conn = *c, rec]() -> Task<void> {
          rec->handshake = co_await conn->HandshakeComplete();
          rec->used_0rtt = conn->State().Used0RTT;
          rec->done = true;
        });
        tasks.SpawnFn(ex, [conn = *c, rec]() -> Task<void> {
          for (;;) {
            auto s = co_await conn->AcceptStream(nullptr);
            if (!s.ok()) co_return;
            SpawnFn(conn->GetExecutor(), [conn, rec, s = *s]() -> Task<void> {
              std::vector<uint8_t> buf(64 * 1024);
              for (;;) {
                IoResult r = co_await s->Read(buf);
                if (!conn->State().HandshakeComplete) rec->early_bytes += r.n;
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
  ~EarlyEchoServer() { Stop(); }
  void Stop() {
    if (!listener) return;
    (void)listener->Close();  // teardown: the loops end with it
    BlockOn(ex, tasks.Join());
    listener.reset();
  }
  // A copy of what was noted so far.
  std::vector<Seen> Snapshot() {
    return BlockOn(ex, [](EarlyEchoServer* s) -> Task<std::vector<Seen>> {
      std::vector<Seen> out;
      for (const auto& r : s->seen) {
        out.push_back(*r);
        const ConnectionPtr c = r->conn.lock();
        out.back().ended = !c || c->Closed().closed;
      }
      co_return out;
    }(this));
  }
  // Per connection, once every handshake ended: whether it took 0-RTT data.
  std::vector<bool> Used0RTT() {
    std::vector<Seen> seen;
    EXPECT_TRUE(core::test::WaitUntil([&] {
      seen = Snapshot();
      return std::all_of(seen.begin(), seen.end(), [](const Seen& r) { return r.done; });
    }));
    std::vector<bool> out;
    for (const Seen& r : seen) out.push_back(r.used_0rtt);
    return out;
  }
};

struct EarlyOutcome {
  Error dial;
  bool before_handshake = false;  // the dial returned before the handshake completed
  std::vector<Error> errs;        // per stream
  std::vector<std::vector<uint8_t>> got;
  Error handshake;
  bool used_0rtt = false;
};

// An early dial that, right away, opens one stream per size, writes that
// many bytes and FIN on each, then reads the echoes.
EarlyOutcome EarlyExchange(net::Addr to, const Config& cfg, std::vector<size_t> sizes,
                           std::shared_ptr<PacketKindLog> log = nullptr) {
  Executor ex = Runtime::Default().Worker(1);
  if (!log) log = std::make_shared<PacketKindLog>(EarlyUdp(ex));
  return BlockOn(ex, [](std::shared_ptr<PacketKindLog> log, net::Addr to, Config cfg,
                        std::vector<size_t> sizes) -> Task<EarlyOutcome> {
    EarlyOutcome out;
    out.errs.resize(sizes.size());
    out.got.resize(sizes.size());
    auto ctx = Context::Background();
    auto c = co_await DialEarly(ctx, log, to, ClientTls(), cfg);
    if (!c.ok()) {
      out.dial = c.error();
      co_return out;
    }
    ConnectionPtr conn = *c;
    out.before_handshake = !conn->State().HandshakeComplete;
    TaskGroup group;
    for (size_t i = 0; i < sizes.size(); i++) {
      auto s = conn->OpenStream();
      if (!s.ok()) {
        out.errs[i] = s.error();
        continue;
      }
      StreamPtr stream = *s;
      auto data = EarlyPattern(sizes[i], static_cast<int>(i));
      IoResult w = co_await stream->Write(data);
      if (w.err) out.errs[i] = w.err;
      (void)stream->CloseWrite();  // fails only on a stream that already failed, seen below
      Error* err = &out.errs[i];
      std::vector<uint8_t>* got = &out.got[i];
      group.SpawnFn(conn->GetExecutor(), [stream, err, got]() -> Task<void> {
        std::vector<uint8_t> buf(32 * 1024);
        for (;;) {
          IoResult r = co_await stream->Read(buf);
          got->insert(got->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
          if (r.err.Is(ErrEOF)) break;
          if (r.err) {
            if (!*err) *err = r.err;
            break;
          }
        }
      });
    }
    co_await group.Join();
    out.handshake = co_await conn->HandshakeComplete();
    out.used_0rtt = conn->State().Used0RTT;
    conn->CloseWithError(0, "");
    co_return out;
  }(log, to, cfg, std::move(sizes)));
}

// EarlyExchange with the client's handshake packets held back until the
// server (its connection number conn) has read the first stream's bytes:
// those can only have come as 0-RTT data. Whether they did is in *early.
EarlyOutcome HeldEarlyExchange(EarlyEchoServer& server, size_t conn, const Config& cfg, std::vector<size_t> sizes,
                               std::shared_ptr<PacketKindLog> log, bool* early) {
  log->hold = true;
  EarlyOutcome out;
  std::thread client([&] { out = EarlyExchange(server.listener->Addr(), cfg, sizes, log); });
  *early = core::test::WaitUntil([&] {
    auto seen = server.Snapshot();
    return seen.size() > conn && seen[conn].early_bytes >= sizes[0];
  });
  log->hold = false;
  client.join();
  return out;
}

Config WithCache() {
  Config cfg;
  cfg.SessionCache = NewLRUSessionCache(8);
  return cfg;
}

// A first connection gets a ticket; the second sends its streams as 0-RTT
// data in its first flight, and the server reads them before the handshake
// completes (the client's handshake packets are held back until then).
TEST(QuicEarly, ZeroRttAccepted) {
  EarlyEchoServer server;
  Config cfg = WithCache();
  EarlyOutcome first = EarlyExchange(server.listener->Addr(), cfg, {1000});
  ASSERT_FALSE(first.dial) << first.dial.Message();
  EXPECT_FALSE(first.before_handshake) << "no ticket yet: an early dial waits for the handshake";
  EXPECT_FALSE(first.used_0rtt);
  EXPECT_EQ(first.got[0], EarlyPattern(1000, 0));

  // More than 0-RTT carries on the second stream: the rest follows in 1-RTT.
  const std::vector<size_t> sizes = {1000, 300 * 1000};
  auto log = std::make_shared<PacketKindLog>(EarlyUdp(Runtime::Default().Worker(1)));
  bool early_read = false;
  EarlyOutcome second = HeldEarlyExchange(server, 1, cfg, sizes, log, &early_read);
  EXPECT_TRUE(early_read) << "the server read the 0-RTT data in the handshake";
  ASSERT_FALSE(second.dial) << second.dial.Message();
  EXPECT_TRUE(second.before_handshake);
  EXPECT_FALSE(second.handshake) << second.handshake.Message();
  EXPECT_TRUE(second.used_0rtt);
  for (size_t i = 0; i < sizes.size(); i++) {
    EXPECT_FALSE(second.errs[i]) << second.errs[i].Message();
    EXPECT_TRUE(second.got[i] == EarlyPattern(sizes[i], static_cast<int>(i))) << "stream " << i;
  }
  // Stream data left in 0-RTT packets before the client's Handshake flight.
  const std::string kinds = log->Kinds();
  size_t zero = kinds.find('0'), hs = kinds.find('H');
  EXPECT_NE(zero, std::string::npos) << kinds.substr(0, 20);
  EXPECT_LT(zero, hs) << kinds.substr(0, 20);
  EXPECT_EQ(server.Used0RTT(), (std::vector<bool>{false, true}));
}

// A first flight with 0-RTT data, sent again after its connection was done:
// the server goes into the handshake with it but takes none of its data.
TEST(QuicEarly, ReplayedFirstFlightGetsNoEarlyData) {
  Config server_cfg;
  server_cfg.HandshakeIdleTimeout = 2s;  // the replay's handshake never completes
  EarlyEchoServer server(server_cfg);
  Config cfg = WithCache();
  EarlyOutcome first = EarlyExchange(server.listener->Addr(), cfg, {1000});
  ASSERT_FALSE(first.dial) << first.dial.Message();
  auto log = std::make_shared<PacketKindLog>(EarlyUdp(Runtime::Default().Worker(1)));
  bool early_read = false;
  EarlyOutcome second = HeldEarlyExchange(server, 1, cfg, {1000}, log, &early_read);
  ASSERT_FALSE(second.dial) << second.dial.Message();
  ASSERT_TRUE(early_read) << "the original flight's 0-RTT data was taken";
  const std::vector<std::vector<uint8_t>> first_flight = log->FirstFlight();
  ASSERT_FALSE(first_flight.empty());
  // Both connections ended on the server too, so the replay starts a new
  // one: a connection still draining would take the replayed packets itself.
  ASSERT_TRUE(core::test::WaitUntil([&] {
    auto seen = server.Snapshot();
    return seen.size() == 2 && seen[0].ended && seen[1].ended;
  }));

  Executor ex = Runtime::Default().Worker(1);
  net::PacketConnPtr attacker = EarlyUdp(ex);
  BlockOn(ex, [](net::PacketConnPtr pc, std::vector<std::vector<uint8_t>> flight, net::Addr to) -> Task<void> {
    for (const auto& d : flight) {
      IoResult r = co_await pc->WriteTo(d, to);
      EXPECT_FALSE(r.err) << r.err.Message();
    }
  }(attacker, first_flight, server.listener->Addr()));
  ASSERT_TRUE(core::test::WaitUntil([&] {
    auto seen = server.Snapshot();
    return seen.size() == 3 && seen[2].done;
  }));
  auto seen = server.Snapshot();
  EXPECT_TRUE(seen[2].handshake.Is(ErrHandshakeTimeout)) << seen[2].handshake.Message();
  EXPECT_EQ(seen[2].early_bytes, 0u) << "the replayed 0-RTT data reached the application";
  (void)attacker->Close();  // teardown
}

// The server refuses the early data: its data is sent again after the
// handshake and arrives intact; streams beyond the limits the server now
// gives fail with Err0RTTRejected.
TEST(QuicEarly, ZeroRttRejectedDataIsSentAgain) {
  struct Case {
    const char* name;
    uint64_t second_server_streams;  // the ticket's server allowed 100
    int streams;
    int intact;  // the first ones; the rest fail
  };
  const Case cases[] = {
      {"another server (a fresh ticket key)", 100, 3, 3},
      {"another server allowing fewer streams", 2, 3, 2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg = WithCache();
    net::Addr first_addr;
    {
      EarlyEchoServer first;
      EarlyOutcome o = EarlyExchange(first.listener->Addr(), cfg, {1000});
      ASSERT_FALSE(o.dial) << o.dial.Message();
    }
    Config server_cfg;
    server_cfg.MaxIncomingStreams = tc.second_server_streams;
    EarlyEchoServer second(server_cfg);
    constexpr size_t kSize = 200 * 1000;
    auto log = std::make_shared<PacketKindLog>(EarlyUdp(Runtime::Default().Worker(1)));
    EarlyOutcome o = EarlyExchange(second.listener->Addr(), cfg, std::vector<size_t>(tc.streams, kSize), log);
    ASSERT_FALSE(o.dial) << o.dial.Message();
    EXPECT_TRUE(o.before_handshake);
    EXPECT_FALSE(o.handshake) << o.handshake.Message();
    EXPECT_FALSE(o.used_0rtt);
    const std::string kinds = log->Kinds();
    EXPECT_NE(kinds.find('0'), std::string::npos) << "0-RTT was tried: " << kinds.substr(0, 20);
    for (int i = 0; i < tc.streams; i++) {
      const Error& e = o.errs[static_cast<size_t>(i)];
      if (i < tc.intact) {
        EXPECT_FALSE(e) << "stream " << i << ": " << e.Message();
        EXPECT_TRUE(o.got[static_cast<size_t>(i)] == EarlyPattern(kSize, i))
            << "stream " << i << " got " << o.got[static_cast<size_t>(i)].size();
      } else {
        EXPECT_TRUE(e.Is(Err0RTTRejected)) << "stream " << i << ": " << e.Message();
      }
    }
    EXPECT_EQ(second.Used0RTT(), (std::vector<bool>{false}));
    // The refused dial got a ticket from this server: the next one is taken.
    EarlyOutcome again = EarlyExchange(second.listener->Addr(), cfg, {1000});
    ASSERT_FALSE(again.dial) << again.dial.Message();
    EXPECT_TRUE(again.used_0rtt);
    EXPECT_TRUE(again.got[0] == EarlyPattern(1000, 0));
  }
}

// The per-server memories: newest first, a bounded number per server, the
// least recently used server dropped first.
TEST(QuicEarly, TokenStoreAndSessionCacheKeepTheNewest) {
  struct Op {
    char op;  // 'P'ut or 'T'ake
    const char* server;
    const char* value;  // put, or expected from take ("" = nothing)
  };
  struct Case {
    const char* name;
    bool session_cache;  // else a token store
    size_t servers, per_server;
    std::vector<Op> ops;
  };
  const std::vector<Case> cases = {
      {"tokens: newest first, each once", false, 1, 10,
       {{'P', "s", "a"}, {'P', "s", "b"}, {'T', "s", "b"}, {'T', "s", "a"}, {'T', "s", ""}}},
      {"tokens: the eleventh drops the oldest", false, 1, 10,
       {{'P', "s", "0"}, {'P', "s", "1"}, {'P', "s", "2"}, {'P', "s", "3"}, {'P', "s", "4"}, {'P', "s", "5"},
        {'P', "s", "6"}, {'P', "s", "7"}, {'P', "s", "8"}, {'P', "s", "9"}, {'P', "s", "10"}, {'T', "s", "10"},
        {'T', "s", "9"}, {'T', "s", "8"}, {'T', "s", "7"}, {'T', "s", "6"}, {'T', "s", "5"}, {'T', "s", "4"},
        {'T', "s", "3"}, {'T', "s", "2"}, {'T', "s", "1"}, {'T', "s", ""}}},
      {"tokens: one server kept, a new one replaces it", false, 1, 10,
       {{'P', "s1", "a"}, {'P', "s2", "b"}, {'T', "s1", ""}, {'T', "s2", "b"}}},
      {"tokens: the least recently used server goes", false, 2, 10,
       {{'P', "s1", "a"}, {'P', "s2", "b"}, {'P', "s1", "c"}, {'P', "s3", "d"}, {'T', "s2", ""}, {'T', "s1", "c"},
        {'T', "s1", "a"}, {'T', "s3", "d"}}},
      {"tokens: a server emptied by takes frees its place", false, 1, 10,
       {{'P', "s1", "a"}, {'T', "s1", "a"}, {'P', "s2", "b"}, {'T', "s2", "b"}}},
      {"sessions: the newest ticket replaces the older", true, 2, 1,
       {{'P', "s1", "a"}, {'P', "s1", "b"}, {'T', "s1", "b"}, {'T', "s1", ""}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::shared_ptr<SessionCache> sessions = NewLRUSessionCache(tc.servers);
    std::shared_ptr<TokenStore> tokens = NewLRUTokenStore(tc.servers, tc.per_server);
    for (size_t i = 0; i < tc.ops.size(); i++) {
      const Op& op = tc.ops[i];
      if (op.op == 'P') {
        if (tc.session_cache) {
          sessions->Put(op.server, op.value);
        } else {
          tokens->Put(op.server, op.value);
        }
        continue;
      }
      std::optional<std::string> got = tc.session_cache ? sessions->Take(op.server) : tokens->Pop(op.server);
      EXPECT_EQ(got.value_or(""), op.value) << "op " << i;
      EXPECT_EQ(got.has_value(), *op.value != '\0') << "op " << i;
    }
  }
}

// A server hands each connection an address-validation token; the next dial
// to it spends that token and gets a new one.
TEST(QuicEarly, TokensFromTheServerAreKeptAndSpent) {
  EarlyEchoServer server;
  Config cfg;
  cfg.TokenStore = NewLRUTokenStore(1, 10);
  EarlyOutcome first = EarlyExchange(server.listener->Addr(), cfg, {1000});
  ASSERT_FALSE(first.dial) << first.dial.Message();
  std::optional<std::string> token = cfg.TokenStore->Pop("localhost");
  ASSERT_TRUE(token.has_value());
  EXPECT_FALSE(cfg.TokenStore->Pop("localhost").has_value()) << "one token per connection";
  cfg.TokenStore->Put("localhost", *token);

  EarlyOutcome second = EarlyExchange(server.listener->Addr(), cfg, {1000});
  ASSERT_FALSE(second.dial) << second.dial.Message();
  EXPECT_TRUE(second.got[0] == EarlyPattern(1000, 0));
  std::optional<std::string> next = cfg.TokenStore->Pop("localhost");
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(*next, *token);
  EXPECT_FALSE(cfg.TokenStore->Pop("localhost").has_value()) << "the first token was spent";
}

}  // namespace
}  // namespace core::transport::quic
