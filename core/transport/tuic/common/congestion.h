// Installs a TUIC connection's congestion controller, chosen by its
// configured name, on either side of the connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/transport/quic/quic.h"

namespace core::transport::tuic {

// "cubic", "new_reno" or "bbr" (exact, case-sensitive; cwnd in datagrams,
// used by "bbr" only) replace conn's controller with a fresh sender sized for
// conn's remote address. Any other name, the empty one included, leaves the
// connection's controller as it is.
void SetCongestionController(quic::Connection& conn, std::string_view name, int64_t cwnd);

}  // namespace core::transport::tuic
