// Known-answer tests of the key schedule against RFC 8448 section 3
// ("Simple 1-RTT Handshake"). Inputs and expected values are copied from the
// RFC's trace.
#include <gtest/gtest.h>

#include <string>

#include "core/component/tls/uclient/crypto.h"

namespace core::tls::uclient {
namespace {

// Takes its argument by value because the spaces and newlines are erased from it in place. What is
// left is read two digits at a time: "49 af" becomes "49af" and then the bytes 0x49, 0xAF. A
// single digit left over at the end is dropped by the i + 1 bound.
std::vector<uint8_t> Hex(std::string s) {
  std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

const char* kClientPriv = "49 af 42 ba 7f 79 94 85 2d 71 3e f2 78 4b cb ca a7 91 1d e2 6a dc 56 42 cb 63 45 40 e7 ea 50 05";
const char* kClientPub = "99 38 1d e5 60 e4 bd 43 d2 3d 8e 43 5a 7d ba fe b3 c0 6e 51 c1 3c ae 4d 54 13 69 1e 52 9a af 2c";
const char* kServerPub = "c9 82 88 76 11 20 95 fe 66 76 2b db f7 c6 72 e1 56 d6 cc 25 3b 83 3d f1 dd 69 b1 b0 4e 75 1f 0f";
const char* kShared = "8b d4 05 4f b5 5b 9d 63 fd fb ac f9 f0 4b 9f 0d 35 e6 d6 3f 53 75 63 ef d4 62 72 90 0f 89 49 2d";
const char* kEarly = "33 ad 0a 1c 60 7e c0 3b 09 e6 cd 98 93 68 0c e2 10 ad f3 00 aa 1f 26 60 e1 b2 2e 10 f1 70 f9 2a";
const char* kDerived = "6f 26 15 a1 08 c7 02 c5 67 8f 54 fc 9d ba b6 97 16 c0 76 18 9c 48 25 0c eb ea c3 57 6c 36 11 ba";
const char* kHandshake = "1d c8 26 e9 36 06 aa 6f dc 0a ad c1 2f 74 1b 01 04 6a a6 b9 9f 69 1e d2 21 a9 f0 ca 04 3f be ac";
const char* kMasterDerived = "43 de 77 e0 c7 77 13 85 9a 94 4d b9 db 25 90 b5 31 90 a6 5b 3e e2 e4 f1 2d d7 a0 bb 7c e2 54 b4";
const char* kMaster = "18 df 06 84 3d 13 a0 8b f2 a4 49 84 4c 5f 8a 47 80 01 bc 4d 4c 62 79 84 d5 a4 1d a8 d0 40 29 19";

// Checks the key pair and the agreement apart from the schedule, since kShared is also an input of
// the next test. The ASSERTs stop the test before a failed Result is dereferenced.
TEST(KeySchedule, X25519SharedSecret) {
  auto key = X25519KeyFromPrivate(Hex(kClientPriv));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->Public, Hex(kClientPub));
  auto shared = KeyShareSecret(*key, Hex(kServerPub));
  ASSERT_TRUE(shared.ok()) << shared.error().Message();
  EXPECT_EQ(*shared, Hex(kShared));
}

// Each step takes the value computed by the step before, not the constant, so one wrong step also
// fails those after it. The first mismatch is the one to look at.
TEST(KeySchedule, SecretsChain) {
  const EVP_MD* md = EVP_sha256();
  auto early = HkdfExtract(md, {}, {});
  EXPECT_EQ(early, Hex(kEarly));
  // DeriveSecret takes a finished transcript hash rather than messages. The "derived" steps cover
  // no messages, hence the hash of empty input.
  auto derived = DeriveSecret(md, early, "derived", HashOf(md, {}));
  EXPECT_EQ(derived, Hex(kDerived));
  // The salt comes first and the keying material second. Swapping the derived secret and the
  // shared secret would give another handshake secret.
  auto hs = HkdfExtract(md, derived, Hex(kShared));
  EXPECT_EQ(hs, Hex(kHandshake));
  auto md2 = DeriveSecret(md, hs, "derived", HashOf(md, {}));
  EXPECT_EQ(md2, Hex(kMasterDerived));
  EXPECT_EQ(HkdfExtract(md, md2, {}), Hex(kMaster));
}

// Traffic secrets from the trace and the key, IV (and finished key) the RFC
// lists for each.
TEST(KeySchedule, TrafficKeys) {
  struct Case {
    const char* name;
    const char* secret;
    const char* key;
    const char* iv;
  } cases[] = {
      {"server handshake",
       "b6 7b 7d 69 0c c1 6c 4e 75 e5 42 13 cb 2d 37 b4 e9 c9 12 bc de d9 10 5d 42 be fd 59 d3 91 ad 38",
       "3f ce 51 60 09 c2 17 27 d0 f2 e4 e8 6e e4 03 bc", "5d 31 3e b2 67 12 76 ee 13 00 0b 30"},
      {"client handshake",
       "b3 ed db 12 6e 06 7f 35 a7 80 b3 ab f4 5e 2d 8f 3b 1a 95 07 38 f5 2e 96 00 74 6a 0e 27 a5 5a 21",
       "db fa a6 93 d1 76 2c 5b 66 6a f5 d9 50 25 8d 01", "5b d3 c7 1b 83 6e 0b 76 bb 73 26 5f"},
      {"server application",
       "a1 1a f9 f0 55 31 f8 56 ad 47 11 6b 45 a9 50 32 82 04 b4 f4 4b fb 6b 3a 4b 4f 1f 3f cb 63 16 43",
       "9f 02 28 3b 6c 9c 07 ef c2 6b b9 f2 ac 92 e3 56", "cf 78 2b 88 dd 83 54 9a ad f1 e9 84"},
  };
  const EVP_MD* md = EVP_sha256();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lengths are those of AES-128-GCM, a 16-byte key and a 12-byte IV, with an empty context.
    EXPECT_EQ(HkdfExpandLabel(md, Hex(c.secret), "key", {}, 16), Hex(c.key));
    EXPECT_EQ(HkdfExpandLabel(md, Hex(c.secret), "iv", {}, 12), Hex(c.iv));
  }
  // Relies on the server handshake secret staying the first row of the table.
  EXPECT_EQ(HkdfExpandLabel(md, Hex(cases[0].secret), "finished", {}, 32),
            Hex("00 8d 3b 66 f8 16 ea 55 9f 96 b5 37 e8 85 c3 1f c0 68 bf 49 2c 65 2f 01 f2 88 a1 d8 cd c1 9f c8"));
}

// A record sealed with one cipher opens with a second one holding the same
// secret, once, and not after a bit flip.
TEST(RecordCipher, SealOpenAndTamper) {
  for (uint16_t id : {0x1301, 0x1302, 0x1303}) {
    SCOPED_TRACE(id);
    const SuiteInfo* s = TLS13Suite(id);
    // The secret is as long as the suite's hash: 48 bytes for 0x1302, which uses SHA-384, and 32
    // for the other two.
    std::vector<uint8_t> secret(EVP_MD_get_size(s->Md()), 7);
    RecordCipher a, b, c;
    a.SetTrafficSecret(*s, secret);
    b.SetTrafficSecret(*s, secret);
    // The tampered copy needs a cipher of its own. TLS 1.3 nonces count records, so b has moved on
    // after its first Open and would refuse the copy whether or not a bit was flipped.
    c.SetTrafficSecret(*s, secret);
    // A record header used as associated data: type 23, version 3.3 and length 21, which is 5
    // bytes of data plus the 16-byte tag.
    uint8_t aad[5] = {23, 3, 3, 0, 21};
    std::vector<uint8_t> data = {'h', 'e', 'l', 'l', 'o'};
    uint8_t tag[16];
    ASSERT_TRUE(a.Seal(aad, data, tag));
    EXPECT_NE(data, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    // Must be taken before b opens the record, because Open decrypts data in place.
    auto copy = data;
    ASSERT_TRUE(b.Open(aad, data, tag));
    EXPECT_EQ(data, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    copy[0] ^= 1;
    EXPECT_FALSE(c.Open(aad, copy, tag));
  }
}

}  // namespace
}  // namespace core::tls::uclient
