// ConnContext and PacketConnContext: the records that carry one request's
// fresh random id, its metadata and its connection from the inbound side to
// the routing tunnel.
//
// Both are made once per request and not changed afterwards, except that the
// tunnel rewrites the shared Metadata in place (it is then the record's only
// writer) and InjectPacketConn stores the flow's packet connection.
#pragma once

#include <atomic>
#include <memory>

#include "core/common/net/buffered_conn.h"
#include "core/common/net/conn.h"
#include "core/common/utils/uuid.h"
#include "core/constant/adapters.h"
#include "core/constant/conn_context.h"
#include "core/constant/metadata.h"

namespace core::context {

class ConnContext final : public constant::ConnContext {
 public:
  ConnContext(utils::UUID id, constant::MetadataPtr metadata, std::shared_ptr<net::BufferedConn> conn);

  utils::UUID ID() const override { return id_; }
  constant::MetadataPtr Metadata() const override { return metadata_; }
  std::shared_ptr<net::BufferedConn> Conn() const override { return conn_; }

 private:
  utils::UUID id_;
  constant::MetadataPtr metadata_;
  std::shared_ptr<net::BufferedConn> conn_;
};

// A new context with a random version-4 id, metadata as given, and conn seen
// through NewBufferedConn: a connection that already is a BufferedConn is
// kept as it is, so bytes a listener peeked stay visible to the tunnel.
// Called by the inbound metadata builders; cannot fail.
std::shared_ptr<ConnContext> NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata);

// The context of one UDP flow, made by the tunnel when it opens the flow and
// handed to metadata pre-handling as a PlainContext.
class PacketConnContext final : public constant::PlainContext {
 public:
  PacketConnContext(utils::UUID id, constant::MetadataPtr metadata);

  utils::UUID ID() const override { return id_; }
  constant::MetadataPtr Metadata() const { return metadata_; }
  // Null until InjectPacketConn.
  constant::PacketConnPtr PacketConn() const { return packet_conn_.load(); }
  // Stores the flow's proxied packet connection. Any thread.
  void InjectPacketConn(constant::PacketConnPtr pc) { packet_conn_.store(std::move(pc)); }

 private:
  utils::UUID id_;
  constant::MetadataPtr metadata_;
  std::atomic<constant::PacketConnPtr> packet_conn_;
};

// A new flow context with a random version-4 id and no packet connection.
std::shared_ptr<PacketConnContext> NewPacketConnContext(constant::MetadataPtr metadata);

}  // namespace core::context
