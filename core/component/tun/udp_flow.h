// UDP in user space for every stack kind: datagrams from the adapter are
// grouped into flows, by source and destination or (endpoint-independent
// NAT) by source alone, and each flow goes to the handler as a packet
// connection. Reads give each datagram with the address it was sent to
// (a bounded queue; a full one drops); writes send a reply to the flow's
// source as if from the given address, fragmented above the MTU. A flow
// without traffic for the time-out ends with ErrUdpTimeout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "core/common/clock.h"
#include "core/common/context.h"
#include "core/common/task_group.h"
#include "core/component/tun/packet.h"
#include "core/component/tun/stack.h"

namespace core::tun {

// How an idle flow ends: a timeout, which the bridge does not report.
extern const Error ErrUdpTimeout;  // "udp flow timed out"

struct UdpFlowOptions {
  Device* device = nullptr;
  uint32_t mtu = 1500;
  bool endpoint_independent = false;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(300);
  size_t queue = 256;        // datagrams waiting per flow
  size_t max_flows = 16384;  // new flows beyond are dropped
  TimeSourcePtr clock;
  std::shared_ptr<Handler> handler;
  ContextPtr context;
  TaskGroup* tasks = nullptr;  // where the handler calls and timers run

  // What every engine passes on from its stack options; a UDP time-out of 0
  // or less means the default.
  static UdpFlowOptions From(const StackOptions& o, size_t queue, size_t max_flows, TaskGroup* tasks);
};

class UdpFlowTable {
 public:
  explicit UdpFlowTable(UdpFlowOptions options);
  ~UdpFlowTable();
  UdpFlowTable(const UdpFlowTable&) = delete;
  UdpFlowTable& operator=(const UdpFlowTable&) = delete;

  // One datagram from the adapter; on the device's executor.
  void Input(const packet::Endpoint& src, const packet::Endpoint& dst, std::span<const uint8_t> payload);
  // Ends every flow with ErrClosed (their handler calls then return).
  void CloseAll();
  size_t Size() const;
  // Datagrams dropped because a queue or the table was full.
  uint64_t Dropped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace core::tun
