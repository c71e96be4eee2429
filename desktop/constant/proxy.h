// The system proxy. In system-proxy-only mode the application points it at
// the core's mixed port; otherwise it makes sure it is off.
//
// The three values keep their names and types ("ProxyServer" text,
// "ProxyEnable" 32-bit number, "ProxyOverride" text) in a settings file of
// the application's own, replaced atomically on every write. When the desktop
// has the GSettings schema org.gnome.system.proxy, the same change is applied
// there too, which running programs that follow it see at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace desktop::constant {

using core::Error;
using core::Result;

// localhost, loopback and the private IPv4 ranges as prefixes with "*".
inline constexpr std::string_view kProxyOverride =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*";

struct ProxyValues {
  std::optional<std::string> ProxyServer;
  std::optional<uint32_t> ProxyEnable;
  std::optional<std::string> ProxyOverride;
};

// Writes ProxyServer = server, ProxyEnable = 1 and ProxyOverride = the bypass
// list, then points the desktop's HTTP, HTTPS and SOCKS proxies at server's
// host and port ("http://127.0.0.1:15715") in manual mode.
Error EnableProxy(std::string_view server);
// Writes ProxyEnable = 0 and sets the desktop's mode to none; the other
// values stay.
Error DisableProxy();

// The same on a given settings file (the two above use the data folder's).
Error EnableProxyIn(const std::string& file, std::string_view server);
Error DisableProxyIn(const std::string& file);

// The values in the file; all absent when the file is missing. A file that
// does not hold our JSON object fails.
Result<ProxyValues> ReadProxyValues(const std::string& file);

// The bypass list in the desktop's form: "a.b.*" prefixes of whole IPv4
// octets become CIDR prefixes ("172.16.0.0/16"), other entries stay.
std::vector<std::string> IgnoreHosts(std::string_view bypass);

}  // namespace desktop::constant
