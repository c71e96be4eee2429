/*
 * Tests the VMess codec on its own first, then the client over an in-memory connection pair with a
 * test server at the far end. Some codec tests compare results with OpenSSL or with fixed sizes
 * and offsets, others seal data and open it again under the same keys. In the client tests a
 * coroutine dials one end, test::Accept reads the request from the other, and replies return
 * through ServerConn. Both sides start from one user id. Sealers and openers carry state from
 * chunk to chunk, so chunks must be opened in the order they were sealed. BlockOn returns only
 * when the coroutine is done, which keeps the locals it captured by reference alive.
 */
#include "core/transport/vmess/vmess.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/common/utils/uuid.h"
#include "core/testing/memory_conn.h"
#include "core/transport/vmess/client.h"
#include "core/transport/vmess/test_server.h"
#include "core/transport/vmess/xudp.h"

namespace core::transport::vmess {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// The client gets this text and the server gets its bytes from UserID(); the two must name the
// same user or the server cannot open the auth ID.
constexpr std::string_view kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

Key16 UserID() { return utils::UUIDMap(kUser)->Bytes(); }

// Makes a view without copying, so the characters must outlive the span. A literal's terminating
// zero is not included: B("ping") is 4 bytes.
std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(VmessCodec, ShakeMatchesOpenSSL) {
  Key16 iv{};
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(i * 7 + 1);
  // 514 bytes are three whole 168-byte SHAKE128 blocks and 10 bytes of a fourth, so the 257 reads
  // below make Shake refill its block three times after the first. The length is even, so no byte
  // is left unchecked.
  std::vector<uint8_t> want(168 * 3 + 10);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(c, EVP_shake128(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(c, iv.data(), iv.size()), 1);
  ASSERT_EQ(EVP_DigestFinalXOF(c, want.data(), want.size()), 1);
  EVP_MD_CTX_free(c);
  Shake s(iv);
  for (size_t i = 0; i + 1 < want.size(); i += 2) {
    // Each value takes two stream bytes with the first as the high one: bytes 0x12, 0x34 must read
    // as 0x1234.
    ASSERT_EQ(s.Next(), want[i] << 8 | want[i + 1]) << "at " << i;
  }
}

TEST(VmessCodec, KDFNestsHMACs) {
  // No path: HMAC-SHA256 keyed by the base salt.
  const auto key = B("key");
  uint8_t want[32];
  unsigned n = 0;
  // 14 is the length of the salt without its terminating zero. The salt is the HMAC key here and
  // the caller's key is the message.
  HMAC(EVP_sha256(), "VMess AEAD KDF", 14, key.data(), key.size(), want, &n);
  const auto got = KDF(key, {});
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), std::vector<uint8_t>(want, want + 32));
  // Each path element changes the value; the same path gives the same one.
  EXPECT_NE(KDF(key, {"a"}), got);
  EXPECT_NE(KDF(key, {"a", "b"}), KDF(key, {"a"}));
  EXPECT_EQ(KDF(key, {"a", "b"}), KDF(key, {"a", "b"}));
  // The order of the path counts, because each element wraps the HMAC built from those before it.
  EXPECT_NE(KDF(key, {"a", "b"}), KDF(key, {"b", "a"}));
}

TEST(VmessCodec, AuthIDCarriesTheTimeUnderItsChecksum) {
  const Key16 cmd = CmdKey(UserID());
  const uint8_t r[4] = {1, 2, 3, 4};
  Key16 id = CreateAuthID(cmd, 1700000000, r);
  EXPECT_EQ(OpenAuthID(cmd, id), std::optional<int64_t>(1700000000));
  // Text that is not a UUID is mapped to an id as well, which gives a second, valid user. Under
  // that user's key the block decrypts to other bytes and the CRC-32 does not hold.
  Key16 other = CmdKey(utils::UUIDMap("someone else")->Bytes());
  EXPECT_EQ(OpenAuthID(other, id), std::nullopt);
  // The auth ID is a single AES block, so one flipped bit changes the whole decrypted block and
  // not just one byte of the time.
  id[3] ^= 1;
  EXPECT_EQ(OpenAuthID(cmd, id), std::nullopt);
}

TEST(VmessCodec, RequestHeaderRoundTrips) {
  struct Case {
    std::string name;
    uint8_t command;
    Destination dst;
    size_t padding;
  };
  // 15 is the longest padding that fits the 4-bit length field. The Mux case leaves the
  // destination empty: that header carries no port or address, so the decoder must return type 0,
  // no address and port 0.
  const std::vector<Case> cases = {
      {"ipv4", kCommandTCP, Destination::FromHostPort("10.0.0.1", 443), 0},
      {"ipv6", kCommandUDP, Destination::FromHostPort("2001:db8::1", 53), 15},
      {"name", kCommandTCP, Destination::FromHostPort("example.com", 80), 3},
      {"mux", kCommandMux, Destination{}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHeader h;
    h.BodyIV.fill(0x11);
    h.BodyKey.fill(0x22);
    h.ResponseHeader = 0x5a;
    h.Option = kOptionChunkStream | kOptionChunkMasking;
    h.Sec = Security::kChacha20Poly1305;
    h.Command = c.command;
    h.Dst = c.dst;
    std::vector<uint8_t> pad(c.padding, 0xee);
    std::vector<uint8_t> plain = EncodeRequestHeader(h, pad);
    Result<RequestHeader> got = DecodeRequestHeader(plain);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->BodyIV, h.BodyIV);
    EXPECT_EQ(got->BodyKey, h.BodyKey);
    EXPECT_EQ(got->ResponseHeader, 0x5a);
    EXPECT_EQ(got->Option, h.Option);
    EXPECT_EQ(got->Sec, h.Sec);
    EXPECT_EQ(got->Command, c.command);
    EXPECT_EQ(got->Dst.Atyp, c.dst.Atyp);
    EXPECT_EQ(got->Dst.Addr, c.dst.Addr);
    EXPECT_EQ(got->Dst.Port, c.dst.Port);
    // The middle byte lies in the body key for three cases (49 / 2 = 24, 60 / 2 = 30) and in the
    // port for ipv6 (76 / 2 = 38). Neither changes the header's layout, so the checksum has to
    // catch it. FNV-1a does so for any single changed byte, since each of its steps is reversible.
    plain[plain.size() / 2] ^= 1;
    EXPECT_FALSE(DecodeRequestHeader(plain).ok());
  }
  // Wire bytes of a small header: version, IV, key, V, option, P|sec, 0,
  // command, port, type, address, then FNV-1a.
  RequestHeader h;
  h.Sec = Security::kAES128GCM;
  h.Option = 5;
  h.Dst = Destination::FromHostPort("10.0.0.1", 443);
  std::vector<uint8_t> plain = EncodeRequestHeader(h, {});
  // 49 bytes: version, IV, key, then 4 for V, option, security and the reserved byte, then
  // command, port, address type, IPv4 address and checksum. There is no padding.
  ASSERT_EQ(plain.size(), 1u + 16 + 16 + 4 + 1 + 2 + 1 + 4 + 4);
  // Padding length 0 in the high four bits and AES-128-GCM (3) in the low four; with 2 bytes of
  // padding it would be 0x23.
  EXPECT_EQ(plain[35], 3);
  // Offsets 37 to 44 run from the command to the end of the address. Port 443 is 0x01bb, high byte
  // first.
  EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 37, plain.begin() + 45),
            (std::vector<uint8_t>{1, 0x01, 0xbb, 1, 10, 0, 0, 1}));
}

TEST(VmessCodec, AEADHeaderOpensOnTheServerSide) {
  const Key16 cmd = CmdKey(UserID());
  const std::vector<uint8_t> plain = {1, 2, 3, 4, 5};
  const uint8_t r[4] = {9, 9, 9, 9};
  const uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> wire = SealAEADHeader(cmd, plain, 1234, r, nonce);
  // 63 bytes in all. The auth ID starts at 0, the sealed length at 16, the nonce at 34 and the
  // sealed header at 42; the calls below slice the wire at these offsets.
  ASSERT_EQ(wire.size(), 16u + 18 + 8 + plain.size() + 16);
  Key16 aid{};
  std::copy_n(wire.begin(), 16, aid.begin());
  // The length is opened first because a server needs it to know how many bytes to read next: here
  // 5, so 5 + 16 sealed bytes follow the nonce.
  Result<uint16_t> len = OpenAEADHeaderLength(cmd, aid, {wire.data() + 16, 18}, std::span<const uint8_t, 8>(wire.data() + 34, 8));
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, plain.size());
  Result<std::vector<uint8_t>> got =
      OpenAEADHeader(cmd, aid, std::span<const uint8_t, 8>(wire.data() + 34, 8), {wire.data() + 42, wire.size() - 42});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, plain);
  // The last byte belongs to the 16-byte tag, so the ciphertext is intact and the tag check alone
  // must refuse the header.
  wire.back() ^= 1;
  EXPECT_FALSE(
      OpenAEADHeader(cmd, aid, std::span<const uint8_t, 8>(wire.data() + 34, 8), {wire.data() + 42, wire.size() - 42})
          .ok());
}

TEST(VmessCodec, SecurityNames) {
  for (std::string_view n : {"auto", "none", "zero", "aes-128-cfb", "aes-128-gcm", "chacha20-poly1305"}) {
    EXPECT_TRUE(ParseSecurity(n).ok()) << n;
  }
  // "auto" must come back as a concrete security. Which one depends on the CPU running the test,
  // so both are accepted.
  const Security a = *ParseSecurity("auto");
  EXPECT_TRUE(a == Security::kAES128GCM || a == Security::kChacha20Poly1305);
  // Names are matched exactly: upper case and the empty name are errors and do not fall back to a
  // default.
  for (std::string_view n : {"rc4", "AES-128-GCM", ""}) EXPECT_TRUE(ParseSecurity(n).error().Is(ErrUnknownSecurity)) << n;
}

// Every security and option through the chunk codec, the reader fed in
// pieces of every size from 1 byte up.
TEST(VmessCodec, ChunksRoundTripInAnyCut) {
  struct Case {
    Security sec;
    uint8_t option;
    bool packet;
  };
  const uint8_t cs = kOptionChunkStream, m = kOptionChunkMasking, gp = kOptionGlobalPadding,
                al = kOptionAuthenticatedLength;
  // The last case has no chunk-stream bit, so its body goes out with no sizes and no end marker,
  // and the tampering step at the end of the loop skips it.
  const std::vector<Case> cases = {
      {Security::kAES128GCM, cs, false},
      {Security::kAES128GCM, uint8_t(cs | m | gp), false},
      {Security::kAES128GCM, uint8_t(cs | m | gp | al), false},
      {Security::kChacha20Poly1305, uint8_t(cs | m | al), true},
      {Security::kChacha20Poly1305, uint8_t(cs | m | gp), false},
      {Security::kNone, uint8_t(cs | m), false},
      {Security::kNone, uint8_t(cs | m | gp), true},
      {Security::kAES128CFB, cs, false},
      {Security::kNone, 0, false},
  };
  std::vector<std::vector<uint8_t>> payloads;
  // Every size stays under kMaxChunkPayload (16256), so each payload is one chunk. The short 7
  // after 1000 shows whether anything of a longer chunk is left behind.
  for (size_t n : {1, 100, 1000, 7, 16000}) {
    std::vector<uint8_t> p(n);
    // The bytes depend on the payload's length too, so swapped or repeated chunks would not
    // compare equal.
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 31 + n);
    payloads.push_back(p);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sec " << int(c.sec) << " option " << int(c.option));
    BodyParams p{c.sec, c.option, {}, {}, c.packet};
    p.Key.fill(3);
    p.IV.fill(4);
    // One sealer writes the whole stream, since its nonce counter and size masks move on with each
    // chunk. Each cut below then starts a new opener from the same key and IV to follow from the
    // beginning.
    ChunkSealer sealer(p);
    std::vector<uint8_t> wire;
    for (const auto& pl : payloads) {
      // Seal writes through a bare pointer, so the buffer has to hold the worst case. Only the
      // length it returns goes to the wire, as padding varies.
      std::vector<uint8_t> out(ChunkSealer::MaxSealed(pl.size()));
      wire.insert(wire.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(sealer.Seal(pl, out.data())));
    }
    std::vector<uint8_t> end(ChunkSealer::MaxSealed(0));
    wire.insert(wire.end(), end.begin(), end.begin() + static_cast<ptrdiff_t>(sealer.Seal({}, end.data())));
    for (size_t step : {size_t{1}, size_t{5}, size_t{4096}, wire.size()}) {
      ChunkOpener opener(p);
      std::vector<uint8_t> buf, got;
      bool eof = false;
      for (size_t off = 0; off < wire.size() && !eof;) {
        const size_t n = std::min(step, wire.size() - off);
        buf.insert(buf.end(), wire.begin() + static_cast<ptrdiff_t>(off), wire.begin() + static_cast<ptrdiff_t>(off + n));
        off += n;
        // Counts only the bytes just appended. CFB decrypts in place, so bytes left over from an
        // earlier round are already plaintext and must not be announced again; hence the reset to
        // 0 after the first call.
        size_t fresh = n;
        for (;;) {
          ChunkOpener::Out o = opener.Next(buf, fresh);
          fresh = 0;
          ASSERT_FALSE(o.err) << o.err.Message();
          // The payload is a view into buf, so it must be copied out before the erase below moves
          // or drops those bytes.
          got.insert(got.end(), o.payload.begin(), o.payload.end());
          buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(o.used));
          if (o.eof) eof = true;
          // One read can bring several chunks (the last step size delivers all of them at once),
          // so Next is called again until it has no whole chunk, the stream has ended or the
          // buffer is empty.
          if (!o.chunk || eof || buf.empty()) break;
        }
      }
      std::vector<uint8_t> want;
      for (const auto& pl : payloads) want.insert(want.end(), pl.begin(), pl.end());
      if (opener.Raw()) {
        // No chunks: the end chunk is no chunk at all.
        EXPECT_EQ(got.size(), want.size());
      } else {
        EXPECT_TRUE(eof);
      }
      got.resize(std::min(got.size(), want.size()));
      EXPECT_EQ(got, want) << "step " << step;
    }
    if (c.option & kOptionChunkStream) {
      // A flipped bit in the first chunk's body fails authentication for the
      // sealed securities.
      const size_t size_len = (c.option & al) ? 18 : 2;
      // The first payload is 1 byte, so under the AEAD securities body byte 0 is ciphertext and
      // bytes 1 to 16 are the tag; offset 3 hits the tag. The wire is spoiled from here on, so
      // this must stay the last use of it for the case.
      wire[size_len + 3] ^= 0x40;
      ChunkOpener opener(p);
      ChunkOpener::Out o = opener.Next(wire, wire.size());
      // Security none has no tag, so the changed byte raises no error.
      if (c.sec == Security::kNone) {
        EXPECT_FALSE(o.err);
      } else {
        EXPECT_TRUE(o.err.Is(ErrAuthFailed)) << o.err.Message();
      }
    }
  }
}

// Answers one connection: it reads the request, then sends every chunk back until the client's
// direction ends. *out is set before the loop, so the caller can inspect the request even if
// echoing fails later; it must outlive the coroutine.
Task<Error> EchoServer(net::ConnPtr c, std::shared_ptr<test::ServerConn>* out) {
  Result<std::shared_ptr<test::ServerConn>> s = co_await test::Accept(c, UserID());
  if (!s.ok()) co_return s.error();
  *out = *s;
  for (;;) {
    Result<std::vector<uint8_t>> chunk = co_await (*s)->ReadChunk();
    if (!chunk.ok()) {
      // Only EOF is a normal end and returns a nil error. Other failures go to the caller.
      if (!chunk.error().Is(ErrEOF)) co_return chunk.error();
      // An empty chunk marks the end of a chunked body. A raw body has no such marker, so closing
      // the write side is its only signal.
      if (!(*s)->out->Raw()) (void)co_await (*s)->WriteChunk({});
      (void)(*s)->c->CloseWrite();
      co_return Error();
    }
    if (Error e = co_await (*s)->WriteChunk(*chunk)) co_return e;
  }
}

struct ClientCase {
  std::string security;
  ClientOptions options;
  size_t max_read;
};

// Dials, sends a message and reads its echo at the same time. cc is a reference held across
// suspensions, so the caller must keep it alive until the task ends.
Task<Error> EchoThrough(const ClientCase& cc, net::ConnPtr a, std::string* got_out) {
  auto client = *Client::NewClient(kUser, cc.security, 0, cc.options);
  Task<Result<std::shared_ptr<Conn>>> dial = client->DialConn(a, Destination::FromHostPort("example.com", 80), true);
  Result<std::shared_ptr<Conn>> conn = co_await std::move(dial);
  if (!conn.ok()) co_return conn.error();
  // The defaults are picked so that a missing answer fails the test: false here, where a handshake
  // must be pending, and true after the echo, where it must be done.
  if (!(*conn)->NeedHandshake().value_or(false)) co_return Error::New("the header should wait for the first write");
  // Longer than kMaxChunkPayload, so a chunked security needs at least three chunks: 16256 + 16256
  // + 7488.
  std::string msg(40000, 'x');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 26);
  std::shared_ptr<Conn> c = *conn;
  // The connection and message are parameters, not captures, so they live in the coroutine's own
  // frame and the view passed to Write stays valid while it is suspended.
  auto writer = [](std::shared_ptr<Conn> c, std::string msg) -> Task<Error> {
    IoResult w = co_await c->Write(B(msg));
    co_return w.err;
  };
  std::string got;
  auto reader = [](std::shared_ptr<Conn> c, size_t want, std::string* got) -> Task<Error> {
    std::vector<uint8_t> buf(1000);
    while (got->size() < want) {
      IoResult r = co_await c->Read(buf);
      if (r.err) co_return r.err;
      got->append(reinterpret_cast<char*>(buf.data()), r.n);
    }
    co_return Error();
  };
  // Waits for both halves. The echo can start to arrive before the whole message is written, so
  // reading does not wait for the writer to finish.
  auto [we, re] = co_await (writer(c, msg) && reader(c, msg.size(), &got));
  if (we) co_return we;
  if (re) co_return re;
  if (c->NeedHandshake().value_or(true)) co_return Error::New("still waiting for a handshake");
  *got_out = got;
  if (got != msg) co_return Error::New("echo differs");
  co_return Error();
}

TEST(VmessClient, EchoesThroughTheServerHalf) {
  const std::vector<ClientCase> cases = {
      {"aes-128-gcm", {}, 0},
      {"chacha20-poly1305", {true, true, {}}, 3},
      {"aes-128-gcm", {false, true, {}}, 1},
      {"none", {}, 7},
      {"zero", {}, 5},
      {"auto", {true, false, {}}, 0},
      {"aes-128-cfb", {}, 2},
  };
  for (const ClientCase& cc : cases) {
    SCOPED_TRACE(cc.security);
    Executor ex = Runtime::Default().Worker(0);
    auto [a, b] = core::test::MemoryConnPair(ex, {cc.max_read});
    std::shared_ptr<test::ServerConn> server;
    std::string got;
    auto both = [&]() -> Task<std::pair<Error, Error>> {
      auto client_side = [&]() -> Task<Error> {
        // The error is held until the connection is closed, whether or not the echo worked.
        // Without the close the server would keep waiting for another chunk and the joint wait
        // below would not end.
        Error e = co_await EchoThrough(cc, a, &got);
        (void)a->Close();
        co_return e;
      };
      auto [ce, se] = co_await (client_side() && EchoServer(b, &server));
      co_return std::pair{ce, se};
    };
    auto [ce, se] = BlockOn(both());
    EXPECT_TRUE(ce.IsNil()) << ce.Message();
    // The client closes as soon as it has its echo, so the server may end on a closed pipe or an
    // EOF instead of a clean finish. Any other error fails.
    if (!se.IsNil()) {
      EXPECT_TRUE(se.Is(ErrClosed) || se.Is(ErrEOF)) << se.Message();
    }
    // Still null if Accept failed, and the checks below dereference it.
    ASSERT_TRUE(server);
    EXPECT_EQ(server->req.Command, kCommandTCP);
    EXPECT_EQ(std::string(server->req.Dst.Addr.begin(), server->req.Dst.Addr.end()), "example.com");
    const uint8_t opt = server->req.Option;
    EXPECT_EQ(bool(opt & kOptionGlobalPadding), cc.options.GlobalPadding);
    EXPECT_EQ(bool(opt & kOptionAuthenticatedLength), cc.options.AuthenticatedLength);
    // "zero" is not named on the wire: the server sees security none with no option bits, which
    // means a body without chunks.
    if (cc.security == "zero") {
      EXPECT_EQ(opt, 0);
      EXPECT_EQ(server->req.Sec, Security::kNone);
    }
  }
}

TEST(VmessClient, TimeComesFromTheInjectedClock) {
  ClientOptions o;
  // A fixed time far from the real one, so the server can only report it if the auth ID was made
  // from this clock.
  o.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1600000000)); };
  auto client = *Client::NewClient(kUser, "aes-128-gcm", 0, o);
  Executor ex = Runtime::Default().Worker(0);
  auto [a, b] = core::test::MemoryConnPair(ex);
  auto run = [&]() -> Task<Result<std::shared_ptr<test::ServerConn>>> {
    // Header at once: the server reads it before anything is written.
    Result<std::shared_ptr<Conn>> c = co_await client->DialConn(a, Destination::FromHostPort("1.2.3.4", 5), false);
    if (!c.ok()) co_return c.error();
    if ((*c)->NeedHandshake().value_or(true)) co_return Error::New("header not sent");
    // Accept starts after the dial has finished, on the same coroutine, so the header must already
    // be waiting in the pair.
    co_return co_await test::Accept(b, UserID());
  };
  Result<std::shared_ptr<test::ServerConn>> s = BlockOn(run());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->time, 1600000000);
}

TEST(VmessClient, DatagramsKeepTheirBoundaries) {
  // "zero" has no chunks on a TCP stream, but a datagram needs a chunk of its own to keep its
  // length, so it must be framed here like the others.
  for (std::string sec : {"aes-128-gcm", "zero", "none"}) {
    SCOPED_TRACE(sec);
    auto client = *Client::NewClient(kUser, sec, 0, {true, false, {}});
    Executor ex = Runtime::Default().Worker(0);
    auto [a, b] = core::test::MemoryConnPair(ex, {3});
    const net::Addr dst = net::Addr::Udp(*AddrPort::Parse("10.1.2.3:53"));
    auto run = [&]() -> Task<Error> {
      Result<net::PacketConnPtr> pc = co_await client->DialPacketConn(a, dst, true);
      if (!pc.ok()) co_return pc.error();
      // All three are written before the server reads, so they lie back to back in the pipe and
      // only the chunk sizes separate them.
      for (std::string_view d : {"one", "datagram two", "3"}) {
        IoResult w = co_await (*pc)->WriteTo(B(d), dst);
        if (w.err) co_return w.err;
      }
      Result<std::shared_ptr<test::ServerConn>> s = co_await test::Accept(b, UserID());
      if (!s.ok()) co_return s.error();
      if ((*s)->req.Command != kCommandUDP) co_return Error::New("not a UDP request");
      for (std::string_view d : {"one", "datagram two", "3"}) {
        Result<std::vector<uint8_t>> c = co_await (*s)->ReadChunk();
        if (!c.ok()) co_return c.error();
        if (std::string(c->begin(), c->end()) != d) co_return Error::New("datagram differs: " + std::string(d));
        if (Error e = co_await (*s)->WriteChunk(*c)) co_return e;
      }
      // "datagram two" is 12 bytes, so 7 of them do not fit. They must not turn up in the next
      // read, which has to return "3".
      std::vector<uint8_t> buf(5);
      for (std::string_view d : {"one", "datag", "3"}) {  // cut to the buffer, the rest dropped
        net::PacketResult r = co_await (*pc)->ReadFrom(buf);
        if (r.err) co_return r.err;
        if (std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)) != d) co_return Error::New("reply differs");
        // These chunks carry no address, so the source reported is the dialed destination.
        if (!(r.addr == dst)) co_return Error::New("wrong source");
      }
      co_return Error();
    };
    Error e = BlockOn(run());
    EXPECT_TRUE(e.IsNil()) << e.Message();
  }
}

TEST(VmessClient, XUDPRidesTheMuxCommand) {
  auto client = *Client::NewClient(kUser, "chacha20-poly1305", 0);
  Executor ex = Runtime::Default().Worker(0);
  auto [a, b] = core::test::MemoryConnPair(ex);
  const net::Addr dst = net::Addr::Udp(*AddrPort::Parse("10.1.2.3:53"));
  auto run = [&]() -> Task<Error> {
    Result<net::PacketConnPtr> pc = co_await client->DialXUDPPacketConn(a, dst, {1, 2, 3, 4, 5, 6, 7, 8}, true);
    if (!pc.ok()) co_return pc.error();
    IoResult w = co_await (*pc)->WriteTo(B("ping"), dst);
    if (w.err) co_return w.err;
    Result<std::shared_ptr<test::ServerConn>> s = co_await test::Accept(b, UserID());
    if (!s.ok()) co_return s.error();
    if ((*s)->req.Command != kCommandMux) co_return Error::New("not a Mux request");
    // Kept across chunks, because the decoder takes a byte stream and a frame need not match a
    // chunk.
    XUDPDecoder dec;
    XUDPDecoder::Out o;
    // Declared outside the loop so that the bytes last fed are still there when o.frame is
    // examined afterwards.
    std::vector<uint8_t> frame;
    for (int i = 0; i < 4 && !o.frame; ++i) {
      Result<std::vector<uint8_t>> c = co_await (*s)->ReadChunk();
      if (!c.ok()) co_return c.error();
      frame = *c;
      // Steps through one chunk by what the decoder used, stopping at the first frame or error. An
      // error leaves no frame and is reported by the check after the loop.
      for (size_t off = 0; off < frame.size() && !o.frame && !o.err;) {
        o = dec.Feed(std::span<const uint8_t>(frame).subspan(off));
        off += o.used;
      }
    }
    if (!o.frame || o.frame->status != kMuxStatusNew) co_return Error::New("no new frame");
    if (std::string(o.frame->data.begin(), o.frame->data.end()) != "ping") co_return Error::New("payload differs");
    // A reply frame from another source.
    const std::vector<uint8_t> reply = {0, 12, 0, 0, 2, 1, 2, 0, 53, 1, 9, 9, 9, 9, 0, 4, 'p', 'o', 'n', 'g'};
    if (Error e = co_await (*s)->WriteChunk(reply)) co_return e;
    std::vector<uint8_t> buf(100);
    net::PacketResult r = co_await (*pc)->ReadFrom(buf);
    if (r.err) co_return r.err;
    if (std::string(buf.begin(), buf.begin() + 4) != "pong" || r.addr.String() != "9.9.9.9:53") {
      co_return Error::New("reply differs: " + r.addr.String());
    }
    co_return Error();
  };
  Error e = BlockOn(run());
  EXPECT_TRUE(e.IsNil()) << e.Message();
}

// A read cut off by its deadline in the middle of the response header or of
// a chunk keeps what it took: the next read goes on and nothing is lost.
TEST(VmessClient, InterruptedReadsLoseNothing) {
  auto client = *Client::NewClient(kUser, "aes-128-gcm", 0, {true, true, {}});
  Executor ex = Runtime::Default().Worker(0);
  auto [a, b] = core::test::MemoryConnPair(ex);
  auto run = [&]() -> Task<Error> {
    Result<std::shared_ptr<Conn>> c = co_await client->DialConn(a, Destination::FromHostPort("1.2.3.4", 5), false);
    if (!c.ok()) co_return c.error();
    // The response header and one chunk, cut inside both.
    Result<std::shared_ptr<test::ServerConn>> s = co_await test::Accept(b, UserID(), false);
    if (!s.ok()) co_return s.error();
    // The test sends the response header bytes itself, so that it can choose where they are cut.
    std::vector<uint8_t> wire = (*s)->response;
    const size_t h = wire.size();
    const std::string msg(100, 'q');
    // Grown to the worst case first (100 + 98 bytes), because Seal writes straight into the
    // vector; it is trimmed once the real length is known.
    wire.resize(h + ChunkSealer::MaxSealed(100));
    const size_t n = h + (*s)->out->Seal(B(msg), wire.data() + h);
    wire.resize(n);
    // The response header is 38 bytes: an 18-byte sealed length, then 4 + 16. The cuts fall inside
    // the length, inside the header, after the first byte of the chunk's 18-byte size field,
    // inside its payload and just before its last byte.
    const std::vector<std::pair<size_t, size_t>> cuts = {
        {0, 10}, {10, 30}, {30, h + 1}, {h + 1, h + 40}, {h + 40, n - 1}, {n - 1, n}};
    std::string got;
    std::vector<uint8_t> buf(64);
    for (auto [from, to] : cuts) {
      IoResult w = co_await b->Write(std::span<const uint8_t>(wire.data() + from, to - from));
      if (w.err) co_return w.err;
      (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
      // The bytes are already in the pipe, so the read takes them and then runs into its deadline
      // waiting for the rest. They must be kept for the next round.
      IoResult r = co_await (*c)->Read(buf);
      got.append(reinterpret_cast<char*>(buf.data()), r.n);
      // Until the final byte is in, even with just one missing, no payload may be handed out; only
      // the last cut completes the chunk.
      if (to < n && !r.err.Is(ErrDeadlineExceeded)) co_return Error::New("expected a deadline: " + r.err.Message());
    }
    (void)(*c)->SetReadDeadline({});
    // buf holds 64 bytes, so the 100-byte payload needs at least one more read. The deadline is
    // cleared first so that it cannot cut this part short.
    while (got.size() < msg.size()) {
      IoResult r = co_await (*c)->Read(buf);
      if (r.err) co_return r.err;
      got.append(reinterpret_cast<char*>(buf.data()), r.n);
    }
    if (got != msg) co_return Error::New("payload differs");
    co_return Error();
  };
  Error e = BlockOn(run());
  EXPECT_TRUE(e.IsNil()) << e.Message();
}

}  // namespace
}  // namespace core::transport::vmess
