// The state machines alone, without sockets: they must ask for exactly the
// bytes of each message, so whatever follows the handshake stays unread.
#include "core/transport/socks5/handshake.h"

#include <gtest/gtest.h>


namespace core::transport::socks5 {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins separately written messages into one stream, so each case can show where a message ends.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The address in SOCKS form: type, address and port, as it stands in requests and replies.
Bytes AddrBytes(std::string_view text) {
  auto a = ParseAddr(text);
  return {a.Bytes().begin(), a.Bytes().end()};
}

// Placed behind each handshake; a state machine that asked for too much would take some of it and
// raise the read count.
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
    // The login case is 3 + 11 + 3 + 19 = 36 bytes: greeting, login, request head and IPv6
    // address.
    EXPECT_EQ(t.read, c.request.size());
    EXPECT_EQ(hs.Target().String(), c.target);
    const Bytes reply = Cat({{5, 0, 0}, AddrBytes("127.0.0.1:1080")});
    // Only the tail is compared, because the method and login answers in front of it differ
    // between the cases.
    EXPECT_EQ(Bytes(t.sent.end() - static_cast<long>(reply.size()), t.sent.end()), reply);
    // Every shorter input ends asking for more, never with a verdict.
    for (size_t cut = 0; cut < c.request.size(); ++cut) {
      // Each cut needs a new handshaker, since a used one keeps the state it had reached.
      ServerHandshaker again(c.with_auth ? users : nullptr, local);
      EXPECT_TRUE(Replay(again, Bytes(c.request.begin(), c.request.begin() + static_cast<long>(cut))).err.Is(ErrEOF))
          << cut;
    }
  }
}

// The sent column leaves out the greeting: Start returns it directly, so Replay does not see it,
// and it is checked on its own.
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
    // The single method offered is 2 (user and password) with credentials and 0 without.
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
