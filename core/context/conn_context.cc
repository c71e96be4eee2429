/*
 * Builds the per-request context records: each factory draws a new id and moves its arguments into
 * a shared record.
 */
#include "core/context/conn_context.h"

#include <utility>

namespace core::context {

ConnContext::ConnContext(utils::UUID id, constant::MetadataPtr metadata, std::shared_ptr<net::BufferedConn> conn)
    : id_(id), metadata_(std::move(metadata)), conn_(std::move(conn)) {}

std::shared_ptr<ConnContext> NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata) {
  return std::make_shared<ConnContext>(utils::NewUUIDV4(), std::move(metadata), net::NewBufferedConn(std::move(conn)));
}

// The packet connection is not an argument: its atomic pointer starts null and is filled later
// through InjectPacketConn.
PacketConnContext::PacketConnContext(utils::UUID id, constant::MetadataPtr metadata)
    : id_(id), metadata_(std::move(metadata)) {}

std::shared_ptr<PacketConnContext> NewPacketConnContext(constant::MetadataPtr metadata) {
  return std::make_shared<PacketConnContext>(utils::NewUUIDV4(), std::move(metadata));
}

}  // namespace core::context
