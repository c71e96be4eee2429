#include "core/transport/snell/snell.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/testing/bytes.h"
#include "core/testing/fake_clock.h"
#include "core/testing/loopback.h"
#include "core/testing/memory_conn.h"
#include "core/testing/script_conn.h"

namespace core::transport::snell {
namespace {

using namespace std::chrono_literals;

using test::Bytes;
using test::Hex;
using test::Str;

// RunOn on a context that may have run before.
void SnellRun(asio::io_context& io, Task<void> body) {
  io.restart();
  test::RunOn(io, std::move(body));
}

// Bytes as lower-case hex, for readable comparisons.
std::string SnellHex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// --- key derivation and the method objects ---

// Argon2id outputs computed with python3-nacl (crypto_pwhash_alg, opslimit 3,
// memlimit 8192, ARGON2ID13) for the salt 00 01 .. 0f.
TEST(SnellCipher, KDFMatchesIndependentArgon2id) {
  struct Case {
    std::string psk;
    std::string key;
  };
  const Case cases[] = {
      {"snell-psk", "18ffaea666426ac7dc406a552942040f0e3e8f7b5506cff2d344ddbe1ba70e5c"},
      {"", "6c9e0bd92173309dadef822b74e81b0ddfd63fc354b54f172bd56721a956f45a"},
  };
  std::array<uint8_t, 16> salt{};
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i);
  for (const Case& c : cases) {
    std::array<uint8_t, 32> key{};
    ASSERT_FALSE(snellKDF(Bytes(c.psk), salt, key));
    EXPECT_EQ(Hex(c.key), std::vector<uint8_t>(key.begin(), key.end())) << c.psk;
  }
}

// Version 1 seals with ChaCha20-Poly1305 under the whole 32-byte output,
// versions 2 and 3 with AES-128-GCM under its first 16 bytes.
TEST(SnellCipher, VersionPicksAEADAndKeyCut) {
  const std::string psk = "snell-psk";
  std::array<uint8_t, 16> salt{};
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> full = Hex("18ffaea666426ac7dc406a552942040f0e3e8f7b5506cff2d344ddbe1ba70e5c");
  struct Case {
    int version;
    size_t keySize;
    shadowaead::AEADPtr expect;
  };
  std::vector<Case> cases;
  cases.push_back({1, 32, shadowaead::NewChacha20Poly1305(full)});
  cases.push_back({2, 16, shadowaead::NewAESGCM(std::span(full).first(16))});
  cases.push_back({3, 16, shadowaead::NewAESGCM(std::span(full).first(16))});
  const std::string plain = "the same plaintext";
  for (Case& c : cases) {
    SCOPED_TRACE(c.version);
    shadowaead::CipherPtr cipher = CipherFor(Bytes(psk), c.version);
    EXPECT_EQ(cipher->KeySize(), c.keySize);
    EXPECT_EQ(cipher->SaltSize(), 16u);
    for (bool enc : {true, false}) {
      Result<shadowaead::AEADPtr> aead = enc ? cipher->Encrypter(salt) : cipher->Decrypter(salt);
      ASSERT_TRUE(aead.ok());
      std::array<uint8_t, 12> nonce{};
      std::vector<uint8_t> got(plain.size() + 16), want(plain.size() + 16);
      (*aead)->Seal(nonce.data(), Bytes(plain).data(), plain.size(), got.data());
      c.expect->Seal(nonce.data(), Bytes(plain).data(), plain.size(), want.data());
      EXPECT_EQ(got, want);
    }
  }
}

// --- headers ---

TEST(SnellHeader, RequestBytes) {
  asio::io_context io;
  struct Case {
    std::string host;
    uint16_t port;
    int version;
    std::string hex;
  };
  const Case cases[] = {
      {"a", 443, 3, "01010001" "61" "01bb"},
      {"a", 443, 2, "01050001" "61" "01bb"},
      {"a", 443, 1, "01010001" "61" "01bb"},
      {"::1", 53, 1, "01010003" "3a3a31" "0035"},  // an IPv6 destination as bare text
  };
  for (const Case& c : cases) {
    auto conn = test::ScriptConn::New(io.get_executor());
    Error err = Error::New("not run");
    SnellRun(io, [&]() -> Task<void> { err = co_await WriteHeader(*conn, c.host, c.port, c.version); }());
    EXPECT_FALSE(err) << err.Message();
    ASSERT_EQ(conn->WriteCalls().size(), 1u);  // one write
    const std::string w = conn->Written();
    EXPECT_EQ(SnellHex(Bytes(w)), c.hex);
  }
}

// A host that the length byte cannot hold is refused before anything is
// written.
TEST(SnellHeader, HostLengthBounds) {
  asio::io_context io;
  for (size_t len : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{1000}}) {
    SCOPED_TRACE(len);
    auto conn = test::ScriptConn::New(io.get_executor());
    const std::string host(len, 'h');
    Error err = Error::New("not run");
    SnellRun(io, [&]() -> Task<void> { err = co_await WriteHeader(*conn, host, 80, 1); }());
    if (len >= 1 && len <= 255) {
      EXPECT_FALSE(err);
      EXPECT_EQ(conn->Written().size(), 6 + len);
      EXPECT_EQ(static_cast<uint8_t>(conn->Written()[3]), len);
    } else {
      EXPECT_TRUE(err.Is(ErrHostLength));
      EXPECT_TRUE(conn->Written().empty());
    }
  }
}

TEST(SnellHeader, UDPHeaderOnlyForVersion3) {
  asio::io_context io;
  for (int version : {1, 2, 3}) {
    auto conn = test::ScriptConn::New(io.get_executor());
    Error err = Error::New("not run");
    SnellRun(io, [&]() -> Task<void> { err = co_await WriteUDPHeader(*conn, version); }());
    if (version < 3) {
      EXPECT_TRUE(err.Is(ErrUnsupportUDPVersion));
      EXPECT_EQ(err.Message(), "unsupport UDP version");
      EXPECT_TRUE(conn->Written().empty());
    } else {
      EXPECT_FALSE(err);
      EXPECT_EQ(conn->Written(), std::string("\x01\x06\x00", 3));
    }
  }
}

// --- the reply ---

TEST(SnellReply, DecoderTable) {
  struct Case {
    std::string in;
    std::string err;  // "" accepted
    size_t used;
  };
  const Case cases[] = {
      {std::string("\x00", 1), "", 1},
      {std::string("\x00" "data", 5), "", 1},  // what follows stays for the caller
      {std::string("\x02\x07\x03" "abc", 6), "server reported code: 7, message: abc", 6},
      {std::string("\x02\x07\x03" "abcdef", 9), "server reported code: 7, message: abc", 6},
      {std::string("\x02\xff\x00", 3), "server reported code: 255, message: ", 3},
      {std::string("\x01", 1), "command not support", 1},
      {std::string("\x05", 1), "command not support", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SnellHex(Bytes(c.in)));
    // Whole, and one byte at a time as the stream reader feeds it.
    for (bool bytewise : {false, true}) {
      ReplyDecoder d;
      size_t used = 0;
      while (!d.Done() && used < c.in.size()) {
        const size_t take = bytewise ? std::min<size_t>(1, d.Need()) : c.in.size() - used;
        ASSERT_GT(d.Need(), 0u);
        used += d.Feed(Bytes(c.in).subspan(used, take));
      }
      ASSERT_TRUE(d.Done());
      EXPECT_EQ(used, c.used);
      EXPECT_EQ(d.Need(), 0u);
      EXPECT_EQ(d.Err() ? d.Err().Message() : "", c.err);
    }
  }
  ReplyDecoder partial;
  EXPECT_EQ(partial.Feed(Bytes(std::string("\x02\x07\x03" "ab", 5))), 5u);
  EXPECT_FALSE(partial.Done());
  EXPECT_EQ(partial.Need(), 1u);
}

// A client Snell stream and the server's end of the AEAD stream, in memory.
struct SnellMemPair {
  SnellPtr client;
  std::shared_ptr<shadowaead::Conn> server;
  net::ConnPtr clientRaw, serverRaw;

  SnellMemPair(asio::io_context& io, int version, const std::string& psk = "psk", size_t max_read = 0) {
    auto [a, b] = test::MemoryConnPair(io.get_executor(), test::MemoryConnOptions{max_read});
    clientRaw = a;
    serverRaw = b;
    client = StreamConn(a, Bytes(psk), version);
    server = std::make_shared<shadowaead::Conn>(b, CipherFor(Bytes(psk), version));
  }
};

Task<Error> SnellServerWrite(shadowaead::Conn& s, std::string_view bytes) {
  IoResult r = co_await s.Write(Bytes(bytes));
  co_return r.err;
}

// The reply in one chunk with the data, in chunks of its own, or a byte per
// chunk; the first read gives the data or the server's error.
TEST(SnellReply, FirstReadOverTheStream) {
  struct Case {
    std::vector<std::string> chunks;
    std::string data;
    std::string err;
  };
  const Case cases[] = {
      {{std::string("\x00" "hello", 6)}, "hello", ""},
      {{std::string("\x00", 1), "hello"}, "hello", ""},
      {{"\x02", "\x07", "\x03", "a", "bc"}, "", "server reported code: 7, message: abc"},
      {{std::string("\x02\x07\x03" "abc", 6)}, "", "server reported code: 7, message: abc"},
      {{"\x09"}, "", "command not support"},
  };
  for (int version : {1, 2, 3}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(version);
      asio::io_context io;
      SnellMemPair pair(io, version, "psk", 3);
      IoResult r;
      std::string got;
      SnellRun(io, [&]() -> Task<void> {
        for (const std::string& chunk : c.chunks) {
          Error e = co_await SnellServerWrite(*pair.server, chunk);
          EXPECT_FALSE(e);
        }
        std::array<uint8_t, 64> buf{};
        r = co_await pair.client->Read(buf);
        got = Str(std::span(buf).first(r.n));
      }());
      EXPECT_EQ(got, c.data);
      EXPECT_EQ(r.err ? r.err.Message() : "", c.err);
      EXPECT_TRUE(pair.client->Reply());
    }
  }
}

// A reply cut by the read deadline is completed by the next read.
TEST(SnellReply, InterruptedReplyResumes) {
  asio::io_context io;
  SnellMemPair pair(io, 2);
  IoResult first, second;
  SnellRun(io, [&]() -> Task<void> {
    Error e = co_await SnellServerWrite(*pair.server, std::string("\x02\x07", 2));
    EXPECT_FALSE(e);
    (void)pair.client->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    std::array<uint8_t, 16> buf{};
    first = co_await pair.client->Read(buf);
    (void)pair.client->SetReadDeadline({});
    e = co_await SnellServerWrite(*pair.server, "\x03xyz");
    EXPECT_FALSE(e);
    second = co_await pair.client->Read(buf);
  }());
  EXPECT_TRUE(first.err.Is(ErrDeadlineExceeded)) << first.err.Message();
  EXPECT_EQ(second.err.Message(), "server reported code: 7, message: xyz");
}

// Empty writes send nothing; HalfClose sends one empty chunk and makes the
// next read take a new reply.
TEST(SnellStream, HalfCloseEndsTheRequest) {
  asio::io_context io;
  SnellMemPair pair(io, 2);
  SnellRun(io, [&]() -> Task<void> {
    Error e = co_await WriteHeader(*pair.client, "a", 1, 2);
    EXPECT_FALSE(e);
    IoResult w = co_await pair.client->Write({});
    EXPECT_FALSE(w.err);
    e = co_await SnellServerWrite(*pair.server, std::string("\x00" "one", 4));
    EXPECT_FALSE(e);
    std::array<uint8_t, 64> buf{};
    IoResult r = co_await pair.client->Read(buf);
    EXPECT_EQ(Str(std::span(buf).first(r.n)), "one");
    e = co_await HalfClose(*pair.client);
    EXPECT_FALSE(e);
    EXPECT_FALSE(pair.client->Reply());
    // The server sees the header, then the empty chunk (and nothing for the
    // empty write).
    r = co_await pair.server->Read(buf);
    EXPECT_EQ(r.n, 7u);
    r = co_await pair.server->Read(buf);
    EXPECT_TRUE(r.err.Is(shadowaead::ErrZeroChunk)) << r.err.Message();
    e = co_await SnellServerWrite(*pair.server, std::string("\x00" "two", 4));
    EXPECT_FALSE(e);
    r = co_await pair.client->Read(buf);
    EXPECT_EQ(Str(std::span(buf).first(r.n)), "two");
  }());
}

// --- datagrams ---

TEST(SnellUDP, PacketEncodingByTargetKind) {
  asio::io_context io;
  struct Case {
    socks5::Addr addr;
    std::string head;
  };
  const Case cases[] = {
      {socks5::ParseAddr("1.2.3.4:53"), "010004010203040035"},
      {socks5::ParseAddr("[2001:db8::1]:443"), "01000620010db800000000000000000000000101bb"},
      {socks5::ParseAddr("example.com:80"), "010b" "6578616d706c652e636f6d" "0050"},
  };
  for (const Case& c : cases) {
    auto conn = test::ScriptConn::New(io.get_executor());
    IoResult r;
    SnellRun(io, [&]() -> Task<void> { r = co_await WritePacket(*conn, c.addr, Bytes("xy")); }());
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, 2u);
    ASSERT_EQ(conn->WriteCalls().size(), 1u);
    EXPECT_EQ(SnellHex(Bytes(conn->Written())), c.head + "7879");
  }
}

// Payloads of 16384 bytes or more leave in pieces of 16383 to the same
// target; a failed write ends the call with what went out before it.
TEST(SnellUDP, LargePayloadsSplit) {
  asio::io_context io;
  const socks5::Addr addr = socks5::ParseAddr("1.2.3.4:53");
  constexpr size_t kHead = 9;
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {0, {0}}, {16383, {16383}}, {16384, {16383, 1}}, {20000, {16383, 3617}}, {40000, {16383, 16383, 7234}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string payload(c.size, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    auto conn = test::ScriptConn::New(io.get_executor());
    IoResult r;
    SnellRun(io, [&]() -> Task<void> { r = co_await WritePacket(*conn, addr, Bytes(payload)); }());
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, c.size);
    const std::vector<std::string> calls = conn->WriteCalls();
    ASSERT_EQ(calls.size(), c.pieces.size());
    std::string joined;
    for (size_t i = 0; i < calls.size(); ++i) {
      ASSERT_EQ(calls[i].size(), kHead + c.pieces[i]);
      EXPECT_EQ(calls[i].substr(0, kHead), std::string("\x01\x00\x04\x01\x02\x03\x04\x00\x35", kHead));
      joined += calls[i].substr(kHead);
    }
    EXPECT_EQ(joined, payload);
  }
  // The second piece fails: the first piece's bytes are reported.
  auto conn = test::ScriptConn::New(io.get_executor());
  conn->FailWritesAfter(kHead + 16383 + 5, ErrClosed);
  IoResult r;
  const std::string payload(20000, 'p');
  SnellRun(io, [&]() -> Task<void> { r = co_await WritePacket(*conn, addr, Bytes(payload)); }());
  EXPECT_TRUE(r.err.Is(ErrClosed));
  EXPECT_EQ(r.n, 16383u);
}

TEST(SnellUDP, ParsePacketTable) {
  struct Case {
    std::string hex;
    std::string err;
    std::string addr;
    std::string payload;
  };
  const Case cases[] = {
      {"", "insufficient UDP length", "", ""},
      {"0401020304", "insufficient UDP length", "", ""},  // 5 bytes starting with 4
      {"04010203040035", "", "1.2.3.4:53", ""},
      {"040102030400356869", "", "1.2.3.4:53", "hi"},
      {"06" "20010db8000000000000000000000001", "insufficient UDP length", "", ""},
      {"06" "20010db8000000000000000000000001" "01bb" "7a", "", "[2001:db8::1]:443", "z"},
      {"05010203040035", "ip version invalid", "", ""},
      {"00", "ip version invalid", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<uint8_t> in = Hex(c.hex);
    const ParsedPacket p = ParsePacket(in);
    EXPECT_EQ(p.err ? p.err.Message() : "", c.err);
    if (c.err.empty()) {
      EXPECT_EQ(p.addr.String(), c.addr);
      EXPECT_EQ(Str(p.payload), c.payload);
    }
  }
}

// Datagrams both ways over a stream: the first read takes the reply; a
// datagram longer than the reader's buffer is cut to it.
TEST(SnellUDP, PacketConnOverTheStream) {
  asio::io_context io;
  SnellMemPair pair(io, 3);
  auto pc = PacketConn(pair.client);
  SnellRun(io, [&]() -> Task<void> {
    Error e = co_await WriteUDPHeader(*pair.client, 3);
    EXPECT_FALSE(e);
    IoResult w = co_await pc->WriteTo(Bytes("ping"), net::Addr::Udp(*AddrPort::Parse("127.0.0.1:9")));
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.n, 4u);
    w = co_await pc->WriteTo(Bytes("x"), net::NewCustomAddr("custom", "no address", net::Addr()));
    EXPECT_TRUE(w.err.Is(ErrParseAddr));
    std::array<uint8_t, 64> buf{};
    IoResult r = co_await pair.server->Read(buf);
    EXPECT_EQ(SnellHex(std::span(buf).first(r.n)), "010600");
    r = co_await pair.server->Read(buf);
    EXPECT_EQ(SnellHex(std::span(buf).first(r.n)), "0100047f000001000970696e67");
    e = co_await SnellServerWrite(*pair.server, std::string("\x00", 1));
    EXPECT_FALSE(e);
    e = co_await SnellServerWrite(*pair.server, std::string("\x04\x7f\x00\x00\x01\x00\x09" "pong", 11));
    EXPECT_FALSE(e);
    e = co_await SnellServerWrite(*pair.server, std::string("\x06" "0123456789abcdef" "\x01\xbb" "long answer", 30));
    EXPECT_FALSE(e);
    e = co_await SnellServerWrite(*pair.server, std::string("\x04\x01\x02\x03\x04", 5));
    EXPECT_FALSE(e);
    net::PacketResult p = co_await pc->ReadFrom(buf);
    EXPECT_FALSE(p.err);
    EXPECT_EQ(Str(std::span(buf).first(p.n)), "pong");
    EXPECT_EQ(p.addr.String(), "127.0.0.1:9");
    std::array<uint8_t, 4> small{};
    p = co_await pc->ReadFrom(small);
    EXPECT_FALSE(p.err);
    EXPECT_EQ(Str(std::span(small).first(p.n)), "long");
    p = co_await pc->ReadFrom(buf);
    EXPECT_EQ(p.err.Message(), "insufficient UDP length");
  }());
}

// --- the version 2 pool ---

// Streams made by the factory over in-memory pairs; the test plays each
// server end.
struct SnellPoolFixture {
  asio::io_context io;
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  std::vector<std::shared_ptr<shadowaead::Conn>> servers;
  std::vector<net::ConnPtr> raws;  // the client ends' sockets
  std::shared_ptr<Pool> pool;

  SnellPoolFixture() {
    pool = NewPool(
        [this](ContextPtr) -> Task<Result<SnellPtr>> {
          auto [a, b] = test::MemoryConnPair(io.get_executor());
          raws.push_back(a);
          servers.push_back(std::make_shared<shadowaead::Conn>(b, CipherFor(Bytes("psk"), 2)));
          co_return StreamConn(a, Bytes("psk"), 2);
        },
        clock);
  }

  // One request on a pooled stream: the header, the server's reply and
  // answer, the answer read back, and the stream closed (back to the pool).
  // Returns the index of the server end that took it.
  int Request(const std::string& answer, std::string_view before = {}) {
    int server = -1;
    SnellRun(io, [&]() -> Task<void> {
      Result<net::ConnPtr> c = co_await pool->Get();
      EXPECT_TRUE(c.ok());
      if (!c.ok()) co_return;
      Error e = co_await WriteHeader(**c, "a", 80, 2);
      EXPECT_FALSE(e);
      server = static_cast<int>(servers.size()) - 1;
      // The server end that got the header is the stream's own.
      for (size_t i = 0; i < servers.size(); ++i) {
        if (raws[i] == (*c)->Upstream()->Upstream()->Upstream()) server = static_cast<int>(i);
      }
      if (!before.empty()) {
        e = co_await SnellServerWrite(*servers[server], before);
        EXPECT_FALSE(e);
      }
      IoResult end = co_await servers[server]->Write({});  // the previous request's end marker, when asked for
      (void)end;
      e = co_await SnellServerWrite(*servers[server], std::string("\x00", 1) + answer);
      EXPECT_FALSE(e);
      std::array<uint8_t, 256> buf{};
      IoResult r = co_await (*c)->Read(buf);
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(Str(std::span(buf).first(r.n)), answer);
      e = co_await (*c)->AsyncClose();
      EXPECT_FALSE(e);
    }());
    return server;
  }
};

TEST(SnellPool, ReusesAStreamWithinItsAge) {
  SnellPoolFixture f;
  EXPECT_EQ(f.Request("first"), 0);
  EXPECT_EQ(f.pool->Idle(), 1u);
  f.clock->Advance(15000ms);
  EXPECT_EQ(f.Request("second"), 0);  // the same stream
  EXPECT_EQ(f.servers.size(), 1u);
  f.clock->Advance(15001ms);
  EXPECT_EQ(f.Request("third"), 1);  // too old: a new stream
  EXPECT_EQ(f.servers.size(), 2u);
}

TEST(SnellPool, EleventhIdleStreamAndReleaseClose) {
  SnellPoolFixture f;
  std::vector<net::ConnPtr> lent;
  SnellRun(f.io, [&]() -> Task<void> {
    for (int i = 0; i < 11; ++i) {
      Result<net::ConnPtr> c = co_await f.pool->Get();
      EXPECT_TRUE(c.ok());
      lent.push_back(*c);
    }
    for (auto& c : lent) {
      Error e = co_await c->AsyncClose();
      EXPECT_FALSE(e);
    }
  }());
  EXPECT_EQ(f.pool->Idle(), 10u);
  // The 11th is closed: its server end reads EOF (the loans carried no
  // request, so no end marker went out); the idle ones stay open.
  std::vector<bool> eof(11);
  auto read_end = [&](size_t i) {
    SnellRun(f.io, [&]() -> Task<void> {
      std::array<uint8_t, 16> buf{};
      (void)f.servers[i]->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
      IoResult r = co_await f.servers[i]->Read(buf);
      eof[i] = r.err.Is(ErrEOF);
      if (!eof[i]) {
        EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded)) << r.err.Message();
      }
    }());
  };
  read_end(10);
  EXPECT_TRUE(eof[10]);
  read_end(0);
  EXPECT_FALSE(eof[0]);  // idle, open
  f.pool.reset();  // the owner lets go: idle streams are closed
  read_end(1);
  EXPECT_TRUE(eof[1]);
}

// On a reused stream, the previous request's end marker (and anything of
// its answer still unread) comes before the next reply: skipped.
TEST(SnellPool, ReusedStreamSkipsThePreviousEnd) {
  SnellPoolFixture f;
  EXPECT_EQ(f.Request("first"), 0);
  EXPECT_EQ(f.Request("second", "rest of the first answer"), 0);
  EXPECT_EQ(f.Request("third"), 0);
}

// The server's end marker after the reply is the end of the answer (EOF);
// CloseWrite sends the request's end, and Close then sends no second one.
TEST(SnellPool, EndMarkersBothWays) {
  SnellPoolFixture f;
  SnellRun(f.io, [&]() -> Task<void> {
    Result<net::ConnPtr> c = co_await f.pool->Get();
    EXPECT_TRUE(c.ok());
    auto& server = *f.servers[0];
    Error e = co_await WriteHeader(**c, "a", 80, 2);
    EXPECT_FALSE(e);
    EXPECT_TRUE((*c)->SupportsCloseWrite());
    EXPECT_FALSE((*c)->CloseWrite());
    std::array<uint8_t, 64> buf{};
    IoResult r = co_await server.Read(buf);
    EXPECT_EQ(r.n, 7u);
    r = co_await server.Read(buf);
    EXPECT_TRUE(r.err.Is(shadowaead::ErrZeroChunk));
    IoResult w = co_await (*c)->Write(Bytes("late"));
    EXPECT_TRUE(w.err.Is(ErrClosed));
    e = co_await SnellServerWrite(server, std::string("\x00" "answer", 7));
    EXPECT_FALSE(e);
    w = co_await server.Write({});
    EXPECT_FALSE(w.err);
    r = co_await (*c)->Read(buf);
    EXPECT_EQ(Str(std::span(buf).first(r.n)), "answer");
    r = co_await (*c)->Read(buf);
    EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
    e = co_await (*c)->AsyncClose();
    EXPECT_FALSE(e);
    // Nothing more on the wire: the next thing the server reads is the
    // next request's header.
    Result<net::ConnPtr> again = co_await f.pool->Get();
    EXPECT_TRUE(again.ok());
    e = co_await WriteHeader(**again, "b", 81, 2);
    EXPECT_FALSE(e);
    r = co_await server.Read(buf);
    EXPECT_EQ(SnellHex(std::span(buf).first(r.n)), "01050001620051");
    e = co_await SnellServerWrite(server, std::string("\x00" "next", 5));
    EXPECT_FALSE(e);
    r = co_await (*again)->Read(buf);
    EXPECT_EQ(Str(std::span(buf).first(r.n)), "next");
    (void)(*again)->Close();
  }());
  EXPECT_EQ(f.servers.size(), 1u);
}

// A request that failed, or that is closed with a read under way, closes
// its stream instead of pooling it.
TEST(SnellPool, FailedOrAbortedStreamsAreNotPooled) {
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused);
    SnellPoolFixture f;
    SnellRun(f.io, [&]() -> Task<void> {
      Result<net::ConnPtr> c = co_await f.pool->Get();
      EXPECT_TRUE(c.ok());
      Error e = co_await WriteHeader(**c, "a", 80, 2);
      EXPECT_FALSE(e);
      std::array<uint8_t, 64> buf{};
      if (refused) {
        e = co_await SnellServerWrite(*f.servers[0], std::string("\x02\x01\x02" "no", 5));
        EXPECT_FALSE(e);
        IoResult r = co_await (*c)->Read(buf);
        EXPECT_EQ(r.err.Message(), "server reported code: 1, message: no");
        e = co_await (*c)->AsyncClose();
      } else {
        // A read waits for an answer that never comes; Close ends it.
        auto ex = co_await asio::this_coro::executor;
        auto conn = *c;
        SpawnFn(ex, [conn]() -> Task<void> {
          std::array<uint8_t, 64> b{};
          IoResult r = co_await conn->Read(b);
          EXPECT_TRUE(r.err);
        });
        co_await Sleep(10ms);
        EXPECT_FALSE(conn->Close());
        co_await Sleep(10ms);
      }
    }());
    EXPECT_EQ(f.pool->Idle(), 0u);
  }
}

}  // namespace
}  // namespace core::transport::snell
