/*
 * Checks the XUDP connection against a scripted stream, the frame decoder on its own, and the
 * packet-addr codec. Expected bytes are spelled out by hand with S, so a change in the wire layout
 * shows up as a mismatch and not as two matching mistakes in encoder and decoder. The connection
 * tests block on one call at a time, and the decoder test replays the same input cut into
 * different chunks.
 */
#include "core/transport/vmess/xudp.h"

#include <gtest/gtest.h>

#include "core/testing/script_conn.h"

namespace core::transport::vmess {
namespace {

using namespace std::chrono_literals;

// Takes a list of ints because the frames are full of zero bytes, at which a plain C string
// literal would end.
std::string S(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Only a view: the string must outlive its use, so a temporary is fine within a single call
// expression.
std::span<const uint8_t> B(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

const net::Addr kDest = net::Addr::Udp(*AddrPort::Parse("10.0.0.1:53"));

TEST(XUDP, WritesNewThenKeepFrames) {
  auto sc = test::ScriptConn::New(Runtime::Default().Worker(0));
  XUDPConn c(sc, kDest, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(BlockOn(c.WriteTo(B("hi"), kDest)).n, 2u);
  EXPECT_EQ(BlockOn(c.WriteTo(B("yo"), net::Addr::Udp(*AddrPort::Parse("[2001:db8::1]:443")))).n, 2u);
  EXPECT_EQ(BlockOn(c.WriteTo(B("x"), net::Addr::Domain("udp", "ab.c", 80))).n, 1u);
  const std::vector<std::string> calls = sc->WriteCalls();
  ASSERT_EQ(calls.size(), 3u);
  // Only the first frame has status 1 and the global id. Its metadata is 4 + 1 + 7 + 8 = 20 bytes.
  EXPECT_EQ(calls[0], S({0, 20, 0, 0, 1, 1, 2, 0, 53, 1, 10, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 2, 'h', 'i'}));
  // 24 is 4 + 1 + 19 for an IPv6 target, and 1, 0xbb is port 443.
  EXPECT_EQ(calls[1].substr(0, 10), S({0, 24, 0, 0, 2, 1, 2, 1, 0xbb, 3}));
  EXPECT_EQ(calls[1].size(), 2u + 24 + 2 + 2);
  // A 4-letter name takes 2 + 1 + 1 + 4 = 8 bytes, which makes 13 with the fixed part and the
  // network byte.
  EXPECT_EQ(calls[2], S({0, 13, 0, 0, 2, 1, 2, 0, 80, 2, 4, 'a', 'b', '.', 'c', 0, 1, 'x'}));
}

TEST(XUDP, ReadsFramesWithTheirSources) {
  auto sc = test::ScriptConn::New(Runtime::Default().Worker(0));
  sc->MaxRead(3)
      .Data(S({0, 12, 0, 0, 2, 1, 2, 0, 53, 1, 127, 0, 0, 1, 0, 3, 'a', 'b', 'c'}))  // keep + address
      .Data(S({0, 4, 0, 0, 4, 0}))                                                  // keep-alive: skipped
      .Data(S({0, 4, 0, 0, 2, 1, 0, 5, '1', '2', '3', '4', '5'}))                   // no address: dest
      .Data(S({0, 4, 0, 0, 3, 0}));                                                 // end
  XUDPConn c(sc, kDest, {});
  // One byte shorter than the "12345" payload, to force the cut.
  std::vector<uint8_t> buf(4);
  net::PacketResult r = BlockOn(c.ReadFrom(buf));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "abc");
  EXPECT_EQ(r.addr.String(), "127.0.0.1:53");
  // This one call passes over the keep-alive and returns the frame behind it.
  r = BlockOn(c.ReadFrom(buf));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 4u);  // cut to the buffer, the rest dropped
  EXPECT_EQ(r.addr, kDest);
  r = BlockOn(c.ReadFrom(buf));
  EXPECT_TRUE(r.err.Is(ErrEOF));
}

// Clears the deadline afterwards so that the next read on the same connection isn't bound by it.
Task<net::PacketResult> ReadWithDeadline(XUDPConn& c, std::span<uint8_t> buf) {
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  net::PacketResult r = co_await c.ReadFrom(buf);
  (void)c.SetReadDeadline({});
  co_return r;
}

TEST(XUDP, InterruptedFrameResumes) {
  auto sc = test::ScriptConn::New(Runtime::Default().Worker(0));
  // Stops after 9 of the 12 metadata bytes, inside the IPv4 address.
  sc->Data(S({0, 12, 0, 0, 2, 1, 2, 0, 53, 1, 127})).Hold();
  XUDPConn c(sc, kDest, {});
  std::vector<uint8_t> buf(16);
  net::PacketResult r = BlockOn(ReadWithDeadline(c, buf));
  EXPECT_TRUE(r.err.Timeout());
  // The last 3 address bytes, then the data length and the payload. They only make sense if the
  // decoder kept the first part.
  sc->Data(S({0, 0, 1, 0, 2, 'o', 'k'}));
  r = BlockOn(c.ReadFrom(buf));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)), "ok");
  EXPECT_EQ(r.addr.String(), "127.0.0.1:53");
}

TEST(XUDP, BadFrames) {
  // In turn: a length below 4, a length of 32767, above the 512 limit, and a frame the decoder
  // accepts but whose address is cut off after one byte, which ParseMuxMeta refuses.
  for (const std::string& f : {S({0, 2, 0, 0}), S({0x7f, 0xff}), S({0, 6, 0, 0, 2, 1, 2, 0, 0, 0})}) {
    auto sc = test::ScriptConn::New(Runtime::Default().Worker(0));
    sc->Data(f).Eof();
    XUDPConn c(sc, kDest, {});
    std::vector<uint8_t> buf(16);
    EXPECT_TRUE(BlockOn(c.ReadFrom(buf)).err.Is(ErrXUDPFrame));
  }
}

// The decoder alone, fed each delivery's chunks: the same frames however
// the stream is cut, the end of stream unexpected only inside a frame.
TEST(XUDP, Decoder) {
  // Covers a frame with an address, a keep-alive, a data bit with zero length, a frame without an
  // address, and an end.
  const std::string frames = S({0, 12, 0, 0, 2, 1, 2, 0, 53, 1, 127, 0, 0, 1, 0, 3, 'a', 'b', 'c'}) +
                             S({0, 4, 0, 0, 4, 0}) + S({0, 4, 0, 0, 2, 1, 0, 0}) +
                             S({0, 4, 0, 0, 2, 1, 0, 5, '1', '2', '3', '4', '5'}) + S({0, 4, 0, 0, 3, 0});
  struct Case {
    std::string name, input;
    std::vector<std::string> frames;  // status:data of each whole frame
    std::vector<size_t> ends;         // frame boundaries
    bool bad;
  };
  const std::vector<Case> cases = {
      {"frames", frames, {"2:abc", "4:", "2:", "2:12345", "3:"}, {0, 19, 25, 33, 46, 52}, false},
      {"metadata under 4", S({0, 4, 0, 0, 4, 0}) + S({0, 3, 0, 0, 2}), {"4:"}, {0, 6}, true},
      {"metadata over 512", S({2, 1}) + std::string(513, '\0'), {}, {0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ForEachDelivery(c.input, [&](const test::Delivery& d) {
      XUDPDecoder dec;
      std::vector<std::string> got;
      Error err;
      size_t fed = 0;
      for (const std::string& chunk : d.chunks) {
        std::span<const uint8_t> in = B(chunk);
        // Feed stops at the end of each piece, so one chunk can take several rounds.
        while (!in.empty() && !err) {
          const size_t need = dec.Need();
          ASSERT_GT(need, 0u);
          ASSERT_EQ(dec.Space().size(), need);
          XUDPDecoder::Out out = dec.Feed(in);
          ASSERT_LE(out.used, std::min(need, in.size()));
          // Each call must take bytes or fail, otherwise this loop would never end.
          ASSERT_TRUE(out.used > 0 || out.err);
          if (out.frame) {
            got.push_back(std::to_string(out.frame->status) + ":" +
                          std::string(out.frame->data.begin(), out.frame->data.end()));
          }
          err = out.err;
          fed += out.used;
          in = in.subspan(out.used);
        }
      }
      if (d.complete) {
        EXPECT_EQ(got, c.frames);
        EXPECT_EQ(err.Is(ErrXUDPFrame), c.bad) << err.Message();
      } else {
        // A delivery that isn't complete may stop before the last frame, so only an upper bound
        // holds.
        EXPECT_LE(got.size(), c.frames.size());
      }
      if (!err) {
        const bool boundary = std::find(c.ends.begin(), c.ends.end(), fed) != c.ends.end();
        EXPECT_TRUE(dec.EndOfStream().Is(boundary ? ErrEOF : ErrUnexpectedEOF)) << fed;
      } else {
        // The failure sticks: nothing more is wanted, and further input gets the same error.
        EXPECT_EQ(dec.Need(), 0u);
        EXPECT_TRUE(dec.Feed(B("more")).err.Is(ErrXUDPFrame));
      }
    });
  }
}

TEST(PacketAddr, EncodeDecode) {
  const std::string p = "pay";
  auto v4 = EncodePacketAddr(net::Addr::Udp(*AddrPort::Parse("1.2.3.4:53")), B(p));
  ASSERT_TRUE(v4);
  EXPECT_EQ(std::string(v4->begin(), v4->end()), S({1, 1, 2, 3, 4, 0, 53, 'p', 'a', 'y'}));
  auto d = DecodePacketAddr(*v4);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first.String(), "1.2.3.4:53");
  EXPECT_EQ(d->second, 7u);
  auto v6 = EncodePacketAddr(net::Addr::Udp(*AddrPort::Parse("[2001:db8::2]:8")), B(p));
  ASSERT_TRUE(v6);
  // Type, address and port, then the 3 payload bytes.
  EXPECT_EQ(v6->size(), 1u + 16 + 2 + 3);
  EXPECT_EQ(DecodePacketAddr(*v6)->first.String(), "[2001:db8::2]:8");
  EXPECT_FALSE(EncodePacketAddr(net::Addr::Domain("udp", "a.b", 1), B(p)));
  // Type 3 is unknown to this form.
  EXPECT_FALSE(DecodePacketAddr(B(S({3, 1, 2}))));
  // One byte short: the port's second half is missing.
  EXPECT_FALSE(DecodePacketAddr(B(S({1, 1, 2, 3, 4, 0}))));
}

}  // namespace
}  // namespace core::transport::vmess
