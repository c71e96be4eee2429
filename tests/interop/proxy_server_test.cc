// The HTTP, SOCKS and mixed listeners in front of a tunnel that routes to
// DIRECT, driven by curl against nginx and a small Python server, plus our
// own SOCKS5 UDP ASSOCIATE client against a UDP echo.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/proxy.h"
#include "core/common/net/buffered_conn.h"
#include "core/common/net/full_reader.h"
#include "core/common/net/tcp_conn.h"
#include "core/component/tls/test_certs.h"
#include "core/listener/auth/auth.h"
#include "core/listener/http/http.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/socks/socks.h"
#include "core/log/log.h"
#include "core/testing/bytes.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/wait.h"
#include "core/transport/socks5/socks5.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"
#include "tests/interop/upload_server.h"

namespace core::listener {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
namespace socks5 = transport::socks5;


// Records the metadata of what the listeners hand over, then hands it on.
class RecordingTunnelQueue final : public constant::QueueSender<constant::ConnContextPtr> {
 public:
  explicit RecordingTunnelQueue(constant::TCPQueue next) : next_(std::move(next)) {}
  // The metadata is copied before the item is moved on, as the pointer is empty after the move.
  // The lock sits in a block of its own so that it is released before the co_await: a std::mutex
  // must be unlocked by the thread that locked it, and a coroutine may resume on another one.
  Task<void> Send(constant::ConnContextPtr item) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(*item->Metadata());
    }
    Task<void> s = next_->Send(std::move(item));
    co_await std::move(s);
  }
  // Returns a copy made under the lock, so a test can index into it while connections still come
  // in.
  std::vector<constant::Metadata> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Called before each case, so that the entries counted afterwards belong to that case alone.
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  constant::TCPQueue next_;
  // Guards seen_, which Send appends to while a test's thread reads or clears it.
  std::mutex mu_;
  std::vector<constant::Metadata> seen_;
};

uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// nginx (plain and TLS), the Python server, the tunnel to DIRECT and the
// three listeners with the relays beside SOCKS and mixed.
class ProxyEnv {
 public:
  // Builds from the back to the front: files, web servers, tunnel, recorder, listeners, since each
  // needs the ones before it. The checks are EXPECT_ because the ASSERT_ macros return a
  // value-less statement that a constructor can't use; a failure is recorded and construction goes
  // on.
  ProxyEnv() {
    big_.resize(10 << 20);
    // The fixed seed gives the same bytes in each run, as the standard defines mt19937's sequence.
    std::mt19937 rng(7);
    for (auto& b : big_) b = static_cast<char>(rng());
    dir_.Write("www/hello.txt", "hello\n");
    big_path_ = dir_.Write("www/big.bin", big_);
    const tls::test::TestPKI pki = tls::test::MakePKI();
    const std::string chain = dir_.Write("chain.pem", pki.ChainPEM());
    const std::string key = dir_.Write("key.pem", pki.leaf.key_pem);
    web_ = test::FreeTcpPort();
    tls_ = test::FreeTcpPort();
    const std::string d = dir_.Path();
    // nginx stays in the foreground as a single process, so the process that Peer starts is the
    // one that serves. The pid file, logs and temp directories all point into dir_, so it needs no
    // system paths. /moved answers with a redirect that CurlThroughEveryProxyKind looks for.
    dir_.Write("nginx.conf", "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                                 "/error.log;\nevents { worker_connections 256; }\n"
                                 "http { access_log off; client_body_temp_path " + d + "; proxy_temp_path " + d +
                                 "; fastcgi_temp_path " + d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d +
                                 ";\n server { listen 127.0.0.1:" + std::to_string(web_) + "; root " + d +
                                 "/www; location = /moved { return 302 /hello.txt; } }\n"
                                 " server { listen 127.0.0.1:" + std::to_string(tls_) + " ssl; ssl_certificate " +
                                 chain + "; ssl_certificate_key " + key + "; root " + d + "/www; } }\n");
    // The -e log takes the messages nginx writes before it has read error_log from the
    // configuration.
    nginx_ = std::make_unique<test::Peer>(
        std::vector<std::string>{"nginx", "-e", d + "/early-error.log", "-p", d, "-c", d + "/nginx.conf"}, d);
    EXPECT_TRUE(nginx_->WaitForTcpPort(web_, 10s)) << nginx_->Output();
    EXPECT_TRUE(nginx_->WaitForTcpPort(tls_, 10s)) << nginx_->Output();
    up_ = test::FreeTcpPort();
    const std::string script = dir_.Write("upload_server.py", std::string(test::kUploadServer));
    python_ = std::make_unique<test::Peer>(std::vector<std::string>{"python3", script, std::to_string(up_)}, d);
    EXPECT_TRUE(python_->WaitForLogLine("listening", 10s)) << python_->Output();

    tunnel::Tunnel::Options o;
    o.ownHandlers = true;
    // The tunnel gets a plain pointer, so manager_ has to outlive it; the order of the members
    // sees to that.
    o.manager = &manager_;
    tunnel_ = std::make_unique<tunnel::Tunnel>(std::move(o));
    tunnel_->UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
    tunnel_->SetMode(tunnel::TunnelMode::Direct);
    tunnel_->OnRunning();
    // The three TCP listeners share this recorder, while the two UDP relays feed the tunnel's UDP
    // queue directly. Seen() therefore lists TCP connections, not datagrams.
    rec_ = std::make_shared<RecordingTunnelQueue>(tunnel_->TCPIn());

    // Port 0 lets the system pick a free port; HttpPort() reads the chosen one back from the
    // listener's address.
    auto h = http::Listener::NewWithAuthenticate("127.0.0.1:0", rec_, true);
    EXPECT_TRUE(h.ok());
    http_ = std::move(*h);
    // The number must be free for TCP and UDP alike, because the relay below binds the same port
    // as the SOCKS listener. Socks5UdpAssociate checks that the handshake names it. The mixed pair
    // further down works the same way.
    const uint16_t socks_port = test::FreeUdpTcpPort();
    auto s = socks::Listener::New("127.0.0.1:" + std::to_string(socks_port), rec_);
    EXPECT_TRUE(s.ok());
    socks_ = std::move(*s);
    auto su = socks::UDPListener::NewUDP("127.0.0.1:" + std::to_string(socks_port), tunnel_->UDPIn());
    EXPECT_TRUE(su.ok());
    socks_udp_ = std::move(*su);
    const uint16_t mixed_port = test::FreeUdpTcpPort();
    auto m = mixed::Listener::New("127.0.0.1:" + std::to_string(mixed_port), rec_);
    EXPECT_TRUE(m.ok());
    mixed_ = std::move(*m);
    auto mu = socks::UDPListener::NewUDP("127.0.0.1:" + std::to_string(mixed_port), tunnel_->UDPIn());
    EXPECT_TRUE(mu.ok());
    mixed_udp_ = std::move(*mu);
  }
  // The authenticator goes first: it is global, and one left by ProxyCredentials would make later
  // tests ask for a password. The listeners then close before the tunnel they feed, and the
  // manager comes last because the tunnel points to it.
  ~ProxyEnv() {
    auth::SetAuthenticator(nullptr);
    BlockOn(http_->Close());
    BlockOn(socks_->Close());
    BlockOn(socks_udp_->Close());
    BlockOn(mixed_->Close());
    BlockOn(mixed_udp_->Close());
    BlockOn(tunnel_->Close());
    BlockOn(manager_.Close());
  }

  uint16_t HttpPort() const { return PortOf(http_->Address()); }
  uint16_t SocksPort() const { return PortOf(socks_->Address()); }
  uint16_t MixedPort() const { return PortOf(mixed_->Address()); }
  std::string Web() const { return "http://127.0.0.1:" + std::to_string(web_); }
  std::string Tls() const { return "https://127.0.0.1:" + std::to_string(tls_); }
  std::string Upload() const { return "http://127.0.0.1:" + std::to_string(up_); }
  const std::string& Big() const { return big_; }
  const std::string& BigPath() const { return big_path_; }
  // Each download overwrites this one file, so a test must read it before starting the next.
  std::string Out() const { return dir_.Path() + "/out.bin"; }
  RecordingTunnelQueue& Rec() { return *rec_; }

 private:
  // Declared first and so destroyed last, after the processes that have files open in it.
  test::TempDir dir_;
  std::string big_, big_path_;
  uint16_t web_ = 0, tls_ = 0, up_ = 0;
  std::unique_ptr<test::Peer> nginx_, python_;
  // Must stay above tunnel_: members are destroyed in reverse order, and the tunnel holds a
  // pointer to this one.
  tunnel::statistic::Manager manager_;
  std::unique_ptr<tunnel::Tunnel> tunnel_;
  std::shared_ptr<RecordingTunnelQueue> rec_;
  std::unique_ptr<http::Listener> http_;
  std::unique_ptr<socks::Listener> socks_;
  std::unique_ptr<socks::UDPListener> socks_udp_, mixed_udp_;
  std::unique_ptr<mixed::Listener> mixed_;
};

// rc is curl's exit status, 0 on success. The default of -1 keeps an unfilled result from passing
// as a success.
struct CurlResult {
  int rc = -1;
  std::string out;
};

// curl with args (each quoted), bounded to 60 s; stdout as text.
CurlResult Curl(const std::vector<std::string>& args) {
  // -sS hides the progress meter but keeps error messages. The single quotes below stop the shell
  // from touching text such as %{http_code}; an argument must not contain a single quote itself,
  // as that would end the quoting.
  std::string cmd = "curl -sS --max-time 60";
  for (const std::string& a : args) cmd += " '" + a + "'";
  test::CommandResult c = test::RunCommand(cmd);
  return CurlResult{c.exit_code, std::move(c.out)};
}

// Binary mode keeps the bytes unchanged. A file that can't be opened gives an empty string, which
// then fails the comparison with the expected content.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Sha256Of(const std::string& s) {
  return tls::test::Sha256Hex(std::vector<uint8_t>(s.begin(), s.end()));
}

TEST(ProxyServer, CurlThroughEveryProxyKind) {
  REQUIRE_PEER("curl");
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("python3");
  ProxyEnv env;
  const std::string hp = "http://127.0.0.1:" + std::to_string(env.HttpPort());
  const std::string sp = "127.0.0.1:" + std::to_string(env.SocksPort());
  const std::string mp = "127.0.0.1:" + std::to_string(env.MixedPort());
  // Each row pairs curl's proxy options with the type and inbound name that the listener should
  // put in the metadata. With -p curl sends CONNECT even for a plain http URL, which is why those
  // rows expect HTTPS as the type although the target is the plain web server.
  struct Case {
    std::string name;
    std::vector<std::string> proxy;
    constant::Type type;
    std::string in_name;
  } cases[] = {
      {"http", {"-x", hp}, constant::Type::HTTP, "DEFAULT-HTTP"},
      {"http CONNECT", {"-p", "-x", hp}, constant::Type::HTTPS, "DEFAULT-HTTP"},
      {"socks5", {"--socks5", sp}, constant::Type::Socks5, "DEFAULT-SOCKS"},
      {"socks5-hostname", {"--socks5-hostname", sp}, constant::Type::Socks5, "DEFAULT-SOCKS"},
      {"socks4", {"--socks4", sp}, constant::Type::Socks4, "DEFAULT-SOCKS"},
      {"socks4a", {"--socks4a", sp}, constant::Type::Socks4, "DEFAULT-SOCKS"},
      {"mixed http", {"-x", "http://" + mp}, constant::Type::HTTP, "DEFAULT-MIXED"},
      {"mixed CONNECT", {"-p", "-x", "http://" + mp}, constant::Type::HTTPS, "DEFAULT-MIXED"},
      {"mixed socks5h", {"--socks5-hostname", mp}, constant::Type::Socks5, "DEFAULT-MIXED"},
      {"mixed socks4a", {"--socks4a", mp}, constant::Type::Socks4, "DEFAULT-MIXED"},
  };
  for (const Case& c : cases) {
    env.Rec().Clear();
    std::vector<std::string> args = c.proxy;
    // A name for the ones that resolve remotely: the tunnel resolves it.
    const bool remote = c.name.find("hostname") != std::string::npos || c.name.find("4a") != std::string::npos ||
                        c.name.find("5h") != std::string::npos;
    std::string url = env.Web() + "/hello.txt";
    if (remote) url = "http://localhost:" + url.substr(url.rfind(':') + 1);
    args.push_back(url);
    CurlResult r = Curl(args);
    EXPECT_EQ(r.rc, 0) << c.name;
    EXPECT_EQ(r.out, "hello\n") << c.name;
    auto seen = env.Rec().Seen();
    // One request must reach the tunnel as exactly one connection. This is an ASSERT_ because the
    // lines below read seen[0].
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].Type, c.type) << c.name;
    EXPECT_EQ(seen[0].InName, c.in_name) << c.name;
    if (remote) {
      // The name itself has to arrive here; an address would mean it was resolved before the
      // tunnel saw it.
      EXPECT_EQ(seen[0].Host, "localhost") << c.name;
    }
  }

  // HTTPS through CONNECT (curl tunnels https by itself).
  CurlResult tls = Curl({"-k", "-x", hp, env.Tls() + "/hello.txt"});
  EXPECT_EQ(tls.rc, 0);
  EXPECT_EQ(tls.out, "hello\n");
  // A redirect comes back as it is.
  CurlResult moved = Curl({"-x", hp, "-o", "/dev/null", "-w", "%{http_code}", env.Web() + "/moved"});
  // The body goes to /dev/null, so stdout holds only the status. curl doesn't follow redirects
  // without -L, so a 200 here would mean the proxy had followed it.
  EXPECT_EQ(moved.out, "302");
}

TEST(ProxyServer, KeepAliveClientsReuseOneTunnelConnection) {
  REQUIRE_PEER("curl");
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("python3");
  ProxyEnv env;
  const std::string url = env.Web() + "/hello.txt";
  for (uint16_t port : {env.HttpPort(), env.MixedPort()}) {
    env.Rec().Clear();
    // One curl process fetches the URL three times and prints the format after each transfer.
    // num_connects counts the new connections a transfer made: 1 for the first, then 0 when the
    // connection is reused.
    CurlResult r = Curl({"-x", "http://127.0.0.1:" + std::to_string(port), url, url, url, "-w", "[%{num_connects}]"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "hello\n[1]hello\n[0]hello\n[0]");  // one client connection
    EXPECT_EQ(env.Rec().Seen().size(), 1u);              // one pooled upstream
  }
}

TEST(ProxyServer, ProxyCredentials) {
  REQUIRE_PEER("curl");
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("python3");
  ProxyEnv env;
  // The authenticator is process-wide and not an argument of the listeners, which are already
  // running here; ProxyEnv's destructor removes it again.
  auth::SetAuthenticator(core::auth::NewAuthenticator({{"alice", "s3cret"}}));
  // Subscribed before the requests, so that the failures they cause land in this subscription.
  auto sub = log::LogStream().Subscribe();
  const std::string url = env.Web() + "/hello.txt";
  for (uint16_t port : {env.HttpPort(), env.MixedPort()}) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    // Runs one request through the proxy and returns just the status code, as the body is
    // discarded.
    auto code = [&](std::vector<std::string> extra) {
      std::vector<std::string> args = {"-x", proxy, "-o", "/dev/null", "-w", "%{http_code}"};
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back(url);
      return Curl(args).out;
    };
    // Missing credentials get 407, which asks the client for them, while wrong ones are refused
    // with 403.
    EXPECT_EQ(code({}), "407");
    EXPECT_EQ(code({"--proxy-user", "alice:s3cret"}), "200");
    EXPECT_EQ(code({"--proxy-user", "alice:wrong"}), "403");
  }
  // The loop drains the events until TryNext has none left; |= keeps an earlier match when later
  // lines differ.
  bool logged = false;
  while (auto e = (*sub)->TryNext()) logged |= e->Payload.starts_with("Auth failed from 127.0.0.1:");
  log::LogStream().UnSubscribe(*sub);
  EXPECT_TRUE(logged);
  for (const std::string& sp : {std::to_string(env.SocksPort()), std::to_string(env.MixedPort())}) {
    CurlResult ok = Curl({"--socks5", "127.0.0.1:" + sp, "--proxy-user", "alice:s3cret", url});
    EXPECT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.out, "hello\n");
    // A refused SOCKS login ends before any HTTP is spoken, so there is no status code to compare
    // and curl's exit status has to tell.
    CurlResult bad = Curl({"--socks5", "127.0.0.1:" + sp, "--proxy-user", "alice:wrong", url});
    EXPECT_NE(bad.rc, 0);
  }
}

TEST(ProxyServer, TenMebibytesBothWays) {
  REQUIRE_PEER("curl");
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("python3");
  ProxyEnv env;
  // The upload server is expected to answer with the hash and the byte count of what it received,
  // here the hash followed by " 10485760" (10 << 20).
  const std::string want = Sha256Of(env.Big()) + " " + std::to_string(env.Big().size());
  const std::string hp = "http://127.0.0.1:" + std::to_string(env.HttpPort());
  const std::string mp = "127.0.0.1:" + std::to_string(env.MixedPort());
  const std::vector<std::vector<std::string>> proxies = {
      {"-x", hp}, {"-p", "-x", hp}, {"--socks5", mp}, {"-x", "http://" + mp}};
  for (const auto& proxy : proxies) {
    const std::string name = proxy[0] + " " + proxy[1];
    std::vector<std::string> down = proxy;
    down.insert(down.end(), {"-o", env.Out(), env.Web() + "/big.bin"});
    CurlResult d = Curl(down);
    EXPECT_EQ(d.rc, 0) << name;
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing both 10 MiB strings.
    EXPECT_TRUE(ReadFile(env.Out()) == env.Big()) << name;
    for (bool chunked : {false, true}) {
      std::vector<std::string> up = proxy;
      // --data-binary sends the file unchanged. The empty "Expect:" removes that header, so curl
      // sends the body without first waiting for a 100 Continue.
      up.insert(up.end(), {"--data-binary", "@" + env.BigPath(), "-H", "Expect:"});
      // Without this curl announces a Content-Length; with it the length is unknown until the last
      // chunk, so both ways of framing a body pass through the proxy.
      if (chunked) up.insert(up.end(), {"-H", "Transfer-Encoding: chunked"});
      up.push_back(env.Upload() + "/sink");
      CurlResult u = Curl(up);
      EXPECT_EQ(u.rc, 0) << name;
      EXPECT_EQ(u.out, want) << name << (chunked ? " chunked" : "");
    }
  }
}

// A WebSocket handshake and one frame through the HTTP proxy to the Python
// server: the key's answer proves the server saw the client's headers.
TEST(ProxyServer, WebSocketUpgrade) {
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("python3");
  ProxyEnv env;
  asio::io_context io;
  test::RunOn(io, [&]() -> Task<void> {
    asio::ip::tcp::socket s(io);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), env.HttpPort()}, asio::use_awaitable);
    // The server's frame may arrive in the same read as its response head. ReadFull below uses
    // this same buffered connection, so bytes read past the head aren't lost.
    auto c = net::NewBufferedConn(net::TcpConn::New(std::move(s)));
    const std::string req = "GET " + env.Upload() + "/ws HTTP/1.1\r\nHost: " + env.Upload().substr(7) +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    IoResult w = co_await c->Write(Bytes(req));
    EXPECT_FALSE(w.err);
    Task<Result<http::ResponseHead>> reading = http::ReadResponseHead(c);
    Result<http::ResponseHead> head = co_await std::move(reading);
    EXPECT_TRUE(head.ok()) << head.error().Message();
    // The ASSERT_ macros use a plain return, which a coroutine may not contain, so the check is an
    // EXPECT_ followed by co_return.
    if (!head.ok()) co_return;
    EXPECT_EQ(head->StatusCode, 101);
    EXPECT_EQ(head->Header.Get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // 0x81 is a final text frame and 0x84 sets the mask bit with a length of 4. The mask key 1, 2,
    // 3, 4 follows, then "ping" with each byte XORed with its key byte, as clients must mask: 'p'
    // (0x70) is sent as 0x71.
    const uint8_t frame[] = {0x81, 0x84, 1, 2, 3, 4, 'p' ^ 1, 'i' ^ 2, 'n' ^ 3, 'g' ^ 4};
    w = co_await c->Write(frame);
    EXPECT_FALSE(w.err);
    uint8_t back[6];
    Error e = co_await net::ReadFull(*c, back);
    EXPECT_FALSE(e);
    // Servers send unmasked, so the answer is two header bytes and the four plain letters, six in
    // all.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 6), std::string("\x81\x04ping", 6));
    (void)c->Close();  // done
  }());
}

// SOCKS5 UDP ASSOCIATE on the mixed port, datagrams through its relay.
TEST(ProxyServer, Socks5UdpAssociate) {
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("python3");
  ProxyEnv env;
  test::UdpEcho echo("echo:");
  for (uint16_t port : {env.MixedPort(), env.SocksPort()}) {
    asio::io_context io;
    test::RunOn(io, [&]() -> Task<void> {
      asio::ip::tcp::socket s(io);
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      net::ConnPtr c = net::TcpConn::New(std::move(s));
      // The client's UDP socket doesn't exist yet, so the request names no address; SOCKS5 uses
      // zeros for that.
      const socks5::Addr any = socks5::ParseAddr("0.0.0.0:0");
      // c has to stay open during the whole exchange, since a SOCKS5 UDP association lasts only as
      // long as the TCP connection that asked for it.
      Result<socks5::Addr> bound = co_await socks5::ClientHandshake(*c, any, socks5::kCmdUDPAssociate, std::nullopt);
      EXPECT_TRUE(bound.ok());
      if (!bound.ok()) co_return;
      EXPECT_EQ(bound->String(), "127.0.0.1:" + std::to_string(port));
      asio::ip::udp::socket u(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const asio::ip::udp::endpoint relay(asio::ip::make_address("127.0.0.1"), port);
      const socks5::Addr target = socks5::ParseAddr("127.0.0.1:" + std::to_string(echo.Port()));
      // Two reserved bytes and a fragment number of 0. The explicit length matters: built from the
      // pointer alone, the string would end at the first zero byte and be empty.
      std::string dgram("\0\0\0", 3);
      dgram.append(reinterpret_cast<const char*>(target.Bytes().data()), target.Size());
      for (int i = 0; i < 3; i++) {
        const std::string msg = dgram + "ping" + std::to_string(i);
        co_await u.async_send_to(asio::buffer(msg), relay, asio::use_awaitable);
        char buf[256];
        asio::ip::udp::endpoint from;
        const size_t n = co_await u.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        // A reply's header names the sender, which here is the echo server and so the same address
        // as the target. The prefix therefore matches dgram: 3 bytes plus 7 for an IPv4 address
        // with its type and port, then "echo:ping0" in the first round.
        EXPECT_EQ(std::string(buf, n), dgram + "echo:ping" + std::to_string(i));
        // The reply has to come from the relay's own port, the one the client was told to use.
        EXPECT_EQ(from.port(), port);
      }
      (void)c->Close();  // ends the association
    }());
  }
}

}  // namespace
}  // namespace core::listener
