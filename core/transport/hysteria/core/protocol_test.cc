/*
 * Pins the record codec to exact byte strings and then parses those bytes back, so a changed
 * layout fails even where encoder and parser still agree. The stream reader is run against many
 * ways of delivering one record, and its bytes go to the parser only after a complete read. The
 * fragment cases take a patterned payload from one helper, cut it, and feed the pieces reordered,
 * repeated, damaged or interleaved. No state is shared between cases.
 */
#include "core/transport/hysteria/core/protocol.h"

#include <gtest/gtest.h>

#include "core/testing/loopback.h"
#include "core/testing/script_conn.h"

namespace core::transport::hysteria {
namespace {

// A space goes in only once the string has content, so there is none at either end and an empty
// span gives an empty string.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The view borrows the string's storage, so the string must outlive it. The length comes from
// size(), which keeps zero bytes inside a record.
std::span<const uint8_t> Span(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(HysteriaProtocol, RequestBytes) {
  auto udp = EncodeClientRequest(clientRequest{true, "", 0});
  ASSERT_TRUE(udp.ok());
  // A UDP request still carries the host length and the port, both zero: 1 + 2 + 0 + 2 = 5 bytes.
  EXPECT_EQ(Hex(udp->Bytes()), "01 00 00 00 00");
  auto tcp = EncodeClientRequest(clientRequest{false, "a.b", 443});
  ASSERT_TRUE(tcp.ok());
  EXPECT_EQ(Hex(tcp->Bytes()), "00 00 03 61 2e 62 01 bb");
  // The first three bytes, flag and host length, already settle the size: 3 + 3 host bytes + 2
  // port bytes = 8.
  EXPECT_EQ(ClientRequestSize(tcp->Bytes().first(3)), 8u);
  auto back = ParseClientRequest(tcp->Bytes());
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->UDP);
  EXPECT_EQ(back->Host, "a.b");
  EXPECT_EQ(back->Port, 443);
}

TEST(HysteriaProtocol, HellosAndResponses) {
  auto hello = EncodeClientHello(clientHello{{1, 0x0102030405060708}, {'p', 'w'}});
  ASSERT_TRUE(hello.ok());
  // Version, send rate, receive rate, auth length, auth: 1 + 8 + 8 + 2 + 2 = 21 bytes. The two
  // rates differ so that swapping them would show.
  EXPECT_EQ(Hex(hello->Bytes()), "03 00 00 00 00 00 00 00 01 01 02 03 04 05 06 07 08 00 02 70 77");
  auto ch = ParseClientHello(hello->Bytes());
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ(ch->Rate.RecvBPS, 0x0102030405060708u);
  EXPECT_EQ(ch->Auth, (std::vector<uint8_t>{'p', 'w'}));

  // Any nonzero byte reads as true; bytes after the record are ignored.
  std::string sh = std::string("\x05", 1) + std::string(7, '\0') + "\x09" + std::string(7, '\0') + "\x0a" +
                   std::string("\x00\x02", 2) + "no" + "tail";
  // 1 + 8 + 8 + 2 + 2 = 21 of the 25 bytes present; the four of "tail" do not count.
  EXPECT_EQ(ServerHelloSize(Span(sh)), 21u);
  auto h = ParseServerHello(Span(sh));
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->OK);
  EXPECT_EQ(h->Rate.SendBPS, 9u);
  EXPECT_EQ(h->Rate.RecvBPS, 10u);
  EXPECT_EQ(h->Message, "no");

  auto resp = EncodeServerResponse(serverResponse{false, 0xdeadbeef, "bad"});
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(Hex(resp->Bytes()), "00 de ad be ef 00 03 62 61 64");
  // Short records fail.
  for (size_t n = 0; n < resp->Len(); n++) EXPECT_FALSE(ParseServerResponse(resp->Bytes().first(n)).ok()) << n;
  // One byte short of the 21, so the cut falls inside the message text.
  EXPECT_FALSE(ParseServerHello(Span(sh).first(20)).ok());
  // 19 zero bytes would be a full hello with empty auth (1 + 8 + 8 + 2), which leaves the version
  // byte as the only reason to refuse it.
  auto bad_version = ParseClientHello(std::vector<uint8_t>(19, 0));
  ASSERT_FALSE(bad_version.ok());
  EXPECT_EQ(bad_version.error().Message(), "hysteria: unsupported protocol version 0");
  // 65535 is the most a 16-bit length can express, so 65536 is the first size that must be
  // refused.
  EXPECT_TRUE(EncodeClientHello(clientHello{{}, std::vector<uint8_t>(65536)}).error().Is(ErrFieldTooLong));
}

TEST(HysteriaProtocol, ResponseReadSurvivesEveryCut) {
  auto resp = EncodeServerResponse(serverResponse{true, 7, "hello"});
  ASSERT_TRUE(resp.ok());
  std::string wire(resp->Bytes().begin(), resp->Bytes().end());
  test::ForEachDelivery(wire, [&](const test::Delivery& d) {
    asio::io_context io;
    auto conn = test::ScriptFor(io.get_executor(), d);
    // Each delivery gets a new reader, because a reader keeps the bytes it has taken.
    RecordReader reader(ServerResponseSize);
    Error err;
    // The coroutine reaches its captures through the closure, a temporary that dies with this
    // statement, so the task has to finish inside RunOn.
    test::RunOn(io, [&]() -> Task<void> { err = co_await reader.Read(*conn); }());
    // A delivery that ends early must surface as an error; returning here keeps the partial bytes
    // away from the parser.
    if (!d.complete) {
      EXPECT_TRUE(err);
      return;
    }
    ASSERT_FALSE(err) << err.Message();
    auto r = ParseServerResponse(reader.Bytes());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->UDPSessionID, 7u);
    EXPECT_EQ(r->Message, "hello");
  });
}

TEST(HysteriaProtocol, UDPMessageCodec) {
  udpMessage m{0x01020304, "1.2.3.4", 53, 0, 0, 1, {'x', 'y'}};
  // 14 fixed bytes (4 + 2 + 2 + 2 + 1 + 1 + 2) plus the 7 of the host.
  EXPECT_EQ(m.HeaderSize(), 21u);
  auto b = EncodeUDPMessage(m);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(Hex(b->Bytes()), "01 02 03 04 00 07 31 2e 32 2e 33 2e 34 00 35 00 00 00 01 00 02 78 79");
  std::vector<uint8_t> wire(b->Bytes().begin(), b->Bytes().end());
  wire.push_back(0xff);  // ignored
  auto back = ParseUDPMessage(wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Host, "1.2.3.4");
  EXPECT_EQ(back->Port, 53);
  EXPECT_EQ(back->FragCount, 1);
  EXPECT_EQ(back->Data, m.Data);
  // Every proper prefix of the 23 bytes must fail, whereas the extra byte above was accepted.
  for (size_t n = 0; n < b->Len(); n++) EXPECT_FALSE(ParseUDPMessage(b->Bytes().first(n)).ok()) << n;
}

// The byte pattern repeats only every 256 bytes, so fragments joined in the wrong order give
// different data. With this host the header is 21 bytes, which the limits below build on.
udpMessage Payload(size_t n, uint16_t msg_id = 9) {
  udpMessage m{5, "1.2.3.4", 53, msg_id, 0, 1, {}};
  for (size_t i = 0; i < n; i++) m.Data.push_back(static_cast<uint8_t>(i * 13));
  return m;
}

TEST(HysteriaFragments, CutAtTheLimit) {
  udpMessage m = Payload(2000);
  // 21 + 2000 is exactly the limit, so the message stays whole.
  auto whole = fragUDPMessage(m, 2021);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].FragCount, 1);
  EXPECT_EQ(whole[0].Data.size(), 2000u);

  // 1200 - 21 leaves 1179 payload bytes per fragment, and 2000 - 1179 = 821 for the second.
  auto frags = fragUDPMessage(m, 1200);
  ASSERT_EQ(frags.size(), 2u);
  EXPECT_EQ(frags[0].Data.size(), 1179u);
  EXPECT_EQ(frags[1].Data.size(), 821u);
  for (size_t i = 0; i < frags.size(); i++) {
    EXPECT_EQ(frags[i].FragID, i);
    EXPECT_EQ(frags[i].FragCount, 2);
    EXPECT_EQ(frags[i].MsgID, 9);
    EXPECT_EQ(frags[i].SessionID, 5u);
    EXPECT_EQ(frags[i].Host, "1.2.3.4");
    EXPECT_LE(frags[i].Size(), 1200u);
  }
  // What cannot be cut: no room for payload, or more than 255 pieces.
  EXPECT_TRUE(fragUDPMessage(m, 21).empty());
  // A limit of 22 leaves one payload byte per fragment, and FragCount is a single byte: 256 pieces
  // are too many, 255 just fit.
  EXPECT_TRUE(fragUDPMessage(Payload(256), 22).empty());
  EXPECT_EQ(fragUDPMessage(Payload(255), 22).size(), 255u);
}

TEST(HysteriaFragments, Reassembly) {
  udpMessage m = Payload(2000);
  auto f = fragUDPMessage(m, 1200);
  ASSERT_EQ(f.size(), 2u);
  udpMessage zero = Payload(3);
  zero.FragCount = 0;
  // With FragCount 2 the valid IDs are 0 and 1, so 2 is the first one outside. It must not disturb
  // the good fragments that follow.
  udpMessage out_of_range = f[0];
  out_of_range.FragID = 2;
  // Same payload and cut but MsgID 10, so only the ID tells these fragments from those in f.
  auto other = fragUDPMessage(Payload(2000, 10), 1200);
  struct Case {
    const char* name;
    std::vector<udpMessage> in;
    std::vector<size_t> delivered_sizes;  // of each message delivered, in order
  } cases[] = {
      {"in order", {f[0], f[1]}, {2000}},
      {"1 then 0", {f[1], f[0]}, {2000}},
      {"a repeated fragment", {f[0], f[0], f[1], f[1]}, {2000}},
      {"FragID equal to FragCount", {out_of_range, f[0], f[1]}, {2000}},
      {"FragCount 0 passes unchanged", {zero}, {3}},
      {"interleaved", {f[0], other[0], f[1], other[1]}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new defragger per case, since an unfinished message would otherwise carry over into the
    // next one.
    defragger d;
    std::vector<udpMessage> got;
    for (const auto& m_in : c.in) {
      if (auto w = d.Feed(m_in)) got.push_back(std::move(*w));
    }
    ASSERT_EQ(got.size(), c.delivered_sizes.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].Data.size(), c.delivered_sizes[i]);
      EXPECT_EQ(got[i].FragCount <= 1, true);
      // Size 2000 marks a reassembled message: its bytes must be in order and its fragment fields
      // back to those of a whole message.
      if (c.delivered_sizes[i] == 2000) {
        EXPECT_EQ(got[i].Data, m.Data);
        EXPECT_EQ(got[i].FragCount, 1);
        EXPECT_EQ(got[i].FragID, 0);
      }
    }
  }
}

}  // namespace
}  // namespace core::transport::hysteria
