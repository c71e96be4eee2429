#include "core/transport/vless/vision/vision.h"

#include <gtest/gtest.h>

#include "core/common/runtime.h"
#include "core/component/tls/config.h"
#include "core/testing/script_conn.h"
#include "core/testing/bytes.h"

namespace core::transport::vless::vision {
namespace {

using test::ScriptConn;

const std::array<uint8_t, 16> kUUID = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                       0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
using core::test::Bytes;
std::string U16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// A TLS record: type, version 03 03, length, body.
std::string Record(uint8_t type, const std::string& body, uint8_t minor = 3) {
  return std::string{static_cast<char>(type), 3, static_cast<char>(minor)} + U16(body.size()) + body;
}
std::string AppData(size_t n, char fill = 'a') { return Record(0x17, std::string(n, fill)); }
// A ClientHello record of `total` bytes in a 03 01 record (as browsers send).
std::string ClientHello(size_t total = 517) {
  std::string body(total - 5, '\x00');
  body[0] = 1;
  return Record(0x16, body, 1);
}
// A ServerHello record with a 32-byte session id and the given suite; TLS 1.3
// when it carries supported_versions 0x0304.
std::string ServerHello(uint16_t cipher, bool tls13) {
  std::string hs;
  hs += std::string("\x03\x03", 2) + std::string(32, 'r');  // version, random
  hs += '\x20' + std::string(32, 's');                      // session id
  hs += U16(cipher) + '\x00';                               // suite, compression
  std::string ext = tls13 ? std::string("\x00\x2b\x00\x02\x03\x04", 6) : std::string("\xff\x01\x00\x01\x00", 5);
  hs += U16(ext.size()) + ext;
  std::string msg = std::string("\x02", 1) + '\x00' + U16(hs.size()) + hs;
  return Record(0x16, msg);
}
// One server frame.
std::string Frame(uint8_t cmd, const std::string& content, size_t padding, bool uuid) {
  return (uuid ? Str(kUUID) : "") + static_cast<char>(cmd) + U16(content.size()) + U16(padding) + content +
         std::string(padding, 'P');
}

struct ParsedFrame {
  int cmd;
  std::string content;
  size_t padding;
};
// Splits what the client wrote into frames (the first with the UUID) and the
// unframed rest after a frame with command 1 or 2.
std::vector<ParsedFrame> ParseFrames(const std::string& w, std::string* rest = nullptr) {
  std::vector<ParsedFrame> out;
  size_t o = 0;
  bool first = true;
  while (o < w.size()) {
    if (first) {
      EXPECT_EQ(w.substr(0, 16), Str(kUUID));
      o += 16;
      first = false;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(w.data()) + o;
    ParsedFrame f{p[0], "", size_t{p[3]} << 8 | p[4]};
    const size_t len = size_t{p[1]} << 8 | p[2];
    f.content = w.substr(o + 5, len);
    EXPECT_EQ(w.substr(o + 5 + len, f.padding), std::string(f.padding, '\0'));
    o += 5 + len + f.padding;
    out.push_back(f);
    if (f.cmd != 0) break;
  }
  if (rest) *rest = w.substr(std::min(o, w.size()));
  return out;
}

// The TLS layer below VLESS: a scripted stream with buffers to hand over.
class FakeTLS final : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConn;
  net::Leftover TakeLeftover() override {
    taken++;
    return std::move(leftover);
  }
  // Bounded: a reader that spins on empty reads fails instead of hanging.
  Task<IoResult> Read(std::span<uint8_t> p) override {
    if (++reads > 100000) co_return IoResult{0, Error::New("reader spins")};
    IoResult r = co_await up_->Read(p);
    co_return r;
  }
  net::Leftover leftover;
  int taken = 0;
  int reads = 0;
};

struct Rig {
  std::shared_ptr<ScriptConn> tls_script, raw;
  std::shared_ptr<FakeTLS> tls;
  std::shared_ptr<Conn> conn;
  Rig(const Executor& ex, uint16_t version = tls::VersionTLS13) {
    tls_script = ScriptConn::New(ex);
    raw = ScriptConn::New(ex);
    tls = std::make_shared<FakeTLS>(tls_script);
    conn = std::make_shared<Conn>(tls, TLSLayer{tls, raw, [version] { return version; }}, kUUID);
  }
  Task<Error> Write(const std::string& s) {
    IoResult r = co_await conn->Write(Bytes(s));
    co_return r.err;
  }
  // Reads until `n` bytes or an error.
  Task<std::string> ReadN(size_t n) {
    std::string out;
    std::array<uint8_t, 4096> buf;
    while (out.size() < n) {
      IoResult r = co_await conn->Read(buf);
      out += Str(std::span(buf).first(r.n));
      if (r.err) break;
    }
    co_return out;
  }
};

TEST(Vision, PaddingLengths) {
  EXPECT_EQ(PaddingLen(900, true), 0u);
  EXPECT_EQ(PaddingLen(900, false), 0u);
  for (int i = 0; i < 2000; i++) {
    const size_t l = PaddingLen(899, true);
    EXPECT_GE(l, 1u);
    EXPECT_LE(l, 500u);
    EXPECT_LE(PaddingLen(10, false), 255u);
    const size_t big = PaddingLen(0, true);
    EXPECT_GE(big, 900u);
    EXPECT_LE(big, 1399u);
  }
}

// The first frame of each write carries the UUID once; an empty first write
// still sends it with short padding; a ClientHello gets long padding.
TEST(Vision, FirstWrite) {
  for (int i = 0; i < 50; i++) {
    BlockOn([&]() -> Task<void> {
      Rig s(co_await asio::this_coro::executor);
      EXPECT_EQ(s.conn->FrontHeadroom(), kHeaderWithUUID);
      EXPECT_TRUE(net::NeedHandshake(s.conn));
      Error err = co_await s.Write("");
      EXPECT_FALSE(err);
      EXPECT_FALSE(net::NeedHandshake(s.conn));
      const std::string w = s.tls_script->Written();
      auto frames = ParseFrames(w);
      EXPECT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].cmd, 0);
      EXPECT_EQ(frames[0].content, "");
      EXPECT_LE(frames[0].padding, 255u);
      EXPECT_EQ(w.size(), 21 + frames[0].padding);
    }());
    BlockOn([&]() -> Task<void> {
      Rig s(co_await asio::this_coro::executor);
      Error err = co_await s.Write(ClientHello());
      EXPECT_FALSE(err);
      EXPECT_TRUE(s.conn->State().isTLS);
      auto frames = ParseFrames(s.tls_script->Written());
      EXPECT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].content, ClientHello());
      EXPECT_GE(frames[0].padding, 383u);
      EXPECT_LE(frames[0].padding, 882u);
      EXPECT_EQ(s.tls_script->WriteCalls().size(), 1u);
    }());
  }
}

TEST(Vision, OuterTLS12FailsFirstWrite) {
  BlockOn([&]() -> Task<void> {
    Rig s(co_await asio::this_coro::executor, tls::VersionTLS12);
    Error err = co_await s.Write("x");
    EXPECT_TRUE(err.Is(ErrOuterNotTLS13));
    EXPECT_EQ(ParseFrames(s.tls_script->Written()).size(), 1u);  // the frame went out first
  }());
}

// Not TLS: the second write ends framing with command 1; later writes pass
// unframed through VLESS.
TEST(Vision, PlainFlowEndsFraming) {
  BlockOn([&]() -> Task<void> {
    Rig s(co_await asio::this_coro::executor);
    Error err = co_await s.Write("GET / HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(err);
    err = co_await s.Write("body");
    EXPECT_FALSE(err);
    err = co_await s.Write("more");
    EXPECT_FALSE(err);
    std::string rest;
    auto frames = ParseFrames(s.tls_script->Written(), &rest);
    EXPECT_EQ(frames.size(), 2u);
    if (frames.size() != 2u) co_return;
    EXPECT_EQ(frames[1].cmd, 1);
    EXPECT_EQ(frames[1].content, "body");
    EXPECT_EQ(rest, "more");
    EXPECT_FALSE(s.conn->WriterReplaceable());
    EXPECT_FALSE(s.conn->WriterPossiblyReplaceable());
    EXPECT_EQ(s.raw->Written(), "");
  }());
}

struct DirectCase {
  std::string name;
  std::string server_hello;  // inside the server's first frame
  int want_cmd;
};

// The client's first application-data write ends framing: command 2 (and the
// raw socket afterwards) only for TLS 1.3 with an allowed suite.
TEST(Vision, WriteSwitch) {
  const std::vector<DirectCase> cases = {
      {"tls13 aes128gcm", ServerHello(0x1301, true), 2},
      {"tls13 chacha", ServerHello(0x1303, true), 2},
      {"tls13 ccm8 not allowed", ServerHello(0x1305, true), 1},
      {"tls12", ServerHello(0xc02f, false), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockOn([&]() -> Task<void> {
      Rig s(co_await asio::this_coro::executor);
      s.tls_script->Data(std::string("\x00\x00", 0) + Frame(0, c.server_hello, 10, true)).Hold();
      Error err = co_await s.Write(ClientHello());
      EXPECT_FALSE(err);
      std::string got = co_await s.ReadN(c.server_hello.size());
      EXPECT_EQ(got, c.server_hello);
      EXPECT_EQ(s.conn->State().enableXTLS, c.want_cmd == 2);
      EXPECT_EQ(s.conn->State().packetsToFilter, 0);
      err = co_await s.Write(AppData(100));
      EXPECT_FALSE(err);
      err = co_await s.Write(AppData(50, 'b'));
      EXPECT_FALSE(err);
      std::string rest;
      auto frames = ParseFrames(s.tls_script->Written(), &rest);
      EXPECT_EQ(frames.size(), 2u);
      if (frames.size() != 2u) co_return;
      EXPECT_EQ(frames[1].cmd, c.want_cmd);
      EXPECT_EQ(frames[1].content, AppData(100));
      EXPECT_GE(frames[1].padding + frames[1].content.size(), 900u);  // long padding: TLS was seen
      if (c.want_cmd == 2) {
        EXPECT_EQ(rest, "");
        EXPECT_EQ(s.raw->Written(), AppData(50, 'b'));
        EXPECT_TRUE(s.conn->WriterReplaceable());
        EXPECT_EQ(s.conn->Upstream(), s.raw);
      } else {
        EXPECT_EQ(rest, AppData(50, 'b'));
        EXPECT_EQ(s.raw->Written(), "");
        EXPECT_FALSE(s.conn->WriterReplaceable());
        EXPECT_EQ(s.conn->Upstream(), s.tls);
      }
    }());
  }
}

// Six filtered packets (both directions count) end filtering: the write
// whose packet is the sixth ends framing even without application data.
TEST(Vision, FilterBudget) {
  BlockOn([&]() -> Task<void> {
    Rig s(co_await asio::this_coro::executor);
    Error err = co_await s.Write(ClientHello());  // 1
    EXPECT_FALSE(err);
    for (int i = 0; i < 5; i++) {  // 2..6
      EXPECT_EQ(s.conn->State().packetsToFilter, 5 - i);
      std::string hs = Record(0x16, std::string(40, 'h'));
      err = co_await s.Write(hs);
      EXPECT_FALSE(err);
    }
    EXPECT_EQ(s.conn->State().packetsToFilter, 0);
    err = co_await s.Write(Record(0x16, "late handshake"));
    EXPECT_FALSE(err);
    std::string rest;
    auto frames = ParseFrames(s.tls_script->Written(), &rest);
    EXPECT_EQ(frames.size(), 6u);
    if (frames.size() != 6u) co_return;
    for (int i = 0; i < 5; i++) EXPECT_EQ(frames[i].cmd, 0);
    EXPECT_EQ(frames[5].cmd, 1);
    EXPECT_EQ(rest, Record(0x16, "late handshake"));
  }());
}

TEST(Vision, Reshape) {
  // Records of 16,384 + 5 bytes: a 32,760-byte buffer splits at the last
  // record start; 32,747 bytes stay whole.
  std::string records = AppData(16000) + AppData(16000);
  records += AppData(32760 - records.size() - 5);
  ASSERT_EQ(records.size(), 32760u);
  pool::Buffer b = pool::Buffer::Of(Bytes(records), 21);
  pool::Buffer second = ReshapeBuffer(b);
  ASSERT_TRUE(second);
  EXPECT_EQ(b.Len(), 32010u);
  EXPECT_EQ(Str(b.Bytes()) + Str(second.Bytes()), records);
  pool::Buffer whole = pool::Buffer::Of(Bytes(records.substr(0, 32747)), 21);
  EXPECT_FALSE(ReshapeBuffer(whole));
  // Without a record start: at 16,384.
  pool::Buffer flat = pool::Buffer::Of(Bytes(std::string(40000, 'z')), 21);
  pool::Buffer tail = ReshapeBuffer(flat);
  EXPECT_EQ(flat.Len(), 16384u);
  EXPECT_EQ(tail.Len(), 40000u - 16384u);

  // Through the connection: two frames, the direct switch on the first.
  BlockOn([&]() -> Task<void> {
    Rig s(co_await asio::this_coro::executor);
    s.tls_script->Data(Frame(0, ServerHello(0x1301, true), 0, true)).Hold();
    Error err = co_await s.Write(ClientHello());
    EXPECT_FALSE(err);
    (void)co_await s.ReadN(ServerHello(0x1301, true).size());
    pool::Buffer big = pool::Buffer::New(65536, s.conn->FrontHeadroom());
    (void)big.Write(Bytes(records));
    err = co_await s.conn->WriteBuffer(std::move(big));
    EXPECT_FALSE(err);
    auto frames = ParseFrames(s.tls_script->Written());
    EXPECT_EQ(frames.size(), 2u);
    if (frames.size() != 2u) co_return;
    EXPECT_EQ(frames[1].cmd, 2);
    EXPECT_EQ(frames[1].content, records.substr(0, 32010));
    EXPECT_EQ(s.raw->Written(), records.substr(32010));
  }());
}

// Server frames come through whole however the stream is cut: padding that
// spans reads is skipped, a command-1 frame ends the framing.
TEST(Vision, ReadFrames) {
  const std::string input = std::string("") + Frame(0, "hello ", 300, true) + Frame(0, "", 7, false) +
                            Frame(1, "world", 2, false) + "plain after";
  test::ForEachDelivery(input, [&](const test::Delivery& d) {
    BlockOn([&]() -> Task<void> {
      Rig s(co_await asio::this_coro::executor);
      s.tls_script = test::ScriptFor(co_await asio::this_coro::executor, d);
      s.tls = std::make_shared<FakeTLS>(s.tls_script);
      s.conn = std::make_shared<Conn>(s.tls, TLSLayer{s.tls, s.raw, [] { return tls::VersionTLS13; }}, kUUID);
      std::string got;
      Error err;
      for (;;) {
        std::array<uint8_t, 3> buf;  // small reads: frames end mid-buffer
        IoResult r = co_await s.conn->Read(buf);
        got += Str(std::span(buf).first(r.n));
        if (r.err) {
          err = r.err;
          break;
        }
      }
      if (d.complete) {
        EXPECT_TRUE(err.Is(ErrEOF)) << err.Message();
        EXPECT_EQ(got, "hello world" "plain after");
        EXPECT_FALSE(s.conn->ReaderPossiblyReplaceable());
        EXPECT_FALSE(s.conn->ReaderReplaceable());
      } else {
        EXPECT_TRUE(std::string("hello worldplain after").starts_with(got));
      }
    }());
  });
}

// The decoder alone, fed each delivery's chunks as they come: it takes only
// frame bytes (the rest stays for the plain or direct stream) and gives the
// same content and error however the input is cut.
TEST(Vision, FrameDecoder) {
  struct Case {
    std::string name, input;
    std::string content, rest;  // content delivered; bytes the decoder leaves
    uint8_t command;            // the last command once the input is whole
    std::string err;            // the error once the input is whole
  };
  const std::vector<Case> cases = {
      {"end", Frame(0, "hello ", 300, true) + Frame(0, "", 7, false) + Frame(1, "world", 2, false) + "plain",
       "hello world", "plain", 1, ""},
      {"direct", Frame(0, "", 0, true) + Frame(2, "last", 1000, false) + "raw", "last", "raw", 2, ""},
      {"unknown uuid", std::string(16, '\x02') + Frame(0, "x", 0, false), "", "x", 0,
       "XTLS Vision server responded unknown UUID: 02020202-0202-0202-0202-020202020202"},
      {"unknown command after its content", Frame(9, "seen", 3, true) + "more", "seen", "more", 9,
       "XTLS Vision read unknown command: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ForEachDelivery(c.input, [&](const test::Delivery& d) {
      FrameDecoder dec(kUUID);
      std::string content, rest;
      Error err;
      for (const std::string& chunk : d.chunks) {
        std::span<const uint8_t> in = Bytes(chunk);
        while (!in.empty() && dec.Need() > 0 && !err) {
          const size_t need = dec.Need();
          const bool in_content = dec.InContent();
          FrameDecoder::Out out = dec.Feed(in);
          ASSERT_LE(out.used, std::min(need, in.size()));
          ASSERT_TRUE(out.used > 0 || out.err);
          EXPECT_EQ(out.content.size(), in_content ? out.used : 0u);
          content += Str(out.content);
          err = out.err;
          in = in.subspan(out.used);
        }
        rest += Str(in);
      }
      if (d.complete) {
        EXPECT_EQ(content, c.content);
        EXPECT_EQ(rest, c.rest);
        EXPECT_EQ(dec.LastCommand(), c.command);
        EXPECT_EQ(err ? err.Message() : "", c.err);
        EXPECT_EQ(dec.Done(), c.err.empty());
        EXPECT_EQ(dec.Need(), 0u);
      } else {
        EXPECT_TRUE(c.content.starts_with(content)) << content;
        if (!err && !dec.Done()) {
          EXPECT_TRUE(rest.empty());
        }
      }
    });
  }
  // The end of the stream inside a header is unexpected, between frames not.
  FrameDecoder dec(kUUID);
  EXPECT_TRUE(dec.EndOfStream().Is(ErrEOF));
  const std::string part = Frame(0, "ab", 0, true).substr(0, 3);
  EXPECT_EQ(dec.Feed(Bytes(part)).used, 3u);
  EXPECT_TRUE(dec.EndOfStream().Is(ErrUnexpectedEOF));
}

// A read into an empty buffer returns at once, even in the middle of a
// frame's padding, and loses nothing for the reads after it.
TEST(Vision, ZeroLengthRead) {
  BlockOn([&]() -> Task<void> {
    Rig s(co_await asio::this_coro::executor);
    s.tls_script->Data(Frame(0, "ab", 40, true).substr(0, 25))
        .Data(std::string(38, 'P') + Frame(1, "cd", 5, false))
        .Data("plain")
        .Eof();
    std::array<uint8_t, 1> one;
    IoResult r = co_await s.conn->Read(one);  // "a"
    EXPECT_EQ(r.n, 1u);
    r = co_await s.conn->Read(one);  // "b"; the padding comes next
    EXPECT_EQ(r.n, 1u);
    for (int i = 0; i < 3; i++) {
      r = co_await s.conn->Read(std::span<uint8_t>());
      EXPECT_EQ(r.n, 0u);
      EXPECT_FALSE(r.err) << r.err.Message();
    }
    std::string rest;
    for (int i = 0; i < 20; i++) {
      r = co_await s.conn->Read(one);
      rest += Str(std::span(one).first(r.n));
      if (r.err) break;
    }
    EXPECT_EQ(rest, "cdplain");
  }());
}

TEST(Vision, ReadErrors) {
  struct Case {
    std::string name, input, want;
  };
  const std::vector<Case> cases = {
      {"unknown uuid", std::string(16, '\x01') + Frame(0, "x", 0, false),
       "XTLS Vision server responded unknown UUID: 01010101-0101-0101-0101-010101010101"},
      {"unknown command", Frame(5, "", 0, true), "XTLS Vision read unknown command: 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockOn([&]() -> Task<void> {
      Rig s(co_await asio::this_coro::executor);
      s.tls_script->Data(c.input).Eof();
      std::array<uint8_t, 64> buf;
      IoResult r = co_await s.conn->Read(buf);
      EXPECT_EQ(r.err.Message(), c.want);
    }());
  }
}

// After a command-2 frame: the TLS layer's decrypted bytes, then its raw
// bytes, then the socket, each once, whatever the reader's buffer size.
TEST(Vision, ReadSwitchDrainsTLSBuffers) {
  for (size_t bufsize : {1, 4, 7, 64}) {
    SCOPED_TRACE(bufsize);
    BlockOn([&]() -> Task<void> {
      Rig s(co_await asio::this_coro::executor);
      s.tls_script->Data(Frame(2, "last-frame|", 3, true));
      s.tls->leftover.input = pool::Buffer::Of(Bytes("decrypted|"));
      s.tls->leftover.raw = pool::Buffer::Of(Bytes("raw-record|"));
      s.raw->Data("socket").Eof();
      std::string got;
      Error err;
      std::vector<uint8_t> buf(bufsize);
      for (;;) {
        IoResult r = co_await s.conn->Read(buf);
        got += Str(std::span(buf).first(r.n));
        if (r.err) {
          err = r.err;
          break;
        }
      }
      EXPECT_TRUE(err.Is(ErrEOF));
      EXPECT_EQ(got, "last-frame|decrypted|raw-record|socket");
      EXPECT_EQ(s.tls->taken, 1);
      EXPECT_TRUE(s.conn->ReaderReplaceable());
      EXPECT_EQ(s.conn->Upstream(), s.raw);
    }());
  }
  // Nothing held: the switch reads the socket at once; ReadBuffer likewise.
  BlockOn([&]() -> Task<void> {
    Rig s(co_await asio::this_coro::executor);
    s.tls_script->Data(Frame(2, "", 0, true));
    s.raw->Data("socket").Eof();
    pool::Buffer b = pool::Buffer::New(64);
    Error err = co_await s.conn->ReadBuffer(b);
    EXPECT_FALSE(err);
    EXPECT_EQ(Str(b.Bytes()), "socket");
  }());
}

// Half-close: through TLS while framed, on the raw socket once direct.
TEST(Vision, CloseWrite) {
  BlockOn([&]() -> Task<void> {
    Rig s(co_await asio::this_coro::executor);
    Error err = co_await s.Write("x");
    EXPECT_FALSE(err);
    EXPECT_FALSE(s.conn->CloseWrite());
    EXPECT_TRUE(s.tls_script->WriteClosed());
    EXPECT_FALSE(s.raw->WriteClosed());
  }());
  BlockOn([&]() -> Task<void> {
    Rig s(co_await asio::this_coro::executor);
    s.tls_script->Data(Frame(0, ServerHello(0x1302, true), 0, true)).Hold();
    Error err = co_await s.Write(ClientHello());
    EXPECT_FALSE(err);
    (void)co_await s.ReadN(ServerHello(0x1302, true).size());
    err = co_await s.Write(AppData(10));
    EXPECT_FALSE(err);
    EXPECT_FALSE(s.conn->CloseWrite());
    EXPECT_FALSE(s.tls_script->WriteClosed());
    EXPECT_TRUE(s.raw->WriteClosed());
  }());
}

TEST(Vision, FilterCipherTable) {
  for (uint16_t c : {0x1301, 0x1302, 0x1303, 0x1304}) {
    TrafficState t;
    const std::string sh = ServerHello(c, true);
    t.FilterTLS(Bytes(sh));
    EXPECT_TRUE(t.isTLS);
    EXPECT_TRUE(t.isTLS12orAbove);
    EXPECT_EQ(t.cipher, c);
    EXPECT_TRUE(t.enableXTLS);
  }
  // A ServerHello cut across two packets is inconclusive until its end.
  TrafficState t;
  const std::string sh = ServerHello(0x1301, true);
  t.FilterTLS(Bytes(sh.substr(0, 80)));
  EXPECT_FALSE(t.enableXTLS);
  EXPECT_GT(t.remainingServerHello, 0);
  t.FilterTLS(Bytes(sh.substr(80)));
  EXPECT_TRUE(t.enableXTLS);
  EXPECT_EQ(t.packetsToFilter, 0);
}

}  // namespace
}  // namespace core::transport::vless::vision
