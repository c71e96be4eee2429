/*
 * Fills each setting from the environment, falling back to the macro of the same name.
 */
#include "constant/settings.h"

#include <cstdlib>

namespace desktop::constant {
namespace {

std::string FromEnv(const char* name, const char* build_value) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, so the environment cannot blank a setting.
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(build_value);
}

}  // namespace

Settings CurrentSettings() {
  Settings s;
  s.StoreKey = FromEnv("MORVANEX_STORE_KEY", MORVANEX_STORE_KEY);
  s.HealthURL = FromEnv("MORVANEX_HEALTH_URL", MORVANEX_HEALTH_URL);
  s.RuleListURL = FromEnv("MORVANEX_RULE_LIST_URL", MORVANEX_RULE_LIST_URL);
  return s;
}

}  // namespace desktop::constant
