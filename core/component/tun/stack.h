// The TCP/IP stack behind the TUN adapter: it reads the adapter's packets,
// terminates each TCP connection and tracks each UDP flow, and hands them to
// a Handler (the TUN listener's) as ordinary connections.
//
// Every handler call and every reader of the stack is a task of the stack's
// own group; Close cancels and joins them. NewConnection and
// NewPacketConnection each run on a task of their own and keep it for the
// connection's (flow's) whole life; a failure they return aborts the
// connection (TCP gets a reset).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock.h"
#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/addr.h"
#include "core/common/net/conn.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"
#include "core/log/log.h"

namespace core::tun {

// What the stack knows about a connection or flow.
struct Metadata {
  std::string Protocol;      // empty: the stack does not name one
  net::Addr Source;          // the application's address and port
  net::Addr Destination;     // where the application sent to
};

class Handler {
 public:
  virtual ~Handler() = default;

  // One TCP connection. conn reports Source as its RemoteAddr and
  // Destination as its LocalAddr. The handler owns conn and returns once it
  // is done with it; a failure aborts the connection with a reset.
  virtual Task<Error> NewConnection(ContextPtr ctx, net::ConnPtr conn, Metadata metadata) = 0;

  // One UDP flow from Source (with endpoint-independent NAT: from Source to
  // any destination; otherwise to Destination alone). conn's reads give each
  // datagram of the flow with the address it was sent to; WriteTo(reply,
  // from) sends reply to Source as if it came from `from`. The flow ends
  // with an error the bridge ignores (a timeout) after the stack's UDP
  // time-out without traffic, or ErrClosed when the stack closes. Return
  // when reading has ended.
  virtual Task<Error> NewPacketConnection(ContextPtr ctx, net::PacketConnPtr conn, Metadata metadata) = 0;

  // A failure of the stack itself (device read, a connection it could not
  // set up): for logging.
  virtual void NewError(ContextPtr ctx, const Error& err) = 0;
};

// The adapter as the stack uses it. core::tun::Tun is one; tests use an
// in-memory one.
// The bytes of a `virtio_net_hdr` before each packet of an offload device.
constexpr size_t kOffloadHeader = 10;

class Device {
 public:
  virtual ~Device() = default;
  // One IP packet per call into buf (which holds the MTU); on the device's
  // executor, by one reader at a time.
  virtual Task<Result<size_t>> ReadPacket(std::span<uint8_t> buf) = 0;
  // One packet now if one is waiting (its size), else 0: lets the reader
  // drain the device after a wake-up without waiting again. Default: 0.
  virtual size_t TryReadPacket(std::span<uint8_t> buf) {
    (void)buf;
    return 0;
  }
  // One IP packet out, from any thread, never waiting: a full device drops
  // it (as a full link would).
  virtual Error WritePacketNow(std::span<const uint8_t> packet) = 0;
  // Where ReadPacket runs.
  virtual Executor GetExecutor() const = 0;
  // A device opened with offload: every packet ReadPacket and TryReadPacket
  // give comes after a `virtio_net_hdr` (kOffloadHeader bytes) and may be a
  // TCP segment of up to 64 KiB with its checksum left partial; WritePacketNow
  // still takes a plain, whole packet. Default: false.
  virtual bool Offload() const { return false; }
  // One frame out as ReadPacket gives them (header and packet) on an offload
  // device, else a plain packet as WritePacketNow.
  virtual Error WriteFrameNow(std::span<const uint8_t> frame) { return WritePacketNow(frame); }
  // The kernel interface index; 0 for a device that is no kernel interface.
  virtual int Index() const { return 0; }
};

struct StackOptions {
  ContextPtr Context;           // the handler calls' context; null: Background
  Device* Tun = nullptr;        // must outlive the stack
  std::string Name;             // the adapter's name
  uint32_t MTU = 9000;
  std::vector<IPPrefix> Inet4Address;
  std::vector<IPPrefix> Inet6Address;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 300;     // seconds without traffic that end a UDP flow
  std::shared_ptr<tun::Handler> Handler;
  log::PlatformLogger Logger;
  // The flows' idle clock; null: RealTime().
  TimeSourcePtr Clock;
};

class Stack {
 public:
  virtual ~Stack() = default;
  // Starts reading the device (and, for the kernel-TCP engine, listening).
  virtual Error Start() = 0;
  // Stops reading, ends every connection and flow (their handler calls see
  // their connections closed) and waits for every task of the stack. Call
  // it before destroying the stack, also when Start failed.
  virtual Task<Error> Close() = 0;
};

// The stack kinds by name: "system" and "mixed" (the kernel terminates TCP,
// UDP flows are tracked here), "gvisor" (lwIP terminates TCP in user space,
// see lwip_stack.h). "lwip" is refused; any other name fails.
Result<std::unique_ptr<Stack>> NewStack(std::string_view kind, StackOptions options);

}  // namespace core::tun
