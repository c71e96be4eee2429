// The rules list, the sub-rule lists and the hosts table.
#include <fmt/format.h>

#include <algorithm>

#include "core/common/utils/strings.h"
#include "core/component/iface/iface.h"
#include "core/config/steps.h"
#include "core/log/log.h"
#include "core/rules/parser.h"

namespace core::config {

namespace {

// The cast to unsigned char matters: std::toupper is undefined for negative values, which bytes
// above 127 become where char is signed.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Splits at each comma, even inside parentheses, so the payload of a logic rule comes apart here
// and parseRules has to join it again.
std::vector<std::string> trimArr(std::string_view line) {
  std::vector<std::string> out;
  for (std::string_view f : utils::Split(line, ',')) out.emplace_back(utils::TrimSpace(f));
  return out;
}

// Joins the half-open range [from, to). An empty range gives an empty string, and no separator is
// left at either end.
std::string Join(const std::vector<std::string>& parts, size_t from, size_t to, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Turns each line into a rule and stops at the first bad one, so the caller gets the full list or
// an error, not a partial list. The error carries the label, the index from 0 and the line as
// written.
Result<std::vector<constant::RulePtr>> parseRules(const std::vector<std::string>& rulesConfig,
                                                  const tunnel::ProxyTable& proxies,
                                                  const rules::logic::SubRulesPtr& subRules,
                                                  const std::string& format) {
  std::vector<constant::RulePtr> out;
  out.reserve(rulesConfig.size());
  std::vector<std::string> params;
  for (size_t idx = 0; idx < rulesConfig.size(); ++idx) {
    const std::string& line = rulesConfig[idx];
    std::vector<std::string> rule = trimArr(line);
    // Two fields are the minimum; the code below reads rule[1] and rule.back() without further
    // checks.
    if (rule.size() < 2) return Error::New(fmt::format("{}[{}] [{}] error: format invalid", format, idx, line));
    const std::string ruleType = Upper(rule[0]);
    std::string payload;
    std::string target;
    // The vector is reused between lines. Without this, the parameters of one line would carry
    // over into the next logic rule, which adds none of its own.
    params.clear();

    if (ruleType == "NOT" || ruleType == "OR" || ruleType == "AND" || ruleType == "SUB-RULE") {
      // The target is the last field and everything between is payload.
      // "AND,((DOMAIN,a),(NETWORK,TCP)),DIRECT" splits into six fields; fields 1 to 4 join back
      // into "((DOMAIN,a),(NETWORK,TCP))".
      target = rule.back();
      payload = Join(rule, 1, rule.size() - 1, ",");
    } else {
      // Taken before the padding, which raises the size to at least 4 and would hide a line of two
      // fields.
      const size_t written = rule.size();
      if (rule.size() < 4) rule.resize(4);
      size_t targetAt;
      if (ruleType == "MATCH") {
        targetAt = 1;
      } else if (written >= 3) {
        payload = rule[1];
        targetAt = 2;
      } else {
        // With two fields and no MATCH, the second is taken as the target and the payload stays
        // empty, so "DOMAIN,NOPE" looks for a proxy named NOPE.
        targetAt = 1;
      }
      target = rule[targetAt];
      for (size_t i = targetAt + 1; i < rule.size(); ++i) params.emplace_back(utils::TrimSpace(rule[i]));
    }

    // A SUB-RULE whose target is a proxy name passes here without a look at the lists;
    // verifySubRule rejects it later if it stands in a sub-rule list.
    if (!proxies.contains(target)) {
      if (ruleType != "SUB-RULE") {
        return Error::New(fmt::format("{}[{}] [{}] error: proxy [{}] not found", format, idx, line, target));
      }
      if (!subRules || !subRules->contains(target)) {
        return Error::New(fmt::format("{}[{}] [{}] error: sub-rule [{}] not found", format, idx, line, target));
      }
    }

    auto parsed = rules::ParseRule(ruleType, payload, target, params, subRules);
    if (!parsed.ok()) {
      return Error::New(fmt::format("{}[{}] [{}] error: {}", format, idx, line, parsed.error().Message()));
    }
    out.push_back(std::move(*parsed));
  }
  return out;
}

namespace {

// Walks the references depth first. The path is passed by value, so each branch sees only its own
// ancestors and two rules may share a target without counting as a loop. The name must exist in
// the map, since at() throws otherwise.
Error verifySubRule(const rules::logic::SubRules& subRules, const std::string& name, std::vector<std::string> path) {
  path.push_back(name);
  const auto& list = subRules.at(name);
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i]->RuleType() != constant::RuleType::SubRules) continue;
    const std::string target = list[i]->Adapter();
    if (!subRules.contains(target)) {
      return Error::New(fmt::format("sub-rule[{}:{}] error: [{}] not found", i, name, target));
    }
    // Checked before descending, which is what ends the recursion. With path [a, b] and target a,
    // the message shows a->b->a.
    if (std::find(path.begin(), path.end(), target) != path.end()) {
      std::vector<std::string> loop = path;
      loop.push_back(target);
      return Error::New(fmt::format("sub-rule error: circular references [{}]", Join(loop, 0, loop.size(), "->")));
    }
    if (Error err = verifySubRule(subRules, target, path)) return err;
  }
  return Error();
}

}  // namespace

Result<rules::logic::SubRulesPtr> parseSubRules(const RawConfig& cfg, const tunnel::ProxyTable& proxies) {
  // Every name first, so that a list may name any other whatever the order.
  auto subRules = std::make_shared<rules::logic::SubRules>();
  for (const auto& [name, _] : cfg.SubRules) (*subRules)[name];
  // Shares the map being filled, so rules parsed early see lists that are stored later.
  rules::logic::SubRulesPtr view = subRules;
  for (const auto& [name, lines] : cfg.SubRules) {
    if (name.empty()) return Error::New("sub-rule name is empty");
    auto list = parseRules(lines, proxies, view, "sub-rules[" + name + "]");
    if (!list.ok()) return list.error();
    (*subRules)[name] = std::move(*list);
  }
  // Has to wait until every list is stored; before that, a reference could lead to a list that is
  // still empty and hide a loop.
  for (const auto& [name, _] : cfg.SubRules) {
    if (Error err = verifySubRule(*subRules, name, {})) return err;
  }
  return view;
}

namespace {

// The machine's own addresses: every interface address that is neither
// loopback nor link-local unicast.
Result<std::vector<std::string>> localAddresses() {
  auto ifaces = iface::ListSystemInterfaces();
  if (!ifaces.ok()) return ifaces.error();
  std::vector<std::string> out;
  for (const iface::RawInterface& i : *ifaces) {
    for (const iface::RawAddr& a : i.addrs) {
      IPAddr ip = IPAddr::FromBytes(a.ip.data(), a.ip.size());
      if (!ip.IsValid() || ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
      out.push_back(ip.String());
    }
  }
  return out;
}

std::string ValueText(const cfg::Value& v) {
  if (v.IsList()) {
    std::string out = "[";
    for (size_t i = 0; i < v.AsList().size(); ++i) {
      if (i) out += ' ';
      out += ValueText(v.AsList()[i]);
    }
    return out + "]";
  }
  if (v.IsString()) return v.AsString();
  if (v.IsNull() || v.IsMap()) return v.IsNull() ? "<nil>" : "map[...]";
  return cfg::KeyText(v);
}

}  // namespace

Result<resolver::Hosts> parseHosts(const RawConfig& cfg) {
  auto tree = std::make_shared<resolver::HostTrie>();
  // Inserted first so that a localhost entry in the document can replace it. A failure is logged
  // and does not stop the configuration from loading.
  if (Error err = tree->Insert("localhost", resolver::HostValue{false, {IPAddr::V4(127, 0, 0, 1)}, ""})) {
    log::Errorln("insert localhost to host error: {}", err.Message());
  }
  for (const auto& [domain, written] : cfg.Hosts) {
    // Works on a copy; the error below quotes the value as the user wrote it, even after the
    // keyword is replaced by addresses.
    cfg::Value value = written;
    if (value.IsString() && value.AsString() == "quorl") {
      auto addrs = localAddresses();
      if (!addrs.ok()) {
        log::Errorln("insert quorl to host error: {}", addrs.error().Message());
      } else {
        cfg::List list;
        for (std::string& a : *addrs) list.emplace_back(std::move(a));
        value = cfg::Value(std::move(list));
      }
    }
    auto hv = resolver::NewHostValue(value);
    if (!hv.ok()) return Error::New(fmt::format("{} is not a valid value", ValueText(written)));
    if (hv->IsDomain) {
      // Follow the aliases already in the table; a chain back to this entry
      // is a cycle. Bounded, since wildcard entries can loop among themselves.
      std::string next = hv->Domain;
      // With a -> b in the table, adding b -> a starts at a, moves to b and meets the new entry's
      // own name. The error therefore names the entry that closes the loop.
      for (int step = 0; step <= resolver::kMaxAliasSteps; ++step) {
        if (next == domain) {
          return Error::New(fmt::format("{}, there is a cycle in domain name mapping", domain));
        }
        const auto* node = tree->Search(next);
        if (!node || !node->Data().IsDomain) break;
        next = node->Data().Domain;
      }
    }
    (void)tree->Insert(domain, std::move(*hv));  // a refused pattern is skipped
  }
  tree->Optimize();
  return resolver::Hosts(std::move(tree));
}

}  // namespace core::config
