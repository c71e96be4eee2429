// The HTTP/1.1 client against real servers on loopback: python3's
// http.server (HTTP/1.0 answers, bodies up to the end of the stream) and
// nginx (keep-alive, redirects, TLS with a certificate of our test PKI).
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/net/tcp_conn.h"
#include "core/component/dialer/dialer.h"
#include "core/component/http/client.h"
#include "core/component/http/exchange.h"
#include "core/listener/inner/inner.h"
#include "core/log/log.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"
#include "core/component/tls/config.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/fakes.h"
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

// --- HttpRequest ---

using HeaderTable = std::map<std::string, std::vector<std::string>>;

Got Request(std::string url, HeaderTable header = {}, std::string method = "GET") {
  Got g;
  asio::io_context io;
  test::RunOn(io, [&]() -> Task<void> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    Task<Result<Response>> req = HttpRequest(ctx, url, method, header, std::nullopt);
    Result<Response> r = co_await std::move(req);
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
      (void)r->Body->Close();  // read to the end
    }
    cancel();
  }());
  return g;
}

// nginx on two ports: redirects within one server, to the other one, an
// endless one, a directory that needs basic authentication, and echoes of
// the request's Authorization and User-Agent headers.
class NginxPair {
 public:
  NginxPair() {
    dir_.Write("www/hello.txt", "hello\n");
    dir_.Write("www/private/secret.txt", "secret\n");
    const std::string users = dir_.Write("users", "alice:{PLAIN}s3cret\n");
    a_ = test::FreeTcpPort();
    b_ = test::FreeTcpPort();
    const std::string d = dir_.Path();
    auto site = [&](uint16_t port) {
      return " server { listen 127.0.0.1:" + std::to_string(port) + "; root " + d + "/www;\n" +
             "  location = /r1 { return 302 /r2; }\n  location = /r2 { return 301 /hello.txt; }\n"
             "  location = /loop { return 302 /loop; }\n"
             "  location = /here { return 302 /echo; }\n"
             "  location = /away { return 307 http://localhost:" + std::to_string(b_) + "/echo; }\n"
             "  location = /echo { default_type text/plain; return 200 \"auth=[$http_authorization] "
             "ua=[$http_user_agent] method=[$request_method]\"; }\n"
             "  location /private/ { auth_basic \"x\"; auth_basic_user_file " + users + "; }\n }\n";
    };
    dir_.Write("nginx.conf", "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                                 "/error.log;\nevents { worker_connections 64; }\n"
                                 "http { access_log off; client_body_temp_path " + d + "; proxy_temp_path " + d +
                                 "; fastcgi_temp_path " + d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d +
                                 ";\n" + site(a_) + site(b_) + "}\n");
    nginx_ = std::make_unique<test::Peer>(
        std::vector<std::string>{"nginx", "-e", d + "/early-error.log", "-p", d, "-c", d + "/nginx.conf"}, d);
    EXPECT_TRUE(nginx_->WaitForTcpPort(a_, 10s)) << nginx_->Output();
    EXPECT_TRUE(nginx_->WaitForTcpPort(b_, 10s)) << nginx_->Output();
  }
  std::string A() const { return "http://127.0.0.1:" + std::to_string(a_); }

 private:
  test::TempDir dir_;
  uint16_t a_ = 0, b_ = 0;
  std::unique_ptr<test::Peer> nginx_;
};

TEST(HttpRequest, NginxStatusesRedirectsAndCredentials) {
  REQUIRE_PEER("nginx");
  NginxPair nginx;
  const std::string a = nginx.A();

  Got ok = Request(a + "/hello.txt");
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello\n");
  EXPECT_EQ(Request(a + "/missing").status, 404);

  Got chain = Request(a + "/r1");
  ASSERT_FALSE(chain.err) << chain.err.Message();
  EXPECT_EQ(chain.status, 200);
  EXPECT_EQ(chain.body, "hello\n");

  Got loop = Request(a + "/loop");
  ASSERT_TRUE(loop.err);
  EXPECT_EQ(loop.err.Message(), "Get \"" + a + "/loop\": stopped after 10 redirects");

  // Basic authentication from the URL; the password never shows in errors.
  EXPECT_EQ(Request(a + "/private/secret.txt").status, 401);
  Got authed = Request("http://alice:s3cret@" + a.substr(7) + "/private/secret.txt");
  ASSERT_FALSE(authed.err) << authed.err.Message();
  EXPECT_EQ(authed.status, 200);
  EXPECT_EQ(authed.body, "secret\n");
  EXPECT_EQ(Request("http://alice:wrong@" + a.substr(7) + "/private/secret.txt").status, 401);
  Got refused = Request("http://alice:s3cret@127.0.0.1:1/x");
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Message().find("s3cret"), std::string::npos) << refused.err.Message();

  // Credentials follow a redirect on the same server, never to another one.
  const std::string basic = "Basic YWxpY2U6czNjcmV0";  // alice:s3cret
  Got here = Request("http://alice:s3cret@" + a.substr(7) + "/here");
  ASSERT_FALSE(here.err) << here.err.Message();
  EXPECT_NE(here.body.find("auth=[" + basic + "]"), std::string::npos) << here.body;
  Got away = Request("http://alice:s3cret@" + a.substr(7) + "/away", {{"Authorization", {basic}}});
  ASSERT_FALSE(away.err) << away.err.Message();
  EXPECT_NE(away.body.find("auth=[]"), std::string::npos) << away.body;
  EXPECT_NE(away.body.find("method=[GET]"), std::string::npos) << away.body;

  // The User-Agent rule: only an entry named exactly "User-Agent" is kept.
  EXPECT_NE(Request(a + "/echo").body.find("ua=[quorl.zint]"), std::string::npos);
  EXPECT_NE(Request(a + "/echo", {{"User-Agent", {"mine/1"}}}).body.find("ua=[mine/1]"), std::string::npos);
  EXPECT_NE(Request(a + "/echo", {{"user-agent", {"mine/1"}}}).body.find("ua=[quorl.zint]"), std::string::npos);
  // A 302 turns a POST into a GET (the file then serves it); a 307 keeps it.
  Got to_get = Request(a + "/r1", {}, "post");
  EXPECT_EQ(to_get.status, 200);
  EXPECT_EQ(to_get.body, "hello\n");
  Got kept = Request(a + "/away", {}, "post");
  EXPECT_NE(kept.body.find("method=[POST]"), std::string::npos) << kept.body;

  EXPECT_FALSE(Request("ftp://127.0.0.1/x").err.IsNil());
  EXPECT_FALSE(Request("not a url").err.IsNil());
}

TEST(HttpRequest, PythonHttpServerRedirectsADirectory) {
  REQUIRE_PEER("python3");
  test::TempDir dir;
  dir.Write("www/sub/index.html", "index\n");
  const uint16_t port = test::FreeTcpPort();
  test::Peer server({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.Path() + "/www",
                     std::to_string(port)},
                    dir.Path());
  ASSERT_TRUE(server.WaitForTcpPort(port, 10s)) << server.Output();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Got sub = Request(base + "/sub");  // 301 to /sub/
  ASSERT_FALSE(sub.err) << sub.err.Message();
  EXPECT_EQ(sub.status, 200);
  EXPECT_EQ(sub.body, "index\n");
  EXPECT_EQ(Request(base + "/nope").status, 404);
}

// What the tunnel uses to reach servers in this test: a plain dial, counted.
std::shared_ptr<test::FakeProxy> PlainDirect(std::atomic<int>* dials) {
  auto p = std::make_shared<test::FakeProxy>("DIRECT", constant::AdapterType::Direct, /*udp=*/false);
  p->dial = [dials](ContextPtr ctx, constant::MetadataPtr m,
                    std::vector<dialer::Option>) -> Task<Result<constant::ConnPtr>> {
    (*dials)++;
    Task<Result<net::ConnPtr>> d = dialer::DialContext(ctx, "tcp", m->RemoteAddress());
    Result<net::ConnPtr> c = co_await std::move(d);
    if (!c.ok()) co_return c.error();
    co_return constant::ConnPtr(std::make_shared<test::ConnOver>(*c, constant::Chain{"DIRECT"}));
  };
  return p;
}

// Once the tunnel's queue is set, requests go through it as inner
// connections; a suspended tunnel closes them.
TEST(HttpRequest, ThroughTheTunnel) {
  REQUIRE_PEER("nginx");
  NginxPair nginx;
  std::atomic<int> dials{0};  // outlives the tunnel
  tunnel::statistic::Manager manager;
  tunnel::Tunnel::Options o;
  o.ownHandlers = true;
  o.manager = &manager;
  tunnel::Tunnel t(std::move(o));
  t.UpdateProxies({{"DIRECT", PlainDirect(&dials)}}, {});
  t.SetMode(tunnel::TunnelMode::Direct);
  t.OnInnerLoading();
  auto sub = log::LogStream().Subscribe();
  listener::inner::New(t.TCPIn());

  Got ok = Request(nginx.A() + "/r1");
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.body, "hello\n");
  EXPECT_EQ(dials.load(), 3);  // each hop a connection of its own
  bool logged = false;
  while (auto e = (*sub)->TryNext()) {
    logged |= e->Payload == "[TCP] quorl.zint --> 127.0.0.1:" + nginx.A().substr(17) + " using DIRECT";
  }
  EXPECT_TRUE(logged);

  t.OnSuspend();
  EXPECT_TRUE(Request(nginx.A() + "/hello.txt").err);
  EXPECT_EQ(dials.load(), 3);

  listener::inner::New(nullptr);
  log::LogStream().UnSubscribe(*sub);
  BlockOn(t.Close());
  BlockOn(manager.Close());
}

}  // namespace
}  // namespace core::http
