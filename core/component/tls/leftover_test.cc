// Both TLS client layers hand a layer below them the same leftover bytes:
// the standard engine and the browser-imitating client each talk to the
// standard server over in-memory pipes, the test delivers the server's
// records cut where each case says, the client reads once, and what
// TakeLeftover returns is compared with the plaintext and the wire bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/component/tls/conn.h"
#include "core/component/tls/test_certs.h"
#include "core/component/tls/uclient/uconn.h"
#include "core/testing/memory_conn.h"
#include "core/testing/bytes.h"

namespace core::tls {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using core::test::Bytes;

std::string Text(const pool::Buffer& b) {
  if (b.IsNull()) return {};
  return std::string(b.Bytes().begin(), b.Bytes().end());
}

// Copies src to dst until *stop is set (checked between idle reads).
Task<void> Pump(net::ConnPtr src, net::ConnPtr dst, const bool* stop) {
  std::vector<uint8_t> buf(1 << 16);
  while (!*stop) {
    EXPECT_TRUE(src->SetReadDeadline(Clock::now() + 20ms).IsNil());
    IoResult r = co_await src->Read(buf);
    if (r.n > 0) co_await dst->Write(std::span(buf).first(r.n));
    if (r.err && !r.err.Is(ErrDeadlineExceeded)) break;
  }
  EXPECT_TRUE(src->SetReadDeadline({}).IsNil());
}

// Everything src holds now.
Task<std::string> Drain(net::ConnPtr src) {
  std::string out;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    EXPECT_TRUE(src->SetReadDeadline(Clock::now() + 20ms).IsNil());
    IoResult r = co_await src->Read(buf);
    out.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) break;
  }
  EXPECT_TRUE(src->SetReadDeadline({}).IsNil());
  co_return out;
}

// Reads from src until `records` whole records have come; returns their
// bytes and each record's start.
Task<std::string> ReadRecords(net::ConnPtr src, size_t records, std::vector<size_t>* starts) {
  std::string wire;
  std::vector<uint8_t> buf(1 << 16);
  EXPECT_TRUE(src->SetReadDeadline(Clock::now() + 5s).IsNil());
  for (;;) {
    starts->clear();
    size_t at = 0;
    while (at + 5 <= wire.size()) {
      starts->push_back(at);
      at += 5 + (size_t{static_cast<uint8_t>(wire[at + 3])} << 8 | static_cast<uint8_t>(wire[at + 4]));
    }
    if (starts->size() >= records && at <= wire.size()) break;
    IoResult r = co_await src->Read(buf);
    wire.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) break;
  }
  EXPECT_TRUE(src->SetReadDeadline({}).IsNil());
  starts->push_back(wire.size());
  co_return wire;
}

struct Case {
  const char* name;
  std::vector<std::string> messages;  // one server Write (one record) each
  // How much of the wire reaches the client: whole records, then `extra`
  // bytes of the next one.
  size_t whole;
  size_t extra;
  size_t read_size;    // the client's one Read
  std::string read;    // what that Read returns
  std::string input;   // decrypted, not yet read
  size_t raw_from;     // raw bytes start at this record's first byte (npos: none)
  // Bytes of another stream right behind the delivered records (a flow that
  // left TLS): raw, never a reason to fail the read before them.
  std::string trailer = {};
};

const size_t kNone = std::string::npos;

struct Outcome {
  std::string read, input, raw;
  bool taken_once = true;
};

enum class Engine { kStandard, kBrowser };

Task<Error> Shake(Task<Error> client_hs, std::shared_ptr<Conn> server, bool* stop) {
  auto [ce, se] = co_await (std::move(client_hs) && server->Handshake());
  *stop = true;
  co_return ce ? ce : se;
}

Task<Outcome> TakeAfterOneRead(Engine engine, uint16_t version, const Case& c, const test::TestPKI* pki, std::string* want_raw) {
  Executor ex = co_await asio::this_coro::executor;
  auto [client_end, relay_c] = core::test::MemoryConnPair(ex);
  auto [relay_s, server_end] = core::test::MemoryConnPair(ex);

  auto sc = std::make_shared<Config>();
  auto cert = X509KeyPair(pki->ChainPEM(), pki->leaf.key_pem);
  EXPECT_TRUE(cert.ok());
  sc->Certificates.push_back(*cert);
  sc->MaxVersion = version;
  auto server = Conn::Server(server_end, sc);

  net::ConnPtr client;
  Task<Error> handshake;
  if (engine == Engine::kStandard) {
    auto cc = std::make_shared<Config>();
    cc->ServerName = "localhost";
    cc->InsecureSkipVerify = true;
    auto conn = Conn::Client(client_end, cc);
    client = conn;
    handshake = conn->Handshake();
  } else {
    uclient::Config cc;
    cc.ServerName = "localhost";
    cc.InsecureSkipVerify = true;
    auto conn = uclient::UClient(client_end, cc, uclient::HelloChrome_106);
    client = conn;
    handshake = conn->Handshake();
  }

  bool stop = false;
  Task<Error> shake = Shake(std::move(handshake), server, &stop);
  Task<void> up = Pump(relay_c, relay_s, &stop);
  Task<void> down = Pump(relay_s, relay_c, &stop);
  Error hs_err = co_await (std::move(shake) && std::move(up) && std::move(down));
  EXPECT_FALSE(hs_err) << hs_err.Message();
  if (hs_err) co_return Outcome{};
  // Whatever followed the handshake (tickets) goes to the client first.
  Task<std::string> drain = Drain(relay_s);
  std::string after = co_await std::move(drain);
  co_await relay_c->Write(Bytes(after));

  for (const std::string& m : c.messages) co_await server->Write(Bytes(m));
  std::vector<size_t> starts;
  Task<std::string> records = ReadRecords(relay_s, c.messages.size(), &starts);
  std::string wire = co_await std::move(records);
  EXPECT_EQ(starts.size(), c.messages.size() + 1);
  if (starts.size() != c.messages.size() + 1) co_return Outcome{};
  const size_t delivered = starts[c.whole] + c.extra;
  const std::string sent = wire.substr(0, delivered) + c.trailer;
  co_await relay_c->Write(Bytes(sent));
  *want_raw = (c.raw_from == kNone ? "" : wire.substr(starts[c.raw_from], delivered - starts[c.raw_from])) + c.trailer;

  Outcome out;
  std::vector<uint8_t> buf(c.read_size);
  EXPECT_TRUE(client->SetReadDeadline(Clock::now() + 5s).IsNil());
  IoResult r = co_await client->Read(buf);
  EXPECT_FALSE(r.err) << r.err.Message();
  out.read.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
  net::Leftover left = client->TakeLeftover();
  out.input = Text(left.input);
  out.raw = Text(left.raw);
  net::Leftover again = client->TakeLeftover();
  out.taken_once = again.input.IsNull() && again.raw.IsNull();
  (void)client->Close();  // teardown: the test is over
  (void)server->Close();  // teardown: the test is over
  (void)relay_c->Close();  // teardown: the test is over
  (void)relay_s->Close();  // teardown: the test is over
  co_return out;
}

TEST(TlsLeftover, BothClientsHandOverTheSameBytes) {
  const test::TestPKI pki = test::MakePKI();
  const std::string big(5000, 'B');
  const Case cases[] = {
      {"inside the first of two records", {"first", "second"}, 2, 0, 2, "fi", "rst", 1},
      {"at a record boundary", {"first", "second"}, 2, 0, 5, "first", "", 1},
      {"everything read", {"first", "second"}, 2, 0, 64, "firstsecond", "", kNone},
      {"next record's header cut", {"first", "second"}, 1, 3, 2, "fi", "rst", 1},
      {"next record's body cut", {"first", "second"}, 1, 10, 64, "first", "", 1},
      {"across records, one left whole", {std::string(100, 'A'), big, "C"}, 3, 0, 150,
       std::string(100, 'A') + big.substr(0, 50), big.substr(50), 2},
      {"a foreign stream behind the record", {"first"}, 1, 0, 64, "first", "", kNone,
       std::string("\x17\x03\x03\xfb\xbb", 5) + "not a record of this session"},
  };
  for (uint16_t version : {VersionTLS13, VersionTLS12}) {
    for (const Case& c : cases) {
      for (Engine engine : {Engine::kStandard, Engine::kBrowser}) {
        SCOPED_TRACE(::testing::Message() << c.name << (version == VersionTLS13 ? ", TLS 1.3" : ", TLS 1.2")
                                          << (engine == Engine::kStandard ? ", standard" : ", browser"));
        std::string want_raw;
        Outcome o = BlockOn(TakeAfterOneRead(engine, version, c, &pki, &want_raw));
        EXPECT_EQ(o.read, c.read);
        EXPECT_EQ(o.input, c.input);
        EXPECT_EQ(o.raw.size(), want_raw.size());
        EXPECT_TRUE(o.raw == want_raw);
        EXPECT_TRUE(o.taken_once);
      }
    }
  }
}

}  // namespace
}  // namespace core::tls
