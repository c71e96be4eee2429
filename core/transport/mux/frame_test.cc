/*
 * Checks the encoders against hand-written bytes and the decoder against hand-built input. The
 * table and round-trip tests decode through one helper, which feeds a byte string in pieces of a
 * chosen size and turns each frame into text, so whole sequences of frames can be compared
 * together with the error or end state. A separate test drives the decoder directly, to cover the
 * exact size of its buffer space and its lasting failure.
 */
#include "core/transport/mux/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace core::transport::mux {
namespace {

// Takes ints so that numbers and character literals can stand in one list; each is narrowed to a
// byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(static_cast<uint8_t>(x));
  return v;
}

// The result is a view of s. A literal argument makes a temporary string that lives only until the
// end of the full expression, so the span can be passed straight to a call but not kept.
std::span<const uint8_t> Span(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(MuxFrame, SmuxEncoding) {
  std::vector<uint8_t> out;
  ASSERT_FALSE(AppendSmuxFrame(out, 1, kSmuxSyn, 3));
  EXPECT_EQ(out, Bytes({1, 0, 0, 0, 3, 0, 0, 0}));
  out.clear();
  // The id 0x01020304 goes out as 4, 3, 2, 1 and the length 2 as 2, 0, which pins the
  // little-endian order.
  ASSERT_FALSE(AppendSmuxFrame(out, 2, kSmuxPsh, 0x01020304, Span("hi")));
  EXPECT_EQ(out, Bytes({2, 2, 2, 0, 4, 3, 2, 1, 'h', 'i'}));
  out.clear();
  // No version is passed, yet the expected frame starts with 2, as updates exist only in that
  // version. The length is 8, then 0x100 becomes 0, 1, 0, 0 and 0x10000 becomes 0, 0, 1, 0.
  AppendSmuxUpdate(out, 5, 0x100, 0x10000);
  EXPECT_EQ(out, Bytes({2, 4, 8, 0, 5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));

  out.clear();
  // One byte over the limit must fail and leave out untouched; exactly 65535 must pass and fill
  // both length bytes with 0xff.
  const std::vector<uint8_t> big(kSmuxMaxPayload + 1);
  EXPECT_TRUE(AppendSmuxFrame(out, 1, kSmuxPsh, 1, big).Is(ErrNotEncodable));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(AppendSmuxFrame(out, 1, kSmuxPsh, 1, std::span(big).first(kSmuxMaxPayload)));
  EXPECT_EQ(out.size(), kSmuxHeaderSize + kSmuxMaxPayload);
  EXPECT_EQ(out[2], 0xff);
  EXPECT_EQ(out[3], 0xff);
}

TEST(MuxFrame, YamuxEncoding) {
  std::vector<uint8_t> out;
  // SYN | ACK is 3 and appears as 0, 3, the high byte first, unlike the smux fields.
  AppendYamuxHeader(out, kYamuxWindowUpdate, kYamuxSyn | kYamuxAck, 0x01020304, 0x00040000);
  EXPECT_EQ(out, Bytes({0, 1, 0, 3, 1, 2, 3, 4, 0, 4, 0, 0}));
}

// Decodes `in` fed in pieces of `piece` bytes; frames as text.
struct Decoded {
  std::vector<std::string> frames;
  Error err;
  // Set only when all input was decoded; it stays empty when err stopped the run.
  Error end;
};

Decoded Decode(Framing framing, const std::vector<uint8_t>& in, size_t piece, uint32_t max_payload = 16) {
  Decoded d;
  FrameDecoder dec(framing, max_payload);
  std::span<const uint8_t> rest(in);
  while (!rest.empty()) {
    auto chunk = rest.first(std::min(piece, rest.size()));
    rest = rest.subspan(chunk.size());
    // A piece can hold the end of one frame and the start of the next, so it is offered again,
    // less the bytes used, until nothing is left. The loop relies on each Feed without an error
    // taking at least one byte.
    while (!chunk.empty()) {
      FrameDecoder::Out o = dec.Feed(chunk);
      chunk = chunk.subspan(o.used);
      if (o.err) {
        d.err = o.err;
        return d;
      }
      if (o.has_frame) {
        const Frame& f = o.frame;
        // The text is version/type/flags/stream/value/consumed/window/payload. The payload has to
        // be copied here because the next Feed may overwrite it.
        std::string s = std::to_string(f.version) + "/" + std::to_string(f.type) + "/" + std::to_string(f.flags) +
                        "/" + std::to_string(f.stream_id) + "/" + std::to_string(f.value) + "/" +
                        std::to_string(f.consumed) + "/" + std::to_string(f.window) + "/";
        s.append(f.payload.begin(), f.payload.end());
        d.frames.push_back(s);
      }
    }
  }
  d.end = dec.EndOfStream();
  return d;
}

TEST(MuxFrame, DecodeTable) {
  struct Case {
    const char* name;
    Framing framing;
    std::vector<uint8_t> in;
    std::vector<std::string> want;  // frames before the end or the error
    bool bad;
    bool cut;  // ends inside a frame
  };
  const auto S = Framing::kSmux;
  const auto Y = Framing::kYamux;
  // Multi-byte fields are written out by hand: the smux window 0, 0, 4, 0 reads as 4 << 16 =
  // 262144, and the yamux delta 0, 1, 0, 0 as 65536. The yamux limit is Decode's default of 16, so
  // a length of 16 passes, while 17 must fail on the header alone, with no payload byte present.
  const Case cases[] = {
      {"smux syn then data", S, Bytes({1, 0, 0, 0, 7, 0, 0, 0, 1, 2, 3, 0, 7, 0, 0, 0, 'a', 'b', 'c'}),
       {"1/0/0/7/0/0/0/", "1/2/0/7/0/0/0/abc"}, false, false},
      {"smux empty data, nop, fin", S, Bytes({2, 2, 0, 0, 1, 0, 0, 0, 2, 3, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 1, 0, 0, 0}),
       {"2/2/0/1/0/0/0/", "2/3/0/0/0/0/0/", "2/1/0/1/0/0/0/"}, false, false},
      {"smux update", S, Bytes({2, 4, 8, 0, 9, 0, 0, 0, 5, 0, 0, 0, 0, 0, 4, 0}), {"2/4/0/9/0/5/262144/"}, false, false},
      {"smux version 0", S, Bytes({0, 0, 0, 0, 1, 0, 0, 0}), {}, true, false},
      {"smux version 3", S, Bytes({3, 2, 0, 0, 1, 0, 0, 0}), {}, true, false},
      {"smux unknown cmd", S, Bytes({2, 5, 0, 0, 1, 0, 0, 0}), {}, true, false},
      {"smux update in version 1", S, Bytes({1, 4, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), {}, true, false},
      {"smux update of wrong size", S, Bytes({2, 4, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0}), {}, true, false},
      {"smux syn with payload", S, Bytes({1, 0, 1, 0, 1, 0, 0, 0, 'x'}), {}, true, false},
      {"smux cut in header", S, Bytes({1, 2, 3, 0, 7, 0, 0, 0, 'a', 'b', 'c', 1, 2}), {"1/2/0/7/0/0/0/abc"}, false,
       true},
      {"smux cut in body", S, Bytes({1, 2, 3, 0, 7, 0, 0, 0, 'a'}), {}, false, true},
      {"yamux data with syn", Y, Bytes({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 'o', 'k'}), {"0/0/1/1/0/0/0/ok"}, false,
       false},
      {"yamux window update, ping, go away",
       Y,
       Bytes({0, 1, 0, 2, 0, 0, 0, 3, 0, 1, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 42, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0,
              0, 1}),
       {"0/1/2/3/65536/0/0/", "0/2/1/0/42/0/0/", "0/3/0/0/1/0/0/"},
       false,
       false},
      {"yamux data at the limit", Y,
       Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 16, 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
              'a', 'a', 'a'}),
       {"0/0/0/1/0/0/0/aaaaaaaaaaaaaaaa"}, false, false},
      {"yamux data over the limit", Y, Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 17}), {}, true, false},
      {"yamux version 1", Y, Bytes({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), {}, true, false},
      {"yamux unknown type", Y, Bytes({0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), {}, true, false},
      {"yamux cut in body", Y, Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 'o'}), {}, false, true},
  };
  for (const Case& c : cases) {
    // The first size delivers the whole input at once, the second stops after every byte. Pieces
    // of 3 do not divide the 8-byte smux header, so the third piece takes its last 2 bytes and the
    // first byte of what follows.
    for (size_t piece : {c.in.size() + 1, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      const Decoded d = Decode(c.framing, c.in, piece);
      // Compared for bad input too: frames completed before the error must still have been
      // delivered.
      EXPECT_EQ(d.frames, c.want);
      if (c.bad) {
        EXPECT_TRUE(d.err.Is(ErrBadFrame)) << d.err.Message();
      } else {
        EXPECT_FALSE(d.err);
        EXPECT_TRUE(d.end.Is(c.cut ? ErrUnexpectedEOF : ErrEOF)) << d.end.Message();
      }
    }
  }
}

TEST(MuxFrame, FailureSticksAndSpaceIsExact) {
  FrameDecoder dec(Framing::kSmux);
  EXPECT_EQ(dec.Need(), kSmuxHeaderSize);
  EXPECT_EQ(dec.Space().size(), kSmuxHeaderSize);
  const auto head = Bytes({1, 2, 5, 0, 1, 0, 0, 0});
  // Fills the decoder's own buffer and then commits, as a reader without an intermediate copy
  // does. The length bytes 5, 0 announce a 5-byte body, so the commit ends the header but yields
  // no frame yet.
  std::copy(head.begin(), head.end(), dec.Space().begin());
  FrameDecoder::Out o = dec.Commit(head.size());
  EXPECT_FALSE(o.has_frame);
  EXPECT_EQ(dec.Need(), 5u);  // only the body: nothing past the frame is read
  EXPECT_EQ(dec.Space().size(), 5u);

  // Version 9 is refused once the header is complete. From then on the decoder asks for nothing,
  // repeats the error even for a single new byte, and does not report its end as a clean one.
  FrameDecoder bad(Framing::kYamux);
  EXPECT_TRUE(bad.Feed(Bytes({9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})).err.Is(ErrBadFrame));
  EXPECT_EQ(bad.Need(), 0u);
  EXPECT_TRUE(bad.Space().empty());
  EXPECT_TRUE(bad.Feed(Bytes({0})).err.Is(ErrBadFrame));
  EXPECT_TRUE(bad.EndOfStream().Is(ErrUnexpectedEOF));
}

TEST(MuxFrame, RoundTripOfEncodedFrames) {
  std::vector<uint8_t> wire;
  const std::string payload(kSmuxMaxPayload, 'z');
  ASSERT_FALSE(AppendSmuxFrame(wire, 1, kSmuxPsh, 3, Span(payload)));
  ASSERT_FALSE(AppendSmuxFrame(wire, 1, kSmuxPsh, 3, Span("tail")));
  // The payload limit of 0 shows that it does not apply to smux. The wire is 8 + 65535 + 8 + 4 =
  // 65555 bytes, so after 16 pieces of 4096 the last one has 19: the final 7 payload bytes of the
  // first frame and the whole second frame.
  const Decoded d = Decode(Framing::kSmux, wire, 4096, 0);
  ASSERT_EQ(d.frames.size(), 2u);
  EXPECT_EQ(d.frames[0], "1/2/0/3/0/0/0/" + payload);
  EXPECT_EQ(d.frames[1], "1/2/0/3/0/0/0/tail");
  EXPECT_TRUE(d.end.Is(ErrEOF));
}

}  // namespace
}  // namespace core::transport::mux
