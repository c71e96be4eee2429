// Re-detects the physical default interface for the TUN listener and points
// the dialer at it, so that the core's own sockets bypass the adapter.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/common/netip.h"

namespace core::tun {

// default_interface_for: the monitor's DefaultInterfaceFor. Probes 0.0.0.0,
// ::, 1.1.1.1 (route look-ups only, nothing is sent); the first usable name
// becomes dialer::DefaultInterface (and the interface cache is flushed) when
// it differs. Does nothing unless auto_detect. Never fails.
void FlushDefaultInterface(bool auto_detect, std::string_view tun_name,
                           const std::function<std::string(const IPAddr&)>& default_interface_for);

}  // namespace core::tun
