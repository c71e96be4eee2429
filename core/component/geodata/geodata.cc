/*
 * Holds process-wide geodata settings behind one mutex. Getters return copies made under the lock,
 * so a caller's string stays valid when another thread sets a new value. Separate calls are not
 * atomic together.
 */
#include "core/component/geodata/geodata.h"

#include <mutex>

namespace core::geodata {

namespace {

struct Settings {
  std::mutex mu;
  bool geodataMode = false;
  std::string loaderName = "memconservative";
  std::string geoIPURL, geoSiteURL, mmdbURL;
};

Settings& S() {
  // Built on first use, and C++ makes that initialisation thread-safe.
  static Settings s;
  return s;
}

}  // namespace

bool GeodataMode() {
  std::lock_guard lk(S().mu);
  return S().geodataMode;
}
void SetGeodataMode(bool on) {
  std::lock_guard lk(S().mu);
  S().geodataMode = on;
}
std::string LoaderName() {
  std::lock_guard lk(S().mu);
  return S().loaderName;
}
void SetLoader(std::string name) {
  // The short name is stored in its long form, so LoaderName returns "memconservative" after
  // SetLoader("memc"). Other names are kept as given.
  if (name == "memc") name = "memconservative";
  std::lock_guard lk(S().mu);
  S().loaderName = std::move(name);
}
std::string GeoIPURL() {
  std::lock_guard lk(S().mu);
  return S().geoIPURL;
}
std::string GeoSiteURL() {
  std::lock_guard lk(S().mu);
  return S().geoSiteURL;
}
std::string MMDBURL() {
  std::lock_guard lk(S().mu);
  return S().mmdbURL;
}
void SetGeoIPURL(std::string url) {
  std::lock_guard lk(S().mu);
  S().geoIPURL = std::move(url);
}
void SetGeoSiteURL(std::string url) {
  std::lock_guard lk(S().mu);
  S().geoSiteURL = std::move(url);
}
void SetMMDBURL(std::string url) {
  std::lock_guard lk(S().mu);
  S().mmdbURL = std::move(url);
}

}  // namespace core::geodata
