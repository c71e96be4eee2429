/*
 * Runs FlushDefaultInterface through a table of cases, with a map in place of the route look-up
 * and Morvanex as the adapter's name. Each case seeds dialer::DefaultInterface, records the probes
 * asked for, then compares the stored name, the warnings and the probe order. The dialer's value
 * outlives a case, so it is set before each one and cleared at the end.
 */
#include "core/component/tun/flush.h"

#include <map>

#include <gtest/gtest.h>

#include "core/component/dialer/dialer.h"
#include "core/log/log.h"
#include "core/testing/log_lines.h"

namespace core::tun {
namespace {


struct Case {
  const char* name;
  bool auto_detect;
  std::string before;
  // A probe missing from the map gets an empty answer. The fifth case lists just the IPv6 probe,
  // so it sees an empty name, the adapter's name and an empty name again, and keeps eth0.
  std::map<std::string, std::string> answers;  // probe text -> interface
  std::string after;
  std::vector<std::string> logged;
  // Compared for exact order and length, so a look-up made after the first usable answer would
  // show up as an extra entry.
  std::vector<std::string> probed;
};

TEST(FlushDefaultInterface, ProbesInOrderAndSetsTheDialer) {
  const Case cases[] = {
      {"off: no look-up, nothing logged", false, "eth0", {{"0.0.0.0", "wlan0"}}, "eth0", {}, {}},
      {"first probe answers", true, "", {{"0.0.0.0", "eth0"}}, "eth0",
       {"[TUN] default interface changed by monitor,  => eth0"}, {"0.0.0.0"}},
      {"the adapter itself, then IPv6", true, "eth0", {{"0.0.0.0", "Morvanex"}, {"::", "wlan0"}}, "wlan0",
       {"[TUN] Auto detect interface by 0.0.0.0 get same name with tun",
        "[TUN] default interface changed by monitor, eth0 => wlan0"},
       {"0.0.0.0", "::"}},
      {"empty and <nil> answers, then 1.1.1.1", true, "eth0", {{"::", "<nil>"}, {"1.1.1.1", "eth1"}}, "eth1",
       {"[TUN] Auto detect interface by 0.0.0.0 get empty name.",
        "[TUN] Auto detect interface by :: get empty name.",
        "[TUN] default interface changed by monitor, eth0 => eth1"},
       {"0.0.0.0", "::", "1.1.1.1"}},
      {"no usable answer keeps the old name", true, "eth0", {{"::", "Morvanex"}}, "eth0",
       {"[TUN] Auto detect interface by 0.0.0.0 get empty name.",
        "[TUN] Auto detect interface by :: get same name with tun",
        "[TUN] Auto detect interface by 1.1.1.1 get empty name."},
       {"0.0.0.0", "::", "1.1.1.1"}},
      {"same name: nothing logged", true, "eth0", {{"0.0.0.0", "eth0"}}, "eth0", {}, {"0.0.0.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialer::DefaultInterface.Store(c.before);
    std::vector<std::string> probed;
    test::LogLines logs;  // the warnings
    FlushDefaultInterface(c.auto_detect, "Morvanex", [&](const IPAddr& probe) {
      probed.push_back(probe.String());
      auto it = c.answers.find(probe.String());
      return it == c.answers.end() ? std::string() : it->second;
    });
    EXPECT_EQ(dialer::DefaultInterface.Load(), c.after);
    EXPECT_EQ(logs.Take(), c.logged);
    EXPECT_EQ(probed, c.probed);
  }
  dialer::DefaultInterface.Store("");
}

}  // namespace
}  // namespace core::tun
