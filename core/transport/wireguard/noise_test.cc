// The handshake and transport messages against an independent builder
// (tests/fixtures/wireguard/noise_oracle.py: hashlib's BLAKE2s and
// python3-cryptography's X25519 and ChaCha20-Poly1305), the cookie exchange,
// and the replay window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/bytes.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/transport/wireguard/noise.h"
#include "core/transport/wireguard/replay.h"
#include "test_paths.h"

namespace core::transport::wireguard {
namespace {

using test::Hex;

// Distinct, repeatable keys: starts of 1, 33, 65 and 97 give byte runs that do not overlap.
Key KeyCounting(uint8_t from) {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(from + i);
  return k;
}

std::string ToHex(Bytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// One full set of handshake inputs, given both to our code and to the oracle. The ephemeral keys,
// indices and time are fixed because the messages can only be compared byte for byte when nothing
// is random. The all-zero psk is the case without a preshared key.
struct Vector {
  Key i_static = KeyCounting(1), r_static = KeyCounting(33), i_ephemeral = KeyCounting(65),
      r_ephemeral = KeyCounting(97);
  Key psk{};
  int64_t seconds = 1'700'000'000;
  uint32_t nanos = 123'456'789;
  uint32_t i_index = 0x11223344, r_index = 0x55667788;
  std::string payload_hex = "450000140000000040110000c0a80001c0a80002aabb";  // 22 bytes: padded to 32
};

// Passes the vector as command-line arguments and reads back whitespace-separated pairs of name
// and hex. A failing exit code is reported with the script's output but does not stop the test
// here; the caller's check of the entry count does.
std::map<std::string, std::vector<uint8_t>> RunOracle(const Vector& v) {
  std::ostringstream cmd;
  cmd << "python3 '" SOURCE_ROOT "/tests/fixtures/wireguard/noise_oracle.py' " << ToHex(v.i_static) << ' '
      << ToHex(v.r_static) << ' ' << ToHex(v.i_ephemeral) << ' ' << ToHex(v.r_ephemeral) << ' ' << ToHex(v.psk)
      << ' ' << v.seconds << ' ' << v.nanos << ' ' << v.i_index << ' ' << v.r_index << ' ' << v.payload_hex;
  const auto r = test::RunCommand(cmd.str());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::map<std::string, std::vector<uint8_t>> out;
  std::istringstream in(r.out);
  std::string name, hex;
  while (in >> name >> hex) out[name] = Hex(hex);
  return out;
}

// Views v without copying, so v must outlive the span.
template <size_t N>
std::span<const uint8_t, N> Fixed(const std::vector<uint8_t>& v) {
  EXPECT_EQ(v.size(), N);
  return std::span<const uint8_t, N>(v.data(), N);
}

// The parameter says whether a non-zero preshared key is used.
class NoiseOracle : public ::testing::TestWithParam<bool> {};

TEST_P(NoiseOracle, MessagesMatchByteForByteAndEachSideAcceptsTheOther) {
  REQUIRE_PEER("python3");
  Vector v;
  if (GetParam()) v.psk = KeyCounting(200);
  auto want = RunOracle(v);
  // Stops here if an entry is absent, since operator[] below would quietly add an empty one.
  ASSERT_EQ(want.size(), 7u);
  const Key i_public = PublicKey(v.i_static), r_public = PublicKey(v.r_static);
  ASSERT_EQ(std::vector<uint8_t>(i_public.begin(), i_public.end()), want["initiator_public"]);
  ASSERT_EQ(std::vector<uint8_t>(r_public.begin(), r_public.end()), want["responder_public"]);
  // 123,456,789 nanoseconds make the last four timestamp bytes 07 5b cd 15.
  const Timestamp ts =
      Tai64n(TimeSource::WallTime(std::chrono::seconds(v.seconds)) + std::chrono::nanoseconds(v.nanos));

  // Initiation: ours equals the oracle's.
  std::array<uint8_t, kInitiationSize> init{};
  HandshakeState initiator;
  CreateInitiation(init, initiator, v.i_static, i_public, r_public, v.i_ephemeral, v.i_index, ts);
  WriteMac1(init, Mac1Key(r_public));
  // Compares all 148 bytes, so mac2 must be zero on both sides.
  EXPECT_EQ(std::vector<uint8_t>(init.begin(), init.end()), want["initiation"]);

  // The responder takes the oracle's initiation.
  const auto& their_init = want["initiation"];
  ASSERT_TRUE(CheckMac1(their_init, Mac1Key(r_public)));
  HandshakeState responder;
  // Reading the oracle's bytes and not our own keeps a mistake shared by Create and Consume from
  // cancelling itself out.
  ASSERT_TRUE(ConsumeInitiation(Fixed<kInitiationSize>(their_init), responder, v.r_static, r_public));
  EXPECT_EQ(responder.remote_static, i_public);
  EXPECT_EQ(responder.timestamp, ts);
  EXPECT_EQ(responder.remote_index, v.i_index);

  // Response: ours equals the oracle's, and the initiator takes the oracle's.
  std::array<uint8_t, kResponseSize> resp{};
  // Goes on from the state ConsumeInitiation filled in, including the initiator's index to echo.
  CreateResponse(resp, responder, v.psk, v.r_ephemeral, v.r_index);
  WriteMac1(resp, Mac1Key(i_public));
  EXPECT_EQ(std::vector<uint8_t>(resp.begin(), resp.end()), want["response"]);
  ASSERT_TRUE(CheckMac1(want["response"], Mac1Key(i_public)));
  // initiator still holds the chain, hash and ephemeral key from CreateInitiation above.
  ASSERT_TRUE(ConsumeResponse(Fixed<kResponseSize>(want["response"]), initiator, v.i_static, v.psk));
  EXPECT_EQ(initiator.remote_index, v.r_index);

  // Both ends derive the oracle's transport keys.
  SessionKeys ik = DeriveKeys(initiator, true);
  SessionKeys rk = DeriveKeys(responder, false);
  EXPECT_EQ(std::vector<uint8_t>(ik.send.begin(), ik.send.end()), want["initiator_send"]);
  EXPECT_EQ(std::vector<uint8_t>(ik.receive.begin(), ik.receive.end()), want["initiator_receive"]);
  EXPECT_EQ(rk.receive, ik.send);
  EXPECT_EQ(rk.send, ik.receive);

  // The first transport message: sealed like the oracle's, and opened.
  const auto payload = Hex(v.payload_hex);
  const size_t padded = PaddedLength(payload.size(), 1420);
  ASSERT_EQ(padded, 32u);
  // 16 header, 32 padded packet and 16 tag bytes make 64; the ten bytes after the payload stay
  // zero as padding.
  std::vector<uint8_t> msg(kTransportHeaderSize + padded + kTagSize);
  std::memcpy(&msg[kTransportHeaderSize], payload.data(), payload.size());
  SealTransport(msg, ik.send, v.r_index, 0);
  EXPECT_EQ(msg, want["transport"]);
  // OpenTransport decrypts in place, so it works on a copy.
  auto theirs = want["transport"];
  ASSERT_TRUE(OpenTransport(theirs, rk.receive));
  EXPECT_EQ(std::vector<uint8_t>(theirs.begin() + kTransportHeaderSize,
                                 theirs.begin() + kTransportHeaderSize + payload.size()),
            payload);
}

INSTANTIATE_TEST_SUITE_P(PresharedKey, NoiseOracle, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithPsk" : "WithoutPsk"; });

// A message changed anywhere is refused by the step that reads it: mac1
// covers the whole message, and the AEADs hold even when mac1 is ignored.
TEST(Noise, AlteredMessagesAreRefused) {
  const Key is = KeyCounting(1), rs = KeyCounting(33), psk = KeyCounting(9);
  const Key ip = PublicKey(is), rp = PublicKey(rs);
  const Timestamp ts = Tai64n(TimeSource::WallTime(std::chrono::seconds(1'700'000'000)));
  std::array<uint8_t, kInitiationSize> init{};
  HandshakeState hi;
  CreateInitiation(init, hi, is, ip, rp, KeyCounting(65), 7, ts);
  WriteMac1(init, Mac1Key(rp));
  // The offsets hit the type, the first ephemeral byte, the start and middle of the sealed static
  // key, the start of the sealed timestamp and the last byte of its tag.
  for (size_t at : {0, 8, 40, 70, 88, 115}) {
    auto bad = init;
    bad[at] ^= 1;
    HandshakeState hr;
    EXPECT_FALSE(CheckMac1(bad, Mac1Key(rp))) << at;
    EXPECT_FALSE(ConsumeInitiation(bad, hr, rs, rp)) << at;
    EXPECT_TRUE(IsZero(hr.chain)) << "a refused step left state behind, offset " << at;
  }
  // To the wrong responder.
  HandshakeState other;
  // The message was built for rp; another key pair gives a different starting hash and a different
  // shared secret.
  EXPECT_FALSE(ConsumeInitiation(init, other, KeyCounting(150), PublicKey(KeyCounting(150))));

  HandshakeState hr;
  ASSERT_TRUE(ConsumeInitiation(init, hr, rs, rp));
  std::array<uint8_t, kResponseSize> resp{};
  CreateResponse(resp, hr, psk, KeyCounting(97), 8);
  WriteMac1(resp, Mac1Key(ip));
  const HandshakeState before = hi;
  // Type, first ephemeral byte, then the first and last byte of the tag over the empty payload.
  for (size_t at : {0, 12, 44, 59}) {
    auto bad = resp;
    bad[at] ^= 0x80;
    // A new copy for each offset, so one attempt cannot influence the next and hi stays usable for
    // the good response below.
    HandshakeState h = hi;
    EXPECT_FALSE(ConsumeResponse(bad, h, is, psk)) << at;
    EXPECT_EQ(h.chain, before.chain) << at;
  }
  HandshakeState wrong_psk = hi;
  // Nothing in the message is altered here; the preshared key alone makes the tag fail.
  EXPECT_FALSE(ConsumeResponse(resp, wrong_psk, is, KeyCounting(10)));
  EXPECT_TRUE(ConsumeResponse(resp, hi, is, psk));
}

TEST(Noise, CookieReplyCarriesTheCookieForTheSourceBoundToMac1) {
  const Key responder_public = PublicKey(KeyCounting(33));
  const Key cookie_key = CookieKey(responder_public);
  CookieGenerator gen;
  // Time is passed in, so the test can age the secret without sleeping.
  const auto now = TimeSource::MonoTime(std::chrono::hours(1));
  const std::vector<uint8_t> source = {127, 0, 0, 1, 0x1f, 0x90};
  MacValue mac1{};
  mac1.fill(0x42);
  std::array<uint8_t, kCookieReplySize> reply{};
  gen.CreateReply(reply, now, 0xabcdef01, mac1, source, cookie_key);
  EXPECT_EQ(reply[0], kMessageCookieReply);
  EXPECT_EQ(LoadLE32(&reply[4]), 0xabcdef01u);

  MacValue cookie{};
  ASSERT_TRUE(ConsumeCookieReply(reply, cookie_key, mac1, cookie));
  // The same time and source give the same secret, and so the same cookie that was sealed in the
  // reply.
  EXPECT_EQ(cookie, gen.Cookie(now, source));
  MacValue other_mac1 = mac1;
  other_mac1[0] ^= 1;
  // A refused reply must leave cookie unchanged, as the checks further down still compare against
  // it.
  EXPECT_FALSE(ConsumeCookieReply(reply, cookie_key, other_mac1, cookie));
  EXPECT_FALSE(ConsumeCookieReply(reply, CookieKey(PublicKey(KeyCounting(1))), mac1, cookie));

  // The cookie differs per source and changes with the secret after two minutes.
  EXPECT_NE(gen.Cookie(now, source), gen.Cookie(now, std::vector<uint8_t>{127, 0, 0, 2, 0x1f, 0x90}));
  // The secret dates from CreateReply at now. At 119 seconds it is still in use; the call at 121
  // replaces it, so these two lines cannot be swapped.
  EXPECT_EQ(gen.Cookie(now + std::chrono::seconds(119), source), cookie);
  EXPECT_NE(gen.Cookie(now + std::chrono::seconds(121), source), cookie);

  // mac2 made with the cookie checks under it and under no other.
  std::array<uint8_t, kInitiationSize> msg{};
  msg[0] = kMessageInitiation;
  WriteMac2(msg, cookie);
  EXPECT_TRUE(CheckMac2(msg, cookie));
  // Byte 5 is part of the sender index, inside the first 132 bytes that mac2 covers.
  msg[5] ^= 1;
  EXPECT_FALSE(CheckMac2(msg, cookie));
}

TEST(Noise, Tai64nOrdersByTime) {
  const auto t = TimeSource::WallTime(std::chrono::seconds(1'700'000'000));
  const Timestamp a = Tai64n(t);
  // 1,700,000,000 is 0x6553f100, and the offset of 10 turns the last byte into 0x0a.
  EXPECT_EQ(a, (Timestamp{0x40, 0, 0, 0, 0x65, 0x53, 0xf1, 0x0a, 0, 0, 0, 0}));
  EXPECT_TRUE(TimestampAfter(Tai64n(t + std::chrono::nanoseconds(1)), a));
  // The later second has zero nanoseconds, so this holds only if the seconds are compared first.
  EXPECT_TRUE(TimestampAfter(Tai64n(t + std::chrono::seconds(1)), Tai64n(t + std::chrono::nanoseconds(999'999'999))));
  EXPECT_FALSE(TimestampAfter(a, a));
}

TEST(Noise, PaddingToSixteenNotPastTheMtu) {
  // Covers the empty packet, exact multiples, the cut at the mtu (1415 gives 1420, not 1424), a
  // packet already over it, and mtu 0 as no limit.
  struct Case {
    size_t n, mtu, want;
  } cases[] = {{0, 1420, 0}, {1, 1420, 16}, {16, 1420, 16}, {17, 1420, 32}, {1415, 1420, 1420},
               {1420, 1420, 1420}, {1421, 1420, 1424}, {100, 0, 112}};
  for (const auto& c : cases) EXPECT_EQ(PaddedLength(c.n, c.mtu), c.want) << c.n << " mtu " << c.mtu;
}

TEST(ReplayFilter, WindowTable) {
  constexpr uint64_t kLimit = (~uint64_t{0}) - (1u << 13);
  // 127 blocks of 64 counters: 8128.
  constexpr uint64_t W = ReplayFilter::kWindowSize;
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  // At the edge, with W + 10 seen, counter 10 is exactly W behind and taken once, while 9 is one
  // too far. The jump to 10 * W passes more blocks than the ring has, so stale bits must not make
  // 10 * W - 1 look seen.
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"in order, then each again", {{0, true}, {1, true}, {2, true}, {0, false}, {1, false}, {2, false}}},
      {"out of order inside the window", {{5, true}, {3, true}, {4, true}, {3, false}, {6, true}, {0, true}}},
      {"edge of the window", {{W + 10, true}, {10, true}, {9, false}, {10, false}, {11, true}}},
      {"far jump clears the ring", {{1, true}, {10 * W, true}, {1, false}, {10 * W - 1, true}, {10 * W, false}}},
      {"block boundary", {{63, true}, {64, true}, {127, true}, {128, true}, {64, false}, {65, true}}},
      {"at and past the limit", {{kLimit - 1, true}, {kLimit, false}, {kLimit + 1, false}}},
  };
  for (const auto& [name, steps] : cases) {
    // A new filter for each case, so no counters carry over.
    ReplayFilter f;
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(f.ValidateCounter(steps[i].counter, kLimit), steps[i].accepted)
          << name << ", step " << i << " counter " << steps[i].counter;
    }
  }
  ReplayFilter f;
  ASSERT_TRUE(f.ValidateCounter(3, kLimit));
  // After a reset, a counter already used is accepted again, as new keys need.
  f.Reset();
  EXPECT_TRUE(f.ValidateCounter(3, kLimit));
}

}  // namespace
}  // namespace core::transport::wireguard
