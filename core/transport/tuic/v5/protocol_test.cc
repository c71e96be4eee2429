// The version 5 commands against known byte layouts, each decoder fed the
// bytes whole, one at a time and cut short, and the stream readers over an
// in-memory stream (taking no byte past the record).
#include "core/transport/tuic/v5/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/memory_conn.h"

namespace core::transport::tuic::v5 {
namespace tuic_v5_protocol_test {

using Bytes = std::vector<uint8_t>;

// Takes ints so that layouts can be written as plain numbers; brace-initialising the bytes
// directly from int variables would be a narrowing error.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
// The first argument is taken by value and extended, so the caller's vector is left alone.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Copies the encoded bytes out of the pooled buffer, so the result outlives it and can be compared
// with ==.
template <class T>
Bytes Enc(const T& r) {
  pool::Buffer b = Encode(r);
  return Bytes(b.Bytes().begin(), b.Bytes().end());
}

// Builds the ADDR layout by hand, length byte first, so the tests do not depend on NewAddress. The
// name must be at most 255 bytes, or the length byte would wrap.
Address Domain(std::string_view name, uint16_t port) {
  Address a;
  a.TYPE = AtypDomainName;
  a.ADDR.push_back(static_cast<uint8_t>(name.size()));
  a.ADDR.insert(a.ADDR.end(), name.begin(), name.end());
  a.PORT = port;
  return a;
}

// Checks two things separately for each command: the bytes that WriteTo emits, and the length that
// BytesLen promises. A field added to one but not the other shows up as a mismatch.
TEST(TuicV5Protocol, CommandsEncodeToTheirKnownBytes) {
  Address v4 = NewAddressAddrPort(AddrPort(IPAddr::V4(1, 2, 3, 4), 53));
  struct Case {
    const char* name;
    Bytes got;
    size_t len;
    Bytes want;
  };
  Packet pkt = NewPacket(1, 2, 1, 0, 3, v4, B({0xaa, 0xbb, 0xcc}));
  // A default Address has type AtypNone, which is how a fragment after the first is sent.
  Packet frag = NewPacket(7, 9, 3, 2, 2, Address{}, B({1, 2}));
  Connect conn = NewConnect(Domain("example.com", 443));
  std::array<uint8_t, 16> uuid{};
  std::array<uint8_t, 32> token{};
  // Distinct values in each position, so swapped or shifted UUID and token bytes would be noticed.
  for (int i = 0; i < 16; i++) uuid[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 32; i++) token[i] = static_cast<uint8_t>(0x80 + i);
  Authenticate auth = NewAuthenticate(uuid, token);
  Bytes auth_want = B({5, 0});
  auth_want.insert(auth_want.end(), uuid.begin(), uuid.end());
  auth_want.insert(auth_want.end(), token.begin(), token.end());
  // A type the protocol does not define, used to pin down that only AtypNone drops the port.
  Address odd;
  odd.TYPE = 7;
  odd.PORT = 0x1234;
  const Case cases[] = {
      {"connect to an 11-byte name, port 443", Enc(conn), conn.BytesLen(),
       Cat(Cat(B({5, 1, 0, 11}), Str("example.com")), B({1, 0xbb}))},
      {"packet to 1.2.3.4:53 with 3 bytes", Enc(pkt), pkt.BytesLen(),
       B({5, 2, 0, 1, 0, 2, 1, 0, 0, 3, 1, 1, 2, 3, 4, 0, 0x35, 0xaa, 0xbb, 0xcc})},
      {"later fragment: no address bytes, no port", Enc(frag), frag.BytesLen(),
       B({5, 2, 0, 7, 0, 9, 3, 2, 0, 2, 255, 1, 2})},
      {"authenticate", Enc(auth), Authenticate::BytesLen(), auth_want},
      {"dissociate", Enc(NewDissociate(0x0102)), Dissociate::BytesLen(), B({5, 3, 1, 2})},
      {"address of an unknown type keeps its port", Enc(odd), odd.BytesLen(), B({7, 0x12, 0x34})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(c.len, c.want.size());
  }
  // Head 2, fixed fields 8, IPv4 address with type and port 7, data 3.
  EXPECT_EQ(pkt.BytesLen(), 20u);
  // Head 2, address type 1, length byte 1, name 11, port 2.
  EXPECT_EQ(Enc(conn).size(), 17u);
}

TEST(TuicV5Protocol, PacketOverheadCoversIPv6) {
  EXPECT_EQ(PacketOverhead, 29u);
  Address v6 = NewAddressAddrPort(*AddrPort::Parse("[2001:db8::1]:443"));
  // The overhead has to stay the same whether the data is empty, tiny or about the size of a
  // datagram.
  for (size_t n : {0u, 1u, 1200u}) {
    Packet p = NewPacket(0, 0, 1, 0, static_cast<uint16_t>(n), v6, Bytes(n, 7));
    EXPECT_EQ(Enc(p).size(), n + 29);
  }
}

TEST(TuicV5Protocol, CommandTypeTexts) {
  EXPECT_EQ(String(CommandType::Authenticate), "Authenticate");
  EXPECT_EQ(String(CommandType::Connect), "Connect");
  EXPECT_EQ(String(CommandType::Packet), "Packet");
  EXPECT_EQ(String(CommandType::Dissociate), "Dissociate");
  EXPECT_EQ(String(CommandType::Heartbeat), "Heartbeat");
  // The hex text is not padded: 9 prints as 0x9, not 0x09.
  EXPECT_EQ(String(static_cast<CommandType>(9)), "UnknowCommand: 0x9");
  EXPECT_EQ(String(static_cast<CommandType>(0xab)), "UnknowCommand: 0xab");
}

// Decodes a whole command (head included) from b.
struct Any {
  CommandHead head;
  Authenticate auth;
  Connect connect;
  Packet packet;
  Dissociate dissociate;
};
Decoded DecodeAny(std::span<const uint8_t> b, Any& out) {
  Decoded h = DecodeCommandHead(b, out.head);
  // With an incomplete head the type is not known yet, so no body decoder can be chosen.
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
    default:
      // A heartbeat has no body, so the two head bytes are the whole record.
      return Decoded{0, 2, {}};
  }
  // The body decoders count from after the head, so its 2 bytes are added back. The need count is
  // a difference and stays right without a correction.
  if (!d.need && !d.err) d.used += 2;
  return d;
}

// Asking for too much matters on a stream: the reader would wait for bytes that may not come, or
// take some that belong to what follows.
TEST(TuicV5Protocol, DecodersAskForExactlyWhatIsMissing) {
  Address v4 = NewAddressAddrPort(AddrPort(IPAddr::V4(1, 2, 3, 4), 53));
  // The longest name the length byte can describe.
  Bytes long_name(255, 'n');
  const Bytes inputs[] = {
      Enc(NewConnect(Domain("example.com", 443))),
      Enc(NewPacket(1, 2, 1, 0, 3, v4, B({1, 2, 3}))),
      Enc(NewPacket(1, 2, 2, 1, 0, Address{}, {})),
      Enc(NewConnect(Domain(std::string(long_name.begin(), long_name.end()), 1))),
      Enc(NewDissociate(5)),
      Enc(NewAuthenticate({}, {})),
      B({9, 4}),  // heartbeat, any version byte
  };
  for (const Bytes& in : inputs) {
    SCOPED_TRACE(testing::PrintToString(in));
    // Growing the input by exactly what was asked for reaches the record
    // with every byte used, never asking past its end.
    Bytes held;
    Any got;
    Decoded d;
    for (;;) {
      d = DecodeAny(held, got);
      ASSERT_FALSE(d.err);
      if (!d.need) break;
      // Without this check a decoder that asks too much would make the insert below read past the
      // end of in.
      ASSERT_LE(held.size() + d.need, in.size());
      held.insert(held.end(), in.begin() + static_cast<ptrdiff_t>(held.size()),
                  in.begin() + static_cast<ptrdiff_t>(held.size() + d.need));
    }
    EXPECT_EQ(d.used, in.size());
    // Every cut short of the end asks for more.
    for (size_t cut = 0; cut < in.size(); cut++) {
      // A fresh target for each cut, so nothing decoded from a longer prefix can hide a fault.
      Any part;
      EXPECT_GT(DecodeAny(std::span(in).first(cut), part).need, 0u) << "cut at " << cut;
    }
  }
}

TEST(TuicV5Protocol, DecodedRecordsKeepTheirFields) {
  // A domain with length byte 255 holds 256 ADDR bytes.
  Address a;
  // Type byte 0 for a domain, then the length, then the name. With the port the record is 1 + 256
  // + 2 = 259 bytes.
  Bytes name = Cat(B({0, 255}), Bytes(255, 'x'));
  Bytes in = Cat(name, B({0, 80}));
  Decoded d = DecodeAddress(in, a);
  ASSERT_EQ(d.need, 0u);
  EXPECT_EQ(d.used, in.size());
  EXPECT_EQ(a.ADDR.size(), 256u);
  EXPECT_EQ(a.PORT, 80);

  // Type 7: no address bytes, then the port.
  Address odd;
  // The temporary vector lives until the end of this statement, which is long enough because the
  // decoder copies what it keeps.
  d = DecodeAddress(B({7, 1, 2}), odd);
  EXPECT_EQ(d.used, 3u);
  EXPECT_EQ(odd.TYPE, 7);
  EXPECT_TRUE(odd.ADDR.empty());
  EXPECT_EQ(odd.PORT, 0x0102);

  // A fragment with address type 255: data at offset 11.
  Bytes frag = B({5, 2, 0, 7, 0, 9, 3, 2, 0, 2, 255, 0xee, 0xff});
  auto head = ParseCommandHead(frag);
  ASSERT_TRUE(head.ok());
  // The used count was not requested above, so the two head bytes are skipped by hand.
  auto p = ParsePacketWithHead(*head, std::span(frag).subspan(2));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->ASSOC_ID, 7);
  EXPECT_EQ(p->PKT_ID, 9);
  EXPECT_EQ(p->FRAG_TOTAL, 3);
  EXPECT_EQ(p->FRAG_ID, 2);
  EXPECT_EQ(p->ADDR.TYPE, AtypNone);
  EXPECT_EQ(p->DATA, B({0xee, 0xff}));
}

// The bodies are empty on purpose: an error instead of a request for more bytes proves that the
// type is checked before the length.
TEST(TuicV5Protocol, ReadersOfTheWrongTypeNameTheType) {
  CommandHead packet_head{9, CommandType::Packet};  // any version byte is accepted
  Connect c;
  EXPECT_EQ(DecodeConnectWithHead(packet_head, {}, c).err.Message(), "error command type: Packet");
  Authenticate a;
  EXPECT_EQ(DecodeAuthenticateWithHead(CommandHead{5, CommandType::Connect}, {}, a).err.Message(),
            "error command type: Connect");
  Packet p;
  EXPECT_EQ(DecodePacketWithHead(CommandHead{5, static_cast<CommandType>(9)}, {}, p).err.Message(),
            "error command type: UnknowCommand: 0x9");
  Dissociate d;
  EXPECT_EQ(DecodeDissociateWithHead(CommandHead{5, CommandType::Heartbeat}, {}, d).err.Message(),
            "error command type: Heartbeat");
}

TEST(TuicV5Protocol, ShortDatagramsFailWithEndOfInput) {
  EXPECT_TRUE(ParseCommandHead({}).error().Is(ErrEOF));
  EXPECT_TRUE(ParseCommandHead(B({5})).error().Is(ErrUnexpectedEOF));
  Bytes pkt = Enc(NewPacket(1, 2, 1, 0, 3, NewAddressAddrPort(AddrPort(IPAddr::V4(1, 2, 3, 4), 53)), B({1, 2, 3})));
  CommandHead h{5, CommandType::Packet};
  // Leaves out the two head bytes and the last data byte, so 17 of the 18 body bytes are given.
  EXPECT_TRUE(ParsePacketWithHead(h, std::span(pkt).subspan(2, pkt.size() - 3)).error().Is(ErrUnexpectedEOF));
  EXPECT_TRUE(ParsePacketWithHead(h, std::span(pkt).subspan(2)).ok());
}

// Follows one metadata value through its cases, changing a field at a time, so the order of the
// steps matters.
TEST(TuicV5Protocol, AddressConversions) {
  constant::Metadata m;
  m.Host = "example.com";
  // Set together with the host name to show that the name takes priority.
  m.DstIP = IPAddr::V4(9, 9, 9, 9);
  m.DstPort = 443;
  auto a = NewAddress(m);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, Domain("example.com", 443));
  EXPECT_EQ(a->SocksAddr().Type(), socks5::kAtypDomainName);
  EXPECT_EQ(a->String(), "example.com:443");

  m.Host.clear();
  a = NewAddress(m);
  EXPECT_EQ(a->TYPE, AtypIPv4);
  EXPECT_EQ(a->SocksAddr().String(), "9.9.9.9:443");

  m.DstIP = *IPAddr::Parse("::ffff:1.2.3.4");  // stays type 2 from metadata
  EXPECT_EQ(NewAddress(m)->TYPE, AtypIPv6);
  EXPECT_EQ(NewAddressAddrPort(AddrPort(m.DstIP, 1)).TYPE, AtypIPv4);  // unmapped from an address

  m.DstIP = IPAddr();  // nothing known: the empty name
  a = NewAddress(m);
  EXPECT_EQ(a->TYPE, AtypDomainName);
  EXPECT_EQ(a->ADDR, B({0}));

  m.Host = std::string(256, 'h');
  EXPECT_TRUE(NewAddress(m).error().Is(ErrHostTooLong));
  // The longest name accepted: 255 bytes plus the length byte give 256.
  m.Host = std::string(255, 'h');
  EXPECT_EQ(NewAddress(m)->ADDR.size(), 256u);

  auto v6 = NewAddressNetAddr(net::Addr::Udp(*AddrPort::Parse("[2001:db8::1]:53")));
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->String(), "[2001:db8::1]:53");
  EXPECT_EQ(v6->SocksAddr().Type(), socks5::kAtypIPv6);
  EXPECT_EQ(v6->UDPAddr(), net::Addr::Udp(*AddrPort::Parse("[2001:db8::1]:53")));
  // An address holding a name has no IP and port value, so this goes through the text and metadata
  // path of NewAddressNetAddr.
  auto named = NewAddressNetAddr(net::Addr::Domain("udp", "dns.example", 53));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(*named, Domain("dns.example", 53));
  EXPECT_EQ(named->UDPAddr().String(), "dns.example:53");
  // A host containing colons is put in brackets even when it is stored as a domain, so the port
  // stays readable.
  EXPECT_EQ(Domain("::1", 53).String(), "[::1]:53");
  Address none;
  none.TYPE = 9;
  EXPECT_TRUE(none.SocksAddr().Empty());
}

// Stream readers over an in-memory stream: a record followed by other bytes
// leaves those bytes unread.
TEST(TuicV5Protocol, StreamReadersTakeOnlyTheRecord) {
  Executor ex = Runtime::Default().Worker(0);
  // Inside the coroutine the checks use EXPECT, since the ASSERT macros contain a plain return,
  // which a coroutine does not allow.
  BlockOn(ex, []() -> Task<void> {
    Executor ex = co_await asio::this_coro::executor;
    auto [a, b] = core::test::MemoryConnPair(ex, core::test::MemoryConnOptions{3});
    Bytes connect = Enc(NewConnect(Domain("example.com", 443)));
    Bytes after = Str("GET / HTTP/1.1\r\n");
    // Sent in one write, so the following bytes are already waiting while the record is read and a
    // greedy reader would swallow them.
    Bytes all = Cat(connect, after);
    IoResult w = co_await a->Write(all);
    EXPECT_FALSE(w.err);
    auto c = co_await ReadConnect(*b);
    EXPECT_TRUE(c.ok());
    if (c.ok()) {
      EXPECT_EQ(c->ADDR, Domain("example.com", 443));
    }
    Bytes rest(after.size());
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it is repeated until all 16 have arrived or
    // an error ends it.
    while (got < rest.size()) {
      IoResult r = co_await b->Read(std::span(rest).subspan(got));
      got += r.n;
      if (r.err) break;
    }
    EXPECT_EQ(rest, after);

    // Ends: before a record ErrEOF, inside one ErrUnexpectedEOF.
    Bytes pkt = Enc(NewPacket(1, 2, 1, 0, 1, Domain("a", 1), B({9})));
    // The packet is 16 bytes long; 15 are sent, and then the write side is closed in the middle of
    // the record.
    w = co_await a->Write(std::span(pkt).first(pkt.size() - 1));
    (void)a->CloseWrite();
    auto p = co_await ReadPacket(*b);
    EXPECT_TRUE(p.error().Is(ErrUnexpectedEOF)) << p.error().Message();
    // The previous read used up the 15 bytes, so this one meets the end before any byte of a head.
    auto p2 = co_await ReadPacket(*b);
    EXPECT_TRUE(p2.error().Is(ErrEOF)) << p2.error().Message();
    (void)a->Close();
    (void)b->Close();
  }());
}

}  // namespace tuic_v5_protocol_test
}  // namespace core::transport::tuic::v5
