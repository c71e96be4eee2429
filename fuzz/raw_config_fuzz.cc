// fuzz-deps: core_config
// A whole configuration document: decoded over the defaults and parsed into
// runtime objects. Every input ends in an error or a configuration, never a
// crash. Rules that need the GeoIP or GeoSite data files (which a missing file
// would make the parser download) are left out before parsing, and the home
// directory is a fresh temporary one, so no input reaches the network or the
// user's files.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/config/config.h"
#include "core/constant/path.h"
#include "core/log/log.h"

using namespace core;

namespace {

bool NeedsGeodata(std::string_view line) {
  std::string upper(line);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("GEO") != std::string::npos;
}

void DropGeodata(std::vector<std::string>& lines) {
  std::erase_if(lines, [](const std::string& l) { return NeedsGeodata(l); });
}

// The run's home directory; libFuzzer ends the run with exit(), so an exit
// handler removes it.
char home_dir[] = "/tmp/raw_config_fuzz.XXXXXX";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!mkdtemp(home_dir)) std::abort();
  std::atexit([] {
    std::error_code ignored;  // nothing to report to at exit
    std::filesystem::remove_all(home_dir, ignored);
  });
  constant::Path.SetHomeDir(home_dir);
  log::SetLevel(log::LogLevel::Silent);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto raw = config::UnmarshalRawConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!raw.ok()) {
    if (raw.error().Message().empty()) std::abort();
    return 0;
  }
  config::RawConfig& r = **raw;
  DropGeodata(r.Rule);
  for (auto& [name, lines] : r.SubRules) DropGeodata(lines);
  r.DNS.FallbackFilter.GeoSite.clear();
  r.ExternalUI.clear();  // a file-system probe outside the home directory
  auto cfg = config::ParseRawConfig(*raw);
  if (!cfg.ok()) {
    if (cfg.error().Message().empty()) std::abort();
    return 0;
  }
  if (!(*cfg)->Proxies.contains("GLOBAL") || !(*cfg)->Proxies.contains("DIRECT")) std::abort();
  return 0;
}
