// The steps of ParseRawConfig, each usable on its own (tests call them
// directly; the WireGuard outbound's name-server parser is parseNameServer).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config.h"

namespace core::config {

using RuleProviders = std::map<std::string, constant::provider::RuleProviderPtr>;

// --- Rules, sub-rules and hosts --------------------------------------------

// label: "rules", or "sub-rules[<name>]".
Result<std::vector<constant::RulePtr>> parseRules(const std::vector<std::string>& rulesConfig,
                                                  const tunnel::ProxyTable& proxies,
                                                  const rules::logic::SubRulesPtr& subRules, const std::string& format);
Result<rules::logic::SubRulesPtr> parseSubRules(const RawConfig& cfg, const tunnel::ProxyTable& proxies);
Result<resolver::Hosts> parseHosts(const RawConfig& cfg);

// --- DNS, TUN and sniffer ----------------------------------------------------

Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool preferH3);
Result<std::vector<std::pair<std::string, std::vector<dns::NameServer>>>> parseNameServerPolicy(
    const OrderedMap<cfg::Value>& nsPolicy, const RuleProviders& ruleProviders, bool preferH3);
Result<config::DNS> parseDNS(const RawConfig& rawCfg, const resolver::Hosts& hosts,
                             const std::vector<constant::RulePtr>& rules, const RuleProviders& ruleProviders);
// Needs the tunnel's fake-IP range that parseDNS set.
void parseTun(const RawTun& rawTun, General& general);
// A global unicast IPv6 address on some interface.
bool verifyIP6();
Result<config::Sniffer> parseSniffer(const RawSniffer& snifferRaw);

// --- Pipeline ----------------------------------------------------------------

Result<General> parseGeneral(RawConfig& cfg);
// Reorders groupsConfig so that every group comes after the groups it lists.
Error proxyGroupsDagSort(std::vector<cfg::Map>& groupsConfig);
std::vector<auth::AuthUser> parseAuthentication(const std::vector<std::string>& rawRecords);

}  // namespace core::config
