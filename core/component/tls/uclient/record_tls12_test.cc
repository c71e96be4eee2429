// TLS 1.2 record protection: two ciphers with the same keys stand for the
// two ends. Every byte of a sealed record is covered, and CBC records with a
// valid MAC but broken padding are refused exactly like forged ones.
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "core/component/tls/uclient/record.h"
#include "core/component/tls/uclient/tls12.h"

namespace core::tls::uclient {
namespace {

// Random key material sized from the suite's own lengths, so AEAD suites get an empty MAC key and
// CBC suites an empty IV. Ciphers made from one Keys value share keys, but each keeps its own
// sequence counter.
struct Keys {
  std::vector<uint8_t> key, iv, mac;
  explicit Keys(const SuiteInfo12& s) : key(s.KeyLen), iv(s.FixedIVLen), mac(s.MacLen) {
    for (auto* v : {&key, &iv, &mac})
      if (!v->empty()) RAND_bytes(v->data(), static_cast<int>(v->size()));
  }
  std::unique_ptr<RecordCipher12> Cipher(const SuiteInfo12& s, bool etm) const {
    return std::make_unique<RecordCipher12>(s, key, iv, mac, etm);
  }
};

std::span<const uint8_t> Header(const std::vector<uint8_t>& rec) { return std::span(rec).first(kRecordHeader); }
// Takes a mutable record because Open decrypts in place; callers that need the bytes again pass a
// copy.
std::span<uint8_t> Payload(std::vector<uint8_t>& rec) { return std::span(rec).subspan(kRecordHeader); }

// Flips one bit in each byte the cipher must protect and expects every such record to be refused.
// The untouched record is opened first, so a reader that rejects everything cannot pass.
TEST(RecordTLS12, EveryByteOfARecordIsProtected) {
  const std::vector<uint8_t> plain = {'h', 'e', 'l', 'l', 'o', ' ', 't', 'l', 's', '1', '2'};
  // Three AEAD and three CBC suites; with both MAC orders for CBC that makes nine combinations.
  for (uint16_t id : {0xC02F, 0xC030, 0xCCA8, 0xC013, 0xC014, 0xC027}) {
    const SuiteInfo12& s = *TLS12Suite(id);
    for (bool etm : {false, true}) {
      if (etm && s.Kind != Protection::kCBC) continue;
      SCOPED_TRACE(std::to_string(id) + (etm ? " etm" : ""));
      Keys k(s);
      auto writer = k.Cipher(s, etm);
      std::vector<uint8_t> first, rec;
      // An empty record covers the zero-length path and moves the writer on, so the record under
      // test has a nonzero sequence number.
      ASSERT_TRUE(writer->Seal(kApplicationData, {}, first));  // sequence 0
      ASSERT_TRUE(writer->Seal(kApplicationData, plain, rec));  // sequence 1
      // A fresh reader takes the first record, then r.
      auto open = [&](std::vector<uint8_t> r) {
        auto reader = k.Cipher(s, etm);
        std::vector<uint8_t> f = first;
        // Opening the first record brings the new reader's counter to 1, the number rec was sealed
        // with.
        EXPECT_TRUE(reader->Open(Header(f), Payload(f)));
        auto got = reader->Open(Header(r), Payload(r));
        // A refusal is turned into a lone 0xFF byte, which differs from plain, so one comparison
        // covers both outcomes.
        return got ? std::vector<uint8_t>(got->begin(), got->end()) : std::vector<uint8_t>{0xFF};
      };
      ASSERT_EQ(open(rec), plain);
      for (size_t i = 0; i < rec.size(); i++) {
        if (i == 1 || i == 2 || i == 3 || i == 4) continue;  // version and length: framing, not the cipher
        std::vector<uint8_t> bad = rec;
        bad[i] ^= 0x80;
        EXPECT_EQ(open(bad), std::vector<uint8_t>{0xFF}) << "byte " << i;
      }
      // A record replayed at the wrong sequence number fails too.
      auto reader = k.Cipher(s, etm);
      std::vector<uint8_t> replay = rec;
      // This reader still expects sequence 0 while rec was sealed as 1. For GCM the explicit nonce
      // still matches, so only the sequence number in the additional data gives the mismatch away.
      EXPECT_FALSE(reader->Open(Header(replay), Payload(replay)));
    }
  }
}

// Builds a MAC-then-encrypt CBC record (sequence 0) with the padding given
// byte by byte, so tests can break the padding under a valid MAC.
std::vector<uint8_t> CbcRecord(const SuiteInfo12& s, const Keys& k, std::span<const uint8_t> data,
                               std::span<const uint8_t> mac_over, std::vector<uint8_t> padding) {
  // Same 13-byte layout as RecordCipher12::Mac, built separately so that the test does not lean on
  // the code it checks. The length is that of mac_over, the bytes the MAC really covers.
  uint8_t pre[13] = {0, 0, 0, 0, 0, 0, 0, 0, kApplicationData, 3, 3, static_cast<uint8_t>(mac_over.size() >> 8),
                     static_cast<uint8_t>(mac_over.size())};
  std::vector<uint8_t> mac_in(sizeof(pre) + mac_over.size());
  std::memcpy(mac_in.data(), pre, sizeof(pre));
  if (!mac_over.empty()) std::memcpy(mac_in.data() + sizeof(pre), mac_over.data(), mac_over.size());
  std::vector<uint8_t> mac(EVP_MAX_MD_SIZE);
  unsigned int ml = 0;
  HMAC(s.Mac(), k.mac.data(), static_cast<int>(k.mac.size()), mac_in.data(), mac_in.size(), mac.data(), &ml);
  mac.resize(ml);
  std::vector<uint8_t> pt(data.begin(), data.end());
  // The order is data, MAC, padding, and all three are encrypted together below.
  pt.insert(pt.end(), mac.begin(), mac.end());
  pt.insert(pt.end(), padding.begin(), padding.end());
  // Library padding is switched off below, so a partial block would stay behind in the context and
  // be missing from the record.
  EXPECT_EQ(pt.size() % 16, 0u);
  std::vector<uint8_t> rec = {kApplicationData, 3, 3, 0, 0};
  std::vector<uint8_t> iv(16);
  RAND_bytes(iv.data(), 16);
  rec.insert(rec.end(), iv.begin(), iv.end());
  std::vector<uint8_t> ct(pt.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, s.Cipher(), nullptr, k.key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, ct.data(), &len, pt.data(), static_cast<int>(pt.size()));
  EVP_CIPHER_CTX_free(ctx);
  rec.insert(rec.end(), ct.begin(), ct.begin() + len);
  size_t n = rec.size() - kRecordHeader;
  // The length can be filled in only now that IV and ciphertext are in place; it leaves out the
  // 5-byte header.
  rec[3] = static_cast<uint8_t>(n >> 8);
  rec[4] = static_cast<uint8_t>(n);
  return rec;
}

TEST(RecordTLS12, CbcPaddingAndMacChecks) {
  std::vector<uint8_t> data(27, 'x');
  for (uint16_t id : {0xC013, 0xC027}) {
    const SuiteInfo12& s = *TLS12Suite(id);
    SCOPED_TRACE(id);
    Keys k(s);
    // With 27 data bytes, a 20-byte MAC gives 47 and a fill of 1, while a 32-byte MAC gives 59 and
    // a fill of 5.
    const size_t fill = 16 - (data.size() + s.MacLen) % 16;  // padding bytes that make whole blocks
    auto pad = [](size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); };
    std::vector<uint8_t> wrong_middle = pad(fill + 16, static_cast<uint8_t>(fill + 15));
    // Changes a byte well before the last one, so the stated length stays valid and only the scan
    // over the padding can notice.
    wrong_middle[3] ^= 1;
    std::vector<uint8_t> other = data;
    other[0] ^= 1;
    // mac_over is what the MAC is computed on, and differs from the sent data only in the last
    // case. With a fill of 5, "one too small" sends five bytes of 3: the last four pass as
    // padding, the MAC is looked for one byte late, and the MAC check refuses the record.
    struct Case {
      const char* name;
      std::vector<uint8_t> mac_over;
      std::vector<uint8_t> padding;
      bool ok;
    } cases[] = {
        {"shortest padding", data, pad(fill, static_cast<uint8_t>(fill - 1)), true},
        {"one extra block of padding", data, pad(fill + 16, static_cast<uint8_t>(fill + 15)), true},
        {"a padding byte differs", data, wrong_middle, false},
        {"padding length one too small", data, pad(fill, static_cast<uint8_t>(fill - 2)), false},
        {"padding length past the MAC", data, pad(fill, 0xFF), false},
        {"MAC over other data", other, pad(fill, static_cast<uint8_t>(fill - 1)), false},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint8_t> rec = CbcRecord(s, k, data, c.mac_over, c.padding);
      // A new reader for each case, because CbcRecord computes its MAC for sequence 0.
      auto reader = k.Cipher(s, false);
      auto got = reader->Open(Header(rec), Payload(rec));
      ASSERT_EQ(got.has_value(), c.ok);
      if (c.ok) {
        // The four-iterator form compares lengths too, so leftover padding or MAC bytes would
        // fail.
        EXPECT_TRUE(std::equal(got->begin(), got->end(), data.begin(), data.end()));
      }
    }
  }
}

// Checks Prf12 against the library's own TLS PRF. With SHA-256 the three lengths take 1, 2 and 4
// blocks, with SHA-384 1, 1 and 3, so both cut and exact block ends are covered.
TEST(RecordTLS12, PrfMatchesOpenSSL) {
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha384()}) {
    for (size_t len : {size_t{12}, size_t{48}, size_t{104}}) {
      std::vector<uint8_t> secret(48), seed(64), want(len);
      RAND_bytes(secret.data(), 48);
      RAND_bytes(seed.data(), 64);
      EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
      EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
      std::string label = "key expansion";
      // Label and seed go in as one joined seed, the same concatenation Prf12 makes internally.
      std::vector<uint8_t> full(label.begin(), label.end());
      full.insert(full.end(), seed.begin(), seed.end());
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(EVP_MD_get0_name(md)), 0),
          OSSL_PARAM_construct_octet_string("secret", secret.data(), secret.size()),
          OSSL_PARAM_construct_octet_string("seed", full.data(), full.size()), OSSL_PARAM_construct_end()};
      ASSERT_EQ(EVP_KDF_derive(ctx, want.data(), want.size(), params), 1);
      EVP_KDF_CTX_free(ctx);
      EVP_KDF_free(kdf);
      EXPECT_EQ(Prf12(md, secret, label, seed, len), want);
    }
  }
}

}  // namespace
}  // namespace core::tls::uclient
