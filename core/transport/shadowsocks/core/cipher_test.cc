/*
 * Exercises the path from a cipher name and a password or key to a Cipher: key derivation against
 * known digests, lookup by name, the size check of given keys, and a message sent through a
 * wrapped pair of in-memory connections. The Cipher interface offers just the two wraps, so the
 * tests reach keys and sizes by casting the result to its concrete class. The tests share no state
 * and need no order.
 */
#include "core/transport/shadowsocks/core/cipher.h"

#include <gtest/gtest.h>

#include "core/testing/bytes.h"
#include "core/testing/memory_conn.h"

namespace core::transport::shadowsocks {
namespace {

using Bytes = std::vector<uint8_t>;

using core::test::Hex;

TEST(KdfTest, KnownAnswers) {
  // MD5("foobar"), then MD5(that + "foobar").
  const Bytes two = Hex("3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf");
  EXPECT_EQ(Kdf("foobar", 16), Bytes(two.begin(), two.begin() + 16));
  // 24 bytes are the whole first digest and the first half of the second (16 + 8).
  EXPECT_EQ(Kdf("foobar", 24), Bytes(two.begin(), two.begin() + 24));
  EXPECT_EQ(Kdf("foobar", 32), two);
  // An empty password still gives a full-length key; its first digest is MD5 of no input.
  EXPECT_EQ(Kdf("", 32), Hex("d41d8cd98f00b204e9800998ecf8427e59adb24ef3cdbe0297f05b395827453f"));
  EXPECT_TRUE(Kdf("foobar", 0).empty());
}

TEST(PickCipherTest, NamesAliasesAndFamilies) {
  struct Case {
    std::string name;
    std::string kind;  // "aead", "stream", "dummy" or the error
    // Both sizes stay 0 in the dummy and unsupported rows, whose branches do not read them.
    size_t key = 0;    // key size
    size_t salt_or_iv = 0;
  } cases[] = {
      {"aes-128-gcm", "aead", 16, 16},
      {"AES-128-GCM", "aead", 16, 16},
      {"aead_aes_128_gcm", "aead", 16, 16},
      {"aes-192-gcm", "aead", 24, 24},
      {"AEAD_AES_256_GCM", "aead", 32, 32},
      {"chacha20-ietf-poly1305", "aead", 32, 32},
      {"xchacha20-ietf-poly1305", "aead", 32, 32},
      {"chacha20-ietf", "stream", 32, 12},
      {"chacha20", "stream", 32, 8},
      {"xchacha20", "stream", 32, 24},
      {"rc4-md5", "stream", 16, 16},
      {"aes-192-ctr", "stream", 24, 16},
      {"aes-256-cfb", "stream", 32, 16},
      {"dummy", "dummy"},
      {"DUMMY", "dummy"},
      {"none", "cipher not supported"},
      {"aes-128-ofb", "cipher not supported"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CipherPtr> r = PickCipher(c.name, {}, "password");
    // A supported name that fails lands here as well and is caught, because its kind ("aead", say)
    // is then compared with the error message.
    if (!r.ok()) {
      EXPECT_EQ(r.error().Message(), c.kind);
      EXPECT_TRUE(r.error().Is(ErrCipherNotSupported));
      continue;
    }
    if (c.kind == "aead") {
      auto* a = dynamic_cast<const AeadCipher*>(r->get());
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->Key, Kdf("password", c.key));
      EXPECT_EQ(a->KeySize(), c.key);
      EXPECT_EQ(a->SaltSize(), c.salt_or_iv);
    } else if (c.kind == "stream") {
      auto* s = dynamic_cast<const StreamCipher*>(r->get());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->Key.size(), c.key);
      EXPECT_EQ(s->IVSize(), c.salt_or_iv);
    } else {
      EXPECT_NE(dynamic_cast<const Dummy*>(r->get()), nullptr);
    }
  }
}

TEST(PickCipherTest, GivenKeys) {
  // 16 bytes against the 32 this method needs; the message names the needed size, not the given
  // one.
  Result<CipherPtr> wrong = PickCipher("aes-256-cfb", Bytes(16, 1), "ignored");
  EXPECT_EQ(wrong.error().Message(), "key size error: need 32 bytes");
  EXPECT_EQ(PickCipher("aes-128-gcm", Bytes(32, 1), "").error().Message(), "key size error: need 16 bytes");
  Result<CipherPtr> right = PickCipher("aes-256-cfb", Bytes(32, 1), "ignored");
  ASSERT_TRUE(right.ok());
  // The given key is kept unchanged, and the password plays no part in it.
  EXPECT_EQ(dynamic_cast<const StreamCipher*>(right->get())->Key, Bytes(32, 1));
  // An empty password is a password too.
  Result<CipherPtr> empty = PickCipher("chacha20-ietf-poly1305", {}, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(dynamic_cast<const AeadCipher*>(empty->get())->Key, Kdf("", 32));
}

TEST(PickCipherTest, WrapsConnections) {
  BlockOn([]() -> Task<void> {
    auto [a, b] = test::MemoryConnPair(co_await asio::this_coro::executor);
    Result<CipherPtr> dummy = PickCipher("dummy", {}, "");
    // The pass-through adds no layer, so the very same pointer comes back.
    EXPECT_EQ((*dummy)->StreamConn(a), a);
    Result<CipherPtr> c = PickCipher("aes-128-gcm", {}, "pw");
    net::ConnPtr wa = (*c)->StreamConn(a);
    net::ConnPtr wb = (*c)->StreamConn(b);
    EXPECT_NE(wa, a);
    const std::string msg = "through the cipher";
    (void)co_await wa->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));  // checked below
    std::string got(msg.size(), '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(got.data());
    IoResult r = co_await wb->Read(std::span(p, got.size()));
    // One Read has to deliver the entire message: after a short read the cut string would differ
    // from msg.
    EXPECT_EQ(got.substr(0, r.n), msg);
  }());
}

}  // namespace
}  // namespace core::transport::shadowsocks
