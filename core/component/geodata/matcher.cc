/*
 * Turns a geosite or geoip rule string into a shared matcher and a rule count. Both loaders strip
 * a leading '!', lower-case the rest and fetch records through a load group, so that simultaneous
 * requests for one key share one load. The geosite path then filters by '@' attributes and builds
 * a new matcher per call, while the geoip path asks the process-wide container, which may hand
 * back a matcher made earlier.
 */
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "core/common/utils/strings.h"
#include "core/component/geodata/geodata.h"
#include "core/component/geodata/strmatcher/strmatcher.h"
#include "core/log/log.h"

namespace core::geodata {

namespace {

// Callers that ask for one key while a load runs wait for it and share its
// outcome; nothing is kept once the load is over.
template <class T>
class loadGroup {
 public:
  // The first caller for a key runs fn with the mutex released, so loads of other keys go on
  // meanwhile. fn must not call Do for the same key on this group, as it would wait for itself.
  template <class F>
  Result<T> Do(const std::string& key, F&& fn) {
    std::unique_lock lk(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      // The waiter's own shared_ptr keeps the result alive after the loading caller erases the map
      // entry.
      std::shared_ptr<call> c = it->second;
      cv_.wait(lk, [&] { return c->result.has_value(); });
      return *c->result;
    }
    auto c = std::make_shared<call>();
    calls_[key] = c;
    lk.unlock();
    Result<T> r = fn();
    lk.lock();
    c->result.emplace(r);
    calls_.erase(key);
    // All keys share one condition variable, so every waiter is woken and rechecks its own call.
    cv_.notify_all();
    return r;
  }

 private:
  struct call {
    std::optional<Result<T>> result;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<call>> calls_;
};

loadGroup<std::vector<router::Domain>>& siteGroup() {
  static loadGroup<std::vector<router::Domain>> g;
  return g;
}

loadGroup<std::vector<router::CIDR>>& ipGroup() {
  static loadGroup<std::vector<router::CIDR>> g;
  return g;
}

}  // namespace

Result<MatcherResult<router::DomainMatcherPtr>> LoadGeoSiteMatcher(const std::string& countryCode) {
  if (countryCode.empty()) return Error::New("country code could not be empty");
  std::string rest = countryCode;
  bool n = false;
  if (rest[0] == '!') {
    n = true;
    rest.erase(0, 1);
  }
  rest = strmatcher::ToLowerASCII(rest);
  // The parts are views into rest, which must stay unchanged while they are in use. "Google@ads"
  // gives list "google" and attribute "ads".
  std::vector<std::string_view> parts = utils::Split(rest, '@');
  const std::string listName(utils::TrimSpace(parts[0]));
  if (listName.empty()) return Error::New("empty listname in rule: " + rest);

  Result<std::vector<router::Domain>> loaded = siteGroup().Do(listName, [&]() -> Result<std::vector<router::Domain>> {
    auto loader = GetGeoDataLoader(LoaderName());
    if (!loader.ok()) return loader.error();
    return (*loader)->LoadGeoSite(listName);
  });
  if (!loaded.ok()) return loaded.error();
  std::vector<router::Domain> domains = std::move(*loaded);

  AttributeList attrs;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string attr = strmatcher::ToLowerASCII(utils::TrimSpace(parts[i]));
    if (!attr.empty()) attrs.Add(std::make_unique<BooleanMatcher>(std::move(attr)));
  }
  if (!attrs.IsEmpty()) {
    std::vector<router::Domain> kept;
    for (router::Domain& d : domains) {
      if (attrs.Match(d)) kept.push_back(std::move(d));
    }
    // A filter that keeps nothing is only a warning: the matcher is built from an empty list and
    // the count is 0.
    if (kept.empty()) log::Warnln("attribute match no rule: geosite: {}", rest);
    domains = std::move(kept);
  } else if (parts.size() > 1) {
    log::Warnln("empty attribute list: {}", rest);
  }

  auto m = router::NewMphMatcherGroup(domains, n);
  if (!m.ok()) return m.error();
  return MatcherResult<router::DomainMatcherPtr>{*m, static_cast<int>(domains.size())};
}

Result<MatcherResult<router::GeoIPMatcherPtr>> LoadGeoIPMatcher(const std::string& country) {
  if (country.empty()) return Error::New("country code could not be empty");
  std::string code = country;
  bool reverse = false;
  if (code[0] == '!') {
    reverse = true;
    code.erase(0, 1);
  }
  code = strmatcher::ToLowerASCII(code);

  Result<std::vector<router::CIDR>> loaded = ipGroup().Do(code, [&]() -> Result<std::vector<router::CIDR>> {
    auto loader = GetGeoDataLoader(LoaderName());
    if (!loader.ok()) return loader.error();
    return (*loader)->LoadGeoIP(code);
  });
  if (!loaded.ok()) return loaded.error();
  // The '!' is kept apart from the code, so "cn" and "!cn" can share a load but get separate
  // matchers.
  router::GeoIP geoip{code, std::move(*loaded), reverse};
  const int count = static_cast<int>(geoip.Cidr.size());
  auto m = router::GlobalGeoIPContainer().Add(geoip);
  if (!m.ok()) return m.error();
  return MatcherResult<router::GeoIPMatcherPtr>{*m, count};
}

}  // namespace core::geodata
