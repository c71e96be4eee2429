#include "core/transport/shadowtls/shadowtls.h"

#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "core/common/runtime.h"
#include "core/testing/memory_conn.h"
#include "core/transport/shadowtls/conn.h"
#include "core/transport/shadowtls/frame.h"
#include "core/transport/shadowtls/hmac.h"

namespace core::transport::shadowtls {
namespace {

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

std::array<uint8_t, 20> OneShot(std::string_view key, std::span<const uint8_t> data) {
  std::array<uint8_t, 20> out{};
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

TEST(HmacSha1, RunningSumIsTheHmacOfEverythingWritten) {
  const std::string long_key(100, 'k');
  for (std::string_view key : {std::string_view(""), std::string_view("pw"), std::string_view(long_key)}) {
    SCOPED_TRACE(key.size());
    HmacSha1 h(key);
    std::vector<uint8_t> all;
    for (std::string_view piece : {"", "a", "hello world", "0123456789012345678901234567890123456789012345678901234567890123456789"}) {
      h.Write(B(piece));
      all.insert(all.end(), piece.begin(), piece.end());
      EXPECT_EQ(h.Sum(), OneShot(key, all));
    }
    HmacSha1 fork = h;  // a copy goes on alone
    fork.Write(B("x"));
    EXPECT_EQ(h.Sum(), OneShot(key, all));
  }
}

// A ClientHello-shaped message: type 1, length, version, random, 32-byte
// session ID, then some body.
std::vector<uint8_t> Hello() {
  std::vector<uint8_t> h = {1, 0, 0, 0, 3, 3};
  for (int i = 0; i < 32; i++) h.push_back(static_cast<uint8_t>(i));
  h.push_back(32);
  for (int i = 0; i < 32; i++) h.push_back(0);
  for (int i = 0; i < 40; i++) h.push_back(static_cast<uint8_t>(0x80 + i));
  h[3] = static_cast<uint8_t>(h.size() - 4);
  return h;
}

TEST(SessionID, GeneratedIdVerifiesOnlyWithThePasswordAndTheSameHello) {
  std::vector<uint8_t> hello = Hello();
  std::array<uint8_t, 32> sid{};
  ASSERT_FALSE(GenerateSessionID("secret")(hello, sid));
  std::copy(sid.begin(), sid.end(), hello.begin() + 39);
  EXPECT_TRUE(VerifySessionID(hello, "secret"));
  EXPECT_FALSE(VerifySessionID(hello, "other"));

  std::vector<uint8_t> changed = hello;
  changed.back() ^= 1;  // any byte of the hello counts
  EXPECT_FALSE(VerifySessionID(changed, "secret"));
  changed = hello;
  changed[39] ^= 1;  // so do the random bytes of the ID
  EXPECT_FALSE(VerifySessionID(changed, "secret"));

  // Two IDs differ in their random part.
  std::array<uint8_t, 32> again{};
  ASSERT_FALSE(GenerateSessionID("secret")(Hello(), again));
  EXPECT_NE(std::vector<uint8_t>(sid.begin(), sid.begin() + 28), std::vector<uint8_t>(again.begin(), again.begin() + 28));
  EXPECT_TRUE(GenerateSessionID("secret")(std::span<const uint8_t>(hello).first(60), again));  // too short
}

TEST(FrameReader, TakesWholeRecordsAndRejectsWhatIsNoRecord) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* error;  // nullptr: one record of the given payload
  } cases[] = {
      {{23, 3, 3, 0, 2, 'h', 'i'}, nullptr},
      {{22, 3, 1, 0, 0}, nullptr},
      {{24, 3, 3, 0, 0}, "shadowtls: unexpected record type 24"},
      {{23, 2, 3, 0, 0}, "shadowtls: not a TLS record"},
      {{23, 3, 3, 0x48, 0x01}, "shadowtls: record of 18433 bytes is too long"},
  };
  for (const Case& c : cases) {
    FrameReader r;
    // One byte at a time: nothing before the record is whole.
    for (size_t i = 0; i + 1 < c.bytes.size(); i++) {
      r.Append(std::span(c.bytes).subspan(i, 1));
      Result<std::optional<Frame>> f = r.Next();
      if (c.error && i + 1 >= kHeaderSize) break;
      ASSERT_TRUE(f.ok());
      EXPECT_FALSE(*f);
    }
    FrameReader whole;
    whole.Append(c.bytes);
    Result<std::optional<Frame>> f = whole.Next();
    if (c.error) {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(f.ok() && *f);
    EXPECT_EQ((*f)->Type, c.bytes[0]);
    EXPECT_EQ((*f)->Payload.size(), c.bytes.size() - kHeaderSize);
  }
}

// The version 3 data phase over an in-memory pair, with the server's side
// played by the frame functions: every record the client writes carries
// the "C" tag; the client reads "S"-tagged data, drops a record tagged as
// handshake traffic, and fails on a record that carries neither.
TEST(DataConnV3, TagsBothWaysAndDropsLateHandshakeRecords) {
  const std::array<uint8_t, 32> random{7, 7, 7};
  auto state = [&](std::string_view suffix) {
    HmacSha1 h("pw");
    h.Write(random);
    h.Write(suffix);
    return h;
  };
  HmacSha1 handshake("pw");
  handshake.Write(random);

  Error err = BlockOn([&]() -> Task<Error> {
    auto [client_end, server_end] = test::MemoryConnPair(co_await asio::this_coro::executor, {.max_read = 7});
    auto conn = std::make_shared<DataConn>(client_end, state("C"), state("S"), handshake, FrameReader());

    // Client to server: 40000 bytes in records of at most 16 KiB, each tagged.
    std::vector<uint8_t> up(40000);
    for (size_t i = 0; i < up.size(); i++) up[i] = static_cast<uint8_t>(i * 7);
    IoResult w = co_await conn->Write(up);
    if (w.err || w.n != up.size()) co_return Error::New("write failed");
    FrameReader in;
    HmacSha1 c = state("C");
    std::vector<uint8_t> got;
    while (got.size() < up.size()) {
      std::span<uint8_t> room = in.Space(4096);
      IoResult r = co_await server_end->Read(room);
      if (r.err) co_return r.err;
      in.Commit(r.n);
      for (;;) {
        Result<std::optional<Frame>> f = in.Next();
        if (!f.ok()) co_return f.error();
        if (!*f) break;
        if ((*f)->Payload.size() > kTagSize + kMaxWritePayload) co_return Error::New("record too long");
        if (!CheckTag(c, (*f)->Payload)) co_return Error::New("bad client tag");
        got.insert(got.end(), (*f)->Payload.begin() + kTagSize, (*f)->Payload.end());
      }
    }
    if (got != up) co_return Error::New("client data changed");

    // Server to client: data, a late handshake record, data, then garbage.
    HmacSha1 s = state("S"), hs = handshake;
    std::vector<uint8_t> wire;
    auto put = [&](std::string_view text, HmacSha1* data_state) {
      std::vector<uint8_t> payload;
      std::vector<uint8_t> body = B(text);
      if (data_state) {
        std::array<uint8_t, kTagSize> tag = NextTag(*data_state, body);
        payload.assign(tag.begin(), tag.end());
      } else {
        hs.Write(body);
        std::array<uint8_t, 20> sum = hs.Sum();
        payload.assign(sum.begin(), sum.begin() + kTagSize);
      }
      payload.insert(payload.end(), body.begin(), body.end());
      PutHeader(wire, kApplicationData, payload.size());
      wire.insert(wire.end(), payload.begin(), payload.end());
    };
    put("hello ", &s);
    put("ticket", nullptr);
    put("world", &s);
    PutHeader(wire, kApplicationData, 9);
    for (int i = 0; i < 9; i++) wire.push_back('z');
    (void)co_await server_end->Write(wire);

    std::string text;
    std::array<uint8_t, 64> buf{};
    Error end;
    while (!end) {
      IoResult r = co_await conn->Read(buf);
      text.append(reinterpret_cast<const char*>(buf.data()), r.n);
      end = r.err;
    }
    if (text != "hello world") co_return Error::New("read \"" + text + "\"");
    co_return end;
  }());
  EXPECT_EQ(err.Message(), "shadowtls: record authentication failed");
}

// Settings that fail before anything is sent; the connection stays open
// for the caller to close.
TEST(NewShadowTLS, RefusesBadSettingsWithoutIO) {
  struct Case {
    ShadowTLSOption option;
    std::string err;
  } cases[] = {
      {{"pw", "h", "abcd", "", false, 2}, "fingerprint string length error,need sha256 fingerprint"},
      {{"pw", "h", "", "", false, 7}, "shadowtls: unknown version 7"},
      {{"pw", "h", "", "", false, 0}, "shadowtls: unknown version 0"},
      {{"", "h", "", "chrome", false, 3}, "shadowtls: version 3 needs a password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::string got = BlockOn([&]() -> Task<std::string> {
      auto [client, server] = test::MemoryConnPair(co_await asio::this_coro::executor);
      Result<net::ConnPtr> r = co_await NewShadowTLS(Context::Background(), client, c.option);
      // Nothing reached the server: the end comes first.
      (void)client->CloseWrite();
      std::array<uint8_t, 16> buf{};
      IoResult peek = co_await server->Read(buf);
      (void)client->Close();  // teardown
      (void)server->Close();  // teardown
      if (peek.n != 0) co_return std::string("bytes were sent");
      co_return r.ok() ? std::string("no error") : r.error().Message();
    }());
    EXPECT_EQ(got, c.err);
  }
}

}  // namespace
}  // namespace core::transport::shadowtls
