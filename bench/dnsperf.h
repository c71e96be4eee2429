// Runs dnsperf against a loopback DNS server and reads back its rate, for the
// benchmarks that set our DNS code side by side with it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace bench {

// Queries per second dnsperf reached in `seconds` against server:port with
// `window` queries in flight, reading names from `queries_file`; `extra` adds
// arguments (e.g. the DoH mode). 0 when dnsperf did not run or report.
inline double DnsperfQpsAt(std::string_view server, uint16_t port, int window, const std::string& queries_file,
                           long seconds, std::string_view extra = "") {
  const std::string cmd = fmt::format("dnsperf -s {} -p {} {} -d {} -l {} -q {} -c 1 2>&1", server, port, extra,
                                      queries_file, seconds, window);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  const auto at = out.find("Queries per second:");
  if (at == std::string::npos) return 0;
  return std::stod(out.substr(at + 19));
}

inline double DnsperfQps(uint16_t port, int window, const std::string& queries_file, long seconds,
                         std::string_view extra = "") {
  return DnsperfQpsAt("127.0.0.1", port, window, queries_file, seconds, extra);
}

}  // namespace bench
