/*
 * Tests which TLS client StreamTLSConn picks, which version it settles on and when it fails
 * without writing anything. Handshake runs the client against an in-process TLS server and boils
 * the result down to an Outcome, which the table tests compare with their expected rows. The
 * REALITY test uses a loopback socket and its own server instead. Custom root certificates are
 * process-wide state, so the test that adds them also resets them.
 */
#include "core/transport/vmess/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/common/net/tcp_conn.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/memory_conn.h"
#include "core/testing/script_conn.h"
#include "tests/reality_server/server.h"

namespace core::transport::vmess {
namespace {

using namespace std::chrono_literals;

// On failure only err is set: kind stays empty and version stays 0, and the tables below use
// exactly those values to mean "refused".
struct Outcome {
  Error err;
  std::string kind;  // "standard", "fingerprinted"
  uint16_t version = 0;
};

// StreamTLSConn against our OpenSSL server over an in-memory pair; the
// server speaks no version above server_max (0: TLS 1.3).
Outcome Handshake(const TLSConfig& cfg, const tls::test::TestPKI& pki, uint16_t server_max = 0) {
  return BlockOn([&]() -> Task<Outcome> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = test::MemoryConnPair(co_await asio::this_coro::executor);
    auto server_cfg = std::make_shared<tls::Config>();
    server_cfg->Certificates.push_back(*tls::X509KeyPair(pki.ChainPEM(), pki.leaf.key_pem));
    server_cfg->MaxVersion = server_max;
    auto server = tls::Conn::Server(b, server_cfg);
    // The server's own result is dropped, because a client that refuses the certificate or version
    // can make the server side fail as well. The client's result is what gets judged.
    auto serve = [](std::shared_ptr<tls::Conn> s) -> Task<void> { (void)co_await s->Handshake(); };
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Task<Result<net::ConnPtr>> client = StreamTLSConn(ctx, a, cfg);
    // The two handshakes must run at the same time: each waits for messages from the other, so
    // awaiting one alone would stall until the 10 s timeout.
    auto both = co_await (std::move(client) && serve(server));
    cancel();
    Outcome out;
    // serve returns nothing, so the combined await yields just the client's result.
    Result<net::ConnPtr> c = std::move(both);
    if (!c.ok()) {
      out.err = c.error();
    } else if (auto t = std::dynamic_pointer_cast<tls::Conn>(*c)) {
      out.kind = "standard";
      out.version = t->State().Version;
    } else if (auto u = std::dynamic_pointer_cast<tls::uclient::UConn>(*c)) {
      out.kind = "fingerprinted";
      out.version = u->ConnState().Version;
    }
    (void)a->Close();
    (void)b->Close();
    co_return out;
  }());
}

TEST(StreamTLSConn, ChoosesTheClient) {
  const tls::test::TestPKI pki = tls::test::MakePKI();
  const std::string pin = tls::test::Sha256Hex(pki.leaf.der);
  struct Case {
    std::string name;
    std::string fingerprint, client_fingerprint;
    bool skip = false;
    bool trust_root = false;  // through the core's custom certificates
    std::string kind;         // empty: fails
  };
  // The server's root is freshly made and unknown to the client, so a row succeeds only through a
  // pin, an added root or skipped verification. The wrong pin has 64 hex digits, the right length,
  // so it gets as far as being compared with the certificate.
  const std::vector<Case> cases = {
      {"pinned standard", pin, "", false, false, "standard"},
      {"pinned chrome", pin, "chrome", false, false, "fingerprinted"},
      {"custom root standard", "", "", false, true, "standard"},
      {"custom root firefox", "", "firefox", false, true, "fingerprinted"},
      {"unknown fingerprint falls back", "", "no-such-browser", true, false, "standard"},
      {"none is standard", "", "none", true, false, "standard"},
      {"untrusted standard", "", "", false, false, ""},
      {"untrusted chrome", "", "chrome", false, false, ""},
      {"wrong pin", std::string(64, 'a'), "", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears a root added by an earlier row, which would otherwise let the untrusted rows succeed.
    tls::ResetCertificate();
    if (c.trust_root) { ASSERT_TRUE(tls::AddCertificate(pki.root.cert_pem).IsNil()); }
    TLSConfig cfg;
    cfg.Host = "localhost";
    cfg.Fingerprint = c.fingerprint;
    cfg.ClientFingerprint = c.client_fingerprint;
    cfg.SkipCertVerify = c.skip;
    Outcome out = Handshake(cfg, pki);
    EXPECT_EQ(out.kind, c.kind) << out.err.Message();
    // Handshake's server_max defaults to 0 here, so the server offers TLS 1.3 and both kinds of
    // client should reach it.
    if (!c.kind.empty()) { EXPECT_EQ(out.version, tls::VersionTLS13); }
  }
  tls::ResetCertificate();
}

// The lowest version the caller accepts reaches the standard client.
TEST(StreamTLSConn, MinVersion) {
  const tls::test::TestPKI pki = tls::test::MakePKI();
  struct Case {
    std::string name;
    uint16_t min, server_max;
    uint16_t want;  // 0: refused
  };
  // In the third row the client's floor lies above the server's ceiling, so no common version
  // exists. The failed handshake leaves version at 0, which equals the row's want.
  const std::vector<Case> cases = {
      {"engine floor, TLS 1.2 server", 0, tls::VersionTLS12, tls::VersionTLS12},
      {"TLS 1.2 floor, TLS 1.2 server", tls::VersionTLS12, tls::VersionTLS12, tls::VersionTLS12},
      {"TLS 1.3 floor, TLS 1.2 server", tls::VersionTLS13, tls::VersionTLS12, 0},
      {"TLS 1.3 floor, TLS 1.3 server", tls::VersionTLS13, 0, tls::VersionTLS13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSConfig cfg;
    cfg.Host = "localhost";
    // With the certificate check off, the version limits alone decide whether a row succeeds.
    cfg.SkipCertVerify = true;
    cfg.MinVersion = c.min;
    Outcome out = Handshake(cfg, pki, c.server_max);
    EXPECT_EQ(out.version, c.want) << out.err.Message();
    EXPECT_EQ(out.err.IsNil(), c.want != 0);
  }
}

// Errors before the handshake send nothing.
TEST(StreamTLSConn, FailsBeforeSending) {
  struct Case {
    std::string name;
    TLSConfig cfg;
    Error want;  // nil: any error
  };
  std::vector<Case> cases(3);
  cases[0].name = "reality without fingerprint";
  cases[0].cfg.Reality = tls::reality::RealityConfig{};
  cases[0].want = ErrRealityNeedsFingerprint;
  cases[1].name = "reality with none";  // the REALITY handshake refuses the name
  cases[1].cfg.Reality = tls::reality::RealityConfig{};
  cases[1].cfg.ClientFingerprint = "none";
  cases[2].name = "short pin";
  cases[2].cfg.Fingerprint = "abcd";
  // The pin "abcd" is 4 hex digits where a SHA-256 needs 64, so it is refused while the config is
  // still being built.
  cases[2].want = tls::ErrFingerprintLength;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockOn([&]() -> Task<void> {
      auto up = test::ScriptConn::New(co_await asio::this_coro::executor);
      Task<Result<net::ConnPtr>> t = StreamTLSConn(Context::Background(), up, c.cfg);
      Result<net::ConnPtr> r = co_await std::move(t);
      EXPECT_FALSE(r.ok());
      if (c.want) { EXPECT_TRUE(r.error().Is(c.want)) << r.error().Message(); }
      // A ClientHello would show up here, so an empty string proves that the failure came before
      // the first write.
      EXPECT_EQ(up->Written(), "");
    }());
  }
  EXPECT_TRUE(ErrRealityNeedsFingerprint.Message().ends_with("please set a client-fingerprint"));
}

// REALITY with a fingerprint runs the REALITY handshake.
TEST(StreamTLSConn, Reality) {
  namespace rs = core::test::reality;
  const auto keys = rs::NewX25519KeyPair();
  rs::ServerOptions opts;
  opts.private_key = keys.first;
  // The client below has to send one of these short IDs, and the public half of the key pair made
  // above.
  opts.short_ids = {{0x12, 0x34}};
  rs::Server server(opts);
  Error err = BlockOn([&]() -> Task<Error> {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), server.Port()},
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::FromCode(ec);
    TLSConfig cfg;
    cfg.Host = "example.com";
    cfg.ClientFingerprint = "chrome";
    cfg.Reality = tls::reality::RealityConfig{keys.second, {0x12, 0x34}};
    net::ConnPtr tcp = net::TcpConn::New(std::move(s));
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Task<Result<net::ConnPtr>> t = StreamTLSConn(ctx, tcp, cfg);
    Result<net::ConnPtr> r = co_await std::move(t);
    cancel();
    if (!r.ok()) co_return r.error();
    // EXPECT rather than ASSERT: a fatal assertion uses a plain return, which a coroutine cannot
    // contain.
    EXPECT_NE(std::dynamic_pointer_cast<tls::uclient::UConn>(*r), nullptr);
    (void)(*r)->Close();
    co_return Error{};
  }());
  EXPECT_TRUE(err.IsNil()) << err.Message();
  // Checks from the server's side that it recognised the client, which a successful client result
  // alone would not show.
  EXPECT_EQ(server.Authenticated(), 1);
}

}  // namespace
}  // namespace core::transport::vmess
