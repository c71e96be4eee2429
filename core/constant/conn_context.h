// The per-request records that the inbound side hands to the routing tunnel.
//
// Implemented by core/context. A context is made once per request by the
// inbound metadata builders (ConnContext) or the tunnel (PlainContext for a
// new UDP flow) and is not changed afterwards, except that the tunnel
// rewrites the shared Metadata in place while it handles the request; the
// tunnel is then its only writer.
#pragma once

#include <memory>

#include "core/common/utils/uuid.h"
#include "core/constant/metadata.h"

namespace core::net {
class BufferedConn;
}  // namespace core::net

namespace core::constant {

// Anything with a request id.
class PlainContext {
 public:
  virtual ~PlainContext() = default;
  // A random version-4 UUID, fixed at creation.
  virtual utils::UUID ID() const = 0;
};

// One accepted stream connection on its way to the tunnel.
class ConnContext : public PlainContext {
 public:
  // The buffered inbound connection: every later read of the inbound
  // connection goes through it, so bytes a listener peeked stay visible.
  virtual std::shared_ptr<net::BufferedConn> Conn() const = 0;
  // The connection's metadata, shared with the tunnel.
  virtual std::shared_ptr<constant::Metadata> Metadata() const = 0;
};

using ConnContextPtr = std::shared_ptr<ConnContext>;

}  // namespace core::constant
