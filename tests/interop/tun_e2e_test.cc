// The core in TUN mode, started through its embedding interface with the
// configuration the desktop application writes for TUN mode, in two network
// namespaces of the test's own (needs root): A runs the core and its
// adapter and is where the "applications" (dig, curl) run; B holds nginx and
// our VLESS + REALITY + Vision server, reached from A through its default
// route. The generated text's fixed ports (mixed 15715, DNS 1053) are used
// as they are: nothing else listens in A.
#include <net/if.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/hub/executor/executor.h"
#include "core/lib/lib.h"
#include "core/testing/log_lines.h"
#include "core/testing/netns.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/wait.h"
#include "desktop/constant/config.h"
#include "tests/interop/core_e2e_support.h"
#include "tests/interop/tun_e2e_support.h"

namespace core::test::e2e {
namespace {

using namespace std::chrono_literals;
namespace desktop = ::desktop::constant;

constexpr char kEnv[] = "QUORL_TUN_E2E_NAMESPACE_CHILD";
// True when a TCP connection from A to host:port opens within 10 s.
bool Reaches(const std::string& host, int port) {
  return WaitUntil([&] { return RunCommand(fmt::format("timeout 2 bash -c '</dev/tcp/{}/{}' 2>/dev/null", host, port))
                                    .exit_code == 0; },
                   10s);
}

std::string Dig(const std::string& at, const std::string& name) {
  return RunCommand("dig +short +time=3 +tries=1 " + at + " A " + name).out;
}

// The page curl fetched ("" when none).
std::string Curl(const std::string& args) {
  return RunCommand("env -u http_proxy -u https_proxy -u all_proxy curl -sf --noproxy '*' --max-time 15 " + args +
                    " 2>/dev/null")
      .out;
}

TEST(TunMode, DesktopConfigurationInANamespace) {
  REQUIRE_PEER("ip", "iproute2");
  REQUIRE_PEER("nginx");
  REQUIRE_PEER("curl");
  REQUIRE_PEER("dig", "bind9-dnsutils");
  REQUIRE_PEER("socat");
  RunChildTests(kTwoNamespaceFlags, "TunModeNamespaceChild.RunByDesktopConfigurationInANamespace", kEnv);
}

TEST(TunModeNamespaceChild, RunByDesktopConfigurationInANamespace) {
  if (!IsChild(kEnv)) GTEST_SKIP() << "runs only inside the namespaces made by TunMode.DesktopConfigurationInANamespace";
  std::string why;
  std::unique_ptr<TwoNamespaces> topo = TwoNamespaces::Make(&why);
  if (!topo) {
    std::fprintf(stderr, "namespace set-up refused: %s\n", why.c_str());
    std::exit(kChildRefused);
  }
  TempDir dir;
  if (!MakeHome(dir)) return;

  // B: nginx, the Vision server (on B's loopback, made from a thread in B)
  // and a relay to it on the far address.
  std::unique_ptr<Peer> nginx = StartNginx(*topo, dir);
  std::unique_ptr<VisionServer> vision;
  topo->RunInB([&] { vision = std::make_unique<VisionServer>(); });
  const uint16_t vport = vision->Port();
  Peer relay({"ip", "netns", "exec", topo->B(), "socat",
              fmt::format("TCP-LISTEN:{},bind={},reuseaddr,fork", vport, kFar), fmt::format("TCP:127.0.0.1:{}", vport)},
             dir.Path());
  ASSERT_TRUE(Reaches(kFar, kWebPort)) << "nginx in B";
  ASSERT_TRUE(Reaches(kFar, vport)) << "the relay in B";

  const desktop::GeneratorSettings settings{fmt::format("http://localhost:{}/generate_204", kWebPort),
                                            "http://127.0.0.1:1/ruleset"};
  const std::string text = desktop::GetConfig(
      {{kFar, "", vport, vision->public_key, "example.com", std::string(kUUID)}}, false, settings);
  ASSERT_NE(text.find("\ntun:\n"), std::string::npos);
  WriteRuleSets(text);

  LogLines logs;
  ASSERT_TRUE(lib::StartProxy(text));
  ASSERT_TRUE(WaitUntil([] { return if_nametoindex("Morvanex") != 0; }, 30s));
  const unsigned index = if_nametoindex("Morvanex");
  ASSERT_TRUE(WaitUntil([] { return AcceptsTcp(15715); }, 30s));

  // An application's DNS, to any server on port 53, gets fake addresses.
  EXPECT_TRUE(WaitUntil([] { return Dig("@192.0.2.1", "example.test").starts_with("198.18."); }, 10s))
      << Dig("@192.0.2.1", "example.test");
  EXPECT_TRUE(Dig("@192.0.2.1 +tcp", "example.test").starts_with("198.18."));

  // A LAN address goes DIRECT: through the adapter, out on A's interface.
  const std::string web = fmt::format("http://{}:{}/index.html", kFar, kWebPort);
  EXPECT_EQ(Curl("'" + web + "'"), "served on far\n");
  // A name of proxy_applications (the sniffer reads it from the request)
  // goes through "balance" to the Vision server, which fetches it from B's
  // loopback.
  EXPECT_EQ(Curl("-H 'Host: localhost:" + std::to_string(kWebPort) + "' '" + web + "'"), "served on lo\n");
  EXPECT_GT(vision->stats.sessions, 0);

  // The same configuration again keeps the adapter.
  (void)logs.Take();
  ASSERT_TRUE(lib::StartProxy(text));
  ASSERT_TRUE(WaitUntil([] { return AcceptsTcp(15715); }, 30s));
  EXPECT_TRUE(WaitUntil([] { return Dig("@192.0.2.1", "example.test").starts_with("198.18."); }, 10s));
  EXPECT_EQ(if_nametoindex("Morvanex"), index);
  for (const std::string& line : logs.Take()) EXPECT_EQ(line.find("[TUN] Tun adapter listening at"), std::string::npos);

  // Shutdown removes the adapter, its routes and rules; the DNS listener
  // still answers.
  BlockOn(hub::executor::Shutdown());
  EXPECT_EQ(if_nametoindex("Morvanex"), 0u);
  EXPECT_EQ(OurRulesAndRoutes(), "");
  EXPECT_TRUE(Dig("@127.0.0.1 -p 1053", "example.test").starts_with("198.18."));

  // The same configuration after a shutdown starts the adapter again.
  ASSERT_TRUE(lib::StartProxy(text));
  EXPECT_TRUE(WaitUntil([] { return if_nametoindex("Morvanex") != 0; }, 30s));
  EXPECT_TRUE(WaitUntil([] { return Dig("@192.0.2.1", "example.test").starts_with("198.18."); }, 10s));
  BlockOn(hub::executor::Shutdown());
  EXPECT_EQ(if_nametoindex("Morvanex"), 0u);
}

}  // namespace
}  // namespace core::test::e2e
