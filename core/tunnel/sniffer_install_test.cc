// The tunnel holds the connection sniffer's dispatcher: installing one turns
// sniffing on exactly when the dispatcher is enabled.
#include <gtest/gtest.h>

#include "core/component/sniffer/dispatcher.h"
#include "core/tunnel/tunnel.h"

namespace core::tunnel {
namespace {

TEST(TunnelSniffer, InstallFollowsEnable) {
  Tunnel t(Tunnel::Options{});
  EXPECT_FALSE(t.Sniffer().first);

  auto [d, err] = sniffer::NewSnifferDispatcher({{constant::sniffer::Type::TLS, {}}}, nullptr, nullptr, false, true);
  ASSERT_FALSE(err);
  t.UpdateSniffer(d);
  EXPECT_TRUE(t.Sniffer().first);
  EXPECT_EQ(t.Sniffer().second, d);

  t.UpdateSniffer(sniffer::NewCloseSnifferDispatcher());
  EXPECT_FALSE(t.Sniffer().first);
  EXPECT_NE(t.Sniffer().second, nullptr);
  BlockOn(t.Close());
}

}  // namespace
}  // namespace core::tunnel
