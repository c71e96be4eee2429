// The core's configuration as the desktop application writes it: one YAML
// text from the chosen region's server records and the mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::constant {

// One server record of the service (JSON keys "host", "path", "port",
// "publicKey", "servername", "uuid"; every one optional: absent reads as
// empty or 0).
struct Reality {
  std::string Host;
  std::string Path;  // not used
  int64_t Port = 0;
  std::string PublicKey;
  std::string Servername;
  std::string UUID;
};

// The URLs the text points at besides the servers.
struct GeneratorSettings {
  std::string HealthURL;    // the "balance" group's probe
  std::string RuleListURL;  // rule lists are <this>/<name>.yaml
};

// From CurrentSettings().
GeneratorSettings DefaultGeneratorSettings();

// The whole text for the core's start call; only_sys_proxy leaves out the TUN
// section.
std::string GetConfig(const std::vector<Reality>& servers, bool only_sys_proxy);
std::string GetConfig(const std::vector<Reality>& servers, bool only_sys_proxy,
                      const GeneratorSettings& settings);

// The proxies and the load-balance group "balance" over them (also the whole
// text of the core's update call). A record without host, port, UUID, server
// name or public key is left out with a line on standard output.
std::string FormatConfig(const std::vector<Reality>& servers);
std::string FormatConfig(const std::vector<Reality>& servers, const GeneratorSettings& settings);

// One proxy line (no line feed). Every value from the record is one YAML
// scalar whatever it holds: bare when it is a plain token, else quoted.
std::string CreateReality(const Reality& server);

// A YAML double-quoted scalar holding text exactly.
std::string QuoteYAML(std::string_view text);

}  // namespace desktop::constant
