// The parse pipeline: general settings, proxies and groups, listeners, rule
// providers, accounts and tunnels, and the order of every step.
#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <unordered_map>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/reject.h"
#include "core/adapter/outboundgroup/parser.h"
#include "core/adapter/outboundgroup/selector.h"
#include "core/adapter/parser.h"
#include "core/adapter/provider/provider.h"
#include "core/adapter/provider/proxy_set.h"
#include "core/common/net/tcp_conn.h"
#include "core/common/timefmt.h"
#include "core/component/geodata/geodata.h"
#include "core/component/http/client.h"
#include "core/component/tls/fingerprint.h"
#include "core/config/steps.h"
#include "core/listener/parse.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/rules/parser.h"
#include "core/rules/provider/provider.h"

namespace core::config {

// Turns a decoded RawConfig into the Config the program runs on. ParseRawConfig drives the steps
// in a fixed order, and later steps read what earlier ones stored: groups need proxies and
// providers, rules need the finished proxy table, and the dns section needs hosts, rules and rule
// providers. The first error ends the run and the half-built Config is dropped, but values already
// handed to process-wide setters, such as the geodata loader and the user agent, stay set.
// parseGeneral also writes into the raw record, so it has to run before parseTun reads that
// record.
Result<General> parseGeneral(RawConfig& cfg) {
  geodata::SetLoader(cfg.GeodataLoader);
  geodata::SetGeoIPURL(cfg.GeoXUrl.GeoIp);
  geodata::SetGeoSiteURL(cfg.GeoXUrl.GeoSite);
  geodata::SetMMDBURL(cfg.GeoXUrl.Mmdb);
  geodata::SetGeodataMode(cfg.GeodataMode);
  http::SetGlobalUserAgent(cfg.GlobalUA);
  // Zero keeps the interval already in force, which is why the log line below asks net for the
  // value instead of printing the setting.
  if (cfg.KeepAliveInterval != 0) net::SetKeepAliveInterval(std::chrono::seconds(cfg.KeepAliveInterval));
  log::Debugln("TCP Keep Alive Interval set {}", FormatDuration(net::KeepAliveInterval()));

  // The resolved path serves the existence check alone; the General built below keeps the text as
  // it was configured.
  std::string externalUI = cfg.ExternalUI;
  if (!externalUI.empty()) {
    externalUI = constant::Path.Resolve(externalUI);
    std::error_code ec;
    bool exists = std::filesystem::exists(externalUI, ec);
    // Refuses a path that is known to be absent. If the check itself fails, ec is set and parsing
    // goes on.
    if (!exists && !ec) return Error::New(fmt::format("external-ui: {} not exist", externalUI));
  }

  // parseTun later receives rawCfg->Tun and not the ebpf section, so without this copy the list
  // would not reach it. This write is the reason cfg is taken by non-const reference.
  cfg.Tun.RedirectToTun = cfg.EBpf.RedirectToTun;

  // Inbound.Tun and Inbound.TuicServer are not filled here; ParseRawConfig adds them to the stored
  // General further on.
  General g;
  g.Inbound.Port = cfg.Port;
  g.Inbound.SocksPort = cfg.SocksPort;
  g.Inbound.RedirPort = cfg.RedirPort;
  g.Inbound.TProxyPort = cfg.TProxyPort;
  g.Inbound.MixedPort = cfg.MixedPort;
  g.Inbound.ShadowSocksConfig = cfg.ShadowSocksConfig;
  g.Inbound.VmessConfig = cfg.VmessConfig;
  g.Inbound.AllowLan = cfg.AllowLan;
  g.Inbound.BindAddress = cfg.BindAddress;
  g.Inbound.InboundTfo = cfg.InboundTfo;
  g.Inbound.InboundMPTCP = cfg.InboundMPTCP;
  g.Controller.ExternalController = cfg.ExternalController;
  g.Controller.ExternalControllerTLS = cfg.ExternalControllerTLS;
  g.Controller.ExternalUI = cfg.ExternalUI;
  g.Controller.Secret = cfg.Secret;
  g.Mode = cfg.Mode;
  g.UnifiedDelay = cfg.UnifiedDelay;
  g.LogLevel = cfg.LogLevel;
  g.IPv6 = cfg.IPv6;
  g.Interface = cfg.Interface;
  g.RoutingMark = cfg.RoutingMark;
  g.GeoXUrl = cfg.GeoXUrl;
  g.GeodataMode = cfg.GeodataMode;
  g.GeodataLoader = cfg.GeodataLoader;
  g.TCPConcurrent = cfg.TCPConcurrent;
  g.FindProcessMode = cfg.FindProcessMode;
  g.EBpf = cfg.EBpf;
  g.GlobalClientFingerprint = cfg.GlobalClientFingerprint;
  g.GlobalUA = cfg.GlobalUA;
  g.KeepAliveInterval = cfg.KeepAliveInterval;
  return g;
}

namespace {

// One name met while sorting, whether a group or just a member of one. indegree counts the
// listings by groups not yet placed and drives the sort; outdegree and from are filled only once a
// loop is known to exist, to find the groups to report.
struct graphNode {
  int indegree = 0;
  const cfg::Map* data = nullptr;  // the group's entry; null for a name that is no group
  int outdegree = 0;
  std::optional<adapter::outboundgroup::GroupCommonOption> option;
  // Holds one entry per listing, so a group that lists this name twice appears twice and has its
  // outdegree lowered twice, matching how it was counted.
  std::vector<std::string> from;
};

}  // namespace

// Reorders the entries so that a group stands after the groups it lists, since parseProxies builds
// them front to back and looks members up among those already built. On an error the caller's
// vector keeps its old order.
Error proxyGroupsDagSort(std::vector<cfg::Map>& groupsConfig) {
  static const structure::DecoderOption option{"group", true, nullptr};
  // Nodes in the order they are first met, so the result does not depend on
  // hashing.
  std::unordered_map<std::string, graphNode> graph;
  std::vector<std::string> order;
  // Returns the node for a name, creating it on first sight. An unordered_map keeps references to
  // its elements valid while it grows, so n below survives the calls that add its members.
  auto node = [&](const std::string& name) -> graphNode& {
    auto [it, fresh] = graph.try_emplace(name);
    if (fresh) order.push_back(name);
    return it->second;
  };

  for (const cfg::Map& mapping : groupsConfig) {
    adapter::outboundgroup::GroupCommonOption opt;
    if (Error err = structure::NewDecoder(option).Decode(mapping, &opt)) {
      return Error::New(fmt::format("ProxyGroup {}: {}", opt.Name, err.Message()));
    }
    const std::string groupName = opt.Name;
    graphNode& n = node(groupName);
    // data is set only by a group's own entry. A node created earlier because some group listed
    // the name still has null here, so listing a group before its definition is no duplicate.
    if (n.data) return Error::New(fmt::format("ProxyGroup {}: duplicate group name", groupName));
    n.data = &mapping;
    n.option = std::move(opt);
    for (const std::string& proxy : n.option->Proxies) node(proxy).indegree++;
  }

  std::vector<cfg::Map> sorted(groupsConfig.size());
  size_t index = 0;
  std::deque<std::string> queue;
  // Starts from the names that no group lists; nothing has to be built after them.
  for (const std::string& name : order) {
    if (graph.at(name).indegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    const std::string name = queue.front();
    queue.pop_front();
    graphNode& n = graph.at(name);
    if (n.option) {
      index++;
      // Slots are filled from the back, because a group leaves the queue before its members do.
      // For A:[B], B:[C], C:[x] the queue yields A, B, C, which land in slots 2, 1 and 0, so the
      // result is C, B, A.
      sorted[groupsConfig.size() - index] = *n.data;
      for (const std::string& proxy : n.option->Proxies) {
        auto it = graph.find(proxy);
        if (it == graph.end()) continue;
        if (--it->second.indegree == 0) queue.push_back(proxy);
      }
    }
    graph.erase(name);
  }
  // A name on a loop keeps an indegree of at least 1, so it is never queued and its node stays. A
  // group that lists itself is the smallest case.
  if (graph.empty()) {
    groupsConfig = std::move(sorted);
    return Error();
  }

  // A loop remains: peel off everything that leads out of the loops, so that
  // only the groups on loops and between them are named.
  for (const std::string& name : order) {
    auto it = graph.find(name);
    if (it == graph.end() || !it->second.option) continue;
    for (const std::string& proxy : it->second.option->Proxies) {
      auto child = graph.find(proxy);
      if (child == graph.end()) continue;
      it->second.outdegree++;
      child->second.from.push_back(name);
    }
  }
  // Plain proxies list nothing, so they start here with outdegree 0, together with groups whose
  // members have all left the graph.
  for (const std::string& name : order) {
    auto it = graph.find(name);
    if (it != graph.end() && it->second.outdegree == 0) queue.push_back(name);
  }
  // Removing a name lowers the outdegree of the groups listing it. With A:[B] and B:[A, p], p goes
  // first and B drops from 2 to 1, so A and B are left to be named.
  while (!queue.empty()) {
    const std::string name = queue.front();
    queue.pop_front();
    auto it = graph.find(name);
    if (it == graph.end()) continue;
    for (const std::string& f : it->second.from) {
      auto parent = graph.find(f);
      if (parent != graph.end() && --parent->second.outdegree == 0) queue.push_back(f);
    }
    graph.erase(it);
  }
  std::string names;
  for (const std::string& name : order) {
    if (!graph.contains(name)) continue;
    if (!names.empty()) names += ' ';
    names += name;
  }
  return Error::New(fmt::format("loop is detected in ProxyGroup, please check following ProxyGroups: [{}]", names));
}

namespace {

// Fills both tables in dependency order: built-ins, configured proxies, proxy providers, groups,
// and last the default provider with the GLOBAL selector over it. proxyList collects the names
// GLOBAL will offer, in file order, apart from the order in which groups are built.
Error parseProxies(const RawConfig& cfg, tunnel::ProxyTable& proxies, tunnel::ProxyProviders& providersMap) {
  std::vector<std::string> proxyList;
  proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  proxies["REJECT"] = adapter::NewProxy(adapter::outbound::NewReject());
  // These two are in the table, so their names are taken and groups or rules can refer to them,
  // but they are not put in proxyList and GLOBAL does not offer them.
  proxies["COMPATIBLE"] = adapter::NewProxy(adapter::outbound::NewCompatible());
  proxies["PASS"] = adapter::NewProxy(adapter::outbound::NewPass());
  proxyList.push_back("DIRECT");
  proxyList.push_back("REJECT");

  for (size_t idx = 0; idx < cfg.Proxy.size(); ++idx) {
    auto proxy = adapter::ParseProxy(cfg.Proxy[idx]);
    // fmt fills in the index and leaves %w for Error::Wrap, which puts the inner message there:
    // "proxy 1: unsupport proxy type: nope".
    if (!proxy.ok()) return Error::Wrap(fmt::format("proxy {}: %w", idx), proxy.error());
    const std::string name = (*proxy)->Name();
    // This also guards the four built-ins stored above. GLOBAL is not stored yet, so an entry of
    // that name passes and is replaced in the table at the end.
    if (proxies.contains(name)) return Error::New(fmt::format("proxy {} is the duplicate name", name));
    proxies[name] = std::move(*proxy);
    proxyList.push_back(name);
  }

  // A copy, because the sort rearranges it and cfg is const. The loop below takes the names before
  // sorting, which keeps GLOBAL's list in file order.
  std::vector<cfg::Map> groupsConfig = cfg.ProxyGroup;
  for (size_t idx = 0; idx < groupsConfig.size(); ++idx) {
    const cfg::Value* name = nullptr;
    for (const cfg::MapEntry& e : groupsConfig[idx]) {
      if (e.key.IsString() && e.key.AsString() == "name") name = &e.value;
    }
    // The name must be a string: an entry with name: 5 is refused here as missing its name.
    if (!name || !name->IsString()) return Error::New(fmt::format("proxy group {}: missing name", idx));
    proxyList.push_back(name->AsString());
  }

  if (Error err = proxyGroupsDagSort(groupsConfig)) return err;

  for (const auto& [name, mapping] : cfg.ProxyProvider) {
    // The name is reserved for the provider built from proxyList below, which would otherwise
    // overwrite a configured one.
    if (name == "default") return Error::New(fmt::format("can not defined a provider called `{}`", name));
    auto pd = adapter::provider::ParseProxyProvider(name, mapping);
    if (!pd.ok()) return Error::Wrap(fmt::format("parse proxy provider {} error: %w", name), pd.error());
    providersMap[name] = std::move(*pd);
  }

  for (size_t idx = 0; idx < groupsConfig.size(); ++idx) {
    auto group = adapter::outboundgroup::ParseProxyGroup(groupsConfig[idx], proxies, providersMap);
    // idx counts in sorted order, not file order. Two groups A and B that do not list each other
    // come out as B, A, so a fault in B is reported as proxy group[0].
    if (!group.ok()) return Error::Wrap(fmt::format("proxy group[{}]: %w", idx), group.error());
    const std::string groupName = (*group)->Name();
    if (proxies.contains(groupName)) {
      return Error::New(fmt::format("proxy group {}: the duplicate name", groupName));
    }
    proxies[groupName] = adapter::NewProxy(std::move(*group));
  }

  std::vector<constant::ProxyPtr> ps;
  ps.reserve(proxyList.size());
  for (const std::string& v : proxyList) {
    // at() finds each name, since the loops above either stored an adapter for it or returned an
    // error.
    const constant::ProxyPtr& p = proxies.at(v);
    if (p->Type() == constant::AdapterType::Pass) continue;
    ps.push_back(p);
  }
  auto hc = adapter::provider::NewHealthCheck(ps, "", 0, true, {});
  auto pd = adapter::provider::NewCompatibleProvider("default", ps, std::move(hc));
  if (!pd.ok()) return pd.error();
  providersMap["default"] = *pd;

  adapter::outboundgroup::SelectorOption global;
  global.base.Name = "GLOBAL";
  global.base.Type = constant::AdapterType::Selector;
  // The selector shares the provider just stored as "default". Because ps was gathered before
  // GLOBAL enters the table, the selector does not list itself.
  global.base.providers = {*pd};
  proxies["GLOBAL"] = adapter::NewProxy(adapter::outboundgroup::NewSelector(std::move(global)));
  return Error();
}

Error parseListeners(const RawConfig& cfg,
                     std::map<std::string, std::shared_ptr<constant::InboundListener>>& listeners) {
  for (size_t idx = 0; idx < cfg.Listeners.size(); ++idx) {
    auto l = listener::ParseListener(cfg.Listeners[idx]);
    if (!l.ok()) return Error::Wrap(fmt::format("proxy {}: %w", idx), l.error());
    const std::string name = (*l)->Name();
    if (listeners.contains(name)) return Error::New(fmt::format("listener {} is the duplicate name", name));
    listeners[name] = std::move(*l);
  }
  return Error();
}

Error parseRuleProviders(const RawConfig& cfg, RuleProviders& ruleProviders) {
  for (const auto& [name, mapping] : cfg.RuleProvider) {
    auto rp = rules::provider::ParseRuleProvider(name, mapping, &rules::ParseRule);
    if (!rp.ok()) return rp.error();
    ruleProviders[name] = *rp;
    // Besides the map of this Config, the provider goes into a registry outside it. Nothing here
    // takes it out again if a later step fails.
    rules::provider::SetRuleProvider((*rp)->Name(), *rp);
  }
  return Error();
}

}  // namespace

// Splits at the first colon, so "bob:pa:ss" gives user bob and password pa:ss. A record without a
// colon is skipped without an error, while ":empty" yields an empty user name.
std::vector<auth::AuthUser> parseAuthentication(const std::vector<std::string>& rawRecords) {
  std::vector<auth::AuthUser> users;
  for (const std::string& line : rawRecords) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    users.push_back(auth::AuthUser{line.substr(0, colon), line.substr(colon + 1)});
  }
  return users;
}

Result<std::shared_ptr<Config>> ParseRawConfig(const std::shared_ptr<RawConfig>& rawCfg) {
  auto config = std::make_shared<Config>();
  log::Infoln("Start initial configuration in progress");
  const auto startTime = std::chrono::steady_clock::now();
  // These four pointers refer to members inside the raw record and share its ownership. Nothing is
  // copied, and the whole record lives as long as one of them does.
  config->IPTables = std::shared_ptr<config::IPTables>(rawCfg, &rawCfg->IPTables);
  config->Experimental = std::shared_ptr<config::Experimental>(rawCfg, &rawCfg->Experimental);
  config->Profile = std::shared_ptr<config::Profile>(rawCfg, &rawCfg->Profile);
  config->TLS = std::shared_ptr<config::TLS>(rawCfg, &rawCfg->TLS);

  auto general = parseGeneral(*rawCfg);
  if (!general.ok()) return general.error();
  config->General = std::move(*general);

  // Also process-wide, but reached only after parseGeneral succeeds, so a missing external-ui
  // directory leaves the former fingerprint in place.
  tls::SetGlobalClientFingerprint(rawCfg->GlobalClientFingerprint);

  // Proxy entries with name servers of their own (WireGuard's dns) read
  // them in this section's text form.
  dns::NameServerListParser.store(
      +[](const std::vector<std::string>& servers) { return parseNameServer(servers, false); });
  if (Error err = parseProxies(*rawCfg, config->Proxies, config->Providers)) return err;

  if (Error err = parseListeners(*rawCfg, config->Listeners)) return err;

  log::Infoln("Geodata Loader mode: {}", geodata::LoaderName());

  if (Error err = parseRuleProviders(*rawCfg, config->RuleProviders)) return err;

  // Rules name their target adapters, so sub-rules and rules are parsed against the complete
  // table, groups and GLOBAL included. The main list comes second because it is also given the
  // sub-rules.
  auto subRules = parseSubRules(*rawCfg, config->Proxies);
  if (!subRules.ok()) return subRules.error();
  config->SubRules = *subRules;
  auto ruleList = parseRules(rawCfg->Rule, config->Proxies, config->SubRules, "rules");
  if (!ruleList.ok()) return ruleList.error();
  config->Rules = std::move(*ruleList);
  auto hosts = parseHosts(*rawCfg);
  if (!hosts.ok()) return hosts.error();
  config->Hosts = std::move(*hosts);

  config->NTP = config::NTP{rawCfg->NTP.Enable, rawCfg->NTP.WriteToSystem, rawCfg->NTP.Server,
                            rawCfg->NTP.ServerPort, rawCfg->NTP.Interval};

  auto dnsCfg = parseDNS(*rawCfg, config->Hosts, config->Rules, config->RuleProviders);
  if (!dnsCfg.ok()) return dnsCfg.error();
  config->DNS = std::move(*dnsCfg);

  parseTun(rawCfg->Tun, config->General);

  const RawTuicServer& tuic = rawCfg->TuicServer;
  // The values are matched to fields by position, so a change to the field order of the struct has
  // to be repeated here. MaxDatagramFrameSize has no setting in this step and is fixed at 0.
  config->General.Inbound.TuicServer = listener::config::TuicServer{
      tuic.Enable, tuic.Listen, tuic.Token, tuic.Users, tuic.Certificate, tuic.PrivateKey,
      tuic.CongestionController, tuic.MaxIdleTime, tuic.AuthenticationTimeout, tuic.ALPN,
      tuic.MaxUdpRelayPacketSize, /*MaxDatagramFrameSize=*/0, tuic.CWND};

  config->Users = parseAuthentication(rawCfg->Authentication);

  config->Tunnels = rawCfg->Tunnels;
  for (const listener::config::Tunnel& t : config->Tunnels) {
    // A tunnel may leave its proxy empty. A given name can be an entry, a group or a built-in, as
    // the table is complete by now.
    if (!t.Proxy.empty() && !config->Proxies.contains(t.Proxy)) {
      return Error::New(fmt::format("tunnel proxy {} not found", t.Proxy));
    }
  }

  auto sniffer = parseSniffer(rawCfg->Sniffer);
  if (!sniffer.ok()) return sniffer.error();
  config->Sniffer = std::move(*sniffer);

  // steady_clock is monotonic, so adjusting the system time during parsing does not distort the
  // figure. The cast drops fractions: 12.9 ms is logged as 12.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime);
  log::Infoln("Initial configuration complete, total time: {}ms", elapsed.count());
  return config;
}

}  // namespace core::config
