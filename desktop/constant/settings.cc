/*
 * Builds a fresh settings record on each call, taking every field from its environment variable
 * when that is set and from the build's macro otherwise.
 */
#include "desktop/constant/settings.h"

#include <cstdlib>

namespace desktop::constant {
namespace {

std::string FromEnv(const char* name, const char* build_value) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so the environment can replace a built-in value but cannot
  // blank it. The text is copied because a later environment change may invalidate getenv's
  // pointer.
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(build_value);
}

}  // namespace

Settings CurrentSettings() {
  Settings s;
  s.StoreKey = FromEnv("MORVANEX_STORE_KEY", MORVANEX_STORE_KEY);
  s.HealthURL = FromEnv("MORVANEX_HEALTH_URL", MORVANEX_HEALTH_URL);
  s.RuleListURL = FromEnv("MORVANEX_RULE_LIST_URL", MORVANEX_RULE_LIST_URL);
  s.BaseURL = FromEnv("MORVANEX_BASE_URL", MORVANEX_BASE_URL);
  s.LoginKey = FromEnv("MORVANEX_LOGIN_KEY", MORVANEX_LOGIN_KEY);
  s.IVSeed = FromEnv("MORVANEX_IV_SEED", MORVANEX_IV_SEED);
  s.DNSServer = FromEnv("MORVANEX_DNS_SERVER", MORVANEX_DNS_SERVER);
  s.CAFile = FromEnv("MORVANEX_CA_FILE", MORVANEX_CA_FILE);
  s.DeviceSpec = FromEnv("MORVANEX_DEVICE_SPEC", MORVANEX_DEVICE_SPEC);
  return s;
}

}  // namespace desktop::constant
