// Finds the program that owns the local end of a TCP or UDP flow, so that
// process rules can match on its name and path, and holds the setting that
// says when the lookup runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"

namespace YAML {
class Node;
}

namespace core::process {

extern const Error ErrInvalidNetwork;   // "invalid network"
extern const Error ErrNotFound;         // "process not found"

struct ProcessInfo {
  uint32_t uid = 0;  // the socket owner's user id
  std::string path;  // full path of the program's executable
};

// Looks up the owner of the local end (ip, port) of a "tcp" or "udp" flow.
// TCP matches established connections only (listeners excluded); UDP also
// matches a socket bound to the unspecified address on that port. An IPv4
// address is searched among IPv4 sockets, anything else (IPv4-mapped
// included) among IPv6 sockets. Blocking: reads netlink and /proc.
Result<ProcessInfo> findProcessName(std::string_view network, const IPAddr& ip, uint16_t port);

// The same on the blocking pool, so that no io thread waits for /proc.
Task<Result<ProcessInfo>> FindProcessNameAsync(std::string network, IPAddr ip, uint16_t port);

// The last element of a path: the process name that rules match.
std::string_view ProcessName(std::string_view path);

// When the routing tunnel looks up owning processes: "always", "strict"
// (only when a rule needs it, the default) or "off".
class FindProcessMode {
 public:
  FindProcessMode() = default;
  // Lower-cases the text; anything but the three values fails with
  // "invalid find process mode" and leaves the mode as it was.
  Error Set(std::string_view text);
  bool Always() const { return mode_ == "always"; }
  bool Off() const { return mode_ == "off"; }
  const std::string& String() const { return mode_; }
  Error UnmarshalYAML(const YAML::Node& node);
  Error UnmarshalJSON(std::string_view json);
  std::string MarshalJSON() const;

 private:
  std::string mode_ = "strict";
};

}  // namespace core::process
