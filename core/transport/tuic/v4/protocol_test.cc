// The version 4 commands against known byte layouts, the decoders fed the
// bytes whole and cut short, the stream readers over an in-memory stream,
// the address conversions and the token against b3sum.
#include "core/transport/tuic/v4/protocol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "core/testing/memory_conn.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace core::transport::tuic::v4 {
namespace tuic_v4_protocol_test {

using Bytes = std::vector<uint8_t>;

// Takes ints so that a run-time value, such as n in EdgeCases, can stand in the braces; a list of
// uint8_t would reject it as narrowing.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Copies the bytes out, so the result does not depend on the pooled buffer, which ends with this
// call.
template <class T>
Bytes Enc(const T& r) {
  pool::Buffer b = Encode(r);
  return Bytes(b.Bytes().begin(), b.Bytes().end());
}

// Builds the held form by hand, length byte first, without the code under test. The name may have
// at most 255 bytes, or the cast would cut its length.
Address Domain(std::string_view name, uint16_t port) {
  Address a;
  a.TYPE = AtypDomainName;
  a.ADDR.push_back(static_cast<uint8_t>(name.size()));
  a.ADDR.insert(a.ADDR.end(), name.begin(), name.end());
  a.PORT = port;
  return a;
}

// Decodes a whole command (head included) from b.
struct Any {
  CommandHead head;
  Authenticate auth;
  Connect connect;
  Packet packet;
  Dissociate dissociate;
  Response response;
};
Decoded DecodeAny(std::span<const uint8_t> b, Any& out) {
  Decoded h = DecodeCommandHead(b, out.head);
  // An unfinished head is returned at once, since its type cannot yet select a body decoder.
  if (h.need || h.err) return h;
  b = b.subspan(2);
  Decoded d;
  switch (out.head.TYPE) {
    case CommandType::Authenticate:
      d = DecodeAuthenticateWithHead(out.head, b, out.auth);
      break;
    case CommandType::Connect:
      d = DecodeConnectWithHead(out.head, b, out.connect);
      break;
    case CommandType::Packet:
      d = DecodePacketWithHead(out.head, b, out.packet);
      break;
    case CommandType::Dissociate:
      d = DecodeDissociateWithHead(out.head, b, out.dissociate);
      break;
    case CommandType::Response:
      d = DecodeResponseWithHead(out.head, b, out.response);
      break;
    default:
      // A Heartbeat is complete with its head. Unknown types end here as well.
      return Decoded{0, 2, {}};
  }
  // The body decoders count from after the head, so its two bytes are added to compare with the
  // full length. A need is already relative to the bytes held and stays as it is.
  if (!d.need && !d.err) d.used += 2;
  return d;
}

// Each command's bytes; decoding them back (fed exactly what the decoder
// asks for) uses every byte, and every cut short of the end asks for more.
TEST(TuicV4Protocol, CommandsEncodeToTheirKnownBytesAndDecodeBack) {
  Address ip4 = NewAddressAddrPort(AddrPort(IPAddr::V4(1, 2, 3, 4), 53));
  std::array<uint8_t, 32> token{};
  // The bytes run from 0x80 to 0x9f, all different, so a shifted or swapped byte shows up.
  for (int i = 0; i < 32; i++) token[i] = static_cast<uint8_t>(0x80 + i);
  Address odd;
  // 255 is none of the three known address types, and the port's two bytes differ so that their
  // order is tested.
  odd.TYPE = 255;
  odd.PORT = 0x1234;
  struct Case {
    const char* name;
    Bytes got;
    size_t len;
    Bytes want;
  };
  Packet pkt = NewPacket(0x01020304, 3, ip4, B({0xaa, 0xbb, 0xcc}));
  Connect conn = NewConnect(Domain("example.com", 443));
  Packet to_odd = NewPacket(9, 1, odd, B({7}));
  const Case cases[] = {
      {"authenticate", Enc(NewAuthenticate(token)), Authenticate::BytesLen(),
       Cat(B({4, 0}), Bytes(token.begin(), token.end()))},
      {"connect to an 11-byte name, port 443", Enc(conn), conn.BytesLen(),
       Cat(Cat(B({4, 1, 0, 11}), Str("example.com")), B({1, 0xbb}))},
      {"packet to 1.2.3.4:53 with 3 bytes", Enc(pkt), pkt.BytesLen(),
       B({4, 2, 1, 2, 3, 4, 0, 3, 1, 1, 2, 3, 4, 0, 0x35, 0xaa, 0xbb, 0xcc})},
      {"packet to an address of type 255: no address bytes, the port", Enc(to_odd), to_odd.BytesLen(),
       B({4, 2, 0, 0, 0, 9, 0, 1, 255, 0x12, 0x34, 7})},
      {"dissociate", Enc(NewDissociate(0x01020304)), Dissociate::BytesLen(), B({4, 3, 1, 2, 3, 4})},
      {"response ok", Enc(NewResponseSucceed()), Response::BytesLen(), B({4, 255, 0})},
      {"response failed", Enc(NewResponseFailed()), Response::BytesLen(), B({4, 255, 0xff})},
      {"address of type 255", Enc(odd), odd.BytesLen(), B({255, 0x12, 0x34})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(c.len, c.want.size());
    // It has no command head, so DecodeAny would misread its type as a version. Its decoding is
    // covered after the loop, inside a Packet.
    if (c.want.size() == 3 && c.want[0] == 255) continue;  // the bare address
    Bytes held;
    Any got;
    Decoded d;
    // Feeds just the bytes asked for, as a stream reader would. The connect case goes 2 for the
    // head, 1 for the address type, 1 for the name length and 13 for the rest, 17 in all. A
    // decoder that asks past the record's end fails the check on held.size().
    for (;;) {
      d = DecodeAny(held, got);
      ASSERT_FALSE(d.err) << d.err.Message();
      if (!d.need) break;
      ASSERT_LE(held.size() + d.need, c.want.size());
      held.insert(held.end(), c.want.begin() + static_cast<ptrdiff_t>(held.size()),
                  c.want.begin() + static_cast<ptrdiff_t>(held.size() + d.need));
    }
    EXPECT_EQ(d.used, c.want.size());
    // Covers every shorter prefix, the empty one included: none may be taken for a whole command.
    for (size_t cut = 0; cut < c.want.size(); cut++) {
      Any part;
      EXPECT_GT(DecodeAny(std::span(c.want).first(cut), part).need, 0u) << "cut at " << cut;
    }
  }
  auto p = ParsePacket(Enc(to_odd));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->ADDR, odd);
  EXPECT_EQ(p->DATA, B({7}));
  EXPECT_EQ(Enc(p->ADDR), B({255, 0x12, 0x34}));  // writes back the same 3 bytes
  p = ParsePacket(Enc(pkt));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->ASSOC_ID, 0x01020304u);
  EXPECT_EQ(p->LEN, 3);
  EXPECT_EQ(p->ADDR, ip4);
}

TEST(TuicV4Protocol, EdgeCases) {
  // Domain length bytes 255 and 0.
  for (int n : {255, 0}) {
    SCOPED_TRACE(n);
    Address a;
    // Type 0, the length, the name, then port 80 as 0, 80. This is 259 bytes for a length of 255
    // and 4 bytes for a length of 0, where ADDR holds only the length byte.
    Bytes in = Cat(Cat(B({0, n}), Bytes(static_cast<size_t>(n), 'x')), B({0, 80}));
    Decoded d = DecodeAddress(in, a);
    ASSERT_EQ(d.need, 0u);
    EXPECT_EQ(d.used, in.size());
    EXPECT_EQ(a.ADDR.size(), static_cast<size_t>(n) + 1);
    EXPECT_EQ(a.String(), std::string(static_cast<size_t>(n), 'x') + ":80");
  }
  // Only REP 0xff fails.
  Response r;
  r.REP = 0x01;
  EXPECT_FALSE(r.IsFailed());
  EXPECT_TRUE(NewResponseFailed().IsFailed());
  // The Packet reader names the type it got.
  EXPECT_EQ(ParsePacket(B({4, 4})).error().Message(), "error command type: Heartbeat");
  // The body is empty, yet the type error is expected and not ErrEOF, which fixes the order of the
  // two checks.
  EXPECT_EQ(ParsePacketWithHead(CommandHead{4, CommandType::Connect}, {}).error().Message(),
            "error command type: Connect");
  Response res;
  EXPECT_EQ(DecodeResponseWithHead(CommandHead{4, CommandType::Packet}, B({0}), res).err.Message(),
            "error command type: Packet");
  EXPECT_EQ(String(static_cast<CommandType>(9)), "UnknowCommand: 0x9");
  EXPECT_EQ(String(CommandType::Response), "Response");
  EXPECT_EQ(String(CommandType::Heartbeat), "Heartbeat");
  // SOCKS form of a 7-byte name, port 443.
  auto socks = Domain("example", 443).SocksAddr().Bytes();
  EXPECT_EQ(Bytes(socks.begin(), socks.end()), Cat(Cat(B({3, 7}), Str("example")), B({0x01, 0xbb})));
  // IPv4-mapped: unmapped from an address, kept as type 2 from metadata.
  IPAddr mapped = *IPAddr::Parse("::ffff:10.0.0.1");
  Address a = NewAddressAddrPort(AddrPort(mapped, 1));
  EXPECT_EQ(a.TYPE, AtypIPv4);
  EXPECT_EQ(a.ADDR, B({10, 0, 0, 1}));
  constant::Metadata m;
  m.DstIP = mapped;
  m.DstPort = 1;
  EXPECT_EQ(NewAddress(m)->TYPE, AtypIPv6);
  EXPECT_EQ(NewAddress(m)->ADDR.size(), 16u);
  // A name over 255 bytes has no form: refused before anything is written.
  m.Host = std::string(256, 'h');
  // DstIP is still set from above, so this also shows that a Host that is too long does not fall
  // back to the address.
  EXPECT_FALSE(NewAddress(m).ok());
  EXPECT_EQ(PacketOverhead, 27u);
  // Short datagrams.
  EXPECT_TRUE(ParsePacket({}).error().Is(ErrEOF));
  Bytes pkt = Enc(NewPacket(1, 3, Domain("a", 1), B({1, 2, 3})));
  // Only the last payload byte is missing, so head and address decode and the shortage is found
  // through LEN.
  EXPECT_TRUE(ParsePacket(std::span(pkt).first(pkt.size() - 1)).error().Is(ErrUnexpectedEOF));
}

TEST(TuicV4Protocol, StreamReadersTakeOnlyTheRecord) {
  Executor ex = Runtime::Default().Worker(0);
  BlockOn(ex, []() -> Task<void> {
    Executor ex = co_await asio::this_coro::executor;
    auto [a, b] = core::test::MemoryConnPair(ex, core::test::MemoryConnOptions{3});
    Bytes after = Str("HTTP/1.1 200 OK\r\n");
    // Two records and plain text go out in a single write. A reader that took even one byte too
    // many would damage the next record or the text compared below.
    Bytes all = Cat(Cat(Enc(NewConnect(Domain("example.com", 443))), Enc(NewResponseFailed())), after);
    IoResult w = co_await a->Write(all);
    EXPECT_FALSE(w.err);
    auto c = co_await ReadConnect(*b);
    // EXPECT with an if, because ASSERT leaves by a plain return, which a coroutine may not
    // contain.
    EXPECT_TRUE(c.ok());
    if (c.ok()) EXPECT_EQ(c->ADDR, Domain("example.com", 443));
    auto r = co_await ReadResponse(*b);
    EXPECT_TRUE(r.ok() && r->IsFailed());
    Bytes rest(after.size());
    size_t got = 0;
    // One Read may return less than asked for, so this goes on until the text is complete or an
    // error ends it.
    while (got < rest.size()) {
      IoResult n = co_await b->Read(std::span(rest).subspan(got));
      got += n.n;
      if (n.err) break;
    }
    EXPECT_EQ(rest, after);
    Bytes pkt = Enc(NewPacket(1, 1, Domain("a", 1), B({9})));
    // Leaves out the packet's single payload byte. The first read then hits the end inside a
    // record, and the second finds nothing at all, which has to be told apart as ErrEOF.
    w = co_await a->Write(std::span(pkt).first(pkt.size() - 1));
    (void)a->CloseWrite();
    auto p = co_await ReadPacket(*b);
    EXPECT_TRUE(p.error().Is(ErrUnexpectedEOF)) << p.error().Message();
    auto p2 = co_await ReadPacket(*b);
    EXPECT_TRUE(p2.error().Is(ErrEOF)) << p2.error().Message();
    (void)a->Close();
    (void)b->Close();
  }());
}

TEST(TuicV4Protocol, GenTKNIsTheBlake3OfTheText) {
  REQUIRE_PEER("b3sum");
  // The process id keeps test runs going on at the same time from writing to one another's file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("tuic_v4_token_" + std::to_string(getpid()));
  // No bytes, 28 bytes and 3000 bytes; BLAKE3 works in chunks of 1024, so the last text spans
  // three and exercises the joining of chunks.
  for (std::string text : {std::string(), std::string("correct horse battery staple"), std::string(3000, 't')}) {
    SCOPED_TRACE(text.size());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before b3sum reads it.
    std::ofstream(file, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    test::CommandResult r = test::RunCommand("b3sum --no-names " + file.string());
    ASSERT_EQ(r.exit_code, 0);
    std::string hex;
    // Two digits for each byte, so that a value below 0x10 keeps its leading zero as in b3sum's
    // output.
    for (uint8_t b : GenTKN(text)) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex + "\n", r.out);
  }
  std::filesystem::remove(file);
}

}  // namespace tuic_v4_protocol_test
}  // namespace core::transport::tuic::v4
