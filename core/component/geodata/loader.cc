/*
 * Supplies the two built-in ways of reading GeoSite and GeoIP data and the process-wide table that
 * maps a loader name to a function creating one. A lookup by name builds a fresh implementation
 * and wraps it in a Loader, which adds the file names in use and forwards the load to the
 * implementation. The attribute checks at the end run on records already loaded. Only the table is
 * shared here, and its mutex guards each access.
 */
#include <map>
#include <mutex>

#include "core/common/structure/key_match.h"
#include "core/common/utils/strings.h"
#include "core/component/geodata/geodata.h"
#include "core/component/geodata/memconservative/memconservative.h"
#include "core/component/geodata/standard/standard.h"
#include "core/constant/path.h"

namespace core::geodata {

namespace {

class memConservativeLoader final : public LoaderImplementation {
 public:
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::span<const uint8_t>, const std::string&) override {
    return Error::New("memConservative do not support LoadIPByBytes");
  }
  Result<std::vector<router::CIDR>> LoadIPByPath(const std::string& filename, const std::string& code) override {
    auto g = geoipcache_.Unmarshal(filename, code);
    if (!g.ok()) {
      // Only the text of the base error is carried over, so callers can't test the result for the
      // scanner's own error values.
      return Error::New("failed to decode geodata file: " + filename + ", base error: " + g.error().Message());
    }
    return std::move(g->Cidr);
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::span<const uint8_t>, const std::string&) override {
    return Error::New("memConservative do not support LoadSiteByBytes");
  }
  Result<std::vector<router::Domain>> LoadSiteByPath(const std::string& filename, const std::string& list) override {
    auto s = geositecache_.Unmarshal(filename, list);
    if (!s.ok()) {
      return Error::New("failed to decode geodata file: " + filename + ", base error: " + s.error().Message());
    }
    return std::move(s->Domain);
  }

 private:
  // Both caches belong to this loader, so a new loader from GetGeoDataLoader starts with its own
  // pair.
  memconservative::GeoIPCache geoipcache_;
  memconservative::GeoSiteCache geositecache_;
};

class standardLoader final : public LoaderImplementation {
 public:
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::span<const uint8_t> b, const std::string& code) override {
    return standard::loadIP(b, code);
  }
  Result<std::vector<router::CIDR>> LoadIPByPath(const std::string& filename, const std::string& code) override {
    auto b = standard::ReadAsset(filename);
    if (!b.ok()) return b.error();
    // The decoder gets a span, which owns nothing, so b must stay alive until the call returns.
    return standard::loadIP(utils::ImmutableBytesFromString(*b), code);
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::span<const uint8_t> b, const std::string& list) override {
    return standard::loadSite(b, list);
  }
  Result<std::vector<router::Domain>> LoadSiteByPath(const std::string& filename, const std::string& list) override {
    auto b = standard::ReadAsset(filename);
    if (!b.ok()) return b.error();
    return standard::loadSite(utils::ImmutableBytesFromString(*b), list);
  }
};

struct Registry {
  std::mutex mu;
  std::map<std::string, LoaderImplementationCreator> creators{
      {"memconservative", [] { return std::unique_ptr<LoaderImplementation>(new memConservativeLoader()); }},
      {"standard", [] { return std::unique_ptr<LoaderImplementation>(new standardLoader()); }},
  };
};

Registry& registry() {
  // Built on first use, which lets other static initializers register creators whatever their
  // order.
  static Registry r;
  return r;
}

}  // namespace

Result<std::vector<router::CIDR>> Loader::LoadGeoIP(const std::string& code) {
  // The name is asked for at each load, so a loader made earlier follows a later change of the
  // file in use.
  return LoadIPByPath(constant::GeoIPFileName(), code);
}

Result<std::vector<router::Domain>> Loader::LoadGeoSite(const std::string& list) {
  return LoadSiteByPath(constant::GeoSiteFileName(), list);
}

void RegisterGeoDataLoaderImplementationCreator(const std::string& name, LoaderImplementationCreator creator) {
  std::lock_guard lk(registry().mu);
  // An existing name is replaced, built-in ones included; loaders already created keep their
  // implementation.
  registry().creators[name] = std::move(creator);
}

Result<std::unique_ptr<Loader>> GetGeoDataLoader(const std::string& name) {
  LoaderImplementationCreator creator;
  {
    std::lock_guard lk(registry().mu);
    auto it = registry().creators.find(name);
    // Copied so that the creator runs after the lock is released; one that calls back into the
    // registry would otherwise deadlock.
    if (it != registry().creators.end()) creator = it->second;
  }
  // An empty function registered under the name ends here too, before it could be called.
  if (!creator) return Error::New("unable to locate GeoData loader " + name);
  return std::make_unique<Loader>(creator());
}

bool BooleanMatcher::Match(const router::Domain& d) const {
  for (const auto& a : d.Attribute) {
    // Key "ads" accepts an attribute "Ads" holding the integer 7.
    if (structure::EqualFold(a.Key, key_)) return true;
  }
  return false;
}

bool AttributeList::Match(const router::Domain& d) const {
  for (const auto& m : matcher_) {
    if (!m->Match(d)) return false;
  }
  // An empty list accepts every record.
  return true;
}

}  // namespace core::geodata
