// The userspace-TCP engine behind the "gvisor" stack: lwIP terminates TCP.
// As with the kernel engine, each TCP flow from the adapter gets a port on a
// fake source (TcpNat) and its segments are rewritten towards one listening
// pcb on the adapter's address, because lwIP accepts connections only to its
// own address; they go into lwIP's input instead of back into the adapter,
// so they never pass the host's firewall or TCP settings. lwIP's segments
// are rewritten back and written to the adapter. Each accepted pcb goes to
// the handler as a connection reporting the flow's original source and
// destination. UDP runs on the shared flows (UdpFlowTable); other protocols
// are dropped.
#pragma once

#include <memory>

#include "core/component/tun/nat.h"
#include "core/component/tun/stack.h"

namespace core::tun {

struct LwipStackTuning {
  TcpNat::Options nat;
  size_t udp_queue = 256;
  size_t udp_max_flows = 16384;
};

class LwipStack : public Stack {
 public:
  // Counters for tests and benchmarks.
  virtual size_t TcpFlows() const = 0;
  virtual size_t UdpFlows() const = 0;
  virtual uint64_t UdpDropped() const = 0;
  // Connections handed to the handler and not closed yet.
  virtual size_t Connections() const = 0;
  // Bytes received from applications and not yet read by the handler.
  virtual size_t Queued() const = 0;
};

std::unique_ptr<LwipStack> NewLwipStack(StackOptions options, LwipStackTuning tuning = {});

}  // namespace core::tun
