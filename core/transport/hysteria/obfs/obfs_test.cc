#include "core/transport/hysteria/obfs/obfs.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

namespace core::transport::hysteria::obfs {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(HysteriaXPlus, LayoutIsSaltThenPayloadXorKeyedDigest) {
  auto x = NewXPlusObfuscator(Bytes("key"));
  // The sizes sit around the 32-byte keystream block, where whole-block and byte-by-byte
  // processing meet.
  for (size_t n : {0, 1, 31, 32, 33, 1200}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> in(n), out(n + 16);
    for (size_t i = 0; i < n; i++) in[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(x->Obfuscate(in, out), n + 16);
    // K = SHA-256("key" || salt), computed apart from the obfuscator.
    std::vector<uint8_t> hin = Bytes("key");
    // The salt is random, so it is read from the front of the output.
    hin.insert(hin.end(), out.begin(), out.begin() + 16);
    uint8_t k[32];
    SHA256(hin.data(), hin.size(), k);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(out[16 + i], in[i] ^ k[i % 32]) << i;
    // One byte of room to spare shows that the result is the payload length, not the buffer's; the
    // resize below drops it.
    std::vector<uint8_t> back(n + 1);
    EXPECT_EQ(x->Deobfuscate(out, back), n == 0 ? 0u : n);  // salt alone is no datagram
    back.resize(n);
    EXPECT_EQ(back, in);
  }
  EXPECT_EQ(x->Key, Bytes("key"));  // never changed by use
}

TEST(HysteriaXPlus, ShortInputsAndBuffers) {
  auto x = NewXPlusObfuscator(Bytes("k"));
  std::vector<uint8_t> out(64);
  EXPECT_EQ(x->Deobfuscate(std::vector<uint8_t>(16, 1), out), 0u);
  EXPECT_EQ(x->Deobfuscate(std::vector<uint8_t>(17, 1), out), 1u);
  EXPECT_EQ(x->Deobfuscate(std::vector<uint8_t>(20, 1), std::span<uint8_t>(out).first(3)), 0u);  // output too short
  // 10 payload bytes need 26 with the salt, so 25 is one too few.
  EXPECT_EQ(x->Obfuscate(std::vector<uint8_t>(10, 1), std::span<uint8_t>(out).first(25)), 0u);
}

TEST(HysteriaXPlus, EverySendHasAFreshSalt) {
  auto x = NewXPlusObfuscator(Bytes("key"));
  // With an all-zero payload the bytes after the salt are the keystream itself, so the second
  // comparison shows that it changed too.
  std::vector<uint8_t> in(64, 0), a(80), b(80);
  ASSERT_EQ(x->Obfuscate(in, a), 80u);
  ASSERT_EQ(x->Obfuscate(in, b), 80u);
  EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 16), std::vector<uint8_t>(b.begin(), b.begin() + 16));
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 16, a.end()), std::vector<uint8_t>(b.begin() + 16, b.end()));
}

TEST(HysteriaDummyObfuscator, CopiesWhatFits) {
  auto d = NewDummyObfuscator();
  std::vector<uint8_t> in = Bytes("hello"), out(3);
  EXPECT_EQ(d->Obfuscate(in, out), 3u);
  EXPECT_EQ(out, Bytes("hel"));
  EXPECT_EQ(d->Deobfuscate(in, out), 0u);  // would not fit
  std::vector<uint8_t> big(8);
  EXPECT_EQ(d->Deobfuscate(in, big), 5u);
  EXPECT_EQ(std::string(big.begin(), big.begin() + 5), "hello");
}

}  // namespace
}  // namespace core::transport::hysteria::obfs
