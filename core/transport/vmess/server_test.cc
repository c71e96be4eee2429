/*
 * Runs the VMess service against the client over in-memory connection pairs and checks what both
 * ends report. An Env holds a fake clock, a recording echo handler and a started service with two
 * users; its Run serves one end of a fresh pair while a test's coroutine drives the other, and
 * hands back both results. Clients read the same fake clock unless a test gives them another, so
 * windows, refresh ticks and drains pass when a test advances it. Where a test depends on the
 * refresh task having acted, it waits on the clock's count of sleeps, not on real time.
 */
#include "core/transport/vmess/server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/common/net/full_reader.h"
#include "core/common/utils/uuid.h"
#include "core/testing/fake_clock.h"
#include "core/testing/memory_conn.h"
#include "core/transport/vmess/client.h"
#include "core/transport/vmess/xudp.h"

namespace core::transport::vmess {
namespace server_test {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kAlice = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kBob = "9d5b2b8e-3f1a-4c55-a7a2-0e4f1b6c7d80";

// Views the characters without copying them, so the string must outlive the span.
std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Echoes streams and datagrams, and records what it was handed.
class EchoHandler final : public ServerHandler {
 public:
  // A read error, end of stream included, ends the loop and still returns success. A failure in
  // the service's result therefore comes from the service itself, not from the client hanging up.
  Task<Error> NewConnection(ContextPtr, net::ConnPtr conn, ServerMetadata md) override {
    record(std::move(md));
    std::vector<uint8_t> buf(5000);
    for (;;) {
      IoResult r = co_await conn->Read(buf);
      // The bytes are echoed before the read's error is looked at, because one read may bring both
      // the last data and the error.
      if (r.n > 0 && (co_await conn->Write(std::span<const uint8_t>(buf.data(), r.n))).err) break;
      if (r.err) break;
    }
    (void)conn->Close();
    co_return Error();
  }
  Task<Error> NewPacketConnection(ContextPtr, net::PacketConnPtr conn, ServerMetadata md) override {
    record(std::move(md));
    std::vector<uint8_t> buf(65535);
    for (;;) {
      net::PacketResult r = co_await conn->ReadFrom(buf);
      if (r.err) break;
      {
        // The address is recorded before the echo goes out, so a client that has its reply can
        // count on finding it in the list. The inner block releases the mutex before the next
        // co_await, after which the coroutine might resume on another thread.
        std::lock_guard lock(mu_);
        datagram_addrs_.push_back(r.addr.String());
      }
      if ((co_await conn->WriteTo(std::span<const uint8_t>(buf.data(), r.n), r.addr)).err) break;
    }
    (void)conn->Close();
    co_return Error();
  }
  // Returns a copy taken under the lock, since the handler's coroutine may append while the test
  // thread reads.
  std::vector<ServerMetadata> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> DatagramAddrs() {
    std::lock_guard lock(mu_);
    return datagram_addrs_;
  }

 private:
  void record(ServerMetadata md) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(md));
  }
  std::mutex mu_;
  std::vector<ServerMetadata> seen_;
  std::vector<std::string> datagram_addrs_;
};

struct Env {
  std::shared_ptr<core::test::FakeClock> clock = std::make_shared<core::test::FakeClock>();
  std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
  std::shared_ptr<Service> service;
  Executor ex = Runtime::Default().Worker(0);

  // Protection is off by default: with it on, a refused client that waits for the close would hang
  // on a fake clock nobody advances.
  explicit Env(bool protection = false) {
    ServiceOptions o;
    o.Clock = clock;
    o.HeaderProtection = protection;
    service = Service::New(handler, o);
    // alice has alterId 0 and so can use only the AEAD header; bob, with 4, can use either. The
    // tests on legacy hashes and refusals depend on this difference.
    EXPECT_FALSE(service->UpdateUsers({"alice", "bob"}, {std::string(kAlice), std::string(kBob)}, {0, 4}));
    EXPECT_FALSE(service->Start());
  }
  // Close waits for the refresh task, so none is left running when the next Env is built.
  ~Env() { BlockOn(service->Close()); }

  std::shared_ptr<Client> NewClient(std::string_view uuid, std::string sec, int alterId, ClientOptions o = {}) {
    // The closure holds its own reference to the clock, so a client does not depend on the Env for
    // its time. A Now set by the caller is kept, which is how a test makes a client run late or
    // early.
    if (!o.Now) o.Now = [c = clock] { return c->Now(); };
    return *Client::NewClient(uuid, sec, alterId, o);
  }

  // Runs the service on one end of a fresh pair while f drives the client
  // on the other; the service's result and f's.
  template <class F>
  std::pair<Error, Error> Run(F f) {
    auto [a, b] = core::test::MemoryConnPair(ex, {});
    // A coroutine lambda's captures live in the lambda object, not in the coroutine's frame. This
    // one is a named local that outlasts BlockOn below, so a, b and f stay valid at each
    // suspension; serve and drive take their connections as parameters, which the frame does keep.
    auto both = [&, a = a, b = b]() -> Task<std::pair<Error, Error>> {
      auto serve = [](std::shared_ptr<Service> s, net::ConnPtr b) -> Task<Error> {
        co_return co_await s->NewConnection(Context::Background(), b, net::Addr::Tcp(*AddrPort::Parse("192.0.2.7:5000")));
      };
      auto drive = [&f](net::ConnPtr a) -> Task<Error> {
        // The client's result is kept first, then its end is closed. That close gives the handler
        // its end of stream; without it a successful echo would leave serve reading forever and
        // the pair would never complete.
        Error e = co_await f(a);
        (void)a->Close();
        co_return e;
      };
      // Both halves return their errors as values instead of throwing, so a failure in one does
      // not cancel the other and both results are real.
      auto [se, ce] = co_await (serve(service, b) && drive(a));
      co_return std::pair{se, ce};
    };
    return BlockOn(both());
  }
};

// Sends total patterned bytes and expects exactly the same bytes back.
Task<Error> EchoOver(std::shared_ptr<Conn> c, size_t total) {
  std::string msg(total, 0);
  // The product alone would repeat every 256 bytes; the added i / 977 shifts the pattern as it
  // goes. Byte 0 is 0 and byte 1024 is 1, so lost or swapped pieces of the stream show up in the
  // comparison.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 131 + i / 977);
  auto writer = [](std::shared_ptr<Conn> c, std::string msg) -> Task<Error> {
    IoResult w = co_await c->Write(B(msg));
    co_return w.err;
  };
  std::string got;
  // Reading runs beside writing because the handler echoes each piece before it takes the next.
  // Writing the whole message first could stall both sides once the data in flight reached a
  // limit.
  auto reader = [](std::shared_ptr<Conn> c, size_t want, std::string* got) -> Task<Error> {
    std::vector<uint8_t> buf(7000);
    while (got->size() < want) {
      IoResult r = co_await c->Read(buf);
      // Data is appended before the error is checked, so bytes that arrive with an error still
      // count. Surplus bytes in the last read make got longer than msg and fail the comparison.
      got->append(reinterpret_cast<char*>(buf.data()), r.n);
      if (r.err) co_return r.err;
    }
    co_return Error();
  };
  auto [we, re] = co_await (writer(c, msg) && reader(c, msg.size(), &got));
  if (we) co_return we;
  if (re) co_return re;
  if (got != msg) co_return Error::New("echo differs");
  co_return Error();
}

// Three identities times eight cases, all through one service. bob appears with alterId 0 and with
// 4, which shows that a user with alternates is accepted with either header.
TEST(VmessServer, EchoesEverySecurityWithBothHeaders) {
  Env env;
  struct Case {
    std::string sec;
    bool padding, authLen;
  };
  const std::vector<Case> cases = {
      {"aes-128-gcm", false, false}, {"aes-128-gcm", true, true}, {"chacha20-poly1305", false, false},
      {"chacha20-poly1305", true, false}, {"chacha20-poly1305", false, true}, {"none", false, false},
      {"zero", false, false}, {"aes-128-cfb", false, false},
  };
  for (const auto& [uuid, alterId, user] :
       {std::tuple{kAlice, 0, "alice"}, std::tuple{kBob, 0, "bob"}, std::tuple{kBob, 4, "bob"}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sec + " alterId " + std::to_string(alterId) + (c.padding ? " padding" : "") +
                   (c.authLen ? " authenticated length" : ""));
      // The empty third option lets NewClient fill in the shared fake clock.
      auto client = env.NewClient(uuid, c.sec, alterId, {c.padding, c.authLen, {}});
      // The handler's records pile up over the cases, so each case checks that it added exactly
      // one.
      const size_t before = env.handler->Seen().size();
      auto [se, ce] = env.Run([&](net::ConnPtr a) -> Task<Error> {
        Result<std::shared_ptr<Conn>> conn =
            co_await client->DialConn(a, Destination::FromHostPort("example.com", 443), true);
        if (!conn.ok()) co_return conn.error();
        co_return co_await EchoOver(*conn, 100000);
      });
      EXPECT_FALSE(se) << se.Message();
      EXPECT_FALSE(ce) << ce.Message();
      std::vector<ServerMetadata> seen = env.handler->Seen();
      // An assertion that stops the test, as back() below needs a record to exist.
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back().User, user);
      EXPECT_EQ(seen.back().Protocol, "vmess");
      EXPECT_EQ(seen.back().Destination.String(), "example.com:443");
      EXPECT_EQ(seen.back().Source.String(), "192.0.2.7:5000");
    }
  }
}

TEST(VmessServer, UdpInEveryEncodingOurClientSends) {
  Env env;
  auto client = env.NewClient(kAlice, "aes-128-gcm", 0);
  const net::Addr dns = net::Addr::Udp(*AddrPort::Parse("198.51.100.1:53"));
  const net::Addr other = net::Addr::Udp(*AddrPort::Parse("198.51.100.2:5353"));

  // Plain: every datagram one chunk, all to the request's destination.
  auto [se, ce] = env.Run([&](net::ConnPtr a) -> Task<Error> {
    Result<net::PacketConnPtr> pc = co_await client->DialPacketConn(a, dns, false);
    if (!pc.ok()) co_return pc.error();
    // Each size has its own fill byte, n modulo 256: 1, then 120 for 1400, then 40 for 9000. A
    // reply with the right length but another datagram's content is caught too.
    for (size_t n : {1u, 1400u, 9000u}) {
      std::vector<uint8_t> d(n, static_cast<uint8_t>(n));
      if (Error e = (co_await (*pc)->WriteTo(d, dns)).err) co_return e;
      std::vector<uint8_t> back(65535);
      net::PacketResult r = co_await (*pc)->ReadFrom(back);
      if (r.err) co_return r.err;
      if (r.n != n || back[0] != static_cast<uint8_t>(n)) co_return Error::New("datagram changed");
    }
    co_return Error();
  });
  EXPECT_FALSE(se) << se.Message();
  EXPECT_FALSE(ce) << ce.Message();
  // Compares the whole list, so it must run before the next flow adds its own addresses; later
  // checks look only at the last entry.
  EXPECT_EQ(env.handler->DatagramAddrs(), (std::vector<std::string>(3, "198.51.100.1:53")));

  // packet-addr: each datagram names its own destination, and the reply its
  // source.
  auto [se2, ce2] = env.Run([&](net::ConnPtr a) -> Task<Error> {
    const net::Addr magic = net::Addr::Domain("udp", std::string(kPacketAddrMagicHost), 443);
    Result<net::PacketConnPtr> pc = co_await client->DialPacketConn(a, magic, false);
    if (!pc.ok()) co_return pc.error();
    auto pa = std::make_shared<PacketAddrConn>(*pc);
    // The handler replies to the address it was given, so a reply naming the same address shows
    // that it survived both directions.
    for (const net::Addr& to : {dns, other}) {
      if (Error e = (co_await pa->WriteTo(B("question"), to)).err) co_return e;
      std::vector<uint8_t> back(2048);
      net::PacketResult r = co_await pa->ReadFrom(back);
      if (r.err) co_return r.err;
      if (r.addr.String() != to.String()) co_return Error::New("reply from " + r.addr.String());
    }
    co_return Error();
  });
  EXPECT_FALSE(se2) << se2.Message();
  EXPECT_FALSE(ce2) << ce2.Message();
  EXPECT_EQ(env.handler->DatagramAddrs().back(), "198.51.100.2:5353");
  EXPECT_EQ(env.handler->Seen().back().Destination.Host(), kPacketAddrMagicHost);

  // XUDP rides the Mux command: the stream goes to the multiplexer's
  // destination, frames and all.
  auto [se3, ce3] = env.Run([&](net::ConnPtr a) -> Task<Error> {
    Result<net::PacketConnPtr> pc = co_await client->DialXUDPPacketConn(a, dns, {1, 2, 3, 4, 5, 6, 7, 8}, false);
    if (!pc.ok()) co_return pc.error();
    if (Error e = (co_await (*pc)->WriteTo(B("q"), dns)).err) co_return e;
    std::vector<uint8_t> back(2048);
    // The handler sees a plain stream here and returns the bytes untouched, so the client decodes
    // its own frame.
    net::PacketResult r = co_await (*pc)->ReadFrom(back);  // the echo of the frame: a frame again
    if (r.err) co_return r.err;
    co_return std::string_view(reinterpret_cast<char*>(back.data()), r.n) == "q" ? Error() : Error::New("bad frame");
  });
  EXPECT_FALSE(se3) << se3.Message();
  EXPECT_FALSE(ce3) << ce3.Message();
  EXPECT_EQ(env.handler->Seen().back().Destination.String(), "v1.mux.cool:0");
}

// Writes a request by hand and reads the first byte back: the failure the
// service reports, and whether the connection was closed.
TEST(VmessServer, RefusesWhatDoesNotAuthenticate) {
  Env env;
  auto stranger = env.NewClient("00000000-1111-2222-3333-444444444444", "aes-128-gcm", 0);
  // The client sends a legacy header, but the service holds no hashes for alice, so the request
  // matches nobody and counts as an unknown user.
  auto alice_legacy = env.NewClient(kAlice, "aes-128-gcm", 4);  // alice has no alterId
  auto late = env.NewClient(kAlice, "aes-128-gcm", 0, {false, false, [c = env.clock] { return c->Now() - 121s; }});
  auto early = env.NewClient(kAlice, "aes-128-gcm", 0, {false, false, [c = env.clock] { return c->Now() + 121s; }});
  // The window's edge is inclusive: 120 s behind is accepted, while 121 s either way is refused.
  auto just_in = env.NewClient(kAlice, "aes-128-gcm", 0, {false, false, [c = env.clock] { return c->Now() - 120s; }});
  struct Case {
    std::string name;
    std::shared_ptr<Client> client;
    Error want;
  };
  const std::vector<Case> cases = {
      {"unknown user", stranger, ErrInvalidUser},
      {"legacy header of a user without alterId", alice_legacy, ErrInvalidUser},
      {"auth time 121 s behind", late, ErrAuthIDOutOfWindow},
      {"auth time 121 s ahead", early, ErrAuthIDOutOfWindow},
      {"auth time 120 s behind", just_in, Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [se, ce] = env.Run([&](net::ConnPtr a) -> Task<Error> {
      Result<std::shared_ptr<Conn>> conn =
          co_await c.client->DialConn(a, Destination::FromHostPort("example.com", 80), false);
      if (!conn.ok()) co_return conn.error();
      co_return co_await EchoOver(*conn, 10);
    });
    // An empty Error is false, so the last case takes the success branch.
    if (c.want) {
      EXPECT_TRUE(se.Is(c.want)) << se.Message();
      // Either error will do, since the close may catch the client while it writes or while it
      // reads.
      EXPECT_TRUE(ce.Is(ErrEOF) || ce.Is(ErrClosed)) << ce.Message();
    } else {
      EXPECT_FALSE(se) << se.Message();
      EXPECT_FALSE(ce) << ce.Message();
    }
  }

  // Garbage after a good auth ID: the header does not open.
  std::shared_ptr<Client> alice = env.NewClient(kAlice, "aes-128-gcm", 0);
  auto [se, ce] = env.Run([&](net::ConnPtr a) -> Task<Error> {
    RequestHeader h;
    h.Dst = Destination::FromHostPort("example.com", 80);
    std::vector<uint8_t> wire = alice->SealHeader(h);
    // Skips the 16-byte auth ID, the 18-byte sealed length (2 bytes and a 16-byte tag) and the
    // 8-byte nonce, landing on byte 45, the fourth of the sealed header. The user is still
    // recognised and the length still opens, so the failure is ErrAuthFailed and not
    // ErrInvalidUser.
    wire[16 + 18 + 8 + 3] ^= 1;
    (void)co_await a->Write(wire);
    std::vector<uint8_t> b(1);
    co_return (co_await a->Read(b)).err;
  });
  EXPECT_TRUE(se.Is(ErrAuthFailed)) << se.Message();
  EXPECT_TRUE(ce.Is(ErrEOF)) << ce.Message();
}

TEST(VmessServer, RefusesReplayedRequests) {
  Env env;
  // With 0 the replay is caught by the AEAD auth ID, with 4 by the legacy body key and IV.
  for (int alterId : {0, 4}) {
    SCOPED_TRACE(alterId);
    auto bob = env.NewClient(kBob, "chacha20-poly1305", alterId);
    RequestHeader h;
    // Gives the two rounds different body keys, starting with 1 and 5.
    h.BodyKey[0] = static_cast<uint8_t>(alterId + 1);
    h.Option = kOptionChunkStream | kOptionChunkMasking;
    h.Sec = Security::kChacha20Poly1305;
    h.Dst = Destination::FromHostPort("example.com", 80);
    // Sealed once and sent three times: the replay check needs identical bytes, and sealing again
    // would produce a new request.
    const std::vector<uint8_t> first = bob->SealHeader(h);
    auto send = [&first](net::ConnPtr a) -> Task<Error> {
      (void)co_await a->Write(first);
      (void)a->CloseWrite();
      std::vector<uint8_t> b(64);
      IoResult r = co_await a->Read(b);
      co_return r.err;
    };
    auto [se1, ce1] = env.Run(send);
    EXPECT_FALSE(se1) << se1.Message();
    auto [se2, ce2] = env.Run(send);
    EXPECT_TRUE(se2.Is(ErrReplayedRequest)) << se2.Message();
    EXPECT_TRUE(ce2.Is(ErrEOF)) << ce2.Message();
    // Long after, the auth time is out of the window instead.
    const uint64_t sleeps = env.clock->SleepsStarted();
    env.clock->Advance(10min);
    ASSERT_TRUE(env.clock->BlockUntilSleepsStarted(sleeps + 1));  // the table has moved on
    auto [se3, ce3] = env.Run(send);
    // The request is now 600 s old. An AEAD auth ID still opens under bob's key, so its time is
    // what fails; a legacy hash is simply no longer in the table, so no user matches.
    EXPECT_TRUE(se3.Is(alterId == 0 ? ErrAuthIDOutOfWindow : ErrInvalidUser)) << se3.Message();
  }
}

TEST(VmessServer, LegacyHashesFollowTheClock) {
  Env env;
  // bob: the primary id and four alternates, one hash per second of the
  // window on each side of now.
  EXPECT_EQ(env.service->LegacyHashes(), 5u * 241);
  auto bob = env.NewClient(kBob, "aes-128-gcm", 4);
  auto echo = [&](net::ConnPtr a) -> Task<Error> {
    Result<std::shared_ptr<Conn>> conn = co_await bob->DialConn(a, Destination::FromHostPort("example.com", 80), true);
    if (!conn.ok()) co_return conn.error();
    co_return co_await EchoOver(*conn, 1000);
  };
  for (int step = 0; step < 3; ++step) {
    // The task must already be asleep, or the advance would pass before there was a tick to fire.
    ASSERT_TRUE(env.clock->BlockUntilSleepers(1));
    env.clock->Advance(kAuthWindow);  // fires the pending tick; the next one starts
    // The first sleep began at Start, so step 0 waits for the second, step 1 for the third. A new
    // sleep means the refresh before it is done. After step 0 the time is still on the edge of the
    // first window; from step 1 on, bob's echo works only if the table has moved.
    ASSERT_TRUE(env.clock->BlockUntilSleepsStarted(static_cast<uint64_t>(step) + 2));
    auto [se, ce] = env.Run(echo);
    EXPECT_FALSE(se) << se.Message();
    EXPECT_FALSE(ce) << ce.Message();
    EXPECT_EQ(env.service->LegacyHashes(), 5u * 241);
  }
  // Replacing the users rebuilds the table at once.
  EXPECT_FALSE(env.service->UpdateUsers({"alice"}, {std::string(kAlice)}, {2}));
  // alice's primary and two alternates give 723 hashes with no tick in between. bob's are gone, so
  // his next request is refused.
  EXPECT_EQ(env.service->LegacyHashes(), 3u * 241);
  auto [se, ce] = env.Run(echo);
  EXPECT_TRUE(se.Is(ErrInvalidUser)) << se.Message();
}

TEST(VmessServer, UsersAndLifecycle) {
  auto handler = std::make_shared<EchoHandler>();
  auto clock = std::make_shared<core::test::FakeClock>();
  std::shared_ptr<Service> s = Service::New(handler, {clock, false});
  // A true Error is a failure: a bad UUID, a negative alterId and lists of unequal length must
  // each be rejected.
  EXPECT_TRUE(s->UpdateUsers({"a"}, {"not a uuid"}, {0}));
  EXPECT_TRUE(s->UpdateUsers({"a"}, {std::string(kAlice)}, {-1}));
  EXPECT_TRUE(s->UpdateUsers({"a", "b"}, {std::string(kAlice)}, {0, 0}));
  EXPECT_FALSE(s->UpdateUsers({"a"}, {std::string(kAlice)}, {1}));
  EXPECT_FALSE(s->Start());
  EXPECT_TRUE(s->Start().Is(ErrServiceStarted));
  // Makes sure a sleep is pending, so that Close has to interrupt one.
  ASSERT_TRUE(clock->BlockUntilSleepers(1));
  BlockOn(s->Close());
  // The refresh task has ended: its sleep is gone and nothing sleeps again.
  EXPECT_EQ(clock->Sleepers(), 0u);
  clock->Advance(1h);
  EXPECT_EQ(clock->Sleepers(), 0u);
  // The service was both started and closed; the closed state is the one reported.
  EXPECT_TRUE(s->Start().Is(ErrServiceClosed));
}

TEST(VmessServer, HeaderProtectionDrainsBeforeClosing) {
  for (bool protection : {false, true}) {
    SCOPED_TRACE(protection ? "on" : "off");
    Env env(protection);
    auto stranger = env.NewClient("00000000-1111-2222-3333-444444444444", "aes-128-gcm", 0);
    // Under protection the service goes on reading (the bytes after the
    // header are taken, nothing comes back) until the drain time passes:
    // its sleep is the second beside the refresh task's.
    std::thread advancer([&env, protection] {
      // Run blocks the test thread until both ends finish, so the clock has to be advanced from
      // another thread. Waiting for the second sleeper ensures the drain has begun before its time
      // passes.
      if (protection && env.clock->BlockUntilSleepers(2)) env.clock->Advance(kDrainTime);
    });
    auto [se, ce] = env.Run([&](net::ConnPtr a) -> Task<Error> {
      RequestHeader h;
      h.Dst = Destination::FromHostPort("example.com", 80);
      (void)co_await a->Write(stranger->SealHeader(h));
      (void)co_await a->Write(std::vector<uint8_t>(8, 0));
      std::vector<uint8_t> b(1);
      // Nothing is sent back, so this read returns only when the service closes the stream.
      co_return (co_await a->Read(b)).err;
    });
    advancer.join();
    if (!protection) {
      EXPECT_EQ(env.clock->Sleepers(), 1u);  // closed without waiting
    }
    // The reported error is the same with protection on or off; only the moment of closing
    // differs.
    EXPECT_TRUE(se.Is(ErrInvalidUser)) << se.Message();
    EXPECT_TRUE(ce.Is(ErrEOF)) << ce.Message();
  }
}

// A stream read hands over every whole chunk already buffered (as many as
// fit), and a bad chunk after good ones fails only the read after them.
TEST(VmessServer, ReadsTakeEveryBufferedChunk) {
  RequestHeader h;
  h.BodyKey[3] = 9;
  h.Option = kOptionChunkStream | kOptionChunkMasking;
  h.Sec = Security::kAES128GCM;
  // Chunks must be opened in the order they were sealed and with the same parameters, which is why
  // the Conn below gets the same header h.
  ChunkSealer sealer(BodyParams{h.Sec, h.Option, h.BodyKey, h.BodyIV, false});
  // Sized for the largest sealed chunk, because Seal writes through a bare pointer.
  std::vector<uint8_t> wire, out(ChunkSealer::MaxSealed(kMaxChunkPayload));
  for (std::string_view piece : {"one,", "two,", "three"}) {
    const size_t n = sealer.Seal(B(piece), out.data());
    wire.insert(wire.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
  }
  const size_t n = sealer.Seal(B("four"), out.data());
  out[n - 1] ^= 1;  // its tag no longer holds
  wire.insert(wire.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
  auto [a, b] = core::test::MemoryConnPair(Runtime::Default().Worker(0));
  Conn::ServerSide side;
  side.request = h;
  // The bytes are handed over as if they had been read along with the request header. Nothing is
  // written on the peer's end, so the reads below are fed from here alone.
  side.leftover = wire;
  auto c = std::make_shared<Conn>(b, std::move(side));
  std::vector<uint8_t> buf(100);
  IoResult r = BlockOn(c->Read(buf));
  EXPECT_FALSE(r.err) << r.err.Message();
  // The 4, 4 and 5 bytes of the good chunks fit together in the 100-byte buffer; the bad fourth
  // chunk is held over for the next read, which returns the error with no data.
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)), "one,two,three");
  r = BlockOn(c->Read(buf));
  EXPECT_TRUE(r.err.Is(ErrAuthFailed)) << r.err.Message();
  EXPECT_EQ(r.n, 0u);
  // A small buffer keeps the rest of a chunk for the next read.
  side = {};
  // side was moved from, so it is filled again; the new Conn starts at the first chunk, as the old
  // one has already gone past it.
  side.request = h;
  // Leaves off the last n bytes, which are the spoiled chunk.
  side.leftover = std::span<const uint8_t>(wire).first(wire.size() - n);
  c = std::make_shared<Conn>(b, std::move(side));
  std::vector<uint8_t> small(6);
  r = BlockOn(c->Read(small));
  // Six bytes take all of "one," and two of the four in "two,". The remaining "o," comes out ahead
  // of "three" in the next read.
  EXPECT_EQ(std::string(small.begin(), small.begin() + static_cast<ptrdiff_t>(r.n)), "one,tw");
  r = BlockOn(c->Read(buf));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)), "o,three");
  (void)a->Close();
}

}  // namespace
}  // namespace server_test
}  // namespace core::transport::vmess
