// The Trojan client against trojan-gfw on 127.0.0.1 with a test certificate:
// TCP to a local echo server, the fallback that gets what a wrong password
// sent, UDP to dnsmasq and to a UDP echo through the server's UDP associate,
// the TLS settings, and the handshake's own time limit; Trojan over
// WebSocket over TLS to v2ray.
#include <gtest/gtest.h>


#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/net/tcp_conn.h"
#include "core/common/utils/fastrand.h"
#include "core/component/tls/config.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/bytes.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/transport/trojan/trojan.h"
#include "core/transport/vmess/tls.h"

namespace core::transport::trojan {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Runs the client as coroutines under BlockOn against servers that are started, and mostly waited
// for, before the first dial. OpenTrojan connects and does the TLS step, WriteHeader sends the
// password, command and destination, and the connection then carries echo data or, once wrapped by
// PacketConn, framed datagrams. Both ends must agree on the password, certificate and port, so
// these come from one constant, one TestPKI and one server object per test. Failures inside
// coroutines are returned or recorded, and the server's output is often printed with them.
constexpr std::string_view kPassword = "correct horse battery staple";

// trojan-gfw on a free port; what is not Trojan goes to 127.0.0.1:fallback.
struct TrojanGfw {
  // Declared before peer and so destroyed after it: the certificate, key and config stay on disk
  // for as long as the Peer object exists.
  test::TempDir dir;
  uint16_t port = test::FreeTcpPort();
  std::unique_ptr<test::Peer> peer;

  TrojanGfw(const tls::test::TestPKI& pki, uint16_t fallback, const std::string& alpn = R"(["http/1.1"])") {
    const std::string cert = dir.Write("chain.pem", pki.ChainPEM());
    const std::string key = dir.Write("key.pem", pki.leaf.key_pem);
    // The values are pasted into the JSON without escaping, so a quote or backslash in the
    // password or a path would break the config. alpn gets no quotes because it is already a JSON
    // array.
    const std::string config = R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" +
                               std::to_string(port) + R"(, "remote_addr": "127.0.0.1", "remote_port": )" +
                               std::to_string(fallback) + R"(, "password": [")" + std::string(kPassword) +
                               R"("], "log_level": 1, "ssl": {"cert": ")" + cert + R"(", "key": ")" + key +
                               R"(", "alpn": )" + alpn + R"(, "session_ticket": false}})";
    const std::string path = dir.Write("config.json", config);
    peer = std::make_unique<test::Peer>(std::vector<std::string>{"trojan", "-c", path}, dir.Path());
    // ASSERT macros cannot be used in a constructor, so a server that does not come up is recorded
    // here and the test still runs on to its dial.
    EXPECT_TRUE(peer->WaitForLogLine("started at", 10s)) << peer->Output();
  }
};

struct Dnsmasq {
  test::TempDir dir;
  // dnsmasq listens on its port over both UDP and TCP, so the number has to be free for both.
  uint16_t port = test::FreeUdpTcpPort();
  std::unique_ptr<test::Peer> peer;
  Dnsmasq() {
    // -k keeps dnsmasq in the foreground and the log goes to stderr, where the start line can be
    // seen. The empty config, --no-resolv and --no-hosts keep the machine's own DNS settings out
    // of the answers. --address covers every name below trojan.test, so a.trojan.test and
    // b.trojan.test both give 10.1.2.3.
    peer = std::make_unique<test::Peer>(
        std::vector<std::string>{"dnsmasq", "-k", "--log-facility=-", "--conf-file=/dev/null", "--no-resolv",
                                 "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                                 "--port=" + std::to_string(port), "--pid-file=", "--user=root",
                                 "--address=/trojan.test/10.1.2.3"},
        dir.Path());
    EXPECT_TRUE(peer->WaitForLogLine("started, version", 10s)) << peer->Output();
  }
};

Option TrustedOption(const tls::test::TestPKI& pki) {
  Option o;
  o.Password = std::string(kPassword);
  o.ServerName = "localhost";
  // The pin is the SHA-256 of the leaf certificate's DER form, so pki must be the one the server
  // was started with. With it a test needs no root in the core's pool.
  o.Fingerprint = tls::test::Sha256Hex(pki.leaf.der);
  return o;
}

// TCP to the server, then the TLS step; ctx is what the caller passes.
Task<Result<net::ConnPtr>> OpenTrojan(const Trojan* t, uint16_t port, ContextPtr ctx) {
  Result<net::ConnPtr> raw = co_await core::test::DialLoopback(port);
  if (!raw.ok()) co_return raw.error();
  // Kept here so that the raw stream can still be closed when the handshake fails. The deadline is
  // set before TLS and not lifted on success, so the handshake and all later traffic share the
  // same 60 seconds.
  net::ConnPtr stream = *raw;
  (void)stream->SetDeadline(std::chrono::steady_clock::now() + 60s);  // bounds the whole test
  Task<Result<net::ConnPtr>> handshake = t->StreamConn(ctx, stream);
  Result<net::ConnPtr> c = co_await std::move(handshake);
  if (!c.ok()) (void)stream->Close();  // the caller's part on failure
  co_return c;
}

Task<Error> TcpEcho(const Trojan* t, uint16_t server, uint16_t echo, size_t total, ContextPtr ctx) {
  Result<net::ConnPtr> c = co_await OpenTrojan(t, server, ctx);
  if (!c.ok()) co_return c.error();
  net::ConnPtr conn = *c;
  const socks5::Addr dest = socks5::ParseAddr("127.0.0.1:" + std::to_string(echo));
  // The header has to be the first thing on the stream, since the server decides from it whether
  // this is Trojan and where to connect. If it fails, the echo is skipped and its error is
  // returned.
  Error err = co_await t->WriteHeader(*conn, CommandTCP, dest.Bytes());
  if (!err) err = co_await core::test::EchoBothWays(conn, total);
  (void)conn->Close();  // done either way
  co_return err;
}

TEST(TrojanInterop, Tcp10MiBBothWays) {
  REQUIRE_PEER("trojan");
  test::AcceptServer echo(test::Echo);
  test::AcceptServer fallback(test::Echo);
  const tls::test::TestPKI pki = tls::test::MakePKI();
  // The fallback's port is written into the server's config, so the fallback has to be listening
  // before the server is built.
  TrojanGfw server(pki, fallback.Port());
  Trojan t(TrustedOption(pki));
  Error err = BlockOn(TcpEcho(&t, server.port, echo.Port(), 10 << 20, Context::Background()));
  EXPECT_FALSE(err) << err.Message() << "\n" << server.peer->Output();
  // The two counters show which target the server chose: one connection to the echo means the
  // header was accepted, and none to the fallback means nothing was taken for foreign traffic.
  EXPECT_EQ(echo.Accepted(), 1);
  EXPECT_EQ(fallback.Accepted(), 0);
}

// What arrives at the fallback target, until its peer stops sending.
struct Received {
  // The fallback's handler appends to bytes and the test body reads it, both while holding mu.
  std::mutex mu;
  std::string bytes;
};

// A wrong password is not Trojan to the server: it hands the decrypted bytes
// to its fallback, which sees them raw and answers through the same stream.
TEST(TrojanInterop, WrongPasswordFallsThrough) {
  REQUIRE_PEER("trojan");
  test::AcceptServer echo(test::Echo);
  // Shared with the handler, which captures the pointer by value, so the buffer lives until the
  // last of the two lets go.
  auto received = std::make_shared<Received>();
  const std::string payload = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  Option wrong;
  wrong.Password = "not the password";
  wrong.ServerName = "localhost";
  // Verification is off so that the password is the one thing wrong with this client and the TLS
  // step still succeeds.
  wrong.SkipCertVerify = true;
  Trojan t(wrong);
  const std::string header_start = t.hexPassword() + "\r\n";
  // The header is the hex digest and CRLF, one command byte, seven address bytes (type, four for
  // IPv4, two for the port) and CRLF. With a 56-digit SHA-224 digest and the 35-byte payload that
  // is 58 + 1 + 7 + 2 + 35 = 103 bytes.
  const size_t expected_size = header_start.size() + 1 + 7 + 2 + payload.size();
  test::AcceptServer fallback([received, expected_size](net::ConnPtr c) -> Task<void> {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      IoResult r = co_await c->Read(buf);
      // Taken after the await and released at the end of each pass, so the lock is never held
      // while the coroutine is suspended in Read.
      std::lock_guard lock(received->mu);
      received->bytes.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      // Counting the bytes is what ends the loop in the good case: the client keeps its side open
      // while it waits for the reply, so waiting for the end of the stream would leave both sides
      // waiting.
      if (r.err || received->bytes.size() >= expected_size) break;
    }
    const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    (void)co_await c->Write(test::Bytes(reply));
    (void)c->Close();
  });
  const tls::test::TestPKI pki = tls::test::MakePKI();
  TrojanGfw server(pki, fallback.Port());

  // The captures of a coroutine lambda live in the lambda object, not in the coroutine's frame.
  // run is a named variable and BlockOn finishes the coroutine before it goes away, so the
  // references stay valid.
  auto run = [&]() -> Task<std::string> {
    ContextPtr ctx = Context::Background();
    Result<net::ConnPtr> c = co_await OpenTrojan(&t, server.port, ctx);
    // Errors come back as text in place of the reply, so the comparison below fails and shows
    // which step went wrong.
    if (!c.ok()) co_return "open: " + c.error().Message();
    net::ConnPtr conn = *c;
    const socks5::Addr dest = socks5::ParseAddr("127.0.0.1:" + std::to_string(echo.Port()));
    Error err = co_await t.WriteHeader(*conn, CommandTCP, dest.Bytes());
    if (!err) err = (co_await conn->Write(test::Bytes(payload))).err;
    if (err) co_return "write: " + err.Message();
    std::string got;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      IoResult r = co_await conn->Read(buf);
      got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      // The fallback closes after its reply, so the end of the stream is the normal way out. Other
      // errors end the loop too and show up as a short or empty reply.
      if (r.err) break;
    }
    (void)conn->Close();
    co_return got;
  };
  const std::string reply = BlockOn(run());
  EXPECT_EQ(reply, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n") << server.peer->Output();
  std::lock_guard lock(received->mu);
  const socks5::Addr dest = socks5::ParseAddr("127.0.0.1:" + std::to_string(echo.Port()));
  // The fallback must see the complete header in front of the payload: the server forwards what it
  // had already read while checking the password, with nothing removed.
  EXPECT_EQ(received->bytes, header_start + "\x01" + std::string(dest.Bytes().begin(), dest.Bytes().end()) +
                                 "\r\n" + payload);
  EXPECT_EQ(echo.Accepted(), 0);  // nothing was proxied
}

std::string DnsQuery(uint16_t id, std::string_view name) {
  // The 12-byte DNS header: the id with its high byte first, flags with only recursion desired
  // set, one question, and zero for the other three counts.
  std::string q = {static_cast<char>(id >> 8), static_cast<char>(id & 255), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Writes each label behind its length: a.trojan.test becomes 1 a, 6 trojan, 4 test. For the last
  // label dot is the end of the name, so start moves past it and the loop ends. The name must not
  // be empty or end in a dot, which would add a second zero byte, and labels must stay below 64
  // bytes.
  for (size_t start = 0; start <= name.size();) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - start));
    q.append(name.substr(start, dot - start));
    start = dot + 1;
  }
  q.push_back(0);
  // Given as a list of bytes because a string literal would end at its first zero. The query for
  // a.trojan.test is then 12 + 15 + 4 = 31 bytes.
  q.append({0, 1, 0, 1});  // A, IN
  return q;
}

// The answer to DnsQuery(id, ...) for a name dnsmasq maps to 10.1.2.3.
void ExpectAnswer(std::string_view resp, uint16_t id) {
  // Twelve header bytes and four address bytes are the least that the reads below touch. A failure
  // here returns from this helper only, and the caller carries on.
  ASSERT_GE(resp.size(), 16u);
  EXPECT_EQ(static_cast<uint8_t>(resp[0]) << 8 | static_cast<uint8_t>(resp[1]), id);
  EXPECT_TRUE(static_cast<uint8_t>(resp[2]) & 0x80);   // a response
  EXPECT_EQ(static_cast<uint8_t>(resp[3]) & 0x0f, 0);  // NOERROR
  EXPECT_EQ(resp[7], 1);                               // one answer
  // The address is the data of the single A record and so the last four bytes, as long as no
  // record follows it; the query asks for no extra one.
  EXPECT_EQ(resp.substr(resp.size() - 4), std::string({10, 1, 2, 3}));
}

Task<Result<std::shared_ptr<PacketConn>>> OpenUdp(const Trojan* t, uint16_t server, const socks5::Addr& first) {
  ContextPtr ctx = Context::Background();
  Result<net::ConnPtr> c = co_await OpenTrojan(t, server, ctx);
  if (!c.ok()) co_return c.error();
  net::ConnPtr conn = *c;
  // first only fills the destination field of the UDP request. Each datagram names its own target
  // later, in WriteTo.
  Error err = co_await t->WriteHeader(*conn, CommandUDP, first.Bytes());
  if (err) {
    (void)conn->Close();
    co_return err;
  }
  // From here the caller closes the stream through the packet connection; on the failure paths
  // above it has already been closed.
  co_return t->PacketConn(conn);
}

// A DNS query to a loopback dnsmasq through the server's UDP associate, read
// back once with ReadFrom and once with WaitReadFrom.
TEST(TrojanInterop, UdpDnsThroughAssociate) {
  REQUIRE_PEER("trojan");
  REQUIRE_PEER("dnsmasq", "dnsmasq-base");
  test::AcceptServer fallback(test::Echo);
  const tls::test::TestPKI pki = tls::test::MakePKI();
  TrojanGfw server(pki, fallback.Port());
  Dnsmasq dns;
  Trojan t(TrustedOption(pki));
  const net::Addr dns_addr = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:" + std::to_string(dns.port)));
  auto run = [&]() -> Task<void> {
    const socks5::Addr first = socks5::ParseAddr(dns_addr.String());
    Result<std::shared_ptr<PacketConn>> pc = co_await OpenUdp(&t, server.port, first);
    if (!(pc.ok())) {
      // ASSERT macros expand to a plain return, which a coroutine may not contain, so fatal checks
      // are written as ADD_FAILURE followed by co_return.
      ADD_FAILURE() << pc.error().Message();
      co_return;
    }
    std::shared_ptr<PacketConn> c = *pc;
    (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 20s);

    const std::string q1 = DnsQuery(0x1234, "a.trojan.test");
    IoResult w = co_await c->WriteTo(test::Bytes(q1), dns_addr);
    if (w.err) {
      ADD_FAILURE() << w.err.Message();
      co_return;
    }
    EXPECT_EQ(w.n, q1.size());
    std::vector<uint8_t> buf(2048);
    net::PacketResult r = co_await c->ReadFrom(buf);
    if (r.err) {
      ADD_FAILURE() << r.err.Message();
      co_return;
    }
    EXPECT_EQ(r.addr, dns_addr);
    ExpectAnswer(std::string_view(reinterpret_cast<const char*>(buf.data()), r.n), 0x1234);

    // A different id and name, so a late or repeated answer to the first query cannot pass for
    // this one.
    const std::string q2 = DnsQuery(0x4321, "b.trojan.test");
    w = co_await c->WriteTo(test::Bytes(q2), dns_addr);
    if (w.err) {
      ADD_FAILURE() << w.err.Message();
      co_return;
    }
    // WaitReadFrom takes no buffer from the caller; the datagram is read through z.Data().
    net::WaitReadResult z = co_await c->WaitReadFrom();
    if (z.err) {
      ADD_FAILURE() << z.err.Message();
      co_return;
    }
    EXPECT_EQ(z.addr, dns_addr);
    ExpectAnswer(std::string_view(reinterpret_cast<const char*>(z.Data().data()), z.Data().size()), 0x4321);
    (void)c->Close();
  };
  BlockOn(run());
  // HasFailure also sees what was recorded inside the coroutine and ExpectAnswer, so both server
  // logs are printed once, and only when something failed.
  if (HasFailure()) ADD_FAILURE() << server.peer->Output() << dns.peer->Output();
}

// A datagram above 8192 bytes leaves as frames of 8192, 8192 and 3616: the
// server sends each as a datagram of its own, and the echoes come back so.
TEST(TrojanInterop, LongDatagramGoesAsFrames) {
  REQUIRE_PEER("trojan");
  test::AcceptServer fallback(test::Echo);
  test::UdpEcho udp_echo;
  const tls::test::TestPKI pki = tls::test::MakePKI();
  TrojanGfw server(pki, fallback.Port());
  Trojan t(TrustedOption(pki));
  const net::Addr echo_addr = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:" + std::to_string(udp_echo.Port())));
  auto run = [&]() -> Task<void> {
    const socks5::Addr first = socks5::ParseAddr(echo_addr.String());
    Result<std::shared_ptr<PacketConn>> pc = co_await OpenUdp(&t, server.port, first);
    if (!(pc.ok())) {
      ADD_FAILURE() << pc.error().Message();
      co_return;
    }
    std::shared_ptr<PacketConn> c = *pc;
    (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
    std::vector<uint8_t> sent(20000);
    // Random content makes a swapped, repeated or shifted frame differ from the slice it is
    // compared with.
    utils::FastRandRead(sent);
    IoResult w = co_await c->WriteTo(sent, echo_addr);
    if (w.err) {
      ADD_FAILURE() << w.err.Message();
      co_return;
    }
    // The count is of payload bytes: all 20000, without the headers of the three frames.
    EXPECT_EQ(w.n, sent.size());
    // Larger than the whole payload, so frames that came back joined would show in r.n and not be
    // cut to the expected size.
    std::vector<uint8_t> buf(65536);
    size_t off = 0;
    for (size_t want : {8192u, 8192u, 3616u}) {
      net::PacketResult r = co_await c->ReadFrom(buf);
      if (r.err) {
        ADD_FAILURE() << r.err.Message();
        co_return;
      }
      EXPECT_EQ(r.addr, echo_addr);
      if (r.n != want) {
        ADD_FAILURE() << r.n << " bytes, want " << want;
        co_return;
      }
      // off is 0, 8192 and 16384 for the three frames, so they have to arrive in the order they
      // were sent, and together they cover all 20000 bytes.
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(want), sent.begin() + off));
      off += want;
    }
    (void)c->Close();
  };
  BlockOn(run());
  if (HasFailure()) ADD_FAILURE() << server.peer->Output();
}

// The TLS settings: the core's root pool, a certificate pin, ALPN (the
// default offers h2 first), a wrong name, the browser-imitating client, and
// REALITY without it. The caller's context does not cut the handshake.
TEST(TrojanInterop, TlsSettings) {
  REQUIRE_PEER("trojan");
  test::AcceptServer echo(test::Echo);
  test::AcceptServer fallback(test::Echo);
  const tls::test::TestPKI pki = tls::test::MakePKI();
  // The server knows both protocols, so the outcome follows the client's offer: h2 by default,
  // http/1.1 when case 1 offers nothing else.
  TrojanGfw server(pki, fallback.Port(), R"(["h2", "http/1.1"])");
  // With the test root in the pool, case 0 can verify the chain without a pin, and in case 2 the
  // name is what remains to be refused.
  ASSERT_FALSE(tls::AddCertificate(pki.root.cert_pem));
  struct Case {
    std::string name;
    Option opt;
    std::string alpn;  // negotiated with the standard client; empty: not checked
    bool ok = true;
    bool cancelled_ctx = false;
  };
  std::vector<Case> cases(6);
  cases[0].name = "core root pool, default ALPN";
  cases[0].opt.ServerName = "localhost";
  cases[0].alpn = "h2";
  cases[1].name = "pin, ALPN http/1.1";
  cases[1].opt = TrustedOption(pki);
  cases[1].opt.ALPN = {"http/1.1"};
  cases[1].alpn = "http/1.1";
  cases[2].name = "name not in the certificate";
  cases[2].opt.ServerName = "elsewhere.test";
  cases[2].ok = false;
  cases[3].name = "chrome, skip verify";
  cases[3].opt.ServerName = "localhost";
  cases[3].opt.SkipCertVerify = true;
  cases[3].opt.ClientFingerprint = "chrome";
  cases[4].name = "REALITY without a client fingerprint";
  cases[4].opt.ServerName = "localhost";
  // An empty config is enough to turn REALITY on. Leaving ClientFingerprint unset is what makes
  // this case fail.
  cases[4].opt.Reality = tls::reality::RealityConfig{};
  cases[4].ok = false;
  cases[5].name = "caller's context already cancelled";
  cases[5].opt = TrustedOption(pki);
  cases[5].cancelled_ctx = true;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.opt.Password = std::string(kPassword);
    Trojan t(c.opt);
    ContextPtr ctx = Context::Background();
    // The context is cancelled before it is used, yet the case expects the handshake and the echo
    // to succeed.
    if (c.cancelled_ctx) {
      auto [cctx, cancel] = WithCancel(ctx);
      cancel();
      ctx = cctx;
    }
    Result<net::ConnPtr> conn = BlockOn(OpenTrojan(&t, server.port, ctx));
    if (!c.ok) {
      ASSERT_FALSE(conn.ok());
      // The cause is checked for REALITY only; for the wrong name any failure to open counts.
      if (c.opt.Reality) {
        EXPECT_TRUE(conn.error().Is(vmess::ErrRealityNeedsFingerprint));
      }
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    if (!c.alpn.empty()) {
      // The negotiated protocol is read from the standard client's connection type, so a case with
      // the browser-imitating client has to leave alpn empty.
      auto std_conn = std::dynamic_pointer_cast<tls::Conn>(*conn);
      ASSERT_TRUE(std_conn);
      EXPECT_EQ(std_conn->State().NegotiatedProtocol, c.alpn);
    }
    net::ConnPtr stream = *conn;
    const socks5::Addr dest = socks5::ParseAddr("127.0.0.1:" + std::to_string(echo.Port()));
    // The lambda is a temporary, but it lives until the end of this full expression and BlockOn
    // completes the coroutine within it, so its captures remain valid.
    Error err = BlockOn([&]() -> Task<Error> {
      Error e = co_await t.WriteHeader(*stream, CommandTCP, dest.Bytes());
      if (!e) e = co_await core::test::EchoBothWays(stream, 4096);
      co_return e;
    }());
    (void)stream->Close();
    EXPECT_FALSE(err) << err.Message();
  }
  // The root was added to state outside this test, so it is taken out again for the tests that run
  // after it in the same process.
  tls::ResetCertificate();
}

// openssl s_server held to one protocol version (and every cipher allowed,
// so that the old versions are really on offer).
TEST(TrojanInterop, RefusesTlsBelow12) {
  REQUIRE_PEER("openssl");
  const tls::test::TestPKI pki = tls::test::MakePKI();
  struct Case {
    std::string name;
    std::string version_flag;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"TLS 1.1 only", "-tls1_1", false},
      {"TLS 1.2 only", "-tls1_2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string cert = dir.Write("chain.pem", pki.ChainPEM());
    const std::string key = dir.Write("key.pem", pki.leaf.key_pem);
    const uint16_t port = test::FreeTcpPort();
    // With -rev the server answers from the text it receives and needs no terminal input.
    // SECLEVEL=0 matters for the 1.1 case: OpenSSL's higher levels can rule that version out on
    // the server, and the refusal would then say nothing about the client.
    test::Peer server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key",
                       key, c.version_flag, "-cipher", "DEFAULT:@SECLEVEL=0", "-rev"},
                      dir.Path());
    ASSERT_TRUE(server.WaitForTcpPort(port, 10s)) << server.Output();
    Option o;
    o.Password = std::string(kPassword);
    o.ServerName = "localhost";
    // The certificate is left out of the decision, so only the protocol version separates the two
    // cases.
    o.SkipCertVerify = true;
    Trojan t(o);
    Result<net::ConnPtr> conn = BlockOn(OpenTrojan(&t, port, Context::Background()));
    // The test stops after the TLS step and sends no Trojan header, which this server would not
    // understand.
    EXPECT_EQ(conn.ok(), c.ok) << (conn.ok() ? std::string("connected") : conn.error().Message());
    if (conn.ok()) {
      auto std_conn = std::dynamic_pointer_cast<tls::Conn>(*conn);
      ASSERT_TRUE(std_conn);
      EXPECT_EQ(std_conn->State().Version, tls::VersionTLS12);
      (void)(*conn)->Close();  // done
    }
  }
}

// v2ray's Trojan inbound behind WebSocket over TLS on a free port.
struct V2RayTrojanWs {
  test::TempDir dir;
  uint16_t port = test::FreeTcpPort();
  std::unique_ptr<test::Peer> peer;

  explicit V2RayTrojanWs(const tls::test::TestPKI& pki) {
    const std::string cert = dir.Write("chain.pem", pki.ChainPEM());
    const std::string key = dir.Write("key.pem", pki.leaf.key_pem);
    // The WebSocket upgrade is an HTTP/1.1 request, so that is the only ALPN value offered here.
    // The path has to equal the one WebsocketEcho asks for.
    const std::string config = R"({"log": {"loglevel": "warning"},
      "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "protocol": "trojan",
        "settings": {"clients": [{"password": ")" + std::string(kPassword) + R"("}]},
        "streamSettings": {"network": "ws", "security": "tls",
          "tlsSettings": {"alpn": ["http/1.1"], "certificates": [{"certificateFile": ")" + cert +
                               R"(", "keyFile": ")" + key + R"("}]},
          "wsSettings": {"path": "/trojan"}}}],
      "outbounds": [{"protocol": "freedom", "sendThrough": "127.0.0.1"}]})";
    const std::string path = dir.Write("config.json", config);
    peer = std::make_unique<test::Peer>(std::vector<std::string>{"v2ray", "-config", path}, dir.Path());
    EXPECT_TRUE(peer->WaitForTcpPort(port, 10s)) << peer->Output();
  }
};

Task<Error> WebsocketEcho(const Trojan* t, uint16_t server, uint16_t echo, size_t total) {
  Result<net::ConnPtr> raw = co_await core::test::DialLoopback(server);
  if (!raw.ok()) co_return raw.error();
  net::ConnPtr stream = *raw;
  (void)stream->SetDeadline(std::chrono::steady_clock::now() + 60s);  // bounds the whole test
  WebsocketOption ws;
  ws.Host = "localhost";
  ws.Port = std::to_string(server);
  ws.Path = "/trojan";
  ws.Headers["User-Agent"] = {"trojan-test"};
  ContextPtr ctx = Context::Background();
  // TLS and the WebSocket upgrade both happen in this call, over the stream dialed above. The
  // Trojan header follows inside the WebSocket connection, just as it follows plain TLS in
  // TcpEcho.
  Task<Result<net::ConnPtr>> dial = t->StreamWebsocketConn(ctx, stream, ws);
  Result<net::ConnPtr> c = co_await std::move(dial);
  if (!c.ok()) {
    (void)stream->Close();  // the caller's part on failure
    co_return c.error();
  }
  net::ConnPtr conn = *c;
  const socks5::Addr dest = socks5::ParseAddr("127.0.0.1:" + std::to_string(echo));
  Error err = co_await t->WriteHeader(*conn, CommandTCP, dest.Bytes());
  if (!err) err = co_await core::test::EchoBothWays(conn, total);
  (void)conn->Close();  // done either way
  co_return err;
}

// Trojan inside WebSocket over TLS to v2ray: 10 MiB echoed with the standard
// TLS client, and through the browser-imitating one.
TEST(TrojanInterop, V2RayWebsocketOverTls) {
  REQUIRE_PEER("v2ray");
  test::AcceptServer echo(test::Echo);
  const tls::test::TestPKI pki = tls::test::MakePKI();
  V2RayTrojanWs server(pki);
  Option o;
  o.Password = std::string(kPassword);
  o.ServerName = "localhost";
  o.SkipCertVerify = true;  // this path has no pin and no core root pool
  Trojan standard(o);
  Error err = BlockOn(WebsocketEcho(&standard, server.port, echo.Port(), 10 << 20));
  EXPECT_FALSE(err) << err.Message() << "\n" << server.peer->Output();
  o.ClientFingerprint = "chrome";
  Trojan chrome(o);
  err = BlockOn(WebsocketEcho(&chrome, server.port, echo.Port(), 1 << 20));
  EXPECT_FALSE(err) << err.Message() << "\n" << server.peer->Output();
  // The password is checked: another one gets nothing back.
  o.Password = "someone else";
  // Back to the standard client, so this run differs from the first successful one in its password
  // and its smaller size.
  o.ClientFingerprint.clear();
  Trojan wrong(o);
  // Any error passes, including the stream's 60-second deadline if the server keeps the connection
  // open and says nothing.
  err = BlockOn(WebsocketEcho(&wrong, server.port, echo.Port(), 1024));
  EXPECT_TRUE(err) << "a wrong password was relayed";
}

// A server that never answers the ClientHello: the handshake gives up after
// its own 5 seconds although the caller's context has no deadline.
TEST(TrojanInterop, HandshakeGivesUpAfterFiveSeconds) {
  // Reads and drops what arrives but keeps the connection open. Closing it would end the handshake
  // early with another error, and the time limit would not be reached.
  test::AcceptServer silent([](net::ConnPtr c) -> Task<void> {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      IoResult r = co_await c->Read(buf);
      if (r.err) break;
    }
    (void)c->Close();
  });
  // No password is set because the handshake never gets as far as the Trojan header.
  Option o;
  o.ServerName = "localhost";
  o.SkipCertVerify = true;
  Trojan t(o);
  const auto start = std::chrono::steady_clock::now();
  Result<net::ConnPtr> conn = BlockOn(OpenTrojan(&t, silent.Port(), Context::Background()));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().Is(ErrContextDeadlineExceeded)) << conn.error().Message();
  // Less than 5 seconds would mean that something other than the limit ended the handshake. The
  // upper bound leaves room for a slow machine and stays far below the 60-second stream deadline,
  // which therefore cannot be what fired.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 15s);
}

}  // namespace
}  // namespace core::transport::trojan
