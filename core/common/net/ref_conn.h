// Connections that keep the object that produced them alive (a multiplexing
// client, a QUIC connection pool, a userspace network device): the owner is
// released only after the last connection referring to it is destroyed,
// whether or not that connection was closed.
#pragma once

#include <memory>

#include "core/common/net/wrapper.h"

namespace core::net {

class RefConn final : public WrapperConn {
 public:
  RefConn(ConnPtr conn, std::shared_ptr<void> ref) : WrapperConn(std::move(conn)), ref_(std::move(ref)) {}

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<void> ref_;
};

inline ConnPtr NewRefConn(ConnPtr conn, std::shared_ptr<void> ref) {
  return std::make_shared<RefConn>(std::move(conn), std::move(ref));
}

}  // namespace core::net
