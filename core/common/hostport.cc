/*
 * Splits and joins "host:port" texts and parses port numbers. SplitHostPort cuts at the last colon
 * and strips the brackets round an IPv6 literal, but leaves the port as unchecked text; ParsePort
 * turns such text into a number. JoinHostPort goes the other way and adds brackets when the host
 * contains a colon, so that its result can be split again.
 */
#include "core/common/hostport.h"

#include <charconv>

namespace core {
namespace {
Error AddrError(std::string_view hostport, std::string_view why) {
  return Error::New("address " + std::string(hostport) + ": " + std::string(why));
}
}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    // The closing bracket must stand right before the last colon. "[::1]:80:90" has a colon after
    // the bracket but a later one too, so it has too many; "[::1]80" has none there, so the port
    // is missing.
    if (end + 1 != i) {
      return AddrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    // The checks for stray brackets below start past the pair accepted here: j skips the opening
    // one and k the closing one.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // A bare "::1:80" is cut into "::1" and "80"; the colons left in the host make it ambiguous,
    // so it is refused.
    if (host.find(':') != std::string_view::npos) return AddrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return AddrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return AddrError(hostport, "unexpected ']' in address");
  // Either part may be empty: ":80" gives an empty host and "host:" an empty port.
  return std::pair<std::string, std::string>(std::string(host), std::string(hostport.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    // The 3 extra bytes are the two brackets and the colon.
    out.reserve(host.size() + port.size() + 3);
    out += '[';
    out.append(host);
    out += ']';
  } else {
    out.append(host);
  }
  out += ':';
  out.append(port);
  return out;
}

std::string JoinHostPort(std::string_view host, uint16_t port) { return JoinHostPort(host, std::to_string(port)); }

Result<uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits: "80x" stops before the end and a sign is not accepted. 70000
  // parses but fails the range check, and 0 passes.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > 65535) {
    return Error::New("invalid port: " + std::string(text));
  }
  return static_cast<uint16_t>(v);
}

}  // namespace core
