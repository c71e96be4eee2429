// fuzz-deps: core_component_dhcp
// A datagram on the DHCP client's port: anyone on the link may send one.
// The reply reader stays within its bytes, reads only whole addresses, and
// what it takes from a reply is what a model walk of the options finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/component/dhcp/message.h"

using namespace core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Result<dhcp::Reply> r = dhcp::ParseReply(in);
  if (!r.ok()) return 0;
  if (size < 240 || data[0] != 2) std::abort();
  // The model: options after the cookie up to the end option.
  uint8_t type = 0;
  std::vector<IPAddr> dns;
  std::vector<uint8_t> raw;
  for (size_t at = 240; at < size;) {
    const uint8_t code = data[at++];
    if (code == 0) continue;
    if (code == 255) break;
    const size_t len = data[at++];
    if (code == 53 && len == 1) type = data[at];
    if (code == 6) raw.insert(raw.end(), data + at, data + at + len);
    at += len;
  }
  for (size_t i = 0; i + 3 < raw.size(); i += 4) dns.push_back(IPAddr::V4(raw[i], raw[i + 1], raw[i + 2], raw[i + 3]));
  if (r->type != type || r->dns != dns) std::abort();
  // Our own DISCOVER is no reply.
  std::vector<uint8_t> hw(in.begin(), in.begin() + std::min<size_t>(size, 6));
  Result<std::vector<uint8_t>> d = dhcp::BuildDiscover(hw, r->xid);
  if (!d.ok() || dhcp::ParseReply(*d).ok()) std::abort();
  return 0;
}
