/*
 * Checks both disguises against scripted connections, with no real peer. The builders are compared
 * with fixed expected bytes; the wrappers draw random values, so their tests pick those values out
 * of the captured output, feed them to the builder and compare the whole. The read tests replay
 * one input in many deliveries, cut short or interrupted by a timeout, and compare what comes out
 * and how the stream ends.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/common/utils/base64.h"
#include "core/testing/bytes.h"
#include "core/testing/loopback.h"
#include "core/testing/script_conn.h"
#include "core/transport/simple-obfs/obfs.h"

namespace core::transport::simple_obfs {
namespace {

using core::test::Bytes;
using core::test::Hex;
using core::test::Str;

std::string Rep(size_t n, char c) { return std::string(n, c); }

std::string HexText(std::string_view b) {
  std::string out;
  // Iterating as unsigned char keeps bytes above 0x7f positive, so 0xab becomes "ab" and not a
  // signed number.
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

using test::ReadAll;
using test::ReadOut;
using test::WriteOn;

// Input split in two at every index with a read timeout in between: the
// reader must resume where it stopped and lose nothing.
template <class MakeReader>
void ExpectTimeoutsLoseNothing(const std::string& input, const std::string& want, MakeReader make) {
  // The bound is inclusive so that the timeout also falls before the first byte (i = 0) and after
  // the last (i = input.size()), where one of the two data pieces is empty. Each round needs a new
  // wrapper, as its first-read state is used up.
  for (size_t i = 0; i <= input.size(); ++i) {
    SCOPED_TRACE("timeout at " + std::to_string(i));
    asio::io_context io;
    auto script = test::ScriptConn::New(io.get_executor());
    script->Data(input.substr(0, i)).ReadError(ErrDeadlineExceeded).Data(input.substr(i)).Eof();
    net::ConnPtr c = make(script);
    ReadOut out = ReadAll(io, *c, 700);
    ASSERT_EQ(out.data, want);
    EXPECT_TRUE(out.end.Is(ErrEOF)) << out.end.Message();
  }
}

// --- HTTP mode ---

TEST(HTTPObfsTest, RequestBytes) {
  // The first three bytes encode to the 6-bit values 62, 63, 62, 63, which are "-_-_" in the
  // URL-safe alphabet but "+/+/" in the standard one, so the wrong alphabet shows. Sixteen bytes
  // leave one over after five groups of three, hence the "==" at the end.
  uint8_t key[16] = {0xfb, 0xff, 0xbf, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    std::string name, host, port, body;
    int minor, patch;
    std::string want;
  } cases[] = {
      {"port 80: host alone", "www.bing.com", "80", "hello", 53, 1,
       "GET / HTTP/1.1\r\nHost: www.bing.com\r\nUser-Agent: curl/7.53.1\r\nContent-Length: 5\r\n"
       "Connection: Upgrade\r\nSec-Websocket-Key: -_-_AAECAwQFBgcICQoLDA==\r\nUpgrade: websocket\r\n\r\nhello"},
      {"other port: host:port", "obfs.example", "8388", "xy", 0, 0,
       "GET / HTTP/1.1\r\nHost: obfs.example:8388\r\nUser-Agent: curl/7.0.0\r\nContent-Length: 2\r\n"
       "Connection: Upgrade\r\nSec-Websocket-Key: -_-_AAECAwQFBgcICQoLDA==\r\nUpgrade: websocket\r\n\r\nxy"},
      {"empty body: no length", "h.test", "443", "", 7, 0,
       "GET / HTTP/1.1\r\nHost: h.test:443\r\nUser-Agent: curl/7.7.0\r\n"
       "Connection: Upgrade\r\nSec-Websocket-Key: -_-_AAECAwQFBgcICQoLDA==\r\nUpgrade: websocket\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> req = BuildHTTPRequest(c.host, c.port, Bytes(c.body), key, c.minor, c.patch);
    ASSERT_TRUE(req.ok()) << req.error().Message();
    EXPECT_EQ(*req, c.want);
  }
  // Nothing from the settings may end a header line early.
  for (auto [host, port] : {std::pair{"bad host", "80"}, {"a\r\nX: y", "80"}, {"h.test", "80\r\nX: y"}, {"", "80"}}) {
    SCOPED_TRACE(std::string(host) + " " + port);
    // The third case is caught only by the check on the finished Host value, since the port is not
    // part of the URL that gets parsed. The last one has port 80, so no ":80" is added and the
    // Host value would be empty.
    EXPECT_FALSE(BuildHTTPRequest(host, port, {}, key, 0, 0).ok());
  }
}

// The wrapper draws the key and the User-Agent numbers itself: the request
// it writes is the one the builder makes from what it drew.
TEST(HTTPObfsTest, FirstWriteIsTheRequestLaterOnesPassUnchanged) {
  asio::io_context io;
  auto script = test::ScriptConn::New(io.get_executor());
  auto obfs = std::make_shared<HTTPObfs>(script, "cdn.test", "8388");
  IoResult w1 = WriteOn(io, *obfs, "first payload");
  IoResult w2 = WriteOn(io, *obfs, "second");
  EXPECT_EQ(w1.n, 13u);
  EXPECT_EQ(w2.n, 6u);
  std::vector<std::string> calls = script->WriteCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "second");
  const std::string& req = calls[0];
  const size_t ua = req.find("curl/7.");
  const size_t key_at = req.find("Sec-Websocket-Key: ");
  ASSERT_NE(ua, std::string::npos);
  ASSERT_NE(key_at, std::string::npos);
  int minor = -1, patch = -1;
  ASSERT_EQ(sscanf(req.c_str() + ua, "curl/7.%d.%d", &minor, &patch), 2);
  EXPECT_TRUE(minor >= 0 && minor <= 53 && (patch == 0 || patch == 1)) << minor << "." << patch;
  // The name, colon and space take 19 characters, and 16 key bytes are 24 characters of padded
  // base64.
  std::optional<std::vector<uint8_t>> key = utils::DecodeBase64(req.substr(key_at + 19, 24), utils::kURLEncoding);
  ASSERT_TRUE(key && key->size() == 16);
  Result<std::string> want = BuildHTTPRequest("cdn.test", "8388", Bytes("first payload"),
                                              std::span<const uint8_t, 16>(key->data(), 16), minor, patch);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(req, *want);
}

TEST(HTTPObfsTest, FailedRequestIsNotRepeated) {
  asio::io_context io;
  auto script = test::ScriptConn::New(io.get_executor());
  script->FailWritesAfter(10, ErrClosed);
  HTTPObfs obfs(script, "cdn.test", "80");
  IoResult w = WriteOn(io, obfs, "payload");
  EXPECT_TRUE(w.err.Is(ErrClosed));
  EXPECT_EQ(w.n, 0u);  // only part of the head went out
  (void)WriteOn(io, obfs, "again");
  // The search starts at index 1 to pass over the request line of the first attempt at index 0; a
  // second "GET" would mean that the retry built a new request.
  EXPECT_EQ(script->Written().find("GET", 1), std::string::npos);
}

TEST(HTTPObfsTest, ReplyHeaderSkippedDataKept) {
  const std::string header = "HTTP/1.1 101 Switching Protocols\r\nServer: nginx\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\n" + Rep(300 - 94, 'h') + "\r\n\r\n";
  ASSERT_EQ(header.size(), 300u);
  std::string data(5000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
  const std::string tail = "after the held bytes";
  const std::string input = header + data + tail;

  // Header and data in one read, read with 4096 bytes: the held bytes come
  // first, then reads of the connection.
  {
    asio::io_context io;
    auto script = test::ScriptConn::New(io.get_executor());
    script->Data(header + data).Data(tail).Eof();
    HTTPObfs obfs(script, "h", "80");
    ReadOut out = ReadAll(io, obfs, 4096);
    EXPECT_EQ(out.data, data + tail);
    // The first read takes in header and data together, 5300 bytes, which fit the reply buffer. Of
    // the 5000 held bytes 4096 go out first and the other 904 next: a read served from the buffer
    // is not topped up from the connection, so the tail comes as a read of its own.
    EXPECT_EQ(out.sizes, (std::vector<size_t>{4096, 904, tail.size()}));
    EXPECT_TRUE(out.end.Is(ErrEOF));
  }
  test::ForEachDelivery(input, [&](const test::Delivery& d) {
    asio::io_context io;
    HTTPObfs obfs(test::ScriptFor(io.get_executor(), d), "h", "80");
    ReadOut out = ReadAll(io, obfs, 1000);
    const size_t delivered = [&] {
      size_t n = 0;
      for (const std::string& c : d.chunks) n += c.size();
      return n;
    }();
    // A stream cut inside the header yields nothing; one cut after 350 bytes yields the 50 behind
    // the header. Both end in a plain ErrEOF, because this mode has no record lengths that could
    // reveal a truncation.
    const std::string want = delivered < header.size() ? "" : input.substr(header.size(), delivered - header.size());
    EXPECT_EQ(out.data, want);
    EXPECT_TRUE(out.end.Is(ErrEOF)) << out.end.Message();
  });
  ExpectTimeoutsLoseNothing(input, data + tail, [](net::ConnPtr c) { return std::make_shared<HTTPObfs>(c, "h", "80"); });
}

TEST(HTTPObfsTest, ReplyEdges) {
  // A header that ends the first read: a read of nothing, then the connection.
  {
    asio::io_context io;
    auto script = test::ScriptConn::New(io.get_executor());
    script->Data("HTTP/1.1 101 OK\r\n\r\n").Data("data").Eof();
    HTTPObfs obfs(script, "h", "80");
    std::vector<uint8_t> buf(64);
    IoResult first, second;
    test::RunOn(io, [&]() -> Task<void> {
      first = co_await obfs.Read(buf);
      second = co_await obfs.Read(buf);
    }());
    EXPECT_EQ(first.n, 0u);
    EXPECT_FALSE(first.err);
    EXPECT_EQ(second.n, 4u);
    EXPECT_EQ(Str(std::span(buf).first(4)), "data");
  }
  // No blank line within the reply buffer: the end of the stream.
  {
    asio::io_context io;
    auto script = test::ScriptConn::New(io.get_executor());
    // The status line is 17 bytes, so the blank line only begins at offset 20497, past the 20480
    // bytes the reader is willing to gather.
    script->Data("HTTP/1.1 101 OK\r\n" + Rep(kHTTPReplyBuffer, 'x') + "\r\n\r\ndata").Eof();
    HTTPObfs obfs(script, "h", "80");
    ReadOut out = ReadAll(io, obfs, 64);
    EXPECT_EQ(out.data, "");
    EXPECT_TRUE(out.end.Is(ErrEOF));
  }
}

// --- TLS mode ---

TEST(TLSObfsTest, ClientHelloBytes) {
  std::array<uint8_t, 28> random;
  std::array<uint8_t, 32> sid;
  // Bytes with two equal hex digits let the expected text be built by repetition: 28 bytes of 0x11
  // are 56 times '1', and 32 bytes of 0x22 are 64 times '2'.
  random.fill(0x11);
  sid.fill(0x22);
  const std::string suites =
      "0038c02cc030009fcca9cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d009c003d003c0035"
      "002f00ff0100";
  const std::string tail =
      "000b000403010002"
      "000a000a0008001d001700190018"
      "000d0020001e060106020603050105020503040104020403030103020303020102020203"
      "00160000"
      "00170000";
  // The length fields follow from the sizes. With a 3-byte ticket and a 4-byte name the hello has
  // 217 + 3 + 4 = 224 bytes; the record length leaves out its 5-byte header (219, 00db), and the
  // handshake length another 4 (215, 0000d7). In the second case 517 bytes give 512 (0200) and 508
  // (0001fc). A change to an extension's size moves these fields and the constant 217 together.
  struct Case {
    std::string name, ticket, server, want_hex;
  } cases[] = {
      {"short ticket", "abc", "a.io",
       "16" "0301" "00db" "01" "0000d7" "0303" "5f5e1000" + Rep(56, '1') + "20" + Rep(64, '2') + suites +
           "0056" "0023" "0003" "616263" "0000" "0009" "0007" "00" "0004" "612e696f" + tail},
      {"long ticket, no server name", Rep(300, '\xab'), "",
       "16" "0301" "0200" "01" "0001fc" "0303" "5f5e1000" + Rep(56, '1') + "20" + Rep(64, '2') + suites +
           "017b" "0023" "012c" + HexText(Rep(300, '\xab')) + "0000" "0005" "0003" "00" "0000" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(TLSClientHelloLen(c.ticket.size(), c.server.size()));
    Error err = PutTLSClientHello(out, Bytes(c.ticket), c.server, 0x5f5e1000, random, sid);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(out, Hex(c.want_hex));
    EXPECT_EQ(out.size(), 217 + c.ticket.size() + c.server.size());
  }
  // The hello would take 217 + 16384 + 50000 = 66601 bytes, more than a 16-bit record length can
  // express. The ticket's content does not matter, as only the refusal is checked.
  std::vector<uint8_t> big(TLSClientHelloLen(kTLSMaxPiece, 50000));
  EXPECT_TRUE(PutTLSClientHello(big, std::span(big).first(kTLSMaxPiece), Rep(50000, 'a'), 0, random, sid));
}

// A first write of 20000 bytes: a ClientHello carrying 16384 of them, then one
// record with the rest. The random parts are what the wrapper drew.
TEST(TLSObfsTest, WritesHelloThenRecords) {
  asio::io_context io;
  auto script = test::ScriptConn::New(io.get_executor());
  TLSObfs obfs(script, "www.example.org");
  std::string payload(20000, 0);
  // Mixing in the higher bits keeps the pattern from repeating every 256 bytes, so data shifted by
  // a whole block would be noticed.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i ^ (i >> 8));
  // An empty write must not use up the hello: calls[0] below is still the ClientHello of the first
  // write that has data.
  EXPECT_EQ(WriteOn(io, obfs, "").n, 0u);
  EXPECT_TRUE(script->WriteCalls().empty());
  IoResult w = WriteOn(io, obfs, payload);
  EXPECT_EQ(w.n, 20000u);
  EXPECT_FALSE(w.err);
  IoResult w2 = WriteOn(io, obfs, "later");
  EXPECT_EQ(w2.n, 5u);

  std::vector<std::string> calls = script->WriteCalls();
  ASSERT_EQ(calls.size(), 3u);
  const std::string& hello = calls[0];
  ASSERT_EQ(hello.size(), 217u + 16384 + 15);
  std::vector<uint8_t> want(hello.size());
  const auto* h = reinterpret_cast<const uint8_t*>(hello.data());
  // The time sits behind the 5-byte record header, the 4-byte handshake header and the 2-byte
  // version, at offset 11. The random bytes follow at 15, then the session ID's length byte at 43
  // and the ID itself at 44.
  const uint32_t t = uint32_t{h[11]} << 24 | uint32_t{h[12]} << 16 | uint32_t{h[13]} << 8 | h[14];
  Error err = PutTLSClientHello(want, Bytes(std::string_view(payload).substr(0, 16384)), "www.example.org", t,
                                std::span<const uint8_t, 28>(h + 15, 28), std::span<const uint8_t, 32>(h + 44, 32));
  ASSERT_FALSE(err);
  EXPECT_EQ(Str(want), hello);
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  // The subtraction is unsigned, so a time ahead of the clock wraps to a huge value and fails as
  // well.
  EXPECT_LE(now - t, 60u);  // seconds since 1970
  // The remaining 20000 - 16384 = 3616 bytes are 0x0e20, high byte first.
  EXPECT_EQ(calls[1], "\x17\x03\x03\x0e\x20" + payload.substr(16384));
  // The explicit size of 10 is needed because the length field holds a zero byte, at which a plain
  // literal would be cut off.
  EXPECT_EQ(calls[2], std::string("\x17\x03\x03\x00\x05later", 10));
}

TEST(TLSObfsTest, ReadsRecordsAfterTheFirstFlight) {
  const std::string first_flight = Rep(kTLSFirstSkip, 's');
  std::string rec1(3000, 0), rec2 = "second record";
  for (size_t i = 0; i < rec1.size(); ++i) rec1[i] = static_cast<char>(i * 13);
  auto len = [](size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n)}; };
  // The first record's length comes straight after the 105 skipped bytes, which already include
  // its type and version; later records bring their own three bytes. The empty record in the
  // middle must be passed over without ending the stream.
  const std::string input = first_flight + len(rec1.size()) + rec1 + "\x17\x03\x03" + len(0) + "\x17\x03\x03" +
                            len(rec2.size()) + rec2;
  const std::string want = rec1 + rec2;
  // Where the stream may end cleanly: nowhere inside a head or a record.
  const size_t ends[] = {0, input.size() - rec2.size() - 5 - 5, input.size() - rec2.size() - 5, input.size()};

  // A 3000-byte record read with 1000 bytes: one read of the connection each.
  {
    asio::io_context io;
    auto script = test::ScriptConn::New(io.get_executor());
    script->Data(input).Eof();
    TLSObfs obfs(script, "s");
    ReadOut out = ReadAll(io, obfs, 1000);
    EXPECT_EQ(out.data, want);
    EXPECT_EQ(out.sizes, (std::vector<size_t>{1000, 1000, 1000, rec2.size()}));
  }
  test::ForEachDelivery(input, [&](const test::Delivery& d) {
    asio::io_context io;
    TLSObfs obfs(test::ScriptFor(io.get_executor(), d), "s");
    ReadOut out = ReadAll(io, obfs, 1000);
    size_t delivered = 0;
    for (const std::string& c : d.chunks) delivered += c.size();
    // A cut stream may deliver less than was sent, but what it delivers must be a correct prefix;
    // the full content is demanded only of complete deliveries.
    EXPECT_EQ(out.data, want.substr(0, out.data.size()));
    // The input has 3130 bytes, so the clean ends are 0, 3107 (after the first record), 3112
    // (after the empty one) and 3130. A cut at 3109 falls inside a record head and one at 3120
    // inside a payload, and both must be reported as ErrUnexpectedEOF.
    const bool clean = std::find(std::begin(ends), std::end(ends), delivered) != std::end(ends);
    if (clean) {
      EXPECT_TRUE(out.end.Is(ErrEOF)) << out.end.Message();
    } else {
      EXPECT_TRUE(out.end.Is(ErrUnexpectedEOF)) << out.end.Message();
    }
    if (d.complete) {
      EXPECT_EQ(out.data, want);
    }
  });
  ExpectTimeoutsLoseNothing(input, want, [](net::ConnPtr c) { return std::make_shared<TLSObfs>(c, "s"); });
}

}  // namespace
}  // namespace core::transport::simple_obfs
