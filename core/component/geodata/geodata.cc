#include "core/component/geodata/geodata.h"

#include <filesystem>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/component/mmdb/mmdb.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace core::geodata {

const Error ErrGeoIPUnavailable = Error::New("GeoIP data loader is not available");

namespace {

struct Settings {
  std::mutex mu;
  bool geodataMode = false;
  std::string loaderName = "memconservative";
  std::string geoIPURL, geoSiteURL, mmdbURL;
};

Settings& S() {
  static Settings s;
  return s;
}

// geoIPInitState: 0 nothing verified, 1 GeoIP file verified, 2 MMDB file verified.
std::mutex initMu;
int geoIPInitState = 0;

// Runs the download on a private io_context on this thread, so it needs no
// worker of the runtime to be free.
Error DownloadMMDBBlocking(const std::string& path) {
  asio::io_context io;
  Error err;
  std::string url = MMDBURL();
  asio::co_spawn(io, mmdb::DownloadMMDB(std::move(url), path), [&](std::exception_ptr e, Error result) {
    err = e ? Error::New("download failed") : std::move(result);
  });
  io.run();
  return err;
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

Error InitGeoIP() {
  std::lock_guard lk(initMu);
  if (GeodataMode()) return ErrGeoIPUnavailable;

  const std::string path = constant::Path.MMDB();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    log::Infoln("Can't find MMDB, start download");
    if (Error err = DownloadMMDBBlocking(path)) return Error::Wrap("can't download MMDB: %w", err);
  }
  if (geoIPInitState != 2 && !mmdb::Verify()) {
    log::Warnln("MMDB invalid, remove and download");
    if (!std::filesystem::remove(path, ec) && ec) {
      return Error::New("can't remove invalid MMDB: " + ec.message());
    }
    if (Error err = DownloadMMDBBlocking(path)) return Error::Wrap("can't download MMDB: %w", err);
  }
  geoIPInitState = 2;
  return Error();
}

}  // namespace core::geodata
