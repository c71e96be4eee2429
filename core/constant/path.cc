#include "core/constant/path.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <system_error>
#include <vector>

namespace core::constant {
namespace fs = std::filesystem;

namespace {

// Slash-separated elements of p, with empty and "." elements dropped.
std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto e = p.substr(i, j - i);
    if (!e.empty() && e != ".") out.push_back(e);
    i = j + 1;
  }
  return out;
}

// Lexical cleaning by slash rules: repeated slashes and "." dropped, ".."
// resolved against the element before it ("/.." stays "/"); "." for nothing.
std::string Clean(std::string_view p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> kept;
  for (auto e : Elements(p)) {
    if (e != "..") {
      kept.push_back(e);
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(e);
    }
  }
  if (kept.empty()) return rooted ? std::string("/") : std::string(".");
  std::string out;
  for (auto e : kept) {
    if (rooted || !out.empty()) out += '/';
    out.append(e);
  }
  return out;
}

// Joins the non-empty parts with '/' and cleans the result; "" when every
// part is empty. A backslash is an ordinary character here. On Linux this is
// also the platform's own join.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(part);
  }
  return joined.empty() ? joined : Clean(joined);
}

bool IsAbs(std::string_view p) { return fs::path(p).is_absolute(); }

// The relative path from base to target by lexical rules, or nothing when it
// cannot be made (one absolute and one relative, or base climbing with ".."
// past where target lies).
std::optional<std::string> Rel(std::string_view base, std::string_view target) {
  std::string b = Clean(base), t = Clean(target);
  if (b == t) return std::string(".");
  if (IsAbs(b) != IsAbs(t)) return std::nullopt;
  auto be = Elements(b), te = Elements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  if (common < be.size() && be[common] == "..") return std::nullopt;
  std::string out;
  for (size_t i = common; i < be.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out.append(te[i]);
  }
  return out.empty() ? std::string(".") : out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The name of the first non-directory entry of dir, in ascending name order,
// that equals one of names ignoring case. nullopt when dir cannot be listed,
// "" when nothing matches.
std::optional<std::string> FindDataFile(const std::string& dir, std::initializer_list<std::string_view> names) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    entries.push_back(*it);
  }
  if (ec) return std::nullopt;
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
  for (const auto& entry : entries) {
    std::error_code dir_ec;
    if (entry.is_directory(dir_ec)) continue;
    std::string name = entry.path().filename().native();
    for (auto want : names) {
      if (EqualFoldASCII(name, want)) return name;
    }
  }
  return std::string();
}

bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  return std::find(kTrue.begin(), kTrue.end(), std::string_view(v)) != kTrue.end();
}

std::string UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.native();
}

std::string MD5Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_md5(), nullptr) != 1) len = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0f];
  }
  return out;
}

// The data file names the lookups found; the loaders read them later from
// other tasks, hence the lock. Built on first use, so static initialisers
// elsewhere may already call the lookups.
struct DataFileNames {
  std::mutex mu;
  std::string geoip = "GeoIP.dat";
  std::string geosite = "GeoSite.dat";
};

DataFileNames& Names() {
  static DataFileNames names;
  return names;
}

void Store(std::string& slot, std::string name) {
  std::lock_guard lock(Names().mu);
  slot = std::move(name);
}

// The shared shape of MMDB, GeoIP and GeoSite.
std::string Lookup(const std::string& home, std::initializer_list<std::string_view> names,
                   std::string_view fallback, std::string& slot) {
  auto found = FindDataFile(home, names);
  if (!found) return {};
  if (found->empty()) return Join({home, fallback});
  Store(slot, *found);
  return Join({home, *found});
}

}  // namespace

path::path(std::string homeDir, bool allowUnsafePath) : homeDir(std::move(homeDir)), allowUnsafePath(allowUnsafePath) {}

path path::FromEnvironment() { return path(Join({UserHomeDir(), ".config", "quorl"}), EnvTrue("SKIP_SAFE_PATH_CHECK")); }

std::string path::HomeDir() const {
  std::lock_guard lock(mu_);
  return homeDir;
}

void path::SetHomeDir(std::string dir) {
  std::lock_guard lock(mu_);
  homeDir = std::move(dir);
}

std::string path::Resolve(std::string_view p) const {
  if (IsAbs(p)) return std::string(p);
  return Join({HomeDir(), p});
}

bool path::IsSafePath(std::string_view p) const {
  if (allowUnsafePath) return true;
  auto rel = Rel(HomeDir(), Resolve(p));
  return rel && rel->find("..") == std::string::npos;
}

std::string path::GetPathByHash(std::string_view prefix, std::string_view data) const {
  return Join({HomeDir(), prefix, MD5Hex(data)});
}

std::string path::MMDB() const {
  return Lookup(HomeDir(), {"Country.mmdb", "geoip.db", "geoip.zintdb"}, "geoip.zintdb", Names().geoip);
}

std::string path::GeoIP() const { return Lookup(HomeDir(), {"GeoIP.dat"}, "GeoIP.dat", Names().geoip); }

std::string path::GeoSite() const { return Lookup(HomeDir(), {"GeoSite.dat"}, "GeoSite.dat", Names().geosite); }

std::string path::GetAssetLocation(std::string_view name) const { return Join({HomeDir(), name}); }

std::string path::Cache() const { return Join({HomeDir(), "cache.db"}); }

path Path = path::FromEnvironment();

std::string GeoIPFileName() {
  std::lock_guard lock(Names().mu);
  return Names().geoip;
}

std::string GeoSiteFileName() {
  std::lock_guard lock(Names().mu);
  return Names().geosite;
}

}  // namespace core::constant
