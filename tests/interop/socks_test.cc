// SOCKS handshakes against real peers: our client through dante and
// microsocks to a local echo server, and curl through our server handshakes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>

#include "core/common/hostport.h"
#include "core/common/net/buffered_conn.h"
#include "core/common/net/full_reader.h"
#include "core/common/sync.h"
#include "core/common/net/endpoint.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp_conn.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/transport/socks4/socks4.h"
#include "core/transport/socks5/socks5.h"

namespace core::transport {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Answers one HTTP request with "hello".
Task<void> Hello(net::ConnPtr c) {
  std::string req;
  uint8_t buf[1024];
  while (req.find("\r\n\r\n") == std::string::npos) {
    IoResult r = co_await c->Read(buf);
    if (r.err) co_return;
    req.append(reinterpret_cast<char*>(buf), r.n);
  }
  static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  // The client checks the reply.
  (void)co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(kReply.data()), kReply.size()));
  (void)c->Close();  // teardown
}

Task<Result<net::ConnPtr>> Dial(std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, eps] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Error::FromCode(rec);
  tcp::socket sock(ex);
  auto [cec, ep] = co_await asio::async_connect(sock, eps, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Error::FromCode(cec);
  co_return net::ConnPtr(net::TcpConn::New(std::move(sock)));
}

// Through a SOCKS5 proxy on `proxy_port` to the echo server: the bytes come
// back unchanged, or the handshake's error.
Error EchoThroughProxy(uint16_t proxy_port, uint16_t echo_port, std::optional<socks5::Credentials> cred) {
  return BlockOn([&]() -> Task<Error> {
    auto conn = co_await Dial("127.0.0.1", std::to_string(proxy_port));
    if (!conn.ok()) co_return conn.error();
    const socks5::Addr target = socks5::ParseAddr("127.0.0.1:" + std::to_string(echo_port));
    auto bound = co_await socks5::ClientHandshake(**conn, target, socks5::kCmdConnect, cred);
    if (!bound.ok()) {
      (void)(*conn)->Close();  // the handshake's error is the result
      co_return bound.error();
    }
    const std::string msg = "through the proxy and back";
    // The echo read below fails if this did.
    (void)co_await (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    std::string got(msg.size(), '\0');
    Error err = co_await net::ReadFull(**conn, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    (void)(*conn)->Close();  // teardown
    if (err) co_return err;
    EXPECT_EQ(got, msg);
    co_return Error();
  }());
}

class SocksPeers : public ::testing::Test {
 protected:
  test::AcceptServer echo_{test::Echo};
  test::TempDir dir_;
};

TEST_F(SocksPeers, MicrosocksWithAndWithoutLogin) {
  REQUIRE_PEER("microsocks");
  const uint16_t open_port = test::FreeTcpPort();
  test::Peer open({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(open_port)}, dir_.Path());
  ASSERT_TRUE(open.WaitForTcpPort(open_port, 5s)) << open.Output();
  EXPECT_FALSE(EchoThroughProxy(open_port, echo_.Port(), std::nullopt));

  const uint16_t login_port = test::FreeTcpPort();
  test::Peer login({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(login_port), "-u", "quorl", "-P", "s3cret"},
                   dir_.Path());
  ASSERT_TRUE(login.WaitForTcpPort(login_port, 5s)) << login.Output();
  EXPECT_FALSE(EchoThroughProxy(login_port, echo_.Port(), socks5::Credentials{"quorl", "s3cret"}));
  EXPECT_TRUE(EchoThroughProxy(login_port, echo_.Port(), socks5::Credentials{"quorl", "wrong"})
                  .Is(socks5::ErrRejectedCredential));
  // Without credentials the server's choice of user/password is an error.
  EXPECT_TRUE(EchoThroughProxy(login_port, echo_.Port(), std::nullopt).Is(socks5::ErrNeedAuth));
}

std::string DanteConfig(uint16_t port, const std::string& method) {
  return fmt::format(
      "logoutput: stderr\ninternal: 127.0.0.1 port = {}\nexternal: 127.0.0.1\n"
      "socksmethod: {}\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
      "client pass {{\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}}\n"
      "socks pass {{\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n}}\n",
      port, method);
}

TEST_F(SocksPeers, DanteWithoutLogin) {
  REQUIRE_PEER("danted", "dante-server");
  const uint16_t port = test::FreeTcpPort();
  const std::string conf = dir_.Write("danted.conf", DanteConfig(port, "none"));
  test::Peer dante({"danted", "-f", conf}, dir_.Path());
  ASSERT_TRUE(dante.WaitForTcpPort(port, 5s)) << dante.Output();
  EXPECT_FALSE(EchoThroughProxy(port, echo_.Port(), std::nullopt));
}

TEST_F(SocksPeers, DanteWithSystemUserLogin) {
  // dante checks user/password against the system's password database, so the
  // test makes a user of its own and removes it afterwards.
  REQUIRE_ROOT("to create a system user for dante's login");
  REQUIRE_PEER("danted", "dante-server");
  const std::string user = "quorlsocks" + std::to_string(::getpid() % 10000);
  ASSERT_EQ(std::system(("useradd -M -s /usr/sbin/nologin " + user + " 2>/dev/null").c_str()), 0);
  struct Cleanup {
    std::string user;
    ~Cleanup() { std::system(("userdel " + user + " 2>/dev/null").c_str()); }
  } cleanup{user};
  ASSERT_EQ(std::system(("echo '" + user + ":Pa55word' | chpasswd").c_str()), 0);

  const uint16_t port = test::FreeTcpPort();
  const std::string conf = dir_.Write("danted.conf", DanteConfig(port, "username"));
  test::Peer dante({"danted", "-f", conf}, dir_.Path());
  ASSERT_TRUE(dante.WaitForTcpPort(port, 5s)) << dante.Output();
  EXPECT_FALSE(EchoThroughProxy(port, echo_.Port(), socks5::Credentials{user, "Pa55word"})) << dante.Output();
  EXPECT_TRUE(EchoThroughProxy(port, echo_.Port(), socks5::Credentials{user, "nope"})
                  .Is(socks5::ErrRejectedCredential));
}

// A small SOCKS4/SOCKS5 listener over our server handshakes: it looks at the
// first byte, runs the matching handshake, dials the target and relays.
Task<void> ServeSocks(net::ConnPtr raw, auth::AuthenticatorPtr users) {
  auto conn = net::NewBufferedConn(raw);
  auto first = co_await conn->Peek(1);
  if (first.err || first.bytes.empty()) co_return;
  std::string target;
  if (first.bytes[0] == 4) {
    auto r = co_await socks4::ServerHandshake(*conn, users);
    if (r.err) {
      (void)conn->Close();  // the client sees the refusal as a closed connection
      co_return;
    }
    target = r.target.String();
  } else {
    auto r = co_await socks5::ServerHandshake(*conn, users);
    if (r.err || r.command != socks5::kCmdConnect) {
      (void)conn->Close();  // the client sees the refusal as a closed connection
      co_return;
    }
    target = r.target.String();
  }
  auto hp = SplitHostPort(target);
  auto upstream = co_await Dial(hp->first, hp->second);
  if (!upstream.ok()) {
    (void)conn->Close();  // the client sees the refusal as a closed connection
    co_return;
  }
  co_await net::Relay(conn, *upstream);
}

std::string Curl(const std::string& args) {
  const test::CommandResult r = test::RunCommand("curl -s --max-time 10 " + args + " 2>&1");
  return r.exit_code == 0 ? r.out : "curl exit " + std::to_string(r.exit_code);
}

TEST(SocksServerInterop, CurlThroughOurHandshakes) {
  REQUIRE_PEER("curl");
  test::AcceptServer web(Hello);
  test::AcceptServer open([](net::ConnPtr c) { return ServeSocks(c, nullptr); });
  auto users = auth::NewAuthenticator({{"quorl", "s3cret"}});
  test::AcceptServer login([users](net::ConnPtr c) { return ServeSocks(c, users); });
  const std::string open_proxy = "127.0.0.1:" + std::to_string(open.Port());
  const std::string login_proxy = "127.0.0.1:" + std::to_string(login.Port());
  const std::string by_ip = "http://127.0.0.1:" + std::to_string(web.Port()) + "/";
  const std::string by_name = "http://localhost:" + std::to_string(web.Port()) + "/";

  struct Case {
    std::string args, expected;
  } cases[] = {
      {"--socks5 " + open_proxy + " " + by_ip, "hello"},
      {"--socks5-hostname " + open_proxy + " " + by_name, "hello"},
      {"--socks4 " + open_proxy + " " + by_ip, "hello"},
      {"--socks4a " + open_proxy + " " + by_name, "hello"},
      {"-x socks5://quorl:s3cret@" + login_proxy + " " + by_ip, "hello"},
      {"-x socks5h://quorl:s3cret@" + login_proxy + " " + by_name, "hello"},
      {"-x socks5://quorl:wrong@" + login_proxy + " " + by_ip, "curl exit 97"},
      // The SOCKS4 user id is checked as a user with an empty password.
      {"-x socks4://quorl@" + login_proxy + " " + by_ip, "curl exit 97"},
  };
  for (const auto& c : cases) EXPECT_EQ(Curl(c.args), c.expected) << c.args;
}

}  // namespace
}  // namespace core::transport
