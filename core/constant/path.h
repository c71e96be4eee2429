// The core's home directory and the locations of its data files: the cache
// file, GeoIP/GeoSite data, the MMDB database, rule-set and provider files.
//
// `Path` is the one process-wide instance, built before main runs. The
// lifecycle code calls SetHomeDir once at preparation; afterwards the home
// directory is only read. Every method may be called from any thread. MMDB,
// GeoIP and GeoSite list the home directory: call them off the io threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace core::constant {

class path {
 public:
  // homeDir is taken as given (not cleaned, not made absolute). With
  // allowUnsafePath every path counts as safe.
  path(std::string homeDir, bool allowUnsafePath);

  // Built the way the process-wide Path is: the user's home directory ($HOME;
  // the working directory when that is unset or empty, "" when both fail)
  // followed by ".config/quorl", and allowUnsafePath from the environment
  // variable SKIP_SAFE_PATH_CHECK ("1", "t", "T", "TRUE", "true", "True" give
  // true; anything else, unset included, false).
  static path FromEnvironment();

  path(const path&) = delete;
  path& operator=(const path&) = delete;

  std::string HomeDir() const;
  void SetHomeDir(std::string dir);

  // An absolute path unchanged; a relative one joined to the home directory
  // and cleaned.
  std::string Resolve(std::string_view p) const;
  // True when unsafe paths are allowed. Otherwise the path is resolved and
  // made relative to the home directory; it is safe when that works and the
  // relative form holds no "..": a path leaving the home directory is unsafe,
  // and so is a name holding two consecutive full stops anywhere (a..b).
  bool IsSafePath(std::string_view p) const;
  // homeDir/prefix/<MD5 of data, 32 lower-case hex digits>.
  std::string GetPathByHash(std::string_view prefix, std::string_view data) const;

  // The MMDB database: the first non-directory entry of the home directory,
  // in ascending name order, whose name equals "Country.mmdb", "geoip.db" or
  // "geoip.zintdb" ignoring case. A match is stored as GeoIPFileName() and its
  // path returned; with none, homeDir/geoip.zintdb. "" when the home directory
  // cannot be listed.
  std::string MMDB() const;
  // The same for "GeoIP.dat" (stored as GeoIPFileName()).
  std::string GeoIP() const;
  // The same for "GeoSite.dat" (stored as GeoSiteFileName()).
  std::string GeoSite() const;

  // homeDir/name.
  std::string GetAssetLocation(std::string_view name) const;
  // homeDir/cache.db, the persistent cache file.
  std::string Cache() const;

 private:
  mutable std::mutex mu_;  // guards homeDir
  std::string homeDir;
  // The configuration file name; nothing here reads it.
  std::string configFile = "config.yaml";
  bool allowUnsafePath = false;
};

// The process-wide instance.
extern path Path;

// The GeoIP data file name, "GeoIP.dat" until MMDB() or GeoIP() finds a file.
std::string GeoIPFileName();
// The GeoSite data file name, "GeoSite.dat" until GeoSite() finds a file.
std::string GeoSiteFileName();

}  // namespace core::constant
