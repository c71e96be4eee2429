// The process's one lwIP instance (the library keeps its state in globals)
// and the stream connection over one of its TCP pcbs.
//
// lwIP runs its own thread (timers, nothing of ours). Every raw API call of
// ours holds the core lock (CoreLock); lwIP's callbacks run under that lock
// on whatever thread holds it and only take a connection's own mutex and
// post wake-ups: lock order is core lock, then a connection's mutex, never
// the other way round.
#pragma once

#include <cstddef>
#include <memory>

#include "core/common/net/addr.h"
#include "core/common/net/conn.h"
#include "core/common/runtime.h"

struct tcp_pcb;

namespace core::tun::lwip {

// Starts lwIP once per process; later calls return at once.
void Init();

// Holds lwIP's core lock (Init first).
class CoreLock {
 public:
  CoreLock();
  ~CoreLock();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

// A net::Conn over an established pcb (accepted, or dialed once connected).
// Reads come from a queue of what the pcb received; lwIP's receive window
// reopens only by what the reader took, so the queue never holds more than
// one window and a stalled reader stops the sender. Writes go out within the
// pcb's send buffer and wait for acknowledgements beyond it. CloseWrite
// sends FIN; Close closes (a reset when received bytes are left unread);
// Abort resets. A reset or a failure of the pcb ends pending and later reads
// and writes with its error.
class PcbConn : public net::Conn {
 public:
  // Reset at once, and fail pending and later calls with ErrClosed.
  virtual void Abort() = 0;
  // Received bytes not yet read.
  virtual size_t Queued() const = 0;
};

// Takes the pcb over (its callbacks and argument are set here). Under the
// core lock. local and remote are what the connection reports.
std::shared_ptr<PcbConn> NewPcbConn(tcp_pcb* pcb, Executor ex, net::Addr local, net::Addr remote);

}  // namespace core::tun::lwip
