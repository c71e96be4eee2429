/*
 * Checks the DNS message codec from both ends: wire bytes go through Msg::Unpack and back through
 * Msg::Pack, and messages built in code are packed and parsed again. Fixtures are whole messages
 * read from disk, while the table tests spell out small ones byte by byte, with pointer offsets
 * counted by hand from the start of the header. ExpectRoundTrip is used where the meaning has to
 * survive, and packed bytes or sizes are compared where the compression choices matter too. The
 * last tests cover reply building and the text forms.
 */
#include "core/dns/msg.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "test_paths.h"

namespace core::dns {
namespace {

// A file that cannot be opened is reported by name but does not stop the test, since the fatal
// ASSERT macros work only in functions returning void. The caller then gets no bytes.
std::vector<uint8_t> Fixture(const std::string& name) {
  std::ifstream f(std::string(DNS_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  return {std::istreambuf_iterator<char>(f), {}};
}

// Taking ints lets characters, hex values and expressions such as flags >> 8 stand in one list
// without narrowing errors. Each value is cut to its low 8 bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(static_cast<uint8_t>(x));
  return v;
}

// Builds the string byte by byte so that zero bytes inside a name or rdata are kept. A plain C
// string literal would end at the first one.
std::string Raw(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// After a failed parse the test goes on with a default Msg, so tests that index into a section
// first assert its size.
Msg MustUnpack(std::span<const uint8_t> wire) {
  Result<Msg> m = Msg::Unpack(wire);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return m.ok() ? *m : Msg();
}

// Pack, then parse again: the same message.
void ExpectRoundTrip(const Msg& m) {
  Result<std::vector<uint8_t>> wire = m.Pack();
  // A fatal failure here leaves only this helper, and the calling test carries on.
  ASSERT_TRUE(wire.ok()) << wire.error().Message();
  Result<Msg> back = Msg::Unpack(*wire);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, m) << "packed:\n" << m.String() << "parsed:\n" << back->String();
}

// Getting the same bytes back means that nothing was normalized on the way: letter case, header
// flags and raw EDNS options have to survive parsing.
TEST(MsgFixtures, DigQueriesParseAndPackToTheSameBytes) {
  struct Case {
    const char* file;
    const char* name;
    uint16_t type;
    bool edns;
  };
  for (const Case& c : {Case{"query_dig_edns.bin", "example.com.", TypeA, true},
                        Case{"query_dig_plain.bin", "www.Example.ORG.", TypeAAAA, false}}) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> wire = Fixture(c.file);
    Msg m = MustUnpack(wire);
    EXPECT_FALSE(m.Response);
    EXPECT_TRUE(m.RecursionDesired);
    ASSERT_EQ(m.Question.size(), 1u);
    EXPECT_EQ(m.Question[0].Name, c.name);  // letter case as sent
    EXPECT_EQ(m.Question[0].Qtype, c.type);
    EXPECT_EQ(m.Question[0].Qclass, ClassINET);
    EXPECT_TRUE(m.Answer.empty() && m.Ns.empty() && m.Extra.empty());
    EXPECT_EQ(m.Opt.has_value(), c.edns);
    if (c.edns) {
      EXPECT_EQ(m.Opt->UDPSize, 1232);
      EXPECT_EQ(m.Opt->Version, 0);
      // dig's client cookie: option 10, 8 bytes.
      ASSERT_EQ(m.Opt->Options.size(), 12u);
      // Options holds the raw option list: 2 bytes of code, 2 of length and the 8 cookie bytes
      // make the 12 checked above.
      EXPECT_EQ(m.Opt->Options.substr(0, 4), Raw({0, 10, 0, 8}));
    }
    Result<std::vector<uint8_t>> packed = m.Pack();
    ASSERT_TRUE(packed.ok());
    EXPECT_EQ(*packed, wire);
  }
}

TEST(MsgFixtures, CompressedAnswerOfEveryKindParses) {
  std::vector<uint8_t> wire = Fixture("answer_dnslib_mixed.bin");
  Msg m = MustUnpack(wire);
  EXPECT_EQ(m.Id, 0x1234);
  EXPECT_TRUE(m.Response && m.RecursionDesired && m.RecursionAvailable);
  EXPECT_FALSE(m.Authoritative);
  EXPECT_EQ(m.Rcode, RcodeSuccess);
  ASSERT_EQ(m.Answer.size(), 8u);
  const RR& cname = m.Answer[0];
  EXPECT_EQ(cname.Name, "www.example.com.");
  EXPECT_EQ(cname.Type, TypeCNAME);
  EXPECT_EQ(cname.Ttl, 300u);
  EXPECT_EQ(cname.Target(), "web.example.com.");
  // The compressed target is stored whole.
  EXPECT_EQ(cname.Rdata, Raw({3, 'w', 'e', 'b', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0}));
  EXPECT_EQ(m.Answer[1].Address(), IPAddr::V4(93, 184, 216, 34));
  EXPECT_EQ(m.Answer[2].Address(), IPAddr::V4(93, 184, 216, 35));
  EXPECT_EQ(m.Answer[2].Ttl, 120u);
  EXPECT_EQ(m.Answer[3].Address().String(), "2606:2800:220:1:248:1893:25c8:1946");
  EXPECT_EQ(m.Answer[4].Type, TypeMX);
  EXPECT_EQ(m.Answer[4].Target(), "mail.example.com.");
  EXPECT_EQ(m.Answer[4].String(), "example.com.\t3600\tIN\tMX\t10 mail.example.com.");
  // Each character string of the TXT record is quoted by itself, and the space inside the first is
  // written as the decimal escape \032.
  EXPECT_EQ(m.Answer[5].String(), "example.com.\t3600\tIN\tTXT\t\"v=spf1\\032-all\" \"second\"");
  EXPECT_EQ(m.Answer[6].Name, "_sip._udp.example.com.");
  EXPECT_EQ(m.Answer[6].Target(), "sip.example.com.");
  EXPECT_EQ(m.Answer[7].Type, TypeHTTPS);
  // As SVCB rdata this reads: priority 1, the root as target, then key 1 (alpn) with a value of 3
  // bytes, the length-prefixed "h2".
  EXPECT_EQ(m.Answer[7].Rdata, Raw({0, 1, 0, 0, 1, 0, 3, 2, 'h', '2'}));  // opaque
  ASSERT_EQ(m.Ns.size(), 2u);
  EXPECT_EQ(m.Ns[0].Target(), "ns1.example.com.");
  EXPECT_EQ(m.Ns[1].Type, TypeSOA);
  EXPECT_EQ(m.Ns[1].Target(), "ns1.example.com.");
  // ns1.example.com. written out takes 4 + 8 + 4 + 1 = 17 bytes, and five 32-bit numbers take 20.
  // A name left compressed in the stored rdata would make the sum smaller.
  EXPECT_EQ(m.Ns[1].Rdata.size(), 17u + 24u + 20u);  // two whole names and five numbers
  ASSERT_EQ(m.Extra.size(), 1u);  // the glue; OPT is held apart
  EXPECT_EQ(m.Extra[0].Address(), IPAddr::V4(192, 0, 2, 53));
  ASSERT_TRUE(m.Opt.has_value());
  EXPECT_EQ(m.Opt->UDPSize, 1232);
  EXPECT_EQ(m.Opt->Flags, 0x8000);  // DO
  EXPECT_EQ(m.Opt->Options.size(), 12u);

  ExpectRoundTrip(m);
  // Packing compresses as well as the original packer, apart from the SRV
  // target, which RFC 3597 forbids compressing (dnslib does it anyway).
  Result<std::vector<uint8_t>> packed = m.Pack();
  ASSERT_TRUE(packed.ok());
  // Written whole, example.com. takes 8 + 4 + 1 = 13 bytes, against 2 for a pointer. The
  // difference of 11 equals the length of the text without its final dot.
  EXPECT_EQ(packed->size(), wire.size() + std::string_view("example.com").size());
}

TEST(MsgFixtures, NxdomainWithSoa) {
  Msg m = MustUnpack(Fixture("answer_dnslib_nxdomain.bin"));
  EXPECT_EQ(m.Rcode, RcodeNameError);
  EXPECT_TRUE(m.Authoritative);
  EXPECT_TRUE(m.Answer.empty());
  ASSERT_EQ(m.Ns.size(), 1u);
  EXPECT_EQ(m.Ns[0].Ttl, 3600u);
  EXPECT_EQ(m.Ns[0].Target(), "a.iana-servers.net.");
  ExpectRoundTrip(m);
  Result<std::vector<uint8_t>> packed = m.Pack();
  ASSERT_TRUE(packed.ok());
  // Equality of bytes is stricter than the round trip: the packer has to choose the same pointers
  // as the one that wrote the fixture.
  EXPECT_EQ(*packed, Fixture("answer_dnslib_nxdomain.bin"));
}

TEST(MsgNames, TextAndWireForms) {
  struct Case {
    const char* text;
    std::string wire;    // empty: refused
    const char* canon;  // WireToName of wire
  };
  const std::string long_label(63, 'a');
  // A text without a final dot gets the root added. A backslash takes either the next character
  // literally or exactly three decimal digits up to 255, so \065 is "A" while \25 and \256 are
  // refused. An unescaped dot may not leave an empty label, except as the root alone.
  const Case cases[] = {
      {"", Raw({0}), "."},
      {".", Raw({0}), "."},
      {"com", Raw({3, 'c', 'o', 'm', 0}), "com."},
      {"Example.COM.", Raw({7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'C', 'O', 'M', 0}), "Example.COM."},
      {"a\\.b.c", Raw({3, 'a', '.', 'b', 1, 'c', 0}), "a\\.b.c."},
      {"a\\\\b.", Raw({3, 'a', '\\', 'b', 0}), "a\\\\b."},
      {"\\065\\000x.", Raw({3, 'A', 0, 'x', 0}), "A\\000x."},
      {"sp\\ ace.", Raw({6, 's', 'p', ' ', 'a', 'c', 'e', 0}), "sp\\032ace."},
      {"..", "", nullptr},
      {"a..b", "", nullptr},
      {".a", "", nullptr},
      {"a\\", "", nullptr},
      {"\\25", "", nullptr},
      {"\\256.", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> w = NameToWire(c.text);
    if (c.wire.empty()) {
      EXPECT_FALSE(w.ok());
      continue;
    }
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, c.wire);
    EXPECT_EQ(WireToName(*w), c.canon);
    Result<std::string> again = NameToWire(WireToName(*w));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *w);
  }
  // Length limits: 63 per label, 255 on the wire.
  EXPECT_TRUE(NameToWire(long_label + ".").ok());
  EXPECT_FALSE(NameToWire(long_label + "a.").ok());
  std::string name253;
  // Three labels of 63 and one of 61, each with a length byte, plus the root byte: 3 * 64 + 62 + 1
  // = 255. As text that is 250 characters and 3 dots, hence 253.
  for (int i = 0; i < 4; ++i) name253 += (i ? "." : "") + std::string(i < 3 ? 63 : 61, 'x');
  EXPECT_TRUE(NameToWire(name253).ok());           // 255 bytes on the wire
  EXPECT_FALSE(NameToWire(name253 + "x").ok());    // 256
  // Neither letter case nor a missing final dot makes two names different.
  EXPECT_TRUE(EqualNames("WWW.example.com", "www.EXAMPLE.com."));
  EXPECT_FALSE(EqualNames("www.example.com", "ww.example.com"));
}

// A header with the given counts, then body.
std::vector<uint8_t> Message(int qd, int an, int ns, int ar, std::vector<uint8_t> body, int flags = 0x8180) {
  // The default flags 0x8180 mean a response with RD and RA set and RCODE 0. Each count fills only
  // the low byte of its 16-bit field, so the helper suits counts up to 255.
  std::vector<uint8_t> v = Bytes({0x12, 0x34, flags >> 8, flags & 0xff, 0, qd, 0, an, 0, ns, 0, ar});
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

TEST(MsgUnpack, CompressionPointersOnlyGoBackwards) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    Error want;  // nil: parses
    const char* qname;
  };
  // The header is 12 bytes, so the pointer 0xC0, 12 names the first byte of the body. The pointer
  // to 4 hits the high byte of the question count, which is zero and so reads as the root name:
  // going backwards, it parses. In 0x41 the top two bits are 01, neither a plain label (00) nor a
  // pointer (11).
  const Case cases[] = {
      // Question "a." at 12; an answer owned by a pointer to it.
      {"pointer to an earlier name",
       Message(1, 1, 0, 0, Bytes({1, 'a', 0, 0, 1, 0, 1, 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 1, 2, 3, 4})),
       Error(), "a."},
      {"pointer to itself", Message(1, 0, 0, 0, Bytes({0xC0, 12, 0, 1, 0, 1})), ErrBadPointer, nullptr},
      {"forward pointer", Message(1, 0, 0, 0, Bytes({0xC0, 14, 1, 'a', 0, 0, 1, 0, 1})), ErrBadPointer, nullptr},
      // "b" then a pointer back to the "b" label itself: a loop through a label.
      {"loop through a label", Message(1, 0, 0, 0, Bytes({1, 'b', 0xC0, 12, 0, 1, 0, 1})), ErrBadPointer, nullptr},
      // Two names: the second points into the first, which points into the header.
      {"chain into the header", Message(1, 0, 0, 0, Bytes({0xC0, 4, 0, 1, 0, 1})), Error(), nullptr},
      {"cut pointer", Message(1, 0, 0, 0, Bytes({0xC0})), ErrBufTooShort, nullptr},
      {"extended label type", Message(1, 0, 0, 0, Bytes({0x41, 0, 0, 1, 0, 1})), ErrBadName, nullptr},
      {"label past the end", Message(1, 0, 0, 0, Bytes({5, 'a', 'b'})), ErrBufTooShort, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Msg> m = Msg::Unpack(c.wire);
    if (c.want) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error(), c.want) << m.error().Message();
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().Message();
    // A null qname means that parsing without an error is the whole check.
    if (c.qname) { EXPECT_EQ(m->Question[0].Name, c.qname); }
  }
}

TEST(MsgUnpack, NamesLongerThan255BytesThroughPointersAreRefused) {
  // 5 names of one 63-byte label each, every one pointing at the one before:
  // the last spells 5 * 64 + 1 bytes.
  std::vector<uint8_t> body;
  size_t prev = 0;
  size_t three = 0;  // body bytes of the first three names
  for (int i = 0; i < 5; ++i) {
    if (i == 3) three = body.size();
    // Pointers count from the start of the message, so the header size is added to the position in
    // the body. The names start at 12, 81, 151, 221 and 291.
    size_t at = kHeaderSize + body.size();
    body.push_back(63);
    body.insert(body.end(), 63, 'x');
    if (i == 0) {
      body.push_back(0);
    } else {
      // The top two bits mark a pointer and the other 14 hold the offset. The shift binds tighter
      // than the |, so the high byte of prev is what gets combined with 0xC0.
      body.push_back(static_cast<uint8_t>(0xC0 | prev >> 8));
      body.push_back(static_cast<uint8_t>(prev));
    }
    body.insert(body.end(), {0, 1, 0, 1});
    prev = at;
  }
  // The fourth name already spells 4 * 64 + 1 = 257 bytes, over the limit of 255, although each
  // question takes at most 70 bytes of the message.
  Result<Msg> m = Msg::Unpack(Message(5, 0, 0, 0, body));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), ErrBadName);
  // The first three are fine (193 bytes).
  Result<Msg> first = Msg::Unpack(Message(3, 0, 0, 0, std::vector<uint8_t>(body.begin(), body.begin() + three)));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The length is measured on the expanded name, converted back to wire form: 3 * 64 + 1.
  EXPECT_EQ(NameToWire(first->Question[2].Name)->size(), 193u);
}

TEST(MsgUnpack, RecordChecks) {
  const std::vector<uint8_t> question = Bytes({1, 'a', 0, 0, 1, 0, 1});
  // The question "a." always comes first, so records can use 0xC0, 12 as their owner name.
  auto with = [&](int an, int ns, int ar, std::vector<uint8_t> records, int flags = 0x8180) {
    std::vector<uint8_t> body = question;
    body.insert(body.end(), records.begin(), records.end());
    return Message(1, an, ns, ar, body, flags);
  };
  const std::vector<uint8_t> a_rr = Bytes({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 1, 2, 3, 4});
  // An OPT record reuses the fixed fields: after the root name and type 41, the class holds the
  // UDP size (0x1000 = 4096), and the TTL holds the upper RCODE bits, the version and the flags.
  const std::vector<uint8_t> opt = Bytes({0, 0, 41, 0x10, 0, 0x01, 0, 0x80, 0, 0, 0});  // ext rcode 1, DO
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    Error want;
  };
  std::vector<uint8_t> two_opts = opt;
  two_opts.insert(two_opts.end(), opt.begin(), opt.end());
  std::vector<uint8_t> a_then_cut = a_rr;
  // One byte after a whole record is enough to begin a second one but not to finish it.
  a_then_cut.push_back(0xC0);
  // Fixed-size rdata has to have exactly its length, and a name in rdata has to end exactly where
  // the rdata does, even if more message bytes follow. With TC set (0x8380) a section may hold
  // fewer records than its count says, but only if the data ends between two records. The last row
  // has 11 bytes, one short of a header.
  const Case cases[] = {
      {"A of 3 bytes", with(1, 0, 0, Bytes({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 5, 0, 3, 1, 2, 3})), ErrBadRdata},
      {"AAAA of 4 bytes", with(1, 0, 0, Bytes({0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 5, 0, 4, 1, 2, 3, 4})), ErrBadRdata},
      {"CNAME with a byte after its name",
       with(1, 0, 0, Bytes({0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 5, 0, 3, 0xC0, 12, 7})), ErrBadRdata},
      {"CNAME whose name runs past its rdata",
       with(1, 0, 0, Bytes({0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 5, 0, 2, 3, 'a', 'b', 'c', 0})), ErrBadRdata},
      {"rdata past the end", with(1, 0, 0, Bytes({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 1, 2})), ErrBufTooShort},
      {"OPT in the answer", with(1, 0, 0, opt), ErrBadOpt},
      {"two OPT records", with(0, 0, 2, two_opts), ErrBadOpt},
      {"records missing", with(2, 0, 0, a_rr), ErrBufTooShort},
      {"truncated answer ends early", with(2, 0, 0, a_rr, 0x8380), Error()},
      {"truncated answer cut inside a record", with(2, 0, 0, a_then_cut, 0x8380), ErrBufTooShort},
      {"header only", Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), ErrBufTooShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Msg> m = Msg::Unpack(c.wire);
    if (c.want) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error(), c.want) << m.error().Message();
    } else {
      ASSERT_TRUE(m.ok()) << m.error().Message();
      // The one row without an error is the truncated answer that ends after its first record, so
      // these checks fit it alone.
      EXPECT_TRUE(m->Truncated);
      EXPECT_EQ(m->Answer.size(), 1u);
    }
  }
  // The extended RCODE comes out of the OPT record: 1 << 4 | 0 = BADVERS.
  Result<Msg> ext = Msg::Unpack(with(0, 0, 1, opt));
  ASSERT_TRUE(ext.ok()) << ext.error().Message();
  EXPECT_EQ(ext->Rcode, RcodeBadVers);
  EXPECT_EQ(ext->Opt->Flags, 0x8000);
  EXPECT_EQ(ext->Opt->UDPSize, 4096);
  EXPECT_TRUE(ext->Extra.empty());
  // Packing has to split RCODE 16 again: the low 4 bits go to the header and the rest into the OPT
  // record.
  ExpectRoundTrip(*ext);
}

TEST(MsgPack, BuiltRecordsAndHeaderFlags) {
  Msg m;
  m.Id = 0xABCD;
  m.Response = true;
  m.Opcode = OpcodeQuery;
  m.Authoritative = m.Truncated = m.RecursionDesired = m.RecursionAvailable = true;
  m.Zero = m.AuthenticatedData = m.CheckingDisabled = true;
  m.Rcode = RcodeRefused;
  m.Question.push_back({"Example.com.", TypeA, ClassINET});
  m.Answer.push_back(RR::NewA("Example.com.", 1, IPAddr::V4(198, 18, 0, 4)));
  m.Answer.push_back(RR::NewAAAA("example.com", 10, IPAddr::V4(1, 2, 3, 4)));  // mapped
  m.Answer.push_back(RR::NewName("alias.example.com.", TypeCNAME, 10, "Example.com"));
  m.Answer.push_back(RR{"x.", TypeHTTPS, ClassINET, 5, Raw({0, 1, 0})});
  Result<std::vector<uint8_t>> wire = m.Pack();
  ASSERT_TRUE(wire.ok());
  // In bits, 0x80 + 0x04 + 0x02 + 0x01 gives 0x87. The next byte is 0x80 + 0x40 + 0x20 + 0x10 plus
  // the RCODE 5, which gives 0xF5.
  EXPECT_EQ((*wire)[2], 0x87);  // qr, opcode 0, aa, tc, rd
  EXPECT_EQ((*wire)[3], 0xF5);  // ra, z, ad, cd, REFUSED
  Result<Msg> back = Msg::Unpack(*wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Answer[1].Name, "example.com.");  // the root added
  EXPECT_EQ(back->Answer[1].Address().String(), "::ffff:1.2.3.4");
  EXPECT_EQ(back->Answer[2].Target(), "Example.com.");
  // Undoes the one expected difference, the added final dot, so that the rest of the message can
  // be compared as a whole.
  back->Answer[1].Name = "example.com";
  EXPECT_EQ(*back, m);
  // Names compress byte for byte: "Example.com." and "example.com." stay apart.
  const uint8_t example[] = {7, 'E', 'x', 'a', 'm', 'p', 'l', 'e'};
  const uint8_t lower[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e'};
  // Both spellings have to appear as labels. A packer that ignored case would point the second
  // name at the first and lose its letters.
  EXPECT_NE(std::search(wire->begin(), wire->end(), std::begin(example), std::end(example)), wire->end());
  EXPECT_NE(std::search(wire->begin(), wire->end(), std::begin(lower), std::end(lower)), wire->end());

  // Refusals.
  Msg bad;
  // NewName gives no sign of the empty label; the error comes out when the record is packed.
  bad.Answer.push_back(RR::NewName("a.", TypeCNAME, 1, "a..b"));
  EXPECT_EQ(bad.Pack().error(), ErrBadRdata);
  bad.Answer = {RR{"a.", TypeA, ClassINET, 1, "abc"}};
  EXPECT_EQ(bad.Pack().error(), ErrBadRdata);
  // The rdata now has the 4 bytes an A record needs, which leaves the owner name as the cause.
  bad.Answer = {RR{"a..", TypeA, ClassINET, 1, "abcd"}};
  EXPECT_EQ(bad.Pack().error(), ErrBadName);
  bad.Answer.clear();
  // BADCOOKIE is 23, which does not fit the 4 RCODE bits of the header. The same message packs
  // once an OPT record is there to carry the upper bits.
  bad.Rcode = RcodeBadCookie;
  EXPECT_EQ(bad.Pack().error(), ErrExtendedRcode);
  bad.Opt = Edns{1232, 0, 0, {}};
  ExpectRoundTrip(bad);
}

TEST(MsgPack, RepeatedNamesCompressToPointers) {
  Msg m;
  m.SetQuestion("www.example.com.", TypeA);
  for (int i = 0; i < 20; ++i) m.Answer.push_back(RR::NewA("www.example.com.", 60, IPAddr::V4(10, 0, 0, i)));
  // The question name starts at offset 12 and its "www" label takes 4 bytes, so the target can be
  // written as "cdn" and a pointer to offset 16.
  m.Answer.push_back(RR::NewName("www.example.com.", TypeCNAME, 60, "cdn.example.com."));
  Result<std::vector<uint8_t>> wire = m.Pack();
  ASSERT_TRUE(wire.ok());
  // Header, question (17 + 4), 20 A records of 2 + 10 + 4, the CNAME with
  // 2 + 10 and a target of "cdn" plus a pointer (6).
  EXPECT_EQ(wire->size(), 12u + 21u + 20u * 16u + 12u + 6u);
  ExpectRoundTrip(m);
}

TEST(MsgReply, SetReplyCopiesWhatAReplyKeeps) {
  Msg q;
  q.SetQuestion("a.example.", TypeAAAA);
  q.CheckingDisabled = true;
  q.Question.push_back({"b.example.", TypeA, ClassINET});
  q.Answer.push_back(RR::NewA("x.", 1, IPAddr::V4(1, 1, 1, 1)));
  Msg r;
  // A value left over from earlier use has to be reset by SetReply.
  r.Rcode = RcodeRefused;
  r.SetReply(q);
  EXPECT_EQ(r.Id, q.Id);
  EXPECT_TRUE(r.Response && r.RecursionDesired && r.CheckingDisabled);
  EXPECT_EQ(r.Rcode, RcodeSuccess);
  ASSERT_EQ(r.Question.size(), 1u);
  EXPECT_EQ(r.Question[0], q.Question[0]);
  EXPECT_TRUE(r.Answer.empty());
  // For an opcode other than QUERY the RD and CD bits are not taken over. Both are still set in r
  // from the first reply, so they have to be cleared as well.
  q.Opcode = OpcodeNotify;
  r.SetRcode(q, RcodeNotImplemented);
  EXPECT_EQ(r.Opcode, OpcodeNotify);
  EXPECT_FALSE(r.RecursionDesired || r.CheckingDisabled);
  EXPECT_EQ(r.Rcode, RcodeNotImplemented);
}

TEST(MsgText, Mnemonics) {
  EXPECT_EQ(RcodeToString(RcodeServerFailure), "SERVFAIL");
  EXPECT_EQ(RcodeToString(RcodeRefused), "REFUSED");
  EXPECT_EQ(RcodeToString(RcodeNameError), "NXDOMAIN");
  EXPECT_EQ(RcodeToString(RcodeBadCookie), "BADCOOKIE");
  EXPECT_EQ(RcodeToString(15), "");
  EXPECT_EQ(OpcodeToString(OpcodeUpdate), "UPDATE");
  EXPECT_EQ(TypeToString(TypeHTTPS), "HTTPS");
  EXPECT_EQ(TypeToString(TypeSVCB), "SVCB");
  // Types and classes without a mnemonic keep their number in the generic form of RFC 3597, so the
  // text still identifies them.
  EXPECT_EQ(TypeToString(999), "TYPE999");
  EXPECT_EQ(ClassToString(ClassCHAOS), "CH");
  EXPECT_EQ(ClassToString(77), "CLASS77");
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ((dns::Question{"example.com.", TypeAAAA, ClassINET}.String()), ";example.com.\tIN\tAAAA");
  EXPECT_EQ(RR::NewA("a.", 5, IPAddr::V4(1, 2, 3, 4)).String(), "a.\t5\tIN\tA\t1.2.3.4");
  // Rdata of an unknown type is written as \#, its length in bytes and then the bytes in hex.
  EXPECT_EQ((RR{"a.", 999, ClassINET, 5, Raw({1, 0xab})}.String()), "a.\t5\tIN\tTYPE999\t\\# 2 01ab");
}

}  // namespace
}  // namespace core::dns
