// The DNS, TUN and sniffer sections.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/common/hostport.h"
#include "core/common/utils/ranges.h"
#include "core/common/utils/strings.h"
#include "core/component/geodata/geodata.h"
#include "core/component/http/url.h"
#include "core/component/iface/iface.h"
#include "core/component/trie/domain_trie.h"
#include "core/config/steps.h"
#include "core/constant/provider/types.h"
#include "core/log/log.h"

namespace core::config {

namespace {

// Turns the raw DNS, TUN and sniffer sections into runtime records. Name-server strings are first
// normalized to URLs, and the URL scheme then picks the transport and default port; the policy map
// and all four server lists of the DNS section go through this one path. The DNS step needs rules
// and rule providers that are already built, and it publishes the fake-IP range to the
// process-wide tunnel. The TUN step reads that range back, so it has to run after the DNS step.
// The sniffer step depends on neither. The fallible steps return the first error they do not
// deliberately skip.
std::string parsePureDNSServer(const std::string& server) {
  if (server == "system") return "system://";
  auto ip = IPAddr::Parse(server);
  if (!ip.ok()) {
    if (server.find("://") != std::string::npos) return server;
    return "udp://" + server;
  }
  if (ip->Is4()) return "udp://" + server;
  return "udp://[" + server + "]";
}

Result<std::string> hostWithDefaultPort(const std::string& host, std::string_view defPort) {
  auto hp = SplitHostPort(host);
  if (!hp.ok()) {
    if (hp.error().Message().find("missing port") == std::string::npos) return hp.error();
    hp = SplitHostPort(host + ":" + std::string(defPort));
    if (!hp.ok()) return hp.error();
  }
  return JoinHostPort(hp->first, hp->second);
}

// The host part of addr read as a URL reference: "" for a path or an opaque
// "scheme:rest"; none when it is no URL (a first path segment with a colon,
// as in "1.2.3.4:53", or a broken authority).
std::optional<std::string> urlHost(const std::string& addr) {
  size_t i = 0;
  while (i < addr.size() && (std::isalnum(static_cast<unsigned char>(addr[i])) || addr[i] == '+' ||
                             addr[i] == '-' || addr[i] == '.')) {
    ++i;
  }
  const bool scheme = i > 0 && i < addr.size() && addr[i] == ':' && std::isalpha(static_cast<unsigned char>(addr[0]));
  if (scheme) {
    // No "//" after the scheme means there is no authority. "dns.example:53" reads as scheme
    // "dns.example" with opaque rest "53" and gives the empty host, which the caller then refuses
    // as an address.
    if (addr.compare(i + 1, 2, "//") != 0) return std::string();
    auto u = http::ParseURL(addr);
    if (!u.ok()) return std::nullopt;
    return u->Host;
  }
  std::string_view first = std::string_view(addr).substr(0, addr.find('/'));
  if (first.find(':') != std::string_view::npos) return std::nullopt;
  return std::string();
}

constexpr std::string_view kRCodes[] = {"success", "format_error", "server_failure",
                                        "name_error", "not_implemented", "refused"};

}  // namespace

// Keeps the input order and gives one result per entry. An empty Net stands for plain UDP, since
// the udp branch sets no type. The index in an error is the entry's position in this list, counted
// from 0.
Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool preferH3) {
  std::vector<dns::NameServer> nameservers;
  nameservers.reserve(servers.size());
  for (size_t idx = 0; idx < servers.size(); ++idx) {
    const std::string server = parsePureDNSServer(servers[idx]);
    auto u = http::ParseURL(server);
    if (!u.ok()) return Error::New(fmt::format("DNS NameServer[{}] format error: {}", idx, u.error().Message()));

    std::string proxyName = u->Fragment;
    std::map<std::string, std::string> params;
    std::string addr;
    std::string dnsNetType;
    Error err;
    // The lambda cannot return from the enclosing function, so it leaves a failure in err. The
    // check after the scheme chain turns that into the indexed error before addr is used.
    auto withPort = [&](std::string_view port) {
      auto a = hostWithDefaultPort(u->Host, port);
      if (!a.ok()) {
        err = a.error();
        return;
      }
      addr = std::move(*a);
    };
    if (u->Scheme == "udp") {
      withPort("53");
    } else if (u->Scheme == "tcp") {
      withPort("53");
      dnsNetType = "tcp";
    } else if (u->Scheme == "tls") {
      withPort("853");
      dnsNetType = "tcp-tls";
    } else if (u->Scheme == "https") {
      withPort("443");
      if (!err) {
        proxyName.clear();
        http::URL clear;
        clear.Scheme = "https";
        clear.Host = addr;
        clear.Path = u->Path;
        clear.User = u->User;
        clear.Password = u->Password;
        clear.HasUser = u->HasUser;
        clear.HasPassword = u->HasPassword;
        addr = clear.String();
        dnsNetType = "https";
        if (!u->Fragment.empty()) {
          // Pieces without an equals sign name the proxy and the last one wins; the others become
          // parameters. "a=b=c&P1&P2" gives the proxy "P2" and the parameter a with value "b=c".
          for (std::string_view part : utils::Split(u->Fragment, '&')) {
            std::vector<std::string_view> kv = utils::Split(part, '=');
            if (kv.size() == 1) {
              proxyName = std::string(kv[0]);
            } else {
              // Cut right after the first equals sign, not taken from kv[1], so that later equals
              // signs stay in the value.
              params[std::string(kv[0])] = std::string(part.substr(kv[0].size() + 1));
            }
          }
        }
      }
    } else if (u->Scheme == "quic") {
      withPort("853");
      dnsNetType = "quic";
    } else if (u->Scheme == "dhcp") {
      addr = u->Host;
      dnsNetType = "dhcp";
    } else if (u->Scheme == "rcode") {
      dnsNetType = "rcode";
      addr = u->Host;
      if (std::find(std::begin(kRCodes), std::end(kRCodes), addr) == std::end(kRCodes)) {
        err = Error::New("unsupported RCode type: " + addr);
      }
    } else if (u->Scheme == "system") {
      // Addr stays empty here, which is why the bootstrap check in parseDNS skips this type by its
      // Net value.
      dnsNetType = "system";
    } else {
      return Error::New(fmt::format("DNS NameServer[{}] unsupport scheme: {}", idx, u->Scheme));
    }
    if (err) return Error::New(fmt::format("DNS NameServer[{}] format error: {}", idx, err.Message()));

    dns::NameServer ns;
    ns.Net = std::move(dnsNetType);
    ns.Addr = std::move(addr);
    ns.ProxyName = std::move(proxyName);
    ns.Params = std::move(params);
    ns.Interface = dns::DefaultInterfaceHolder();
    ns.PreferH3 = preferH3;
    nameservers.push_back(std::move(ns));
  }
  return nameservers;
}

namespace {

// Whether [a-zA-Z0-9\-]+\.[a-zA-Z]{2,} occurs anywhere in s (the optional
// second suffix of the pattern cannot change whether it occurs).
bool LooksLikeDomainList(std::string_view s) {
  auto isLabel = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
  auto isAlpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  // The bounds keep s[i - 1] and s[i + 2] inside the text. Writing i + 2 < size() also avoids the
  // unsigned wrap that size() - 2 would have on very short input.
  for (size_t i = 1; i + 2 < s.size(); ++i) {
    if (s[i] == '.' && isLabel(s[i - 1]) && isAlpha(s[i + 1]) && isAlpha(s[i + 2])) return true;
  }
  return false;
}

// A repeated key takes the newest value but keeps its first position, so the policy order follows
// the first appearance of each key. This matters after expansion, when "geosite:cn,private" and a
// separate "geosite:cn" meet.
void PutKey(std::vector<std::pair<std::string, cfg::Value>>& out, std::string key, const cfg::Value& v) {
  for (auto& [k, old] : out) {
    if (k == key) {
      old = v;
      return;
    }
  }
  out.emplace_back(std::move(key), v);
}

}  // namespace

// Works in two passes. The first splits keys that join several names with commas and gives each
// name the same value; the second parses the servers and checks each resulting key. Splitting
// first means that duplicates are already merged and that every check sees a single name.
Result<std::vector<std::pair<std::string, std::vector<dns::NameServer>>>> parseNameServerPolicy(
    const OrderedMap<cfg::Value>& nsPolicy, const RuleProviders& ruleProviders, bool preferH3) {
  std::vector<std::pair<std::string, cfg::Value>> updated;
  for (const auto& [k, v] : nsPolicy) {
    if (k.find(',') == std::string::npos) {
      PutKey(updated, k, v);
      continue;
    }
    std::string_view prefix;
    if (k.find("geosite:") != std::string::npos) {
      prefix = "geosite:";
    } else if (k.find("rule-set:") != std::string::npos) {
      prefix = "rule-set:";
    }
    if (!prefix.empty()) {
      // The prefix that was found contains a colon, so parts[1] exists. "geosite:cn,private"
      // splits into "geosite" and "cn,private", and yields the keys "geosite:cn" and
      // "geosite:private".
      std::vector<std::string_view> parts = utils::Split(k, ':');
      for (std::string_view sub : utils::Split(parts[1], ',')) {
        PutKey(updated, std::string(prefix) + std::string(sub), v);
      }
    } else if (LooksLikeDomainList(k)) {
      // A comma key that fits none of the three forms adds no entry: "x,y" leaves no policy behind
      // and raises no error.
      for (std::string_view sub : utils::Split(k, ',')) PutKey(updated, std::string(sub), v);
    }
  }

  std::vector<std::pair<std::string, std::vector<dns::NameServer>>> policy;
  policy.reserve(updated.size());
  for (const auto& [domain, server] : updated) {
    std::vector<std::string> servers;
    if (server.IsString()) {
      servers.push_back(server.AsString());
    } else if (server.IsList()) {
      // List items that are not strings are converted to text first, so they meet the same parser
      // as the others.
      for (const cfg::Value& s : server.AsList()) servers.push_back(s.IsString() ? s.AsString() : cfg::KeyText(s));
    } else {
      return Error::New("value format error, must be string or array");
    }
    auto nameservers = parseNameServer(servers, preferH3);
    if (!nameservers.ok()) return nameservers.error();
    // Runs after the servers are parsed, so a bad server is reported before a bad key. Prefixed
    // keys such as "geosite:cn" pass through this check too.
    if (!trie::ValidAndSplitDomain(domain)) return Error::New("DNS ResoverRule invalid domain: " + domain);
    if (domain.starts_with("rule-set:")) {
      const std::string name = domain.substr(std::string_view("rule-set:").size());
      auto it = ruleProviders.find(name);
      if (it == ruleProviders.end()) return Error::New("not found rule-set: " + name);
      // A policy matches names, so a provider of IP prefixes is refused. A classical one may mix
      // rule kinds and is accepted with a warning that only its domain rules count.
      switch (it->second->Behavior()) {
        case constant::provider::RuleBehavior::IPCIDR:
          return Error::New(fmt::format("rule provider type error, except domain,actual {}",
                                        constant::provider::String(it->second->Behavior())));
        case constant::provider::RuleBehavior::Classical:
          log::Warnln("{} provider is {}, only matching it contain domain rule", it->second->Name(),
                      constant::provider::String(it->second->Behavior()));
          break;
        default: break;
      }
    }
    policy.emplace_back(domain, std::move(*nameservers));
  }
  return policy;
}

namespace {

// Prefers matchers that the rules already hold, and loads a list only when no GEOSITE rule names
// it. If several rules name the same list, each adds its matcher, so the result can be longer than
// geoSites.
Result<std::vector<geodata::router::DomainMatcherPtr>> parseFallbackGeoSite(
    const std::vector<std::string>& geoSites, const std::vector<constant::RulePtr>& rules) {
  std::vector<geodata::router::DomainMatcherPtr> sites;
  if (!geoSites.empty()) {
    // Runs only for a non-empty list, so a configuration without these entries never prepares the
    // geosite data here.
    if (Error err = geodata::InitGeoSite()) return Error::New("can't initial GeoSite: " + err.Message());
    log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
  }
  auto equalFold = [](std::string_view a, std::string_view b) {
    // The form of std::equal with both end iterators also compares lengths, so "cn" does not match
    // "cnn".
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
  };
  for (const std::string& name : geoSites) {
    bool found = false;
    for (const constant::RulePtr& rule : rules) {
      if (rule->RuleType() != constant::RuleType::GeoSite || !equalFold(rule->Payload(), name)) continue;
      const auto* geosite = dynamic_cast<const constant::RuleGeoSite*>(rule.get());
      if (!geosite) continue;
      found = true;
      sites.push_back(geosite->GetDomainMatcher());
      log::Infoln("Start initial GeoSite dns fallback filter from rule `{}`", name);
    }
    if (!found) {
      auto m = geodata::LoadGeoSiteMatcher(name);
      if (!m.ok()) return m.error();
      sites.push_back(m->matcher);
      log::Infoln("Start initial GeoSite dns fallback filter `{}`, records: {}", name, m->count);
    }
  }
  return sites;
}

}  // namespace

// The section is parsed in full even when it is disabled, so a bad server or an empty
// default-nameserver list still fails the load. Enable only decides whether an empty nameserver
// list is an error.
Result<config::DNS> parseDNS(const RawConfig& rawCfg, const resolver::Hosts& hosts,
                             const std::vector<constant::RulePtr>& rules, const RuleProviders& ruleProviders) {
  const RawDNS& cfg = rawCfg.DNS;
  if (cfg.Enable && cfg.NameServer.empty()) {
    return Error::New("if DNS configuration is turned on, NameServer cannot be empty");
  }

  config::DNS dnsCfg;
  dnsCfg.Enable = cfg.Enable;
  dnsCfg.Listen = cfg.Listen;
  dnsCfg.PreferH3 = cfg.PreferH3;
  dnsCfg.IPv6Timeout = cfg.IPv6Timeout;
  dnsCfg.IPv6 = cfg.IPv6;
  dnsCfg.EnhancedMode = cfg.EnhancedMode;

  auto ns = parseNameServer(cfg.NameServer, cfg.PreferH3);
  if (!ns.ok()) return ns.error();
  dnsCfg.NameServer = std::move(*ns);
  auto fallback = parseNameServer(cfg.Fallback, cfg.PreferH3);
  if (!fallback.ok()) return fallback.error();
  dnsCfg.Fallback = std::move(*fallback);
  auto policy = parseNameServerPolicy(cfg.NameServerPolicy, ruleProviders, cfg.PreferH3);
  if (!policy.ok()) return policy.error();
  dnsCfg.NameServerPolicy = std::move(*policy);
  auto proxyNs = parseNameServer(cfg.ProxyServerNameserver, cfg.PreferH3);
  if (!proxyNs.ok()) return proxyNs.error();
  dnsCfg.ProxyServerNameserver = std::move(*proxyNs);

  if (cfg.DefaultNameserver.empty()) return Error::New("default nameserver should have at least one nameserver");
  auto def = parseNameServer(cfg.DefaultNameserver, cfg.PreferH3);
  if (!def.ok()) return def.error();
  dnsCfg.DefaultNameserver = std::move(*def);
  // The bootstrap servers resolve the others' names: they must be addresses.
  for (const dns::NameServer& server : dnsCfg.DefaultNameserver) {
    if (server.Net == "system") continue;
    auto hp = SplitHostPort(server.Addr);
    if (hp.ok() && IPAddr::Parse(hp->first).ok()) continue;
    std::optional<std::string> host = urlHost(server.Addr);
    if (!host || IPAddr::Parse(*host).ok()) continue;
    auto uhp = SplitHostPort(*host);
    if (!uhp.ok() || !IPAddr::Parse(uhp->first).ok()) return Error::New("default nameserver should be pure IP");
  }

  // Published whatever the mode is, because parseTun derives the adapter address from it. A text
  // that does not parse stores an invalid prefix, which parseTun replaces with its own default; it
  // becomes an error only in fake-ip mode.
  auto fakeIPRange = IPPrefix::Parse(cfg.FakeIPRange);
  tunnel::Default().SetFakeIPRange(fakeIPRange.ok() ? *fakeIPRange : IPPrefix());

  if (cfg.EnhancedMode == constant::DNSMode::FakeIP) {
    if (!fakeIPRange.ok()) return fakeIPRange.error();
    auto host = std::make_shared<trie::DomainTrie<std::monostate>>();
    for (const std::string& domain : cfg.FakeIPFilter) (void)host->Insert(domain, {});  // refused ones skipped
    for (const dns::NameServer& f : dnsCfg.Fallback) {
      if (!IPAddr::Parse(f.Addr).ok()) (void)host->Insert(f.Addr, {});  // keeps fallback names real
    }
    fakeip::Pool::Options opts;
    opts.IPNet = *fakeIPRange;
    opts.Host = std::move(host);
    opts.Size = 1000;
    opts.Persistence = rawCfg.Profile.StoreFakeIP;
    auto pool = fakeip::Pool::New(std::move(opts));
    if (!pool.ok()) return pool.error();
    dnsCfg.FakeIPRange = std::move(*pool);
  }

  // Without fallback servers the filter keeps its defaults, with GeoIP off, and its geosite lists
  // are not loaded. Mistakes in an unused filter therefore go unnoticed.
  if (!cfg.Fallback.empty()) {
    dnsCfg.FallbackFilter.GeoIP = cfg.FallbackFilter.GeoIP;
    dnsCfg.FallbackFilter.GeoIPCode = cfg.FallbackFilter.GeoIPCode;
    std::vector<IPPrefix> ipnets;
    for (const std::string& text : cfg.FallbackFilter.IPCIDR) {
      auto p = IPPrefix::Parse(text);
      if (!p.ok()) {
        ipnets.clear();  // one bad entry leaves the whole list empty
        break;
      }
      ipnets.push_back(*p);
    }
    dnsCfg.FallbackFilter.IPCIDR = std::move(ipnets);
    dnsCfg.FallbackFilter.Domain = cfg.FallbackFilter.Domain;
    auto sites = parseFallbackGeoSite(cfg.FallbackFilter.GeoSite, rules);
    if (!sites.ok()) return Error::Wrap("load GeoSite dns fallback filter error, %w", sites.error());
    dnsCfg.FallbackFilter.GeoSite = std::move(*sites);
    dnsCfg.FallbackFilter.GeoSiteNames = cfg.FallbackFilter.GeoSite;
  }

  if (cfg.UseHosts) dnsCfg.Hosts = hosts;
  return dnsCfg;
}

// Reports whether some interface has a global unicast IPv6 address. A failure to list the
// interfaces counts as no IPv6.
bool verifyIP6() {
  auto ifaces = iface::ListSystemInterfaces();
  if (!ifaces.ok()) return false;
  for (const iface::RawInterface& i : *ifaces) {
    for (const iface::RawAddr& a : i.addrs) {
      IPAddr ip = IPAddr::FromBytes(a.ip.data(), a.ip.size()).Unmap();
      if (ip.Is6() && ip.IsGlobalUnicast()) return true;
    }
  }
  return false;
}

// Expects general.IPv6 to be set already and the fake-IP range to have been published by parseDNS.
// It overwrites the whole Tun record, so repeated calls do not accumulate entries.
void parseTun(const RawTun& rawTun, General& general) {
  IPPrefix range = tunnel::Default().FakeIPRange();
  if (!range.IsValid() || !range.Addr().IsValid() || range.Bits() > range.Addr().BitLen()) {
    range = *IPPrefix::Parse("198.18.0.1/16");
  }
  // The adapter takes the range's own address (host bits kept) in a /30.
  const IPPrefix tunAddressPrefix(range.Addr().WithZone(""), 30);

  std::vector<listener::config::ListenPrefix> inet6;
  // Both the general switch and a usable address on the machine are needed; otherwise the
  // configured IPv6 addresses are dropped. The IPv6 routes further down are copied in either case.
  if (general.IPv6 && verifyIP6()) {
    for (const IPPrefix& p : rawTun.Inet6Address) inet6.emplace_back(p);
  }
  auto prefixes = [](const std::vector<IPPrefix>& list) {
    std::vector<listener::config::ListenPrefix> out;
    out.reserve(list.size());
    for (const IPPrefix& p : list) out.emplace_back(p);
    return out;
  };

  listener::config::Tun& tun = general.Inbound.Tun;
  tun = listener::config::Tun{};
  tun.Enable = rawTun.Enable;
  tun.Device = rawTun.Device;
  tun.Stack = rawTun.Stack;
  tun.DNSHijack = rawTun.DNSHijack;
  tun.AutoRoute = rawTun.AutoRoute;
  tun.AutoDetectInterface = rawTun.AutoDetectInterface;
  tun.RedirectToTun = rawTun.RedirectToTun;
  tun.MTU = rawTun.MTU;
  tun.Inet4Address = {listener::config::ListenPrefix(tunAddressPrefix)};
  tun.Inet6Address = std::move(inet6);
  tun.StrictRoute = rawTun.StrictRoute;
  tun.Inet4RouteAddress = prefixes(rawTun.Inet4RouteAddress);
  tun.Inet6RouteAddress = prefixes(rawTun.Inet6RouteAddress);
  tun.IncludeUID = rawTun.IncludeUID;
  tun.IncludeUIDRange = rawTun.IncludeUIDRange;
  tun.ExcludeUID = rawTun.ExcludeUID;
  tun.ExcludeUIDRange = rawTun.ExcludeUIDRange;
  tun.IncludeAndroidUser = rawTun.IncludeAndroidUser;
  tun.IncludePackage = rawTun.IncludePackage;
  tun.ExcludePackage = rawTun.ExcludePackage;
  tun.EndpointIndependentNat = rawTun.EndpointIndependentNat;
  tun.UDPTimeout = rawTun.UDPTimeout;
  tun.FileDescriptor = rawTun.FileDescriptor;
}

// Accepts two forms: sniff, with ports and override per protocol, and the older sniffing list,
// where all protocols share one port list. A bad port, protocol or domain fails the section even
// when it is disabled.
Result<config::Sniffer> parseSniffer(const RawSniffer& snifferRaw) {
  config::Sniffer sniffer;
  sniffer.Enable = snifferRaw.Enable;
  sniffer.ForceDnsMapping = snifferRaw.ForceDnsMapping;
  sniffer.ParsePureIp = snifferRaw.ParsePureIp;

  // Names match in any letter case, and the error shows the upper-case form: "smtp" is reported as
  // "sniffer[SMTP]".
  auto kindOf = [](const std::string& name) -> Result<constant::sniffer::Type> {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "TLS") return constant::sniffer::Type::TLS;
    if (upper == "HTTP") return constant::sniffer::Type::HTTP;
    return Error::New("not find the sniffer[" + upper + "]");
  };

  // One sniff entry is enough for the older names and ports to be ignored; the two forms are not
  // merged.
  if (!snifferRaw.Sniff.empty()) {
    for (const auto& [name, conf] : snifferRaw.Sniff) {
      auto ports = utils::NewIntRangesFromList<uint16_t>(conf.Ports);
      if (!ports.ok()) return ports.error();
      auto kind = kindOf(name);
      if (!kind.ok()) return kind.error();
      // Keyed by protocol, so "tls" and "TLS" in one section share a slot and the later one
      // replaces the earlier. An entry without its own override setting takes the section's.
      sniffer.Sniffers[*kind] =
          sniffer::SnifferConfig{conf.OverrideDest.value_or(snifferRaw.OverrideDest), std::move(*ports)};
    }
  } else {
    if (sniffer.Enable) log::Warnln("Deprecated: Use Sniff instead");
    auto ports = utils::NewIntRangesFromList<uint16_t>(snifferRaw.Ports);
    if (!ports.ok()) return ports.error();
    for (const std::string& name : snifferRaw.Sniffing) {
      auto kind = kindOf(name);
      if (!kind.ok()) return kind.error();
      // The ranges are copied, not moved, because each listed protocol needs the same set.
      sniffer.Sniffers[*kind] = sniffer::SnifferConfig{snifferRaw.OverrideDest, *ports};
    }
  }

  // Unlike the fake-IP filter, which skips domains the trie refuses, a refused domain here is an
  // error that names the entry.
  trie::DomainTrie<std::monostate> forceDomainTrie;
  for (const std::string& domain : snifferRaw.ForceDomain) {
    if (Error err = forceDomainTrie.Insert(domain, {})) {
      return Error::New(fmt::format("error domian[{}] in force-domain, error:{}", domain, err.Message()));
    }
  }
  sniffer.ForceDomain = forceDomainTrie.NewDomainSet();

  trie::DomainTrie<std::monostate> skipDomainTrie;
  for (const std::string& domain : snifferRaw.SkipDomain) {
    if (Error err = skipDomainTrie.Insert(domain, {})) {
      return Error::New(fmt::format("error domian[{}] in skip-domain, error:{}", domain, err.Message()));
    }
  }
  sniffer.SkipDomain = skipDomainTrie.NewDomainSet();
  return sniffer;
}

}  // namespace core::config
