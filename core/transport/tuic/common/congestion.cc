#include "core/transport/tuic/common/congestion.h"

#include "core/transport/tuic/congestion/controllers.h"

namespace core::transport::tuic {

void SetCongestionController(quic::Connection& conn, std::string_view name, int64_t cwnd) {
  auto cc = congestion::NewCongestionController(name, conn.RemoteAddr(), cwnd);
  // Handing the transport null would reset it to its default, undoing a
  // controller someone else installed; an unknown name changes nothing.
  if (cc == nullptr) return;
  conn.SetCongestionControl(std::move(cc));
}

}  // namespace core::transport::tuic
