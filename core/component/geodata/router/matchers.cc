/*
 * Builds matchers for domain names and IP addresses and answers lookups on them. Domain records
 * become patterns of a strmatcher group, and a lookup lower-cases the name before asking it. IP
 * prefixes are sorted, masked and laid out by Init in parallel arrays, which Match then searches
 * by halving. Init must have finished before a matcher is shared, since lookups take no lock; the
 * container sees to this by storing a matcher only after Init succeeds.
 */
#include "core/component/geodata/router/matchers.h"

#include <algorithm>

#include <fmt/format.h>

namespace core::geodata::router {

bool DomainMatcher::ApplyDomain(std::string_view domain) const {
  // Names are short: lower-case on the stack, without an allocation.
  char buf[256];
  bool found;
  if (domain.size() <= sizeof(buf)) {
    for (size_t i = 0; i < domain.size(); ++i) {
      const char c = domain[i];
      buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    found = matchers_->MatchAny(std::string_view(buf, domain.size()));
  } else {
    found = matchers_->MatchAny(strmatcher::ToLowerASCII(domain));
  }
  // Comparing with not_ inverts the answer only when the matcher is negated.
  return found != not_;
}

// One pattern that is refused fails the whole group. Build comes once, after the last pattern.
Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains, bool n) {
  auto g = strmatcher::NewMphMatcherGroup();
  for (const Domain& d : domains) {
    strmatcher::Type t;
    switch (d.Type) {
      case Domain_Type::Plain:
        t = strmatcher::Type::Substr;
        break;
      case Domain_Type::Regex:
        t = strmatcher::Type::Regex;
        break;
      case Domain_Type::Domain:
        t = strmatcher::Type::Domain;
        break;
      case Domain_Type::Full:
        t = strmatcher::Type::Full;
        break;
      // Reachable from file data: DecodeDomain stores the type number without checking it.
      default:
        return Error::New(fmt::format("unsupported domain type {}", static_cast<int32_t>(d.Type)));
    }
    auto r = g->AddPattern(d.Value, t);
    if (!r.ok()) return r.error();
  }
  g->Build();
  return DomainMatcherPtr(std::make_shared<DomainMatcher>(std::move(g), n));
}

namespace {

uint32_t normalize4(uint32_t ip, uint8_t prefix) {
  if (prefix == 0 || prefix > 32) return 0;
  return static_cast<uint32_t>(ip & ~(uint64_t{0xffffffff} >> prefix));
}

// A shift by 64 is undefined, so 64 bits and more return v whole.
uint64_t topBits(uint64_t v, unsigned bits) { return bits >= 64 ? v : v & ~(~uint64_t{0} >> bits); }

uint64_t BE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

Error GeoIPMatcher::Init(std::vector<CIDR>& cidrs) {
  // All lengths are checked before anything is changed, so on an error cidrs keeps its order and
  // the arrays stay empty.
  size_t n4 = 0, n6 = 0;
  for (const CIDR& c : cidrs) {
    if (c.Ip.size() == 4) {
      ++n4;
    } else if (c.Ip.size() == 16) {
      ++n6;
    } else {
      return Error::New(fmt::format("unexpect ip length: {}", c.Ip.size()));
    }
  }
  // The searches need ascending starts. Sorting looks at unmasked addresses, and for prefixes that
  // do not overlap the later masking keeps that order.
  std::sort(cidrs.begin(), cidrs.end(), [](const CIDR& x, const CIDR& y) {
    if (x.Ip.size() != y.Ip.size()) return x.Ip.size() < y.Ip.size();
    const int c = x.Ip.compare(y.Ip);  // unsigned byte order
    if (c != 0) return c < 0;
    return x.Prefix < y.Prefix;
  });
  ip4_.reserve(n4);
  prefix4_.reserve(n4);
  ip6_.reserve(n6);
  prefix6_.reserve(n6);
  for (const CIDR& c : cidrs) {
    const auto* p = reinterpret_cast<const uint8_t*>(c.Ip.data());
    const auto prefix = static_cast<uint8_t>(c.Prefix);
    if (c.Ip.size() == 4) {
      const uint32_t v = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
      ip4_.push_back(normalize4(v, prefix));
      prefix4_.push_back(prefix);
    } else {
      uint64_t a = BE64(p), b = BE64(p + 8);
      if (prefix == 0) {
        a = b = 0;
      } else if (prefix <= 64) {
        a = topBits(a, prefix);
        b = 0;
      } else if (prefix <= 128) {
        b = topBits(b, prefix - 64u);
      } else {
        // Prefixes 129 to 255 keep the upper half only and so act like 64; normalize6 must do the
        // same, or the entry would not match.
        b = 0;
      }
      ip6_.push_back({a, b});
      prefix6_.push_back(prefix);
    }
  }
  return {};
}

bool GeoIPMatcher::match4(uint32_t ip) const {
  if (ip4_.empty() || ip < ip4_[0]) return false;
  size_t l = 0, r = ip4_.size();
  while (l < r) {
    const size_t x = (l + r) / 2;
    if (ip < ip4_[x]) {
      r = x;
      continue;
    }
    if (normalize4(ip, prefix4_[x]) == ip4_[x]) return true;
    l = x + 1;
  }
  return l > 0 && normalize4(ip, prefix4_[l - 1]) == ip4_[l - 1];
}

namespace {

struct v6 {
  uint64_t a, b;
};

bool less6(uint64_t aa, uint64_t ab, uint64_t ba, uint64_t bb) { return aa < ba || (aa == ba && ab < bb); }

v6 normalize6(uint64_t a, uint64_t b, uint8_t prefix) {
  if (prefix == 0) return {0, 0};
  if (prefix <= 64) return {topBits(a, prefix), 0};
  if (prefix <= 128) return {a, topBits(b, prefix - 64u)};
  return {a, 0};
}

}  // namespace

bool GeoIPMatcher::match6(ipv6 ip) const {
  if (ip6_.empty() || less6(ip.a, ip.b, ip6_[0].a, ip6_[0].b)) return false;
  auto eq = [&](size_t i) {
    const v6 n = normalize6(ip.a, ip.b, prefix6_[i]);
    return n.a == ip6_[i].a && n.b == ip6_[i].b;
  };
  size_t l = 0, r = ip6_.size();
  while (l < r) {
    const size_t x = (l + r) / 2;
    if (less6(ip.a, ip.b, ip6_[x].a, ip6_[x].b)) {
      r = x;
      continue;
    }
    if (eq(x)) return true;
    l = x + 1;
  }
  return l > 0 && eq(l - 1);
}

bool GeoIPMatcher::Match(std::span<const uint8_t> ip) const {
  bool m;
  if (ip.size() == 4) {
    m = match4(uint32_t{ip[0]} << 24 | uint32_t{ip[1]} << 16 | uint32_t{ip[2]} << 8 | ip[3]);
  } else if (ip.size() == 16) {
    m = match6({BE64(ip.data()), BE64(ip.data() + 8)});
  } else {
    return false;
  }
  return m != reverseMatch_;
}

Result<GeoIPMatcherPtr> GeoIPMatcherContainer::Add(GeoIP& geoip) {
  // Held across Init as well, so two callers with the same code and flag cannot both build a
  // matcher.
  std::lock_guard lk(mu_);
  if (!geoip.CountryCode.empty()) {
    for (const auto& m : matchers_) {
      if (m->CountryCode() == geoip.CountryCode && m->ReverseMatch() == geoip.ReverseMatch) return GeoIPMatcherPtr(m);
    }
  }
  auto m = std::make_shared<GeoIPMatcher>(geoip.CountryCode);
  m->SetReverseMatch(geoip.ReverseMatch);
  Error err = m->Init(geoip.Cidr);
  // A failed matcher is not stored, so a later Add with the same code starts afresh.
  if (err) return err;
  if (!geoip.CountryCode.empty()) matchers_.push_back(m);
  return GeoIPMatcherPtr(m);
}

GeoIPMatcherContainer& GlobalGeoIPContainer() {
  static GeoIPMatcherContainer c;
  return c;
}

}  // namespace core::geodata::router
