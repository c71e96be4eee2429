#include "core/transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include <tuple>

#include "core/common/sync.h"
#include "core/testing/memory_conn.h"

namespace core::transport::socks5 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes AddrBytes(std::string_view text) {
  auto a = ParseAddr(text);
  return {a.Bytes().begin(), a.Bytes().end()};
}

// Reads everything the other end wrote until it closes.
Task<Bytes> ReadAll(net::Conn& c) {
  Bytes out;
  uint8_t buf[512];
  while (true) {
    IoResult r = co_await c.Read(buf);
    out.insert(out.end(), buf, buf + r.n);
    if (r.err) co_return out;
  }
}

struct ServerRun {
  ServerHandshakeResult result;
  Bytes written;  // what the server sent back
};

// Feeds `input` to ServerHandshake through a memory pair read `max_read`
// bytes at a time, then closes the client end.
ServerRun RunServer(const Bytes& input, const auth::AuthenticatorPtr& a, size_t max_read) {
  return BlockOn([&]() -> Task<ServerRun> {
    auto [client, server] = test::MemoryConnPair(co_await asio::this_coro::executor, {max_read});
    (void)co_await client->Write(input);  // the handshake's result shows what arrived
    EXPECT_TRUE(client->CloseWrite().IsNil());
    ServerRun run;
    run.result = co_await ServerHandshake(*server, a);
    EXPECT_TRUE(server->Close().IsNil());
    run.written = co_await ReadAll(*client);
    co_return run;
  }());
}

const Bytes kLocalReply = Cat({{5, 0, 0}, AddrBytes("127.0.0.1:1")});

TEST(Socks5ServerTest, HandshakesAtEverySplit) {
  auto users = auth::NewAuthenticator({{"user", "pass"}});
  struct Case {
    std::string name;
    Bytes input;
    bool with_auth;
    Bytes reply;
    uint8_t command;
    std::string target;
    std::string error;
  } cases[] = {
      {"connect name", Cat({{5, 1, 0}, {5, 1, 0}, AddrBytes("example.com:443")}), false, Cat({{5, 0}, kLocalReply}), 1,
       "example.com:443", ""},
      {"udp associate v6", Cat({{5, 1, 0}, {5, 3, 0}, AddrBytes("[::1]:53")}), false, Cat({{5, 0}, kLocalReply}), 3,
       "[::1]:53", ""},
      {"login offered only method 0", Cat({{5, 1, 0}, {1, 4}, {'u', 's', 'e', 'r'}, {4, 'p', 'a', 's', 's'}, {5, 1, 0},
                                           AddrBytes("1.2.3.4:80")}),
       true, Cat({{5, 2}, {1, 0}, kLocalReply}), 1, "1.2.3.4:80", ""},
      {"wrong password", Cat({{5, 1, 2}, {1, 4}, {'u', 's', 'e', 'r'}, {4, 'p', 'a', 's', 'x'}}), true,
       {5, 2, 1, 1}, 0, "", "auth failed"},
      {"empty user", Cat({{5, 1, 2}, {1, 0}}), true, {5, 2, 1, 1}, 0, "", "auth failed"},
      {"empty password", Cat({{5, 1, 2}, {1, 1, 'u', 0}}), true, {5, 2, 1, 1}, 0, "", "auth failed"},
      {"bind", Cat({{5, 1, 0}, {5, 2, 0}, AddrBytes("1.2.3.4:80")}), false, {5, 0}, 2, "1.2.3.4:80", "SOCKS error: 7"},
      {"address type 2", Cat({{5, 1, 0}, {5, 1, 0}, {2, 1, 2, 3, 4, 0, 80}}), false, {5, 0}, 1, "", "SOCKS error: 8"},
  };
  for (const auto& c : cases) {
    for (size_t max_read : {size_t{0}, size_t{1}, size_t{2}, size_t{5}}) {
      auto run = RunServer(c.input, c.with_auth ? users : nullptr, max_read);
      SCOPED_TRACE(c.name + " read size " + std::to_string(max_read));
      EXPECT_EQ(run.written, c.reply);
      EXPECT_EQ(run.result.command, c.command);
      EXPECT_EQ(run.result.target.String(), c.target);
      EXPECT_EQ(run.result.err ? run.result.err.Message() : "", c.error);
    }
  }
}

TEST(Socks5ServerTest, TruncatedInputFailsAtEveryPosition) {
  const Bytes full = Cat({{5, 1, 0}, {5, 1, 0}, AddrBytes("example.com:443")});
  for (size_t cut = 0; cut < full.size(); ++cut) {
    auto run = RunServer(Bytes(full.begin(), full.begin() + static_cast<long>(cut)), nullptr, 0);
    EXPECT_TRUE(run.result.err.Is(ErrEOF) || run.result.err.Is(ErrUnexpectedEOF)) << cut << ": "
                                                                                   << run.result.err.Message();
  }
}

// A scripted server: sends `replies` once the client has written, then
// records what the client sent.
struct ClientRun {
  Result<Addr> bound;
  Bytes sent;
};

ClientRun RunClient(const Bytes& replies, const std::optional<Credentials>& cred) {
  return BlockOn([&]() -> Task<ClientRun> {
    auto [client, server] = test::MemoryConnPair(co_await asio::this_coro::executor, {3});
    (void)co_await server->Write(replies);  // the handshake's result shows what arrived
    EXPECT_TRUE(server->CloseWrite().IsNil());
    ClientRun run;
    run.bound = co_await ClientHandshake(*client, ParseAddr("example.com:443"), kCmdConnect, cred);
    EXPECT_TRUE(client->Close().IsNil());
    run.sent = co_await ReadAll(*server);
    co_return run;
  }());
}

TEST(Socks5ClientTest, ScriptedServers) {
  const Bytes request = Cat({{5, 1, 0}, AddrBytes("example.com:443")});
  const Bytes bound = AddrBytes("10.0.0.1:1080");
  const Credentials cred{"user", "pass"};
  struct Case {
    std::string name;
    Bytes replies;
    std::optional<Credentials> cred;
    Bytes sent;
    std::string result;  // bound address or error text
  } cases[] = {
      {"no auth", Cat({{5, 0}, {5, 0, 0}, bound}), std::nullopt, Cat({{5, 1, 0}, request}), "10.0.0.1:1080"},
      {"server picks method 0 despite credentials", Cat({{5, 0}, {5, 0, 0}, bound}), cred,
       Cat({{5, 1, 2}, request}), "10.0.0.1:1080"},
      {"login", Cat({{5, 2}, {1, 0}, {5, 0, 0}, bound}), cred,
       Cat({{5, 1, 2}, {1, 4, 'u', 's', 'e', 'r', 4, 'p', 'a', 's', 's'}, request}), "10.0.0.1:1080"},
      {"login refused", {5, 2, 1, 1}, cred, {5, 1, 2, 1, 4, 'u', 's', 'e', 'r', 4, 'p', 'a', 's', 's'},
       "rejected username/password"},
      {"auth asked, none given", {5, 2}, std::nullopt, {5, 1, 0}, "auth failed"},
      {"no acceptable method", {5, 0xff}, std::nullopt, {5, 1, 0}, "SOCKS need auth"},
      {"bad version", {4, 0}, std::nullopt, {5, 1, 0}, "SOCKS version error"},
      {"reply code 5", {5, 0, 5, 5, 0}, std::nullopt, Cat({{5, 1, 0}, request}), "SOCKS error: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunClient(c.replies, c.cred);
    EXPECT_EQ(run.sent, c.sent);
    EXPECT_EQ(run.bound.ok() ? run.bound->String() : run.bound.error().Message(), c.result);
  }
  EXPECT_TRUE(RunClient({5, 0, 5, 5, 0}, std::nullopt).bound.error().Is(ReplyError(5)));
  auto too_long = RunClient({}, Credentials{std::string(256, 'u'), "p"});
  EXPECT_TRUE(too_long.bound.error().Is(ErrCredentialTooLong));
  EXPECT_TRUE(too_long.sent.empty());
}

TEST(Socks5Test, ClientAgainstOurServer) {
  auto users = auth::NewAuthenticator({{"u", "p"}});
  BlockOn([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Named variables, not structured bindings: the lambda below captures server.
    net::ConnPtr client, server;
    std::tie(client, server) = test::MemoryConnPair(ex, {1});
    auto server_side = std::make_shared<ServerHandshakeResult>();
    auto done = std::make_shared<Event>();
    SpawnFn(ex, [server, users, server_side, done]() -> Task<void> {
      *server_side = co_await ServerHandshake(*server, users);
      done->Set();
    });
    const Addr target = ParseAddr("[2001:db8::1]:8443");
    const std::optional<Credentials> cred = Credentials{"u", "p"};
    auto bound = co_await ClientHandshake(*client, target, kCmdConnect, cred);
    co_await done->Wait();
    EXPECT_TRUE(bound.ok());
    EXPECT_EQ(bound->String(), "127.0.0.1:1");
    EXPECT_FALSE(server_side->err);
    EXPECT_EQ(server_side->target.String(), "[2001:db8::1]:8443");
  }());
}

TEST(Socks5UDPTest, DecodeEncode) {
  struct Case {
    Bytes packet;
    std::string error;
  } cases[] = {
      {{0, 0, 0, 1}, "insufficient length of packet"},
      {{0, 1, 0, 1, 1, 2, 3, 4, 0, 80}, "reserved fields should be zero"},
      {{0, 0, 1, 1, 1, 2, 3, 4, 0, 80}, "discarding fragmented payload"},
      {{0, 0, 0, 3, 10, 'a', 'b'}, "failed to read UDP header"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeUDPPacket(c.packet).error().Message(), c.error);

  const Bytes payload = {9, 8, 7};
  for (const char* target : {"1.2.3.4:53", "[::1]:53", "example.com:53"}) {
    auto packet = pool::Buffer::Of(payload, 64);
    const uint8_t* payload_at = packet.Bytes().data();
    ASSERT_FALSE(EncodeUDPPacket(ParseAddr(target), packet));
    auto decoded = DecodeUDPPacket(packet.Bytes());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->addr.String(), target);
    EXPECT_EQ(decoded->payload.data(), payload_at);  // the payload never moved
    EXPECT_EQ(Bytes(decoded->payload.begin(), decoded->payload.end()), payload);
  }
  auto packet = pool::Buffer::Of(payload, 64);
  EXPECT_EQ(EncodeUDPPacket(Addr(), packet).Message(), "address is invalid");
  // Too little front room fails instead of writing outside the buffer.
  auto tight = pool::Buffer::Of(payload, 6);
  EXPECT_TRUE(EncodeUDPPacket(ParseAddr("1.2.3.4:53"), tight));
  EXPECT_EQ(tight.Len(), payload.size());
}

// The state machines alone, without sockets: they must ask for exactly the
// bytes of each message, so whatever follows the handshake stays unread.
const Bytes kPayload = {'G', 'E', 'T', ' ', '/', 0, 0, 0};

TEST(HandshakerTest, ServerStopsAtTheEndOfTheRequest) {
  auto users = auth::NewAuthenticator({{"user", "pass"}});
  const Addr local = ParseAddr("127.0.0.1:1080");
  struct Case {
    std::string name;
    Bytes request;
    bool with_auth;
    std::string target;
  } cases[] = {
      {"no auth, name", Cat({{5, 2, 0, 2}, {5, 1, 0}, AddrBytes("example.com:443")}), false, "example.com:443"},
      {"login, v6", Cat({{5, 1, 2}, {1, 4, 'u', 's', 'e', 'r', 4, 'p', 'a', 's', 's'}, {5, 3, 0}, AddrBytes("[::1]:53")}),
       true, "[::1]:53"},
      {"no methods, v4", Cat({{5, 0}, {5, 1, 0}, AddrBytes("1.2.3.4:80")}), false, "1.2.3.4:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHandshaker hs(c.with_auth ? users : nullptr, local);
    ReplayResult t = Replay(hs, Cat({c.request, kPayload}));
    EXPECT_FALSE(t.err) << t.err.Message();
    EXPECT_TRUE(t.done);
    EXPECT_EQ(t.read, c.request.size());
    EXPECT_EQ(hs.Target().String(), c.target);
    const Bytes reply = Cat({{5, 0, 0}, AddrBytes("127.0.0.1:1080")});
    EXPECT_EQ(Bytes(t.sent.end() - static_cast<long>(reply.size()), t.sent.end()), reply);
    // Every shorter input ends asking for more, never with a verdict.
    for (size_t cut = 0; cut < c.request.size(); ++cut) {
      ServerHandshaker again(c.with_auth ? users : nullptr, local);
      EXPECT_TRUE(Replay(again, Bytes(c.request.begin(), c.request.begin() + static_cast<long>(cut))).err.Is(ErrEOF))
          << cut;
    }
  }
}

TEST(HandshakerTest, ClientStopsAtTheEndOfTheReply) {
  const Bytes bound = AddrBytes("[2001:db8::1]:1080");
  struct Case {
    std::string name;
    std::optional<Credentials> cred;
    Bytes replies;
    Bytes sent;
  } cases[] = {
      {"no auth", std::nullopt, Cat({{5, 0}, {5, 0, 0}, bound}), Cat({{5, 1, 0}, AddrBytes("example.com:443")})},
      {"login", Credentials{"u", "p"}, Cat({{5, 2}, {1, 0}, {5, 0, 0}, bound}),
       Cat({{1, 1, 'u', 1, 'p'}, {5, 1, 0}, AddrBytes("example.com:443")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHandshaker hs(ParseAddr("example.com:443"), kCmdConnect, c.cred);
    auto hello = hs.Start();
    ASSERT_TRUE(hello.ok());
    EXPECT_EQ(Bytes(hello->begin(), hello->end()), Bytes({5, 1, static_cast<uint8_t>(c.cred ? 2 : 0)}));
    ReplayResult t = Replay(hs, Cat({c.replies, kPayload}));
    EXPECT_TRUE(t.done) << t.err.Message();
    EXPECT_EQ(t.read, c.replies.size());
    EXPECT_EQ(t.sent, c.sent);
    EXPECT_EQ(hs.Bound().String(), "[2001:db8::1]:1080");
  }
}

}  // namespace
}  // namespace core::transport::socks5
