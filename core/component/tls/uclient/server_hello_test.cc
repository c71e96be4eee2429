// ServerHello framing: fields read in place, every truncation refused with
// decode_error, a repeated extension with illegal_parameter.
#include "core/component/tls/uclient/server_hello.h"

#include <gtest/gtest.h>

#include "core/component/tls/uclient/client_hello.h"
#include "core/component/tls/uclient/wire.h"

namespace core::tls::uclient {
namespace {

// A ServerHello body: session ID of sid_len bytes, then the given
// extensions (type and body); with_exts false leaves the block out.
std::vector<uint8_t> Body(size_t sid_len, const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& exts,
                          bool with_exts = true) {
  std::vector<uint8_t> b;
  ByteWriter w(b);
  w.U16(0x0303);
  for (int i = 0; i < 32; i++) w.U8(static_cast<uint8_t>(0x40 + i));
  w.U8(static_cast<uint8_t>(sid_len));
  for (size_t i = 0; i < sid_len; i++) w.U8(0xEE);
  w.U16(0xC02B);
  w.U8(0);
  if (!with_exts) return b;
  size_t l = w.Begin(2);
  for (const auto& [type, data] : exts) {
    w.U16(type);
    size_t d = w.Begin(2);
    w.Bytes(data);
    w.End(d);
  }
  w.End(l);
  return b;
}

TEST(ServerHello, FieldsViewTheInput) {
  const std::vector<uint8_t> b = Body(32, {{kExtSupportedVersions, {0x03, 0x04}}, {kExtRenegotiationInfo, {0}}});
  uint8_t alert = 0;
  auto sh = ParseServerHello(b, alert);
  ASSERT_TRUE(sh.ok()) << sh.error().Message();
  EXPECT_EQ(sh->Vers, 0x0303);
  ASSERT_EQ(sh->Random.size(), 32u);
  EXPECT_EQ(sh->Random.data(), b.data() + 2);
  EXPECT_EQ(sh->Random[31], 0x40 + 31);
  EXPECT_EQ(sh->SessionId.size(), 32u);
  EXPECT_EQ(sh->CipherSuite, 0xC02B);
  EXPECT_EQ(sh->CompressionMethod, 0);
  ASSERT_EQ(sh->Extensions.size(), 2u);
  EXPECT_EQ(sh->Extensions[0].Type, kExtSupportedVersions);
  EXPECT_EQ(sh->Extensions[0].Data.size(), 2u);
  EXPECT_EQ(sh->Extensions[1].Type, kExtRenegotiationInfo);
  EXPECT_EQ(sh->Extensions[1].Data.data(), b.data() + b.size() - 1);

  // An old server sends no extension block at all.
  auto bare = ParseServerHello(Body(0, {}, false), alert);
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->SessionId.empty());
  EXPECT_TRUE(bare->Extensions.empty());
}

TEST(ServerHello, MalformedInputRefused) {
  const std::vector<uint8_t> good = Body(8, {{kExtKeyShare, {0, 0x1D, 0, 1, 9}}, {kExtExtendedMasterSecret, {}}});
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<uint8_t> long_sid = good;
  long_sid[34] = 200;  // claims more than there is
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    uint8_t alert;
    std::string want;
  } cases[] = {
      {"trailing byte", trailing, 50, "tls: malformed ServerHello"},
      {"session ID past the end", long_sid, 50, "tls: malformed ServerHello"},
      {"duplicate extension", Body(0, {{kExtALPN, {}}, {kExtServerName, {}}, {kExtALPN, {}}}), 47,
       "tls: duplicate extension in ServerHello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t alert = 0;
    auto sh = ParseServerHello(c.body, alert);
    ASSERT_FALSE(sh.ok());
    EXPECT_EQ(sh.error().Message(), c.want);
    EXPECT_EQ(alert, c.alert);
  }
  // Every cut short of the whole is a decode error, except the one that
  // drops the extension block exactly (a legal extensionless hello).
  const size_t fixed_end = 2 + 32 + 1 + 8 + 2 + 1;
  for (size_t cut = 0; cut < good.size(); cut++) {
    SCOPED_TRACE(cut);
    uint8_t alert = 0;
    auto sh = ParseServerHello(std::span(good).first(cut), alert);
    EXPECT_EQ(sh.ok(), cut == fixed_end);
    EXPECT_EQ(alert, 50);
  }
}

}  // namespace
}  // namespace core::tls::uclient
