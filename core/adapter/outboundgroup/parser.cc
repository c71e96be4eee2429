/*
 * Turns one proxy-group entry of the configuration into a group adapter. The entry is decoded and
 * checked, its filters compiled, its provider list built, and a final branch on the type text
 * hands everything to the matching group. Proxies listed by name are wrapped in a provider that is
 * registered under the group's own name in the shared provider map, whereas `use` takes providers
 * already there. Names are looked up at that moment, so whatever a group refers to has to be in
 * the maps before the group is parsed.
 */
#include "core/adapter/outboundgroup/parser.h"

#include <fmt/format.h>

#include "core/adapter/outboundgroup/fallback.h"
#include "core/adapter/outboundgroup/load_balance.h"
#include "core/adapter/outboundgroup/relay.h"
#include "core/adapter/outboundgroup/selector.h"
#include "core/adapter/outboundgroup/url_test.h"
#include "core/adapter/provider/provider.h"
#include "core/common/utils/strings.h"

namespace core::adapter::outboundgroup {

const Error errFormat = Error::New("format error");
const Error errType = Error::New("unsupported type");
const Error errMissProxy = Error::New("`use` or `proxies` missing");
const Error errDuplicateProvider = Error::New("duplicate provider name");

// `strategy` and `tolerance` are not listed because ParseProxyGroup reads them from the raw entry.
void GroupCommonOption::Describe(structure::Fields<GroupCommonOption>& f) {
  f.Embed("BasicOption", &GroupCommonOption::Basic);
  f.Field("Name", &GroupCommonOption::Name, {{"group", "name"}});
  f.Field("Type", &GroupCommonOption::Type, {{"group", "type"}});
  f.Field("Proxies", &GroupCommonOption::Proxies, {{"group", "proxies,omitempty"}});
  f.Field("Use", &GroupCommonOption::Use, {{"group", "use,omitempty"}});
  f.Field("URL", &GroupCommonOption::URL, {{"group", "url,omitempty"}});
  f.Field("Interval", &GroupCommonOption::Interval, {{"group", "interval,omitempty"}});
  f.Field("Lazy", &GroupCommonOption::Lazy, {{"group", "lazy,omitempty"}});
  f.Field("DisableUDP", &GroupCommonOption::DisableUDP, {{"group", "disable-udp,omitempty"}});
  f.Field("Filter", &GroupCommonOption::Filter, {{"group", "filter,omitempty"}});
  f.Field("ExcludeFilter", &GroupCommonOption::ExcludeFilter, {{"group", "exclude-filter,omitempty"}});
  f.Field("ExcludeType", &GroupCommonOption::ExcludeType, {{"group", "exclude-type,omitempty"}});
  f.Field("ExpectedStatus", &GroupCommonOption::ExpectedStatus, {{"group", "expected-status,omitempty"}});
}

namespace {

// "<group name>: <cause>".
Error Named(const std::string& name, const Error& cause) { return Error::WrapAll("%w: %w", {Error::New(name), cause}); }

}  // namespace

Result<std::vector<constant::ProxyPtr>> getProxies(const tunnel::ProxyTable& mapping,
                                                   const std::vector<std::string>& list) {
  std::vector<constant::ProxyPtr> out;
  out.reserve(list.size());
  for (const std::string& name : list) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return Error::New(fmt::format("'{}' not found", name));
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<constant::provider::ProxyProviderPtr>> getProviders(const tunnel::ProxyProviders& mapping,
                                                                       const std::vector<std::string>& list) {
  std::vector<constant::provider::ProxyProviderPtr> out;
  out.reserve(list.size());
  for (const std::string& name : list) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return Error::New(fmt::format("'{}' not found", name));
    if (it->second->VehicleType() == constant::provider::VehicleType::Compatible) {
      return Error::New(fmt::format("proxy group {} can't contains in `use`", name));
    }
    out.push_back(it->second);
  }
  return out;
}

void addTestUrlToProviders(const std::vector<constant::provider::ProxyProviderPtr>& providers, const std::string& url,
                           const utils::IntRanges<uint16_t>& expectedStatus, const std::string& filter,
                           unsigned interval) {
  if (providers.empty() || url.empty()) return;
  for (const auto& p : providers) p->RegisterHealthCheckTask(url, expectedStatus, filter, interval);
}

Result<constant::ProxyAdapterPtr> ParseProxyGroup(const cfg::Map& config, const tunnel::ProxyTable& proxyMap,
                                                  tunnel::ProxyProviders& providersMap, const ParseEnv& env) {
  static const structure::DecoderOption option{"group", true, nullptr};
  GroupCommonOption groupOption;  // Lazy is true unless written
  // The decoder's own message is dropped, and as no name is certain yet there is no prefix: the
  // caller sees just "format error".
  if (Error err = structure::NewDecoder(option).Decode(config, &groupOption)) return errFormat;
  if (groupOption.Type.empty() || groupOption.Name.empty()) return errFormat;
  const std::string& groupName = groupOption.Name;

  if (groupOption.Proxies.empty() && groupOption.Use.empty()) return Named(groupName, errMissProxy);

  Result<utils::IntRanges<uint16_t>> status = utils::NewIntRanges<uint16_t>(groupOption.ExpectedStatus);
  if (!status.ok()) return Named(groupName, status.error());
  const utils::IntRanges<uint16_t> expectedStatus = *status;
  // The ranges are already parsed; this text is what the load-balance, fallback and url-test
  // groups receive, with "*" standing for a blank setting.
  groupOption.ExpectedStatus = std::string(utils::TrimSpace(groupOption.ExpectedStatus));
  if (groupOption.ExpectedStatus.empty()) groupOption.ExpectedStatus = "*";

  // A filter applies only to groups that use providers.
  Filters filters;
  if (groupOption.Type != "relay") {
    // Without `use` the filter is replaced by an empty one, but both exclusions are still compiled
    // in.
    Result<Filters> compiled = CompileFilters(groupOption.Use.empty() ? std::string() : groupOption.Filter,
                                              groupOption.ExcludeFilter, groupOption.ExcludeType);
    if (!compiled.ok()) return Named(groupName, compiled.error());
    filters = std::move(*compiled);
  }

  // Copied before the default is filled in below. A url-test group with `proxies`, `use` and no
  // url checks its own proxies at kDefaultTestURL, but registers nothing with the used providers,
  // because this copy stays empty.
  const std::string testUrl = groupOption.URL;
  // A negative period would need a ticker running backwards: none.
  unsigned interval = groupOption.Interval > 0 ? static_cast<unsigned>(groupOption.Interval) : 0;
  ProviderList providers;

  if (!groupOption.Proxies.empty()) {
    Result<std::vector<constant::ProxyPtr>> ps = getProxies(proxyMap, groupOption.Proxies);
    if (!ps.ok()) return Named(groupName, ps.error());
    // The group's name is about to become a key in providersMap, so it must differ from the
    // providers and groups already registered there.
    if (providersMap.count(groupName) != 0) return Named(groupName, errDuplicateProvider);

    std::string hcUrl;
    unsigned hcInterval = 0;
    // select and relay get a health check with an empty URL and period 0. The other types take the
    // defaults for what is unset: an interval of -5 became 0 above and turns into
    // kDefaultTestInterval here, while 300 stays.
    if (groupOption.Type != "select" && groupOption.Type != "relay") {
      if (groupOption.URL.empty()) groupOption.URL = kDefaultTestURL;
      if (interval == 0) interval = kDefaultTestInterval;
      hcUrl = groupOption.URL;
      hcInterval = interval;
    }
    // The own health check is lazy whatever `lazy` says.
    provider::HealthCheckPtr hc =
        provider::NewHealthCheck(*ps, hcUrl, hcInterval, true, expectedStatus, env.healthCheck);
    Result<provider::CompatibleProviderPtr> pd = provider::NewCompatibleProvider(groupName, *ps, hc);
    if (!pd.ok()) return Named(groupName, pd.error());
    providers.push_back(*pd);
    // Registered before `use` is resolved, so the name can be found from now on, by this group's
    // own look-up as well as by later ones.
    providersMap[groupName] = *pd;
  }

  if (!groupOption.Use.empty()) {
    Result<ProviderList> used = getProviders(providersMap, groupOption.Use);
    if (!used.ok()) return Named(groupName, used.error());
    // interval may have been set to the default above, so with a written url and listed proxies
    // the used providers get that period too; with `use` alone an unset interval is passed as 0.
    addTestUrlToProviders(*used, testUrl, expectedStatus, groupOption.Filter, interval);
    providers.insert(providers.end(), used->begin(), used->end());
  } else {
    groupOption.Filter.clear();
  }

  GroupBaseOption base;
  base.Name = groupName;
  base.Interface = groupOption.Basic.Interface;
  base.RoutingMark = groupOption.Basic.RoutingMark;
  base.filters = std::move(filters);
  base.providers = std::move(providers);
  base.clock = env.clock;

  // base is moved into the group by whichever branch runs, so it can't be read after them. relay
  // and select take no URL or expected status.
  if (groupOption.Type == "relay") {
    return constant::ProxyAdapterPtr(NewRelay(RelayOption{std::move(base)}));
  }
  if (groupOption.Type == "select") {
    SelectorOption o{std::move(base), groupOption.DisableUDP};
    return constant::ProxyAdapterPtr(NewSelector(std::move(o)));
  }
  if (groupOption.Type == "load-balance") {
    // A missing strategy or one that isn't text leaves this default; if the key appears twice, the
    // last text wins.
    std::string strategy = "consistent-hashing";
    // Read from the entry as written: only a text counts.
    for (const cfg::MapEntry& e : config) {
      if (e.key.IsString() && e.key.AsString() == "strategy" && e.value.IsString()) strategy = e.value.AsString();
    }
    LoadBalanceOption o{std::move(base), groupOption.DisableUDP, groupOption.URL, groupOption.ExpectedStatus};
    Result<std::shared_ptr<LoadBalance>> lb = NewLoadBalance(std::move(o), strategy, env.clock);
    // Returned without the group's name in front, for example "unsupported strategy: random".
    if (!lb.ok()) return lb.error();
    return constant::ProxyAdapterPtr(*lb);
  }
  if (groupOption.Type == "fallback") {
    FallbackOption o{std::move(base), groupOption.DisableUDP, groupOption.URL, groupOption.ExpectedStatus};
    return constant::ProxyAdapterPtr(NewFallback(std::move(o)));
  }
  if (groupOption.Type == "url-test") {
    std::vector<urlTestOption> opts;
    // Read from the entry as written: only an integer counts, cut to 16 bits.
    for (const cfg::MapEntry& e : config) {
      if (!e.key.IsString() || e.key.AsString() != "tolerance") continue;
      if (e.value.type() == cfg::Value::Type::Int) {
        // The cast keeps the low 16 bits: 70000 becomes 4464 and -1 becomes 65535. Without a
        // tolerance opts stays empty.
        opts.push_back(urlTestWithTolerance(static_cast<uint16_t>(e.value.AsInt())));
      } else if (e.value.type() == cfg::Value::Type::Uint) {
        opts.push_back(urlTestWithTolerance(static_cast<uint16_t>(e.value.AsUint())));
      }
    }
    URLTestOption o{std::move(base), groupOption.DisableUDP, groupOption.URL, groupOption.ExpectedStatus};
    return constant::ProxyAdapterPtr(NewURLTest(std::move(o), opts));
  }
  // The type is tested last, so a missing proxy or a bad filter is reported ahead of an unknown
  // type.
  return Error::WrapAll("%w: %w", {errType, Error::New(groupOption.Type)});
}

}  // namespace core::adapter::outboundgroup
