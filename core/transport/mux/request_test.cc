/*
 * Checks the byte encodings that open a mux session and its streams: session preamble, stream
 * request, status reply and datagram framing. Round trips encode a value with an Append function,
 * compare it with bytes written out by hand and parse them back. StepOf reduces each parser's own
 * result type to a Step, so that ExpectPrefixes can run the same check at each cut on all four
 * parsers. Malformed wire bytes are expected to give ErrBadRequest.
 */
#include "core/transport/mux/request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace core::transport::mux {
namespace {

std::vector<uint8_t> B(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(static_cast<uint8_t>(x));
  return v;
}

// need/err/size of any prefix parser's result.
struct Step {
  size_t need;
  bool failed;
  size_t size;
};
using Parse = std::function<Step(std::span<const uint8_t>)>;

// The kind of error is lost here, so tests for bad input look at err directly with Is.
template <class R>
Step StepOf(const R& r) {
  return Step{r.need, static_cast<bool>(r.err), r.size};
}

// Every cut of a whole encoding asks for more, never past its end; the whole
// one is taken exactly, trailing bytes left alone.
void ExpectPrefixes(const Parse& parse, std::vector<uint8_t> whole) {
  // k starts at 0, so empty input must ask for bytes too. The upper bound matters because a reader
  // that fetches need bytes would otherwise swallow the start of what follows: for the 9-byte IPv4
  // request, a cut at 4 may ask for at most 5.
  for (size_t k = 0; k < whole.size(); ++k) {
    const Step s = parse(std::span(whole).first(k));
    EXPECT_FALSE(s.failed) << "cut " << k;
    EXPECT_GT(s.need, 0u) << "cut " << k;
    EXPECT_LE(k + s.need, whole.size()) << "cut " << k;
  }
  const size_t n = whole.size();
  // whole is a copy, so the caller's vector does not grow; n is taken before the push, as the
  // parser must report the size without the extra byte.
  whole.push_back(0xEE);
  const Step s = parse(whole);
  EXPECT_FALSE(s.failed);
  EXPECT_EQ(s.need, 0u);
  EXPECT_EQ(s.size, n);
}

TEST(MuxRequest, Protocols) {
  struct Case {
    const char* name;
    Protocol want;
  };
  for (const Case& c : {Case{"", Protocol::kH2Mux}, Case{"h2mux", Protocol::kH2Mux}, Case{"smux", Protocol::kSmux},
                        Case{"yamux", Protocol::kYamux}}) {
    auto p = ParseProtocol(c.name);
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ(*p, c.want);
  }
  // Names are matched case-sensitively, so SMUX is refused although smux is known.
  EXPECT_EQ(ParseProtocol("mplex").error().Message(), "unknown protocol: mplex");
  EXPECT_EQ(ParseProtocol("SMUX").error().Message(), "unknown protocol: SMUX");
  EXPECT_EQ(ProtocolName(Protocol::kYamux), "yamux");
}

TEST(MuxRequest, SessionPreamble) {
  const Parse parse = [](auto b) { return StepOf(ParseSessionRequest(b)); };
  std::vector<uint8_t> out;
  AppendSessionRequest(out, {Protocol::kSmux, false});
  EXPECT_EQ(out, B({0, 1}));
  ExpectPrefixes(parse, out);

  out.clear();
  // Padding switches to version 1: protocol 2, a padding flag of 1, a two-byte big-endian length
  // and that many zeros. Length 3 gives 2 + 1 + 2 + 3 = 8 bytes.
  AppendSessionRequest(out, {Protocol::kYamux, true}, 3);
  EXPECT_EQ(out, B({1, 2, 1, 0, 3, 0, 0, 0}));
  ExpectPrefixes(parse, out);
  const SessionRequestPrefix r = ParseSessionRequest(out);
  EXPECT_EQ(r.request.protocol, Protocol::kYamux);
  EXPECT_TRUE(r.request.padding);

  ExpectPrefixes(parse, B({1, 0, 0}));  // version 1 without padding
  // In turn: an unknown version 2, an unknown protocol 3, and a padding flag that is neither 0 nor
  // 1.
  for (const auto& bad : {B({2, 0}), B({0, 3}), B({1, 1, 2})}) EXPECT_TRUE(ParseSessionRequest(bad).err.Is(ErrBadRequest));
}

TEST(MuxRequest, StreamRequest) {
  const Parse parse = [](auto b) { return StepOf(ParseStreamRequest(b)); };
  struct Case {
    StreamRequest req;
    std::vector<uint8_t> want;
  };
  // After two flag bytes comes an address type (1 for IPv4, 3 for a name with its length, 4 for
  // IPv6), the address and a big-endian port. UDP adds 1 to the flags and per-packet addresses add
  // 2, so both give 3.
  const Case cases[] = {
      {{false, false, socks5::ParseAddr("1.2.3.4:80")}, B({0, 0, 1, 1, 2, 3, 4, 0, 80})},
      {{true, true, socks5::ParseAddr("ab:53")}, B({0, 3, 3, 2, 'a', 'b', 0, 53})},
      {{true, false, socks5::ParseAddr("[::1]:1")}, B({0, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.destination.String());
    std::vector<uint8_t> out;
    ASSERT_FALSE(AppendStreamRequest(out, c.req));
    EXPECT_EQ(out, c.want);
    ExpectPrefixes(parse, out);
    const StreamRequestPrefix r = ParseStreamRequest(out);
    EXPECT_EQ(r.request.udp, c.req.udp);
    EXPECT_EQ(r.request.packet_addr, c.req.packet_addr);
    EXPECT_EQ(r.request.destination, c.req.destination);
  }
  std::vector<uint8_t> out;
  EXPECT_TRUE(AppendStreamRequest(out, StreamRequest{}).Is(ErrBadRequest));
  EXPECT_TRUE(ParseStreamRequest(B({0, 4, 1})).err.Is(ErrBadRequest));  // unknown flag
  EXPECT_TRUE(ParseStreamRequest(B({0, 0, 9})).err.Is(ErrBadRequest));  // unknown address type
}

TEST(MuxRequest, Status) {
  const Parse parse = [](auto b) { return StepOf(ParseStatus(b)); };
  std::vector<uint8_t> out;
  AppendStatus(out, "");
  EXPECT_EQ(out, B({0}));
  ExpectPrefixes(parse, out);
  EXPECT_FALSE(ParseStatus(out).stream_error);

  out.clear();
  AppendStatus(out, "refused");
  EXPECT_EQ(out, B({1, 7, 'r', 'e', 'f', 'u', 's', 'e', 'd'}));
  ExpectPrefixes(parse, out);
  EXPECT_EQ(ParseStatus(out).stream_error.Message(), "refused");

  // A two-byte length, and a message cut to the bound.
  out.clear();
  AppendStatus(out, std::string(kMaxStatusMessage + 10, 'm'));
  // The length is written seven bits at a time, low bits first, and the top bit says that more
  // follow. 0x80 means seven zero bits, which holds while the bound is a multiple of 128.
  EXPECT_EQ(out[1], 0x80);
  EXPECT_EQ(out[2], kMaxStatusMessage >> 7);
  ExpectPrefixes(parse, out);
  EXPECT_EQ(ParseStatus(out).stream_error.Message().size(), kMaxStatusMessage);

  // Refused from the header alone: an unknown status 2, a failure with an empty message, and the
  // lengths 1 << 14 = 16384 and 1 + (0x40 << 7) = 8193.
  for (const auto& bad : {B({2}), B({1, 0}), B({1, 0x80, 0x80, 1}), B({1, 0x81, 0x40})})
    EXPECT_TRUE(ParseStatus(bad).err.Is(ErrBadRequest));
}

TEST(MuxRequest, Datagrams) {
  const std::vector<uint8_t> payload = B({'p', 'q'});
  const socks5::Addr addr = socks5::ParseAddr("10.0.0.1:53");
  std::vector<uint8_t> out;
  ASSERT_FALSE(AppendDatagram(out, nullptr, payload));
  EXPECT_EQ(out, B({0, 2, 'p', 'q'}));
  ExpectPrefixes([](auto b) { return StepOf(ParseDatagram(b, false)); }, out);

  out.clear();
  ASSERT_FALSE(AppendDatagram(out, &addr, payload));
  EXPECT_EQ(out, B({1, 10, 0, 0, 1, 0, 53, 0, 2, 'p', 'q'}));
  ExpectPrefixes([](auto b) { return StepOf(ParseDatagram(b, true)); }, out);
  const DatagramPrefix r = ParseDatagram(out, true);
  EXPECT_EQ(r.addr, addr);
  EXPECT_EQ(std::vector<uint8_t>(r.payload.begin(), r.payload.end()), payload);

  const socks5::Addr empty;
  EXPECT_TRUE(AppendDatagram(out, &empty, payload).Is(ErrBadRequest));
  // 65536 is one more than the two-byte length can hold.
  EXPECT_TRUE(AppendDatagram(out, nullptr, std::vector<uint8_t>(65536)).Is(ErrBadRequest));
  EXPECT_TRUE(ParseDatagram(B({7, 0, 0}), true).err.Is(ErrBadRequest));
}

}  // namespace
}  // namespace core::transport::mux
