/*
 * Converts addresses between Asio and IPAddr in both directions; an IPv6 zone is text in IPAddr
 * and a numeric scope id in Asio.
 */
#include "core/common/net/endpoint.h"

#include <net/if.h>

#include <string>

namespace core::net {

IPAddr FromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return IPAddr::From4(a.to_v4().to_bytes());
  const auto v6 = a.to_v6();
  std::string zone;
  if (v6.scope_id() != 0) {
    char name[IF_NAMESIZE];
    zone = if_indextoname(v6.scope_id(), name) ? name : std::to_string(v6.scope_id());
  }
  return IPAddr::From16(v6.to_bytes(), std::move(zone));
}

boost::asio::ip::address ToAsio(const IPAddr& ip) {
  if (ip.Is4()) return boost::asio::ip::address_v4(ip.As4());
  if (!ip.Is6()) return {};
  boost::asio::ip::address_v6 v6(ip.As16());
  if (!ip.Zone().empty()) {
    unsigned idx = if_nametoindex(ip.Zone().c_str());
    // A zone that names no interface is read as a number, which reverses FromAsio's to_string
    // fallback.
    if (idx == 0) idx = static_cast<unsigned>(std::strtoul(ip.Zone().c_str(), nullptr, 10));
    v6.scope_id(idx);
  }
  return v6;
}

}  // namespace core::net
