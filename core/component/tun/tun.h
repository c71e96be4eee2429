// The TUN adapter: a layer-3 virtual interface whose packets the core reads
// and writes, with the routes and policy rules that send the machine's
// traffic into it.
//
// Open makes the device, sets its MTU and addresses and brings it up; with
// auto-route it also fills the routing table `TableIndex` and adds the
// policy rules that send traffic there (see docs/ARCHITECTURE.md, "TUN
// adapter"). The device and its routes end with the process; policy rules
// do not, so every rule carries kRuleProtocol and is removed by Close, by
// the next Open, and by CleanupRules (the embedder's exit call).
//
// Open and Close block on netlink: call them off the io threads. ReadPacket
// and WritePacket run on the executor given to Open.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"
#include "core/component/tun/stack.h"

namespace core::tun {

class DefaultInterfaceMonitor;

// The protocol number every policy rule of ours carries (and the routes of
// our table): how stale rules of a killed process are found.
constexpr uint8_t kRuleProtocol = 0x9e;
constexpr int kDefaultTableIndex = 2022;
// Our rules take the priorities kRulePriority ... kRulePriority + 99.
constexpr uint32_t kRulePriority = 9000;

struct UidRange {
  uint32_t Start = 0;
  uint32_t End = 0;
  friend bool operator==(const UidRange&, const UidRange&) = default;
};

struct Options {
  std::string Name;
  uint32_t MTU = 9000;
  std::vector<IPPrefix> Inet4Address;
  std::vector<IPPrefix> Inet6Address;
  bool AutoRoute = false;
  bool StrictRoute = false;
  std::vector<IPPrefix> Inet4RouteAddress;
  std::vector<IPPrefix> Inet6RouteAddress;
  std::vector<UidRange> IncludeUID;
  std::vector<UidRange> ExcludeUID;
  // Android only: accepted and ignored here.
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  // With strict-route: each new default interface it reports gets a bypass
  // rule as those present at open have. Must outlive the adapter.
  DefaultInterfaceMonitor* InterfaceMonitor = nullptr;
  int TableIndex = kDefaultTableIndex;
  // An adapter opened by someone else; not supported here (invalid argument).
  int64_t FileDescriptor = 0;
  // Checksum offload and TSO both ways (see Device::Offload): for a reader
  // that patches headers only, as the kernel-TCP stack does.
  bool Offload = false;
};

// The invalid-argument failure of a non-zero FileDescriptor.
extern const Error ErrInvalidArgument;  // "invalid argument"

class Tun final : public Device {
 public:
  ~Tun() override;
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;

  const std::string& Name() const { return name_; }
  int Index() const override { return index_; }
  int Fd() const;

  // One IP packet per call; the buffer should hold the MTU.
  Task<Result<size_t>> ReadPacket(std::span<uint8_t> buf) override;
  size_t TryReadPacket(std::span<uint8_t> buf) override;
  Task<Error> WritePacket(std::span<const uint8_t> packet);
  // One packet by a plain write, from any thread; a full queue drops it.
  Error WritePacketNow(std::span<const uint8_t> packet) override;
  Error WriteFrameNow(std::span<const uint8_t> frame) override;
  bool Offload() const override { return offload_; }
  Executor GetExecutor() const override;

  // Removes our rules and closes the device (its routes go with it). A second
  // call does nothing.
  Error Close();

 private:
  friend Result<std::unique_ptr<Tun>> Open(const Options& options, const Executor& ex);
  Tun(std::string name, int index, int fd, const Executor& ex, bool auto_route);
  struct Bypass;

  std::string name_;
  int index_;
  boost::asio::posix::stream_descriptor fd_;
  bool auto_route_;
  bool offload_ = false;
  bool closed_ = false;
  // Strict route: the interfaces whose bound sockets keep the main table.
  std::shared_ptr<Bypass> bypass_;
};

Result<std::unique_ptr<Tun>> Open(const Options& options, const Executor& ex);

// Removes every policy rule that carries kRuleProtocol, in both families.
// Safe to call at any time, from any thread, also with no adapter open.
Error CleanupRules();

// The address after prefix's own address (198.18.0.1/30 gives 198.18.0.2):
// the adapter's DNS server.
IPAddr NextAddress(const IPPrefix& prefix);

}  // namespace core::tun
