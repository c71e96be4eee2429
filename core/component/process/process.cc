/*
 * Moves the blocking process lookup off the io threads, cuts a program's name out of its path, and
 * reads and writes the lookup mode. YAML and JSON input both end in Set, so the accepted values
 * are checked in one place.
 */
#include "core/component/process/process.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace core::process {

const Error ErrInvalidNetwork = Error::New("invalid network");
const Error ErrNotFound = Error::New("process not found");

namespace {
const Error kInvalidMode = Error::New("invalid find process mode");
}

Task<Result<ProcessInfo>> FindProcessNameAsync(std::string network, IPAddr ip, uint16_t port) {
  // The closure owns the name and the address because the lookup takes them by view and by
  // reference, and runs after this call's arguments may be gone.
  return RunBlocking(
      [network = std::move(network), ip = std::move(ip), port] { return findProcessName(network, ip, port); });
}

std::string_view ProcessName(std::string_view path) {
  auto slash = path.find_last_of('/');
  // "/usr/bin/curl" gives "curl", a path without a slash comes back whole, and one ending in a
  // slash gives an empty name. The result points into the caller's string.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Error FindProcessMode::Set(std::string_view text) {
  std::string lower(text);
  // Taking unsigned char matters: tolower is undefined for negative values, which a plain char may
  // hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != "always" && lower != "strict" && lower != "off") return kInvalidMode;
  mode_ = std::move(lower);
  return {};
}

Error FindProcessMode::UnmarshalYAML(const YAML::Node& node) {
  if (!node.IsScalar()) return kInvalidMode;
  return Set(node.Scalar());
}

Error FindProcessMode::UnmarshalJSON(std::string_view json) {
  // With exceptions off, malformed text yields a discarded value, which is not a string, so it
  // fails the same check as a number or an object.
  auto value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!value.is_string()) return Error::New("json: cannot unmarshal into find process mode");
  return Set(value.get<std::string>());
}

std::string FindProcessMode::MarshalJSON() const { return nlohmann::json(mode_).dump(); }

}  // namespace core::process
