/*
 * Fills a configuration template; the extra server lines and the extra sections are pasted in
 * directly before remote-control, so each must end in a newline when it is not empty.
 */
#include "core/testing/unbound.h"

#include <fmt/format.h>

namespace core::test {

std::string UnboundConfig(const std::string& dir, std::string_view server, std::string_view sections,
                          int verbosity) {
  return fmt::format(R"(server:
  do-ip6: no
  username: ""
  chroot: ""
  directory: "{}"
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: {}
  do-daemonize: no
  module-config: "iterator"
  access-control: 127.0.0.0/8 allow
  outgoing-port-avoid: 0-32767
{}{}remote-control:
  control-enable: no
)",
                     dir, verbosity, server, sections);
}

}  // namespace core::test
