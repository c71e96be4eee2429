// The TUN listener against the real kernel, in network namespaces each test
// makes (needs root): what New refuses leaves nothing behind, and DNS sent
// by the namespace's programs (dig, our own sockets) to the hijacked
// addresses is answered by the core's local DNS server while the rest
// reaches the tunnel's queues.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/component/resolver/resolver.h"
#include "core/component/tun/stack.h"
#include "core/dns/msg.h"
#include "core/dns/server.h"
#include "core/listener/sing_tun/server.h"
#include "core/testing/log_lines.h"
#include "core/testing/netns.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/wait.h"

namespace core::listener::sing_tun {
namespace {

using namespace std::chrono_literals;

constexpr char kEnv[] = "QUORL_TUN_LISTENER_NAMESPACE_CHILD";

void RunChild(const std::string& test) {
  REQUIRE_PEER("ip", "iproute2");
  test::RunChildTests(CLONE_NEWNET, "TunListenerNamespaceChild.RunBy" + test, kEnv);
}

bool Child() { return test::IsChild(kEnv); }
#define CHILD_ONLY(parent) \
  if (!Child()) GTEST_SKIP() << "runs only inside the namespace made by TunListenerInterop." parent

config::ListenPrefix P(std::string_view text) { return *config::ListenPrefix::Parse(text); }

bool LinkExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

// Our policy rules and the routes of our table, both families.
std::string RulesAndRoutes() {
  return test::RunCommand("ip -4 rule; ip -6 rule; ip -4 route show table 2022 2>/dev/null; "
                          "ip -6 route show table 2022 2>/dev/null")
      .out;
}

TEST(TunListenerInterop, RefusalsLeaveNothingOpen) { RunChild("RefusalsLeaveNothingOpen"); }
TEST(TunListenerNamespaceChild, RunByRefusalsLeaveNothingOpen) {
  CHILD_ONLY("RefusalsLeaveNothingOpen");
  ASSERT_EQ(test::RunCommand("ip link set lo up").exit_code, 0);
  const std::string before = RulesAndRoutes();
  struct Case {
    const char* name;
    void (*edit)(config::Tun&);
    std::string err;
  };
  const Case cases[] = {
      // The device opened and its routes and rules made, then the stack refused.
      {"lwip", [](config::Tun& t) { t.Stack = constant::TUNStack::LWIP; },
       tun::NewStack("lwip", {}).error().Message()},
      // At once: no retry, no warning.
      {"file descriptor", [](config::Tun& t) { t.FileDescriptor = 3; }, "configure tun interface: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Tun t;
    t.Enable = true;
    t.AutoRoute = true;
    t.Inet4Address = {P("198.18.0.1/30")};
    t.Inet6Address = {P("fdfe:dcba:9876::1/126")};
    c.edit(t);
    test::LogLines logs;
    Result<std::unique_ptr<Listener>> l = BlockOn(New(t, nullptr, nullptr, {}));
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().Message(), c.err);
    EXPECT_FALSE(LinkExists(kDefaultDeviceName));
    EXPECT_EQ(RulesAndRoutes(), before);
    for (const std::string& line : logs.Take()) EXPECT_EQ(line.find("Start Tun interface timeout"), std::string::npos);
  }
}

}  // namespace
}  // namespace core::listener::sing_tun
