/*
 * Checks the datagram size chosen for each kind of remote address, and which controller a
 * configured name yields with what windows. Both tests walk a table of cases; the second inspects
 * the result through dynamic_cast, since the factory returns the base interface.
 */
#include "core/transport/tuic/congestion/controllers.h"

#include <gtest/gtest.h>

#include "core/transport/tuic/congestion/bbr_sender.h"
#include "core/transport/tuic/congestion/cubic_sender.h"

namespace core::transport::tuic::congestion {
namespace controllers_test {

// Dereferences the parse result unchecked, so ip has to be a valid literal.
net::Addr Udp(std::string_view ip) { return net::Addr::Udp(AddrPort(*IPAddr::Parse(ip), 443)); }

TEST(ControllersTest, InitialPacketSizeByAddressKind) {
  // The custom case wraps a plain IPv4 UDP address and still expects 1200: the wrapper decides,
  // not the address inside.
  struct Case {
    net::Addr addr;
    quic::ByteCount size;
  } cases[] = {
      {Udp("192.0.2.1"), 1252},
      {Udp("::ffff:192.0.2.1"), 1252},
      {Udp("2001:db8::1"), 1232},
      {Udp("::1"), 1232},
      {net::Addr::Tcp(AddrPort(*IPAddr::Parse("192.0.2.1"), 443)), 1200},
      {net::Addr::Domain("udp", "example.com", 443), 1200},
      {net::NewCustomAddr("udp", "x", Udp("192.0.2.1")), 1200},
      {net::Addr(), 1200},
  };
  for (const auto& c : cases) EXPECT_EQ(GetInitialPacketSize(c.addr), c.size) << c.addr.String();
}

TEST(ControllersTest, NamesAreExact) {
  struct Case {
    const char* name;
    const char* remote;
    int64_t cwnd;
    const char* kind;  // "cubic", "reno", "bbr"; "" when nothing is installed
    quic::ByteCount window;
    quic::ByteCount datagram;
  } cases[] = {
      {"cubic", "192.0.2.1", 32, "cubic", 40'064, 1252},
      {"new_reno", "2001:db8::1", 32, "reno", 32 * 1232, 1232},
      {"bbr", "2001:db8::1", 32, "bbr", 40'064, 1232},  // 1252-byte units whatever the family
      {"bbr", "192.0.2.1", 7, "bbr", 8'764, 1252},
      {"bbr", "192.0.2.1", 0, "bbr", 40'064, 1252},
      {"Cubic", "192.0.2.1", 32, "", 0, 0},
      {"BBR", "192.0.2.1", 32, "", 0, 0},
      {"newreno", "192.0.2.1", 32, "", 0, 0},
      {"", "192.0.2.1", 32, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto cc = NewCongestionController(c.name, Udp(c.remote), c.cwnd);
    SCOPED_TRACE(c.name);
    // The continue keeps the null controller of an unknown name from being dereferenced below.
    if (*c.kind == 0) {
      EXPECT_EQ(cc, nullptr);
      continue;
    }
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->GetCongestionWindow(), c.window);
    // "cubic" and "new_reno" share one class, so Reno() is what tells them apart.
    if (std::string_view(c.kind) != "bbr") {
      auto* s = dynamic_cast<CubicSender*>(cc.get());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->MaxDatagramSize(), c.datagram);
      EXPECT_EQ(s->Reno(), std::string_view(c.kind) == "reno");
    } else {
      auto* s = dynamic_cast<BBRSender*>(cc.get());
      ASSERT_NE(s, nullptr);
      // The maximum follows the datagram size, 12,320,000 bytes for IPv6, while the recovery
      // window keeps the 1252-byte unit for both families.
      EXPECT_EQ(s->MaxCongestionWindow(), 10000 * c.datagram);
      EXPECT_EQ(s->RecoveryWindow(), 12'520'000);
    }
  }
}

}  // namespace controllers_test
}  // namespace core::transport::tuic::congestion
