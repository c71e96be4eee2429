// Tests of the TUN packet layer name endpoints by text.
#pragma once

#include "core/component/tun/packet.h"

namespace core::tun::testing {

inline packet::Endpoint Ep(const char* ip, uint16_t port) {
  return {packet::IP::Of(IPAddr::ParseOrUnset(ip)), port};
}

}  // namespace core::tun::testing
