#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/component/geodata/geodata.h"
#include "core/component/mmdb/mmdb.h"
#include "core/component/resource/vehicle.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace core::geodata {

namespace {

constexpr auto kGeoDownloadTimeout = std::chrono::seconds(90);

// Runs a download on a private io_context on this thread, so it needs no
// worker of the runtime to be free.
Error runHere(Task<Error> task) {
  asio::io_context io;
  Error err;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, Error result) {
    err = e ? Error::New("download failed") : std::move(result);
  });
  io.run();
  return err;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The file in use, found ignoring case; its name becomes the file name the
// loaders open.
std::string geoSitePath() {
  std::string p = constant::Path.GeoSite();
  return p.empty() ? constant::Path.GetAssetLocation(constant::GeoSiteFileName()) : p;
}

std::string geoIPPath() {
  std::string p = constant::Path.GeoIP();
  return p.empty() ? constant::Path.GetAssetLocation(constant::GeoIPFileName()) : p;
}

// A downloaded file (still under its temporary name beside the data file)
// must hold a loadable "CN", as Verify asks of the file in use; an error or
// portal page never becomes the data file.
Error checkSiteFile(const std::string& tmp) {
  auto loader = GetGeoDataLoader(LoaderName());
  if (!loader.ok()) return loader.error();
  auto domains = (*loader)->LoadSiteByPath(baseName(tmp), "CN");
  if (!domains.ok()) return domains.error();
  auto m = router::NewMphMatcherGroup(*domains, false);
  return m.ok() ? Error() : m.error();
}

Error checkIPFile(const std::string& tmp) {
  auto loader = GetGeoDataLoader(LoaderName());
  if (!loader.ok()) return loader.error();
  auto cidrs = (*loader)->LoadIPByPath(baseName(tmp), "CN");
  if (!cidrs.ok()) return cidrs.error();
  router::GeoIPMatcher m("cn");
  return m.Init(*cidrs);
}

Error download(const std::string& url, const std::string& path, resource::DownloadVerifier verify) {
  if (url.empty()) return Error::New("no download address configured");
  auto [ctx, cancel] = WithTimeout(Context::Background(), kGeoDownloadTimeout);
  Error err = runHere(resource::Download(ctx, url, path, std::move(verify)));
  cancel();
  return err;
}

// The steps both data files share: download when missing, verify once per
// process, replace an invalid file (downloads are checked before they
// replace anything).
Error initFile(const std::string& path, const std::string& label, const std::string& url,
               const resource::DownloadVerifier& check, bool* verified) {
  if (!fileExists(path)) {
    log::Infoln("Can't find {}, start download", label);
    Error err = download(url, path, check);
    if (err) return Error::Wrap("can't download " + label + ": %w", err);
    log::Infoln("Download {} finish", label);
    *verified = false;
  }
  if (*verified) return {};
  Error err = Verify(baseName(path));
  if (err) {
    log::Warnln("{} invalid, remove and download: {}", label, err.Message());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Error::New("can't remove invalid " + label + ": remove " + path + ": " + std::strerror(errno));
    }
    err = download(url, path, check);
    if (err) return Error::Wrap("can't download " + label + ": %w", err);
  }
  *verified = true;
  return {};
}

std::mutex siteInitMu;
bool geoSiteVerified = false;
// geoIPInitState: 0 nothing verified, 1 GeoIP file verified, 2 MMDB file verified.
std::mutex ipInitMu;
int geoIPInitState = 0;

Error downloadMMDB(const std::string& path) {
  std::string url = MMDBURL();
  return runHere(mmdb::DownloadMMDB(std::move(url), path));
}

}  // namespace

Error Verify(const std::string& name) {
  if (name == constant::GeoSiteFileName()) {
    auto r = LoadGeoSiteMatcher("CN");
    return r.ok() ? Error() : r.error();
  }
  if (name == constant::GeoIPFileName()) {
    auto r = LoadGeoIPMatcher("CN");
    return r.ok() ? Error() : r.error();
  }
  return Error::New("not support name");
}

Error InitGeoSite() {
  std::lock_guard lk(siteInitMu);
  return initFile(geoSitePath(), "GeoSite.dat", GeoSiteURL(), checkSiteFile, &geoSiteVerified);
}

Error InitGeoIP() {
  std::lock_guard lk(ipInitMu);
  if (GeodataMode()) {
    bool verified = geoIPInitState == 1;
    Error err = initFile(geoIPPath(), "GeoIP.dat", GeoIPURL(), checkIPFile, &verified);
    if (verified) {
      geoIPInitState = 1;
    } else if (geoIPInitState == 1) {
      geoIPInitState = 0;  // a download happened and the new file is not verified yet
    }
    return err;
  }

  const std::string path = constant::Path.MMDB();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    log::Infoln("Can't find MMDB, start download");
    if (Error err = downloadMMDB(path)) return Error::Wrap("can't download MMDB: %w", err);
  }
  if (geoIPInitState != 2 && !mmdb::Verify()) {
    log::Warnln("MMDB invalid, remove and download");
    if (!std::filesystem::remove(path, ec) && ec) {
      return Error::New("can't remove invalid MMDB: " + ec.message());
    }
    if (Error err = downloadMMDB(path)) return Error::Wrap("can't download MMDB: %w", err);
  }
  geoIPInitState = 2;
  return Error();
}

}  // namespace core::geodata
