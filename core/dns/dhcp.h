// The DHCP upstream ("dhcp://<interface>"): the interface's DHCP server names
// the name servers, which are then asked as plain UDP upstreams bound to that
// interface. The first exchange waits for the discovery; an exchange 20
// seconds or more after the last interface check starts a new one in the
// background while the old servers keep answering. A failed discovery leaves
// no servers and its error, which exchanges return until one succeeds.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/common/sync.h"
#include "core/dns/client.h"

namespace core::dns {

class dhcpClient final : public dnsClient, public std::enable_shared_from_this<dhcpClient> {
 public:
  // How the name servers are found (dhcp::ResolveDNSFromDHCP), and whether
  // the interface can have a discovery (it exists with an IPv4 address);
  // tests stand in for both.
  using DiscoverFunc = std::function<Task<Result<std::vector<IPAddr>>>(ContextPtr ctx, std::string ifaceName)>;
  using CheckFunc = std::function<Task<Error>(std::string ifaceName)>;

  explicit dhcpClient(std::string ifaceName, TimeSourcePtr clock = RealTime(), DiscoverFunc discover = nullptr,
                      CheckFunc check = nullptr);

  // The current servers' texts joined with ","; empty while there are none.
  std::string Address() override;
  // ExchangeContext within resolver::DefaultDNSTimeout.
  Task<Result<MsgPtr>> Exchange(MsgPtr m) override;
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) override;

 private:
  struct Got {
    std::vector<ClientPtr> clients;
    Error err;
  };
  Task<Got> resolve(ContextPtr ctx);
  // Whether a discovery is due, or why the interface cannot have one.
  Task<Result<bool>> invalidate();
  Task<void> discover(std::shared_ptr<Event> done);

  const std::string ifaceName;
  const TimeSourcePtr clock;
  const DiscoverFunc discoverFn;
  const CheckFunc checkFn;
  std::mutex lock;  // guards the fields below
  TimeSource::MonoTime ifaceInvalidate{};
  std::shared_ptr<Event> done;  // set when the running discovery ends; null while none runs
  std::optional<std::vector<ClientPtr>> clients;
  Error err;
};

}  // namespace core::dns
