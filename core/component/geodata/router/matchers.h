// The matchers built from geodata records: a domain matcher over one GeoSite
// list (with negation), an address matcher over one GeoIP country, and the
// process-wide container that shares address matchers per (code, reverse).
// Built matchers are read-only and shared without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/component/geodata/router/records.h"
#include "core/component/geodata/strmatcher/strmatcher.h"

namespace core::geodata::router {

class DomainMatcher {
 public:
  DomainMatcher(std::unique_ptr<strmatcher::MphMatcherGroup> m, bool n) : matchers_(std::move(m)), not_(n) {}
  // Whether the name (any letter case) is in the list; inverted when negated.
  bool ApplyDomain(std::string_view domain) const;

 private:
  std::unique_ptr<strmatcher::MphMatcherGroup> matchers_;
  bool not_;
};

using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

// "unsupported domain type %v" for a type outside the four, or the regular
// expression compiler's error.
Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains, bool n);

class GeoIPMatcher {
 public:
  explicit GeoIPMatcher(std::string countryCode) : countryCode_(std::move(countryCode)) {}
  // Sorts cidrs in place; "unexpect ip length: %d" for an address neither 4
  // nor 16 bytes long.
  Error Init(std::vector<CIDR>& cidrs);
  void SetReverseMatch(bool b) { reverseMatch_ = b; }
  // The address bytes: 4 (IPv4) or 16 (IPv6; a mapped IPv4 address is looked
  // up among the IPv6 prefixes). Any other length: false, reverse or not.
  bool Match(std::span<const uint8_t> ip) const;

  const std::string& CountryCode() const { return countryCode_; }
  bool ReverseMatch() const { return reverseMatch_; }

 private:
  struct ipv6 {
    uint64_t a, b;
  };
  bool match4(uint32_t ip) const;
  bool match6(ipv6 ip) const;

  std::string countryCode_;
  bool reverseMatch_ = false;
  std::vector<uint32_t> ip4_;
  std::vector<uint8_t> prefix4_;
  std::vector<ipv6> ip6_;
  std::vector<uint8_t> prefix6_;
};

using GeoIPMatcherPtr = std::shared_ptr<const GeoIPMatcher>;

class GeoIPMatcherContainer {
 public:
  // The matcher already made for the record's (non-empty) code and reverse
  // flag, or a new one from its prefixes (which Init sorts in place).
  Result<GeoIPMatcherPtr> Add(GeoIP& geoip);

 private:
  std::mutex mu_;  // the whole Add: look-up, Init and append
  std::vector<std::shared_ptr<GeoIPMatcher>> matchers_;
};

// The process-wide container; never cleared.
GeoIPMatcherContainer& GlobalGeoIPContainer();

}  // namespace core::geodata::router
