/*
 * Checks the stream methods at three levels: bare key streams against fixed answers, Conn over
 * scripted and in-memory connections, and the datagram side through Pack, Unpack and PacketConn.
 * The key stream tests feed uneven pieces, because a stream that lost its position between calls
 * would still pass with one large call. The connection tests run as coroutines inside BlockOn and
 * compare what reached the wire, or the peer, with the plaintext. IVs made by Conn and Pack are
 * random, so those tests decrypt or compare IVs instead of expecting fixed ciphertext.
 */
#include "core/transport/shadowsocks/shadowstream/shadowstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/bytes.h"
#include "core/testing/memory_conn.h"
#include "core/testing/script_conn.h"

namespace core::transport::shadowsocks::shadowstream {
namespace {

using Bytes = std::vector<uint8_t>;

using core::test::Hex;
using core::test::Str;
using core::test::Seq;

// Unwraps a factory result for keys that are expected to be valid; a failure is recorded with the
// factory's own message.
CipherPtr Must(Result<CipherPtr> r) {
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return *r;
}

// Key streams against another implementation (key 00.., plaintext i*7),
// fed in uneven pieces so that each stream must keep its position.
TEST(ShadowstreamTest, KeyStreamKnownAnswers) {
  struct Case {
    std::string name;
    // Kept as a Result so that Must unwraps it inside the loop, where the trace names the method.
    Result<CipherPtr> cipher;
    Bytes iv;
    Bytes want;
  } cases[] = {
      {"ctr128", AESCTR(Seq(16)), Hex("6465666768696a6b6c6d6e6f70717273"),
       Hex(
           "9eb86089a13fc449353853c5c5bee6f21cf81e42d2b37a78831e82b5a4326d83e3bd81242cf5617453c9014a68c62707069b"
           "e3ace03a46414bc8567e13a975394ed6250bbba4323a21990c1bc70c4ce93a76fe2b6f6955e4b3ab5e5c3889ec199dad48ce"
           "a916b9d2aa6feafd15f4656b0e3d29ea1fa8fe6fc0c1e5b11555d6693264d565a9da3c3de1d0d3461fc6724ada7118790edc"
           "8e1b2b51c6d959e389dec07b8e838a7b1afbca59beebd7e48d4c5d28b0424a4498b32fcb386e5dac13b02bd962680645fa83"
           "859549d4876199ac785d497b5765df99e95575301b96ad09aa79a0f02ae8cb029133e2b7f8e4e16b83579a44590ddaf5baca"
           "689605e26fca5f4f57ec95b4c40b8a33a5c7d479c0f6c5eef8211d2abd0b26739753c81038ef9089317cc23ec2393730a267")},
      {"cfb256", AESCFB(Seq(32)), Hex("6465666768696a6b6c6d6e6f70717273"),
       Hex(
           "93df1f35aa03917c46b2f9e6b2e4f2b5389a37ed21fa7d74bd2169fadb8d886b108f75833436fb8a38f88055d59b325fec1a"
           "6c7741b1c1a006850e3244410a28b5d6cd33b3bad468fb4ded610fd485e856f023feb5eda55f62ca79832a6d4460092db499"
           "d06c8fe339a40aa17bf12403a6c7fc8c0cb70a094764ed1cff5a9c674c0646eb1c502ed35d6caf55dd5b391be7feb6fd78e5"
           "0090cf0a3969fa4dfbe407dd7ff6dbbbd3627b95b2b0a21f82071a20388f685b541f84fb8a25098f21dc1716a107021824d0"
           "b456461777447ce5508b85f3df0f25c5dd844020c3527e532bf1c7ef6f37e71f964e88d489f6435e678c71d8f477d393b72d"
           "7f1f31fef7d8e09ee9de65c6369f804fecb7eb5cab8c5f1f3af122b9885fddc64259b88fa8cc131d754f4282df2bfcc2ec54")},
      {"chacha20-ietf", Chacha20IETF(Seq(32)), Hex("c8c9cacbcccdcecfd0d1d2d3"),
       Hex(
           "8f3fdcdd6bc129d2a73be4662ef143d331d28b3f2ea61b7ade4153bd767c82fe917340cbdcecd5706407c4ccf463bc69e499"
           "60fb86d945e6f1770f92cf10c77bd5a15d5abba9aa8cfe494ceb91cfb15eb42ed262beecca7cf0e34e2191619a93a6a8ae77"
           "bd6ac55e192a689dd293669c1f7449c0636e1ff16cd606d1814c8587c870795ad98c6c8fd4161c66d47de904273f4113d51e"
           "d067b55c0c9a5a98e61f27fcf603cbce0ea6125ceb6738d2c88a2fc6c8911ba309eccab9106648b595e91a502f101dc87c71"
           "e48e3049c37f35c07cd00bd413fa8273792f61180663c91daa03c2fe385bf45f0d984ca035b1f80982c032ed45acdce3f3bc"
           "7a1c20427d67013ebc827434aab5ddac6c37de6a3e9e67f3a7b9e7d72467cd7997cb968d39af28a2b68cbd662c6e75fccf35")},
      {"chacha20", ChaCha20(Seq(32)), Hex("3233343536373839"),
       Hex(
           "c6385fc6a0b7bc53808228b79e9b421a884f050c3bbc5ad95984a3d52e213a6f68cce1412b01f74e69998e0c3ca22c0322a9"
           "77230281a79c4b95ef2b1c77c6c27da3b3f2c07cb70f9203ddb738ba2116e9fcac6bf6b2c2056426f57cedc3624eb90dbe04"
           "6855e19da3f6541aacedc681feb61aeca1a33d9774af6e6e38f279c70ca307554718576b250c4723401c75dc036c5cd39379"
           "7492299933418f41e8257099edd42b8b9236a8b8789e153037a557a5d9b27ff6859935c5514e2ed5848e30934d93610e2443"
           "8f2c4ac15c880672ef61aff2c9ed9be127c220bf91d99f266d01650681787f07a754c78741be8b212e167e5eab393ef43765"
           "79cc96f16a9936c4352a4db55975971e3088ade89836a97f4f03f17e0da5f73a9aa412fcf0167b012f1a74251a733b14b8e3")},
      {"rc4-md5", RC4MD5(Seq(16)), Hex("6465666768696a6b6c6d6e6f70717273"),
       Hex(
           "3b25c7f2648df4eb358fa1ffb091edfe79f8c3a28bd091aee05dbea06756362c0f18b194f0d1393c873e9a7c729f5ff3853f"
           "732715312d49798de671067e47d6ccd0d6065154e35b539936a83c541adffc1e48147e2d7542cc6c8556693316ca5f6a1194"
           "d8fdf978e5f810a8f2d1e00f1bd2a9dae1aeea1bbfe0ff2bd93bef7858295d2eb8cfc02b17fcf483a0e01fe0c01c714981bf"
           "62517dbd7b4304d2035ee26f5a4e305215c1827514871bd4265337f0bbab5968e4bb4c00829d0374cda1b00291449cfc8e2c"
           "e1fbec70e7f3e8f9ca4a285e45240450b92c1192cec395f95534db4e3deb279bcd716d2587542e608c7894db4135bc39b66a"
           "c93c0e9e5c36f96d5d089424d6887ce92dfbadbf7dfeeaa32418f2b37fdd6ca8338cd10c63c6dc53517f642cf97418c088f2")},
  };
  Bytes plain(300);
  // The cast wraps at 256: byte 36 is 252 and byte 37 is 3.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CipherPtr cipher = Must(std::move(c.cipher));
    EXPECT_EQ(cipher->IVSize(), c.iv.size());
    auto enc = cipher->Encrypter(c.iv);
    Bytes out(plain.size());
    size_t at = 0;
    // The pieces add up to 300 and start at 0, 1, 64, 128 and 228. The second starts one byte into
    // a block and ends on a 64-byte boundary, the third and fourth start on one, and the last
    // starts 36 bytes into a ChaCha20 block, so both branches of that stream run.
    for (size_t piece : {1, 63, 64, 100, 72}) {
      enc->XORKeyStream(out.data() + at, plain.data() + at, piece);
      at += piece;
    }
    EXPECT_EQ(out, c.want);
    auto dec = cipher->Decrypter(c.iv);
    // Decrypts in place in two halves. The split at 150 falls inside a block for AES (9 * 16 + 6)
    // and for ChaCha20 (2 * 64 + 22), so the decrypter must keep its position too.
    dec->XORKeyStream(out.data(), out.data(), 150);
    dec->XORKeyStream(out.data() + 150, out.data() + 150, 150);
    EXPECT_EQ(out, plain);
  }
}

// The RC4 key stream on its own (the published test vectors for a 40-bit
// and a 256-bit key), taken in uneven pieces, in place and across the first
// 4 KiB, so that the stream keeps its position between calls.
TEST(ShadowstreamTest, RC4KnownAnswers) {
  struct Case {
    Bytes key;
    // Number of key stream bytes to throw away before comparing.
    size_t offset;
    Bytes want;
  } cases[] = {
      {Hex("0102030405"), 0, Hex("b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919")},
      {Seq(32, 1), 0, Hex("eaa6bd25880bf93d3f5d1e4ca2611d91cfa45c9f7e714b54bdfa80027cb14380")},
      {Seq(32, 1), 4080, Hex("a13a7c79c7e119b5ab0296ab28c300b9")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key.size() << " byte key at " << c.offset);
    RC4 rc4(c.key);
    Bytes skip(c.offset);
    // Moves the stream forward by offset bytes. With offset 0 the vector is empty and this is a
    // zero-length call, which must leave the state alone.
    rc4.XORKeyStream(skip.data(), skip.data(), skip.size());
    Bytes got(c.want.size(), 0);
    size_t at = 0;
    for (size_t piece : {size_t{1}, size_t{14}, size_t{1}, SIZE_MAX}) {
      // SIZE_MAX stands for whatever is left: 16 bytes for the 32-byte answers, and none for the
      // 16-byte one, which adds another zero-length call.
      const size_t n = std::min(piece, got.size() - at);
      rc4.XORKeyStream(got.data() + at, got.data() + at, n);  // zeros in: the key stream out
      at += n;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ShadowstreamTest, IVSizesAndKeySizes) {
  // Peers find the data by skipping this many bytes, so a changed size would break the wire
  // format.
  EXPECT_EQ(Must(ChaCha20(Seq(32)))->IVSize(), 8u);
  EXPECT_EQ(Must(Chacha20IETF(Seq(32)))->IVSize(), 12u);
  EXPECT_EQ(Must(Xchacha20(Seq(32)))->IVSize(), 24u);
  EXPECT_EQ(Must(AESCTR(Seq(24)))->IVSize(), 16u);
  EXPECT_EQ(Must(AESCFB(Seq(16)))->IVSize(), 16u);
  EXPECT_EQ(Must(RC4MD5(Seq(16)))->IVSize(), 16u);
  // ChaCha20 lengths must match exactly: 16 is too short and 33 is one too long. For AES, 17 lies
  // between two valid sizes and must not be rounded to either.
  EXPECT_EQ(Chacha20IETF(Seq(16)).error().Message(), "key size error: need 32 bytes");
  EXPECT_EQ(Xchacha20(Seq(33)).error().Message(), "key size error: need 32 bytes");
  EXPECT_FALSE(AESCFB(Seq(17)).ok());
}

TEST(ShadowstreamTest, WritesIVThenPiecesOf2048) {
  CipherPtr c = Must(AESCFB(Seq(32)));
  BlockOn([&]() -> Task<void> {
    auto out = test::ScriptConn::New(co_await asio::this_coro::executor);
    auto conn = std::make_shared<Conn>(out, c);
    // Asks for the IV before any write, as a layer above may do. The first write must then send
    // this same IV and not pick a new one.
    auto iv = conn->ObtainWriteIV();
    EXPECT_TRUE(iv.ok());
    // Copied because the span only views the connection's own storage, so comparing two spans
    // would compare that storage with itself.
    const Bytes first(iv->begin(), iv->end());
    auto again = conn->ObtainWriteIV();
    EXPECT_EQ(Bytes(again->begin(), again->end()), first);
    const Bytes data = Seq(5000, 1);
    IoResult r = co_await conn->Write(data);
    EXPECT_EQ(r.n, 5000u);
    auto calls = out->WriteCalls();
    std::vector<size_t> sizes;
    for (auto& w : calls) sizes.push_back(w.size());
    // 5000 bytes split as 2048 + 2048 + 904. The 16-byte IV travels in the first call and does not
    // reduce its piece, so that call is 2064 bytes long and the wire total is 5016.
    EXPECT_EQ(sizes, (std::vector<size_t>{16 + 2048, 2048, 904}));
    EXPECT_EQ(calls.at(0).substr(0, 16), Str(first));
    // The peer decrypts with CFB decryption from the IV.
    auto dec = c->Decrypter(first);
    std::string wire = out->Written().substr(16);
    Bytes got(wire.begin(), wire.end());
    // One call over all 5000 bytes matches only if the writer carried its CFB state across the
    // three pieces; restarting from the IV for each piece would break the second one.
    dec->XORKeyStream(got.data(), got.data(), got.size());
    EXPECT_EQ(got, data);
  }());
}

TEST(ShadowstreamTest, RoundTripEveryMethod) {
  std::pair<std::string, CipherPtr> methods[] = {
      {"aes-128-ctr", Must(AESCTR(Seq(16)))},     {"aes-256-cfb", Must(AESCFB(Seq(32)))},
      {"chacha20", Must(ChaCha20(Seq(32)))},      {"chacha20-ietf", Must(Chacha20IETF(Seq(32)))},
      {"xchacha20", Must(Xchacha20(Seq(32)))},    {"rc4-md5", Must(RC4MD5(Seq(16)))},
  };
  const Bytes data = Seq(30000, 9);
  for (auto& [name, cipher] : methods) {
    SCOPED_TRACE(name);
    BlockOn([&]() -> Task<void> {
      auto [a, b] = test::MemoryConnPair(co_await asio::this_coro::executor, {777});
      auto w = std::make_shared<Conn>(a, cipher);
      auto r = std::make_shared<Conn>(b, cipher);
      // No reader is running yet, so the in-memory pair has to hold the whole stream until the
      // loop below drains it.
      IoResult wr = co_await w->Write(data);
      EXPECT_EQ(wr.n, data.size());
      // Without the end of the writer's side, the read loop would wait for more data after the
      // last byte.
      EXPECT_TRUE(a->CloseWrite().IsNil());
      Bytes got, buf(1000);
      Error err;
      while (!err) {
        IoResult rr = co_await r->Read(buf);
        // Reads may return any length up to 1000, so only rr.n bytes are taken. On an error rr.n
        // is 0 and nothing stale from buf is added.
        got.insert(got.end(), buf.begin(), buf.begin() + rr.n);
        err = rr.err;
      }
      EXPECT_TRUE(err.Is(ErrEOF));
      EXPECT_EQ(got, data);
      // The reader took the writer's IV.
      auto riv = co_await r->ObtainReadIV();
      auto wiv = w->ObtainWriteIV();
      EXPECT_EQ(Str(*riv), Str(*wiv));
    }());
  }
}

TEST(ShadowstreamTest, DirectionsUseTheirOwnIVs) {
  // RC4-MD5: the two directions have different IVs, so different RC4 keys.
  CipherPtr c = Must(RC4MD5(Seq(16)));
  BlockOn([&]() -> Task<void> {
    auto [a, b] = test::MemoryConnPair(co_await asio::this_coro::executor);
    auto left = std::make_shared<Conn>(a, c);
    auto right = std::make_shared<Conn>(b, c);
    (void)co_await left->Write(core::test::Bytes("ping"));  // checked by the read below
    (void)co_await right->Write(core::test::Bytes("ping"));
    uint8_t buf[16];
    // Each side reads with the IV its peer sent, while its own writes use another. Mixing up the
    // two would turn "ping" into other bytes.
    IoResult r1 = co_await right->Read(buf);
    EXPECT_EQ(Str(std::span(buf, r1.n)), "ping");
    IoResult r2 = co_await left->Read(buf);
    EXPECT_EQ(Str(std::span(buf, r2.n)), "ping");
    // Both IVs are 16 random bytes, so an accidental match is not a practical concern.
    EXPECT_NE(Str(*left->ObtainWriteIV()), Str(*right->ObtainWriteIV()));
  }());
}

TEST(ShadowstreamTest, ShortIVAndWrongKey) {
  CipherPtr c = Must(Chacha20IETF(Seq(32)));
  BlockOn([&]() -> Task<void> {
    auto in = test::ScriptConn::New(co_await asio::this_coro::executor);
    // Five of the 12 IV bytes, then the end of the stream. A cut inside the IV must show as an
    // unexpected end, so that it can't be taken for a clean close.
    in->Data("12345").Eof();
    Conn conn(in, c);
    uint8_t buf[16];
    IoResult r = co_await conn.Read(buf);
    EXPECT_TRUE(r.err.Is(ErrUnexpectedEOF)) << r.err.Message();
  }());
  Bytes buf(64), out(64);
  auto packed = Pack(buf, core::test::Bytes("secret"), *c);
  ASSERT_TRUE(packed.ok());
  // The same method with a different key. The IV is read correctly, but the key stream differs, so
  // the result has the right length and the wrong bytes.
  auto wrong = Unpack(out, *packed, *Must(Chacha20IETF(Seq(32, 1))));
  ASSERT_TRUE(wrong.ok());  // no integrity: garbage, no error
  // Must be checked before the next Unpack: wrong is a view into out, which that call overwrites.
  EXPECT_NE(Str(*wrong), "secret");
  auto right = Unpack(out, *packed, *c);
  EXPECT_EQ(Str(*right), "secret");
}

TEST(ShadowstreamTest, Datagrams) {
  CipherPtr c = Must(AESCTR(Seq(16)));
  Bytes out(64);
  // 16 bytes are just the IV, so the payload is empty and there is no error; one byte less is a
  // short packet.
  EXPECT_TRUE(Unpack(out, Seq(16), *c)->empty());
  EXPECT_EQ(Unpack(out, Seq(15), *c).error().Message(), "short packet");
  // "four" needs 16 + 4 = 20 bytes and the buffer has 19, so Pack must refuse it.
  Bytes small(16 + 3);
  EXPECT_TRUE(Pack(small, core::test::Bytes("four"), *c).error().Is(ErrShortBuffer));
  // Compared again at the end, so a pooled buffer that is not given back on any path below fails
  // the test.
  const size_t before = pool::DefaultAllocator().Outstanding();
  BlockOn([&]() -> Task<void> {
    auto up = test::ScriptPacketConn::New(co_await asio::this_coro::executor);
    auto pc = std::make_shared<PacketConn>(up, c);
    const net::Addr from = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:9"));
    Bytes buf(64);
    auto packed = Pack(buf, core::test::Bytes("hello"), *c);
    EXPECT_TRUE(packed.ok());
    // Three datagrams: one shorter than an IV, then the same valid one twice, once for
    // WaitReadFrom and once for ReadFrom. Using it twice works because each datagram is decrypted
    // from its own IV, with no state carried between them.
    up->Receive(std::string(3, 'x'), from).Receive(Str(*packed), from).Receive(Str(*packed), from);
    net::WaitReadResult bad = co_await pc->WaitReadFrom();
    // A malformed datagram is reported to the caller but doesn't end the connection: the next wait
    // delivers "hello". The buffer is null on this error, so there is nothing to release.
    EXPECT_TRUE(bad.err.Is(ErrShortPacket));
    EXPECT_TRUE(bad.buffer.IsNull());
    net::WaitReadResult good = co_await pc->WaitReadFrom();
    EXPECT_EQ(Str(good.Data()), "hello");
    // On success the caller owns the buffer; without this release the count at the end would
    // differ.
    good.buffer.Release();
    // 40 bytes, enough for the whole datagram of 16 + 5 bytes and not just its payload.
    uint8_t small_buf[40];
    net::PacketResult pr = co_await pc->ReadFrom(small_buf);
    EXPECT_TRUE(pr.err.IsNil());
    EXPECT_EQ(Str(std::span(small_buf, pr.n)), "hello");
    IoResult w = co_await pc->WriteTo(core::test::Bytes("back"), from);
    // Counts the payload only, not the 16 IV bytes sent ahead of it.
    EXPECT_EQ(w.n, 4u);
    Bytes o(64);
    // Unpacking what was sent shows that WriteTo put a complete IV in front of the data.
    EXPECT_EQ(Str(*Unpack(o, core::test::Bytes(up->Sent().at(0).bytes), *c)), "back");
  }());
  EXPECT_EQ(pool::DefaultAllocator().Outstanding(), before);
}

}  // namespace
}  // namespace core::transport::shadowsocks::shadowstream
