// The Vision flow end to end: our client through VLESS + Vision to the test
// server (behind OpenSSL TLS 1.3 and behind REALITY), to an inner echo
// server speaking TLS 1.3, TLS 1.2 or plain bytes. Every byte must come back
// (SHA-256), each direction must go direct exactly for inner TLS 1.3, and a
// half-close must end both directions cleanly.
#include <gtest/gtest.h>

#include <optional>

#include <openssl/sha.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/net/relay.h"
#include "core/common/net/tcp_conn.h"
#include "core/common/utils/fastrand.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/loopback.h"
#include "core/transport/vless/vision/vision.h"
#include "core/transport/vless/vless.h"
#include "core/transport/vmess/tls.h"
#include "tests/reality_server/server.h"
#include "tests/vision_server/server.h"

namespace core::transport::vless {
namespace {

using namespace std::chrono_literals;
namespace rs = core::test::reality;
namespace vs = core::test::vision;

// Both ends derive the user id from this one text: the client through Client::NewClient, the
// server through UUIDMap in the test body. Changing it on one side alone would make the ids
// differ.
constexpr std::string_view kUser = "8c5f04de-0b8e-4a5e-9d1f-3a1d2a7c6b10";

enum class Inner { kTLS13, kTLS12, kPlain };
enum class Outer { kOpenSSL, kReality };

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> out;
  SHA256(b.data(), b.size(), out.data());
  return out;
}

// The inner echo: reads to the end, echoing, then half-closes and waits for
// the client to close.
Task<void> InnerEcho(net::ConnPtr conn, std::shared_ptr<tls::Config> cfg) {
  // Without a config c stays the raw connection, which is the plain case; with one it is replaced
  // by the TLS connection once the handshake is done.
  net::ConnPtr c = conn;
  if (cfg) {
    auto t = tls::Conn::Server(conn, cfg);
    Error e = co_await t->Handshake();
    if (e) co_return;
    c = t;
  }
  std::vector<uint8_t> buf(65536);
  for (;;) {
    IoResult r = co_await c->Read(buf);
    // The bytes are echoed before r.err is looked at, so data that comes together with the end of
    // the stream still goes back.
    if (r.n > 0) {
      IoResult w = co_await c->Write(std::span(buf).first(r.n));
      if (w.err) co_return;
    }
    if (r.err) break;
  }
  (void)c->CloseWrite();
  IoResult r = co_await c->Read(buf);  // until the client closes
  (void)r;
}

// What one client run reports. An empty err means the handshakes, the transfer, the clean end and
// the comparison all succeeded; the flags come from the Vision connection and from the reader's
// last error.
struct Result_ {
  Error err;
  bool write_direct = false, read_direct = false;
  bool clean_end = false;
};

// Two connected sockets on this executor.
Task<std::pair<net::ConnPtr, net::ConnPtr>> SocketPair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, which local_endpoint() then gives to the connecting
  // socket.
  asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(ex), b(ex);
  // Connecting before accepting does not block this single coroutine: the listening socket's
  // backlog completes the TCP handshake, and async_accept then picks up the waiting connection.
  co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
  co_await acc.async_accept(b, asio::use_awaitable);
  co_return std::pair<net::ConnPtr, net::ConnPtr>{net::TcpConn::New(std::move(a)), net::TcpConn::New(std::move(b))};
}

// With via_relay the inner session runs on a socket whose other end the
// relay copies to and from the Vision connection, as the tunnel does.
Task<Result_> RunClient(uint16_t outer_port, Outer outer, const rs::Key32& reality_pub, uint16_t echo_port,
                        Inner inner, size_t total, bool via_relay) {
  Result_ out;
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  // as_tuple turns a failed connect into a value in ec instead of an exception, so it can be
  // returned in out.err.
  auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), outer_port},
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) {
    out.err = Error::FromCode(ec);
    co_return out;
  }
  net::ConnPtr tcp = net::TcpConn::New(std::move(s));
  (void)tcp->SetDeadline(std::chrono::steady_clock::now() + 60s);
  vmess::TLSConfig tc;
  if (outer == Outer::kReality) {
    tc.Host = "example.com";
    tc.ClientFingerprint = "chrome";
    // The short id 0x0A has to be among opts.short_ids of the REALITY server set up in the test
    // body, and reality_pub has to belong to the private key given to that server.
    tc.Reality = tls::reality::RealityConfig{reality_pub, {0x0A}};
  } else {
    tc.Host = "localhost";
    tc.SkipCertVerify = true;
  }
  // The 10 seconds bound the outer handshake alone: cancel() follows as soon as it has ended.
  // Everything after it runs under the 60 second deadline of the socket.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Task<Result<net::ConnPtr>> handshake = vmess::StreamTLSConn(ctx, tcp, tc);
  Result<net::ConnPtr> stream = co_await std::move(handshake);
  cancel();
  if (!stream.ok()) {
    out.err = stream.error();
    co_return out;
  }
  auto addons = std::make_shared<Addons>();
  // This flow makes StreamConn return a Vision connection; with another one the cast to
  // vision::Conn below would give null.
  addons->Flow = std::string(XRV);
  Result<std::shared_ptr<Client>> client = Client::NewClient(kUser, addons);
  DstAddr dst;
  dst.AddrType = AtypIPv4;
  dst.Addr = {127, 0, 0, 1};
  dst.Port = echo_port;
  Result<net::ConnPtr> vc = (*client)->StreamConn(*stream, dst);
  if (!vc.ok()) {
    out.err = vc.error();
    co_return out;
  }
  // A typed handle is kept because c is about to change: it may become the application end of a
  // socket pair. The direct flags are still asked of this object at the end.
  auto vision = std::dynamic_pointer_cast<vision::Conn>(*vc);
  net::ConnPtr c = *vc;
  using namespace asio::experimental::awaitable_operators;
  // Built in place: assigning to a Task drops the frame it held (asio 1.81)
  std::optional<Task<void>> relay;
  if (via_relay) {
    Task<std::pair<net::ConnPtr, net::ConnPtr>> pair = SocketPair();
    auto [app, relay_end] = co_await std::move(pair);
    (void)app->SetDeadline(std::chrono::steady_clock::now() + 60s);
    // The relay does not run yet: an asio awaitable starts when it is awaited, which happens
    // below, side by side with the session.
    relay.emplace(net::Relay(relay_end, c));
    // From here the session talks to its end of the socket pair, and its bytes reach the Vision
    // connection through relay_end.
    c = app;
  }
  std::vector<uint8_t> sent(total), got;
  utils::FastRandRead(sent);
  Error werr, rerr;
  // The inner session: handshake, then the echo both ways at once; runs
  // beside the relay when there is one.
  auto session = [](net::ConnPtr c, Inner inner, const std::vector<uint8_t>* sent, std::vector<uint8_t>* got,
                    Error* we, Error* re) -> Task<void> {
    if (inner != Inner::kPlain) {
      auto cfg = std::make_shared<tls::Config>();
      cfg->InsecureSkipVerify = true;
      cfg->ServerName = "localhost";
      // The test body caps the echo server in the same way, so the inner version is settled from
      // both ends, and with it whether direct mode is expected.
      cfg->MaxVersion = inner == Inner::kTLS13 ? tls::VersionTLS13 : tls::VersionTLS12;
      auto t = tls::Conn::Client(c, cfg);
      Error e = co_await t->Handshake();
      // Closing c here matters with a relay: the relay would otherwise go on waiting for this end,
      // and the joint await in RunClient with it. rerr stays empty, but werr is looked at first,
      // so the handshake error is the one reported.
      if (e) {
        *we = e;
        (void)c->Close();
        co_return;
      }
      c = t;
    }
    // The coroutine lambdas capture nothing and take parameters instead: captures live in the
    // lambda object, while parameters are kept in the coroutine's own frame across suspensions.
    auto writer = [](net::ConnPtr c, const std::vector<uint8_t>* data) -> Task<Error> {
      for (size_t off = 0; off < data->size();) {
        // With the 3,145,728 bytes the test sends, this gives 62 writes of 50,000 bytes and a last
        // one of 45,728.
        const size_t n = std::min<size_t>(50000, data->size() - off);  // not a multiple of anything
        IoResult r = co_await c->Write(std::span(*data).subspan(off, n));
        if (r.err) co_return r.err;
        off += n;
      }
      // The half-close is what ends the test: the echo sees the end of its input and half-closes
      // in turn, and that ends the reader below.
      co_return c->CloseWrite();
    };
    // The loop has no exit but an error, so the reader's result is an error even in a good run;
    // ErrEOF is the one that counts as success.
    auto reader = [](net::ConnPtr c, std::vector<uint8_t>* out) -> Task<Error> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        IoResult r = co_await c->Read(buf);
        out->insert(out->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
        if (r.err) co_return r.err;
      }
    };
    auto w = writer(c, sent);
    auto r = reader(c, got);
    // Writing and reading must overlap. If the client sent everything first, the echo would block
    // on its own writes once the buffers back to the client were full, stop reading, and stall the
    // client's writer too.
    auto [a, b] = co_await (std::move(w) && std::move(r));
    *we = a;
    *re = b;
    (void)c->Close();  // ends the relay too
  };
  if (relay) {
    // Both must finish before the results are read: the session ends by closing c, which lets the
    // relay end as well.
    co_await (session(c, inner, &sent, &got, &werr, &rerr) && std::move(*relay));
  } else {
    co_await session(c, inner, &sent, &got, &werr, &rerr);
  }
  // Replaceable means that Vision no longer adds or removes framing in that direction, so bytes
  // may bypass it. The flags are taken after the transfer, when any switch has already happened.
  out.write_direct = vision->WriterReplaceable();
  out.read_direct = vision->ReaderReplaceable();
  out.clean_end = rerr.Is(ErrEOF);
  (void)vision->Close();
  // The writer's error comes first, then an unclean end of reading, and the content is compared
  // only when both directions ended well. A short echo with a clean end therefore shows up as a
  // size difference.
  if (werr) {
    out.err = werr;
  } else if (!out.clean_end) {
    out.err = rerr;
  } else if (got.size() != sent.size() || Sha256(got) != Sha256(sent)) {
    out.err = Error::New("echoed bytes differ: " + std::to_string(got.size()) + " of " + std::to_string(sent.size()));
  }
  co_return out;
}

// One row of the test table. The name becomes part of the gtest name, so it must be unique and
// made of letters, digits and underscores.
struct Case {
  std::string name;
  Outer outer;
  Inner inner;
  bool via_relay = false;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// The fixture holds no state: each case builds its own keys, echo server and outer server.
class VisionE2E : public ::testing::TestWithParam<Case> {};

TEST_P(VisionE2E, EchoThroughVision) {
  const Case& c = GetParam();
  const tls::test::TestPKI pki = tls::test::MakePKI();
  const vs::UUID16 uuid = utils::UUIDMap(kUser)->Bytes();

  // A null config tells InnerEcho to echo plain bytes without a handshake.
  std::shared_ptr<tls::Config> inner_cfg;
  if (c.inner != Inner::kPlain) {
    inner_cfg = std::make_shared<tls::Config>();
    inner_cfg->Certificates.push_back(*tls::X509KeyPair(pki.ChainPEM(), pki.leaf.key_pem));
    inner_cfg->MaxVersion = c.inner == Inner::kTLS13 ? tls::VersionTLS13 : tls::VersionTLS12;
  }
  core::test::AcceptServer echo([inner_cfg](net::ConnPtr conn) { return InnerEcho(std::move(conn), inner_cfg); });

  vs::Stats stats;
  std::unique_ptr<vs::Server> tls_server;
  std::unique_ptr<rs::Server> reality_server;
  // The first key of the pair goes to the REALITY server, the second to the client. The pair is
  // made for the OpenSSL cases too, where it plays no part.
  const auto keys = rs::NewX25519KeyPair();
  uint16_t port;
  if (c.outer == Outer::kOpenSSL) {
    tls_server = std::make_unique<vs::Server>(uuid, pki.ChainPEM(), pki.leaf.key_pem, stats);
    port = tls_server->Port();
  } else {
    rs::ServerOptions opts = vs::RealityVisionOptions(keys.first, uuid, stats);
    opts.short_ids = {{0x0A}};
    reality_server = std::make_unique<rs::Server>(opts);
    port = reality_server->Port();
  }

  Result_ r = BlockOn(RunClient(port, c.outer, keys.second, echo.Port(), c.inner, 3 << 20, c.via_relay));
  EXPECT_TRUE(r.err.IsNil()) << r.err.Message();
  EXPECT_TRUE(r.clean_end);
  // Inner TLS 1.3 is the one case where both directions must switch; TLS 1.2 and plain bytes must
  // stay inside the outer encryption to the end.
  const bool direct = c.inner == Inner::kTLS13;
  EXPECT_EQ(r.write_direct, direct);
  EXPECT_EQ(r.read_direct, direct);
  // The server saw the same: both directions direct, or both ended plain.
  tls_server.reset();  // joins the session threads
  // Just one of the two pointers is set, and resetting the other does nothing. The counters are
  // read after this, when the session threads can no longer change them.
  reality_server.reset();
  EXPECT_EQ(stats.sessions.load(), 1);
  // For inner TLS 1.3 the counters must read 1, 1, 0, 0 and for the other kinds 0, 0, 1, 1, so a
  // switch in one direction alone fails the case.
  EXPECT_EQ(stats.uplink_direct.load(), direct ? 1 : 0);
  EXPECT_EQ(stats.downlink_direct.load(), direct ? 1 : 0);
  EXPECT_EQ(stats.uplink_plain.load(), direct ? 0 : 1);
  EXPECT_EQ(stats.downlink_plain.load(), direct ? 0 : 1);
  EXPECT_EQ(stats.completed.load(), 1);
  EXPECT_EQ(stats.failed.load(), 0);
}

// The first six rows pair each outer layer with each inner kind. The relay rows repeat three of
// them with the socket pair in between, one of which must not go direct.
INSTANTIATE_TEST_SUITE_P(All, VisionE2E,
                         ::testing::Values(Case{"openssl_tls13", Outer::kOpenSSL, Inner::kTLS13},
                                           Case{"openssl_tls12", Outer::kOpenSSL, Inner::kTLS12},
                                           Case{"openssl_plain", Outer::kOpenSSL, Inner::kPlain},
                                           Case{"reality_tls13", Outer::kReality, Inner::kTLS13},
                                           Case{"reality_tls12", Outer::kReality, Inner::kTLS12},
                                           Case{"reality_plain", Outer::kReality, Inner::kPlain},
                                           Case{"openssl_tls13_relay", Outer::kOpenSSL, Inner::kTLS13, true},
                                           Case{"reality_tls13_relay", Outer::kReality, Inner::kTLS13, true},
                                           Case{"reality_tls12_relay", Outer::kReality, Inner::kTLS12, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace core::transport::vless
