/*
 * Reads geodata files into strings and picks one country's address blocks or one list's domains
 * out of the raw bytes. Reading and picking are separate steps: the caller passes the bytes it has
 * read to loadIP or loadSite. Both decode everything first, so a decoding error is returned before
 * any code is compared.
 */
#include "core/component/geodata/standard/standard.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/common/structure/key_match.h"
#include "core/constant/path.h"

namespace core::geodata::standard {

namespace {

Result<std::string> readAll(const std::string& path, const std::string& name) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return Error::New("failed to open file: " + name + ", base error: open " + path + ": " + std::strerror(errno));
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) {
    return Error::New("failed to open file: " + name + ", base error: read " + path + ": " + std::strerror(errno));
  }
  return ss.str();
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return readAll(path, path); }

Result<std::string> ReadAsset(const std::string& file) {
  return readAll(constant::Path.GetAssetLocation(file), file);
}

Result<std::vector<router::CIDR>> loadIP(std::span<const uint8_t> b, const std::string& code) {
  auto l = router::UnmarshalGeoIPList(b);
  if (!l.ok()) return l.error();
  for (router::GeoIP& g : l->Entry) {
    // The decoded list is local to this call, so the matching entry can give up its vector by move
    // instead of copying it.
    if (structure::EqualFold(g.CountryCode, code)) return std::move(g.Cidr);
  }
  return Error::New("country " + code + " not found");
}

Result<std::vector<router::Domain>> loadSite(std::span<const uint8_t> b, const std::string& list) {
  auto l = router::UnmarshalGeoSiteList(b);
  if (!l.ok()) return l.error();
  for (router::GeoSite& s : l->Entry) {
    if (structure::EqualFold(s.CountryCode, list)) return std::move(s.Domain);
  }
  return Error::New("list " + list + " not found");
}

}  // namespace core::geodata::standard
