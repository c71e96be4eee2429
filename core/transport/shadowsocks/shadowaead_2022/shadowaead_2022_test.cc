/*
 * Pins key derivation and sealed headers to known bytes, then uses the same sealing calls to play
 * the remote peer against the decoder, the client stream and the client packet connection. Fixed
 * keys, fixed salts and a fake clock make the known answers repeatable. Scripted connections
 * record what a client writes or supply what it reads, and each check compares the resulting error
 * or plaintext. The replay and datagram tests push a whole table through one object, so the order
 * of their rows is part of what they check.
 */
#include "core/transport/shadowsocks/shadowaead_2022/shadowaead_2022.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <vector>

#include "core/common/utils/base64.h"
#include "core/testing/fake_clock.h"
#include "core/testing/script_conn.h"

namespace core::transport::shadowsocks::shadowaead_2022 {
namespace {

using namespace std::chrono_literals;

// Counts up from the first byte, so Seq(0x10, 3) is 10 11 12. The cast makes values wrap modulo
// 256.
std::vector<uint8_t> Seq(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}
// High nibble first, so the byte 0x1f becomes "1f" and the result compares directly with the
// lower-case literals below.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
// A view, not a copy: the string behind it must outlive every use of the span.
std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
// Copies, so the result stays valid after a decoder or codec reuses the buffer behind the span.
std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

constexpr uint64_t kTs = 1'700'000'000;  // the fake clock's start
// Takes 15 bytes on the wire: type 1, name length 1, "example.com" 11, port 2. The header sizes
// below build on that.
const socks5::Addr kDest = socks5::ParseAddr("example.com:443");

// The key is the bytes 0, 1, 2 and so on, so each method has one fixed key and the known answers
// stay reproducible. key_size must be the method's own, or NewWithKey gives an error instead of a
// cipher.
CipherPtr Make(const char* method, size_t key_size, test::FakeClockPtr clock) {
  Result<CipherPtr> c = Cipher::NewWithKey(method, Seq(0, key_size), clock);
  EXPECT_TRUE(c.ok());
  return *c;
}

// The password is decoded first and measured second, which is why text that is not base64 and a
// key of the wrong length give different messages.
TEST(Shadowaead2022, KeysFromPasswords) {
  struct Case {
    const char* method;
    std::string password;
    const char* err;  // nullptr: builds
  };
  const std::string k16 = utils::EncodeBase64(Seq(0, 16)), k32 = utils::EncodeBase64(Seq(0, 32));
  // The length must match exactly: the 32-byte key that suits two of the methods is refused by
  // aes-128 rather than cut to 16 bytes, and 31 bytes are not filled up to 32.
  for (const Case& c : std::vector<Case>{
           {"2022-blake3-aes-128-gcm", k16, nullptr},
           {"2022-blake3-aes-256-gcm", k32, nullptr},
           {"2022-blake3-chacha20-poly1305", k32, nullptr},
           {"2022-blake3-aes-128-gcm", k32, "key size error: need 16 bytes"},
           {"2022-blake3-aes-256-gcm", k16, "key size error: need 32 bytes"},
           {"2022-blake3-chacha20-poly1305", utils::EncodeBase64(Seq(0, 31)), "key size error: need 32 bytes"},
           {"2022-blake3-aes-128-gcm", "a plain password", "decode key: illegal base64 data"},
           {"2022-blake3-aes-128-gcm", "", "key size error: need 16 bytes"},
       }) {
    Result<CipherPtr> r = Cipher::New(c.method, c.password);
    if (!c.err) {
      // Fatal, because the next line dereferences the result.
      ASSERT_TRUE(r.ok()) << c.method << ": " << r.error().Message();
      EXPECT_EQ((*r)->Name(), c.method);
    } else {
      ASSERT_FALSE(r.ok()) << c.method << " " << c.password;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// Subkeys, checked against values b3sum derived.
TEST(Shadowaead2022, SessionSubkeyKnownAnswers) {
  // The size of out sets how much key is derived. It equals the method's key size, here 16 and
  // then 32 bytes.
  std::vector<uint8_t> out(16);
  SessionSubkey(Seq(0, 16), Seq(0x10, 16), out);
  EXPECT_EQ(Hex(out), "bc32fb8d5205f7b84f9691dfb9f04ff3");
  out.resize(32);
  SessionSubkey(Seq(0, 32), Seq(0x20, 32), out);
  EXPECT_EQ(Hex(out), "374fca03e4dae7f998fd7e59c1edfcc8e3197f4db1c19ca1671be3b66a92ddda");
}

// First flights with fixed keys, salts and time, against bytes another AEAD
// implementation sealed from the layout.
TEST(Shadowaead2022, HeaderKnownAnswers) {
  auto clock = std::make_shared<test::FakeClock>();
  // Each block below seals one message and adds it here. The comparison comes last, so one
  // mismatch does not hide the others.
  struct Case {
    const char* name;
    std::vector<uint8_t> got;
    const char* want;
  };
  std::vector<Case> cases;
  {
    CipherPtr c = Make("2022-blake3-aes-128-gcm", 16, clock);
    const std::vector<uint8_t> salt = Seq(0x10, 16);
    // 79 bytes: salt 16, fixed header 11 + 16 tag, variable header 15 address + 2 padding length +
    // 3 payload + 16 tag.
    std::vector<uint8_t> out(RequestHeaderSize(16, kDest, 0, 3));
    // Each header gets a new AEAD from the salt and starts at nonce 0. The returned size must
    // equal the buffer's, which ties RequestHeaderSize to what is really written.
    EXPECT_EQ(SealRequestHeader(*c->SessionAEAD(salt), salt, kTs, kDest, 0, AsBytes("GET"), out.data()), out.size());
    cases.push_back({"request aes-128, payload",  out,
                     "101112131415161718191a1b1c1d1e1ff62b42ac395d4aead07a67c9a32943fe75c4a40275be30b952769fe19e0c3dc0"
                     "253175322489f04f22537d6f7bc58117c7d975ef1de8591d95f5d0b65d5194"});
  }
  {
    CipherPtr c = Make("2022-blake3-chacha20-poly1305", 32, clock);
    const std::vector<uint8_t> salt = Seq(0x20, 32);
    // Padding stands in for payload here: 32 + 27 + (15 + 2 + 3 + 16) = 95 bytes.
    std::vector<uint8_t> out(RequestHeaderSize(32, kDest, 3, 0));
    EXPECT_EQ(SealRequestHeader(*c->SessionAEAD(salt), salt, kTs, kDest, 3, {}, out.data()), out.size());
    cases.push_back({"request chacha, padding", out,
                     "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3faaf3381628f811755309fbfc5fe7d0d4"
                     "1a273cf148352a0bdcfec3a4da95fd926cbf54e283efab5a08ac49cee0faa659a3325fb26c758de1d9f0b671ec4417"});
  }
  {
    CipherPtr c = Make("2022-blake3-aes-256-gcm", 32, clock);
    const std::vector<uint8_t> salt = Seq(0x20, 32);
    // The fixed header of a response also echoes the 32-byte request salt: 32 + (1 + 8 + 32 + 2 +
    // 16) + (2 + 16) = 109 bytes.
    std::vector<uint8_t> out(ResponseHeaderSize(32, 2));
    EXPECT_EQ(SealResponseHeader(*c->SessionAEAD(salt), salt, kTs, Seq(0x40, 32), AsBytes("ok"), out.data()),
              out.size());
    cases.push_back({"response aes-256", out,
                     "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3fab4efbd2198e0f750cc23b7023622d39"
                     "67b4878b17bf7a29dad19154aaa0802a131c78358e92c2b12adc1ffe5b20c8de4a6a518c34eae3e54579ec85666ea071"
                     "e951f81778376f17564deffc92"});
  }
  {
    CipherPtr c = Make("2022-blake3-aes-128-gcm", 16, clock);
    PacketCodec codec(c);
    PacketHeader h;
    h.session_id = 0x0102030405060708;
    h.packet_id = 9;
    h.timestamp = kTs;
    // The body is the address and payload together: 7 bytes for an IPv4 address with type and
    // port, then one byte of payload.
    const std::string body = Str(socks5::ParseAddr("1.2.3.4:53").Bytes()) + "q";
    // Larger than needed. Seal returns the part it used, 16 + (1 + 8 + 2) + 8 + 16 = 51 bytes, and
    // only that part is compared.
    std::vector<uint8_t> out(200);
    Result<std::span<uint8_t>> s = codec.Seal(h, AsBytes(body), out);
    ASSERT_TRUE(s.ok());
    cases.push_back({"packet aes-128", std::vector<uint8_t>(s->begin(), s->end()),
                     "fad3db1e8b256c40f71bd52298c06e3c36e221e39c44092c8d6577254f7cf95b860c2b8b775a2fb4ef5bc80ba23dab99"
                     "e2ff59"});
  }
  for (const Case& c : cases) EXPECT_EQ(Hex(c.got), c.want) << c.name;
}

// A request written by the client conn reads back through the request
// decoder, fed whole and byte by byte; the variable header comes out first.
TEST(Shadowaead2022, RequestRoundTrip) {
  const Executor ex = Runtime::Default().NextExecutor();
  auto clock = std::make_shared<test::FakeClock>();
  for (const char* method : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    SCOPED_TRACE(method);
    // Only the aes-128 method takes a 16-byte key; the other two take 32.
    CipherPtr c = Make(method, std::string_view(method).find("128") != std::string_view::npos ? 16 : 32, clock);
    for (bool with_payload : {true, false}) {
      auto raw = test::ScriptConn::New(ex);
      auto conn = std::make_shared<ClientConn>(raw, c, kDest, true);
      // With early set, the conn reports a pending header until the first Write has gone out, even
      // if that write is empty.
      EXPECT_EQ(conn->NeedHandshake(), std::optional<bool>(true));
      // More than the 65535 bytes one chunk can hold, so the decoder has to join at least two
      // chunks.
      const std::string big(70000, 'x');
      ASSERT_FALSE(BlockOn(ex, conn->Write(AsBytes(with_payload ? "hello" : ""))).err);
      EXPECT_EQ(conn->NeedHandshake(), std::optional<bool>(false));
      EXPECT_EQ(raw->WriteCalls().size(), 1u) << "the first flight in one write";
      ASSERT_EQ(BlockOn(ex, conn->Write(AsBytes(big))).n, big.size());
      const std::string wire = raw->Written();
      // One byte at a time stops inside every field, and 1000 bytes straddle field boundaries;
      // both must give the same result as the whole wire at once.
      for (size_t piece : {wire.size(), size_t{1}, size_t{1000}}) {
        // An empty request salt makes this a request reader, the server's side of the stream.
        StreamDecoder d(c, {});
        std::string data;
        std::optional<RequestHead> head;
        std::string head_payload;
        for (size_t i = 0; i < wire.size();) {
          // Feed may take less than it is offered, so i advances by used and the rest is offered
          // again. The loop ends only if each call without an error takes at least one byte.
          StreamDecoder::Out o = d.Feed(AsBytes(std::string_view(wire).substr(i, std::min(piece, wire.size() - i))));
          ASSERT_FALSE(o.err) << o.err.Message();
          i += o.used;
          if (o.head) {
            Result<RequestHead> h = ParseRequestHead(o.plain);
            ASSERT_TRUE(h.ok());
            head = *h;
            // The payload is a span into the decoder's plaintext, valid only until the next Feed,
            // so it is copied now. After the loop only the destination is read from head.
            head_payload = Str(h->payload);
          } else {
            data += Str(o.plain);
          }
        }
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->destination.String(), "example.com:443");
        EXPECT_EQ(head_payload, with_payload ? "hello" : "");
        EXPECT_EQ(data, big);
        // The wire stops right after a complete chunk, so its end is an ordinary EOF and not a
        // truncated stream.
        EXPECT_TRUE(d.EndOfStream().Is(ErrEOF));
        EXPECT_EQ(Hex(d.PeerSalt()), Hex(conn->Salt()));
      }
    }
  }
}

// The client conn reads a response only when it echoes its salt and its
// timestamp is within 30 s of the clock.
TEST(Shadowaead2022, ResponseChecks) {
  const Executor ex = Runtime::Default().NextExecutor();
  auto clock = std::make_shared<test::FakeClock>();
  CipherPtr c = Make("2022-blake3-aes-256-gcm", 32, clock);
  // Each row changes one property of an otherwise valid response, so the expected error can come
  // from one check only. Rows that leave out first send "pong".
  struct Case {
    const char* name;
    int64_t skew_s;
    bool other_salt;
    uint8_t first_byte_flip;
    const Error* want;  // nullptr: reads the first payload then "more"
    std::string first = "pong";
  };
  for (const Case& k : std::vector<Case>{{"ok", 0, false, 0, nullptr},
                                         {"empty first payload", 0, false, 0, nullptr, ""},
                                         {"30 s ahead", 30, false, 0, nullptr},
                                         {"30 s behind", -30, false, 0, nullptr},
                                         {"31 s ahead", 31, false, 0, &ErrBadTimestamp},
                                         {"31 s behind", -31, false, 0, &ErrBadTimestamp},
                                         {"another salt", 0, true, 0, &ErrBadRequestSalt},
                                         {"tampered", 0, false, 1, &shadowaead::ErrOpen}}) {
    SCOPED_TRACE(k.name);
    auto raw = test::ScriptConn::New(ex);
    auto conn = std::make_shared<ClientConn>(raw, c, kDest, false);
    // The response has its own salt, and its subkey comes from that one. The request salt is only
    // echoed inside the sealed fixed header.
    std::vector<uint8_t> rsalt = Seq(0x20, 32);
    AEADPtr a = c->SessionAEAD(rsalt);
    // Nothing has been written yet: the conn has its salt from construction, and a response can be
    // prepared and read before the request goes out.
    std::vector<uint8_t> req_salt(conn->Salt().begin(), conn->Salt().end());
    // Changed before sealing, so the header still authenticates and the salt comparison is what
    // refuses it.
    if (k.other_salt) req_salt[5] ^= 1;
    std::vector<uint8_t> out(ResponseHeaderSize(32, k.first.size()));
    // A negative skew works through unsigned wraparound: kTs + (-31) is 1'699'999'969.
    SealResponseHeader(*a, rsalt, kTs + k.skew_s, req_salt, AsBytes(k.first), out.data());
    // Bytes 0 to 31 are the salt, so byte 40 lies in the sealed fixed header and flipping a bit
    // there breaks its tag. In the other rows the flip is zero and changes nothing.
    out[40] ^= k.first_byte_flip;
    // A following chunk, at nonce 2.
    auto chunk_src = test::ScriptConn::New(ex);
    shadowaead::Writer w2(*chunk_src, c->SessionAEAD(rsalt));
    // The response header used nonces 0 and 1 of this subkey. Without the skip the chunk would be
    // sealed at nonce 0 and the reader could not open it.
    w2.SkipNonces(2);
    ASSERT_FALSE(BlockOn(ex, w2.Write(AsBytes("more"))).err);
    raw->Data(Str(out) + chunk_src->Written()).Eof();
    // "pong" is longer than 3 bytes, so it takes more than one Read and the remainder must be kept
    // between calls.
    std::vector<uint8_t> buf(3);  // small: through the decoder's buffer
    std::string got;
    Error err;
    while (!err) {
      IoResult r = BlockOn(ex, conn->Read(buf));
      // Bytes are added before the error is looked at, so data returned together with an error
      // still counts.
      got += Str(std::span(buf).first(r.n));
      err = r.err;
    }
    if (!k.want) {
      EXPECT_TRUE(err.Is(ErrEOF)) << err.Message();
      EXPECT_EQ(got, k.first + "more");
    } else {
      EXPECT_TRUE(err.Is(*k.want)) << err.Message();
      // The first payload and the chunk after it are sealed correctly, yet none of it may reach
      // the caller once the header is refused.
      EXPECT_EQ(got, "");
    }
  }
}

// The server's reader refuses a request whose timestamp is off by more
// than 30 s or whose fixed header has the response type.
TEST(Shadowaead2022, RequestChecks) {
  auto clock = std::make_shared<test::FakeClock>();
  CipherPtr c = Make("2022-blake3-aes-128-gcm", 16, clock);
  const std::vector<uint8_t> salt = Seq(0x10, 16);
  struct Case {
    const char* name;
    int64_t skew_s;
    uint8_t type;
    const Error* want;
  };
  // The window includes its edge: 30 seconds off passes, 31 is refused in either direction.
  for (const Case& k : std::vector<Case>{{"ok", -30, HeaderTypeClient, nullptr},
                                         {"31 s behind", -31, HeaderTypeClient, &ErrBadTimestamp},
                                         {"31 s ahead", 31, HeaderTypeClient, &ErrBadTimestamp},
                                         {"response type", 0, HeaderTypeServer, &ErrBadHeaderType}}) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> wire(RequestHeaderSize(16, kDest, 0, 2));
    SealRequestHeader(*c->SessionAEAD(salt), salt, kTs + k.skew_s, kDest, 0, AsBytes("hi"), wire.data());
    if (k.type != HeaderTypeClient) {
      // Reseal the fixed header with the other type.
      AEADPtr a = c->SessionAEAD(salt);
      std::array<uint8_t, 12> nonce{};
      // SealRequestHeader writes the client type only, so the header is opened, altered and sealed
      // again, both times at nonce 0. Changing the sealed byte directly would fail the tag and
      // never reach the type check.
      ASSERT_TRUE(a->Open(nonce.data(), wire.data() + 16, kRequestFixedSize + kTagSize, wire.data() + 16));
      wire[16] = k.type;
      a->Seal(nonce.data(), wire.data() + 16, kRequestFixedSize, wire.data() + 16);
    }
    StreamDecoder d(c, {});
    // Each Feed stops at the end of a stage: the first takes the 16-byte salt, the second the
    // 27-byte sealed fixed header, and the third starts at 16 + 27 = 43 with the variable header.
    // Once a call fails, its result is kept and the later calls are skipped.
    StreamDecoder::Out o = d.Feed(wire);
    o = o.err ? o : d.Feed(std::span(wire).subspan(o.used));
    o = o.err ? o : d.Feed(std::span(wire).subspan(16 + kRequestFixedSize + kTagSize));
    if (!k.want) {
      ASSERT_FALSE(o.err) << o.err.Message();
      EXPECT_TRUE(o.head);
    } else {
      EXPECT_TRUE(o.err.Is(*k.want)) << o.err.Message();
    }
  }
}

// One window takes all the steps in turn, so each result depends on the IDs accepted before it.
TEST(Shadowaead2022, ReplayWindow) {
  ReplayWindow w;
  struct Step {
    uint64_t id;
    bool want;
  };
  // With kSize 1024, accepting 1029 leaves 6 to 1029 inside: 6 is refused as seen, 7 is new, 5 is
  // too old. Accepting 100000 moves the lower edge to 98977, so 98976 is refused, 98977 passes and
  // 1029 is long gone.
  for (const Step& s : std::vector<Step>{{5, true},
                                         {5, false},
                                         {3, true},
                                         {3, false},
                                         {6, true},
                                         {6 + ReplayWindow::kSize - 1, true},
                                         {6, false},   // still inside, seen
                                         {7, true},    // inside, not seen
                                         {5, false},   // fell out
                                         {100000, true},
                                         {100000 - ReplayWindow::kSize, false},
                                         {100000 - ReplayWindow::kSize + 1, true},
                                         {6 + ReplayWindow::kSize - 1, false}}) {
    EXPECT_EQ(w.Accept(s.id), s.want) << s.id;
  }
}

// Server datagrams: sealed by a server-side codec, read by the client conn,
// which refuses replays, another client's session, old timestamps and
// client-type packets.
TEST(Shadowaead2022, ClientPacketChecks) {
  const Executor ex = Runtime::Default().NextExecutor();
  auto clock = std::make_shared<test::FakeClock>();
  for (const char* method : {"2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305"}) {
    SCOPED_TRACE(method);
    CipherPtr c = Make(method, std::string_view(method).find("128") != std::string_view::npos ? 16 : 32, clock);
    auto sock = test::ScriptPacketConn::New(ex);
    auto pc = std::make_shared<ClientPacketConn>(sock, c);
    const net::Addr server = net::Addr::Udp(*AddrPort::Parse("10.0.0.9:8388"));
    // Port 53 marks the datagrams as DNS, which is what makes the client pad them.
    const std::string addr = Str(socks5::ParseAddr("1.2.3.4:53").Bytes());

    // What the client sends opens on the server side with its fields.
    ASSERT_FALSE(BlockOn(ex, pc->WriteTo(AsBytes(addr + "query"), server)).err);
    ASSERT_FALSE(BlockOn(ex, pc->WriteTo(AsBytes(addr + "again"), server)).err);
    // Plays the server in both directions: it opens the client's datagrams here and seals the
    // replies below, with the same key.
    PacketCodec server_codec(c);
    std::vector<test::Datagram> sent = sock->Sent();
    ASSERT_EQ(sent.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      // A mutable copy, because Open decrypts in place; the offsets it returns are then read from
      // this same string.
      std::string d = sent[i].bytes;
      Result<PacketCodec::Opened> o = server_codec.Open(std::span(reinterpret_cast<uint8_t*>(d.data()), d.size()));
      ASSERT_TRUE(o.ok()) << o.error().Message();
      EXPECT_EQ(o->header.type, HeaderTypeClient);
      EXPECT_EQ(o->header.session_id, pc->SessionID());
      // Packet IDs start at 0 and rise by one with each WriteTo in the session.
      EXPECT_EQ(o->header.packet_id, i);
      EXPECT_EQ(o->header.timestamp, kTs);
      EXPECT_GE(o->header.padding, 1) << "DNS is padded";
      EXPECT_EQ(d.substr(o->body_offset, o->body_size), addr + (i == 0 ? "query" : "again"));
    }

    auto reply = [&](uint64_t sid, uint64_t pid, uint8_t type, uint64_t client, int64_t skew, std::string body) {
      PacketHeader h;
      h.session_id = sid;
      h.packet_id = pid;
      h.type = type;
      h.client_session_id = client;
      h.timestamp = kTs + skew;
      // Room to spare: the longest reply, by the ChaCha method, is 24 + 16 + 19 + 9 + 16 = 84
      // bytes. Str copies the sealed part before this buffer goes away.
      std::vector<uint8_t> out(300);
      return Str(*server_codec.Seal(h, AsBytes(addr + body), out));
    };
    const uint64_t me = pc->SessionID();
    // Kept so that the very same bytes can arrive twice.
    const std::string first = reply(77, 0, HeaderTypeServer, me, 0, "a1");
    struct Case {
      std::string datagram;
      const Error* want;
    };
    // Order matters. Session 77 accepts IDs 0 and 1; the first packet of 78 makes 77 the previous
    // session, whose window is kept, so a late ID 5 still passes while ID 1 is still a replay. The
    // 80 bytes of 'z' are long enough to be a packet but do not authenticate; "short" is refused
    // for its length.
    std::vector<Case> cases = {
        {first, nullptr},
        {first, &ErrPacketReplayed},
        {reply(77, 1, HeaderTypeServer, me, 30, "a2"), nullptr},
        {reply(77, 2, HeaderTypeServer, me, -31, "x"), &ErrBadTimestamp},
        {reply(77, 3, HeaderTypeServer, me + 1, 0, "x"), &ErrBadClientSession},
        {reply(77, 4, HeaderTypeClient, me, 0, "x"), &ErrBadHeaderType},
        {reply(78, 0, HeaderTypeServer, me, 0, "b1"), nullptr},  // a new server session
        {reply(77, 5, HeaderTypeServer, me, 0, "a3"), nullptr},  // the previous one, late
        {reply(77, 1, HeaderTypeServer, me, 0, "x"), &ErrPacketReplayed},
        {std::string(80, 'z'), &shadowaead::ErrOpen},
        {"short", &shadowaead::ErrShortPacket},
    };
    for (const Case& k : cases) sock->Receive(k.datagram, server);
    for (const Case& k : cases) {
      // One call per datagram. A refusal comes back as an error for that datagram alone, and the
      // next call goes on with the following one.
      net::WaitReadResult r = BlockOn(ex, pc->WaitReadFrom());
      if (k.want) {
        EXPECT_TRUE(r.err.Is(*k.want)) << r.err.Message() << " want " << k.want->Message();
      } else {
        ASSERT_FALSE(r.err) << r.err.Message();
        // The caller gets address | payload with header and padding removed, so the data must
        // begin with the address that was sealed.
        EXPECT_EQ(Str(r.Data()).substr(0, addr.size()), addr);
      }
    }
    (void)pc->Close();  // teardown
  }
}

}  // namespace
}  // namespace core::transport::shadowsocks::shadowaead_2022
