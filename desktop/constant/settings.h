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
  // MORVANEX_BASE_URL: the service's HTTPS base URL, ending with "/".
  std::string BaseURL;
  // MORVANEX_LOGIN_KEY: the login body's AES-256 key (32 capital letters),
  // shared with the service.
  std::string LoginKey;
  // MORVANEX_IV_SEED: the seed of the login body's vector (19 characters),
  // shared with the service.
  std::string IVSeed;
  // MORVANEX_DNS_SERVER: host:port of the name server the service client asks.
  std::string DNSServer;
  // MORVANEX_CA_FILE: PEM certificates the service client trusts besides the
  // system's roots; empty for none.
  std::string CAFile;
  // MORVANEX_DEVICE_SPEC: the "device_spec" text of a login.
  std::string DeviceSpec;
};

// The build's values with the environment's replacements, read on each call.
Settings CurrentSettings();

}  // namespace desktop::constant
