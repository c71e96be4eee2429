// The hosts table: domain patterns mapped to address lists or to aliases.
//
// A table is built once (by the configuration loader, or NewHosts) and never
// changed afterwards, so any number of tasks search it without a lock; a new
// configuration installs a new table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/component/trie/domain_trie.h"

namespace core::cfg {
class Value;
}

namespace core::resolver {

extern const Error ErrIPListEmpty;    // "ip list is empty"
extern const Error ErrInvalidDomain;  // "invaild domain"
extern const Error ErrValueType;      // "value type is error"

// Alias steps that Search follows before it gives up. Wildcard entries can
// form loops that a check of the configured names does not see.
inline constexpr int kMaxAliasSteps = 16;

// One value of the hosts table: an address list, or an alias for another name.
struct HostValue {
  bool IsDomain = false;
  std::vector<IPAddr> IPs;  // non-empty when !IsDomain, each as written
  std::string Domain;       // the alias target, no leading/trailing dots

  // One address chosen uniformly at random; ErrValueType for an alias.
  Result<IPAddr> RandIP() const;

  friend bool operator==(const HostValue&, const HostValue&) = default;
};

// From one entry of the configuration's hosts section: several texts are all
// addresses; one text is an address or else an alias.
Result<HostValue> NewHostValue(const cfg::Value& value);
Result<HostValue> NewHostValueByIPs(std::vector<IPAddr> ips);
// Strips leading and trailing dots; needs an inner dot (ErrInvalidDomain).
Result<HostValue> NewHostValueByDomain(std::string domain);

using HostTrie = trie::DomainTrie<HostValue>;

class Hosts {
 public:
  Hosts() = default;  // an empty table
  explicit Hosts(std::shared_ptr<const HostTrie> trie) : trie_(std::move(trie)) {}

  // With want_domain: the first alias met on the way (found), or the address
  // list the name maps to directly (not found). Without: the address list at
  // the end of the alias chain (found), or the last value met when the chain
  // ends at an alias whose target has no entry (not found). A chain longer
  // than kMaxAliasSteps ends as not found, so alias loops cannot spin.
  std::pair<std::optional<HostValue>, bool> Search(std::string_view domain, bool want_domain) const;

  const std::shared_ptr<const HostTrie>& Trie() const { return trie_; }

  friend bool operator==(const Hosts& a, const Hosts& b) { return a.trie_ == b.trie_; }

 private:
  std::shared_ptr<const HostTrie> trie_;
};

// A table from patterns and values. "localhost" maps to 127.0.0.1 unless the
// entries name it themselves. A pattern the trie refuses fails the call.
Result<Hosts> NewHosts(const std::vector<std::pair<std::string, HostValue>>& entries);

}  // namespace core::resolver
