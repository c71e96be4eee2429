// The standard TLS engine against real peers on 127.0.0.1: our client
// against openssl s_server, gnutls-serv and nginx; our server driven by curl
// and openssl s_client. Certificates are made by the test.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/net/tcp_conn.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/testing/nginx.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace core::tls {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Holds one generated PKI as PEM files, because the peers take their certificates and keys as file
// paths. The tests declare it before the peer that reads the files, so it is destroyed after that
// peer.
struct Files {
  core::test::TempDir dir;
  test::TestPKI pki = test::MakePKI();
  std::string chain, key, root, leaf_only, inter;
  explicit Files(const test::TestPKI& p) : pki(p) {
    chain = dir.Write("chain.pem", pki.ChainPEM());
    key = dir.Write("key.pem", pki.leaf.key_pem);
    root = dir.Write("root.pem", pki.root.cert_pem);
    // openssl s_server gets the leaf and the intermediate as two files, while gnutls-serv and
    // nginx read both from chain.pem.
    leaf_only = dir.Write("leaf.pem", pki.leaf.cert_pem);
    inter = dir.Write("inter.pem", pki.intermediate.cert_pem);
  }
};

enum class Kind { kOpenSSL, kGnuTLS, kNginx };

// Starts a TLS server peer on a free port; the peer offers h2 and http/1.1.
std::unique_ptr<core::test::Peer> StartServer(Kind kind, const Files& f, uint16_t port, uint16_t version) {
  // The peer is held to the one requested version, so a handshake that succeeds also shows that
  // our client speaks that version and did not settle on another.
  const std::string p = std::to_string(port);
  std::vector<std::string> argv;
  switch (kind) {
    case Kind::kOpenSSL:
      // s_server takes only the first certificate from -cert, so the intermediate has to come
      // through -cert_chain. With -www it answers a GET with a status page, which is the text
      // HttpGet waits for.
      argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + p, "-cert", f.leaf_only, "-cert_chain", f.inter,
              "-key", f.key, "-alpn", "h2,http/1.1", "-www", version == VersionTLS12 ? "-tls1_2" : "-tls1_3"};
      break;
    case Kind::kGnuTLS:
      // The priority string first removes all protocol versions and then adds one back; without
      // -VERS-ALL the peer could still negotiate the others.
      argv = {"gnutls-serv", "--http", "-p", p, "--x509certfile", f.chain, "--x509keyfile", f.key,
              "--alpn", "h2", "--alpn", "http/1.1", "--priority",
              version == VersionTLS12 ? "NORMAL:-VERS-ALL:+VERS-TLS1.2" : "NORMAL:-VERS-ALL:+VERS-TLS1.3"};
      break;
    case Kind::kNginx: {
      // The nginx helper starts the process itself, so this case waits and returns here instead of
      // filling argv for the shared code below.
      auto peer = core::test::StartTlsNginx(
          f.dir, port, {f.chain, f.key, version == VersionTLS12 ? "TLSv1.2" : "TLSv1.3"});
      EXPECT_TRUE(peer->WaitForTcpPort(port, 10s)) << peer->Output();
      return peer;
    }
  }
  auto peer = std::make_unique<core::test::Peer>(argv, f.dir.Path());
  // EXPECT and not ASSERT, because ASSERT macros need a function returning void. On a timeout the
  // peer is still returned, and the caller's dial then fails as well.
  EXPECT_TRUE(peer->WaitForTcpPort(port, 10s)) << peer->Output();
  return peer;
}

// Returns a connection only once the handshake is complete. Connect and handshake failures both
// come back as the Result's error, so tests can compare the message.
Task<Result<std::shared_ptr<Conn>>> Dial(uint16_t port, std::shared_ptr<const Config> config) {
  tcp::socket s(co_await asio::this_coro::executor);
  // as_tuple delivers the error code as a value; plain use_awaitable would throw out of the
  // coroutine.
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::FromCode(ec);
  auto conn = Conn::Client(net::TcpConn::New(std::move(s)), std::move(config));
  // Set before the handshake so that a silent peer cannot hang the test. It is one absolute point
  // in time and is not renewed, so the reads in HttpGet share the same 10 seconds.
  EXPECT_TRUE(conn->SetDeadline(std::chrono::steady_clock::now() + 10s).IsNil());
  Error e = co_await conn->Handshake();
  if (e) co_return e;
  co_return conn;
}

// Sends one HTTP/1.1 request and reads the answer until it holds `want`.
Task<std::string> HttpGet(std::shared_ptr<Conn> conn, std::string want) {
  const std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // The answer read below shows what arrived.
  (void)co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  std::string got;
  std::array<uint8_t, 4096> buf{};
  // Searches everything received so far, so a match split across two reads is still found. The
  // loop also ends at 1 MiB or on a read error, and then the caller's check fails and prints what
  // did arrive.
  while (got.find(want) == std::string::npos && got.size() < (1 << 20)) {
    IoResult r = co_await conn->Read(buf);
    // The bytes are kept before the error is looked at, since a final read may report both.
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  co_return got;
}

struct PeerCase {
  Kind kind;
  const char* name;
  const char* body;  // what an HTTP/1.1 GET answers with
};
// The match is case-sensitive: s_server writes "200 ok" and gnutls-serv "200 OK".
const PeerCase kPeers[] = {
    {Kind::kOpenSSL, "openssl s_server", "HTTP/1.0 200 ok"},
    {Kind::kGnuTLS, "gnutls-serv", "HTTP/1.0 200 OK"},
    {Kind::kNginx, "nginx", "hello from nginx"},
};

// Runs six rounds, three peers with two versions each. Every round starts one server and dials it
// six times: two ALPN offers, three pins and one client without trust.
TEST(TlsInterop, OurClientAgainstServers) {
  REQUIRE_PEER("openssl");
  REQUIRE_PEER("gnutls-serv", "gnutls-bin");
  REQUIRE_PEER("nginx");
  for (const auto& peer_case : kPeers) {
    for (uint16_t version : {VersionTLS12, VersionTLS13}) {
      SCOPED_TRACE(::testing::Message() << peer_case.name << " version " << std::hex << version);
      Files f(test::MakePKI());
      const uint16_t port = core::test::FreeTcpPort();
      auto server = StartServer(peer_case.kind, f, port, version);

      // Trust through a custom certificate, added as PEM or as DER.
      ResetCertificate();
      // The TLS 1.2 round adds the root as PEM text, the 1.3 round as raw DER. The DER string is
      // built from an iterator range because the bytes may include zeros, which would cut a C
      // string short.
      ASSERT_FALSE(version == VersionTLS12 ? AddCertificate(f.pki.root.cert_pem)
                                           : AddCertificate(std::string(f.pki.root.der.begin(), f.pki.root.der.end())));
      // The client offers a single protocol per dial and the server knows both, so the negotiated
      // protocol has to equal the offer.
      for (const char* alpn : {"h2", "http/1.1"}) {
        auto config = GetDefaultTLSConfig();
        // The dial goes to an IP address, so the name to verify has to be given here.
        config->ServerName = "localhost";
        config->NextProtos = {alpn};
        auto conn = BlockOn(Dial(port, config));
        ASSERT_TRUE(conn.ok()) << alpn << ": " << conn.error().Message() << "\n" << server->Output();
        ConnectionState st = (*conn)->State();
        EXPECT_EQ(st.Version, version);
        EXPECT_EQ(st.NegotiatedProtocol, alpn);
        // HttpGet writes plain HTTP/1.1 text, which an h2 connection would not understand, so the
        // h2 dial stops at the handshake state.
        if (std::string_view(alpn) == "http/1.1") {
          std::string answer = BlockOn(HttpGet(*conn, peer_case.body));
          EXPECT_NE(answer.find(peer_case.body), std::string::npos) << answer;
        }
        (void)(*conn)->Close();  // teardown
      }
      // Drops the custom root, so the accepted dials below owe their success to the pin and not to
      // that root.
      ResetCertificate();

      // Pins: the leaf and the intermediate accept, anything else is refused.
      struct Pin {
        std::string pin;
        // Null means the handshake must succeed; otherwise this is the exact error message.
        const char* err;
      } pins[] = {
          {test::Sha256Hex(f.pki.leaf.der, true), nullptr},
          {test::Sha256Hex(f.pki.intermediate.der), nullptr},
          {test::Sha256Hex(f.pki.root.der), "certificate fingerprints do not match"},
      };
      for (const auto& pin : pins) {
        auto config = GetSpecifiedFingerprintTLSConfig(nullptr, pin.pin);
        ASSERT_TRUE(config.ok());
        (*config)->ServerName = "localhost";
        auto conn = BlockOn(Dial(port, *config));
        if (pin.err) {
          EXPECT_FALSE(conn.ok());
          EXPECT_EQ(conn.error().Message(), pin.err);
        } else {
          EXPECT_TRUE(conn.ok()) << conn.error().Message();
          if (conn.ok()) (void)(*conn)->Close();  // teardown
        }
      }

      // Without the custom CA the system roots do not know this server.
      auto untrusted = std::make_shared<Config>();
      untrusted->ServerName = "localhost";
      auto refused = BlockOn(Dial(port, untrusted));
      ASSERT_FALSE(refused.ok());
      // Only the start of the message is fixed; the verifier's own reason follows it and is left
      // unchecked.
      EXPECT_NE(refused.error().Message().find("tls: failed to verify certificate"), std::string::npos);
    }
  }
}

// The root is trusted in both cases, so the refusal can only come from the leaf: one whose
// validity has already ended, and one issued for a name other than "localhost" with no IP
// addresses.
TEST(TlsInterop, OurClientRefusesBadServerCertificates) {
  REQUIRE_PEER("openssl");
  struct Case {
    const char* name;
    test::LeafOptions leaf;
    const char* err;
  } cases[] = {
      {"expired", {.not_before = -7200, .not_after = -3600}, "certificate has expired"},
      {"wrong name", {.dns = {"other.example"}, .ips = {}}, "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files f(test::MakePKI(c.leaf));
    const uint16_t port = core::test::FreeTcpPort();
    auto server = StartServer(Kind::kOpenSSL, f, port, VersionTLS13);
    auto config = std::make_shared<Config>();
    // This pool belongs to the one config, so unlike AddCertificate it leaves nothing to reset
    // afterwards.
    config->RootCAs = [&] {
      auto pool = CertPool::New();
      EXPECT_TRUE(pool->Append(f.pki.root.der).IsNil());
      return pool;
    }();
    config->ServerName = "localhost";
    auto conn = BlockOn(Dial(port, config));
    ASSERT_FALSE(conn.ok());
    EXPECT_NE(conn.error().Message().find(c.err), std::string::npos) << conn.error().Message();
  }
}

// Our server: answers one HTTP request per connection, then half-closes.
Task<void> ServeOne(std::shared_ptr<Conn> conn, std::atomic<int>* served) {
  EXPECT_TRUE(conn->SetDeadline(std::chrono::steady_clock::now() + 10s).IsNil());
  Error e = co_await conn->Handshake();
  // A client that fails the handshake gets no answer and is not counted in served.
  if (e) co_return;
  std::string req;
  std::array<uint8_t, 4096> buf{};
  // Stops at the blank line that ends the request headers, or at 64 KiB. A read error also just
  // ends the loop, so a client that sends no full request is still answered.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    IoResult r = co_await conn->Read(buf);
    req.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  // The negotiated protocol goes into the body so that the test can check it from the client's
  // output. For "http/1.1" the body is 20 + 8 + 1 = 29 bytes, which is the Content-Length sent.
  const std::string body = "hello from us, alpn=" + conn->State().NegotiatedProtocol + "\n";
  const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
  // The client checks the answer.
  (void)co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
  (void)conn->CloseWrite();  // the client reads to the end either way
  // Wait for the client to finish before closing.
  for (int i = 0; i < 100; i++) {
    // Whatever still arrives is dropped. The client's close normally ends this loop through r.err,
    // and the deadline ends it for a client that stays silent.
    IoResult r = co_await conn->Read(buf);
    if (r.err) break;
  }
  (void)conn->Close();  // teardown
  (*served)++;
}

// Runs a client program to its end (bounded) and returns its output.
std::string RunClient(std::vector<std::string> argv, const std::string& dir) {
  core::test::Peer client(std::move(argv), dir);
  // Polls at most 200 times 50 ms, about 10 seconds. A client still running after that is not an
  // error here; its output so far is returned and the caller's checks decide.
  for (int i = 0; i < 200 && client.Running(); i++) std::this_thread::sleep_for(50ms);
  return client.Output();
}

TEST(TlsInterop, OurServerDrivenByCurlAndOpenSSL) {
  REQUIRE_PEER("curl");
  REQUIRE_PEER("openssl");
  Files f(test::MakePKI());
  auto config = std::make_shared<Config>();
  auto cert = X509KeyPair(f.pki.ChainPEM(), f.pki.leaf.key_pem);
  ASSERT_TRUE(cert.ok());
  config->Certificates.push_back(*cert);
  config->NextProtos = {"h2", "http/1.1"};
  // Atomic because the server's coroutines raise it while the test thread reads it. Declared
  // before the server, which holds a reference to it, so that it is destroyed later.
  std::atomic<int> served{0};
  core::test::AcceptServer server(
      [config, &served](net::ConnPtr c) { return ServeOne(Conn::Server(std::move(c), config), &served); });
  const std::string port = std::to_string(server.Port());
  const std::string url = "https://localhost:" + port + "/";
  const std::string resolve = "localhost:" + port + ":127.0.0.1";

  for (const char* tls : {"1.2", "1.3"}) {
    SCOPED_TRACE(tls);
    // --tlsv1.x sets only the lowest version, so --tls-max is needed to hold curl to exactly one.
    // --http1.1 keeps h2 out of curl's offer, although the server lists it first.
    std::string out = RunClient({"curl", "-sS", "--http1.1", "--cacert", f.root, "--resolve", resolve,
                                 std::string("--tlsv") + tls, "--tls-max", tls, "-w", "\nversion=%{ssl_version}\n",
                                 "--max-time", "10", url},
                                f.dir.Path());
    EXPECT_NE(out.find("hello from us, alpn=http/1.1"), std::string::npos) << out;
  }

  for (const char* flag : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(flag);
    // -verify_return_error makes s_client abort on a bad chain instead of reporting it and
    // carrying on.
    std::string out = RunClient({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", "localhost",
                                 "-CAfile", f.root, "-verify_return_error", "-alpn", "h2", flag},
                                f.dir.Path());
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
    // Index 6 of the flag is its last digit: "-tls1_2" gives '2' and so "New, TLSv1.2".
    EXPECT_NE(out.find(std::string("New, TLSv1.") + (flag[6] == '2' ? "2" : "3")), std::string::npos)
        << out;
  }
  // Four clients ran, but ServeOne counts a connection only after closing it, which can be later
  // than the client's exit. The bound is therefore lower than four.
  EXPECT_GE(served.load(), 2);
}

}  // namespace
}  // namespace core::tls
