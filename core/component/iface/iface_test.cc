/*
 * Tests the interface table from its parts up to the real system. Mask lengths, table building and
 * address picking run on hand-made records alone. The lookup tests replace the enumeration with a
 * fake that counts its calls, so they can tell a cached answer from a fresh one. The last test
 * reads the machine's own loopback interface. The cache and its enumerator are process-wide, so
 * the fixture installs and removes the fake around each of its tests.
 */
#include "core/component/iface/iface.h"

#include <net/if.h>

#include <atomic>

#include <gtest/gtest.h>

namespace core::iface {
namespace {

// Cuts the bytes to the address's own width, BitLen() / 8: 4 for IPv4 and 16 for IPv6, the two
// sizes a RawAddr may hold.
std::vector<uint8_t> Bytes(const IPAddr& ip) {
  auto b = ip.Bytes();
  return {b.begin(), b.begin() + ip.BitLen() / 8};
}

RawAddr Raw(const char* ip, std::vector<uint8_t> mask) {
  return RawAddr{Bytes(IPAddr::ParseOrUnset(ip)), std::move(mask)};
}

// Masking an all-ones address leaves just the leading ones: 17 gives 255.255.128.0.
std::vector<uint8_t> Mask4(int bits) { return Bytes(IPAddr::V4(255, 255, 255, 255).Masked(bits)); }
std::vector<uint8_t> Mask6(int bits) { return Bytes(IPAddr::ParseOrUnset("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").Masked(bits)); }

TEST(MaskPrefixLen, Table) {
  struct Case {
    std::vector<uint8_t> mask;
    int want;
  } cases[] = {
      {Mask4(24), 24},           {Mask4(0), 0},   {Mask4(32), 32}, {Mask4(17), 17}, {Mask6(64), 64},
      {Mask6(128), 128},         {{255, 0, 255, 0}, 0},            {{255, 254, 1, 0}, 0},
      {{0xf0, 0x0f, 0, 0}, 0},   {{255, 255, 128, 0}, 17},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPrefixLen(c.mask), c.want) << testing::PrintToString(c.mask);
}

// A record that passes every interface filter, so a test can spoil one property and know which one
// caused the drop. The index is also the last byte of the hardware address, which ties the two
// together in the checks.
RawInterface Kept(std::string name, int index, std::vector<RawAddr> addrs) {
  RawInterface r;
  r.name = std::move(name);
  r.index = index;
  r.multicast = r.running = true;
  r.hardware_addr = {2, 0, 0, 0, 0, static_cast<uint8_t>(index)};
  r.addrs = std::move(addrs);
  return r;
}

TEST(BuildTable, FiltersInterfacesAndAddresses) {
  std::vector<RawInterface> raw;
  raw.push_back(Kept("eth0", 2,
                     {Raw("10.0.0.7", Mask4(24)), Raw("fe80::1", Mask6(64)), Raw("fd00::7", Mask6(64)),
                      // A mapped address with a 32-bit mask becomes plain IPv4.
                      Raw("::ffff:192.0.2.1", Mask4(28)),
                      // A mask wider than the address gives an invalid prefix.
                      Raw("192.0.2.9", Mask6(100))}));
  // Each of the next four records fails exactly one condition: multicast, running, not
  // point-to-point, readable addresses.
  RawInterface no_mcast = Kept("nomc", 3, {Raw("10.1.0.1", Mask4(8))});
  no_mcast.multicast = false;
  RawInterface down = Kept("down", 4, {});
  down.running = false;
  RawInterface p2p = Kept("ppp0", 5, {});
  p2p.point_to_point = true;
  RawInterface broken = Kept("broken", 6, {});
  broken.addrs_err = Error::New("no addresses");
  raw.insert(raw.end(), {no_mcast, down, p2p, broken});
  // Two records with one name share a single table entry and the later one wins, so the table ends
  // up with two names and "dup" has index 8.
  raw.push_back(Kept("dup", 7, {Raw("10.7.0.1", Mask4(16))}));
  raw.push_back(Kept("dup", 8, {Raw("10.8.0.1", Mask4(16))}));

  Table t = BuildTable(raw);
  ASSERT_EQ(t.size(), 2u);
  const Interface& eth = *t.at("eth0");
  EXPECT_EQ(eth.Index, 2);
  EXPECT_EQ(eth.HardwareAddr, (std::vector<uint8_t>{2, 0, 0, 0, 0, 2}));
  // Five addresses went in. Only fe80::1 is dropped; the one with the unusable mask stays in its
  // place as an invalid prefix.
  ASSERT_EQ(eth.Addrs.size(), 4u);
  EXPECT_EQ(eth.Addrs[0].String(), "10.0.0.7/24");
  EXPECT_EQ(eth.Addrs[1].String(), "fd00::7/64");
  EXPECT_EQ(eth.Addrs[2].String(), "192.0.2.1/28");
  EXPECT_FALSE(eth.Addrs[3].IsValid());
  EXPECT_EQ(t.at("dup")->Index, 8);
}

TEST(Pick, Selection) {
  Interface ifc;
  // The link-local prefixes come first in both families, so a pick that merely took the first
  // prefix of the right family would fail.
  for (const char* p : {"169.254.1.5/16", "fe80::5/64", "10.0.0.7/24", "fd00::1/64", "2001:db8::1/64"}) {
    ifc.Addrs.push_back(*IPPrefix::Parse(p));
  }
  struct Case {
    bool v4;
    const char* dst;  // "" = none
    const char* want;  // "" = ErrAddrNotFound
  } cases[] = {
      {true, "", "10.0.0.7/24"},
      {true, "169.254.9.9", "169.254.1.5/16"},
      {true, "10.0.0.99", "10.0.0.7/24"},
      {true, "8.8.8.8", "10.0.0.7/24"},
      {true, "2001:db8::9", "10.0.0.7/24"},  // an IPv6 destination never matches an IPv4 prefix
      {false, "", "fd00::1/64"},
      {false, "fe80::9", "fe80::5/64"},
      {false, "2001:db8::9", "2001:db8::1/64"},
  };
  for (const auto& c : cases) {
    IPAddr dst = IPAddr::ParseOrUnset(c.dst);
    Result<IPPrefix> r = c.v4 ? ifc.PickIPv4Addr(dst) : ifc.PickIPv6Addr(dst);
    ASSERT_TRUE(r.ok()) << c.dst;
    EXPECT_EQ(r->String(), c.want) << c.dst;
  }

  // With link-local prefixes alone and no destination to match, there is nothing to fall back on
  // in either family.
  Interface only_ll;
  only_ll.Addrs = {*IPPrefix::Parse("169.254.1.5/16"), *IPPrefix::Parse("fe80::1/64")};
  EXPECT_TRUE(only_ll.PickIPv4Addr({}).error().Is(ErrAddrNotFound));
  EXPECT_TRUE(only_ll.PickIPv6Addr({}).error().Is(ErrAddrNotFound));
}

// Atomic because the enumeration is meant to run off the io threads, perhaps not on the thread
// that reads the counter.
std::atomic<int> enum_calls{0};
std::atomic<bool> enum_fails{false};
const Error kEnumErr = Error::New("enumeration failed");

Result<std::vector<RawInterface>> FakeEnumerate() {
  ++enum_calls;
  if (enum_fails) return kEnumErr;
  return std::vector<RawInterface>{Kept("Eth0", 9, {Raw("10.0.0.7", Mask4(24))})};
}

class ResolveInterfaceTest : public ::testing::Test {
 protected:
  // Installing the fake also flushes the cache, so the first lookup of each test has to enumerate
  // and the count starts from a true zero.
  void SetUp() override {
    enum_calls = 0;
    enum_fails = false;
    SetEnumeratorForTest(&FakeEnumerate);
  }
  // Null brings the system enumeration back and flushes, so no fake table outlives the test.
  void TearDown() override { SetEnumeratorForTest(nullptr); }
  static Result<InterfacePtr> Resolve(const std::string& name) { return BlockOn(ResolveInterface(name)); }
};

TEST_F(ResolveInterfaceTest, CachesAndFlushes) {
  auto r = Resolve("Eth0");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Index, 9);
  EXPECT_TRUE(Resolve("eth0").error().Is(ErrIfaceNotFound));  // case matters
  EXPECT_EQ(enum_calls, 1);  // the second lookup was served from the cache
  FlushCache();
  EXPECT_TRUE(Resolve("Eth0").ok());
  EXPECT_EQ(enum_calls, 2);
}

// The fake works again before the second lookup, yet the old error comes back and the count stays
// at 1. Only the flush lets the recovery show.
TEST_F(ResolveInterfaceTest, ErrorIsCachedLikeATable) {
  enum_fails = true;
  EXPECT_EQ(Resolve("Eth0").error(), kEnumErr);
  enum_fails = false;
  EXPECT_EQ(Resolve("Eth0").error(), kEnumErr);
  EXPECT_EQ(enum_calls, 1);
  FlushCache();
  EXPECT_TRUE(Resolve("Eth0").ok());
}

TEST(SystemInterfaces, LoopbackIsListedButNotKept) {
  auto raw = ListSystemInterfaces();
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  const RawInterface* lo = nullptr;
  for (const auto& r : *raw) {
    if (r.name == "lo") lo = &r;
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->index, static_cast<int>(if_nametoindex("lo")));
  bool has_127 = false;
  for (const auto& a : lo->addrs) {
    has_127 |= a.ip == std::vector<uint8_t>{127, 0, 0, 1} && MaskPrefixLen(a.mask) == 8;
  }
  EXPECT_TRUE(has_127);
  // Loopback is not multicast-capable, so binding to it by name is refused.
  EXPECT_FALSE(lo->multicast);
  EXPECT_EQ(BuildTable(*raw).count("lo"), 0u);
  // Makes the lookup build its table from the system now instead of using one cached earlier.
  FlushCache();
  EXPECT_TRUE(BlockOn(ResolveInterface("lo")).error().Is(ErrIfaceNotFound));
}

}  // namespace
}  // namespace core::iface
