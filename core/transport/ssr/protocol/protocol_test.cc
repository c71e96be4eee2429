/*
 * Drives the ShadowsocksR client protocols with scripted randomness, a fake clock and scripted
 * connections, so what a client sends can be predicted. A typical test builds a ProtoFixture,
 * wraps a script with its per-connection protocol object, writes through it, and then either
 * compares the bytes with a packet built by hand or feeds them to a ProtocolServer set up with the
 * same key, parameter, overhead and IV. Replies go the other way: the server has to take in the
 * client's header first, because its packets can depend on that header, and the client then reads
 * them whole, cut up or damaged. Both peers carry state from packet to packet, so the order of
 * writes, random draws and server calls inside a test matters. The last test swaps the scripts for
 * real sockets and runs obfs, cipher and protocol together.
 */
#include "core/transport/ssr/protocol/protocol.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/common/net/full_reader.h"
#include "core/testing/bytes.h"
#include "core/testing/fake_clock.h"
#include "core/testing/log_lines.h"
#include "core/testing/loopback.h"
#include "core/testing/script_conn.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "tests/ssr_server/obfs_server.h"
#include "tests/ssr_server/protocol_server.h"

namespace core::transport::ssr::protocol {
namespace {

using test::Hex;
using test::ssr::FixedRandom;
using test::ssr::ProtocolServer;
using test::ssr::ProtocolServerConfig;
using Bytes = std::vector<uint8_t>;

// The tests that loop over this list pass each name to PickProtocol, so a name has to match its
// registry entry exactly. A protocol added to the registry gets no round-trip coverage until it is
// listed here as well.
const char* const kAllProtocols[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                                     "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};
// Seven bytes: type 01, four address bytes and the port 0x0050. getDataLength takes at least the
// whole address, so a first write of just this fits entirely in the authentication header.
const Bytes kIPv4Addr = Hex("017f0000010050");  // 127.0.0.1:80

void ProtoCat(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
Bytes ProtoBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string ProtoStr(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// A protocol built on fixed random sources and a fake clock, and a way to
// see what its connections write.
struct ProtoFixture {
  // Also the key by which Overhead() finds the registry entry.
  std::string name;
  Bytes key = test::Seq(16, 0x40);
  // Stands for the cipher's write IV. Client() hands it to the connection and the tests hand the
  // same value to ProtocolServer; the header's MAC key is this IV followed by the key, so the two
  // have to agree.
  Bytes iv = test::Seq(16, 0x80);
  std::string param;
  // Goes into Base.Overhead, to which PickProtocol adds the protocol's own share. It changes
  // packet sizes: the padding rules of auth_aes128 and auth_chain_b count it.
  int obfs_overhead = 0;
  // Kept so that a test can ask through Asked() which bounds were drawn and in which order. That
  // shows a missing or additional draw even where the padding would come out the same.
  std::shared_ptr<FixedRandom> fast, secure;
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  ProtocolPtr proto;
  asio::io_context io;

  // ints are the answers to the fast source's bounded draws, in order; without them the draws give
  // 0. Random bytes count up from 0x10 in the fast source and from 0xa0 in the secure one, so a
  // byte in the output tells which source it came from and how many were taken before it.
  explicit ProtoFixture(std::string n, std::vector<uint64_t> ints = {}, std::string p = "", int obfs = 0)
      : name(std::move(n)), param(std::move(p)), obfs_overhead(obfs) {
    fast = std::make_shared<FixedRandom>(std::move(ints), 0x10);
    secure = std::make_shared<FixedRandom>(std::vector<uint64_t>{}, 0xa0);
    Result<ProtocolPtr> picked = PickProtocol(name, Base{key, obfs_overhead, param}, Sources{fast, secure, clock});
    // ASSERT_TRUE needs a function returning void and cannot be used in a constructor, so n has to
    // be a registered name for the dereference below.
    EXPECT_TRUE(picked.ok());
    proto = *picked;
  }
  // Repeats the sum PickProtocol makes, for instance 5 for obfs plus 9 for auth_aes128_md5 gives
  // 14. The server is configured with it so that both ends work from the same overhead; -1 means
  // the name is not registered.
  int Overhead() const {
    for (const auto& [n, e] : protocolRegistry()) {
      if (n == name) return obfs_overhead + e.overhead;
    }
    return -1;
  }
  ProtocolServerConfig ServerConfig() const { return {name, key, param, Overhead()}; }
  // A client connection over a script; returns the wrapper.
  net::ConnPtr Client(std::shared_ptr<test::ScriptConn> script) { return proto->StreamConn(script, iv); }
  // Runs one write to its end on io and checks that the count reported is the caller's b.size(),
  // not the larger encoded size. The encoded bytes are read from the script's Written().
  Bytes Write(net::Conn& c, std::span<const uint8_t> b) {
    IoResult w = test::WriteOn(io, c, ProtoStr(b));
    EXPECT_FALSE(w.err) << w.err.Message();
    EXPECT_EQ(w.n, b.size());
    return {};
  }
};

// The order of the registry is checked along with names and overheads, since entries are compared
// by index.
TEST(SsrProtocolTest, RegistryAndPick) {
  struct Case {
    std::string name;
    int overhead;
  } cases[] = {{"origin", 0},           {"auth_sha1_v4", 7}, {"auth_aes128_md5", 9},
               {"auth_aes128_sha1", 9}, {"auth_chain_a", 4}, {"auth_chain_b", 4}};
  ASSERT_EQ(protocolRegistry().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(protocolRegistry()[i].first, cases[i].name);
    EXPECT_EQ(protocolRegistry()[i].second.overhead, cases[i].overhead);
  }
  // Lookup is by exact name: a different case, an unregistered variant and the bare prefix of two
  // real names all have to be refused, with the name repeated in the message.
  for (std::string_view bad : {"ORIGIN", "auth_chain_c", "auth_aes128", ""}) {
    Result<ProtocolPtr> p = PickProtocol(bad, Base{test::Seq(16), 0, ""});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), fmt::format("protocol {} not supported", bad));
  }
  // Which wrappers are the connection itself.
  asio::io_context io;
  auto script = test::ScriptConn::New(io.get_executor());
  auto packets = test::ScriptPacketConn::New(io.get_executor());
  for (const char* name : kAllProtocols) {
    SCOPED_TRACE(name);
    Result<ProtocolPtr> p = PickProtocol(name, Base{test::Seq(16), 0, ""});
    ASSERT_TRUE(p.ok());
    const std::string n = name;
    // Comparing the shared pointers tells whether a wrapper was added. Only origin returns the
    // stream itself; auth_sha1_v4 frames streams but leaves datagrams alone, so it returns the
    // packet connection it was given.
    EXPECT_EQ((*p)->StreamConn(script, {}) == script, n == "origin");
    EXPECT_EQ((*p)->PacketConn(packets) == packets, n == "origin" || n == "auth_sha1_v4");
  }
}

TEST(SsrProtocolTest, GetDataLength) {
  // r is the scripted answer to the single draw below 32 that is added to the address length.
  struct Case {
    Bytes write;
    uint64_t r;
    size_t want;
  } cases[] = {
      {kIPv4Addr, 0, 7},
      {kIPv4Addr, 31, 7},  // never more than the write
      {[] {
         // Domain form: type, length byte 0x0b, 11 name bytes and 2 port bytes make 1 + 1 + 11 + 2
         // = 15, and the draw adds 0.
         Bytes b = Hex("030b");
         ProtoCat(b, ProtoBytes("example.com\x01\xbb"));
         b.resize(40, 0x61);
         return b;
       }(),
       0, 15},
      {[] {
         // The same 15 bytes of address with a draw of 5 give 20, well inside the 60-byte write.
         Bytes b = Hex("03");
         b.resize(60, 0x0b);
         b[1] = 11;
         return b;
       }(),
       5, 20},
      {[] {
         // IPv6 form: 1 + 16 + 2 = 19.
         Bytes b = Hex("04");
         b.resize(40, 0);
         return b;
       }(),
       0, 19},
      {Bytes(64, 0x05), 2, 32},  // unknown type: 30
      {Bytes{0x01}, 0, 1},       // one byte
      {Bytes{}, 0, 0},
  };
  for (const Case& c : cases) {
    FixedRandom fast({c.r});
    EXPECT_EQ(getDataLength(c.write, fast), c.want) << test::Str(c.write);
    // Exactly one draw is made whatever the input, even for an empty write. The scripted lists in
    // the other tests rely on this and start with the value for this draw.
    EXPECT_EQ(fast.Asked(), std::vector<uint64_t>{32});
  }
}

// A draw takes 8 bytes from the fast source: 4 for clientID and 4 for the counter, of which the
// top one is masked off. Bytes 14 15 16 read little-endian give 0x161514, and the fourth byte, 17,
// explains why the next draw starts at 0x18.
TEST(SsrProtocolTest, ConnectionIDs) {
  FixedRandom fast({}, 0x10);
  authData shared;
  const authData a = shared.next(fast);
  const authData b = shared.next(fast);
  EXPECT_EQ(a.clientID, (std::array<uint8_t, 4>{0x10, 0x11, 0x12, 0x13}));
  EXPECT_EQ(a.connectionID, 0x161514u + 1);  // 24 random bits, plus one
  EXPECT_EQ(b.clientID, a.clientID);
  EXPECT_EQ(b.connectionID, a.connectionID + 1);
  // At 0xff000000 the counter still counts; past it a new id is drawn.
  shared.connectionID = 0xff000000u;
  const authData c = shared.next(fast);
  EXPECT_EQ(c.connectionID, 0xff000001u);
  EXPECT_EQ(c.clientID, a.clientID);
  // The counter now stands at 0xff000001, past the limit, so both values are replaced: clientID
  // becomes 18..1b and the counter starts from bytes 1c 1d 1e, again plus one.
  const authData d = shared.next(fast);
  EXPECT_EQ(d.clientID, (std::array<uint8_t, 4>{0x18, 0x19, 0x1a, 0x1b}));
  EXPECT_EQ(d.connectionID, 0x1e1d1cu + 1);

  // Through two connections of one proxy: the server sees the ids.
  ProtoFixture f("auth_aes128_md5");
  uint32_t ids[2];
  std::array<uint8_t, 4> cids[2];
  // Both connections come from the same fixture and so share one authData. Each gets a copy under
  // the lock, which is why the server should see equal client ids and consecutive connection ids.
  for (int i = 0; i < 2; ++i) {
    auto script = test::ScriptConn::New(f.io.get_executor());
    net::ConnPtr c = f.Client(script);
    f.Write(*c, kIPv4Addr);
    ProtocolServer server(f.ServerConfig(), f.iv);
    Bytes out;
    ASSERT_FALSE(server.FromClient(test::Bytes(script->Written()), out));
    EXPECT_EQ(out, kIPv4Addr);
    ids[i] = server.Seen().connectionID;
    cids[i] = server.Seen().clientID;
  }
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(cids[0], cids[1]);
}

// The parameter counts only if the part before the colon is a decimal number of at most 32 bits;
// 4294967296 is 2^32, one too many. Otherwise the cipher key takes the place of the user key, and
// the connection still has to work.
TEST(SsrProtocolTest, UserData) {
  test::LogLines logs;
  struct Case {
    std::string protocol, param;
    bool from_param;
  } cases[] = {
      {"auth_aes128_md5", "1024:secret", true},
      {"auth_aes128_sha1", "1024:secret", true},
      {"auth_chain_a", "1024:secret", true},
      {"auth_aes128_md5", "10a4:secret", false},
      {"auth_chain_b", "x:secret", false},
      {"auth_aes128_md5", "4294967296:secret", false},  // past 32 bits
      {"auth_aes128_md5", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.param);
    ProtoFixture f(c.protocol, {}, c.param);
    auto script = test::ScriptConn::New(f.io.get_executor());
    net::ConnPtr conn = f.Client(script);
    f.Write(*conn, kIPv4Addr);
    ProtocolServer server(f.ServerConfig(), f.iv);
    Bytes out;
    Error err = server.FromClient(test::Bytes(script->Written()), out);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(out, kIPv4Addr);
    if (c.from_param) {
      EXPECT_EQ(server.Seen().userID, 1024u);
      // The key text is turned into the user key differently by each family: a 16-byte MD5 digest,
      // a 20-byte SHA1 digest, or the text's own bytes for auth_chain.
      const Bytes want_key = c.protocol == "auth_aes128_md5" ? [] {
        auto d = tools::MD5Sum(test::Bytes("secret"));
        return Bytes(d.begin(), d.end());
      }()
                             : c.protocol == "auth_aes128_sha1" ? [] {
                                 auto d = tools::SHA1Sum(test::Bytes("secret"));
                                 return Bytes(d.begin(), d.end());
                               }()
                                                                 : ProtoBytes("secret");
      EXPECT_EQ(server.UserKey(), want_key);
    } else {
      EXPECT_EQ(server.UserKey(), f.key);
    }
    // Taken once per case, after both the pick and the write, so a warning repeated for the
    // connection would be counted too.
    const std::vector<std::string> lines = logs.Take();
    // An empty parameter means none was configured and is not an error, so it falls back without a
    // log line.
    const bool warned = !c.param.empty() && !c.from_param;
    ASSERT_EQ(lines.size(), warned ? 1u : 0u);
    if (warned) {
      EXPECT_EQ(lines[0], fmt::format("Wrong protocol-param for {}, only digits are expected before ':'", c.protocol));
    }
  }
}

// auth_sha1_v4 byte for byte: the authentication packet carrying the
// address, then data packets with each padding form.
TEST(SsrProtocolTest, AuthSHA1V4Bytes) {
  // fast: clientID 10..13, counter bytes 14..17; then getDataLength 0, the
  // header's padding 3, a 500-byte write's padding 200.
  ProtoFixture f("auth_sha1_v4", {0, 3, 200});
  auto script = test::ScriptConn::New(f.io.get_executor());
  net::ConnPtr c = f.Client(script);
  f.Write(*c, kIPv4Addr);
  // Total length, big-endian: 2 length + 4 CRC + 4 padding block + 12 time and ids + 7 address +
  // 10 tag = 39 = 0x27.
  Bytes want = Hex("0027");
  {
    // The CRC covers the length, the salt and the key, but only the length is sent; the other two
    // serve to bind the check to this protocol and key.
    Bytes crc_in = want;
    ProtoCat(crc_in, test::Bytes("auth_sha1_v4"));
    ProtoCat(crc_in, f.key);
    const uint32_t crc = static_cast<uint32_t>(crc32(0, crc_in.data(), static_cast<uInt>(crc_in.size())));
    for (int i = 0; i < 4; ++i) want.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  }
  ProtoCat(want, Hex("04a0a1a2"));                  // padding block, r = 3
  ProtoCat(want, Hex("00f15365" "10111213" "15151600"));  // time 1700000000, clientID, 0x161515
  ProtoCat(want, kIPv4Addr);
  // The header is authenticated under the IV followed by the key, and the HMAC covers everything
  // before the tag, CRC and padding included. Only the first 10 of its 20 bytes are sent.
  Bytes mac_key = f.iv;
  ProtoCat(mac_key, f.key);
  const auto tag = tools::HmacSHA1(mac_key, want);
  want.insert(want.end(), tag.begin(), tag.begin() + 10);
  ASSERT_EQ(want.size(), 0x27u);
  EXPECT_EQ(test::Bytes(script->Written()).size(), want.size());
  EXPECT_EQ(ProtoStr(want), script->Written());

  // Builds the expected data packet: big-endian length, the low 16 bits of the length's CRC32,
  // padding block, data, then an Adler-32 over all of that. L counts the whole packet, its own 2
  // bytes and the 4 checksum bytes included.
  const auto data_packet = [](std::span<const uint8_t> d, Bytes pad_block) {
    const size_t L = 2 + 2 + pad_block.size() + d.size() + 4;
    Bytes p = {static_cast<uint8_t>(L >> 8), static_cast<uint8_t>(L)};
    const uint32_t crc = static_cast<uint32_t>(crc32(0, p.data(), 2));
    p.push_back(static_cast<uint8_t>(crc));
    p.push_back(static_cast<uint8_t>(crc >> 8));
    ProtoCat(p, pad_block);
    ProtoCat(p, d);
    // adler32 with a null buffer returns the required starting value, 1; the checksum is then
    // appended little-endian.
    const uint32_t ad = static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), p.data(), static_cast<uInt>(p.size())));
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(ad >> (8 * i)));
    return p;
  };
  // 1300 bytes: above 1200, no padding: L = n + 9.
  const Bytes big = test::Seq(1300, 1);
  const size_t before = script->Written().size();
  f.Write(*c, big);
  // A single 0x01 is the padding block for r = 0, since the short form stores r + 1.
  EXPECT_EQ(script->Written().substr(before), ProtoStr(data_packet(big, {0x01})));
  // 500 bytes with r = 200: 0xff, 203 big-endian, 200 secure bytes.
  const Bytes mid = test::Seq(500, 2);
  // r = 200 is not below 128, so the long form is used: its length 203 = 0x00cb counts the three
  // leading bytes as well. The packet is 2 + 2 + 203 + 500 + 4 = 711 bytes long.
  Bytes pad = Hex("ff00cb");
  // The header's padding used secure bytes a0..a2, so this one goes on from a3 and wraps past 0xff
  // to 0.
  for (int i = 0; i < 200; ++i) pad.push_back(static_cast<uint8_t>(0xa3 + i));
  const size_t before2 = script->Written().size();
  f.Write(*c, mid);
  EXPECT_EQ(script->Written().substr(before2), ProtoStr(data_packet(mid, pad)));
  // The bounds in order: 32 for getDataLength, 512 for the 7-byte header payload (n <= 400) and
  // 256 for the 500 bytes. The 1300-byte write in between must not draw at all.
  EXPECT_EQ(f.fast->Asked(), (std::vector<uint64_t>{32, 512, 256}));
}

TEST(SsrProtocolTest, AuthAES128Packets) {
  for (const char* name : {"auth_aes128_md5", "auth_aes128_sha1"}) {
    SCOPED_TRACE(name);
    // getDataLength 0, header padding 300, then the data packets' draws.
    ProtoFixture f(name, {0, 300, 5, 6, 7}, "", 5);
    auto script = test::ScriptConn::New(f.io.get_executor());
    net::ConnPtr c = f.Client(script);
    f.Write(*c, kIPv4Addr);
    // The header's total length field is its length: 7 + 300 + 35.
    EXPECT_EQ(script->Written().size(), 342u);
    ProtocolServer server(f.ServerConfig(), f.iv);
    Bytes out;
    ASSERT_FALSE(server.FromClient(test::Bytes(script->Written()), out));
    EXPECT_EQ(out, kIPv4Addr);
    EXPECT_TRUE(server.Seen().done);
    EXPECT_EQ(server.Seen().unixTime, 1700000000u);

    // 20,000 bytes: 8100, 8100, 3800, each with its own draw (0..31).
    const auto packets = [&](size_t from) {
      // Walks the packets without checking them: little-endian length at 0, tag at 2, padding
      // block at 4, then data and a 4-byte checksum. The fixed parts take 2 + 2 + 4 = 8 bytes, so
      // the payload is L - 8 less the padding block.
      std::vector<std::pair<size_t, Bytes>> r;  // payload length, padding block
      const std::string w = script->Written();
      for (size_t at = from; at < w.size();) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(w.data()) + at;
        const size_t L = size_t{p[0]} | size_t{p[1]} << 8;
        // The first padding byte is either the length of the whole block or 0xff, in which case a
        // little-endian 16-bit length follows. This differs from auth_sha1_v4, which writes that
        // length big-endian.
        const size_t pad_len = p[4] == 0xff ? (size_t{p[5]} | size_t{p[6]} << 8) : p[4];
        r.emplace_back(L - 8 - pad_len, Bytes(p + 4, p + 4 + std::min<size_t>(pad_len, 3)));
        at += L;
      }
      return r;
    };
    size_t before = script->Written().size();
    const Bytes w20 = test::Seq(20000, 3);
    f.Write(*c, w20);
    auto got = packets(before);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, 8100u);
    EXPECT_EQ(got[1].first, 8100u);
    EXPECT_EQ(got[2].first, 3800u);
    // The scripted draws 5, 6 and 7 appear as r + 1 in the short padding form.
    EXPECT_EQ(got[0].second[0], 6);
    EXPECT_EQ(got[1].second[0], 7);
    EXPECT_EQ(got[2].second[0], 8);
    EXPECT_EQ(f.fast->Asked(), (std::vector<uint64_t>{32, 1024, 32, 32, 32}));
    // 33,000 bytes: not below 32768 - overhead, so no padding at all.
    before = script->Written().size();
    f.Write(*c, test::Seq(33000, 4));
    got = packets(before);
    // Four packets of 8100 and one of 600. The rule looks at the size of the whole write, so even
    // the short last packet gets no padding.
    ASSERT_EQ(got.size(), 5u);
    for (const auto& [n, pad] : got) EXPECT_EQ(pad[0], 0x01);
    EXPECT_EQ(f.fast->Asked().size(), 5u);  // no new draws
    out.clear();
    // The 342 header bytes were given to the server already, and its packet counter has to go on
    // from there: 3 + 5 packets and 20000 + 33000 bytes.
    ASSERT_FALSE(server.FromClient(test::Bytes(script->Written()).subspan(342), out));
    EXPECT_EQ(out.size(), 53000u);
    EXPECT_EQ(server.PacketsFromClient(), 8u);
  }
}

TEST(SsrProtocolTest, AuthAES128PaddingRule) {
  ProtoFixture f("auth_aes128_sha1", {}, "", 0);
  // The padding rule uses nothing but its arguments, the overhead and the fast source, so the
  // proxy's template object can be asked directly without a connection.
  auto* p = dynamic_cast<authAES128*>(f.proto.get());
  ASSERT_NE(p, nullptr);
  // With an overhead of 9, the bound is the room left up to 1460: 1460 - 9 - 100 = 1351. Beyond
  // that it is the room up to 2920: 2920 - 9 - 1452 = 1459. At 1451 the room is exactly 0 and no
  // draw is made; from 2911 on the bound is a flat 32. The last two cases put w on either side of
  // 32768 - 9.
  struct Case {
    size_t n, w;
    uint64_t bound;  // 0: no draw, no padding
  } cases[] = {{100, 100, 1351},  {1450, 1450, 1}, {1451, 1451, 0},    {1452, 1452, 1459},
               {2910, 2910, 1},   {2911, 2911, 32}, {8100, 20000, 32}, {8100, 32768 - 9, 0},
               {8100, 32768 - 10, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const size_t asked = f.fast->Asked().size();
    // The fixture's script is empty, so the draws give 0 and the result alone cannot tell a draw
    // from none. The recorded bounds below make the difference, even for a bound of 1.
    EXPECT_EQ(p->getRandDataLengthForPackData(c.n, c.w), 0u);
    if (c.bound == 0) {
      EXPECT_EQ(f.fast->Asked().size(), asked);
    } else {
      ASSERT_EQ(f.fast->Asked().size(), asked + 1);
      EXPECT_EQ(f.fast->Asked().back(), c.bound);
    }
  }
}

TEST(SsrProtocolTest, AuthChainHeaderAndPackets) {
  for (const char* name : {"auth_chain_a", "auth_chain_b"}) {
    SCOPED_TRACE(name);
    ProtoFixture f(name, {}, "", 5);
    auto script = test::ScriptConn::New(f.io.get_executor());
    net::ConnPtr c = f.Client(script);
    f.Write(*c, kIPv4Addr);
    const std::string head = script->Written();
    // 36 header bytes, then one packet of 7 + r + 4 bytes.
    ASSERT_GE(head.size(), 36u + 7 + 4);
    // The 4 secure bytes (after the 4 of the random user id).
    EXPECT_EQ(head.substr(0, 4), "\xa4\xa5\xa6\xa7");
    // The client hash is HMAC-MD5 of the 4 random bytes under the IV followed by the key; its
    // first 8 bytes follow those random bytes in the header.
    Bytes mac_key = f.iv;
    ProtoCat(mac_key, f.key);
    const auto h = tools::HmacMD5(mac_key, Hex("a4a5a6a7"));
    EXPECT_EQ(head.substr(4, 8), ProtoStr(std::span(h).first(8)));
    // Besides the 36 header bytes and 7 payload bytes, a packet has a 2-byte masked length and a
    // 2-byte tag; what remains is padding.
    const size_t r = head.size() - 36 - 7 - 4;
    EXPECT_LE(r, std::string_view(name) == "auth_chain_a" ? 1020u : 1439u);
    ProtocolServer server(f.ServerConfig(), f.iv);
    Bytes out;
    Error err = server.FromClient(test::Bytes(head), out);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(out, kIPv4Addr);
    EXPECT_EQ(server.PacketsFromClient(), 1u);
    // 6000 bytes: 2800, 2800 and 400.
    f.Write(*c, test::Seq(6000, 9));
    out.clear();
    // The same server object is fed only the new bytes, because its cipher and packet state has to
    // stay in step with the client's.
    err = server.FromClient(test::Bytes(script->Written()).subspan(head.size()), out);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(out, test::Seq(6000, 9));
    EXPECT_EQ(server.PacketsFromClient(), 4u);
    // An empty packet: the masked length, r random bytes, the 2-byte tag.
    pool::ByteBuffer empty;
    // Goes through the wrapper to the connection's own protocol object. The template in f.proto
    // has not sent a header and does not hold the cipher state and packet counter this server is
    // following.
    auto conn_proto = dynamic_cast<Conn*>(c.get());
    ASSERT_NE(conn_proto, nullptr);
    auto& chain = dynamic_cast<authChainA&>(conn_proto->protocol());
    chain.packData(empty, {});
    EXPECT_GE(empty.Len(), 4u);
    out.clear();
    err = server.FromClient(empty.Bytes(), out);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(out.empty());
    // An empty packet delivers nothing but is still counted as a packet.
    EXPECT_EQ(server.PacketsFromClient(), 5u);
  }
}

TEST(SsrProtocolTest, AuthChainPaddingA) {
  // The ranges cover every length from 0 to 4000 without gaps, so each threshold is tested on both
  // sides: 400 draws below 1021, 401 below 521, and 1441 draws nothing.
  struct Case {
    size_t lo, hi, bound;  // lengths lo..hi draw below bound (0: none)
  } cases[] = {{1441, 4000, 0}, {1301, 1440, 31}, {901, 1300, 127}, {401, 900, 521}, {0, 400, 1021}};
  authChainA::Hash hash;
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(i * 37 + 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lo);
    size_t max_seen = 0;
    for (size_t n = c.lo; n <= c.hi; ++n) {
      // A new generator for each length: the result must depend on hash and n alone, since the
      // receiving side has to work out the same padding length for itself.
      tools::XorShift128Plus gen;
      const size_t r = authChainA::getRandLengthA(n, hash, gen);
      if (c.bound == 0) {
        EXPECT_EQ(r, 0u);
      } else {
        EXPECT_LT(r, c.bound);
      }
      max_seen = std::max(max_seen, r);
      // The draw is the generator's first value after seeding from hash and n.
      tools::XorShift128Plus ref;
      if (c.bound != 0) {
        ref.InitFromBinAndLength(hash, n);
        EXPECT_EQ(r, ref.Next() % c.bound);
      }
    }
    if (c.bound > 0) EXPECT_GT(max_seen, c.bound / 2);  // the range is used, not a constant
  }
}

TEST(SsrProtocolTest, AuthChainBSizeLists) {
  ProtoFixture f("auth_chain_b", {}, "", 5);
  std::vector<size_t> lists[2][2];
  // Two connections, because the lists must come from the key and the overhead only; client and
  // server could not agree on padding if anything belonging to one connection entered them.
  for (int i = 0; i < 2; ++i) {
    auto script = test::ScriptConn::New(f.io.get_executor());
    net::ConnPtr c = f.Client(script);
    auto& chain = dynamic_cast<authChainA&>(dynamic_cast<Conn&>(*c).protocol());
    lists[i][0] = chain.dataSizeList();
    lists[i][1] = chain.dataSizeList2();
  }
  EXPECT_EQ(lists[0][0], lists[1][0]);
  EXPECT_EQ(lists[0][1], lists[1][1]);
  // The first list holds Next() % 8 + 4 entries, so 4 to 11; the second list is allowed 8 to 23.
  EXPECT_GE(lists[0][0].size(), 4u);
  EXPECT_LE(lists[0][0].size(), 11u);
  EXPECT_GE(lists[0][1].size(), 8u);
  EXPECT_LE(lists[0][1].size(), 23u);
  for (const auto& l : {lists[0][0], lists[0][1]}) {
    EXPECT_TRUE(std::is_sorted(l.begin(), l.end()));
    for (size_t v : l) EXPECT_LT(v, 1440u);
  }
  // The lists follow the key: generated here from the generator itself.
  tools::XorShift128Plus g;
  // Repeats the seeding by key. The first value drawn decides the size of the first list, which
  // ties that list to the generator's order of draws.
  g.InitFromBin(f.key);
  EXPECT_EQ(lists[0][0].size(), g.Next() % 8 + 4);
  // Padding of a length of exactly 1440 is none in auth_chain_b, and a
  // length below takes a size from the lists or a draw.
  auto script = test::ScriptConn::New(f.io.get_executor());
  net::ConnPtr c = f.Client(script);
  auto& chain = dynamic_cast<authChainA&>(dynamic_cast<Conn&>(*c).protocol());
  authChainA::Hash hash{};
  tools::XorShift128Plus gen;
  EXPECT_EQ(chain.getRandLengthB(1440, hash, gen), 0u);
  hash[3] = 9;
  size_t sized = 0;
  for (size_t n = 0; n < 1440; n += 7) {
    const size_t r = chain.getRandLengthB(n, hash, gen);
    // 9 is this fixture's overhead, 5 for obfs plus 4 from the registry. Padding taken from a list
    // fills the packet up to exactly one of its entries, so such a total can be found in the
    // lists.
    const size_t total = n + 9 + r;
    const bool in_list = std::find(lists[0][0].begin(), lists[0][0].end(), total) != lists[0][0].end() ||
                         std::find(lists[0][1].begin(), lists[0][1].end(), total) != lists[0][1].end();
    if (in_list) ++sized;
    EXPECT_LT(total, 1440 + 1021u);
  }
  // Without this, an implementation that only drew random lengths and ignored the lists would get
  // through the loop.
  EXPECT_GT(sized, 0u);
}

// The server's packets read back: the first one loses its 2 leading bytes,
// the rest arrive whole, however the bytes are cut.
TEST(SsrProtocolTest, ReadsServerPacketsAnyDelivery) {
  for (const char* name : kAllProtocols) {
    SCOPED_TRACE(name);
    // The server's bytes, made once from a client's header (the sources are
    // fixed, so every client below sends the same header).
    std::string input;
    {
      ProtoFixture f(name);
      auto script = test::ScriptConn::New(f.io.get_executor());
      net::ConnPtr c = f.Client(script);
      f.Write(*c, kIPv4Addr);
      ProtocolServer server(f.ServerConfig(), f.iv);
      Bytes out;
      ASSERT_FALSE(server.FromClient(test::Bytes(script->Written()), out));
      // The server can answer only after FromClient: what it sends may be keyed by values from the
      // client's header.
      const Bytes a = server.ToClient(test::Bytes("first"));
      const Bytes b = server.ToClient(test::Bytes("second"));
      input = ProtoStr(a) + ProtoStr(b);
    }
    test::ForEachDelivery(input, [&](const test::Delivery& d) {
      // A fresh fixture restarts the random sources and the clock, so this client sends the same
      // header as the recorded one and can decode the recorded input.
      ProtoFixture f(name);
      auto script = test::ScriptFor(f.io.get_executor(), d);
      net::ConnPtr c = f.Client(script);
      // The write has to come before the read, since sending the header sets the hash and cipher
      // that auth_chain decodes with.
      f.Write(*c, kIPv4Addr);
      test::ReadOut got = test::ReadAll(f.io, *c, 3);
      if (d.complete) {
        EXPECT_EQ(got.data, "firstsecond");
        EXPECT_TRUE(got.end.Is(ErrEOF)) << got.end.Message();
      } else {
        // When the input is cut short, whatever was handed out must be a prefix of the real
        // payload. origin is left out of the check below because its StreamConn returns the script
        // itself, so the final error is not the protocol's.
        EXPECT_TRUE(std::string("firstsecond").starts_with(got.data));
        if (std::string_view(name) != "origin") {
          EXPECT_TRUE(got.end.Is(ErrEOF) || got.end.Is(ErrUnexpectedEOF)) << got.end.Message();
        }
      }
    });
  }
}

// Makes an L-byte auth_sha1_v4 packet whose length CRC is right for any L, so that decoding gets
// past that check to the one under test. For L = 20 it is 5 leading bytes, 11 filler bytes and 4
// checksum bytes. pad_byte is the first byte of the padding block: 1 means no padding, 0x20 claims
// 32 bytes, more than the packet holds.
Bytes SHA1v4Packet(size_t L, uint8_t pad_byte, bool good_adler) {
  Bytes p = {static_cast<uint8_t>(L >> 8), static_cast<uint8_t>(L)};
  const uint32_t crc = static_cast<uint32_t>(crc32(0, p.data(), 2));
  p.push_back(static_cast<uint8_t>(crc));
  p.push_back(static_cast<uint8_t>(crc >> 8));
  p.push_back(pad_byte);
  p.resize(L >= 4 ? L - 4 : 5, 0x61);
  uint32_t ad = static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), p.data(), static_cast<uInt>(p.size())));
  // One flipped bit spoils the checksum while length and CRC stay right.
  if (!good_adler) ad ^= 1;
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(ad >> (8 * i)));
  return p;
}

// Each decoding failure ends the read with its text after the packets
// before it; after a length or checksum failure every later byte passes
// through unchanged.
TEST(SsrProtocolTest, DecodeFailures) {
  struct Case {
    std::string name, protocol;
    // Gets the server because auth_aes128 and auth_chain packets depend on its keys and counters
    // as they stand after the good packet.
    std::function<Bytes(ProtocolServer&)> bad;  // the bytes after one good packet
    std::string text;
    bool pass_through;
  };
  // The last byte of a packet belongs to its checksum, so this damages nothing but the final
  // check.
  const auto flip_last = [](Bytes b) {
    b.back() ^= 0xff;
    return b;
  };
  const Case cases[] = {
      {"sha1 crc32", "auth_sha1_v4", [](ProtocolServer&) { return Hex("00200000aaaa"); },
       "auth_sha1_v4 decode data wrong crc32", false},
      {"sha1 length", "auth_sha1_v4", [](ProtocolServer&) { return SHA1v4Packet(8192, 1, true); },
       "auth_sha1_v4 decode data wrong length", true},
      {"sha1 adler32", "auth_sha1_v4", [](ProtocolServer&) { return SHA1v4Packet(20, 1, false); },
       "auth_sha1_v4 decode data wrong adler32", true},
      {"sha1 padding past the data", "auth_sha1_v4", [](ProtocolServer&) { return SHA1v4Packet(20, 0x20, true); },
       "auth_sha1_v4 decode data wrong length", true},
      {"aes128 mac", "auth_aes128_md5", [&](ProtocolServer& s) {
         Bytes b = s.ToClient(test::Bytes("x"));
         // Bytes 2 and 3 are the tag over the length, which is checked before the length is used.
         b[2] ^= 1;
         return b;
       },
       "auth_aes128 decode data wrong mac", false},
      {"aes128 length", "auth_aes128_sha1", [](ProtocolServer& s) {
         // Little-endian 0x2000 = 8192. The tag below is computed with the right key and packet
         // number, so the length itself is the only thing left to refuse.
         Bytes b = Hex("0020");
         const Bytes key = [&] {
           Bytes k = s.UserKey();
           ProtoCat(k, Hex("02000000"));  // the second packet from the server
           return k;
         }();
         const auto tag = tools::HmacSHA1(key, b);
         b.insert(b.end(), tag.begin(), tag.begin() + 2);
         b.resize(12, 0);
         return b;
       },
       "auth_aes128 decode data wrong length", true},
      {"aes128 checksum", "auth_aes128_md5", [&](ProtocolServer& s) { return flip_last(s.ToClient(test::Bytes("x"))); },
       "auth_aes128 decode data wrong checksum", true},
      {"chain length", "auth_chain_a", [](ProtocolServer& s) {
         const auto& h = s.ServerHash();
         // The length on the wire is masked with hash bytes 14 and 15. Applying the mask to 4096
         // here means the client's unmasking gives 4096 again, since (4096 ^ m) ^ m = 4096.
         const size_t n = 4096 ^ (size_t{h[14]} | size_t{h[15]} << 8);
         Bytes b = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
         b.resize(10, 0);
         return b;
       },
       "auth_chain decode data wrong length", true},
      {"chain checksum", "auth_chain_b", [&](ProtocolServer& s) { return flip_last(s.ToClient(test::Bytes("x"))); },
       "auth_chain decode data wrong checksum", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtoFixture f(c.protocol);
    auto script = test::ScriptConn::New(f.io.get_executor());
    net::ConnPtr conn = f.Client(script);
    f.Write(*conn, kIPv4Addr);
    ProtocolServer server(f.ServerConfig(), f.iv);
    Bytes out;
    ASSERT_FALSE(server.FromClient(test::Bytes(script->Written()), out));
    Bytes first = server.ToClient(test::Bytes("good"));
    ProtoCat(first, c.bad(server));
    // The good and the bad packet go in as one piece, so a single decode can meet both. The good
    // payload must still come out first, with the error held back until it has been handed over.
    script->Data(ProtoStr(first)).Hold();
    test::ReadOut got = test::ReadAll(f.io, *conn, 64);
    EXPECT_EQ(got.data, "good");
    EXPECT_EQ(got.end.Message(), c.text);
    if (c.pass_through) {
      script->Data("\x01\x02 plain after the failure").Eof();
      got = test::ReadAll(f.io, *conn, 64);
      // Only the new bytes appear: what was left of the bad packet has been dropped, and nothing
      // of it leaks into the passed-through data.
      EXPECT_EQ(got.data, "\x01\x02 plain after the failure");
      EXPECT_TRUE(got.end.Is(ErrEOF));
    }
  }
}

TEST(SsrProtocolTest, AuthChainLeftOpenCases) {
  // Bytes before our header: nothing can unmask them.
  {
    // No write takes place here, so the header has not set up the read side and received bytes
    // have to end in an error instead of being decoded.
    ProtoFixture f("auth_chain_a");
    auto script = test::ScriptConn::New(f.io.get_executor());
    net::ConnPtr c = f.Client(script);
    script->Data("early bytes").Eof();
    test::ReadOut got = test::ReadAll(f.io, *c, 64);
    EXPECT_EQ(got.data, "");
    EXPECT_EQ(got.end.Message(), "auth_chain decode data wrong length");
  }
  // A first packet with fewer than the 2 bytes the client drops.
  for (size_t n : {0, 1}) {
    ProtoFixture f("auth_chain_a");
    auto script = test::ScriptConn::New(f.io.get_executor());
    net::ConnPtr c = f.Client(script);
    f.Write(*c, kIPv4Addr);
    ProtocolServer server(f.ServerConfig(), f.iv);
    Bytes out;
    ASSERT_FALSE(server.FromClient(test::Bytes(script->Written()), out));
    // Stops the server from putting the 2 bytes in front of its first packet, so the packet
    // carries just n bytes, too few for the client to drop 2.
    server.prefix_first = false;
    script->Data(ProtoStr(server.ToClient(test::Seq(n, 0x41)))).Eof();
    test::ReadOut got = test::ReadAll(f.io, *c, 64);
    EXPECT_EQ(got.data, "");
    EXPECT_EQ(got.end.Message(), "auth_chain decode data wrong length");
  }
}

TEST(SsrProtocolTest, Datagrams) {
  const net::Addr server_addr = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:8388"));
  for (const char* name : kAllProtocols) {
    SCOPED_TRACE(name);
    ProtoFixture f(name);
    auto script = test::ScriptPacketConn::New(f.io.get_executor());
    net::PacketConnPtr pc = f.proto->PacketConn(script);
    // No IV here: PacketConn is not given one, so the keys for datagrams cannot depend on it.
    ProtocolServer server(f.ServerConfig(), {});
    const Bytes payload = test::Seq(1200, 5);
    test::RunOn(f.io, [&]() -> Task<void> {
      IoResult w = co_await pc->WriteTo(payload, server_addr);
      EXPECT_FALSE(w.err);
      // The caller is told the size of its own payload, not that of the encoded datagram.
      EXPECT_EQ(w.n, payload.size());
    }());
    ASSERT_EQ(script->Sent().size(), 1u);
    Result<Bytes> got = server.DatagramFromClient(test::Bytes(script->Sent()[0].bytes));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, payload);
    // Back, through both read operations.
    const Bytes reply = test::Seq(700, 9);
    script->Receive(ProtoStr(server.DatagramToClient(reply)), server_addr);
    script->Receive(ProtoStr(server.DatagramToClient(reply)), server_addr);
    // An io_context that has run out of work stays stopped, and running it again does nothing
    // until restart() is called.
    f.io.restart();
    test::RunOn(f.io, [&]() -> Task<void> {
      std::vector<uint8_t> buf(2048);
      net::PacketResult r = co_await pc->ReadFrom(buf);
      EXPECT_FALSE(r.err);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r.n), reply);
      // ReadFrom fills the caller's buffer while WaitReadFrom returns one of its own, so each has
      // its own decoding path to check.
      net::WaitReadResult w = co_await pc->WaitReadFrom();
      EXPECT_FALSE(w.err);
      EXPECT_EQ(Bytes(w.Data().begin(), w.Data().end()), reply);
    }());
  }
  // Short and damaged datagrams fail that read only.
  struct Bad {
    std::string protocol;
    std::string datagram;
    std::string text;
  } bad[] = {
      {"auth_aes128_md5", "abc", "auth_aes128 decode data wrong length"},
      {"auth_aes128_sha1", "abcdefgh", "auth_aes128 decode data wrong checksum"},
      {"auth_chain_a", "abcdefgh", "auth_chain decode data wrong length"},
      {"auth_chain_b", "abcdefghijklmnop", "auth_chain decode data wrong checksum"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.protocol + " " + b.datagram);
    ProtoFixture f(b.protocol);
    auto script = test::ScriptPacketConn::New(f.io.get_executor());
    net::PacketConnPtr pc = f.proto->PacketConn(script);
    ProtocolServer server(f.ServerConfig(), {});
    // The bad datagram is queued twice, once for each read operation. The good one after them
    // shows that a failure leaves nothing behind that affects later datagrams.
    script->Receive(b.datagram, server_addr).Receive(b.datagram, server_addr);
    script->Receive(ProtoStr(server.DatagramToClient(test::Bytes("fine"))), server_addr);
    test::RunOn(f.io, [&]() -> Task<void> {
      std::vector<uint8_t> buf(2048);
      net::PacketResult r = co_await pc->ReadFrom(buf);
      EXPECT_EQ(r.err.Message(), b.text);
      net::WaitReadResult w = co_await pc->WaitReadFrom();
      EXPECT_EQ(w.err.Message(), b.text);
      // On a failure the caller gets no buffer and so has none to release.
      EXPECT_TRUE(w.buffer.IsNull());
      r = co_await pc->ReadFrom(buf);
      EXPECT_FALSE(r.err);
      EXPECT_EQ(ProtoStr(std::span(buf).first(r.n)), "fine");
    }());
  }
}

// The whole stack against the test server over real sockets: every
// protocol with each cipher family behind three obfs modes, 1 MiB both ways.
TEST(SsrProtocolTest, EveryProtocolAgainstTheServer) {
  const std::string ciphers[] = {"dummy", "rc4-md5", "aes-128-cfb", "chacha20-ietf"};
  const std::string obfs_names[] = {"plain", "http_simple", "tls1.2_ticket_auth"};
  for (const char* proto_name : kAllProtocols) {
    for (const std::string& cipher_name : ciphers) {
      for (const std::string& obfs_name : obfs_names) {
        SCOPED_TRACE(std::string(proto_name) + " " + cipher_name + " " + obfs_name);
        asio::io_context io;
        auto [a, b] = test::TcpPair(io);
        Result<shadowsocks::CipherPtr> cipher = shadowsocks::PickCipher(cipher_name, {}, "a password");
        ASSERT_TRUE(cipher.ok());
        // Null for a cipher that is not a stream cipher. The key is then derived from the password
        // directly and the IV size given to the obfs is 0.
        const auto* stream = dynamic_cast<const shadowsocks::StreamCipher*>(cipher->get());
        const Bytes key = stream ? stream->Key : shadowsocks::Kdf("a password", 16);
        Result<obfs::PickedObfs> ob =
            obfs::PickObfs(obfs_name, obfs::Base{"cdn.example.com", 443, key, stream ? int(stream->IVSize()) : 0, ""});
        ASSERT_TRUE(ob.ok());
        // The obfs overhead has to be in Base before the pick, because PickProtocol adds the
        // protocol's share on top and the padding rules use the sum.
        Result<ProtocolPtr> proto = PickProtocol(proto_name, Base{key, ob->overhead, "77:user key"});
        ASSERT_TRUE(proto.ok());
        // The client stack.
        net::ConnPtr c = (*cipher)->StreamConn(ob->obfs->StreamConn(a));
        Bytes iv;
        if (auto* ss = dynamic_cast<shadowsocks::shadowstream::Conn*>(c.get())) {
          // The IV is fetched before anything is written, because the protocol needs it to key the
          // header that goes out with the first write. Without a cipher stream it stays empty on
          // both sides.
          Result<std::span<const uint8_t>> w = ss->ObtainWriteIV();
          ASSERT_TRUE(w.ok());
          iv.assign(w->begin(), w->end());
        }
        c = (*proto)->StreamConn(c, iv);
        int overhead = ob->overhead;
        for (const auto& [n, e] : protocolRegistry()) {
          if (n == proto_name) overhead += e.overhead;
        }
        bool served = false;
        // The coroutine reads its captures from this closure object, not from its own frame. The
        // closure is a named local so that it outlives the RunOn call below, during which the
        // coroutine runs.
        auto server = [&, server_raw = net::ConnPtr(b)]() -> Task<void> {
          Result<net::ConnPtr> conn = server_raw;
          if (obfs_name == "http_simple") {
            test::ssr::HTTPRequestSeen seen;
            conn = co_await test::ssr::AcceptHTTP(server_raw, &seen);
          } else if (obfs_name != "plain") {
            test::ssr::TLSHelloSeen seen;
            conn = co_await test::ssr::AcceptTLSTicket(server_raw, key, &seen);
          }
          if (!conn.ok()) {
            ADD_FAILURE() << conn.error().Message();
            (void)server_raw->Close();
            co_return;
          }
          net::ConnPtr s = (*cipher)->StreamConn(*conn);
          Bytes client_iv;
          if (auto* ss = dynamic_cast<shadowsocks::shadowstream::Conn*>(s.get())) {
            // Waits for the client's IV to arrive; ServeProtocol needs it to check the header, so
            // the protocol layer can be added only afterwards.
            Result<std::span<const uint8_t>> r = co_await ss->ObtainReadIV();
            if (!r.ok()) {
              ADD_FAILURE() << r.error().Message();
              (void)server_raw->Close();
              co_return;
            }
            client_iv.assign(r->begin(), r->end());
          }
          s = test::ssr::ServeProtocol(s, ProtocolServerConfig{proto_name, key, "77:user key", overhead}, client_iv);
          uint8_t addr[7];
          // The address written first has to come off before echoing starts, or its 7 bytes would
          // be sent back in front of the payload.
          Error err = co_await net::ReadFull(*s, addr);
          if (err || Bytes(addr, addr + 7) != kIPv4Addr) {
            ADD_FAILURE() << "address: " << err.Message();
            (void)server_raw->Close();
            co_return;
          }
          // Set only when the handshake, the IV and the address all went well, so the check at the
          // end shows that the server really got as far as the echo.
          served = true;
          Task<void> echo = test::Echo(s);
          co_await std::move(echo);
        };
        // An exception in the server task is thrown again from the completion handler, so it comes
        // out of the io_context's run instead of being lost.
        asio::co_spawn(io, server(), [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
        test::RunOn(io, [](net::ConnPtr conn) -> Task<void> {
          IoResult w = co_await conn->Write(kIPv4Addr);
          EXPECT_FALSE(w.err) << w.err.Message();
          Error err = co_await test::EchoBothWays(conn, 1 << 20);
          EXPECT_FALSE(err) << err.Message();
          (void)conn->Close();
        }(c));
        EXPECT_TRUE(served);
      }
    }
  }
}

}  // namespace
}  // namespace core::transport::ssr::protocol
