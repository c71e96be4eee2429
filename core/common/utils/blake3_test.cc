#include "core/common/utils/blake3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace core::utils {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The inputs of the published test vectors: byte i is i % 251.
std::vector<uint8_t> Input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

constexpr std::array<uint8_t, 32> kKey = [] {
  std::array<uint8_t, 32> k{};
  const char* text = "whats the Elvish word for friend";
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(text[i]);
  return k;
}();
constexpr const char* kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

TEST(Blake3, EmptyInputHash) {
  EXPECT_EQ(Hex(Blake3Sum({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Every mode and several output lengths against b3sum, over the input sizes
// around block, chunk and tree boundaries and the sizes that hash four or
// eight chunks at a time (12289: eight, then four, then one), with the AVX2
// path and without it.
TEST(Blake3, MatchesB3sum) {
  REQUIRE_PEER("b3sum");
  std::vector<bool> avx2_modes = {false};
  if (detail::Blake3Avx2Available()) avx2_modes.push_back(true);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("blake3_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string key_file = (dir / "key").string();
  std::ofstream(key_file, std::ios::binary).write(reinterpret_cast<const char*>(kKey.data()), kKey.size());
  for (size_t n : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 3073, 4097, 8192, 8193, 12289, 102400}) {
    const std::vector<uint8_t> in = Input(n);
    const std::string file = (dir / ("in" + std::to_string(n))).string();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), in.size());
    for (size_t len : {32, 33, 64, 65, 131}) {
      struct Mode {
        const char* name;
        std::string args;
        Blake3 (*make)();
      };
      for (const Mode& m : std::vector<Mode>{{"plain", "", [] { return Blake3(); }},
                                             {"keyed", "--keyed < " + key_file, [] { return Blake3::Keyed(kKey); }},
                                             {"derive", "--derive-key '" + std::string(kContext) + "'",
                                              [] { return Blake3::DeriveKey(kContext); }}}) {
        test::CommandResult r =
            test::RunCommand("b3sum --no-names --num-threads 1 --length " + std::to_string(len) + " " + file + " " + m.args);
        ASSERT_EQ(r.exit_code, 0);
        for (bool avx2 : avx2_modes) {
          SCOPED_TRACE(std::string(m.name) + " n=" + std::to_string(n) + " len=" + std::to_string(len) +
                       " avx2=" + std::to_string(avx2));
          detail::Blake3UseAvx2(avx2);
          Blake3 h = m.make();
          h.Update(in);
          std::vector<uint8_t> out(len);
          h.Finalize(out);
          EXPECT_EQ(Hex(out) + "\n", r.out);
        }
        detail::Blake3UseAvx2(true);
      }
    }
  }
  std::filesystem::remove_all(dir);
}

// Input given in pieces hashes as if whole; Finalize leaves the state alone,
// and a longer output starts with the shorter one.
TEST(Blake3, PiecesFinalizeAndPrefix) {
  const std::vector<uint8_t> in = Input(5000);
  const std::array<uint8_t, 32> whole = Blake3Sum(in);
  for (size_t piece : {1, 7, 64, 100, 1024, 1500}) {
    Blake3 h;
    for (size_t i = 0; i < in.size(); i += piece) {
      h.Update(std::span(in).subspan(i, std::min(piece, in.size() - i)));
      (void)h.Sum();
    }
    EXPECT_EQ(h.Sum(), whole) << piece;
  }
  Blake3 h;
  h.Update(in);
  std::vector<uint8_t> longer(200);
  h.Finalize(longer);
  EXPECT_EQ(Hex(std::span(longer).first(32)), Hex(whole));
  std::vector<uint8_t> derived(64);
  Blake3DeriveKey(kContext, in, derived);
  Blake3 d = Blake3::DeriveKey(kContext);
  d.Update(in);
  EXPECT_EQ(Hex(derived).substr(0, 64), Hex(d.Sum()));
}

}  // namespace
}  // namespace core::utils
