// The GeoSite and GeoIP data files: the process-wide settings, the named
// loaders that read one list or one country, the checks that make sure a file
// exists and is valid (downloading it when it is missing or broken), and the
// matcher loaders that the GEOSITE and GEOIP rules and the DNS filters use.
//
// Everything here reads files (and may download them): call it off the io
// threads, as rule parsing is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/component/geodata/router/matchers.h"
#include "core/component/geodata/router/records.h"

namespace core::geodata {

// Settings, written by configuration parsing and the start call and read at
// each load. GeoIP by the GeoIP data file (true) or by the MMDB file (false,
// default).
bool GeodataMode();
void SetGeodataMode(bool on);
// "memconservative" by default; "memc" is taken as "memconservative".
std::string LoaderName();
void SetLoader(std::string name);
// The download addresses (configuration keys geoip, geosite and mmdb under
// geox-url); empty until configuration sets them.
std::string GeoIPURL();
std::string GeoSiteURL();
std::string MMDBURL();
void SetGeoIPURL(std::string url);
void SetGeoSiteURL(std::string url);
void SetMMDBURL(std::string url);

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  virtual Result<std::vector<router::CIDR>> LoadIPByBytes(std::span<const uint8_t> b, const std::string& code) = 0;
  virtual Result<std::vector<router::CIDR>> LoadIPByPath(const std::string& filename, const std::string& code) = 0;
  virtual Result<std::vector<router::Domain>> LoadSiteByBytes(std::span<const uint8_t> b, const std::string& list) = 0;
  virtual Result<std::vector<router::Domain>> LoadSiteByPath(const std::string& filename, const std::string& list) = 0;
};

using LoaderImplementationCreator = std::function<std::unique_ptr<LoaderImplementation>()>;

// An implementation plus the loads from the data files in use.
class Loader final : public LoaderImplementation {
 public:
  explicit Loader(std::unique_ptr<LoaderImplementation> impl) : impl_(std::move(impl)) {}
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::span<const uint8_t> b, const std::string& code) override {
    return impl_->LoadIPByBytes(b, code);
  }
  Result<std::vector<router::CIDR>> LoadIPByPath(const std::string& filename, const std::string& code) override {
    return impl_->LoadIPByPath(filename, code);
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::span<const uint8_t> b, const std::string& list) override {
    return impl_->LoadSiteByBytes(b, list);
  }
  Result<std::vector<router::Domain>> LoadSiteByPath(const std::string& filename, const std::string& list) override {
    return impl_->LoadSiteByPath(filename, list);
  }
  // From GeoIPFileName() and GeoSiteFileName() in the home directory.
  Result<std::vector<router::CIDR>> LoadGeoIP(const std::string& code);
  Result<std::vector<router::Domain>> LoadGeoSite(const std::string& list);

 private:
  std::unique_ptr<LoaderImplementation> impl_;
};

// "memconservative" and "standard" are registered from the start.
void RegisterGeoDataLoaderImplementationCreator(const std::string& name, LoaderImplementationCreator creator);
// A loader around a new implementation; "unable to locate GeoData loader %s".
Result<std::unique_ptr<Loader>> GetGeoDataLoader(const std::string& name);

// Make sure the data in use exists and is valid: a missing file is
// downloaded, an invalid one removed and downloaded again. A downloaded
// GeoSite or GeoIP file must hold a loadable "CN" before it replaces
// anything. Each check runs once per process unless a download happened.
// Concurrent callers wait for the one running. They block while they
// download (up to 90 s): call them from configuration parsing or the start
// call, never while other work waits on the calling thread.
Error InitGeoSite();
// The GeoIP file in geodata mode; the MMDB file otherwise.
Error InitGeoIP();
// Loads "CN" from the named file; "not support name" for any other file.
Error Verify(const std::string& name);

template <class M>
struct MatcherResult {
  M matcher;
  int count = 0;  // records the matcher was built from
};

// [!]list[@attribute...]: the list's records (those carrying every named
// attribute), negated with "!".
Result<MatcherResult<router::DomainMatcherPtr>> LoadGeoSiteMatcher(const std::string& countryCode);
// [!]code: the country's matcher from the process-wide container, reversed
// with "!".
Result<MatcherResult<router::GeoIPMatcherPtr>> LoadGeoIPMatcher(const std::string& country);

// Attribute filters of LoadGeoSiteMatcher.
class AttributeMatcher {
 public:
  virtual ~AttributeMatcher() = default;
  virtual bool Match(const router::Domain& d) const = 0;
};

// A record with an attribute of this key (any letter case; the value is not
// read).
class BooleanMatcher final : public AttributeMatcher {
 public:
  explicit BooleanMatcher(std::string key) : key_(std::move(key)) {}
  bool Match(const router::Domain& d) const override;

 private:
  std::string key_;
};

class AttributeList {
 public:
  void Add(std::unique_ptr<AttributeMatcher> m) { matcher_.push_back(std::move(m)); }
  bool IsEmpty() const { return matcher_.empty(); }
  // Every matcher must match.
  bool Match(const router::Domain& d) const;

 private:
  std::vector<std::unique_ptr<AttributeMatcher>> matcher_;
};

}  // namespace core::geodata
