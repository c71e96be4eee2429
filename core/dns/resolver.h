// The core's resolver: answers DNS messages and looks up addresses through
// the configured upstreams, with
// - an answer cache of 4096 entries that keeps serving expired answers (TTL
//   1) while one background exchange refreshes them;
// - one upstream flight per question at a time, shared by every caller that
//   asks meanwhile; a failed flight whose caller was alone is run once more
//   in the background, only to fill the cache;
// - policies: names matched by a domain pattern, a GeoSite list or a rule
//   set go only to that policy's upstreams;
// - main and fallback upstreams: the fallback is asked when the main answer
//   fails, has no address, or its first address matches an IP filter, and
//   alone for names the domain filters match.
//
// Any number of tasks may call a resolver at once. Background work (cache
// refreshes, re-runs, the AAAA half of LookupIP) runs in the process-wide
// task group, each bounded by DefaultDNSTimeout; it holds the resolver alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/common/clock.h"
#include "core/common/netip.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/component/fakeip/pool.h"
#include "core/component/resolver/hosts.h"
#include "core/component/resolver/resolver.h"
#include "core/component/trie/domain_trie.h"
#include "core/constant/enums.h"
#include "core/constant/provider/provider.h"
#include "core/dns/client.h"
#include "core/dns/util.h"
#include "core/rules/loaders.h"

namespace core::dns {

using resolver::IPList;

extern const Error ErrNoQuestion;  // "should have one question at least"

// The fallback-filter section of the configuration.
struct FallbackFilter {
  bool GeoIP = false;
  std::string GeoIPCode;
  std::vector<IPPrefix> IPCIDR;
  std::vector<std::string> Domain;  // domain patterns
  std::vector<std::string> GeoSite;  // GeoSite list names
};

// What NewResolver and NewEnhancer take.
struct Config {
  std::vector<NameServer> Main;
  std::vector<NameServer> Fallback;
  std::vector<NameServer> Default;  // the bootstrap: IP addresses only
  std::vector<NameServer> ProxyServer;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;  // milliseconds
  constant::DNSMode EnhancedMode = constant::DNSMode::Normal;
  dns::FallbackFilter FallbackFilter;
  fakeip::PoolPtr Pool;
  std::optional<resolver::Hosts> Hosts;
  // nameserver-policy in configuration order. "geosite:[!]list" keys select
  // by a GeoSite list, "rule-set:name" keys by a registered rule provider;
  // every other key is a domain pattern.
  std::vector<std::pair<std::string, std::vector<NameServer>>> Policy;
  // Answer-cache ages and the IPv6 race read this clock; null: real time.
  TimeSourcePtr Clock;
};

class fallbackIPFilter {
 public:
  virtual ~fallbackIPFilter() = default;
  virtual bool Match(const IPAddr& ip) const = 0;
};
class fallbackDomainFilter {
 public:
  virtual ~fallbackDomainFilter() = default;
  virtual bool Match(std::string_view domain) const = 0;
};
using IPFilterPtr = std::shared_ptr<const fallbackIPFilter>;
using DomainFilterPtr = std::shared_ptr<const fallbackDomainFilter>;

// Every pattern in a new trie (refused ones skipped), optimised.
DomainFilterPtr NewDomainFilter(const std::vector<std::string>& domains);
// The filter of one GeoSite list; "can't initial GeoSite: %s" is logged when
// the data is not available.
Result<DomainFilterPtr> NewGeoSite(const std::string& name);

struct Policy {
  std::vector<ClientPtr> data;
  const std::vector<ClientPtr>& GetData() const { return data; }
};

class Resolver final : public resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) override;
  Task<Result<MsgPtr>> Exchange(MsgPtr m);
  bool Invalid() const override { return !main_.empty(); }
  // A first, AAAA raced alongside for up to the IPv6 timeout after A ends.
  Task<Result<IPList>> LookupIP(ContextPtr ctx, std::string host) override;
  Task<Result<IPList>> LookupIPv4(ContextPtr ctx, std::string host) override;
  Task<Result<IPList>> LookupIPv6(ContextPtr ctx, std::string host) override;
  // A; AAAA only when A fails.
  Task<Result<IPList>> LookupIPPrimaryIPv4(ContextPtr ctx, std::string host);

  bool IPv6() const { return ipv6_; }
  const std::optional<resolver::Hosts>& Hosts() const { return hosts_; }
  bool HasProxyServer() const { return !proxyServer_.empty(); }

 private:
  friend Result<std::shared_ptr<Resolver>> NewResolver(const Config& cfg);
  friend std::shared_ptr<Resolver> NewProxyServerHostResolver(const std::shared_ptr<Resolver>& r);
  struct Flight;
  struct FlightValue {
    MsgPtr msg;
    Error err;
    int fails = 0;  // failures of this call's flights before this one
  };
  using FlightFn = std::function<Task<FlightValue>()>;
  struct geositePolicyRecord {
    DomainFilterPtr matcher;
    dns::Policy policy;
    bool inversedMatching = false;
  };
  struct domainSetPolicyRecord {
    constant::provider::RuleProviderPtr domainSetProvider;
    dns::Policy policy;
  };

  Resolver() = default;
  std::shared_ptr<Flight> startFlight(const std::string& key, const FlightFn& fn);
  Task<Result<MsgPtr>> exchangeWithoutCache(ContextPtr ctx, MsgPtr m);
  void refresh(MsgPtr m);
  const std::vector<ClientPtr>* matchPolicy(const Msg& m) const;
  bool shouldOnlyQueryFallback(const Msg& m) const;
  bool ipShouldFallback(const IPAddr& ip) const;
  Task<Result<MsgPtr>> ipExchange(ContextPtr ctx, MsgPtr m);
  Task<Result<IPList>> lookupIP(ContextPtr ctx, std::string host, uint16_t type);
  TimeSource::WallTime Now() const { return clock_->Now(); }

  bool ipv6_ = false;
  std::chrono::milliseconds ipv6Timeout_{0};
  std::optional<resolver::Hosts> hosts_;
  std::vector<ClientPtr> main_, fallback_, proxyServer_;
  std::vector<DomainFilterPtr> fallbackDomainFilters_;
  std::vector<IPFilterPtr> fallbackIPFilters_;
  std::shared_ptr<MsgCache> lruCache_;
  std::shared_ptr<trie::DomainTrie<dns::Policy>> policy_;
  std::vector<geositePolicyRecord> geositePolicy_;
  std::vector<domainSetPolicyRecord> domainSetPolicy_;
  TimeSourcePtr clock_;

  std::mutex flights_mu_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  // Background work: cache refreshes, flights a caller gave up on, the AAAA
  // half of a lookup. Each holds the resolver, which thus outlives it; the
  // process's end reaches it through the process group.
  TaskGroup tasks_{"dns resolver", ProcessTasks()};
};

using ResolverPtr = std::shared_ptr<Resolver>;

// Fails when a name server cannot be built, or when a policy or filter needs
// data whose loader is not installed (GeoSite, GeoIP, rule providers).
Result<ResolverPtr> NewResolver(const Config& cfg);
// The resolver for proxy servers' names: r's proxy-server upstreams as its
// main list, sharing r's answer cache and hosts; no policies, no fallback.
ResolverPtr NewProxyServerHostResolver(const ResolverPtr& r);

}  // namespace core::dns
