// Read deadlines for packet connections that are not sockets (a UDP
// association over a cipher layer, a stream or a QUIC connection), whose own
// reads may not honour SetReadDeadline.
//
// While a read deadline is set, the datagram is read by the connection's one
// background reader (a task that lives as long as the wrapper and performs
// one upstream read per request, so a busy flow does not start a task per
// datagram). The caller waits for that read or for the deadline, whichever
// comes first. A read that times out leaves the background read running;
// its result waits in a one-place slot and goes to the next read, so a
// datagram that arrives late is delivered exactly once, never lost.
//
// ReadFrom, WaitReadFrom and ReadPacket share the deadline and the slot. A
// waiting result is handed to whichever of them comes next: ReadFrom copies
// what fits into its buffer, ReadPacket appends what fits to its buffer's
// free room (the rest of the datagram is dropped, as a short read of a
// socket drops it), WaitReadFrom gets the pooled buffer itself.
//
// With no deadline set and nothing waiting, a read goes straight to the
// wrapped connection. SetReadDeadline during such a direct read cannot
// interrupt it: the wrapper then gives up its own deadline handling for good
// and forwards this and every later read and read deadline to the wrapped
// connection. SetDeadline and SetWriteDeadline are forwarded unchanged
// (SetDeadline does not touch the wrapper's own read deadline).
//
// Threading as in net/conn.h: reads and SetReadDeadline run on the wrapped
// connection's executor, one reader at a time (SetReadDeadline may come from
// another task of that executor while a read waits: a later deadline makes
// it wait longer, the zero time makes it wait for its datagram, a past one
// ends it at once). A read also ends when the awaiting coroutine is
// cancelled; its datagram then waits for the next read like a timed-out one.
// Close ends the background reader and closes the wrapped connection; a read
// still waiting then fails with ErrClosed. Dropping the wrapper while a
// background read is in flight closes the wrapped connection so that the
// reader ends.
#pragma once

#include <memory>

#include "core/common/net/wrapper.h"

namespace core::net::deadline {

class NetPacketConn final : public WrapperPacketConn {
 public:
  struct Private {};
  NetPacketConn(Private, PacketConnPtr up);
  ~NetPacketConn() override;

  Task<PacketResult> ReadFrom(std::span<uint8_t> p) override;
  Task<WaitReadResult> WaitReadFrom() override;
  Task<Result<Addr>> ReadPacket(pool::Buffer& b) override;
  Error SetReadDeadline(Deadline t) override;
  // False while a background read is in flight or its result waits; else
  // true when no deadline is stored or the wrapper forwards reads for good.
  bool ReaderReplaceable() const override;

  // Forwarded whole: the wrapper's own read deadline stays.
  Error SetDeadline(Deadline t) override { return up_->SetDeadline(t); }
  bool WriterReplaceable() const override { return true; }
  Error Close() override;

  struct State;  // shared with the background reader

 private:
  std::shared_ptr<State> s_;
};

// A NetPacketConn over conn. Never fails.
std::shared_ptr<NetPacketConn> NewNetPacketConn(PacketConnPtr conn);
// The same wrapper, under the name the outbound adapters use when they add
// read deadlines to an enhanced packet connection.
PacketConnPtr NewEnhancePacketConn(PacketConnPtr conn);

}  // namespace core::net::deadline
