// fuzz-deps: core_component_resolver
// The configuration's hosts table: a YAML map from domain patterns to an
// address, a list of addresses or an alias, then a NUL byte and the names
// looked up in it, one a line. Every entry is read as the configuration
// loader reads it, the table is built, and each name (and each pattern) is
// searched with and without alias resolution.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/structure/value.h"
#include "core/component/resolver/hosts.h"

using namespace core;

namespace {

void Check(const resolver::Hosts& hosts, std::string_view name) {
  for (bool want_domain : {false, true}) {
    auto [value, found] = hosts.Search(name, want_domain);
    if (found && !value) std::abort();
    if (!value) continue;
    if (value->IsDomain) {
      if (value->Domain.empty() || !value->IPs.empty()) std::abort();
      if (value->RandIP().ok()) std::abort();
    } else {
      if (value->IPs.empty()) std::abort();
      if (!value->RandIP().ok()) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  YAML::Node node;
  try {
    node = YAML::Load(std::string(in.substr(0, nul)));
  } catch (const YAML::Exception&) {
    return 0;
  }
  auto value = cfg::FromYAML(node);
  if (!value.ok() || !value->IsMap()) return 0;
  std::vector<std::pair<std::string, resolver::HostValue>> entries;
  std::vector<std::string> names;
  for (const auto& e : value->AsMap()) {
    if (!e.key.IsString()) continue;
    names.push_back(e.key.AsString());
    auto hv = resolver::NewHostValue(e.value);
    if (!hv.ok()) continue;
    if (hv->IsDomain) names.push_back(hv->Domain);
    entries.emplace_back(e.key.AsString(), std::move(*hv));
  }
  auto hosts = resolver::NewHosts(entries);
  if (!hosts.ok()) return 0;
  if (nul != std::string_view::npos) {
    std::string_view rest = in.substr(nul + 1);
    while (!rest.empty() && names.size() < 512) {
      size_t nl = rest.find('\n');
      names.emplace_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  names.emplace_back("localhost");
  for (const auto& n : names) Check(*hosts, n);
  return 0;
}
