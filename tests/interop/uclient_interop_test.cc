// The browser-imitating TLS client against real TLS 1.3 servers over
// loopback TCP: openssl s_server, gnutls-serv and nginx, every TLS 1.3
// preset, the TLS 1.2 presets and Chrome against TLS 1.2-only servers, a
// forced HelloRetryRequest and refused certificates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/common/net/tcp_conn.h"
#include "core/component/tls/uclient/test_peer.h"
#include "core/component/tls/uclient/uconn.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/loopback.h"

namespace core::tls::uclient {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::Pki;
using testing::TrustingConfig;

// The list holds pointers, so the tests loop over shared preset objects. HelloRandomized() is
// called once, during static initialization, so each loop that reaches the last entry uses that
// same object.
const std::vector<const ClientHelloID*> kTLS13Presets = {&HelloChrome_106, &HelloFirefox_105, &HelloSafari_16_0,
                                                         &HelloIOS_14,     &HelloEdge_85,     &HelloQQ_11_1,
                                                         &HelloRandomized()};

// The leaf and its key as PEM files in dir.
void WritePem(const test::TempDir& dir, const testing::KeyCert& kc) {
  // The names cert.pem and key.pem are fixed here because both argv builders and the nginx
  // configuration look for them in the same directory. Call this before starting the server, which
  // loads them at startup.
  FILE* f = std::fopen((dir.Path() + "/cert.pem").c_str(), "w");
  PEM_write_X509(f, kc.cert);
  std::fclose(f);
  f = std::fopen((dir.Path() + "/key.pem").c_str(), "w");
  // With a null cipher the key is written unencrypted, so the server can load it without a
  // passphrase prompt.
  PEM_write_PrivateKey(f, kc.key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// Connects, shakes hands, and returns the connection or the error.
Result<std::shared_ptr<UConn>> Connect(uint16_t port, Config config, const ClientHelloID& id,
                                       bool websocket = false) {
  // The coroutine takes pointers to config and id. They stay valid because BlockOn returns only
  // once the coroutine has its result, while both still live in this frame.
  return BlockOn([](uint16_t port, Config* config, const ClientHelloID* id,
                    bool websocket) -> Task<Result<std::shared_ptr<UConn>>> {
    Result<net::ConnPtr> tcp = co_await core::test::DialLoopback(port);
    if (!tcp) co_return tcp.error();
    std::shared_ptr<UConn> c = UClient(*tcp, *config, *id);
    Error err;
    if (websocket) {
      err = co_await c->WebsocketHandshake();
    } else {
      err = co_await c->Handshake();
    }
    if (err) {
      (void)c->Close();  // the handshake's error is the result
      co_return err;
    }
    co_return c;
  }(port, &config, &id, websocket));
}

// Writes all of *data while reading `want` bytes back (or until the end).
std::vector<uint8_t> Exchange(std::shared_ptr<UConn> c, const std::vector<uint8_t>* data, size_t want) {
  // Writing and reading run at the same time on the connection's own executor. Sending 1 MiB first
  // and reading later could deadlock: the peer echoes as it reads, its replies fill the socket
  // buffers, it stops reading, and the write never finishes.
  return BlockOn(c->GetExecutor(), [](std::shared_ptr<UConn> c, const std::vector<uint8_t>* data,
                                      size_t want) -> Task<std::vector<uint8_t>> {
    auto writer = [](UConn* c, const std::vector<uint8_t>* data) -> Task<Error> {
      IoResult w = co_await c->Write(*data);
      co_return w.err;
    };
    auto reader = [](UConn* c, size_t want) -> Task<std::vector<uint8_t>> {
      std::vector<uint8_t> got, buf(1 << 15);
      // The deadline is set once, so 30 s covers the whole transfer and not a single read. A peer
      // that goes silent ends the loop with an error, and the caller sees a short result.
      EXPECT_TRUE(c->SetReadDeadline(std::chrono::steady_clock::now() + 30s).IsNil());
      while (got.size() < want) {
        IoResult r = co_await c->Read(buf);
        // Bytes are appended before the error is looked at, so data delivered together with the
        // end of the stream is kept. The read isn't capped at the remaining count, so surplus
        // bytes in the last read make the result longer than want and fail the size checks.
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
        if (r.err) break;
      }
      co_return got;
    };
    Task<Error> w = writer(c.get(), data);
    Task<std::vector<uint8_t>> r = reader(c.get(), want);
    // The && operator waits for both tasks and yields both results. A failed write comes back as a
    // value and not as an exception, so it doesn't cancel the reader, and whatever was received is
    // still returned.
    auto [werr, got] = co_await (std::move(w) && std::move(r));
    EXPECT_FALSE(werr) << werr.Message();
    co_return got;
  }(c, data, want));
}

// 1 MiB of lowercase lines, and the same lines reversed (s_server -rev).
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> Lines() {
  std::vector<uint8_t> data(1 << 20), reversed;
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  // Each block of 1024 bytes is 1023 letters and a newline, giving 1024 lines. Random bytes are
  // folded into a to z so that no stray newline can split a line.
  for (size_t i = 0; i < data.size(); i++) data[i] = (i % 1024 == 1023) ? '\n' : 'a' + data[i] % 26;
  for (size_t at = 0; at < data.size(); at += 1024) {
    // Reverse iterator rbegin + k points at data[size - 1 - k]. For at = 0 and size 1048576 the
    // range starts at k = 1047553, which is data[1022], and stops after data[0]. The newline at
    // data[1023] is left out and appended after the reversed letters.
    reversed.insert(reversed.end(), data.rbegin() + static_cast<ptrdiff_t>(data.size() - at - 1023),
                    data.rbegin() + static_cast<ptrdiff_t>(data.size() - at));
    reversed.push_back('\n');
  }
  return {data, reversed};
}

// One row of a server table. The command line is a function because the directory and port are
// known only once the test runs.
struct Server {
  const char* name;
  std::function<std::vector<std::string>(const std::string& dir, uint16_t port)> argv;
  // True when the server sends each line back reversed, which selects the expected reply; false
  // when it echoes the bytes unchanged.
  bool reverses;
};

// A non-empty extra becomes the value of -groups. A std::function taking two arguments can't use
// the default argument, so the server table wraps this function in a lambda. The TLS 1.2 test
// swaps the exact string "-tls1_3", so it must stay a separate element.
std::vector<std::string> OpenSSLServer(const std::string& dir, uint16_t port, const std::string& extra = "") {
  std::vector<std::string> a = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                "-cert",   dir + "/cert.pem", "-key", dir + "/key.pem", "-tls1_3", "-rev"};
  if (!extra.empty()) {
    a.push_back("-groups");
    a.push_back(extra);
  }
  return a;
}

// The priority string first removes all protocol versions and then adds one back. It must remain
// the last element, because the TLS 1.2 test replaces it through back().
std::vector<std::string> GnuTLSServer(const std::string& dir, uint16_t port) {
  return {"gnutls-serv", "--echo", "-p", std::to_string(port), "--x509certfile", dir + "/cert.pem",
          "--x509keyfile", dir + "/key.pem", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3"};
}

// Every preset completes a handshake and moves 1 MiB each way.
TEST(UClientInterop, EveryPresetEchoesOneMiB) {
  REQUIRE_PEER("openssl");
  REQUIRE_PEER("gnutls-serv", "gnutls-bin");
  const std::vector<Server> servers = {
      {"openssl s_server", [](const std::string& d, uint16_t p) { return OpenSSLServer(d, p); }, true},
      {"gnutls-serv", GnuTLSServer, false},
  };
  auto [data, reversed] = Lines();
  for (const Server& s : servers) {
    SCOPED_TRACE(s.name);
    test::TempDir dir;
    Pki pki;
    WritePem(dir, pki.leaf);
    uint16_t port = test::FreeTcpPort();
    test::Peer peer(s.argv(dir.Path(), port), dir.Path());
    ASSERT_TRUE(peer.WaitForTcpPort(port, 5s)) << peer.Output();
    // One server process handles all seven presets in turn. s_server serves one connection at a
    // time, so each connection is closed before the next preset dials.
    for (const ClientHelloID* id : kTLS13Presets) {
      SCOPED_TRACE(id->Str());
      auto c = Connect(port, TrustingConfig(pki), *id);
      ASSERT_TRUE(c) << c.error().Message() << "\n" << peer.Output();
      EXPECT_EQ((*c)->ConnState().Version, kVersionTLS13);
      const std::vector<uint8_t>& want = s.reverses ? reversed : data;
      std::vector<uint8_t> got = Exchange(*c, &data, want.size());
      // The size check reports how much arrived; the comparison below only says whether the
      // contents match.
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
      (void)(*c)->Close();  // teardown
    }
  }
}

// TLS 1.2-only servers: the TLS 1.2 presets and Chrome's hello (which also
// offers 1.3) complete a TLS 1.2 handshake with RSA and ECDSA certificates
// and move 1 MiB each way.
TEST(UClientInterop, TLS12ServersEchoOneMiB) {
  REQUIRE_PEER("openssl");
  REQUIRE_PEER("gnutls-serv", "gnutls-bin");
  const std::vector<Server> servers = {
      {"openssl s_server -tls1_2",
       [](const std::string& d, uint16_t p) {
         auto a = OpenSSLServer(d, p);
         std::replace(a.begin(), a.end(), std::string("-tls1_3"), std::string("-tls1_2"));
         return a;
       },
       true},
      {"gnutls-serv TLS 1.2",
       [](const std::string& d, uint16_t p) {
         auto a = GnuTLSServer(d, p);
         a.back() = "NORMAL:-VERS-ALL:+VERS-TLS1.2";
         return a;
       },
       false},
  };
  auto [data, reversed] = Lines();
  for (const Server& s : servers) {
    // TLS 1.2 cipher suites name the certificate's signature algorithm, so each key type makes the
    // server pick a different suite. That gives twelve handshakes: two servers, two leaves, three
    // hellos.
    for (const char* leaf : {"rsa", "p256"}) {
      SCOPED_TRACE(std::string(s.name) + " " + leaf);
      test::TempDir dir;
      Pki pki(leaf);
      WritePem(dir, pki.leaf);
      uint16_t port = test::FreeTcpPort();
      test::Peer peer(s.argv(dir.Path(), port), dir.Path());
      ASSERT_TRUE(peer.WaitForTcpPort(port, 5s)) << peer.Output();
      for (const ClientHelloID* id : {&HelloAndroid_11, &Hello360_7_5, &HelloChrome_106}) {
        SCOPED_TRACE(id->Str());
        auto c = Connect(port, TrustingConfig(pki), *id);
        ASSERT_TRUE(c) << c.error().Message() << "\n" << peer.Output();
        EXPECT_EQ((*c)->ConnState().Version, kVersionTLS12);
        const std::vector<uint8_t>& want = s.reverses ? reversed : data;
        std::vector<uint8_t> got = Exchange(*c, &data, want.size());
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        (void)(*c)->Close();  // teardown
      }
    }
  }
}

// A server that only takes P-384 asks again with a HelloRetryRequest.
TEST(UClientInterop, HelloRetryRequestFromOpenSSL) {
  REQUIRE_PEER("openssl");
  test::TempDir dir;
  Pki pki;
  WritePem(dir, pki.leaf);
  uint16_t port = test::FreeTcpPort();
  test::Peer peer(OpenSSLServer(dir.Path(), port, "P-384"), dir.Path());
  ASSERT_TRUE(peer.WaitForTcpPort(port, 5s)) << peer.Output();
  auto [data, reversed] = Lines();
  // 4096 bytes are exactly four lines of 1024. Reversal works line by line, so cutting both
  // buffers there keeps them matching.
  data.resize(4096);
  reversed.resize(4096);
  for (const ClientHelloID* id : {&HelloChrome_106, &HelloFirefox_105, &HelloSafari_16_0}) {
    SCOPED_TRACE(id->Str());
    auto c = Connect(port, TrustingConfig(pki), *id);
    ASSERT_TRUE(c) << c.error().Message() << "\n" << peer.Output();
    // The second hello carries a P-384 share only.
    auto hello = ParseClientHello((*c)->State().Hello.Raw);
    ASSERT_TRUE(hello);
    const Extension* ks = hello->Find(kExtKeyShare);
    ASSERT_NE(ks, nullptr);
    // The key share data opens with a two-byte list length, so bytes 2 and 3 hold the first
    // entry's group. secp384r1 is 24, sent as 0x00 0x18.
    EXPECT_EQ(ks->Data[2], 0x00);
    EXPECT_EQ(ks->Data[3], kSecp384r1);
    std::vector<uint8_t> got = Exchange(*c, &data, reversed.size());
    EXPECT_TRUE(got == reversed);
    (void)(*c)->Close();  // teardown
  }
}

// Certificates that must not pass, against a real server.
TEST(UClientInterop, RefusesBadCertificates) {
  REQUIRE_PEER("openssl");
  test::TempDir dir;
  Pki pki, other;
  WritePem(dir, pki.leaf);
  uint16_t port = test::FreeTcpPort();
  test::Peer peer(OpenSSLServer(dir.Path(), port), dir.Path());
  ASSERT_TRUE(peer.WaitForTcpPort(port, 5s)) << peer.Output();
  struct Case {
    const char* name;
    Config config;
    const char* want;
  };
  // Each case breaks one condition: the first trusts the right root but expects another host name,
  // the second trusts a root that didn't sign the server's leaf.
  for (const Case& c : {Case{"wrong host name", TrustingConfig(pki, "other.example"), "failed to verify"},
                        Case{"untrusted root", TrustingConfig(other), "failed to verify"}}) {
    SCOPED_TRACE(c.name);
    auto conn = Connect(port, c.config, HelloChrome_106);
    ASSERT_FALSE(conn);
    // Checking the text keeps a failed TCP connect from counting as a refused certificate.
    EXPECT_NE(conn.error().Message().find(c.want), std::string::npos) << conn.error().Message();
  }
}

// Two digits per byte keep leading zeros, so 0x0a gives "0a" and the result is always 64
// characters.
std::string Sha256Hex(std::span<const uint8_t> b) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), md);
  std::string out;
  for (uint8_t x : md) out += fmt::format("{:02x}", x);
  return out;
}

// nginx with TLS 1.3 only serves a fixed file; its hash must match. The
// WebSocket handshake's "http/1.1"-only offer is accepted too.
TEST(UClientInterop, NginxServesFile) {
  REQUIRE_PEER("nginx");
  test::TempDir dir;
  Pki pki;
  WritePem(dir, pki.leaf);
  // 3 << 19 is 1572864 bytes, or 1.5 MiB. A TLS record carries at most 16 KiB, so the body spans
  // at least 96 records.
  std::vector<uint8_t> file(3 << 19);
  RAND_bytes(file.data(), static_cast<int>(file.size()));
  dir.Write("www/file.bin", std::string(file.begin(), file.end()));
  uint16_t port = test::FreeTcpPort();
  const std::string& d = dir.Path();
  // Doubled braces come out of fmt::format as single ones; {0} is the directory and {1} the port.
  // Running in the foreground as a single process leaves the Peer in charge of nginx itself, and
  // the temp paths keep its writes inside the test directory.
  dir.Write("nginx.conf", fmt::format(R"(daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fcgi;
  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_protocols TLSv1.3;
    ssl_certificate {0}/cert.pem;
    ssl_certificate_key {0}/key.pem;
    root {0}/www;
  }}
}}
)",
                                      d, port));
  test::Peer nginx({"nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"}, d);
  ASSERT_TRUE(nginx.WaitForTcpPort(port, 5s)) << nginx.Output();
  const std::string want = Sha256Hex(file);
  // "Connection: close" makes nginx end the stream after the reply. The read to the end below
  // relies on it; otherwise it would wait for the deadline.
  std::string req = "GET /file.bin HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n";
  std::vector<uint8_t> request(req.begin(), req.end());
  for (bool websocket : {false, true}) {
    for (const ClientHelloID* id : kTLS13Presets) {
      SCOPED_TRACE(id->Str() + (websocket ? " websocket" : ""));
      auto c = Connect(port, TrustingConfig(pki), *id, websocket);
      ASSERT_TRUE(c) << c.error().Message();
      std::string proto = (*c)->ConnState().NegotiatedProtocol;
      // The request is written as HTTP/1.1, so negotiating another protocol would make it
      // unreadable to the server. Empty means that no protocol was selected.
      EXPECT_TRUE(proto == "http/1.1" || proto.empty()) << proto;
      std::vector<uint8_t> got = Exchange(*c, &request, SIZE_MAX);  // read to the end
      std::string text(got.begin(), got.end());
      size_t body = text.find("\r\n\r\n");
      // This must stop the test, since the body offset below is computed from the position found.
      ASSERT_NE(body, std::string::npos) << text.substr(0, 200);
      // rfind with position 0 can match only at the start, so this is a prefix test on the status
      // line.
      EXPECT_EQ(text.rfind("HTTP/1.1 200", 0), 0u) << text.substr(0, 200);
      EXPECT_EQ(Sha256Hex(std::span(got).subspan(body + 4)), want);
      (void)(*c)->Close();  // teardown
    }
  }
}

}  // namespace
}  // namespace core::tls::uclient
