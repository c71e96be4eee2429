/*
 * Turns configuration entries into host values, builds the trie that holds them, and follows alias
 * chains when a name is looked up. The two ByIPs and ByDomain constructors check their input, so a
 * value they return has either at least one address or a dotted target. Search relies on this: an
 * address list has an empty Domain, and that ends the chain.
 */
#include "core/component/resolver/hosts.h"

#include "core/common/structure/value.h"
#include "core/common/utils/fastrand.h"
#include "core/common/utils/to_string_slice.h"

namespace core::resolver {

const Error ErrIPListEmpty = Error::New("ip list is empty");
const Error ErrInvalidDomain = Error::New("invaild domain");
const Error ErrValueType = Error::New("value type is error");

Result<IPAddr> HostValue::RandIP() const {
  // The empty test matters for a default-constructed value, which is no alias yet has no address
  // to index.
  if (IsDomain || IPs.empty()) return ErrValueType;
  return IPs[utils::FastRandN(IPs.size())];
}

Result<HostValue> NewHostValue(const cfg::Value& value) {
  auto texts = utils::ToStringSlice(value);
  if (!texts.ok()) return texts.error();
  if (texts->size() >= 2) {
    std::vector<IPAddr> ips;
    for (const std::string& t : *texts) {
      auto ip = IPAddr::Parse(t);
      if (!ip.ok()) return ip.error();
      ips.push_back(*ip);
    }
    return NewHostValueByIPs(std::move(ips));
  }
  if (texts->size() == 1) {
    auto ip = IPAddr::Parse(texts->front());
    if (ip.ok()) return NewHostValueByIPs({*ip});
    return NewHostValueByDomain(texts->front());
  }
  // An empty list ends here and fails with ErrInvalidDomain, since it holds no character other
  // than a dot.
  return NewHostValueByDomain("");
}

Result<HostValue> NewHostValueByIPs(std::vector<IPAddr> ips) {
  if (ips.empty()) return ErrIPListEmpty;
  HostValue v;
  v.IPs = std::move(ips);
  return v;
}

Result<HostValue> NewHostValueByDomain(std::string domain) {
  size_t b = domain.find_first_not_of('.');
  if (b == std::string::npos) return ErrInvalidDomain;
  size_t e = domain.find_last_not_of('.');
  // For ".example.com." b is 1 and e is 11, so 11 characters remain.
  std::string stripped = domain.substr(b, e - b + 1);
  if (stripped.find('.') == std::string::npos) return ErrInvalidDomain;
  HostValue v;
  v.IsDomain = true;
  v.Domain = std::move(stripped);
  return v;
}

std::pair<std::optional<HostValue>, bool> Hosts::Search(std::string_view domain, bool want_domain) const {
  if (!trie_) return {std::nullopt, false};
  const auto* node = trie_->Search(domain);
  if (node == nullptr) return {std::nullopt, false};
  HostValue value = node->Data();
  for (int step = 0;; ++step) {
    if (want_domain && value.IsDomain) return {std::move(value), true};
    const auto* next = value.Domain.empty() ? nullptr : trie_->Search(value.Domain);
    if (next == nullptr) break;
    // Tested only when a further target exists, so a chain of exactly kMaxAliasSteps moves still
    // succeeds, while two names that alias each other end here.
    if (step == kMaxAliasSteps) return {std::nullopt, false};
    value = next->Data();
  }
  const bool found = value.IsDomain == want_domain;
  return {std::move(value), found};
}

Result<Hosts> NewHosts(const std::vector<std::pair<std::string, HostValue>>& entries) {
  auto trie = std::make_shared<HostTrie>();
  bool has_localhost = false;
  for (const auto& [name, value] : entries) {
    if (Error e = trie->Insert(name, value)) return e;
    has_localhost |= name == "localhost";
  }
  // A well-formed name: the insert cannot fail.
  if (!has_localhost) (void)trie->Insert("localhost", HostValue{false, {IPAddr::V4(127, 0, 0, 1)}, {}});
  // The last change to the trie: Hosts keeps it as a pointer to const.
  trie->Optimize();
  return Hosts(std::move(trie));
}

}  // namespace core::resolver
