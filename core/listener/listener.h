// The listener registry: every inbound listener of the running core, brought
// in line with a configuration each time one is applied. A listener whose
// configuration did not change keeps running with its connections; a changed
// one is closed and started anew; one no longer configured is closed. Closed
// listeners are closed for good: their accept and read loops have ended when
// the operation returns (connections they handed over go on).
//
// Failures are logged, never returned, and never stop an apply. Each kind has
// its own lock, held through the whole operation.
//
// Of the built-in kinds, HTTP, SOCKS, mixed, Shadowsocks, VMess, TUIC, TUN
// and the fixed-target tunnels run here. The redirect port listens but
// closes every connection, and its UDP side fails; the transparent-proxy
// port never starts ("not supported on current platform"); the
// redirect-to-TUN and auto-redirect programs cannot be attached on this
// platform ("system not supported").
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime.h"
#include "core/constant/inbound.h"
#include "core/listener/config/config.h"

namespace core::listener {

// The bind settings of the built-in listeners (allow-lan off and "*" at
// start). Applying task only.
void SetAllowLan(bool allowLan);
void SetBindAddress(std::string host);
bool AllowLan();
std::string BindAddress();

Task<void> ReCreateHTTP(int port, constant::TCPQueue tcpIn);
Task<void> ReCreateSocks(int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn);
Task<void> ReCreateMixed(int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn);
Task<void> ReCreateRedir(int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn, constant::NatTablePtr natTable);
Task<void> ReCreateTProxy(int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn,
                          constant::NatTablePtr natTable);
Task<void> ReCreateShadowSocks(std::string ssConfig, constant::TCPQueue tcpIn, constant::UDPQueue udpIn);
Task<void> ReCreateVmess(std::string vmessConfig, constant::TCPQueue tcpIn, constant::UDPQueue udpIn);
// Keeps a running TUIC server whose record (with the values in use) has the
// same text as tuicConf; else closes it and, when enabled, starts one.
Task<void> ReCreateTuic(config::TuicServer tuicConf, constant::TCPQueue tcpIn, constant::UDPQueue udpIn);
// Compares tunConf with the last applied TUN record: unchanged only refreshes
// the running TUN listener's default interface; changed closes it and starts
// one when enabled. The
// record is stored as the last applied one, not enabled after a failed start
// (so the next apply tries again).
Task<void> ReCreateTun(config::Tun tunConf, constant::TCPQueue tcpIn, constant::UDPQueue udpIn);
Task<void> ReCreateRedirToTun(std::vector<std::string> ifaceNames);
Task<void> ReCreateAutoRedir(std::vector<std::string> ifaceNames, constant::TCPQueue tcpIn, constant::UDPQueue udpIn);

// Fixed-target forwarders: removes those no longer listed, then starts the
// new ones; unchanged ones keep running.
Task<void> PatchTunnel(std::vector<config::Tunnel> tunnels, constant::TCPQueue tcpIn, constant::UDPQueue udpIn);

// Named listeners by name: one whose Config is Equal to the new one's keeps
// running (the new one is dropped unstarted); a changed one is closed and the
// new one listens; with dropOld, names not in newListeners are closed.
Task<void> PatchInboundListeners(std::map<std::string, std::shared_ptr<constant::InboundListener>> newListeners,
                                 constant::TCPQueue tcpIn, constant::UDPQueue udpIn, constant::NatTablePtr natTable,
                                 bool dropOld);

// The error line of every listener that the applied configurations ask for
// and that did not start (the line its failure logged); empty when all run.
// A line stays until its listener is applied again.
std::vector<std::string> StartErrors();

// The running TUN listener's record, else the last applied one.
Task<config::Tun> GetTunConf();
// Closes the TUN listener; the last applied TUN record reads not enabled.
Task<void> Cleanup();
// Closes the mixed (with its UDP relay), SOCKS (with its UDP relay) and HTTP
// listeners, in this order. The other kinds stay as they are.
Task<void> CloseListener();

// --- the steps, exposed for their tests ---

// The address of a built-in listener: allow-lan on: ":port" for "*", else
// host:port (an IPv6 host in brackets); allow-lan off: "127.0.0.1:port".
std::string genAddr(std::string_view host, int port, bool allowLan);
// True when addr does not split into host and port, or its port is empty or "0".
bool portIsZero(std::string_view addr);
// True when tunConf differs from last in what needs a new TUN listener;
// sorts tunConf's lists on the way when the scalars and the DNS hijack count
// agree.
bool hasTunConfigChange(config::Tun& tunConf, const config::Tun& last);
// The named listeners running now, by name.
Task<std::map<std::string, std::shared_ptr<constant::InboundListener>>> InboundListeners();
// The running HTTP, SOCKS and mixed listeners' addresses ("" when none).
struct PortAddresses {
  std::string HTTP, Socks, SocksUDP, Mixed, MixedUDP;
};
Task<PortAddresses> PortListenerAddresses();

}  // namespace core::listener
