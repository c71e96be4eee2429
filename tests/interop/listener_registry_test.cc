// The listener registry in front of a tunnel that routes to DIRECT: curl
// through the built-in HTTP, SOCKS and mixed listeners and through a named
// mixed listener reaches a loopback HTTP server, each connection under its
// listener's inbound name.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <mutex>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/proxy.h"
#include "core/listener/listener.h"
#include "core/listener/parse.h"
#include "core/testing/http_probe.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/wait.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"

namespace core::listener {
namespace {

// Records the inbound name of what the listeners hand over, then hands it on.
class NameRecorder final : public constant::QueueSender<constant::ConnContextPtr> {
 public:
  explicit NameRecorder(constant::TCPQueue next) : next_(std::move(next)) {}
  Task<void> Send(constant::ConnContextPtr item) override {
    {
      std::lock_guard lock(mu_);
      names_.push_back(item->Metadata()->InName);
    }
    Task<void> s = next_->Send(std::move(item));
    co_await std::move(s);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(names_, {});
  }

 private:
  constant::TCPQueue next_;
  std::mutex mu_;
  std::vector<std::string> names_;
};

// curl's status code for url through the proxy arguments, bounded to 30 s.
std::string CurlStatus(const std::vector<std::string>& proxy, const std::string& url) {
  std::string cmd = "curl -sS --max-time 30 -o /dev/null -w '%{http_code}'";
  for (const std::string& a : proxy) cmd += " '" + a + "'";
  cmd += " '" + url + "'";
  return test::RunCommand(cmd).out;
}

TEST(ListenerRegistry, CurlThroughRegistryListeners) {
  REQUIRE_PEER("curl");
  const size_t tasks_before = ProcessTasks().Size();
  test::HttpProbeServer web(204);
  tunnel::statistic::Manager manager;
  tunnel::Tunnel::Options o;
  o.ownHandlers = true;
  o.manager = &manager;
  auto tun = std::make_unique<tunnel::Tunnel>(std::move(o));
  tun->UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
  tun->SetMode(tunnel::TunnelMode::Direct);
  tun->OnRunning();
  auto rec = std::make_shared<NameRecorder>(tun->TCPIn());
  constant::TCPQueue tcpIn = rec;
  constant::UDPQueue udpIn = tun->UDPIn();

  SetAllowLan(false);
  SetBindAddress("*");
  const uint16_t hp = test::FreeTcpPort(), sp = test::FreeUdpTcpPort(), mp = test::FreeUdpTcpPort();
  const uint16_t np = test::FreeUdpTcpPort();
  BlockOn(ReCreateHTTP(hp, tcpIn));
  BlockOn(ReCreateSocks(sp, tcpIn, udpIn));
  BlockOn(ReCreateMixed(mp, tcpIn, udpIn));
  Result<cfg::Value> entry =
      cfg::FromYAML(YAML::Load("{type: mixed, name: named-in, listen: 127.0.0.1, port: " + std::to_string(np) + "}"));
  ASSERT_TRUE(entry.ok());
  Result<std::shared_ptr<constant::InboundListener>> named = ParseListener(entry->AsMap());
  ASSERT_TRUE(named.ok());
  BlockOn(PatchInboundListeners({{"named-in", *named}}, tcpIn, udpIn, nullptr, true));

  auto at = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  struct Case {
    std::vector<std::string> proxy;
    std::string in_name;
  } cases[] = {
      {{"-x", "http://" + at(hp)}, "DEFAULT-HTTP"},
      {{"-p", "-x", "http://" + at(hp)}, "DEFAULT-HTTP"},
      {{"--socks5", at(sp)}, "DEFAULT-SOCKS"},
      {{"--socks4a", at(sp)}, "DEFAULT-SOCKS"},
      {{"-x", "http://" + at(mp)}, "DEFAULT-MIXED"},
      {{"--socks5-hostname", at(mp)}, "DEFAULT-MIXED"},
      {{"-x", "http://" + at(np)}, "named-in"},
      {{"--socks5", at(np)}, "named-in"},
  };
  int requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy.back());
    EXPECT_EQ(CurlStatus(c.proxy, web.URL("/hello")), "204");
    EXPECT_EQ(web.Requests("/hello"), ++requests);
    EXPECT_EQ(rec->Take(), std::vector<std::string>{c.in_name});
  }

  BlockOn(CloseListener());
  BlockOn(PatchInboundListeners({}, tcpIn, udpIn, nullptr, true));
  EXPECT_NE(CurlStatus({"-x", "http://" + at(mp)}, web.URL("/late")), "204");
  EXPECT_EQ(web.Requests("/late"), 0);

  BlockOn(tun->Close());
  BlockOn(manager.Close());
  EXPECT_TRUE(test::WaitUntil([&] { return ProcessTasks().Size() <= tasks_before; }));
}

}  // namespace
}  // namespace core::listener
