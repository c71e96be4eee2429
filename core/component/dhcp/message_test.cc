/*
 * Checks the two message functions on byte vectors, with no socket involved. The DISCOVER test
 * looks at the bytes BuildDiscover writes at fixed offsets. The reply test feeds ParseReply
 * messages put together by ServerReply, which lays out the header without using the builder.
 */
#include "core/component/dhcp/message.h"

#include <gtest/gtest.h>

namespace core::dhcp {
namespace {

const std::vector<uint8_t> kHw = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// A reply as a server builds it: BOOTREPLY, the cookie, then options.
std::vector<uint8_t> ServerReply(uint8_t op, uint32_t xid, std::vector<uint8_t> options, bool cookie = true) {
  // Bytes not set below stay zero; the parser reads just the op, the transaction ID and what
  // follows byte 235.
  std::vector<uint8_t> m(236, 0);
  m[0] = op;
  m[4] = uint8_t(xid >> 24), m[5] = uint8_t(xid >> 16), m[6] = uint8_t(xid >> 8), m[7] = uint8_t(xid);
  if (cookie) m.insert(m.end(), {99, 130, 83, 99});
  m.insert(m.end(), options.begin(), options.end());
  return m;
}

TEST(DhcpDiscover, FieldsAndOptions) {
  // The four ID bytes all differ, so a wrong byte order would show.
  Result<std::vector<uint8_t>> d = BuildDiscover(kHw, 0xA1B2C3D4);
  ASSERT_TRUE(d.ok());
  const std::vector<uint8_t>& m = *d;
  ASSERT_EQ(m.size(), 300u);
  EXPECT_EQ(m[0], 1);  // BOOTREQUEST
  EXPECT_EQ(m[1], 1);  // Ethernet
  EXPECT_EQ(m[2], 6);
  EXPECT_EQ((std::vector<uint8_t>(m.begin() + 4, m.begin() + 8)), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(m[10], 0x80) << "broadcast flag";
  EXPECT_EQ((std::vector<uint8_t>(m.begin() + 28, m.begin() + 34)), kHw);
  EXPECT_EQ((std::vector<uint8_t>(m.begin() + 236, m.begin() + 240)), (std::vector<uint8_t>{99, 130, 83, 99}));
  const std::vector<uint8_t> options = {53, 1, 1, 55, 4, 1, 3, 15, 6, 255};
  EXPECT_EQ((std::vector<uint8_t>(m.begin() + 240, m.begin() + 250)), options);
  for (size_t i = 12; i < 28; i++) EXPECT_EQ(m[i], 0) << "addresses unset, byte " << i;

  // Lengths 0 and 17 lie just outside the accepted range of 1 to 16.
  EXPECT_FALSE(BuildDiscover({}, 1).ok());
  EXPECT_FALSE(BuildDiscover(std::vector<uint8_t>(17, 1), 1).ok());
}

TEST(DhcpReply, Table) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    bool ok;
    uint8_t type = 0;
    std::vector<IPAddr> dns = {};
  };
  const IPAddr a = IPAddr::V4(10, 0, 0, 53), b = IPAddr::V4(10, 0, 0, 54);
  // In the first row option 6 has length 8 and gives two addresses of four bytes. In "option past
  // the end" the length says 8 but two bytes follow. After code 255 the bytes 6, 3, 1 would be a
  // cut-off option if they were read.
  const std::vector<Case> cases = {
      {"offer with two servers", ServerReply(2, 7, {53, 1, 2, 6, 8, 10, 0, 0, 53, 10, 0, 0, 54, 255}), true, 2, {a, b}},
      {"pads, no end", ServerReply(2, 7, {0, 0, 53, 1, 2, 6, 4, 10, 0, 0, 53}), true, 2, {a}},
      {"repeated option joined", ServerReply(2, 7, {6, 4, 10, 0, 0, 53, 6, 4, 10, 0, 0, 54, 53, 1, 5}), true, 5, {a, b}},
      {"offer without servers", ServerReply(2, 7, {53, 1, 2, 255}), true, 2, {}},
      {"options after end ignored", ServerReply(2, 7, {53, 1, 2, 255, 6, 3, 1}), true, 2, {}},
      {"a request", ServerReply(1, 7, {53, 1, 2}), false},
      {"no cookie", ServerReply(2, 7, {}, false), false},
      {"option past the end", ServerReply(2, 7, {53, 1, 2, 6, 8, 10, 0}), false},
      {"length byte missing", ServerReply(2, 7, {53}), false},
      {"server list not whole addresses", ServerReply(2, 7, {6, 3, 10, 0, 0}), false},
      {"short", std::vector<uint8_t>(100, 0), false},
  };
  for (const Case& c : cases) {
    Result<Reply> r = ParseReply(c.wire);
    ASSERT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().Message());
    if (!r.ok()) continue;
    EXPECT_EQ(r->xid, 7u) << c.name;
    EXPECT_EQ(r->type, c.type) << c.name;
    EXPECT_EQ(r->dns, c.dns) << c.name;
  }
}

}  // namespace
}  // namespace core::dhcp
