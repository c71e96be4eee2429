/*
 * Checks the WebSocket transport from the frame codec up to a live handshake. The codec and
 * handshake pieces are tested as plain functions. The connection tests run over a scripted stream
 * or an unbuffered pipe, and what the client wrote is taken apart again by TakeClientFrame, which
 * uses the parser under test. ServerFrame builds the peer's side. The early data and bad status
 * tests, except the one that closes before dialling, use WsServer on loopback; it sends early data
 * back as the encoded text, undecoded, so a test can tell which bytes travelled in the handshake
 * and which in frames.
 */
#include "core/transport/vmess/websocket.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/common/net/full_reader.h"
#include "core/common/net/pipe.h"
#include "core/common/net/tcp_conn.h"
#include "core/common/net/websocket_mask.h"
#include "core/testing/loopback.h"
#include "core/testing/script_conn.h"
#include "core/testing/bytes.h"

namespace core::transport::vmess {
namespace {

using namespace std::chrono_literals;
using test::ScriptConn;

// Turns bytes into text for comparing; the overload brought in by the using declaration below goes
// the other way, so Bytes converts in both directions.
std::string Bytes(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
using core::test::Bytes;

// A server frame (unmasked) with the length in its shortest form.
std::string ServerFrame(uint8_t first, std::string_view payload) {
  // The first byte is passed whole, FIN bit and opcode together, so callers can build fragments:
  // 0x02 starts a binary message, 0x80 ends it.
  std::string f(1, static_cast<char>(first));
  const size_t n = payload.size();
  // Codes 126 and 127 announce a 16-bit or 64-bit big-endian length. 300 becomes 126, 0x01, 0x2c;
  // 70000 becomes 127, five zero bytes, then 0x01, 0x11, 0x70. The top bit of the length byte
  // stays clear, which marks the frame as unmasked.
  if (n <= 125) {
    f += static_cast<char>(n);
  } else if (n <= 65535) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int k = 0; k < 8; ++k) f += static_cast<char>((uint64_t{n} >> (56 - 8 * k)) & 0xff);
  }
  return f + std::string(payload);
}

// Takes one client frame off the front of `wire`: checks the mask bit and
// unmasks the payload.
struct ClientFrame {
  uint8_t first = 0;
  std::string payload;
};
// Returns nullopt and leaves wire untouched when the frame is incomplete, refused by the parser or
// unmasked. A caller that is still receiving can therefore append more bytes and try again.
std::optional<ClientFrame> TakeClientFrame(std::string& wire) {
  WebsocketHeaderParse h = ParseWebsocketFrameHeader(Bytes(wire));
  // need is compared first because the header fields describe a frame only once the whole header
  // is there.
  if (h.need > wire.size() || h.err || !h.header.masked) return std::nullopt;
  if (wire.size() < h.need + h.header.length) return std::nullopt;
  ClientFrame f;
  f.first = static_cast<uint8_t>(wire[0]);
  // The payload is copied out because unmasking works in place; XOR with the same key both masks
  // and unmasks.
  std::string p = wire.substr(h.need, h.header.length);
  net::MaskWebSocket(h.header.key, {reinterpret_cast<uint8_t*>(p.data()), p.size()});
  f.payload = std::move(p);
  // Header and payload go together so the next frame starts at offset 0: a masked pong with "hi"
  // takes 6 + 2 = 8 bytes.
  wire.erase(0, h.need + h.header.length);
  return f;
}

// Covers both sides of each change of length form: 125 to 126 and 65535 to 65536. The second byte
// is the mask bit 0x80 plus the length code, so 125 gives 0xfd, the 16-bit form 0xfe and the
// 64-bit form 0xff.
TEST(WebsocketFrame, ClientHeaders) {
  struct Case {
    uint64_t n;
    std::string head;  // header without the masking key
  };
  // The explicit sizes are needed because several heads contain zero bytes, at which a plain
  // string literal conversion would stop.
  const Case cases[] = {
      {0, std::string("\x82\x80", 2)},
      {125, std::string("\x82\xfd", 2)},
      {126, std::string("\x82\xfe\x00\x7e", 4)},
      {65535, std::string("\x82\xfe\xff\xff", 4)},
      {65536, std::string("\x82\xff\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const size_t len = WebsocketHeaderLen(c.n);
    // The 4 extra bytes are the masking key, which ends the header.
    EXPECT_EQ(len, c.head.size() + 4);
    std::vector<uint8_t> out(len);
    PutWebsocketHeader(out, 2, c.n, 0x44332211);
    EXPECT_EQ(Bytes(std::span(out).first(c.head.size())), c.head);
    // Least significant byte first: 0x44332211 is written as 11 22 33 44, unlike the big-endian
    // length before it.
    EXPECT_EQ(Bytes(std::span(out).last(4)), "\x11\x22\x33\x44");
    // The parser reads back what the writer wrote, also from a prefix.
    for (size_t cut = 0; cut < len; ++cut) EXPECT_GT(ParseWebsocketFrameHeader(std::span(out).first(cut)).need, cut);
    WebsocketHeaderParse p = ParseWebsocketFrameHeader(out);
    ASSERT_FALSE(p.err);
    EXPECT_EQ(p.need, len);
    EXPECT_EQ(p.header.length, c.n);
    EXPECT_TRUE(p.header.masked && p.header.fin);
    EXPECT_EQ(p.header.key, 0x44332211u);
  }
}

// One broken framing rule per entry. In the long ping, 0x7e is length code 126, so the length
// comes from the next two bytes, 0x0080 = 128. In the fragmented ping, 0x09 is 0x89 with the FIN
// bit clear.
TEST(WebsocketFrame, RefusedHeaders) {
  const std::string bad[] = {
      std::string("\xc2\x01", 2),  // RSV1 without an extension
      std::string("\x89\x7e\x00\x80", 4),  // a ping longer than 125
      std::string("\x09\x01", 2),  // a fragmented ping
      std::string("\x83\x00", 2),  // opcode 3
  };
  for (const std::string& b : bad) EXPECT_TRUE(ParseWebsocketFrameHeader(Bytes(b)).err) << b.size();
}

// The peer's data frames (fragmented, text and binary, 7- and 16-bit
// lengths) with a ping and a pong between them are one byte stream, however
// the bytes arrive; the ping is answered with a masked pong.
TEST(WebsocketConn, ReadsMessagesAsOneStream) {
  const std::string a(10, 'a'), b(300, 'b'), c(20, 'c');
  // The control frames sit between the fragments of one message, where RFC 6455 allows them, and
  // must not end up in the data. The data adds up to 10 + 300 + 20 = 330 bytes; 0x03e8 in the
  // close frame is status 1000.
  const std::string input = ServerFrame(0x02, a) + ServerFrame(0x89, "hi") + ServerFrame(0x80, b) +
                            ServerFrame(0x8a, "") + ServerFrame(0x81, c) + ServerFrame(0x88, "\x03\xe8");
  test::ForEachDelivery(input, [&](const test::Delivery& d) {
    asio::io_context io;
    auto script = test::ScriptFor(io.get_executor(), d);
    net::ConnPtr ws = NewWebsocketConn(script, {});
    std::string got;
    Error end;
    test::RunOn(io, [&]() -> Task<void> {
      // Smaller than the 300-byte fragment, so one frame has to be handed out over several reads.
      std::vector<uint8_t> buf(64);
      // The bound ends the test if Read keeps returning without data or an error.
      for (int i = 0; i < 10000; ++i) {
        IoResult r = co_await ws->Read(buf);
        // Appended before the error is looked at, so bytes returned along with an error still
        // count.
        got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
        if (r.err) {
          end = r.err;
          break;
        }
      }
    }());
    if (d.complete) {
      EXPECT_EQ(got, a + b + c);
      EXPECT_TRUE(end.Is(ErrEOF)) << end.Message();  // the close frame, status 1000
      std::string wire = script->Written();
      // The pong comes before the close reply because the replies follow the order of the frames
      // read. TakeClientFrame yields masked frames only, so getting one also proves the masking.
      std::optional<ClientFrame> pong = TakeClientFrame(wire);
      ASSERT_TRUE(pong);
      EXPECT_EQ(pong->first, 0x8a);
      EXPECT_EQ(pong->payload, "hi");
      std::optional<ClientFrame> close = TakeClientFrame(wire);
      ASSERT_TRUE(close);
      EXPECT_EQ(close->first, 0x88);
      // The reply carries the peer's own status back.
      EXPECT_EQ(close->payload, "\x03\xe8");
    } else {
      // When the delivery breaks off early, the reader must end with an error, and what it
      // returned so far must be an unaltered beginning of the data.
      EXPECT_TRUE(end);
      EXPECT_TRUE((a + b + c).starts_with(got));
    }
  });
}

TEST(WebsocketConn, LongFrameAndCloseStatus) {
  // Above 65535, so the frame uses the 64-bit length, and the 8192-byte buffer makes the reader
  // come back to it many times.
  const std::string big(70000, 'x');
  asio::io_context io;
  auto script = ScriptConn::New(io.get_executor());
  script->Data(ServerFrame(0x82, big)).Data(ServerFrame(0x88, "\x03\xf1going"));
  net::ConnPtr ws = NewWebsocketConn(script, {});
  std::string got;
  Error end;
  test::RunOn(io, [&]() -> Task<void> {
    std::vector<uint8_t> buf(8192);
    for (;;) {
      IoResult r = co_await ws->Read(buf);
      got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      if (r.err) {
        end = r.err;
        break;
      }
    }
  }());
  EXPECT_EQ(got, big);
  // Unlike status 1000, which reads as ErrEOF, status 1009 (0x03f1) surfaces as an error with the
  // code and the peer's reason.
  EXPECT_EQ(end.Message(), "websocket: close 1009 going");
}

// Write and WriteBuffer put each call into one masked binary frame; with
// room in front, WriteBuffer frames the buffer in place.
TEST(WebsocketConn, WritesMaskedFrames) {
  asio::io_context io;
  auto script = ScriptConn::New(io.get_executor());
  net::ConnPtr ws = NewWebsocketConn(script, {});
  EXPECT_EQ(ws->FrontHeadroom(), kWebsocketFrontHeadroom);
  // One size for each header length: 6, 8 and 14 bytes.
  const std::string sizes[] = {std::string(125, '1'), std::string(126, '2'), std::string(65536, '3')};
  test::RunOn(io, [&]() -> Task<void> {
    for (const std::string& s : sizes) {
      IoResult w = co_await ws->Write(Bytes(s));
      EXPECT_FALSE(w.err);
      EXPECT_EQ(w.n, s.size());
      // Reserves the front room FrontHeadroom asks for, so even the 14-byte header fits before the
      // data.
      pool::Buffer b = pool::Buffer::New(s.size() + 64, kWebsocketFrontHeadroom);
      b.Write(Bytes(s));
      Error e = co_await ws->WriteBuffer(std::move(b));
      EXPECT_FALSE(e);
      // Without room in front the buffer is copied.
      Error e2 = co_await ws->WriteBuffer(pool::Buffer::Of(Bytes(s)));
      EXPECT_FALSE(e2);
    }
  }());
  std::string wire = script->Written();
  for (const std::string& s : sizes) {
    // k follows the order of the calls above: 0 is Write, 1 the buffer with front room, 2 the
    // buffer without it.
    for (int k = 0; k < 3; ++k) {
      // Write may cut a long span into several frames; WriteBuffer sends one.
      std::string payload;
      while (payload.size() < s.size()) {
        std::optional<ClientFrame> f = TakeClientFrame(wire);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->first, 0x82);
        payload += f->payload;
        // The exact frame size is required just for the two WriteBuffer calls; Write is judged by
        // the joined payload.
        if (k > 0) {
          EXPECT_EQ(f->payload.size(), s.size());
        }
      }
      EXPECT_TRUE(payload == s) << s.size() << " " << k;
    }
  }
  // A leftover byte would mean an extra frame or a wrong length.
  EXPECT_TRUE(wire.empty());
}

TEST(WebsocketConn, CloseSendsCloseFrameThenClosesTheStream) {
  asio::io_context io;
  auto script = ScriptConn::New(io.get_executor());
  script->Hold();
  net::ConnPtr ws = NewWebsocketConn(script, {});
  test::RunOn(io, [&]() -> Task<void> {
    EXPECT_FALSE(ws->Close());
    // Close is not awaited, so the close frame and the closing below may finish after it returns.
    // The timer waits let the event loop run that work, for at most 100 x 10 ms = 1 second.
    for (int i = 0; i < 100 && !script->Closed(); ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_TRUE(script->Closed());
  std::string wire = script->Written();
  std::optional<ClientFrame> f = TakeClientFrame(wire);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, 0x88);
  EXPECT_EQ(f->payload, "\x03\xe8");
}

// A write under way when the connection closes (Close, or AsyncClose): the
// close frame follows its last frame, then the stream below closes.
TEST(WebsocketConn, CloseWaitsForTheWriteUnderWay) {
  using namespace asio::experimental::awaitable_operators;
  const std::string data(200000, 'd');
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "AsyncClose" : "Close");
    asio::io_context io;
    // Declared outside the coroutine so the results can be checked after the event loop has ended.
    IoResult w;
    Error c;
    std::string wire;
    Error end;
    test::RunOn(io, [&]() -> Task<void> {
      // A pipe has no buffer: the write waits for the reader.
      auto [up, peer] = net::Pipe(co_await asio::this_coro::executor);
      (void)peer->SetDeadline(std::chrono::steady_clock::now() + 10s);  // bounds a hang
      net::ConnPtr ws = NewWebsocketConn(up, {});
      // The coroutine lambdas take what they use as parameters, which are kept in the coroutine
      // frame; captures would live in the lambda object instead. The pointers are to locals that
      // outlive RunOn.
      auto writer = [](net::ConnPtr ws, const std::string* d) -> Task<IoResult> {
        co_return co_await ws->Write(Bytes(*d));
      };
      // Starts once the writer waits for the pipe.
      auto closer = [](net::ConnPtr ws, bool async) -> Task<Error> {
        if (async) co_return co_await ws->AsyncClose();
        co_return ws->Close();
      };
      // Reads until an error, so its result shows how the stream below ended: ErrEOF means it was
      // closed after the last frame.
      auto drain = [](net::ConnPtr c, std::string* out) -> Task<Error> {
        std::vector<uint8_t> buf(65536);
        for (;;) {
          IoResult r = co_await c->Read(buf);
          out->append(reinterpret_cast<const char*>(buf.data()), r.n);
          if (r.err) co_return r.err;
        }
      };
      // Waits for the three together. Failures come back as values, not exceptions, so one failing
      // part does not cancel the others.
      std::tie(w, c, end) = co_await (writer(ws, &data) && closer(ws, async) && drain(peer, &wire));
    }());
    EXPECT_EQ(w.n, data.size());
    EXPECT_FALSE(w.err) << w.err.Message();
    EXPECT_FALSE(c) << c.Message();
    EXPECT_TRUE(end.Is(ErrEOF)) << end.Message();
    std::string payload;
    // Lives outside the loop because the first frame that is not binary ends it and is then
    // checked as the close frame.
    std::optional<ClientFrame> f;
    while ((f = TakeClientFrame(wire)) && f->first == 0x82) payload += f->payload;
    EXPECT_TRUE(payload == data) << payload.size() << " of " << data.size();
    ASSERT_TRUE(f) << "no close frame";
    EXPECT_EQ(f->first, 0x88);
    EXPECT_EQ(f->payload, "\x03\xe8");
    EXPECT_TRUE(wire.empty());
  }
}

// AsyncClose tries both steps and returns both errors.
TEST(WebsocketConn, AsyncCloseReturnsTheStepsErrors) {
  asio::io_context io;
  auto script = ScriptConn::New(io.get_executor());
  script->FailWritesAfter(0, ErrClosed);
  net::ConnPtr ws = NewWebsocketConn(script, {});
  Error err;
  test::RunOn(io, [&]() -> Task<void> { err = co_await ws->AsyncClose(); }());
  // The message holds the failed write of the close frame; the check below it shows that this
  // failure does not keep the stream from being closed.
  EXPECT_EQ(err.Message(), "failed to close connection: " + ErrClosed.Message());
  EXPECT_TRUE(script->Closed());
}

TEST(WebsocketConfig, EarlyDataFromPath) {
  struct Case {
    std::string path;
    std::string want_path;
    int64_t want_max;
    std::string want_header;
  };
  // The second case shows the rest of the query sorted by key once ed is gone: b, ed, a becomes a,
  // b. The last shows that escapes survive: %2F in the path and %26 in a value come out as they
  // went in. Where ed is unusable, the fields keep their defaults.
  const Case cases[] = {
      {"/ray?ed=2048", "/ray", 2048, "Sec-WebSocket-Protocol"},
      {"/ray?b=2&ed=10&a=x+y", "/ray?a=x+y&b=2", 10, "Sec-WebSocket-Protocol"},
      {"/ray?ed=abc", "/ray?ed=abc", 0, ""},
      {"/ray?ed=", "/ray?ed=", 0, ""},
      {"/ray", "/ray", 0, ""},
      {"/a%2Fb?ed=5&z=%26", "/a%2Fb?z=%26", 5, "Sec-WebSocket-Protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    WebsocketConfig cfg;
    cfg.Path = c.path;
    ApplyEarlyDataPath(cfg);
    EXPECT_EQ(cfg.Path, c.want_path);
    EXPECT_EQ(cfg.MaxEarlyData, c.want_max);
    EXPECT_EQ(cfg.EarlyDataHeaderName, c.want_header);
  }
}

TEST(WebsocketConfig, RequestForms) {
  struct Case {
    std::string name;
    WebsocketConfig cfg;
    std::string early;
    std::string start;       // request line and Host
    std::string want_field;  // a header line that must be there ("" for none)
  };
  WebsocketConfig base;
  base.Host = "example.com";
  base.Port = "443";
  base.Path = "/ray?x=1";
  std::vector<Case> cases;
  cases.push_back({"header form", base, "QUJD", "GET /ray?x=1 HTTP/1.1\r\nHost: example.com:443\r\n",
                   "Sec-Websocket-Protocol: QUJD\r\n"});
  // back() edits the copy inside the case just added, so base stays the same for later cases. The
  // lower-case name is written out in canonical form, as the expected field shows.
  cases.back().cfg.EarlyDataHeaderName = "sec-websocket-protocol";
  // With no header name set, the text goes between path and query: /ray + QUJD + ?x=1.
  cases.push_back({"path form", base, "QUJD", "GET /rayQUJD?x=1 HTTP/1.1\r\nHost: example.com:443\r\n", ""});
  // The colon stays even though the port is empty.
  cases.push_back({"empty port", base, "", "GET /ray?x=1 HTTP/1.1\r\nHost: example.com:\r\n", ""});
  cases.back().cfg.Port = "";
  cases.push_back({"IPv6", base, "", "GET /ray?x=1 HTTP/1.1\r\nHost: [::1]:443\r\n", ""});
  cases.back().cfg.Host = "::1";
  // A configured host header, matched without regard to case, replaces host and port, and just the
  // first value of each header is sent.
  cases.push_back({"Host header", base, "", "GET /ray?x=1 HTTP/1.1\r\nHost: cdn.example\r\n", "X-Token: a\r\n"});
  cases.back().cfg.Headers = {{"host", {"cdn.example", "other"}}, {"x-token", {"a", "b"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<http::Request> req = BuildWebsocketRequest(c.cfg, c.early, "dGhlIHNhbXBsZSBub25jZQ==");
    ASSERT_TRUE(req.ok()) << req.error().Message();
    Result<std::string> wire = http::SerializeRequest(*req);
    ASSERT_TRUE(wire.ok());
    EXPECT_TRUE(wire->starts_with(c.start)) << *wire;
    if (!c.want_field.empty()) {
      EXPECT_NE(wire->find(c.want_field), std::string::npos) << *wire;
    }
    EXPECT_NE(wire->find("Upgrade: websocket\r\n"), std::string::npos);
    EXPECT_NE(wire->find("Sec-Websocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), std::string::npos);
    EXPECT_NE(wire->find("Sec-Websocket-Version: 13\r\n"), std::string::npos);
  }
  // The space makes the URL unparsable; the error must quote the path it was given.
  WebsocketConfig bad = base;
  bad.Path = "/a b";
  Result<http::Request> req = BuildWebsocketRequest(bad, "", "k");
  ASSERT_FALSE(req.ok());
  EXPECT_TRUE(req.error().Message().starts_with("parse url /a b error: ")) << req.error().Message();
  // RFC 6455's example.
  EXPECT_EQ(WebsocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The bits of fb ff split into 62, 63 and 60, which base64url writes as "-", "_" and "8".
  // Standard base64 would give "+/8=".
  EXPECT_EQ(EncodeEarlyData(Bytes("\xfb\xff")), "-_8");
}

// A WebSocket server of the test's own: records the opening request,
// answers it, then echoes the payload of every binary frame.
struct WsServer {
  // Guards heads, which Serve appends to while a test may be reading it through Heads().
  std::mutex mu;
  std::vector<std::string> heads;
  // A value that does not start with 101 makes Serve answer and then drop the connection. Set it,
  // like path_prefix, before a client connects.
  std::string status = "101 Switching Protocols";
  std::string path_prefix;  // set: the rest of the request path is echoed as early data
  // Declared last so the members Serve uses are built before it and destroyed after it. The lambda
  // holds this, so a WsServer must stay where it was created.
  test::AcceptServer server{[this](net::ConnPtr c) -> Task<void> { co_await Serve(c); }};

  Task<void> Serve(net::ConnPtr c) {
    std::string in;
    std::vector<uint8_t> buf(65536);
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      IoResult r = co_await c->Read(buf);
      if (r.err) co_return;
      in.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    }
    std::string head = in.substr(0, end + 4);
    // What remains may already be the client's first frames, so it is kept for the echo loop.
    in.erase(0, end + 4);
    {
      std::lock_guard lk(mu);
      heads.push_back(head);
    }
    std::string key;
    if (size_t k = head.find("Sec-Websocket-Key: "); k != std::string::npos) {
      // 19 is the length of "Sec-Websocket-Key: ". The search is case-sensitive and relies on the
      // canonical spelling the client sends.
      key = head.substr(k + 19, head.find("\r\n", k) - k - 19);
    }
    std::string resp = "HTTP/1.1 " + status + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                       WebsocketAccept(key) + "\r\n\r\n";
    IoResult w = co_await c->Write(Bytes(resp));
    if (w.err || !status.starts_with("101")) co_return;
    // Early data, when there is some, comes back first.
    std::string early;
    if (size_t p = head.find("Sec-Websocket-Protocol: "); p != std::string::npos) {
      early = head.substr(p + 24, head.find("\r\n", p) - p - 24);
    } else if (!path_prefix.empty() && head.starts_with("GET " + path_prefix)) {
      // Skips "GET " (4) and the prefix, then runs to the space after the path. With prefix /ws,
      // "GET /wsaGk HTTP/1.1" has that space at 10, so 10 - 4 - 3 = 3 characters are taken: aGk.
      early = head.substr(4 + path_prefix.size(), head.find(' ', 4) - 4 - path_prefix.size());
    }
    if (!early.empty()) {
      std::string frame = ServerFrame(0x82, early);
      IoResult e = co_await c->Write(Bytes(frame));
      if (e.err) co_return;
    }
    for (;;) {
      // Frames already buffered are answered before the next read; otherwise both sides could wait
      // for each other.
      while (std::optional<ClientFrame> f = TakeClientFrame(in)) {
        std::string frame = ServerFrame(0x82, f->payload);
        IoResult e = co_await c->Write(Bytes(frame));
        if (e.err) co_return;
      }
      IoResult r = co_await c->Read(buf);
      if (r.err) co_return;
      in.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    }
  }
  std::vector<std::string> Heads() {
    std::lock_guard lk(mu);
    return heads;
  }
};

// ed=2048 in the path: nothing is dialled at creation; the first write of
// 3000 bytes carries 2048 of them in Sec-WebSocket-Protocol and the other
// 952 in a frame, and the URL has no query left.
TEST(WebsocketEarlyData, HeaderFormThroughTheHandshake) {
  WsServer srv;
  std::string first(3000, '\0');
  // As 7 is odd, the pattern repeats only after 256 bytes, so a piece that is slightly shifted
  // does not compare equal.
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 7);
  std::string got;
  asio::io_context io;
  test::RunOn(io, [&]() -> Task<void> {
    Result<net::ConnPtr> raw = co_await core::test::DialLoopback(srv.server.Port());
    EXPECT_TRUE(raw.ok());
    // A coroutine cannot use the plain return inside ASSERT_TRUE, hence the EXPECT followed by
    // co_return.
    if (!raw.ok()) co_return;
    WebsocketConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = std::to_string(srv.server.Port());
    cfg.Path = "/ray?ed=2048";
    Result<net::ConnPtr> ws = co_await StreamWebsocketConn(Context::Background(), *raw, cfg);
    EXPECT_TRUE(ws.ok());
    if (!ws.ok()) co_return;
    EXPECT_TRUE(net::NeedHandshake(*ws));
    EXPECT_TRUE(srv.Heads().empty());
    IoResult w = co_await (*ws)->Write(Bytes(first));
    EXPECT_FALSE(w.err) << w.err.Message();
    // The count covers the caller's 3000 bytes, including those that went into the handshake.
    EXPECT_EQ(w.n, first.size());
    EXPECT_FALSE(net::NeedHandshake(*ws));
    (void)(*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    std::vector<uint8_t> buf(8192);
    // 2048 bytes encode to 682 x 4 + 3 = 2731 characters, so the loop waits for 2731 + 952 = 3683
    // bytes.
    while (got.size() < EncodeEarlyData(Bytes(first).first(2048)).size() + 952) {
      IoResult r = co_await (*ws)->Read(buf);
      if (r.err) break;
      got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    }
    (void)(*ws)->Close();
  }());
  ASSERT_EQ(srv.Heads().size(), 1u);
  const std::string head = srv.Heads()[0];
  EXPECT_TRUE(head.starts_with("GET /ray HTTP/1.1\r\n")) << head;
  const std::string early = EncodeEarlyData(Bytes(first).first(2048));
  EXPECT_NE(head.find("Sec-Websocket-Protocol: " + early + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(got, early + first.substr(2048));
}

// MaxEarlyData without a header name: the text follows the path; a write
// shorter than the limit goes out whole in the handshake.
TEST(WebsocketEarlyData, PathFormAndReaderWaitsForTheDial) {
  WsServer srv;
  srv.path_prefix = "/ws";
  const std::string first = "hello, early";
  std::string got;
  asio::io_context io;
  test::RunOn(io, [&]() -> Task<void> {
    Result<net::ConnPtr> raw = co_await core::test::DialLoopback(srv.server.Port());
    if (!raw.ok()) co_return;
    WebsocketConfig cfg;
    cfg.Host = "127.0.0.1";
    // Appears in the Host line alone; the stream is already connected, so the number need not
    // match the real port.
    cfg.Port = "1";
    cfg.Path = "/ws";
    cfg.MaxEarlyData = 1024;
    Result<net::ConnPtr> ws = co_await StreamWebsocketConn(Context::Background(), *raw, cfg);
    if (!ws.ok()) co_return;
    net::ConnPtr c = *ws;
    // The reader comes first and waits for the writer's dial.
    auto reader = [](net::ConnPtr c, std::string* out) -> Task<void> {
      std::vector<uint8_t> buf(256);
      (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
      IoResult r = co_await c->Read(buf);
      out->append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    };
    auto writer = [](net::ConnPtr c, std::string_view data) -> Task<void> {
      // The delay lets the reader start first and wait on a connection that has not shaken hands
      // yet.
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(asio::use_awaitable);
      IoResult w = co_await c->Write(Bytes(data));
      EXPECT_FALSE(w.err);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (reader(c, &got) && writer(c, first));
    (void)c->Close();
  }());
  ASSERT_EQ(srv.Heads().size(), 1u);
  EXPECT_TRUE(srv.Heads()[0].starts_with("GET /ws" + EncodeEarlyData(Bytes(first)) + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n"))
      << srv.Heads()[0];
  // All 12 bytes fit under the limit of 1024, so the echo is their 16-character encoding and
  // nothing else.
  EXPECT_EQ(got, EncodeEarlyData(Bytes(first)));
}

TEST(WebsocketEarlyData, CloseWakesAWaitingReader) {
  asio::io_context io;
  auto script = ScriptConn::New(io.get_executor());
  script->Hold();
  Error read_err;
  test::RunOn(io, [&]() -> Task<void> {
    WebsocketConfig cfg;
    cfg.Host = "h";
    cfg.Port = "80";
    // ed=10 puts the handshake off until a first write, which never succeeds here, so the reader
    // has nothing to wait for but the close.
    cfg.Path = "/?ed=10";
    Result<net::ConnPtr> ws = co_await StreamWebsocketConn(Context::Background(), script, cfg);
    if (!ws.ok()) co_return;
    net::ConnPtr c = *ws;
    auto reader = [](net::ConnPtr c, Error* out) -> Task<void> {
      uint8_t b[8];
      IoResult r = co_await c->Read(b);
      *out = r.err;
    };
    auto closer = [](net::ConnPtr c) -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      (void)c->Close();
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (reader(c, &read_err) && closer(c));
    // A write after the close must fail instead of starting the postponed handshake.
    uint8_t b[1] = {0};
    IoResult w = co_await c->Write(b);
    EXPECT_TRUE(w.err.Is(ErrClosed));
  }());
  EXPECT_TRUE(read_err.Is(ErrUnexpectedEOF)) << read_err.Message();
  EXPECT_TRUE(script->Closed());
  // Neither a request nor a close frame goes out, as the WebSocket was never opened.
  EXPECT_EQ(script->Written(), "");
}

TEST(WebsocketDial, BadStatusIsTheError) {
  WsServer srv;
  srv.status = "403 Forbidden";
  Error err;
  asio::io_context io;
  test::RunOn(io, [&]() -> Task<void> {
    Result<net::ConnPtr> raw = co_await core::test::DialLoopback(srv.server.Port());
    if (!raw.ok()) co_return;
    WebsocketConfig cfg;
    cfg.Host = "127.0.0.1";
    // Differs from the port actually dialled, which shows that the address in the error comes from
    // the configuration.
    cfg.Port = "8080";
    cfg.Path = "/";
    // No early data is configured, so the handshake runs inside this call and the refusal is its
    // result. The raw stream remains the caller's to close.
    Result<net::ConnPtr> ws = co_await StreamWebsocketConn(Context::Background(), *raw, cfg);
    if (!ws.ok()) err = ws.error();
    (void)(*raw)->Close();
  }());
  EXPECT_EQ(err.Message(), "dial 127.0.0.1:8080 error: 403 Forbidden");
}

}  // namespace
}  // namespace core::transport::vmess
