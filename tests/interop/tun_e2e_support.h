// Shared set-up of the end-to-end tests in TUN mode, inside the two
// namespaces of core/testing/netns.h: nginx in B on its loopback and on the
// far address, and what our adapter leaves in A's rule table.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/testing/netns.h"
#include "core/testing/peer.h"

namespace core::test::e2e {

// B's far address, which A reaches only through its default route, and the
// web port there (inside our own namespace B): the sniffer reads HTTP on it.
constexpr char kFar[] = "10.201.0.1";
constexpr int kWebPort = 8080;

// nginx in B, port kWebPort: on B's loopback (which only the Vision
// server, in B, reaches) and on the far address, each with its own page.
inline std::unique_ptr<Peer> StartNginx(const TwoNamespaces& topo, const TempDir& dir) {
  const std::string d = dir.Path() + "/b";
  for (const char* where : {"lo", "far"}) {
    std::filesystem::create_directories(d + "/" + where);
    std::ofstream(d + "/" + where + "/index.html") << "served on " << where << "\n";
  }
  std::ofstream(d + "/nginx.conf") << "daemon off; master_process off; pid " << d << "/nginx.pid; error_log " << d
                                   << "/error.log;\nevents { worker_connections 256; }\nhttp { access_log off; "
                                   << "client_body_temp_path " << d << "; proxy_temp_path " << d
                                   << "; fastcgi_temp_path " << d << "; uwsgi_temp_path " << d
                                   << "; scgi_temp_path " << d << ";\n"
                                   << " server { listen 127.0.0.1:" << kWebPort << "; root " << d
                                   << "/lo; location = /generate_204 { return 204; } }\n"
                                   << " server { listen " << kFar << ":" << kWebPort << "; root " << d
                                   << "/far; location = /generate_204 { return 204; } } }\n";
  return std::make_unique<Peer>(std::vector<std::string>{"ip", "netns", "exec", topo.B(), "nginx", "-e",
                                                         d + "/early-error.log", "-p", d, "-c", d + "/nginx.conf"},
                                d);
}

// Our policy rules and the routes of our table.
inline std::string OurRulesAndRoutes() {
  return RunCommand("ip -4 rule | grep -v -e 'lookup local' -e 'lookup main' -e 'lookup default'; "
                    "ip -6 rule | grep -v -e 'lookup local' -e 'lookup main' -e 'lookup default'; "
                    "ip -4 route show table 2022 2>/dev/null; ip -6 route show table 2022 2>/dev/null")
      .out;
}

}  // namespace core::test::e2e
