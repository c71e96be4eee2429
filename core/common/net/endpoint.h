// Conversions between Asio endpoints and the core's address values.
#pragma once

#include <boost/asio/ip/address.hpp>

#include "core/common/netip.h"

namespace core::net {

IPAddr FromAsio(const boost::asio::ip::address& a);
boost::asio::ip::address ToAsio(const IPAddr& ip);

template <class Endpoint>
AddrPort FromEndpoint(const Endpoint& ep) {
  return AddrPort(FromAsio(ep.address()), ep.port());
}
template <class Endpoint>
Endpoint ToEndpoint(const AddrPort& ap) {
  return Endpoint(ToAsio(ap.Addr()), ap.Port());
}

}  // namespace core::net
