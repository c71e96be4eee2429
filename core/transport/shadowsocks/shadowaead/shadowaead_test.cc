/*
 * Pins down the AEAD stream and datagram format from both ends: fixed byte vectors guard the wire
 * layout, round trips guard reader against writer, and re-cut or damaged input guards error
 * handling. The stream tests run a coroutine through BlockOn over a scripted or in-memory
 * connection, and Wire produces valid streams that later tests cut or corrupt. Offsets in the
 * tests follow one layout: a salt, then chunks made of a 2-byte length with a 16-byte tag and a
 * payload with its own 16-byte tag. Nonces count up by one per sealed piece, so a length and its
 * payload use two in a row.
 */
#include "core/transport/shadowsocks/shadowaead/shadowaead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/bytes.h"
#include "core/testing/memory_conn.h"
#include "core/testing/script_conn.h"

namespace core::transport::shadowsocks::shadowaead {
namespace {

using Bytes = std::vector<uint8_t>;

using core::test::Hex;
using core::test::Str;
using core::test::Seq;

// The method key of password "foobar" (EVP_BytesToKey with MD5).
const Bytes kKey16 = Hex("3858f62230ac3c915f300c664312c63f");
// The first 16 bytes equal kKey16, because the derivation makes a longer key by appending further
// digests to the first one.
const Bytes kKey32 = Hex("3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf");

// Unwraps a cipher the test can't do without; the error text is only evaluated when the
// expectation fails.
CipherPtr Must(Result<CipherPtr> r) {
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return *r;
}

// Salt length follows key length here, 16 bytes for the short key and 32 for the long one, and so
// does the size of the derived subkey.
TEST(ShadowaeadTest, SubkeyKnownAnswers) {
  // HKDF-SHA1(key, salt = 00..0f / 00..1f, info "ss-subkey"), computed independently.
  Bytes sub16(16), sub32(32);
  DeriveSubkey(kKey16, Seq(16), sub16);
  DeriveSubkey(kKey32, Seq(32), sub32);
  EXPECT_EQ(sub16, Hex("e59e945699e8699144c332b9e641ef65"));
  EXPECT_EQ(sub32, Hex("c4f0e9818348b2f30188d82b37a4cddc9f5ea531070ec67225160209faff573c"));
}

TEST(ShadowaeadTest, SealedChunkKnownAnswers) {
  // "hello" as the first chunk after a fixed salt: sealed length with nonce 0,
  // sealed payload with nonce 1 (computed with another implementation).
  struct Case {
    std::string name;
    CipherPtr cipher;
    // For AES-128 this is 16 salt bytes, 18 for the sealed length and 5 + 16 for the sealed
    // payload, 55 in all. The ChaCha20 case has a 32-byte salt, so 71.
    Bytes wire;  // salt and chunk
  } cases[] = {
      {"aes-128-gcm", Must(AESGCM(kKey16)),
       Hex("000102030405060708090a0b0c0d0e0ff84b9cc69ae6388cf048d4698de9491ca6e15761c1b623fa94803f4a9586911f824240b6b"
           "de8c9")},
      {"chacha20-poly1305", Must(Chacha20Poly1305(kKey32)),
       Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f5d928c1cfb3122f507f35f22a7e52bf8f7bfc7e7dd"
           "301fb288ad174e3e1e3ac4c53ea7748f656e")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The salt size splits the expected bytes in two: the front feeds Encrypter, the rest is what
    // the writer must put out.
    const size_t ss = c.cipher->SaltSize();
    BlockOn([&]() -> Task<void> {
      auto out = test::ScriptConn::New(co_await asio::this_coro::executor);
      auto aead = c.cipher->Encrypter(std::span(c.wire).first(ss));
      // A bare Writer gets a ready AEAD and sends chunks only, so the comparison below starts
      // after the salt.
      Writer w(*out, std::move(*aead));
      IoResult r = co_await w.Write(core::test::Bytes("hello"));
      EXPECT_EQ(r.n, 5u);
      EXPECT_EQ(out->Written(), Str(std::span(c.wire).subspan(ss)));
    }());
    // Our reader takes the same bytes however they are cut into reads.
    test::ForEachDelivery(Str(c.wire), [&](const test::Delivery& d) {
      BlockOn([&]() -> Task<void> {
        auto in = test::ScriptFor(co_await asio::this_coro::executor, d);
        auto conn = std::make_shared<Conn>(in, c.cipher);
        // Smaller than the 5-byte payload on purpose: the connection has to keep the opened
        // remainder and hand it out on a later read.
        uint8_t buf[3];
        std::string got;
        Error err;
        while (!err) {
          IoResult r = co_await conn->Read(buf);
          // Bytes are taken before the error is looked at, since one result can carry both.
          got.append(reinterpret_cast<char*>(buf), r.n);
          err = r.err;
        }
        if (d.complete) {
          EXPECT_EQ(got, "hello");
          EXPECT_TRUE(err.Is(ErrEOF)) << err.Message();
        } else {
          // A delivery that isn't complete may stop between chunks or inside one, so either kind
          // of end is right, but no plaintext beyond the five bytes may appear.
          EXPECT_TRUE(err.Is(ErrEOF) || err.Is(ErrUnexpectedEOF)) << err.Message();
          EXPECT_LE(got.size(), 5u);
        }
      }());
    });
  }
}

// The salt is as long as the key for every cipher built here. The ChaCha20 variants take 32-byte
// keys alone, and 20 bytes is no AES key length.
TEST(ShadowaeadTest, SaltSizes) {
  EXPECT_EQ(Must(AESGCM(Seq(16)))->SaltSize(), 16u);
  EXPECT_EQ(Must(AESGCM(Seq(24)))->SaltSize(), 24u);
  EXPECT_EQ(Must(AESGCM(Seq(32)))->SaltSize(), 32u);
  EXPECT_EQ(Must(Chacha20Poly1305(Seq(32)))->SaltSize(), 32u);
  EXPECT_EQ(Must(XChacha20Poly1305(Seq(32)))->SaltSize(), 32u);
  EXPECT_EQ(Chacha20Poly1305(Seq(16)).error().Message(), "key size error: need 32 bytes");
  EXPECT_EQ(XChacha20Poly1305(Seq(31)).error().Message(), "key size error: need 32 bytes");
  EXPECT_FALSE(AESGCM(Seq(20)).ok());
}

// Written chunk sizes for a write of n bytes (AES-128-GCM).
std::vector<size_t> ChunkWrites(size_t n) {
  return BlockOn([&]() -> Task<std::vector<size_t>> {
    auto out = test::ScriptConn::New(co_await asio::this_coro::executor);
    Conn conn(out, Must(AESGCM(kKey16)));
    Bytes data(n, 'x');
    IoResult r = co_await conn.Write(data);
    EXPECT_EQ(r.n, n);
    EXPECT_TRUE(r.err.IsNil());
    std::vector<size_t> sizes;
    // One entry per call on the upstream connection, so the result shows how chunks are grouped
    // and not just how many bytes went out.
    for (auto& w : out->WriteCalls()) sizes.push_back(w.size());
    co_return sizes;
  }());
}

// A full chunk takes 2 + 16 bytes for its length and 16383 + 16 for its payload, which gives the
// 16417 used below.
TEST(ShadowaeadTest, ChunkSizes) {
  // The salt (16 bytes) leads the first write.
  EXPECT_EQ(ChunkWrites(16383), (std::vector<size_t>{16 + 16417}));
  // Whole chunks of at most 16383 bytes, up to three in one write.
  EXPECT_EQ(ChunkWrites(16384), (std::vector<size_t>{16 + 16417 + 2 + 16 + 1 + 16}));
  // 65536 is four full chunks (65532 bytes) and 4 bytes over. Three go out with the salt, then the
  // fourth together with the small last chunk.
  EXPECT_EQ(ChunkWrites(65536), (std::vector<size_t>{16 + 3 * 16417, 16417 + 2 + 16 + 4 + 16}));
  // An empty write still sends the salt and a sealed zero length of 2 + 16 bytes, with no payload
  // piece after it.
  EXPECT_EQ(ChunkWrites(0), (std::vector<size_t>{16 + 18}));
}

// Round trips over an in-memory pair for every method, with a reader slice
// too small for a chunk and one large enough to take chunks directly.
TEST(ShadowaeadTest, RoundTripEveryMethodAndZeroChunk) {
  std::pair<std::string, CipherPtr> methods[] = {
      {"aes-128-gcm", Must(AESGCM(Seq(16)))},
      {"aes-192-gcm", Must(AESGCM(Seq(24)))},
      {"aes-256-gcm", Must(AESGCM(Seq(32)))},
      {"chacha20-poly1305", Must(Chacha20Poly1305(Seq(32)))},
      {"xchacha20-poly1305", Must(XChacha20Poly1305(Seq(32)))},
  };
  // 100000 bytes make six full chunks and one of 1702 bytes, so both slice sizes meet full and
  // partial chunks.
  const Bytes data = Seq(100000, 7);
  for (auto& [name, cipher] : methods) {
    for (size_t slice : {size_t{1000}, size_t{70000}}) {
      SCOPED_TRACE(name + " slice " + std::to_string(slice));
      BlockOn([&]() -> Task<void> {
        auto [a, b] = test::MemoryConnPair(co_await asio::this_coro::executor);
        auto w = std::make_shared<Conn>(a, cipher);
        auto r = std::make_shared<Conn>(b, cipher);
        // This write completes before the first read in the same coroutine, so the in-memory pair
        // has to buffer the whole stream.
        IoResult wr = co_await w->Write(data);
        EXPECT_EQ(wr.n, data.size());
        // An empty write puts a zero chunk on the wire and reports success with no bytes. The
        // reader sees it as ErrZeroChunk after the data.
        IoResult zero = co_await w->Write({});
        EXPECT_EQ(zero.n, 0u);
        EXPECT_TRUE(zero.err.IsNil());
        // Closing the write side gives the reader an end of stream to find after the zero chunk;
        // without it the last read would have nothing to finish on.
        EXPECT_TRUE(a->CloseWrite().IsNil());
        Bytes got, buf(slice);
        Error err;
        while (!err) {
          IoResult rr = co_await r->Read(buf);
          got.insert(got.end(), buf.begin(), buf.begin() + rr.n);
          err = rr.err;
        }
        EXPECT_EQ(got, data);
        EXPECT_TRUE(err.Is(ErrZeroChunk)) << err.Message();
        EXPECT_EQ(err.Message(), "zero chunk");
        // The stream goes on after a zero chunk: here it ends.
        IoResult end = co_await r->Read(buf);
        EXPECT_TRUE(end.err.Is(ErrEOF)) << end.err.Message();
      }());
    }
  }
}

// Builds the wire of one direction with our writer: salt, then chunks.
std::string Wire(const CipherPtr& c, const std::vector<Bytes>& writes) {
  // Each entry of writes becomes a separate Write, so an empty entry yields a zero chunk. The salt
  // is not fixed, so tests rely on offsets and never on exact bytes.
  return BlockOn([&]() -> Task<std::string> {
    auto out = test::ScriptConn::New(co_await asio::this_coro::executor);
    Conn conn(out, c);
    for (auto& w : writes) (void)co_await conn.Write(w);  // ScriptConn writes do not fail
    co_return out->Written();
  }());
}

// The decoder alone, fed each delivery's chunks: the same plaintext, zero
// chunks and errors however the stream is cut, the end unexpected only
// inside the salt or a chunk, and an authentication failure for good.
TEST(ShadowaeadTest, ChunkDecoder) {
  CipherPtr c = Must(AESGCM(kKey16));
  // The salt ends at 16, the first chunk (18 + 5 + 16) at 55, the zero chunk at 73 and the last
  // one (18 + 300 + 16) at 407. These are the clean ends listed in the cases.
  const std::string wire = Wire(c, {Bytes(5, 'a'), Bytes(), Bytes(300, 'b')});
  std::string tampered = wire;
  // Offset 75 is the third byte from the start of the last chunk at 73, within its 18-byte sealed
  // length, so the failure comes before any of its plaintext.
  tampered[16 + 18 + 5 + 16 + 18 + 2] ^= 1;  // inside the third chunk's payload
  struct Case {
    std::string name, input;
    // Each payload is one event however it was cut, because the decoder hands out plaintext only
    // once a whole sealed payload has been verified.
    std::vector<std::string> events;  // payloads, "zero" and the error
    std::vector<size_t> ends;         // where the stream may end cleanly
  };
  const std::vector<Case> cases = {
      {"chunks", wire, {"aaaaa", "zero", std::string(300, 'b')}, {16, 16 + 39, 16 + 39 + 18, wire.size()}},
      {"tampered", tampered, {"aaaaa", "zero", "cipher: message authentication failed"}, {16, 16 + 39, 16 + 39 + 18}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::ForEachDelivery(k.input, [&](const test::Delivery& d) {
      ChunkDecoder dec(c);
      std::vector<std::string> events;
      size_t fed = 0;
      bool failed = false;
      for (const std::string& chunk : d.chunks) {
        std::span<const uint8_t> in = core::test::Bytes(chunk);
        while (!in.empty() && !failed) {
          // Before a failure the decoder must always want at least one byte, and Space must offer
          // exactly that many, or a feeder could stall or read past the current piece.
          const size_t need = dec.Need();
          ASSERT_GT(need, 0u);
          ASSERT_EQ(dec.Space().size(), need);
          ChunkDecoder::Out out = dec.Feed(in);
          ASSERT_LE(out.used, std::min(need, in.size()));
          // Every call has to use input or report an error; otherwise this loop would never end.
          ASSERT_TRUE(out.used > 0 || out.err);
          if (!out.plain.empty()) events.push_back(Str(out.plain));
          // A zero chunk is an event and not a failure: decoding goes on with the bytes that
          // follow it.
          if (out.err.Is(ErrZeroChunk)) {
            events.push_back("zero");
          } else if (out.err) {
            events.push_back(out.err.Message());
            failed = true;
          }
          fed += out.used;
          in = in.subspan(out.used);
        }
        // Called after every delivered piece, even in the middle of a chunk, so matching events
        // also show that a release drops no bytes still held.
        dec.Release();
      }
      if (d.complete) {
        EXPECT_EQ(events, k.events);
      } else {
        EXPECT_LE(events.size(), k.events.size());
      }
      if (failed) {
        // After an authentication failure the decoder asks for nothing more and repeats the same
        // error for new input and for the end of the stream.
        EXPECT_EQ(dec.Need(), 0u);
        EXPECT_TRUE(dec.Feed(core::test::Bytes("more")).err.Is(ErrOpen));
        EXPECT_TRUE(dec.EndOfStream().Is(ErrOpen));
      } else {
        const bool clean = fed == 0 || std::find(k.ends.begin(), k.ends.end(), fed) != k.ends.end();
        EXPECT_TRUE(dec.EndOfStream().Is(clean ? ErrEOF : ErrUnexpectedEOF)) << fed;
      }
    });
  }
  // A payload opened where the feeder read it, with no copy into the decoder.
  ChunkDecoder dec(c);
  // The salt and the first sealed length, 34 bytes, which leave the decoder exactly at the start
  // of a payload.
  std::string bytes = wire.substr(0, 16 + 18);
  std::span<const uint8_t> head = core::test::Bytes(bytes);
  while (!head.empty()) head = head.subspan(dec.Feed(head).used);
  ASSERT_TRUE(dec.AtPayloadStart());
  std::string sealed = wire.substr(16 + 18, 5 + 16);
  // A slice of the wrong size is refused without moving the decoder on, which is why the call with
  // all 21 bytes still works.
  EXPECT_TRUE(dec.OpenInPlace(std::span(reinterpret_cast<uint8_t*>(sealed.data()), 4)).err.Is(ErrShortBuffer));
  ChunkDecoder::Out out = dec.OpenInPlace(std::span(reinterpret_cast<uint8_t*>(sealed.data()), sealed.size()));
  EXPECT_EQ(Str(out.plain), "aaaaa");
  // Equal addresses prove that the plaintext lies where the sealed bytes were.
  EXPECT_EQ(static_cast<const void*>(out.plain.data()), static_cast<const void*>(sealed.data()));
}

// Only the low 14 bits count as the length: 0xC005 & 0x3FFF is 5, which matches the payload sealed
// below.
TEST(ShadowaeadTest, LengthFieldIgnoresTopBits) {
  // A length field of 0xC005 (sealed by hand) reads as 5.
  CipherPtr c = Must(AESGCM(kKey16));
  const Bytes salt = Seq(16);
  auto aead = c->Encrypter(salt);
  // The chunk counter sits in the nonce's lowest byte first: all zero for the length, then
  // nonce[0] = 1 for the payload.
  std::array<uint8_t, 12> nonce{};
  Bytes wire = salt;
  Bytes hdr = {0xC0, 0x05};
  Bytes sealed(2 + 16);
  (*aead)->Seal(nonce.data(), hdr.data(), 2, sealed.data());
  wire.insert(wire.end(), sealed.begin(), sealed.end());
  nonce[0] = 1;
  Bytes payload(5 + 16);
  (*aead)->Seal(nonce.data(), core::test::Bytes("abcde").data(), 5, payload.data());
  wire.insert(wire.end(), payload.begin(), payload.end());
  BlockOn([&]() -> Task<void> {
    auto in = test::ScriptConn::New(co_await asio::this_coro::executor);
    in->Data(wire).Eof();
    Conn conn(in, c);
    uint8_t buf[16];
    IoResult r = co_await conn.Read(buf);
    EXPECT_TRUE(r.err.IsNil()) << r.err.Message();
    EXPECT_EQ(Str(std::span(buf, r.n)), "abcde");
  }());
}

TEST(ShadowaeadTest, ShortSaltAndTamperedChunk) {
  CipherPtr c = Must(Chacha20Poly1305(kKey32));
  BlockOn([&]() -> Task<void> {
    auto in = test::ScriptConn::New(co_await asio::this_coro::executor);
    // Ten bytes are less than the 32-byte salt, so the stream ends inside it and the end must not
    // look like a clean one.
    in->Data(std::string(10, 's')).Eof();
    Conn conn(in, c);
    uint8_t buf[64];
    IoResult r = co_await conn.Read(buf);
    EXPECT_TRUE(r.err.Is(ErrUnexpectedEOF)) << r.err.Message();
  }());
  std::string wire = Wire(c, {Bytes(100, 'a'), Bytes(100, 'b')});
  // Offset 53 is the fourth byte of the first payload, behind the salt (32) and the sealed length
  // (18).
  wire[32 + 18 + 3] ^= 1;  // inside the first chunk's payload
  BlockOn([&]() -> Task<void> {
    auto in = test::ScriptConn::New(co_await asio::this_coro::executor);
    in->Data(wire).Eof();
    Conn conn(in, c);
    uint8_t buf[64];
    IoResult r = co_await conn.Read(buf);
    EXPECT_TRUE(r.err.Is(ErrOpen)) << r.err.Message();
    // The failure must stick: the second chunk is intact, yet nothing may be read after a bad one.
    IoResult next = co_await conn.Read(buf);
    EXPECT_TRUE(next.err.Is(ErrOpen)) << next.err.Message();
  }());
}

TEST(ShadowaeadTest, InterruptedChunkReadResumes) {
  // A read that fails inside a chunk (a deadline) keeps what it took, also
  // when it read straight into the caller's large slice.
  CipherPtr c = Must(AESGCM(kKey16));
  const Bytes data = Seq(20000, 3);
  const std::string wire = Wire(c, {data});
  // The cuts fall at 21, inside the first sealed length; at 134, inside the first payload; and at
  // 16453, two bytes into the second payload, whose length piece ends at 16451.
  for (size_t cut : {size_t{16 + 5}, size_t{16 + 18 + 100}, size_t{16 + 18 + 16383 + 16 + 20}}) {
    SCOPED_TRACE(cut);
    BlockOn([&]() -> Task<void> {
      auto in = test::ScriptConn::New(co_await asio::this_coro::executor);
      in->Data(wire.substr(0, cut)).ReadError(ErrDeadlineExceeded).Data(wire.substr(cut)).Eof();
      Conn conn(in, c);
      Bytes got;
      Error err;
      int timeouts = 0;
      // A deadline error is not final here, so the loop reads on past it and stops at the end of
      // the stream.
      while (!err || err.Is(ErrDeadlineExceeded)) {
        Bytes buf(40000);  // a fresh slice each time: the old one is gone
        IoResult r = co_await conn.Read(buf);
        got.insert(got.end(), buf.begin(), buf.begin() + r.n);
        err = r.err;
        if (err.Is(ErrDeadlineExceeded)) ++timeouts;
      }
      EXPECT_EQ(timeouts, 1);
      EXPECT_TRUE(err.Is(ErrEOF)) << err.Message();
      EXPECT_EQ(got, data);
    }());
  }
}

// A datagram is salt, ciphertext and tag in one piece with no length field: 32 + 8 + 16 bytes for
// "datagram".
TEST(ShadowaeadTest, PackAndUnpack) {
  CipherPtr c = Must(Chacha20Poly1305(kKey32));
  Bytes buf(200);
  auto packed = Pack(buf, core::test::Bytes("datagram"), *c);
  ASSERT_TRUE(packed.ok());
  EXPECT_EQ(packed->size(), 32u + 8 + 16);
  Bytes out(100);
  auto plain = Unpack(out, *packed, *c);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(Str(*plain), "datagram");
  // Opened in place behind the salt.
  auto in_place = Unpack(packed->subspan(32), *packed, *c);
  ASSERT_TRUE(in_place.ok());
  EXPECT_EQ(Str(*in_place), "datagram");

  // One byte less than the 56 needed, so Pack must refuse before it writes past the span.
  EXPECT_TRUE(Pack(std::span(buf).first(32 + 8 + 15), core::test::Bytes("datagram"), *c).error().Is(ErrShortBuffer));
  // 20 bytes don't fill the salt and 47 lack one byte of the tag. 48 is the shortest valid size,
  // so there it is the tag check that fails.
  struct Case {
    size_t len;
    std::string error;
  } cases[] = {{20, "short packet"}, {32 + 15, "short packet"}, {32 + 16, "cipher: message authentication failed"}};
  for (auto& k : cases) {
    EXPECT_EQ(Unpack(out, Seq(k.len), *c).error().Message(), k.error) << k.len;
  }
  // Exactly salt + tag: an empty plaintext.
  auto empty = Pack(buf, {}, *c);
  ASSERT_TRUE(empty.ok());
  auto e = Unpack(out, *empty, *c);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->empty());
  // The sealed bytes behind packed have been overwritten by now, so ErrShortBuffer shows that the
  // room for the plaintext is checked before authentication.
  EXPECT_TRUE(Unpack(std::span(out).first(7), *packed, *c).error().Is(ErrShortBuffer));
}

TEST(ShadowaeadTest, PacketConnReleasesBadDatagrams) {
  CipherPtr c = Must(AESGCM(kKey16));
  // Taken before any buffer is borrowed and compared after the coroutine has finished, so a buffer
  // lost on an error path shows up as a difference.
  const size_t before = pool::DefaultAllocator().Outstanding();
  BlockOn([&]() -> Task<void> {
    auto up = test::ScriptPacketConn::New(co_await asio::this_coro::executor);
    auto pc = std::make_shared<PacketConn>(up, c);
    const net::Addr from = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:9"));
    Bytes good(100);
    auto packed = Pack(good, core::test::Bytes("ok"), *c);
    // Ten bytes are too few for salt and tag (16 + 16), 40 are enough but fail authentication, and
    // the third datagram is valid.
    up->Receive(std::string(10, 'x'), from).Receive(std::string(40, 'x'), from).Receive(Str(*packed), from);
    for (std::string want : {"short packet", "cipher: message authentication failed"}) {
      net::WaitReadResult r = co_await pc->WaitReadFrom();
      EXPECT_EQ(r.err.Message(), want);
      // On an error the connection has already given the buffer back, and the caller gets none to
      // release.
      EXPECT_TRUE(r.buffer.IsNull());
    }
    net::WaitReadResult r = co_await pc->WaitReadFrom();
    EXPECT_TRUE(r.err.IsNil());
    EXPECT_EQ(Str(r.Data()), "ok");
    // On success the buffer belongs to the caller, who must release it for the final count to
    // match.
    r.buffer.Release();
    IoResult w = co_await pc->WriteTo(core::test::Bytes("back"), from);
    // The result counts plaintext bytes, though 16 + 4 + 16 go out on the wire.
    EXPECT_EQ(w.n, 4u);
    auto sent = up->Sent();
    EXPECT_EQ(sent.size(), 1u);
    Bytes out(64);
    auto back = Unpack(out, core::test::Bytes(sent.at(0).bytes), *c);
    EXPECT_EQ(Str(*back), "back");
  }());
  EXPECT_EQ(pool::DefaultAllocator().Outstanding(), before);
}

}  // namespace
}  // namespace core::transport::shadowsocks::shadowaead
