#include "core/component/tls/conn.h"
#include "core/common/net/wrapper.h"

#include <gtest/gtest.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/net/pipe.h"
#include "core/common/net/wrapper.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/memory_conn.h"

namespace core::tls {
namespace {

using namespace asio::experimental::awaitable_operators;

std::shared_ptr<Config> ServerConfig(const test::TestPKI& pki) {
  auto c = std::make_shared<Config>();
  auto cert = X509KeyPair(pki.ChainPEM(), pki.leaf.key_pem);
  EXPECT_TRUE(cert.ok());
  c->Certificates.push_back(*cert);
  return c;
}

std::shared_ptr<Config> ClientConfig(const test::TestPKI& pki, std::string server_name = "localhost") {
  auto c = std::make_shared<Config>();
  auto pool = CertPool::New();
  EXPECT_FALSE(pool->Append(std::span(reinterpret_cast<const uint8_t*>(pki.root.cert_pem.data()),
                                      pki.root.cert_pem.size())));
  c->RootCAs = pool;
  c->ServerName = std::move(server_name);
  return c;
}

struct Pair {
  std::shared_ptr<Conn> client, server;
  net::ConnPtr client_raw, server_raw;  // the upstreams
};

Pair MakePair(const Executor& ex, std::shared_ptr<const Config> cc, std::shared_ptr<const Config> sc,
              size_t max_read = 0) {
  auto [a, b] = core::test::MemoryConnPair(ex, {max_read});
  return {Conn::Client(a, std::move(cc)), Conn::Server(b, std::move(sc)), a, b};
}

// The client's handshake; a client that gives up closes its end, so the
// server sees it at once.
Task<Error> ClientSide(Pair* p) {
  Error e = co_await p->client->Handshake();
  if (e) (void)p->client_raw->Close();  // the failed handshake is the result; the close only tells the server
  co_return e;
}

// Both handshakes at once; a side that waits for a peer that gave up fails
// by its deadline instead of hanging the test.
Task<std::pair<Error, Error>> Shake(Pair& p) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  EXPECT_TRUE(p.client_raw->SetDeadline(limit).IsNil());
  EXPECT_TRUE(p.server_raw->SetDeadline(limit).IsNil());
  auto [ce, se] = co_await (ClientSide(&p) && p.server->Handshake());
  EXPECT_TRUE(p.client_raw->SetDeadline({}).IsNil());
  EXPECT_TRUE(p.server_raw->SetDeadline({}).IsNil());
  co_return std::pair{ce, se};
}

Task<Error> ReadFull(net::Conn& c, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    IoResult r = co_await c.Read(p.subspan(got));
    got += r.n;
    if (r.err) co_return r.err;
  }
  co_return Error();
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return v;
}

TEST(TlsConn, HandshakeAndBulkBothWays) {
  const test::TestPKI pki = test::MakePKI();
  struct Case {
    uint16_t version;
    size_t max_read;  // upstream bytes per read; 1 splits every record at every byte
    size_t bytes;
  } cases[] = {
      {VersionTLS13, 0, 1 << 20},
      {VersionTLS12, 0, 1 << 20},
      {VersionTLS13, 1, 40000},
      {VersionTLS12, 1, 40000},
      {VersionTLS13, 7, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << std::hex << c.version << std::dec << " max_read "
                                      << c.max_read);
    auto cc = ClientConfig(pki);
    cc->MaxVersion = c.version;
    cc->NextProtos = {"http/1.1", "h2"};
    auto sc = ServerConfig(pki);
    sc->NextProtos = {"h2", "http/1.1"};
    BlockOn([&]() -> Task<void> {
      Pair p = MakePair(co_await asio::this_coro::executor, cc, sc, c.max_read);
      auto [ce, se] = co_await Shake(p);
      EXPECT_FALSE(ce) << ce.Message();
      EXPECT_FALSE(se) << se.Message();
      for (const auto& s : {p.client->State(), p.server->State()}) {
        EXPECT_TRUE(s.HandshakeComplete);
        EXPECT_EQ(s.Version, c.version);
        EXPECT_EQ(s.NegotiatedProtocol, "h2");  // the server's preference
        EXPECT_NE(s.CipherSuite, 0);
      }
      EXPECT_EQ(p.server->State().ServerName, "localhost");
      const auto up = Pattern(c.bytes, 1), down = Pattern(c.bytes, 2);
      std::vector<uint8_t> got_up(c.bytes), got_down(c.bytes);
      auto [w1, r1, w2, r2] = co_await (p.client->Write(up) && ReadFull(*p.server, got_up) &&
                                        p.server->Write(down) && ReadFull(*p.client, got_down));
      EXPECT_FALSE(w1.err);
      EXPECT_FALSE(r1);
      EXPECT_FALSE(w2.err);
      EXPECT_FALSE(r2);
      EXPECT_TRUE(got_up == up);
      EXPECT_TRUE(got_down == down);
    }());
  }
}

// Counts the upstream writes of the layer above it.
class CountingConn final : public net::WrapperConn {
 public:
  using WrapperConnOf::WrapperConnOf;
  Task<IoResult> Write(std::span<const uint8_t> p) override {
    writes++;
    // Whole records only, so that the peer's read never ends inside one
    // because of how we cut.
    size_t at = 0;
    while (at + 5 <= p.size()) at += 5 + (size_t{p[at + 3]} << 8 | p[at + 4]);
    if (at != p.size() || p.size() > 65536) bad_writes++;
    return up_->Write(p);
  }
  size_t writes = 0, bad_writes = 0;
};

// A 64 KiB write is encrypted in one go and leaves in at most two upstream
// writes of whole records, none over 64 KiB (a socket's per-call limit),
// whatever the record overhead (TLS 1.3, TLS 1.2 GCM with its explicit nonce,
// CBC with MAC and padding); no byte is lost or reordered around the sizes
// where the larger output buffer takes over.
TEST(TlsConn, UpstreamWritesCarryWholeRecords) {
  const test::TestPKI pki = test::MakePKI();
  struct Suite {
    uint16_t version, suite;
  } suites[] = {{VersionTLS13, 0x1301}, {VersionTLS12, 0xC02B}, {VersionTLS12, 0xC024}};
  // Write sizes in one call: below, at and above the pooled buffer's limit,
  // one whole chunk, and several chunks with a tail.
  const size_t sizes[] = {1, 16384, 64511, 64512, 64513, 65535, 65536, 65537, 3 * 65536 + 100};
  for (const auto& su : suites) {
    SCOPED_TRACE(::testing::Message() << "suite " << std::hex << su.suite);
    auto cc = ClientConfig(pki);
    cc->MaxVersion = su.version;
    cc->CipherSuites = {su.suite};
    BlockOn([&]() -> Task<void> {
      auto [a, b] = core::test::MemoryConnPair(co_await asio::this_coro::executor);
      auto counting = std::make_shared<CountingConn>(a);
      Pair p{Conn::Client(counting, cc), Conn::Server(b, ServerConfig(pki)), counting, b};
      auto [ce, se] = co_await Shake(p);
      EXPECT_FALSE(ce) << ce.Message();
      EXPECT_FALSE(se) << se.Message();
      EXPECT_EQ(p.client->State().CipherSuite, su.suite);
      for (size_t size : sizes) {
        const auto data = Pattern(size, static_cast<uint8_t>(size));
        std::vector<uint8_t> got(size);
        const size_t before = counting->writes;
        auto [w, r] = co_await (p.client->Write(data) && ReadFull(*p.server, got));
        EXPECT_EQ(w.n, size);
        EXPECT_FALSE(w.err);
        EXPECT_FALSE(r);
        EXPECT_TRUE(got == data) << "size " << size;
        // One record per upstream write would be (size + 16383) / 16384.
        const size_t writes = counting->writes - before;
        EXPECT_GE(writes, 1u);
        EXPECT_LE(writes, 2 * ((size + 65535) / 65536)) << "size " << size;
        EXPECT_EQ(counting->bad_writes, 0u) << "size " << size;
      }
    }());
  }
}

TEST(TlsConn, VerificationOutcomes) {
  const test::TestPKI pki = test::MakePKI();
  const test::TestPKI expired = test::MakePKI({.not_before = -7200, .not_after = -3600});
  const test::TestPKI stranger = test::MakePKI();
  auto pinned = [](const std::string& pin) {
    auto r = GetSpecifiedFingerprintTLSConfig(nullptr, pin);
    EXPECT_TRUE(r.ok());
    return *r;
  };
  auto insecure = ClientConfig(stranger, "");
  insecure->InsecureSkipVerify = true;
  struct Case {
    const char* name;
    const test::TestPKI* server;
    std::shared_ptr<Config> client;
    const char* err;  // substring of the client's error; nullptr: success
  } cases[] = {
      {"trusted root, DNS name", &pki, ClientConfig(pki), nullptr},
      {"trusted root, IP name", &pki, ClientConfig(pki, "127.0.0.1"), nullptr},
      {"unknown root", &pki, ClientConfig(stranger),
       "tls: failed to verify certificate: x509: unable to get local issuer certificate"},
      {"wrong name", &pki, ClientConfig(pki, "other.example"),
       "tls: failed to verify certificate: x509: hostname mismatch"},
      {"expired", &expired, ClientConfig(expired), "tls: failed to verify certificate: x509: certificate has expired"},
      {"insecure skips verification", &pki, insecure, nullptr},
      {"pin on the leaf", &pki, pinned(test::Sha256Hex(pki.leaf.der, true)), nullptr},
      {"pin on the intermediate", &pki, pinned(test::Sha256Hex(pki.intermediate.der)), nullptr},
      {"pin on the root, not presented", &pki, pinned(test::Sha256Hex(pki.root.der)),
       "certificate fingerprints do not match"},
      {"no server name", &pki, ClientConfig(pki, ""),
       "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockOn([&]() -> Task<void> {
      Pair p = MakePair(co_await asio::this_coro::executor, c.client, ServerConfig(*c.server));
      auto [ce, se] = co_await Shake(p);
      if (!c.err) {
        EXPECT_FALSE(ce) << ce.Message();
        EXPECT_FALSE(se) << se.Message();
        co_return;
      }
        EXPECT_TRUE(ce);
      if (!ce) co_return;
      if (std::string_view(c.err) == "certificate fingerprints do not match") {
        EXPECT_TRUE(ce.Is(ErrFingerprintMismatch));  // exactly the pin error, not wrapped
      }
      EXPECT_NE(ce.Message().find(c.err), std::string::npos) << ce.Message();
      EXPECT_TRUE(se);  // the server saw the alert (or its deadline)
      // The failure is sticky.
      std::array<uint8_t, 1> b{};
      IoResult r = co_await p.client->Read(b);
      EXPECT_EQ(r.err.Message(), ce.Message());
    }());
  }
}

TEST(TlsConn, CustomCertificatesReachTheDefaultConfig) {
  const test::TestPKI a = test::MakePKI(), b = test::MakePKI();
  ResetCertificate();
  ASSERT_FALSE(AddCertificate(a.root.cert_pem));
  ASSERT_FALSE(AddCertificate(std::string(b.root.der.begin(), b.root.der.end())));
  for (const auto* pki : {&a, &b}) {
    auto cc = GetDefaultTLSConfig();
    cc->ServerName = "localhost";
    BlockOn([&]() -> Task<void> {
      Pair p = MakePair(co_await asio::this_coro::executor, cc, ServerConfig(*pki));
      auto [ce, se] = co_await Shake(p);
      EXPECT_FALSE(ce) << ce.Message();
    }());
  }
  ResetCertificate();
}

TEST(TlsConn, HalfCloseKeepsTheOtherDirection) {
  const test::TestPKI pki = test::MakePKI();
  for (uint16_t version : {VersionTLS13, VersionTLS12}) {
    auto cc = ClientConfig(pki);
    cc->MaxVersion = version;
    BlockOn([&]() -> Task<void> {
      Pair p = MakePair(co_await asio::this_coro::executor, cc, ServerConfig(pki));
      auto [ce, se] = co_await Shake(p);
      EXPECT_FALSE(ce) << ce.Message();
      const std::vector<uint8_t> req = Pattern(3000, 5), resp = Pattern(5000, 6);
      (void)co_await p.client->Write(req);  // the server's read below checks the bytes
      EXPECT_FALSE(p.client->CloseWrite());
      IoResult w = co_await p.client->Write(req);
      EXPECT_TRUE(w.err.Is(ErrShutdown));
      std::vector<uint8_t> got(req.size());
      EXPECT_FALSE(co_await ReadFull(*p.server, got));
      std::array<uint8_t, 16> b{};
      IoResult eof = co_await p.server->Read(b);
      EXPECT_TRUE(eof.err.Is(ErrEOF)) << eof.err.Message();
      // The server still answers after the client's close_notify.
      IoResult sw = co_await p.server->Write(resp);
      EXPECT_FALSE(sw.err) << sw.err.Message();
      EXPECT_FALSE(p.server->CloseWrite());
      std::vector<uint8_t> got_resp(resp.size());
      EXPECT_FALSE(co_await ReadFull(*p.client, got_resp));
      EXPECT_TRUE(got_resp == resp);
      IoResult eof2 = co_await p.client->Read(b);
      EXPECT_TRUE(eof2.err.Is(ErrEOF)) << eof2.err.Message();
    }());
  }
}

TEST(TlsConn, EndsOfStream) {
  const test::TestPKI pki = test::MakePKI();
  // What the server's upstream carries after the handshake, then closes.
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;
    bool unexpected;
  } cases[] = {
      {"clean close without close_notify", {}, false},
      {"close inside a record header", {0x17, 0x03}, true},
      {"close inside a record body", {0x17, 0x03, 0x03, 0x00, 0x20, 1, 2, 3}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockOn([&]() -> Task<void> {
      Pair p = MakePair(co_await asio::this_coro::executor, ClientConfig(pki), ServerConfig(pki));
      auto [ce, se] = co_await Shake(p);
      EXPECT_FALSE(ce);
      if (!c.tail.empty()) (void)co_await p.server_raw->Write(c.tail);  // the client's read below shows the outcome
      EXPECT_TRUE(p.server_raw->Close().IsNil());
      std::array<uint8_t, 64> b{};
      IoResult r = co_await p.client->Read(b);
      EXPECT_TRUE(r.err.Is(c.unexpected ? ErrUnexpectedEOF : ErrEOF)) << r.err.Message();
    }());
  }
}

// Keeps every raw byte that its reader takes from the upstream.
class RawTap final : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConn;
  Task<IoResult> Read(std::span<uint8_t> p) override {
    IoResult r = co_await up_->Read(p);
    seen.insert(seen.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(r.n));
    co_return r;
  }
  std::vector<uint8_t> seen;
};

// The content types of the whole records in b.
std::vector<uint8_t> RecordTypes(std::span<const uint8_t> b) {
  std::vector<uint8_t> out;
  while (b.size() >= 5) {
    const size_t len = size_t{b[3]} << 8 | b[4];
    if (b.size() < 5 + len) break;
    out.push_back(b[0]);
    b = b.subspan(5 + len);
  }
  return out;
}

// A write under way when the connection closes (Close, or AsyncClose): the
// close_notify follows its last record, so the peer reads every byte and
// then a clean end. TLS 1.2, whose record types show the alert.
TEST(TlsConn, CloseWaitsForTheWriteUnderWay) {
  const test::TestPKI pki = test::MakePKI();
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "AsyncClose" : "Close");
    BlockOn([&]() -> Task<void> {
      // A pipe has no buffer: the client's write waits for the server's reads.
      auto [a, b] = net::Pipe(co_await asio::this_coro::executor);
      auto tap = std::make_shared<RawTap>(b);
      auto cc = ClientConfig(pki);
      cc->MaxVersion = VersionTLS12;
      Pair p{Conn::Client(a, cc), Conn::Server(tap, ServerConfig(pki)), a, tap};
      auto [ce, se] = co_await Shake(p);
      EXPECT_FALSE(ce) << ce.Message();
      if (ce) co_return;
      tap->seen.clear();
      const std::vector<uint8_t> data = Pattern(300000, 9);
      auto writer = [](std::shared_ptr<Conn> c, const std::vector<uint8_t>* d) -> Task<IoResult> {
        co_return co_await c->Write(*d);
      };
      // Starts once the writer waits for the pipe.
      auto closer = [](std::shared_ptr<Conn> c, bool async) -> Task<Error> {
        if (async) co_return co_await c->AsyncClose();
        co_return c->Close();
      };
      auto reader = [](std::shared_ptr<Conn> s, std::vector<uint8_t>* got) -> Task<Error> {
        std::vector<uint8_t> buf(65536);
        for (;;) {
          IoResult r = co_await s->Read(buf);
          got->insert(got->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
          if (r.err) co_return r.err;
        }
      };
      std::vector<uint8_t> got;
      (void)p.server_raw->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));  // bounds a hang
      auto [w, c, r] = co_await (writer(p.client, &data) && closer(p.client, async) && reader(p.server, &got));
      EXPECT_FALSE(w.err) << w.err.Message();
      EXPECT_EQ(w.n, data.size());
      EXPECT_FALSE(c) << c.Message();
      EXPECT_TRUE(r.Is(ErrEOF)) << r.Message();
      EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
      const std::vector<uint8_t> types = RecordTypes(tap->seen);
      EXPECT_GE(types.size(), 2u);
      if (types.empty()) co_return;
      EXPECT_EQ(types.back(), 21);  // the alert: close_notify
      for (size_t i = 0; i + 1 < types.size(); i++) EXPECT_EQ(types[i], 23) << i;
    }());
  }
}

TEST(TlsConn, OversizedRecordIsRefused) {
  const test::TestPKI pki = test::MakePKI();
  BlockOn([&]() -> Task<void> {
    Pair p = MakePair(co_await asio::this_coro::executor, ClientConfig(pki), ServerConfig(pki));
    co_await Shake(p);
    const std::vector<uint8_t> header = {0x17, 0x03, 0x03, 0xFF, 0xFF};
    (void)co_await p.server_raw->Write(header);  // the client's read below shows the outcome
    std::array<uint8_t, 64> b{};
    IoResult r = co_await p.client->Read(b);
    EXPECT_EQ(r.err.Message(), "tls: oversized record received with length 65535");
  }());
}

TEST(TlsConn, ExposesPlaintextAndRawBytesNotYetRead) {
  const test::TestPKI pki = test::MakePKI();
  for (uint16_t version : {VersionTLS13, VersionTLS12}) {
    auto cc = ClientConfig(pki);
    cc->MaxVersion = version;
    BlockOn([&]() -> Task<void> {
      Pair p = MakePair(co_await asio::this_coro::executor, cc, ServerConfig(pki));
      co_await Shake(p);
      // Two records; both are in the client's upstream before it reads.
      const std::vector<uint8_t> first(100, 'A'), second(50, 'B');
      (void)co_await p.server->Write(first);  // the client's reads below check them
      (void)co_await p.server->Write(second);
      std::array<uint8_t, 10> b{};
      IoResult r = co_await p.client->Read(b);
      EXPECT_EQ(r.n, 10u);
      if (r.n != 10) co_return;
      EXPECT_EQ(b[0], 'A');
      net::Leftover left = p.client->TakeLeftover();
      pool::Buffer& input = left.input;
      EXPECT_EQ(input.Len(), 90u);
      EXPECT_TRUE(std::all_of(input.Bytes().begin(), input.Bytes().end(), [](uint8_t x) { return x == 'A'; }));
      net::Leftover again = p.client->TakeLeftover();
      EXPECT_TRUE(again.input.IsNull());  // handed over once
      EXPECT_TRUE(again.raw.IsNull());
      pool::Buffer& raw = left.raw;
      EXPECT_GE(raw.Len(), 5u);
      if (raw.Len() < 5) co_return;
      auto bytes = raw.Bytes();
      EXPECT_EQ(bytes[0], 0x17);  // one whole application-data record, untouched
      EXPECT_EQ(bytes[1], 0x03);
      EXPECT_EQ(bytes[2], 0x03);
      EXPECT_EQ(size_t{bytes[3]} << 8 | bytes[4], raw.Len() - 5);
    }());
  }
}

// WaitReadable answers at once while the connection holds records or
// plaintext that its upstream no longer has, waits while it holds nothing,
// and wakes when the peer sends again.
TEST(TlsConn, WaitReadableSeesHeldRecords) {
  const test::TestPKI pki = test::MakePKI();
  for (uint16_t version : {VersionTLS13, VersionTLS12}) {
    SCOPED_TRACE(version);
    auto cc = ClientConfig(pki);
    cc->MaxVersion = version;
    BlockOn([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      Pair p = MakePair(ex, cc, ServerConfig(pki));
      co_await Shake(p);
      // Ready (true) or still waiting when the timer fires (false).
      auto ready_within = [&](std::chrono::milliseconds d) -> Task<bool> {
        asio::steady_timer t(ex, d);
        auto r = co_await (p.client->WaitReadable() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 0) {
          EXPECT_TRUE(std::get<0>(r).IsNil()) << std::get<0>(r).Message();
        }
        co_return r.index() == 0;
      };
      // Fewer bytes than one upstream read takes: after the first Read the
      // upstream is empty and the rest waits here, in records and plaintext.
      const auto data = Pattern(40'000, 7);
      co_await p.server->Write(data);
      std::vector<uint8_t> got;
      std::array<uint8_t, 1000> b{};
      while (got.size() < data.size()) {
        bool ready = co_await ready_within(std::chrono::seconds(5));
        EXPECT_TRUE(ready) << "after " << got.size() << " bytes";
        if (!ready) co_return;
        IoResult r = co_await p.client->Read(b);
        if (r.err) break;
        got.insert(got.end(), b.begin(), b.begin() + r.n);
      }
      EXPECT_EQ(got, data);
      bool idle_ready = co_await ready_within(std::chrono::milliseconds(50));
      EXPECT_FALSE(idle_ready) << "nothing held, nothing sent";
      const std::vector<uint8_t> more = {'m'};
      co_await p.server->Write(more);
      bool woke = co_await ready_within(std::chrono::seconds(5));
      EXPECT_TRUE(woke);
    }());
  }
}

TEST(TlsConn, InterruptedReadLosesNothing) {
  const test::TestPKI pki = test::MakePKI();
  BlockOn([&]() -> Task<void> {
    Pair p = MakePair(co_await asio::this_coro::executor, ClientConfig(pki), ServerConfig(pki), 3);
    co_await Shake(p);
    const auto data = Pattern(20000, 9);
    (void)co_await p.server->Write(data);  // the reads below check every byte
    // Reads cut short by a deadline that keeps passing: partial records stay.
    std::vector<uint8_t> got(data.size());
    size_t n = 0;
    for (int i = 0; i < 100000 && n < got.size(); i++) {
      const auto cut = std::chrono::microseconds(i % 3 == 0 ? 0 : 200);
      EXPECT_TRUE(p.client->SetReadDeadline(std::chrono::steady_clock::now() + cut).IsNil());
      IoResult r = co_await p.client->Read(std::span(got).subspan(n));
      n += r.n;
      if (r.err) {
        EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded)) << r.err.Message();
      }
    }
    EXPECT_EQ(n, data.size());
    EXPECT_TRUE(got == data);
  }());
}

TEST(TlsConn, CipherSuitesAndTickets) {
  const test::TestPKI pki = test::MakePKI();
  struct Case {
    uint16_t version;
    uint16_t suite;
  } cases[] = {{VersionTLS13, 0x1301}, {VersionTLS13, 0x1303}, {VersionTLS12, 0xC02B}, {VersionTLS12, 0xCCA9}};
  for (const auto& c : cases) {
    auto cc = ClientConfig(pki);
    cc->MaxVersion = c.version;
    cc->CipherSuites = {c.suite};
    cc->SessionTicketsDisabled = true;
    auto sc = ServerConfig(pki);
    sc->SessionTicketsDisabled = true;
    BlockOn([&]() -> Task<void> {
      Pair p = MakePair(co_await asio::this_coro::executor, cc, sc);
      auto [ce, se] = co_await Shake(p);
      EXPECT_FALSE(ce) << ce.Message();
      EXPECT_EQ(p.client->State().CipherSuite, c.suite);
    }());
  }
  auto bad = ClientConfig(pki);
  bad->CipherSuites = {0x0001};
  BlockOn([&]() -> Task<void> {
    Pair p = MakePair(co_await asio::this_coro::executor, bad, ServerConfig(pki));
    Error e = co_await p.client->Handshake();
    EXPECT_EQ(e.Message(), "tls: unsupported cipher suite 0x0001");
  }());
}

}  // namespace
}  // namespace core::tls
