// The desktop application's settings. Each has a default fixed when the
// program is built (the CMake cache variable named in the comment) and can be
// replaced when it runs by the environment variable of the same name.
#pragma once

#include <string>

namespace desktop::constant {

struct Settings {
  // MORVANEX_STORE_KEY: the local store's AES-256 key, exactly 32 bytes.
  std::string StoreKey;
  // MORVANEX_HEALTH_URL: the URL the "balance" group probes (answers 204).
  std::string HealthURL;
  // MORVANEX_RULE_LIST_URL: rule lists are fetched from <this>/<name>.yaml.
  std::string RuleListURL;
};

// The build's values with the environment's replacements, read on each call.
Settings CurrentSettings();

}  // namespace desktop::constant
