// The SNTP exchange against a real NTP server: chronyd in a mode that never
// touches the system clock, serving on a loopback port.
#include <gtest/gtest.h>

#include "core/ntp/service.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace core::ntp {
namespace {

using namespace std::chrono_literals;

TEST(NTPChronyInterop, ExchangeMeasuresASmallOffset) {
  REQUIRE_PEER("chronyd", "chrony");
  test::TempDir dir;
  const uint16_t port = test::FreeUdpPort();
  dir.Write("chrony.conf", fmt::format("port {}\nbindaddress 127.0.0.1\nlocal stratum 8\nallow 127.0.0.1\n"
                                       "cmdport 0\npidfile {}/chronyd.pid\n",
                                       port, dir.Path()));
  test::Peer chronyd({"chronyd", "-x", "-d", "-u", "root", "-f", dir.Path() + "/chrony.conf"}, dir.Path());
  ASSERT_TRUE(chronyd.WaitForLogLine("Running with root privileges", 5s) ||
              chronyd.WaitForLogLine("chronyd version", 5s))
      << chronyd.Output();

  Result<Reply> reply = Error::New("not tried");
  // chronyd answers once its sockets are open; give it a few tries.
  for (int i = 0; i < 20 && !reply.ok(); ++i) {
    reply = BlockOn(Exchange("127.0.0.1:" + std::to_string(port), 500ms));
  }
  ASSERT_TRUE(reply) << reply.error().Message() << "\n" << chronyd.Output();
  // Same machine, same clock: the offset is only the difference between the
  // two legs' delays, so at most half the round trip (plus the timestamps'
  // resolution), however long a loaded machine makes either leg.
  EXPECT_LE(std::chrono::abs(reply->offset), reply->round_trip / 2 + 1ms)
      << reply->offset.count() << " ns, round trip " << reply->round_trip.count() << " ns";
  EXPECT_LT(reply->round_trip, 500ms);
  EXPECT_LT(std::chrono::abs(reply->transmit_time - std::chrono::system_clock::now()), 1s);
}

}  // namespace
}  // namespace core::ntp
