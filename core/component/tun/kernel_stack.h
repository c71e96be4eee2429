// The kernel-TCP engine behind the "system" and "mixed"
// stacks. The kernel terminates TCP: each TCP flow from the adapter gets a
// port on a fake source (the address after the adapter's own, see TcpNat),
// its segments are rewritten towards a listening socket on the adapter's
// address and written back into the adapter, and the kernel's answers are
// rewritten back the same way. Each accepted socket goes to the handler
// reporting the flow's original source and destination. UDP runs in user
// space (UdpFlowTable); other protocols are dropped.
#pragma once

#include <chrono>
#include <memory>

#include "core/component/tun/nat.h"
#include "core/component/tun/stack.h"

namespace core::tun {

struct KernelStackTuning {
  TcpNat::Options nat;
  size_t udp_queue = 256;
  size_t udp_max_flows = 16384;
  // Off: UDP only (tests over an in-memory device, which has no kernel side).
  bool tcp = true;
};

class KernelStack : public Stack {
 public:
  // Counters for tests and benchmarks.
  virtual size_t TcpFlows() const = 0;
  virtual size_t UdpFlows() const = 0;
  virtual uint64_t UdpDropped() const = 0;
};

std::unique_ptr<KernelStack> NewKernelStack(StackOptions options, KernelStackTuning tuning = {});

}  // namespace core::tun
