// The group parser: one entry of the configuration's `proxy-groups` list to a
// group adapter, with its defaults, the compatible provider that holds the
// group's own `proxies` (registered in the provider table under the group's
// name) and the test URL it registers with the providers of `use`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/provider/healthcheck.h"
#include "core/common/structure/structure.h"
#include "core/tunnel/tunnel.h"

namespace core::adapter::outboundgroup {

extern const Error errFormat;             // "format error"
extern const Error errType;               // "unsupported type"
extern const Error errMissProxy;          // "`use` or `proxies` missing"
extern const Error errDuplicateProvider;  // "duplicate provider name"

// The test URL of a group with its own members and no `url`: answers 204.
inline constexpr const char* kDefaultTestURL = "https://www.gstatic.com/generate_204";
// The health-check period of such a group without `interval`, in seconds.
inline constexpr unsigned kDefaultTestInterval = 300;

struct GroupCommonOption {
  outbound::BasicOption Basic;
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int64_t Interval = 0;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;

  static void Describe(structure::Fields<GroupCommonOption>& f);
};

// Where the group's own health check runs and the clock that groups and
// health checks measure time with (defaults: a runtime worker, the real clock).
struct ParseEnv {
  provider::HealthCheck::Env healthCheck;
  TimeSourcePtr clock;
};

// Builds the group of kind "select", "url-test", "fallback", "load-balance"
// or "relay"; other kinds fail with "unsupported type: <type>" (after the own
// provider was registered). A group with `proxies` adds its provider to
// providers.
Result<constant::ProxyAdapterPtr> ParseProxyGroup(const cfg::Map& config, const tunnel::ProxyTable& proxyMap,
                                                  tunnel::ProxyProviders& providersMap, const ParseEnv& env = {});

// The named proxies in order; "'<name>' not found" for an unknown one.
Result<std::vector<constant::ProxyPtr>> getProxies(const tunnel::ProxyTable& mapping,
                                                   const std::vector<std::string>& list);
// The named providers in order; "'<name>' not found" for an unknown one and
// "proxy group <name> can't contains in `use`" for a group's own provider.
Result<std::vector<constant::provider::ProxyProviderPtr>> getProviders(const tunnel::ProxyProviders& mapping,
                                                                       const std::vector<std::string>& list);
// Registers url with every provider; nothing without providers or url.
void addTestUrlToProviders(const std::vector<constant::provider::ProxyProviderPtr>& providers, const std::string& url,
                           const utils::IntRanges<uint16_t>& expectedStatus, const std::string& filter,
                           unsigned interval);

}  // namespace core::adapter::outboundgroup
