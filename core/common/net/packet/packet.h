// The packet connection family: one uniform shape for every datagram
// connection of the core, plus the wrappers that tie a connection to its
// owner or make its writes take turns.
//
// EnhancePacketConn is net::PacketConn itself: that interface already offers
// WaitReadFrom (one datagram in a 16384-byte pooled buffer, released by the
// RAII buffer of the result, never copied), and its default is the pool read
// over ReadFrom. A connection with a cheaper native read (a UDP socket, a
// buffer-oriented protocol layer) overrides WaitReadFrom / ReadPacket /
// WritePacket itself, so NewEnhancePacketConn has nothing to add and hands
// the connection back unchanged.
//
// Threading follows net/conn.h: a connection lives on its executor; Close is
// safe from anywhere. ThreadSafePacketConn relaxes this for writes only.
#pragma once

#include <memory>

#include "core/common/net/wrapper.h"
#include "core/common/sync.h"

namespace core::net::packet {

using EnhancePacketConn = net::PacketConn;
using EnhancePacketConnPtr = net::PacketConnPtr;

// conn itself: every packet connection already offers WaitReadFrom.
EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr conn);

// Forwards everything to the wrapped connection and keeps `ref` (the object
// that produced the connection: a multiplexing client, a QUIC pool, a
// userspace network device) alive for as long as the wrapper exists and
// while any of its operations runs, even one still pending after the
// wrapper itself was dropped.
class RefPacketConn final : public WrapperPacketConn {
 public:
  RefPacketConn(PacketConnPtr pc, std::shared_ptr<void> ref) : WrapperPacketConn(std::move(pc)), ref_(std::move(ref)) {}

  Task<PacketResult> ReadFrom(std::span<uint8_t> p) override;
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const Addr& addr) override;
  Task<WaitReadResult> WaitReadFrom() override;
  Task<Result<Addr>> ReadPacket(pool::Buffer& b) override;
  Task<Error> WritePacket(pool::Buffer b, const Addr& dest) override;

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<void> ref_;
};

// Lets several tasks write one connection: WriteTo and WritePacket take turns
// under one coroutine mutex (FIFO), so datagrams never interleave and a
// connection that allows one pending write at a time gets one. A writer on
// another executor than the connection's has its write run on the
// connection's executor. Reads and the other operations are forwarded
// without the lock, so a reader is never held up by writers.
//
// WriterReplaceable stays false: a copier that wrote the upstream directly
// would bypass the turn-taking.
class ThreadSafePacketConn final : public WrapperPacketConn {
 public:
  explicit ThreadSafePacketConn(PacketConnPtr pc) : WrapperPacketConn(std::move(pc)) {}

  // A write whose wait for its turn is cancelled fails with operation_aborted
  // and sends nothing.
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const Addr& addr) override;
  Task<Error> WritePacket(pool::Buffer b, const Addr& dest) override;
  // Buffers are still built for the wrapped connection's header.
  size_t FrontHeadroom() const override { return up_->FrontHeadroom(); }

  bool ReaderReplaceable() const override { return true; }

 private:
  AsyncMutex access_;
};

// A RefPacketConn over conn (enhanced first) that keeps `ref` alive.
EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr conn, std::shared_ptr<void> ref);
// A ThreadSafePacketConn over conn (enhanced first).
EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr conn);

}  // namespace core::net::packet
