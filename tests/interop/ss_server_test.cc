// The Shadowsocks listener in front of a tunnel that routes to DIRECT:
// shadowsocks-libev's ss-local as the client (curl through its SOCKS5 port to
// nginx and to an upload server, 10 MiB each way) and ss-tunnel for UDP to
// dnsmasq, over the AEAD methods, stream methods of the older server and a
// method name in capitals; our own Shadowsocks adapter as the client of the
// 2022 methods, which no packaged peer speaks.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/shadowsocks.h"
#include "core/adapter/outbound/singmux.h"
#include "core/adapter/proxy.h"
#include "core/component/tls/test_certs.h"
#include "core/listener/sing_shadowsocks/sing_shadowsocks.h"
#include "core/testing/log_lines.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"
#include "tests/interop/adapter_peers.h"
#include "tests/interop/upload_server.h"

namespace core::listener::sing_shadowsocks {
namespace {

using namespace std::chrono_literals;
namespace peers = adapter::outbound::peers;

// Shared by the server and its clients for the AEAD and stream methods. The 2022 methods bring
// their own keys, because they take an encoded key of a fixed length and not a free password.
constexpr char kPassword[] = "server-interop-secret";

// Records the metadata of what the listener hands over, then hands it on.
class RecordingQueue final : public constant::QueueSender<constant::ConnContextPtr> {
 public:
  explicit RecordingQueue(constant::TCPQueue next) : next_(std::move(next)) {}
  // The metadata is copied before the item is moved on, since item holds nothing to read
  // afterwards. The inner block drops the mutex before the co_await: a lock held across a
  // suspension would block other senders and Seen(), and could be released on a different thread
  // from the one that took it.
  Task<void> Send(constant::ConnContextPtr item) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(*item->Metadata());
    }
    Task<void> s = next_->Send(std::move(item));
    co_await std::move(s);
  }
  // Returns a copy made under the lock, so a test can walk the list while the listener is still
  // adding to it.
  std::vector<constant::Metadata> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  constant::TCPQueue next_;
  std::mutex mu_;
  std::vector<constant::Metadata> seen_;
};

// nginx with a 10 MiB file, the upload server, and the tunnel to DIRECT.
class Env {
 public:
  // Starts the peers first and the tunnel last. A constructor can't use the ASSERT macros, so a
  // peer that fails to start is recorded by EXPECT and the test runs on to fail at its first use.
  Env() {
    big_.resize(10 << 20);
    // The fixed seed gives the same 10485760 bytes on each run. Random content makes a lost,
    // repeated or reordered block show up in the comparison, which a file of equal bytes would
    // hide.
    std::mt19937 rng(11);
    for (auto& b : big_) b = static_cast<char>(rng());
    big_path_ = dir_.Write("www/big.bin", big_);
    web_ = test::FreeTcpPort();
    const std::string d = dir_.Path();
    // With the daemon and the master process off, nginx stays the very process that Peer started,
    // so stopping the Peer stops the server. The pid file, logs and temp paths all point into the
    // test's directory, so nginx needs no rights on the system's own paths.
    dir_.Write("nginx.conf", "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                                 "/error.log;\nevents { worker_connections 256; }\n"
                                 "http { access_log off; client_body_temp_path " + d + "; proxy_temp_path " + d +
                                 "; fastcgi_temp_path " + d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d +
                                 ";\n server { listen 127.0.0.1:" + std::to_string(web_) + "; root " + d +
                                 "/www; } }\n");
    // The -e option covers messages nginx writes before it has read error_log from the
    // configuration.
    nginx_ = std::make_unique<test::Peer>(
        std::vector<std::string>{"nginx", "-e", d + "/early-error.log", "-p", d, "-c", d + "/nginx.conf"}, d);
    EXPECT_TRUE(nginx_->WaitForTcpPort(web_, 10s)) << nginx_->Output();
    up_ = test::FreeTcpPort();
    const std::string script = dir_.Write("upload_server.py", std::string(test::kUploadServer));
    python_ = std::make_unique<test::Peer>(std::vector<std::string>{"python3", script, std::to_string(up_)}, d);
    EXPECT_TRUE(python_->WaitForLogLine("listening", 10s)) << python_->Output();

    tunnel::Tunnel::Options o;
    o.ownHandlers = true;
    // The tunnel keeps a pointer to manager_, so the manager has to outlive it. The member order
    // and the destructor both see to that.
    o.manager = &manager_;
    tunnel_ = std::make_unique<tunnel::Tunnel>(std::move(o));
    tunnel_->UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
    tunnel_->SetMode(tunnel::TunnelMode::Direct);
    tunnel_->OnRunning();
    // Only the TCP queue is wrapped. Serve() passes the tunnel's UDP queue straight to the
    // listener, so UDP packets never appear in Seen().
    rec_ = std::make_shared<RecordingQueue>(tunnel_->TCPIn());
  }
  // The tunnel closes before the manager it points to. The tests declare their listener after Env,
  // so it is destroyed before the tunnel it feeds.
  ~Env() {
    BlockOn(tunnel_->Close());
    BlockOn(manager_.Close());
  }

  // Our server for method on a free port (TCP and UDP).
  std::unique_ptr<constant::MultiAddrListener> Serve(const std::string& method, const std::string& password,
                                                     uint16_t* port) {
    *port = test::FreeUdpTcpPort();
    // A failed start is recorded here and returned as null, which is why callers assert on the
    // result before they use it. By then *port is already set, whether or not the listener came
    // up.
    Result<std::unique_ptr<constant::MultiAddrListener>> l =
        New({true, "127.0.0.1:" + std::to_string(*port), password, method, true}, rec_, tunnel_->UDPIn());
    EXPECT_TRUE(l.ok()) << l.error().Message();
    return l.ok() ? std::move(*l) : nullptr;
  }

  std::string Web() const { return "http://localhost:" + std::to_string(web_); }
  std::string Upload() const { return "http://localhost:" + std::to_string(up_) + "/"; }
  const std::string& Big() const { return big_; }
  const std::string& BigPath() const { return big_path_; }
  std::string Dir() const { return dir_.Path(); }
  RecordingQueue& Rec() { return *rec_; }

 private:
  // Declared first and so destroyed last: nginx and the upload server are gone before their
  // directory is.
  test::TempDir dir_;
  std::string big_, big_path_;
  uint16_t web_ = 0, up_ = 0;
  std::unique_ptr<test::Peer> nginx_, python_;
  tunnel::statistic::Manager manager_;
  std::unique_ptr<tunnel::Tunnel> tunnel_;
  std::shared_ptr<RecordingQueue> rec_;
};

// A file that can't be opened reads as an empty string, so a download that never happened shows up
// as a difference in content.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Sha256Of(const std::string& s) {
  return tls::test::Sha256Hex(std::vector<uint8_t>(s.begin(), s.end()));
}

struct Case {
  // Kept apart from the client's name so that the two can differ in case: AES-128-GCM on the
  // server is paired with aes-128-gcm in ss-local.
  std::string method;  // the server's
  std::string client;  // ss-local's
  // The inbound name expected in the metadata; empty where the listener sets none.
  std::string in_name;
};

class SsServerPeers : public ::testing::TestWithParam<Case> {};

TEST_P(SsServerPeers, SsLocalAndSsTunnel) {
  // The programs are checked before Env is built, because its constructor starts nginx and python3
  // at once.
  REQUIRE_PEER("ss-local", "shadowsocks-libev");
  REQUIRE_PEER("ss-tunnel", "shadowsocks-libev");
  REQUIRE_PEER("curl");
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("python3");
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  REQUIRE_PEER("dig", "dnsutils");
  const Case& c = GetParam();
  Env env;
  peers::Dnsmasq dns;
  uint16_t port = 0;
  std::unique_ptr<constant::MultiAddrListener> server = env.Serve(c.method, kPassword, &port);
  ASSERT_TRUE(server);

  const uint16_t socks = test::FreeTcpPort();
  test::Peer local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(port), "-l", std::to_string(socks), "-b",
                    "127.0.0.1", "-k", kPassword, "-m", c.client},
                   env.Dir());
  ASSERT_TRUE(local.WaitForTcpPort(socks, 10s)) << local.Output();
  const std::string proxy = "127.0.0.1:" + std::to_string(socks);

  // 10 MiB down from nginx, 10 MiB up to the upload server.
  const std::string out = env.Dir() + "/down.bin";
  // --socks5-hostname leaves resolving to the far side, so the request carries "localhost" and not
  // an address. The body goes to a file, which keeps it out of the command's output.
  test::CommandResult down =
      test::RunCommand("curl -sS --max-time 60 --socks5-hostname " + proxy + " -o " + out + " " + env.Web() + "/big.bin");
  EXPECT_EQ(down.exit_code, 0) << down.out;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 10 MiB strings on a mismatch.
  EXPECT_TRUE(ReadFile(out) == env.Big()) << "download differs";
  // --data-binary sends the file unchanged, where plain --data would strip line breaks from the
  // random bytes.
  test::CommandResult up = test::RunCommand("curl -sS --max-time 60 --socks5-hostname " + proxy +
                                            " --data-binary @" + env.BigPath() + " " + env.Upload());
  EXPECT_EQ(up.exit_code, 0) << up.out;
  // The upload server replies with the hash, a space and the size, here "<hash> 10485760", so one
  // comparison proves that the whole body arrived intact.
  EXPECT_EQ(up.out, Sha256Of(env.Big()) + " " + std::to_string(env.Big().size()));
  const std::vector<constant::Metadata> seen = env.Rec().Seen();
  // Each curl run is its own process and can't reuse the other's connection, so two transfers give
  // at least two entries. The assertion also keeps the loop below from passing on an empty list.
  ASSERT_GE(seen.size(), 2u);
  for (const constant::Metadata& m : seen) {
    EXPECT_EQ(m.Type, constant::Type::ShadowSocks);
    EXPECT_EQ(m.InName, c.in_name);
    EXPECT_EQ(m.Host, "localhost");
  }

  // UDP: ss-tunnel forwards dig's question to dnsmasq through our server.
  const uint16_t tport = test::FreeUdpTcpPort();
  // -U makes ss-tunnel serve UDP only and -L fixes the destination. With no TCP port to probe,
  // readiness is read from its log.
  test::Peer tunnel({"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(port), "-l", std::to_string(tport), "-b",
                     "127.0.0.1", "-k", kPassword, "-m", c.client, "-U", "-L",
                     "127.0.0.1:" + std::to_string(dns.port)},
                    env.Dir());
  ASSERT_TRUE(tunnel.WaitForLogLine("listening", 10s)) << tunnel.Output();
  // Up to five tries of two seconds each, about ten seconds in all, allow for a lost datagram.
  // +short leaves just the address and a line break to compare.
  test::CommandResult dig = test::RunCommand("dig +short +tries=5 +time=2 -p " + std::to_string(tport) +
                                             " @127.0.0.1 one.adapter.test A");
  EXPECT_EQ(dig.out, "10.1.2.3\n") << tunnel.Output();

  EXPECT_TRUE(BlockOn(server->Close()).IsNil());
}

INSTANTIATE_TEST_SUITE_P(Methods, SsServerPeers,
                         ::testing::Values(Case{"aes-128-gcm", "aes-128-gcm", "DEFAULT-SHADOWSOCKS"},
                                           Case{"aes-192-gcm", "aes-192-gcm", "DEFAULT-SHADOWSOCKS"},
                                           Case{"aes-256-gcm", "aes-256-gcm", "DEFAULT-SHADOWSOCKS"},
                                           Case{"chacha20-ietf-poly1305", "chacha20-ietf-poly1305",
                                                "DEFAULT-SHADOWSOCKS"},
                                           Case{"xchacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                                                "DEFAULT-SHADOWSOCKS"},
                                           // The older server: no inbound name.
                                           Case{"rc4-md5", "rc4-md5", ""},
                                           Case{"aes-256-cfb", "aes-256-cfb", ""},
                                           Case{"chacha20-ietf", "chacha20-ietf", ""},
                                           Case{"AES-128-GCM", "aes-128-gcm", ""}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // aes-128-gcm becomes aes_128_gcm. Case is kept, so AES_128_GCM stays a
                           // distinct name; folding it would produce a duplicate.
                           std::string n = info.param.method;
                           for (char& ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// The 2022 methods with our own adapter as the client: 10 MiB both ways to
// an echo, and DNS to dnsmasq over the method's UDP.
TEST(SsServer, Methods2022WithOurAdapter) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("python3");
  Env env;
  peers::Dnsmasq dns;
  test::AcceptServer echo(test::Echo);
  // The key length follows the cipher: 24 base64 characters with two pads make 16 bytes for the
  // AES-128 method, and 44 with one pad make 32 bytes for the other two.
  for (const auto& [method, key] : std::vector<std::pair<std::string, std::string>>{
           {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
           {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
           {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}}) {
    SCOPED_TRACE(method);
    uint16_t port = 0;
    std::unique_ptr<constant::MultiAddrListener> server = env.Serve(method, key, &port);
    ASSERT_TRUE(server);
    adapter::outbound::ShadowSocksOption o;
    o.Name = "ss2022";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = key;
    o.Cipher = method;
    // The DNS check below needs the adapter's UDP side; the echo uses TCP alone.
    o.UDP = true;
    Result<std::shared_ptr<adapter::outbound::ShadowSocks>> a = adapter::outbound::NewShadowSocks(o);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(BlockOn(peers::EchoVia(*a, echo.Port(), 10 << 20, 60s)), "ok");
    // The expected text includes the sender of each reply, so the test also proves that dnsmasq's
    // address survives the way back through the server.
    EXPECT_EQ(BlockOn(peers::AskDnsTwiceVia(*a, dns.Addr(), 1)),
              "10.1.2.3 from " + dns.Addr().String() + "; 10.1.2.3 from " + dns.Addr().String());
    EXPECT_TRUE(BlockOn(server->Close()).IsNil());
  }
}

// UDP over TCP, both versions, from our adapter: the server serves the
// reserved name itself and DNS reaches dnsmasq; no connection reaches the
// tunnel under that name.
TEST(SsServer, UdpOverTcpFromOurAdapter) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("python3");
  Env env;
  peers::Dnsmasq dns;
  uint16_t port = 0;
  // One listener serves both rounds, so it has to tell the two protocol versions apart by what the
  // client sends.
  std::unique_ptr<constant::MultiAddrListener> server = env.Serve("aes-128-gcm", kPassword, &port);
  ASSERT_TRUE(server);
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    adapter::outbound::ShadowSocksOption o;
    o.Name = "ss-uot";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = kPassword;
    o.Cipher = "aes-128-gcm";
    o.UDPOverTCP = true;
    o.UDPOverTCPVersion = version;
    Result<std::shared_ptr<adapter::outbound::ShadowSocks>> a = adapter::outbound::NewShadowSocks(o);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(BlockOn(peers::AskDnsTwiceVia(*a, dns.Addr(), 1)),
              "10.1.2.3 from " + dns.Addr().String() + "; 10.1.2.3 from " + dns.Addr().String());
  }
  // UDP goes around the recorder, so this list may well be empty; an entry with the reserved name
  // would mean the listener had passed the carrier connection on.
  for (const constant::Metadata& m : env.Rec().Seen()) {
    EXPECT_EQ(m.Host.find("udp-over-tcp"), std::string::npos) << m.Host;
  }
  EXPECT_TRUE(BlockOn(server->Close()).IsNil());
}

// The stream multiplexer from our adapter's wrapper: the server serves the
// reserved name itself, the streams reach an echo and dnsmasq through the
// tunnel, and the reserved name never reaches the tunnel.
TEST(SsServer, StreamMultiplexerFromOurAdapter) {
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("python3");
  Env env;
  peers::Dnsmasq dns;
  test::AcceptServer echo(test::Echo);
  uint16_t port = 0;
  std::unique_ptr<constant::MultiAddrListener> server = env.Serve("aes-128-gcm", kPassword, &port);
  ASSERT_TRUE(server);
  // Set up ahead of the loop so that the check at the end covers both protocols.
  test::LogLines logs;
  for (const char* protocol : {"smux", "yamux"}) {
    SCOPED_TRACE(protocol);
    adapter::outbound::ShadowSocksOption o;
    o.Name = "ss-mux";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = kPassword;
    o.Cipher = "aes-128-gcm";
    Result<std::shared_ptr<adapter::outbound::ShadowSocks>> ss = adapter::outbound::NewShadowSocks(o);
    ASSERT_TRUE(ss.ok()) << ss.error().Message();
    adapter::outbound::SingMuxOption mo;
    mo.Enabled = true;
    mo.Protocol = protocol;
    // Padding is off for smux and on for yamux, so two rounds cover both settings. The conversion
    // to std::string makes this a comparison of text and not of pointers.
    mo.Padding = std::string(protocol) == "yamux";
    Result<constant::ProxyAdapterPtr> a = adapter::outbound::NewSingMux(mo, *ss, nullptr);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(BlockOn(peers::EchoVia(*a, echo.Port(), 1 << 20, 60s)), "ok");
    EXPECT_EQ(BlockOn(peers::AskDnsTwiceVia(*a, dns.Addr(), 1)),
              "10.1.2.3 from " + dns.Addr().String() + "; 10.1.2.3 from " + dns.Addr().String());
  }
  // Without this flag the loop would also pass if nothing had been recorded. An entry with the
  // echo's port shows that a stream was unpacked and handed on under its own destination.
  bool echoed = false;
  for (const constant::Metadata& m : env.Rec().Seen()) {
    EXPECT_EQ(m.Host.find("sp.mux"), std::string::npos) << m.Host;
    if (m.DstPort == echo.Port()) echoed = true;
  }
  EXPECT_TRUE(echoed);
  // Flows and streams the client ended (a yamux flow ends by a reset) are
  // no errors.
  for (const std::string& line : logs.Take()) EXPECT_EQ(line.find("listener get error"), std::string::npos) << line;
  // Closed after the log check, so lines written during shutdown don't count as errors of the
  // flows.
  EXPECT_TRUE(BlockOn(server->Close()).IsNil());
}

}  // namespace
}  // namespace core::listener::sing_shadowsocks
