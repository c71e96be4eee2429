// The TUN inbound: a TUN adapter with a TCP/IP stack behind it, whose
// connections and flows go to the routing tunnel through the server bridge,
// except DNS to the hijacked addresses, which the core answers itself. It
// also keeps the dialer's default interface on the physical one while the
// adapter holds the default route.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/inbound/inbound.h"
#include "core/common/clock.h"
#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"
#include "core/common/task_group.h"
#include "core/component/tun/monitor.h"
#include "core/component/tun/stack.h"
#include "core/component/tun/tun.h"
#include "core/constant/inbound.h"
#include "core/listener/config/config.h"
#include "core/listener/sing/sing.h"

namespace core::listener::sing_tun {

// The adapter name when the record names none.
inline constexpr const char* kDefaultDeviceName = "Morvanex";

// The bridge with DNS hijacking in front: connections and flows to DnsAdds
// (and to port 53 of loopback) are answered locally, the rest go on to the
// bridge unchanged.
class ListenerHandler final : public sing::ListenerHandler, public tun::Handler {
 public:
  std::vector<AddrPort> DnsAdds;

  bool ShouldHijackDns(const AddrPort& target) const;

  Task<Error> NewConnection(ContextPtr ctx, net::ConnPtr conn, tun::Metadata metadata) override;
  Task<Error> NewPacketConnection(ContextPtr ctx, net::PacketConnPtr conn, tun::Metadata metadata) override;
  void NewError(ContextPtr ctx, const Error& err) override;

  // Ends the answering tasks of hijacked UDP queries (after the stack has
  // closed, so no new ones start).
  Task<void> Close() { co_await dns_answers_.Close(); }

 private:
  TaskGroup dns_answers_{"tun dns hijack"};
};

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Closes the stack, the device, the default-interface monitor and the
  // network monitor, in this order; returns the last failure among them.
  Task<Error> Close();
  // The record it was made from, with the adapter name in use.
  config::Tun Config() const { return options_; }
  // "Morvanex([198.18.0.1/30],[]), mtu: 9000, auto route: true, ip stack: gVisor"
  const std::string& Address() const { return addrStr_; }
  // With auto-detect-interface: points the dialer at the interface of the
  // default route (never the adapter). Any thread; never fails.
  void FlushDefaultInterface();

 private:
  friend Task<Result<std::unique_ptr<Listener>>> New(config::Tun options, constant::TCPQueue tcpIn,
                                                     constant::UDPQueue udpIn,
                                                     adapter::inbound::Additions additions);
  Listener() = default;
  // Monitors, device and stack, in this order; the first failure stops.
  Task<Error> open(std::vector<tun::UidRange> include, std::vector<tun::UidRange> exclude);

  bool closed_ = false;
  config::Tun options_;
  std::shared_ptr<ListenerHandler> handler_;
  std::string tunName_;
  uint32_t mtu_ = 9000;
  int64_t udpTimeout_ = 300;  // seconds
  std::string addrStr_;
  std::unique_ptr<tun::Tun> tunIf_;
  std::unique_ptr<tun::Stack> tunStack_;
  std::unique_ptr<tun::NetworkUpdateMonitor> networkUpdateMonitor_;
  std::unique_ptr<tun::DefaultInterfaceMonitor> defaultInterfaceMonitor_;
};

// Opens the adapter, its monitors and its stack (see Listener); with no
// additions the connections are named "DEFAULT-TUN". On failure everything
// opened so far is closed again.
Task<Result<std::unique_ptr<Listener>>> New(config::Tun options, constant::TCPQueue tcpIn, constant::UDPQueue udpIn,
                                            adapter::inbound::Additions additions = {});

// --- the steps, exposed for their tests ---

// Ranges from single ids (v..v each) followed by range texts "start:end".
Result<std::vector<tun::UidRange>> parseRange(const std::vector<uint32_t>& uids,
                                              const std::vector<std::string>& rangeList);
// The hijack entries ("any" is 0.0.0.0; a scheme before "://" is ignored)
// followed by the address after each adapter prefix's own, port 53.
Result<std::vector<AddrPort>> dnsAdds(const config::Tun& options);
// Opens the device, up to three times while an attempt fails after one
// second or more ("Start Tun interface timeout: ..." each time).
Task<Result<std::unique_ptr<tun::Tun>>> tunNew(std::function<Result<std::unique_ptr<tun::Tun>>()> open,
                                               TimeSourcePtr clock);
// The Address text.
std::string addrStr(const config::Tun& options);

}  // namespace core::listener::sing_tun
