// Configurations for unbound as a test peer.
#pragma once

#include <string>
#include <string_view>

namespace core::test {

// An unbound.conf for a peer that a test starts with `unbound -d -c <file>`:
// in the foreground, as the current user, without chroot, pid file or
// syslog, working in dir, answering 127.0.0.0/8 over IPv4 from its local data
// alone (no recursion) and without remote control. Its queries to forwarders
// leave from ports above 32767 (the kernel's usual ephemeral range), not from
// below it, where tests pick theirs. `server` adds lines to the
// server: section (interfaces, ports, TLS keys, local zones and data, each
// line indented by two spaces and ending in a newline); `sections` adds whole
// sections after it (a forward-zone:).
std::string UnboundConfig(const std::string& dir, std::string_view server, std::string_view sections = "",
                          int verbosity = 1);

}  // namespace core::test
