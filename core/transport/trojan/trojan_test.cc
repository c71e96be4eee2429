/*
 * Runs the client against scripted connections that record each write and replay chosen bytes,
 * pauses and stream ends. The write tests compare the recorded calls with bytes put together by
 * Raw, AddrBytes and Frame, or with what WriteTo sends for the same payload. The read tests feed
 * such frames to a PacketConn, and ReadAll collects the datagrams until an error. Most read cases
 * run through both ReadFrom and WaitReadFrom, because the two share one state, and one test
 * switches between them after a timeout. BlockOn runs each coroutine to its end.
 */
#include "core/transport/trojan/trojan.h"

#include <gtest/gtest.h>

#include "core/common/pool/pool.h"
#include "core/testing/bytes.h"
#include "core/testing/script_conn.h"

namespace core::transport::trojan {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// Takes ints so that values above 127 can be listed without a narrowing error; the cast keeps the
// low 8 bits. Zero bytes survive, since the string grows by push_back and not from a C string.
std::string Raw(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Relies on the same ParseAddr as the code under test, so it does not prove the encoding;
// HeaderBytesInOneWrite does that with literal bytes.
std::string AddrBytes(std::string_view hostport) {
  socks5::Addr a = socks5::ParseAddr(hostport);
  return std::string(a.Bytes().begin(), a.Bytes().end());
}

// One UDP frame as the server sends it.
std::string Frame(std::string_view hostport, std::string_view payload) {
  // The length goes high byte first, so 5000 bytes give 0x13 0x88. It is not checked against
  // maxLength.
  return AddrBytes(hostport) + Raw({static_cast<int>(payload.size() >> 8), static_cast<int>(payload.size() & 255)}) +
         "\r\n" + std::string(payload);
}

Executor Ex() { return Runtime::Default().Worker(0); }

TEST(Trojan, HexSha224) {
  EXPECT_EQ(hexSha224(Bytes("")), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  EXPECT_EQ(hexSha224(Bytes("abc")), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  // Far longer than the 64-byte block of SHA-224, yet the result keeps its 56 digits.
  const std::string long_password(1000, 'x');
  const std::string h = hexSha224(Bytes(long_password));
  EXPECT_EQ(h.size(), 56u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Trojan, HeaderBytesInOneWrite) {
  struct Case {
    std::string password;
    uint8_t command;
    std::string dest;
    std::string addr;  // expected SOCKS form
  };
  // One case for each SOCKS address type: 1 with 7 bytes, 4 with 19, and 3 with a length byte, 15
  // in all for "example.com". Ports are big-endian: 443 is 0x01 0xbb and 8080 is 0x1f 0x90. The
  // passwords include an empty one and one longer than a hash block.
  const std::vector<Case> cases = {
      {"pw", CommandTCP, "1.2.3.4:80", Raw({1, 1, 2, 3, 4, 0, 80})},
      {"", CommandUDP, "[2001:db8::1]:443",
       Raw({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb})},
      {std::string(300, 'p'), CommandTCP, "example.com:8080", Raw({3, 11}) + "example.com" + Raw({0x1f, 0x90})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    Option opt;
    opt.Password = c.password;
    Trojan t(opt);
    ASSERT_EQ(t.hexPassword(), hexSha224(Bytes(c.password)));
    auto sc = test::ScriptConn::New(Ex());
    socks5::Addr a = socks5::ParseAddr(c.dest);
    // Pins the address encoding first, so that the header comparison below rests on known bytes.
    ASSERT_EQ(std::string(a.Bytes().begin(), a.Bytes().end()), c.addr);
    Error err = BlockOn(t.WriteHeader(*sc, c.command, a.Bytes()));
    ASSERT_FALSE(err) << err.Message();
    const std::vector<std::string> calls = sc->WriteCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], t.hexPassword() + "\r\n" + Raw({c.command}) + c.addr + "\r\n");
  }
  // A failed write is reported.
  Trojan t(Option{});
  auto sc = test::ScriptConn::New(Ex());
  const Error broken = Error::New("broken pipe");
  // The limit falls inside the 56-character digest, so the one write of the header cannot
  // complete.
  sc->FailWritesAfter(10, broken);
  socks5::Addr a = socks5::ParseAddr("1.2.3.4:80");
  EXPECT_TRUE(BlockOn(t.WriteHeader(*sc, CommandTCP, a.Bytes())).Is(broken));
}

TEST(Trojan, WritePacketSplitsAtMaxLength) {
  struct Case {
    size_t size;
    std::vector<size_t> frames;
  };
  // Sizes on both sides of the limit: 8192 fills one frame, 8193 spills a single byte into a
  // second, and 0 still sends a frame.
  const std::vector<Case> cases = {
      {0, {0}}, {1, {1}}, {8192, {8192}}, {8193, {8192, 1}}, {20000, {8192, 8192, 3616}},
  };
  const std::string addr = AddrBytes("10.0.0.1:53");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string payload(c.size, '\0');
    // The pattern repeats after 256 bytes, so a frame that starts a few bytes off shows up.
    for (size_t i = 0; i < c.size; ++i) payload[i] = static_cast<char>(i * 7);
    auto sc = test::ScriptConn::New(Ex());
    PacketConn pc(sc);
    IoResult r = BlockOn(pc.WriteTo(Bytes(payload), net::Addr::Udp(*AddrPort::Parse("10.0.0.1:53"))));
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.n, c.size);
    const std::vector<std::string> calls = sc->WriteCalls();
    ASSERT_EQ(calls.size(), c.frames.size());
    size_t off = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      // Each recorded call must be a complete frame, which also proves that head and payload went
      // out in the same write.
      EXPECT_EQ(calls[i], Frame("10.0.0.1:53", std::string_view(payload).substr(off, c.frames[i])));
      off += c.frames[i];
    }
  }
}

TEST(Trojan, WriteToAddressForms) {
  struct Case {
    net::Addr addr;
    std::string want;  // SOCKS form; empty: refused
  };
  // The IPv4-mapped address goes out in its 4-byte form, and the domain goes out as a name even
  // though a received frame with a name is refused. The default address has no SOCKS form.
  const std::vector<Case> cases = {
      {net::Addr::Udp(*AddrPort::Parse("[::1]:53")), AddrBytes("[::1]:53")},
      {net::Addr::Udp(*AddrPort::Parse("[::ffff:1.2.3.4]:53")), AddrBytes("1.2.3.4:53")},
      {net::Addr::Domain("udp", "dns.example", 53), AddrBytes("dns.example:53")},
      {net::Addr(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr.String());
    auto sc = test::ScriptConn::New(Ex());
    PacketConn pc(sc);
    IoResult r = BlockOn(pc.WriteTo(Bytes("q"), c.addr));
    if (c.want.empty()) {
      EXPECT_TRUE(r.err.Is(ErrBadDestination));
      // The refusal must come before any write: part of a frame would put the stream out of step.
      EXPECT_TRUE(sc->WriteCalls().empty());
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(sc->Written(), c.want + Raw({0, 1}) + "\r\nq");
  }
}

// A pooled buffer with room in front gets the frame head in place; one
// without room, or too long for one frame, goes as WriteTo sends it.
TEST(Trojan, WritePacketBufferFramesInPlace) {
  const net::Addr to = net::Addr::Udp(*AddrPort::Parse("[2001:db8::7]:500"));
  struct Case {
    size_t headroom;
    size_t size;
  };
  // The IPv6 head takes 23 bytes, so {23, 8192} is the tightest fit with the largest single frame
  // and {22, 100} misses by one byte. {300, 9000} has the room but needs two frames.
  for (const Case& c : std::vector<Case>{{kMaxFrameHeadLen, 100}, {23, 8192}, {22, 100}, {0, 100}, {300, 9000}}) {
    SCOPED_TRACE(std::to_string(c.headroom) + "/" + std::to_string(c.size));
    std::string payload(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) payload[i] = static_cast<char>(i * 13);
    auto sc = test::ScriptConn::New(Ex());
    PacketConn pc(sc);
    EXPECT_EQ(pc.FrontHeadroom(), kMaxFrameHeadLen);
    pool::Buffer b = pool::Buffer::New(c.headroom + c.size, c.headroom);
    ASSERT_EQ(b.Write(Bytes(payload)), c.size);
    Error err = BlockOn(pc.WritePacket(std::move(b), to));
    ASSERT_FALSE(err) << err.Message();
    // WriteTo on a second connection gives the expected bytes; comparing the lists of calls also
    // checks how they were split into writes.
    auto ref = test::ScriptConn::New(Ex());
    PacketConn want(ref);
    ASSERT_FALSE(BlockOn(want.WriteTo(Bytes(payload), to)).err);
    EXPECT_EQ(sc->WriteCalls(), ref->WriteCalls());
  }
  auto sc = test::ScriptConn::New(Ex());
  PacketConn pc(sc);
  EXPECT_TRUE(BlockOn(pc.WritePacket(pool::Buffer::New(300, 280), net::Addr())).Is(ErrBadDestination));
}

TEST(Trojan, WritePacketReportsWhatWentOut) {
  auto sc = test::ScriptConn::New(Ex());
  const Error broken = Error::New("broken pipe");
  const std::string addr = AddrBytes("1.2.3.4:5");
  // The second frame fails part-way.
  sc->FailWritesAfter(addr.size() + 4 + 8192 + 100, broken);
  std::string payload(20000, 'z');
  IoResult r = BlockOn(WritePacket(*sc, socks5::ParseAddr("1.2.3.4:5"), Bytes(payload)));
  EXPECT_TRUE(r.err.Is(broken));
  // The limit lets through the 11 + 8192 bytes of the first frame and 100 of the second, 89 of
  // them payload. Those 89 are not counted.
  EXPECT_EQ(r.n, 8192u);
}

// Reads datagrams until an error; each with its address.
struct Got {
  std::vector<std::pair<std::string, std::string>> datagrams;  // address, payload
  Error err;
};

// With wait_read set, buf_size has no effect on the reads and may be 0.
Task<Got> ReadAll(PacketConn& pc, size_t buf_size, bool wait_read) {
  Got g;
  std::vector<uint8_t> buf(buf_size);
  // The bound ends a run in which the reader keeps returning datagrams and no error, where an open
  // loop would hang the test.
  for (int i = 0; i < 100; ++i) {
    if (wait_read) {
      net::WaitReadResult r = co_await pc.WaitReadFrom();
      if (r.err) {
        // An error must come without a buffer, as ReadFrom's must come with a count of 0.
        EXPECT_TRUE(r.buffer.IsNull());
        g.err = r.err;
        co_return g;
      }
      // The string is a copy, so the pooled buffer can go back when r leaves the scope.
      g.datagrams.emplace_back(r.addr.String(), std::string(r.Data().begin(), r.Data().end()));
    } else {
      net::PacketResult r = co_await pc.ReadFrom(buf);
      if (r.err) {
        EXPECT_EQ(r.n, 0u);
        g.err = r.err;
        co_return g;
      }
      g.datagrams.emplace_back(r.addr.String(), std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)));
    }
  }
  co_return g;
}

// Two frames, whole, split at every index, byte by byte and cut by the end
// of the stream at every position: the frames that arrived whole come out,
// then the text of the field the stream ended in.
TEST(Trojan, ReadsFramesHoweverTheStreamCutsThem) {
  const std::string a = Frame("127.0.0.1:53", "hello");
  const std::string b = Frame("[2001:db8::2]:5353", std::string(40, 'x') + "end");
  // The first frame takes 7 + 4 + 5 = 16 bytes and the second 19 + 4 + 43 = 66, 82 in all.
  const std::string input = a + b;
  // The field a cut at `pos` inside a frame falls in.
  auto cut_error = [](size_t pos, size_t addr_len) {
    // With a 7-byte address, a cut after 0 to 6 bytes falls in the address, after 7 or 8 in the
    // length, after 9 or 10 in the CRLF, and later in the payload.
    if (pos < addr_len) return ErrReadAddr;
    if (pos < addr_len + 2) return ErrReadLength;
    if (pos < addr_len + 4) return ErrReadCRLF;
    return ErrReadPacket;
  };
  for (bool wait_read : {false, true}) {
    SCOPED_TRACE(wait_read ? "WaitReadFrom" : "ReadFrom");
    test::ForEachDelivery(input, [&](const test::Delivery& d) {
      auto sc = test::ScriptFor(Ex(), d);
      PacketConn pc(sc);
      Got g = BlockOn(ReadAll(pc, 2048, wait_read));
      size_t fed = 0;
      // Counts the bytes this delivery really hands over, which is less than the input when the
      // stream ends early.
      for (const std::string& c : d.chunks) fed += c.size();
      std::vector<std::pair<std::string, std::string>> want;
      Error want_err = ErrReadAddr;  // the end of the stream at a frame boundary
      if (fed >= a.size()) want.emplace_back("127.0.0.1:53", "hello");
      if (fed >= input.size()) want.emplace_back("[2001:db8::2]:5353", std::string(40, 'x') + "end");
      // A cut at 0 or at 16 bytes is at a frame boundary, so neither condition holds and
      // ErrReadAddr stays. At 36 bytes the cut is 20 into the second frame, one past its 19-byte
      // address, which gives ErrReadLength.
      if (fed < a.size() && fed > 0) want_err = cut_error(fed, 7);
      if (fed > a.size() && fed < input.size()) want_err = cut_error(fed - a.size(), 19);
      EXPECT_EQ(g.datagrams, want);
      EXPECT_TRUE(g.err.Is(want_err)) << g.err.Message() << " want " << want_err.Message();
    });
  }
}

// A datagram longer than the buffer comes in pieces, each with its address,
// however the stream cuts it.
TEST(Trojan, LongDatagramInPieces) {
  std::string payload(3000, '\0');
  // 1000 is not a multiple of 251, so the three pieces differ and a repeated or swapped one is
  // noticed.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  const std::string input = Frame("192.0.2.1:9", payload) + Frame("192.0.2.2:9", "next");
  for (size_t max_read : {0, 7, 1000, 1499}) {
    SCOPED_TRACE(max_read);
    auto sc = test::ScriptConn::New(Ex());
    sc->MaxRead(max_read).Data(input).Eof();
    PacketConn pc(sc);
    Got g = BlockOn(ReadAll(pc, 1000, false));
    // 3000 bytes through a 1000-byte buffer make three reads and the short frame a fourth. A
    // higher count would mean that a read returned before its piece was full.
    ASSERT_EQ(g.datagrams.size(), 4u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(g.datagrams[i].first, "192.0.2.1:9");
      EXPECT_EQ(g.datagrams[i].second, payload.substr(static_cast<size_t>(i) * 1000, 1000));
    }
    EXPECT_EQ(g.datagrams[3], std::make_pair(std::string("192.0.2.2:9"), std::string("next")));
  }
  // The one-shot reader says how much is left.
  auto sc = test::ScriptConn::New(Ex());
  sc->Data(input);
  std::vector<uint8_t> buf(1000);
  ReadPacketResult r = BlockOn(ReadPacket(*sc, buf));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.addr.String(), "192.0.2.1:9");
  EXPECT_EQ(r.n, 1000u);
  // These 2000 bytes are still in the stream, where another ReadPacket would take them for a frame
  // head.
  EXPECT_EQ(r.remain, 2000u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), payload.substr(0, 1000));
}

TEST(Trojan, EmptyDatagram) {
  const std::string input = Frame("10.0.0.9:1", "") + Frame("10.0.0.9:2", "x");
  for (bool wait_read : {false, true}) {
    auto sc = test::ScriptConn::New(Ex());
    sc->Data(input).Eof();
    PacketConn pc(sc);
    Got g = BlockOn(ReadAll(pc, 100, wait_read));
    ASSERT_EQ(g.datagrams.size(), 2u);
    // The empty datagram must come out as a success with its address, not as an error or the end
    // of the stream, and the frame behind it must still be found.
    EXPECT_EQ(g.datagrams[0], std::make_pair(std::string("10.0.0.9:1"), std::string()));
    EXPECT_EQ(g.datagrams[1], std::make_pair(std::string("10.0.0.9:2"), std::string("x")));
  }
}

// Malformed frames fail both reads with the frame texts, and the failure
// sticks: the stream is no longer at a frame boundary.
TEST(Trojan, MalformedFrames) {
  const std::string ok = Frame("1.1.1.1:1", "ok");
  struct Case {
    std::string name;
    std::string input;
    Error want;
    bool more;  // a good frame follows: it is not read
  };
  // 0x23 0x28 is 9000 and 0x20 0x01 is 8193, the smallest length refused. Type 5 is none of the
  // address types 1, 3 and 4. The last four cases end the stream before the address, the length,
  // the CRLF and the last payload byte.
  const std::vector<Case> cases = {
      {"length above 8192", AddrBytes("1.2.3.4:5") + Raw({0x23, 0x28}) + "\r\n" + std::string(9000, 'a'),
       ErrPacketInvalid, true},
      {"length 8193", AddrBytes("1.2.3.4:5") + Raw({0x20, 0x01}) + "\r\n" + std::string(8193, 'a'), ErrPacketInvalid,
       true},
      {"domain address", Frame("example.com:53", "abc"), ErrParseAddr, true},
      {"unknown address type", Raw({5, 1, 2, 3, 4, 0, 53, 0, 1}) + "\r\nx", ErrReadAddr, true},
      {"empty stream", "", ErrReadAddr, false},
      {"address only", AddrBytes("1.2.3.4:5"), ErrReadLength, false},
      {"no CRLF", AddrBytes("1.2.3.4:5") + Raw({0, 3}), ErrReadCRLF, false},
      {"short payload", AddrBytes("1.2.3.4:5") + Raw({0, 3}) + "\r\nab", ErrReadPacket, false},
  };
  for (bool wait_read : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (wait_read ? ", WaitReadFrom" : ", ReadFrom"));
      auto sc = test::ScriptConn::New(Ex());
      sc->Data(c.input);
      // This frame would be readable on its own, so its absence from the results shows that
      // reading does not pick up again after the bad one.
      if (c.more) sc->Data(ok);
      sc->Eof();
      PacketConn pc(sc);
      Got g = BlockOn(ReadAll(pc, 16384, wait_read));
      EXPECT_TRUE(g.datagrams.empty());
      EXPECT_TRUE(g.err.Is(c.want)) << g.err.Message();
      EXPECT_EQ(g.err.Message(), c.want.Message());
      // The second round uses the other read operation, because the stored error has to stop both.
      Got again = BlockOn(ReadAll(pc, 16384, !wait_read));
      EXPECT_TRUE(again.datagrams.empty());
      EXPECT_TRUE(again.err.Is(c.want));
    }
  }
  // 8192 is the largest frame.
  auto sc = test::ScriptConn::New(Ex());
  sc->Data(Frame("1.2.3.4:5", std::string(8192, 'm'))).Eof();
  PacketConn pc(sc);
  net::WaitReadResult r = BlockOn(pc.WaitReadFrom());
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.Data().size(), 8192u);
}

template <class F>
auto WithReadDeadline(PacketConn& pc, F read) -> decltype(read()) {
  (void)pc.SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  // The read starts inside this coroutine, after the deadline is set, and the deadline is cleared
  // afterwards so that later reads on pc are not cut short. F is taken by value and so lives in
  // the coroutine frame while the read is suspended.
  auto r = co_await read();
  (void)pc.SetReadDeadline({});
  co_return r;
}

// A deadline in the middle of a frame keeps what was read; the next read
// goes on, with either read operation and another buffer size.
TEST(Trojan, InterruptedReadsResume) {
  std::string payload(500, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i);
  const std::string frame = Frame("[fe80::1]:7", payload);
  // The head takes 19 + 2 + 2 = 23 bytes. The cuts fall inside the address, right after it,
  // between the two CRLF bytes, and 77 bytes into the payload.
  for (size_t cut : {size_t{3}, size_t{19}, size_t{22}, size_t{100}}) {
    SCOPED_TRACE(cut);
    for (int mode = 0; mode < 3; ++mode) {
      auto sc = test::ScriptConn::New(Ex());
      // Hold() keeps the script from ending here, so the read runs into its deadline and not into
      // the end of the stream.
      sc->Data(frame.substr(0, cut)).Hold();
      PacketConn pc(sc);
      PacketConn* p = &pc;
      std::vector<uint8_t> big(1000), small(300);
      std::span<uint8_t> first = mode == 2 ? std::span<uint8_t>(small) : std::span<uint8_t>(big);
      net::PacketResult timed = BlockOn(WithReadDeadline(pc, [p, first] { return p->ReadFrom(first); }));
      ASSERT_TRUE(timed.err.Timeout()) << timed.err.Message();
      sc->Data(frame.substr(cut)).Eof();
      std::string got;
      if (mode == 0) {
        net::WaitReadResult r = BlockOn(pc.WaitReadFrom());
        ASSERT_FALSE(r.err) << r.err.Message();
        EXPECT_EQ(r.addr.String(), "[fe80::1]:7");
        got.assign(r.Data().begin(), r.Data().end());
      } else {
        // Mode 1 resumes with a smaller buffer than it started with, mode 2
        // with a larger one.
        std::span<uint8_t> next = mode == 1 ? std::span<uint8_t>(small) : std::span<uint8_t>(big);
        // At cut 100 the piece was sized by the first buffer. Mode 1 began a 500-byte piece and
        // gets it as 300 and 200; mode 2 began one of 300 and gets 300 and 200 despite its larger
        // buffer. At the earlier cuts the resuming buffer sets the size.
        while (got.size() < payload.size()) {
          net::PacketResult r = BlockOn(pc.ReadFrom(next));
          ASSERT_FALSE(r.err) << r.err.Message();
          // A successful read of 0 bytes would keep this loop running for ever.
          ASSERT_GT(r.n, 0u);
          EXPECT_EQ(r.addr.String(), "[fe80::1]:7");
          got.append(next.begin(), next.begin() + static_cast<ptrdiff_t>(r.n));
        }
      }
      EXPECT_EQ(got, payload);
      // The frame has been used up to its last byte, so the stream ends at a boundary, which reads
      // as ErrReadAddr.
      net::PacketResult end = BlockOn(pc.ReadFrom(big));
      EXPECT_TRUE(end.err.Is(ErrReadAddr));
    }
  }
}

TEST(Trojan, ZeroCopyBuffersGoBack) {
  // Taken outside the inner scope, whose end destroys the connection and the results, so that
  // buffers they held are back before the second count.
  const int64_t before = pool::DefaultAllocator().Outstanding();
  {
    auto sc = test::ScriptConn::New(Ex());
    sc->Data(Frame("1.2.3.4:5", "a") + Frame("1.2.3.4:5", std::string(5000, 'b')) + Frame("1.2.3.4:5", "xyz"))
        .Data(AddrBytes("1.2.3.4:5") + Raw({0, 9}) + "\r\nshort")
        .Eof();
    PacketConn pc(sc);
    Got g = BlockOn(ReadAll(pc, 0, true));
    // The fourth frame announces 9 bytes but holds 5, so it fails with a pooled buffer already
    // taken for its piece. That buffer has to go back when pc is destroyed.
    EXPECT_EQ(g.datagrams.size(), 3u);
    EXPECT_TRUE(g.err.Is(ErrReadPacket));
  }
  EXPECT_EQ(pool::DefaultAllocator().Outstanding(), before);
}

}  // namespace
}  // namespace core::transport::trojan
