// The HTTP/1.1 client against real servers on loopback: python3's
// http.server (HTTP/1.0 answers, bodies up to the end of the stream) and
// nginx (keep-alive, redirects, TLS with a certificate of our test PKI).
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/net/tcp_conn.h"
#include "core/component/http/exchange.h"
#include "core/component/tls/config.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace core::http {
namespace {

using namespace std::chrono_literals;

struct Got {
  Error err;
  int status = 0;
  Header header;
  std::string body;
};

Task<Result<net::ConnPtr>> Dial(uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::FromCode(ec);
  co_return net::ConnPtr(net::TcpConn::New(std::move(s)));
}

// One exchange on a fresh connection (TLS first when tls is set).
Task<Got> Fetch(uint16_t port, std::string url, std::string method, bool tls) {
  Got g;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  Result<net::ConnPtr> conn = co_await Dial(port);
  if (!conn.ok()) {
    g.err = conn.error();
    co_return g;
  }
  net::ConnPtr c = *conn;
  if (tls) {
    Result<net::ConnPtr> t = co_await StartTLS(ctx, c, "localhost");
    if (!t.ok()) {
      g.err = t.error();
      co_return g;
    }
    c = *t;
  }
  Result<URL> u = ParseURL(url);
  Request req = NewRequest(std::move(method), *u);
  Result<Response> r = co_await Exchange(ctx, c, std::move(req));
  if (!r.ok()) {
    g.err = r.error();
  } else {
    g.status = r->StatusCode;
    g.header = r->Header;
    Result<std::string> body = co_await r->Body->ReadAll();
    if (body.ok()) {
      g.body = *body;
    } else {
      g.err = body.error();
    }
  }
  (void)c->Close();  // done with it
  cancel();
  co_return g;
}

Got FetchBlocking(uint16_t port, std::string url, std::string method = "GET", bool tls = false) {
  asio::io_context io;
  Got g;
  test::RunOn(io, [&]() -> Task<void> {
    Task<Got> t = Fetch(port, url, method, tls);
    g = co_await std::move(t);
  }());
  return g;
}

TEST(HttpExchange, PythonHttpServer) {
  REQUIRE_PEER("python3");
  test::TempDir dir;
  const std::string body(100000, 'x');
  dir.Write("www/big.txt", body);
  const uint16_t port = test::FreeTcpPort();
  test::Peer server({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.Path() + "/www",
                     std::to_string(port)},
                    dir.Path());
  ASSERT_TRUE(server.WaitForTcpPort(port, 10s)) << server.Output();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  Got ok = FetchBlocking(port, base + "/big.txt");
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, body);

  Got missing = FetchBlocking(port, base + "/nope");
  ASSERT_FALSE(missing.err) << missing.err.Message();
  EXPECT_EQ(missing.status, 404);

  Got head = FetchBlocking(port, base + "/big.txt", "HEAD");
  ASSERT_FALSE(head.err) << head.err.Message();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "100000");
  EXPECT_EQ(head.body, "");
}

TEST(HttpExchange, NginxPlainAndTLS) {
  REQUIRE_PEER("nginx");
  test::TempDir dir;
  const tls::test::TestPKI pki = tls::test::MakePKI();
  dir.Write("www/hello.txt", "hello\n");
  const std::string chain = dir.Write("chain.pem", pki.ChainPEM());
  const std::string key = dir.Write("key.pem", pki.leaf.key_pem);
  const uint16_t plain = test::FreeTcpPort(), tls_port = test::FreeTcpPort();
  const std::string d = dir.Path();
  const std::string site = " root " + d + "/www; location = /moved { return 302 /hello.txt; }\n";
  dir.Write("nginx.conf", "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                              "/error.log;\nevents { worker_connections 64; }\n"
                              "http { access_log off; client_body_temp_path " + d + "; proxy_temp_path " + d +
                              "; fastcgi_temp_path " + d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d +
                              ";\n server { listen 127.0.0.1:" + std::to_string(plain) + ";\n" + site +
                              " }\n server { listen 127.0.0.1:" + std::to_string(tls_port) + " ssl; ssl_certificate " +
                              chain + "; ssl_certificate_key " + key + ";\n" + site + " } }\n");
  test::Peer nginx({"nginx", "-e", d + "/early-error.log", "-p", d, "-c", d + "/nginx.conf"}, d);
  ASSERT_TRUE(nginx.WaitForTcpPort(plain, 10s)) << nginx.Output();
  ASSERT_TRUE(nginx.WaitForTcpPort(tls_port, 10s)) << nginx.Output();

  const std::string base = "http://127.0.0.1:" + std::to_string(plain);
  Got ok = FetchBlocking(plain, base + "/hello.txt");
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello\n");

  Got moved = FetchBlocking(plain, base + "/moved");
  ASSERT_FALSE(moved.err) << moved.err.Message();
  EXPECT_EQ(moved.status, 302);  // a single exchange never follows it
  EXPECT_NE(moved.header.Get("Location").find("/hello.txt"), std::string::npos);

  Got missing = FetchBlocking(plain, base + "/nope");
  ASSERT_FALSE(missing.err) << missing.err.Message();
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("404"), std::string::npos);

  // TLS: unknown root first, then trusted through the custom certificates.
  const std::string https = "https://localhost:" + std::to_string(tls_port);
  Got untrusted = FetchBlocking(tls_port, https + "/hello.txt", "GET", true);
  EXPECT_TRUE(untrusted.err);
  ASSERT_FALSE(tls::AddCertificate(pki.root.cert_pem));
  Got trusted = FetchBlocking(tls_port, https + "/hello.txt", "GET", true);
  tls::ResetCertificate();
  ASSERT_FALSE(trusted.err) << trusted.err.Message();
  EXPECT_EQ(trusted.status, 200);
  EXPECT_EQ(trusted.body, "hello\n");
}

}  // namespace
}  // namespace core::http
