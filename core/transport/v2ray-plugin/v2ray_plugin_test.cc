/*
 * Exercises the client framing without a real network. The mux tests script what the server sends
 * or record what the client writes, and compare it with frames spelled out in hex; one shared
 * frame table feeds both the Mux reader and the bare MuxDecoder, holding them to the same answers.
 * The closing tests check that the End frame goes last and that the connection underneath closes.
 * The WebSocket tests run the dial itself, against a small server on the same io_context or with a
 * pin that is refused.
 */
#include "core/transport/v2ray-plugin/v2ray_plugin.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "core/common/net/pipe.h"
#include "core/common/net/websocket_mask.h"
#include "core/component/tls/config.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/bytes.h"
#include "core/testing/loopback.h"
#include "core/testing/memory_conn.h"
#include "core/testing/script_conn.h"
#include "core/transport/vmess/websocket.h"

namespace core::transport::v2ray_plugin {
namespace {

using core::test::Bytes;
using core::test::Hex;
using core::test::Str;

std::string H(std::string_view hex) { return Str(Hex(hex)); }
// Big-endian length field: Be16(1000) gives 03 e8, as each cast keeps the low eight bits.
std::string Be16(size_t n) { return {static_cast<char>(n >> 8), static_cast<char>(n)}; }
// Bytes i * mul + 3 modulo 256. With the odd multipliers used here the sequence repeats after 256
// bytes, so data shifted by a few bytes does not compare equal.
std::string Pattern(size_t n, int mul) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * mul + 3);
  return s;
}

using test::ReadAll;
using test::ReadOut;
using test::WriteOn;

// The length 000c is 12: session ID 2, status 1, option 1, network 1, port 2, address type 1, IPv4
// 4. It leaves out its own two bytes, so the frame takes 14. Port 8388 is 20c4.
TEST(MuxTest, OpeningFrames) {
  struct Case {
    std::string name;
    MuxTarget target;
    std::string want_hex;
  } cases[] = {
      {"the plugin's session", {}, "000c" "0000" "01" "00" "01" "0000" "01" "7f000001"},
      {"udp, other id, port, host", {0x1234, 8388, {10, 0, 0, 2}, "udp"},
       "000c" "1234" "01" "00" "02" "20c4" "01" "0a000002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpeningFrame(c.target), Hex(c.want_hex));
  }
}

TEST(MuxTest, WritesOpeningThenDataFrames) {
  asio::io_context io;
  auto script = test::ScriptConn::New(io.get_executor());
  auto mux = NewMux(script, {});
  const std::string big = Pattern(70000, 5);
  // The count is the caller's payload alone: 10, though 14 opening bytes and an 8-byte frame
  // header go out too.
  EXPECT_EQ(WriteOn(io, *mux, "0123456789").n, 10u);
  EXPECT_EQ(WriteOn(io, *mux, "").n, 0u);
  IoResult w = WriteOn(io, *mux, big);
  EXPECT_EQ(w.n, 70000u);
  EXPECT_FALSE(w.err);
  // One entry per write call underneath: the opening frame goes by itself, and each data frame has
  // header and payload in a single call. An empty write still makes a frame. The 70000 bytes split
  // into 65535 (ffff) and 4465 (1171).
  const std::vector<std::string> want = {
      H("000c00000100010000017f000001"),
      H("000400000201000a") + "0123456789",
      H("0004000002010000"),
      // Over 65535 bytes: several frames instead of an overflowing length.
      H("000400000201ffff") + big.substr(0, 65535),
      H("0004000002011171") + big.substr(65535),
  };
  EXPECT_EQ(script->WriteCalls(), want);
}

// The frames a server may send and what the reader makes of them.
struct Frame {
  std::string bytes;
  std::string data;  // what reaches the stream
};
// Shared by the reader and decoder tests: 1100 bytes on the wire that hold 1009 bytes of stream
// data. The 1000-byte frame is longer than the 300-byte reads used below, so it spans several of
// them.
std::vector<Frame> ServerFrames() {
  const std::string d1 = Pattern(1000, 7);
  return {
      {H("000c00000100010000017f000001"), ""},                                  // New, no data
      {H("00040000020103e8") + d1, d1},                                         // Keep, 1000 bytes
      {H("000400000400"), ""},                                                  // KeepAlive
      {H("0004000004010005") + "junk!", ""},                                    // KeepAlive with data: skipped
      {H("00080000020111223344") + Be16(3) + "xyz", "xyz"},                     // metadata beyond 4 bytes
      {H("0004000002030002") + "ok", "ok"},                                     // data and error option bits
      {H("0004000002010000"), ""},                                              // empty data
      {H("000c00000101010000017f000001") + Be16(4) + "new!", "new!"},           // New with data
      {H("000400000300"), ""},                                                  // End
  };
}

TEST(MuxTest, ReadsDataFramesOnly) {
  std::string input, want;
  std::vector<size_t> ends = {0};  // where the stream may end cleanly
  for (const Frame& f : ServerFrames()) {
    input += f.bytes;
    want += f.data;
    ends.push_back(input.size());
  }
  // A 1000-byte frame read with 300 bytes: 300, 300, 300, 100.
  {
    asio::io_context io;
    auto script = test::ScriptConn::New(io.get_executor());
    script->Data(input).Eof();
    auto mux = NewMux(script, {});
    ReadOut out = ReadAll(io, *mux, 300);
    EXPECT_EQ(out.data, want);
    // A read stops where a frame's data ends, so the long frame's last piece is 100 bytes and not
    // 103, and frames without data do not show up as empty reads.
    EXPECT_EQ(out.sizes, (std::vector<size_t>{300, 300, 300, 100, 3, 2, 4}));
    EXPECT_TRUE(out.end.Is(ErrEOF));
  }
  test::ForEachDelivery(input, [&](const test::Delivery& d) {
    asio::io_context io;
    auto mux = NewMux(test::ScriptFor(io.get_executor(), d), {});
    ReadOut out = ReadAll(io, *mux, 300);
    // Counts wire bytes, because the expected end depends on where the wire was cut: after 14
    // bytes the first frame is complete and the end is ErrEOF, after 15 a length is half read and
    // it is ErrUnexpectedEOF.
    size_t delivered = 0;
    for (const std::string& c : d.chunks) delivered += c.size();
    ASSERT_EQ(out.data, want.substr(0, out.data.size()));
    if (d.complete) {
      EXPECT_EQ(out.data, want);
    }
    if (std::find(ends.begin(), ends.end(), delivered) != ends.end()) {
      EXPECT_TRUE(out.end.Is(ErrEOF)) << out.end.Message();
    } else {
      EXPECT_TRUE(out.end.Is(ErrUnexpectedEOF)) << out.end.Message();
    }
  });
  // A read timeout at every index: the reader resumes and loses nothing.
  for (size_t i = 0; i <= input.size(); ++i) {
    SCOPED_TRACE("timeout at " + std::to_string(i));
    asio::io_context io;
    auto script = test::ScriptConn::New(io.get_executor());
    script->Data(input.substr(0, i)).ReadError(ErrDeadlineExceeded).Data(input.substr(i)).Eof();
    auto mux = NewMux(script, {});
    ReadOut out = ReadAll(io, *mux, 300);
    ASSERT_EQ(out.data, want);
    EXPECT_TRUE(out.end.Is(ErrEOF)) << out.end.Message();
  }
}

// The decoder alone, fed each delivery's chunks: the same data and the same
// end however the input is cut; a bad length stops it for good.
TEST(MuxTest, Decoder) {
  std::string frames, frames_data;
  std::vector<size_t> ends = {0};  // where the stream may end cleanly
  for (const Frame& f : ServerFrames()) {
    frames += f.bytes;
    frames_data += f.data;
    ends.push_back(frames.size());
  }
  struct Case {
    std::string name, input, data;
    Error err;                  // of the whole input
    std::vector<size_t> ends;   // frame boundaries
  };
  // The second case fails on its length alone, so no data comes out. The third first delivers "a":
  // that good frame takes 9 bytes, hence the boundaries 0 and 9, and the length 3 after it is
  // refused.
  const std::vector<Case> cases = {
      {"server frames", frames, frames_data, Error(), ends},
      {"metadata over 512", Be16(513) + std::string(513, '\0'), "", ErrInvalidMetalen, {0}},
      {"metadata under 4", H("0004000002010001") + "a" + Be16(3) + "abc", "a", ErrInvalidMetalen, {0, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ForEachDelivery(c.input, [&](const test::Delivery& d) {
      // A fresh decoder for each delivery, since an error sticks.
      MuxDecoder dec;
      std::string data;
      Error err;
      size_t fed = 0;
      for (const std::string& chunk : d.chunks) {
        std::span<const uint8_t> in = Bytes(chunk);
        while (!in.empty() && !err) {
          const size_t need = dec.Need();
          ASSERT_GT(need, 0u);
          MuxDecoder::Out out = dec.Feed(in);
          ASSERT_LE(out.used, std::min(need, in.size()));
          // A Feed that neither took bytes nor failed would keep this loop running forever.
          ASSERT_TRUE(out.used > 0 || out.err);
          data += Str(out.data);
          err = out.err;
          fed += out.used;
          in = in.subspan(out.used);
        }
      }
      if (d.complete) {
        EXPECT_EQ(data, c.data);
        EXPECT_TRUE(c.err ? err.Is(c.err) : !err) << err.Message();
      } else {
        // An incomplete delivery may stop anywhere, so what came out need only be the beginning of
        // the data.
        EXPECT_TRUE(c.data.starts_with(data)) << data;
      }
      if (!err) {
        // fed counts the bytes the decoder took, which tells whether the stream stopped between
        // two frames or inside one.
        const bool boundary = std::find(c.ends.begin(), c.ends.end(), fed) != c.ends.end();
        EXPECT_TRUE(dec.EndOfStream().Is(boundary ? ErrEOF : ErrUnexpectedEOF)) << fed;
        EXPECT_GT(dec.Need(), 0u);
      } else {
        EXPECT_EQ(dec.Need(), 0u);
        EXPECT_TRUE(dec.Feed(Bytes("more")).err.Is(c.err));
      }
    });
  }
}

// Both limits are inclusive: 4 and 512 pass, 3 and 513 fail.
TEST(MuxTest, MetadataLength) {
  struct Case {
    size_t metalen;
    bool ok;
  } cases[] = {{512, true}, {513, false}, {4, true}, {3, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metalen);
    std::string meta(c.metalen, '\0');
    // The session ID is bytes 0 and 1, so status and option sit at 2 and 3. Shorter metadata has
    // no room for them, hence the guard. Bytes past the fourth stay zero and must be passed over.
    if (c.metalen >= 4) meta[2] = 2, meta[3] = 1;  // Keep with data
    const std::string input = Be16(c.metalen) + meta + Be16(4) + "data";
    asio::io_context io;
    auto script = test::ScriptConn::New(io.get_executor());
    script->Data(input).Eof();
    auto mux = NewMux(script, {});
    ReadOut out = ReadAll(io, *mux, 64);
    if (c.ok) {
      EXPECT_EQ(out.data, "data");
      EXPECT_TRUE(out.end.Is(ErrEOF));
    } else {
      EXPECT_EQ(out.data, "");
      EXPECT_TRUE(out.end.Is(ErrInvalidMetalen)) << out.end.Message();
      EXPECT_EQ(out.end.Message(), "invalid metalen");
    }
  }
}

// Close sends the closing frame and closes the connection underneath, also
// when the frame cannot be written.
TEST(MuxTest, CloseSendsEndAndClosesUnderneath) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "closing frame fails" : "closing frame sent");
    asio::io_context io;
    auto script = test::ScriptConn::New(io.get_executor());
    auto mux = NewMux(script, {});
    EXPECT_EQ(WriteOn(io, *mux, "x").n, 1u);
    // The limit is what has gone out so far, so the closing frame is the first write to fail.
    if (fail) script->FailWritesAfter(script->Written().size(), ErrClosed);
    // Close reports no error even in the failing round, because its frame is sent by a task that
    // runs once io does.
    EXPECT_FALSE(mux->Close());
    // An io_context that has run out of work stays stopped: without restart the next run would
    // return at once.
    io.restart();
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(script->Closed());
    const std::vector<std::string> calls = script->WriteCalls();
    EXPECT_EQ(calls.back() == H("000400000300"), !fail);
    EXPECT_TRUE(WriteOn(io, *mux, "y").err.Is(ErrClosed));
  }
}

// Everything c reads until its end, and the error that ended it.
Task<std::pair<std::string, Error>> Drain(net::ConnPtr c) {
  std::string got;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    IoResult r = co_await c->Read(buf);
    // Bytes may come together with the error, so they are added before it is looked at.
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) co_return std::pair{got, r.err};
  }
}

// A write under way when the session closes (Close, or AsyncClose): the End
// frame follows its last data frame, then the connection underneath closes.
TEST(MuxTest, CloseWaitsForTheWriteUnderWay) {
  using namespace asio::experimental::awaitable_operators;
  // Takes two data frames, 65535 and 34465 bytes, so a close in the middle has something left to
  // wait for.
  const std::string big = Pattern(100000, 3);
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "AsyncClose" : "Close");
    asio::io_context io;
    IoResult w;
    Error c;
    std::pair<std::string, Error> seen;
    test::RunOn(io, [&]() -> Task<void> {
      // A pipe has no buffer: the write waits for the reader.
      auto [up, peer] = net::Pipe(co_await asio::this_coro::executor);
      (void)peer->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));  // bounds a hang
      std::shared_ptr<Mux> mux = NewMux(up, {});
      // The coroutines get the Mux and the data as parameters, which are copied into the
      // coroutine's frame; captures would live in the lambda object instead. big outlives the run,
      // so a pointer to it is enough.
      auto writer = [](std::shared_ptr<Mux> m, const std::string* d) -> Task<IoResult> {
        co_return co_await m->Write(Bytes(*d));
      };
      // Starts once the writer waits for the pipe.
      auto closer = [](std::shared_ptr<Mux> m, bool async) -> Task<Error> {
        if (async) co_return co_await m->AsyncClose();
        co_return m->Close();
      };
      // && runs the three side by side and resumes when all have finished. The order matters: the
      // writer starts first and blocks on the pipe, the closer meets a write under way, and Drain
      // then lets both go on.
      std::tie(w, c, seen) = co_await (writer(mux, &big) && closer(mux, async) && Drain(peer));
    }());
    EXPECT_EQ(w.n, big.size());
    EXPECT_FALSE(w.err) << w.err.Message();
    EXPECT_FALSE(c) << c.Message();
    EXPECT_TRUE(seen.second.Is(ErrEOF)) << seen.second.Message();
    // 14 opening bytes, two 8-byte data headers, 100000 bytes of data and a 6-byte End frame:
    // 100036 in all.
    const std::string want = H("000c00000100010000017f000001") + H("000400000201ffff") + big.substr(0, 65535) +
                             H("000400000201") + Be16(big.size() - 65535) + big.substr(65535) + H("000400000300");
    EXPECT_EQ(seen.first.size(), want.size());
    EXPECT_TRUE(seen.first == want);
  }
}

// AsyncClose returns the closing frame's error and closes underneath anyway.
TEST(MuxTest, AsyncCloseReturnsTheFramesError) {
  asio::io_context io;
  auto script = test::ScriptConn::New(io.get_executor());
  // With a limit of 0 the first write already fails, so the closing step itself meets the error.
  script->FailWritesAfter(0, ErrClosed);
  auto mux = NewMux(script, {});
  Error err;
  test::RunOn(io, [&]() -> Task<void> { err = co_await mux->AsyncClose(); }());
  EXPECT_TRUE(err.Is(ErrClosed)) << err.Message();
  EXPECT_TRUE(script->Closed());
}

// --- the WebSocket step ---

struct ServerSeen {
  std::string sni;
  std::string request;
  std::string payload;  // of the client's frames, unmasked
  Error err;
};

// A WebSocket server (TLS first when config is set) that answers the
// handshake and collects `want` payload bytes.
Task<void> ServeWebsocket(net::ConnPtr c, std::shared_ptr<const tls::Config> config, size_t want, ServerSeen* seen) {
  if (config) {
    auto t = tls::Conn::Server(c, config);
    Error err = co_await t->Handshake();
    if (err) {
      seen->err = err;
      co_return;
    }
    seen->sni = t->State().ServerName;
    // From here on the same code serves both cases, reading and writing through TLS if there is
    // any.
    c = t;
  }
  std::string in;
  uint8_t buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    IoResult r = co_await c->Read(buf);
    if (r.err) {
      seen->err = r.err;
      co_return;
    }
    in.append(reinterpret_cast<char*>(buf), r.n);
  }
  const size_t head_end = in.find("\r\n\r\n") + 4;
  seen->request = in.substr(0, head_end);
  // What follows the head already belongs to WebSocket frames and must be kept for the loop below.
  in.erase(0, head_end);
  // The lowered copy is for finding the header name in any case. It has the same length, so the
  // position also fits the original, from which the key is cut because its base64 text is
  // case-sensitive.
  std::string lower = seen->request;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const size_t k = lower.find("sec-websocket-key: ");
  // 19 is the length of "sec-websocket-key: ".
  const std::string key = seen->request.substr(k + 19, seen->request.find("\r\n", k) - k - 19);
  const std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " + vmess::WebsocketAccept(key) + "\r\n\r\n";
  IoResult w = co_await c->Write(Bytes(resp));
  if (w.err) {
    seen->err = w.err;
    co_return;
  }
  while (seen->payload.size() < want) {
    vmess::WebsocketHeaderParse h = vmess::ParseWebsocketFrameHeader(Bytes(in));
    // The header fields count only once h.need bytes are there, and then the whole payload must be
    // buffered too. Otherwise more is read and the header is parsed again from the start.
    if (h.need <= in.size() && in.size() >= h.header.header_len + h.header.length) {
      std::vector<uint8_t> p(in.begin() + static_cast<ptrdiff_t>(h.header.header_len),
                             in.begin() + static_cast<ptrdiff_t>(h.header.header_len + h.header.length));
      // A WebSocket client masks its frames, so the payload is unmasked in place with the frame's
      // key.
      net::MaskWebSocket(h.header.key, p);
      seen->payload += Str(p);
      in.erase(0, h.header.header_len + h.header.length);
      // One read may bring several frames; the next is tried before reading again, which could
      // wait for bytes that never come.
      continue;
    }
    IoResult r = co_await c->Read(buf);
    if (r.err) {
      seen->err = r.err;
      co_return;
    }
    in.append(reinterpret_cast<char*>(buf), r.n);
  }
}

TEST(V2rayObfsTest, WebsocketWithAndWithoutMux) {
  tls::test::TestPKI pki = tls::test::MakePKI({.dns = {"sni.test"}});
  auto server_tls = std::make_shared<tls::Config>();
  Result<tls::Certificate> pair = tls::X509KeyPair(pki.ChainPEM(), pki.leaf.key_pem);
  ASSERT_TRUE(pair.ok());
  server_tls->Certificates = {*pair};

  Option plain;
  plain.Host = "ws.test";
  plain.Path = "/p";
  // Given in lower case and expected in the request as X-Custom.
  plain.Headers = {{"x-custom", "a"}};
  Option no_mux = plain;
  no_mux.Mux = false;
  // The Host header names the TLS server; the pin trusts its certificate.
  Option tls_host = no_mux;
  // Found as Host once the name is canonical, so the server sees sni.test as the SNI and not
  // ws.test.
  tls_host.Headers["host"] = "sni.test";
  tls_host.TLS = true;
  tls_host.Fingerprint = tls::test::Sha256Hex(pki.leaf.der);
  struct Case {
    std::string name;
    Option option;
    std::string want_payload;
    std::string want_sni;
  } cases[] = {
      {"mux", plain, H("000c00000100010000017f000001") + H("0004000002010002") + "hi", ""},
      {"no mux", no_mux, "hi", ""},
      {"tls, host header", tls_host, "hi", "sni.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [client, server] = test::MemoryConnPair(io.get_executor());
    ServerSeen seen;
    // The server shares io with the client, so both advance while RunOn drives it. It collects as
    // many bytes as the case expects: 14 + 8 + 2 = 24 with the mux, 2 without.
    asio::co_spawn(io, ServeWebsocket(server, c.option.TLS ? server_tls : nullptr, c.want_payload.size(), &seen),
                   [](std::exception_ptr) {});
    Error err;
    test::RunOn(io, [&]() -> Task<void> {
      Task<Result<net::ConnPtr>> dial = NewV2rayObfs(Context::Background(), client, c.option);
      Result<net::ConnPtr> conn = co_await std::move(dial);
      if (!conn.ok()) {
        err = conn.error();
        co_return;
      }
      IoResult w = co_await (*conn)->Write(Bytes("hi"));
      err = w.err;
    }());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(seen.err) << seen.err.Message();
    EXPECT_EQ(seen.payload, c.want_payload);
    EXPECT_EQ(seen.sni, c.want_sni);
    EXPECT_NE(seen.request.find("GET /p HTTP/1.1\r\n"), std::string::npos) << seen.request;
    EXPECT_NE(seen.request.find("\r\nX-Custom: a\r\n"), std::string::npos) << seen.request;
  }
}

TEST(V2rayObfsTest, BadPinIsReturned) {
  asio::io_context io;
  auto script = test::ScriptConn::New(io.get_executor());
  Error err;
  test::RunOn(io, [&]() -> Task<void> {
    Option o;
    o.Host = "h";
    o.TLS = true;
    o.Fingerprint = "abcd";
    Task<Result<net::ConnPtr>> dial = NewV2rayObfs(Context::Background(), script, o);
    Result<net::ConnPtr> r = co_await std::move(dial);
    if (!r.ok()) err = r.error();
  }());
  EXPECT_TRUE(err.Is(tls::ErrFingerprintLength)) << err.Message();
  // The pin is refused before the handshake starts, so conn has seen no bytes.
  EXPECT_TRUE(script->WriteCalls().empty());
}

}  // namespace
}  // namespace core::transport::v2ray_plugin
