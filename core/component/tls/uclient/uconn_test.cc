// UConn over in-memory connections against OpenSSL's TLS 1.3 server: reads
// split at every size, full duplex with a key update, interrupted reads,
// ends, the WebSocket ALPN and the bytes exposed for a layer below TLS.
#include "core/component/tls/uclient/uconn.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <openssl/rand.h>

#include "core/component/tls/uclient/test_peer.h"
#include "core/testing/memory_conn.h"

namespace core::tls::uclient {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::MemServer;
using testing::Pki;
using testing::TrustingConfig;

struct ServeOptions {
  bool handshake_only = false;    // return once the server finished its handshake
  size_t key_update_at = 0;       // request a key update after this many bytes (0: never)
};

// Carries a MemServer's bytes over conn until the connection ends.
Task<void> Serve(net::ConnPtr conn, MemServer* s, ServeOptions opts) {
  std::vector<uint8_t> buf(1 << 16);
  size_t fed = 0;
  bool updated = false;
  for (;;) {
    s->Step();
    if (opts.key_update_at && !updated && fed >= opts.key_update_at && SSL_is_init_finished(s->ssl())) {
      SSL_key_update(s->ssl(), SSL_KEY_UPDATE_REQUESTED);
      SSL_do_handshake(s->ssl());  // makes the update go out
      updated = true;
    }
    std::vector<uint8_t> out = s->ServerDrain();
    if (!out.empty()) {
      IoResult w = co_await conn->Write(out);
      if (w.err) co_return;
    }
    if (opts.handshake_only && SSL_is_init_finished(s->ssl())) co_return;
    IoResult r = co_await conn->Read(buf);
    if (r.n) s->ServerFeed(std::span(buf).first(r.n));
    fed += r.n;
    if (r.err) co_return;
  }
}

// Writes *data whole while reading the echo back; returns what came back.
Task<std::vector<uint8_t>> EchoBoth(std::shared_ptr<UConn> c, const std::vector<uint8_t>* data) {
  auto writer = [](std::shared_ptr<UConn> c, const std::vector<uint8_t>* data) -> Task<Error> {
    IoResult w = co_await c->Write(*data);
    co_return w.err;
  };
  auto reader = [](std::shared_ptr<UConn> c, size_t want) -> Task<std::vector<uint8_t>> {
    std::vector<uint8_t> got, buf(3000);
    while (got.size() < want) {
      IoResult r = co_await c->Read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      if (r.err) break;
    }
    co_return got;
  };
  Task<Error> w = writer(c, data);
  Task<std::vector<uint8_t>> r = reader(c, data->size());
  auto [werr, got] = co_await (std::move(w) && std::move(r));
  EXPECT_FALSE(werr) << werr.Message();
  co_return got;
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

struct Fixture {
  Pki pki;
  MemServer server{pki.leaf};
  Executor ex = Runtime::Default().NextExecutor();
  net::ConnPtr client_end, server_end;
  std::shared_ptr<UConn> conn;
  explicit Fixture(test::MemoryConnOptions opts = {}, const ClientHelloID& id = HelloChrome_106) {
    std::tie(client_end, server_end) = test::MemoryConnPair(ex, opts);
    conn = UClient(client_end, TrustingConfig(pki), id);
  }
  // Ends both sides and waits for a server task, which uses `server`.
  ~Fixture() {
    (void)conn->Close();  // teardown
    (void)server_end->Close();  // teardown
    if (serving_) served_.get_future().wait();
  }
  void StartServe(ServeOptions opts) {
    serving_ = true;
    SpawnFn(ex, [this, opts]() -> Task<void> {
      Task<void> t = Serve(server_end, &server, opts);
      co_await std::move(t);
      served_.set_value();
    });
  }
  // Both handshakes done; the server's tickets are on their way.
  Error Handshake() {
    return BlockOn(ex, [](Fixture* f) -> Task<Error> {
      Task<Error> hs = f->conn->Handshake();
      Task<void> serve = Serve(f->server_end, &f->server, {.handshake_only = true});
      Error err = co_await (std::move(hs) && std::move(serve));
      co_return err;
    }(this));
  }
  // Sends what the server queued, cut after `keep` bytes (all when npos).
  void ServerSend(size_t keep = std::string::npos) {
    pending_ = server.ServerDrain();
    SendPending(keep);
  }
  void SendPending(size_t keep = std::string::npos) {
    size_t n = std::min(keep, pending_.size());
    std::vector<uint8_t> now(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
    Error err = BlockOn(ex, [](net::ConnPtr c, const std::vector<uint8_t>* b) -> Task<Error> {
      IoResult r = co_await c->Write(*b);
      co_return r.err;
    }(server_end, &now));
    EXPECT_FALSE(err) << err.Message();
  }
  IoResult ClientRead(std::span<uint8_t> p) {
    return BlockOn(ex, [](std::shared_ptr<UConn> c, std::span<uint8_t> p) -> Task<IoResult> {
      co_return co_await c->Read(p);
    }(conn, p));
  }
  void ServerWrite(std::string_view s) { SSL_write(server.ssl(), s.data(), static_cast<int>(s.size())); }

 private:
  std::vector<uint8_t> pending_;
  bool serving_ = false;
  std::promise<void> served_;
};

// Every read size, down to one byte per upstream read: the handshake and an
// echo come through whole.
TEST(UConn, EchoAtEveryReadSize) {
  for (size_t max_read : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}}) {
    SCOPED_TRACE(max_read);
    Fixture f({.max_read = max_read});
    std::vector<uint8_t> data = RandomBytes(max_read == 1 ? 20000 : 300000);
    f.StartServe({});
    std::vector<uint8_t> got = BlockOn(f.ex, EchoBoth(f.conn, &data));
    EXPECT_TRUE(got == data) << got.size();
    ConnectionState cs = f.conn->ConnState();
    EXPECT_EQ(cs.Version, kVersionTLS13);
    EXPECT_EQ(cs.NegotiatedProtocol, "h2");
    EXPECT_TRUE(cs.HandshakeComplete);
  }
}

// The server asks for a key update while the client is writing: the answer
// from the read side and the write side's records stay in order.
TEST(UConn, FullDuplexAcrossKeyUpdate) {
  Fixture f;
  std::vector<uint8_t> data = RandomBytes(2 << 20);
  f.StartServe({.key_update_at = 1 << 20});
  std::vector<uint8_t> got = BlockOn(f.ex, EchoBoth(f.conn, &data));
  EXPECT_TRUE(got == data) << got.size();
  // The client answered with its own update, and the server read on with
  // the new keys.
  EXPECT_EQ(f.server.KeyUpdatesReceived(), 1);
}

// A read cut off by its deadline in the middle of a record loses nothing.
TEST(UConn, InterruptedReadKeepsPartialRecord) {
  Fixture f;
  ASSERT_FALSE(f.Handshake());
  f.ServerWrite("hello, world");
  f.ServerSend(10);  // a partial record
  EXPECT_TRUE(f.conn->SetReadDeadline(std::chrono::steady_clock::now() + 30ms).IsNil());
  uint8_t buf[64];
  IoResult r = f.ClientRead(buf);
  EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded)) << r.err.Message();
  EXPECT_TRUE(f.conn->SetReadDeadline({}).IsNil());
  f.SendPending();
  std::string got;
  while (got.size() < 12) {
    r = f.ClientRead(buf);
    ASSERT_FALSE(r.err) << r.err.Message();
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
  EXPECT_EQ(got, "hello, world");
}

// Plaintext not yet read and records not yet decrypted are handed over once.
TEST(UConn, ExposesPendingPlainAndRawInput) {
  Fixture f;
  ASSERT_FALSE(f.Handshake());
  f.ServerWrite("first");
  f.ServerWrite("second");
  f.ServerSend();
  uint8_t two[2];
  IoResult r = f.ClientRead(two);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(std::string(reinterpret_cast<char*>(two), r.n), "fi");
  net::Leftover left = f.conn->TakeLeftover();
  EXPECT_EQ(std::string(left.input.Bytes().begin(), left.input.Bytes().end()), "rst");
  // "second" as one record: header, text, inner type, tag.
  ASSERT_EQ(left.raw.Len(), 5u + 6 + 1 + 16);
  EXPECT_EQ(left.raw.Bytes()[0], 23);
  net::Leftover again = f.conn->TakeLeftover();  // handed over once
  EXPECT_TRUE(again.input.IsNull());
  EXPECT_TRUE(again.raw.IsNull());
}

// How the stream ends decides the error a read reports.
TEST(UConn, Ends) {
  enum class How { kCloseNotify, kEOFAtBoundary, kEOFInRecord };
  struct Case {
    const char* name;
    How how;
    Error want;
  };
  for (const Case& c : {Case{"close_notify", How::kCloseNotify, ErrEOF},
                        Case{"EOF between records", How::kEOFAtBoundary, ErrEOF},
                        Case{"EOF inside a record", How::kEOFInRecord, ErrUnexpectedEOF}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_FALSE(f.Handshake());
    f.ServerWrite("last words");
    if (c.how == How::kCloseNotify) SSL_shutdown(f.server.ssl());
    if (c.how == How::kEOFInRecord) f.ServerWrite("cut");
    std::vector<uint8_t> all = f.server.ServerDrain();
    size_t keep = c.how == How::kEOFInRecord ? all.size() - 4 : all.size();
    {
      // Send the bytes straight, then end the server's side.
      std::vector<uint8_t> now(all.begin(), all.begin() + static_cast<ptrdiff_t>(keep));
      BlockOn(f.ex, [](net::ConnPtr e, const std::vector<uint8_t>* b) -> Task<void> {
        (void)co_await e->Write(*b);  // the client's reads below check what arrived
        EXPECT_TRUE(e->CloseWrite().IsNil());
      }(f.server_end, &now));
    }
    std::string got;
    uint8_t buf[64];
    IoResult r;
    for (int i = 0; i < 10 && !r.err; i++) {
      r = f.ClientRead(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
    EXPECT_EQ(got, "last words");
    EXPECT_TRUE(r.err.Is(c.want)) << r.err.Message();
  }
}

// CloseWrite sends close_notify; the server may still answer.
TEST(UConn, CloseWriteIsAHalfClose) {
  Fixture f;
  ASSERT_FALSE(f.Handshake());
  ASSERT_FALSE(f.conn->CloseWrite());
  bool closed = BlockOn(f.ex, [](Fixture* f) -> Task<bool> {
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < 20 && !f->server.GotCloseNotify(); i++) {
      IoResult r = co_await f->server_end->Read(buf);
      f->server.ServerFeed(std::span(buf).first(r.n));
      uint8_t tmp[16];
      SSL_read(f->server.ssl(), tmp, sizeof(tmp));
      if (r.err) break;
    }
    co_return f->server.GotCloseNotify();
  }(&f));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(BlockOn(f.ex, [](std::shared_ptr<UConn> c) -> Task<Error> {
                const uint8_t x[1] = {1};
                IoResult r = co_await c->Write(x);
                co_return r.err;
              }(f.conn)));
  f.ServerWrite("still here");
  f.ServerSend();
  uint8_t buf[32];
  IoResult r = f.ClientRead(buf);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "still here");
}

// A context that ends first fails the handshake for good and leaves the
// upstream open for its owner.
TEST(UConn, HandshakeBoundByContext) {
  Fixture f;
  auto [errs, wrote] = BlockOn(f.ex, [](Fixture* f) -> Task<std::pair<std::vector<Error>, Error>> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
    std::vector<Error> errs;
    errs.push_back(co_await f->conn->HandshakeContext(ctx));
    errs.push_back(co_await f->conn->Handshake());
    uint8_t buf[1];
    IoResult r = co_await f->conn->Read(buf);
    errs.push_back(r.err);
    cancel();
    const uint8_t x[1] = {0};
    IoResult w = co_await f->client_end->Write(x);
    co_return std::make_pair(errs, w.err);
  }(&f));
  for (const Error& e : errs) EXPECT_TRUE(e.Is(ErrContextDeadlineExceeded)) << e.Message();
  EXPECT_FALSE(wrote) << wrote.Message();
}

// The WebSocket handshake offers exactly "http/1.1", padding recomputed.
TEST(UConn, WebsocketHandshakeForcesHTTP11) {
  Fixture f;
  f.StartServe({});
  Error err = BlockOn(f.ex, [](std::shared_ptr<UConn> c) -> Task<Error> {
    co_return co_await c->WebsocketHandshake();
  }(f.conn));
  ASSERT_FALSE(err) << err.Message();
  auto hello = ParseClientHello(f.conn->State().Hello.Raw);
  ASSERT_TRUE(hello);
  const Extension* alpn = hello->Find(kExtALPN);
  ASSERT_NE(alpn, nullptr);
  EXPECT_EQ(ParseALPNBody(alpn->Data), std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(f.conn->State().Hello.Raw.size(), 512u);
  EXPECT_EQ(f.conn->ConnState().NegotiatedProtocol, "http/1.1");
}

}  // namespace
}  // namespace core::tls::uclient
