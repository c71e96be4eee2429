/*
 * Sends SOCKS4 and SOCKS4a requests to the server handshake and checks the reply, target, command
 * and error. RunServer works over an in-memory connection pair: it writes the whole input, ends
 * the client's sending side, runs the handshake and then collects what the client received. The
 * Socks4HandshakerTest cases drive ServerHandshaker through socks5::Replay instead, which also
 * counts the input bytes taken and so shows that nothing behind the request is read.
 */
#include "core/transport/socks4/socks4.h"

#include <gtest/gtest.h>

#include "core/testing/memory_conn.h"

namespace core::transport::socks4 {
namespace {

using Bytes = std::vector<uint8_t>;

struct Run {
  ServerHandshakeResult result;
  Bytes reply;
};

// A null authenticator means that the user id is not checked. EXPECT macros are used inside the
// coroutine because ASSERT macros would need a plain return.
Run RunServer(const Bytes& input, const auth::AuthenticatorPtr& a, size_t max_read) {
  return BlockOn([&]() -> Task<Run> {
    auto [client, server] = test::MemoryConnPair(co_await asio::this_coro::executor, {max_read});
    (void)co_await client->Write(input);  // the handshake's result shows what arrived
    // The sending side is closed before the handshake starts, so a request that is cut short ends
    // with ErrEOF instead of waiting for more bytes.
    EXPECT_TRUE(client->CloseWrite().IsNil());
    Run run;
    run.result = co_await ServerHandshake(*server, a);
    // Closing the server end makes the client's read loop below end once the reply has been read.
    EXPECT_TRUE(server->Close().IsNil());
    uint8_t buf[64];
    while (true) {
      IoResult r = co_await client->Read(buf);
      // The bytes are appended before the error is looked at, so data that comes together with an
      // error is not lost.
      run.reply.insert(run.reply.end(), buf, buf + r.n);
      if (r.err) break;
    }
    co_return run;
  }());
}

// SOCKS4 carries no password, so bob, whose password is empty, is accepted, while alice with
// password x is refused like an unknown user. The replies repeat the request's port and address:
// 1, 0 in the third case is port 256. A wrong version leaves the command at 0, but a refused BIND
// still reports 2.
TEST(Socks4ServerTest, Requests) {
  auto users = auth::NewAuthenticator({{"alice", "x"}, {"bob", ""}});
  Bytes socks4a = {4, 1, 0, 80, 0, 0, 0, 1, 'b', 'o', 'b', 0};
  for (char c : std::string("example.com")) socks4a.push_back(static_cast<uint8_t>(c));
  socks4a.push_back(0);
  struct Case {
    std::string name;
    Bytes input;
    bool with_auth;
    Bytes reply;
    std::string addr;
    uint8_t command;
    std::string error;
  } cases[] = {
      {"connect", {4, 1, 0, 0x50, 127, 0, 0, 1, 0}, false, {0, 0x5A, 0, 0x50, 127, 0, 0, 1}, "127.0.0.1:80", 1, ""},
      {"socks4a host name", socks4a, true, {0, 0x5A, 0, 80, 0, 0, 0, 1}, "example.com:80", 1, ""},
      {"0.0.0.0 is an address", {4, 1, 1, 0, 0, 0, 0, 0, 0}, false, {0, 0x5A, 1, 0, 0, 0, 0, 0}, "0.0.0.0:256", 1,
       ""},
      {"unknown user", {4, 1, 0, 80, 10, 0, 0, 1, 'e', 'v', 'e', 0}, true, {0, 0x5D, 0, 80, 10, 0, 0, 1},
       "10.0.0.1:80", 1, "request rejected because the client program and identd report different user-ids"},
      {"user with a password", {4, 1, 0, 80, 10, 0, 0, 1, 'a', 'l', 'i', 'c', 'e', 0}, true,
       {0, 0x5D, 0, 80, 10, 0, 0, 1}, "10.0.0.1:80", 1,
       "request rejected because the client program and identd report different user-ids"},
      {"bind", {4, 2, 0, 80, 1, 2, 3, 4, 0}, false, {}, "", 2, "command not supported"},
      {"socks5 greeting", {5, 1, 0, 0, 0, 0, 0, 0}, false, {}, "", 0, "version code mismatched"},
  };
  for (const auto& c : cases) {
    // The outcome must not depend on how the stream is split into reads, so each case runs with
    // three read sizes.
    for (size_t max_read : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(c.name + " read size " + std::to_string(max_read));
      auto run = RunServer(c.input, c.with_auth ? users : nullptr, max_read);
      EXPECT_EQ(run.reply, c.reply);
      EXPECT_EQ(run.result.target.String(), c.addr);
      EXPECT_EQ(run.result.command, c.command);
      EXPECT_EQ(run.result.err ? run.result.err.Message() : "", c.error);
    }
  }
}

TEST(Socks4ServerTest, EndlessUserIdIsCutOff) {
  Bytes input = {4, 1, 0, 80, 1, 2, 3, 4};
  // 1034 bytes without a zero pass the limit of 1024, so the error is ErrFieldTooLong and not the
  // ErrEOF of a request that merely stops.
  input.insert(input.end(), kMaxUserIDLen + 10, 'x');
  auto run = RunServer(input, nullptr, 0);
  EXPECT_TRUE(run.result.err.Is(ErrFieldTooLong));
  EXPECT_TRUE(run.reply.empty());
  // A truncated request is an error, never a reply.
  auto cut = RunServer({4, 1, 0, 80, 1, 2, 3, 4, 'x'}, nullptr, 0);
  EXPECT_TRUE(cut.result.err.Is(ErrEOF));
  EXPECT_TRUE(cut.reply.empty());
}

TEST(Socks4HandshakerTest, StringsAreReadOneByteAtATime) {
  Bytes request = {4, 1, 0, 80, 0, 0, 0, 7, 'i', 'd', 0, 'e', 'x', '.', 'o', 'r', 'g', 0};
  ServerHandshaker hs(nullptr);
  const Bytes payload = {'G', 'E', 'T'};
  Bytes input = request;
  input.insert(input.end(), payload.begin(), payload.end());
  socks5::ReplayResult t = socks5::Replay(hs, input);
  EXPECT_TRUE(t.done) << t.err.Message();
  // The request is 18 bytes: 8 of header, 3 of user id and 7 of host name. The 3 payload bytes
  // stay unread.
  EXPECT_EQ(t.read, request.size());
  EXPECT_EQ(hs.Target().String(), "ex.org:80");
  EXPECT_EQ(t.sent, Bytes({0, 90, 0, 80, 0, 0, 0, 7}));

  // A host name one byte over the limit is refused when that byte arrives.
  Bytes long_host = {4, 1, 0, 80, 0, 0, 0, 1, 0};
  // 9 bytes plus 256 of host name make 265. The handshake stops there, so the zero added below is
  // not read.
  long_host.insert(long_host.end(), kMaxHostLen + 1, 'h');
  ServerHandshaker cut(nullptr);
  Bytes with_end = long_host;
  with_end.push_back(0);
  t = socks5::Replay(cut, with_end);
  EXPECT_TRUE(t.err.Is(ErrFieldTooLong));
  EXPECT_EQ(t.read, long_host.size());
  EXPECT_TRUE(t.sent.empty());
}

// The target is handed on in SOCKS form: an IPv4 request as an address, a
// SOCKS4a name as a name unless it is an IP literal.
TEST(Socks4HandshakerTest, TargetKeepsItsKind) {
  struct Case {
    const char* name;
    std::string host;  // SOCKS4a host; empty: the request's IPv4 address
    uint8_t type;
    std::string text;
  } cases[] = {
      {"address", "", socks5::kAtypIPv4, "10.1.2.3:443"},
      {"name", "example.org", socks5::kAtypDomainName, "example.org:443"},
      {"IPv4 literal as a name", "192.0.2.7", socks5::kAtypIPv4, "192.0.2.7:443"},
      {"IPv6 literal as a name", "2001:db8::1", socks5::kAtypIPv6, "[2001:db8::1]:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes request = {4, 1, 0x01, 0xbb, 10, 1, 2, 3, 0};
    if (!c.host.empty()) {
      request[4] = request[5] = request[6] = 0;
      request[7] = 1;
      request.insert(request.end(), c.host.begin(), c.host.end());
      request.push_back(0);
    }
    ServerHandshaker hs(nullptr);
    socks5::ReplayResult t = socks5::Replay(hs, request);
    ASSERT_TRUE(t.done) << t.err.Message();
    EXPECT_EQ(hs.Target().Type(), c.type);
    EXPECT_EQ(hs.Target().String(), c.text);
    EXPECT_EQ(hs.Target().Port(), 443);
  }
}

}  // namespace
}  // namespace core::transport::socks4
