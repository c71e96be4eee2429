/*
 * Holds one process-wide Registry of running listeners and brings it in line with each applied
 * configuration. The usual path is to take the kind's lock, work out the wanted address or record,
 * leave a matching listener alone, and otherwise close the old one before starting its successor,
 * which enters its slot only once it has started. The tcpIn and udpIn queues are handed through to
 * the new listeners. Start failures go through StartFailed into a map that StartErrors reads. Bind
 * settings must be set before the port operations, which read them while applying, and ReCreateTun
 * must come before ReCreateRedirToTun, which needs the TUN device name.
 */
#include "core/listener/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "core/common/hostport.h"
#include "core/common/sync.h"
#include "core/component/ebpf/ebpf.h"
#include "core/listener/http/http.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/redir/redir.h"
#include "core/listener/sing_shadowsocks/sing_shadowsocks.h"
#include "core/listener/sing_tun/server.h"
#include "core/listener/sing_vmess/sing_vmess.h"
#include "core/listener/socks/socks.h"
#include "core/listener/tproxy/tproxy.h"
#include "core/listener/tuic/tuic.h"
#include "core/listener/tunnel/tunnel.h"
#include "core/log/log.h"

namespace core::listener {
namespace {


// One fixed-target forwarder as the registry compares them.
struct addrProxy {
  std::string network, address, target, proxy;
  std::string Key() const { return address + "/" + target + "/" + proxy; }
  // Compares all four fields in declaration order, so the sets in PatchTunnel treat a forwarder as
  // unchanged only when network, address, target and proxy all agree.
  friend auto operator<=>(const addrProxy&, const addrProxy&) = default;
};

// A running forwarder, TCP or UDP.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual std::string Address() const = 0;
  virtual Task<void> Close() = 0;
};

// Puts a concrete listener type behind Forwarder, so that PatchTunnel can store and close TCP and
// UDP forwarders alike. L needs no common base, only an Address() and a Close() with fitting
// return types.
template <class L>
class ForwarderOf final : public Forwarder {
 public:
  explicit ForwarderOf(std::unique_ptr<L> l) : l_(std::move(l)) {}
  std::string Address() const override { return l_->Address(); }
  Task<void> Close() override { return l_->Close(); }

 private:
  std::unique_ptr<L> l_;
};

struct ForwarderEntry {
  addrProxy value;
  std::unique_ptr<Forwarder> forwarder;
};

template <class L>
Result<std::unique_ptr<Forwarder>> Wrap(Result<std::unique_ptr<L>> made) {
  // The error passes through unchanged; made is dereferenced only past this test, when it holds a
  // listener.
  if (!made.ok()) return made.error();
  return std::unique_ptr<Forwarder>(std::make_unique<ForwarderOf<L>>(std::move(*made)));
}

// The registry's forwarders carry no additions: no inbound name.
Task<Result<std::unique_ptr<Forwarder>>> StartForwarder(addrProxy v, constant::TCPQueue tcpIn,
                                                        constant::UDPQueue udpIn) {
  // v is a by-value parameter and so lives in the coroutine frame, which keeps its strings valid
  // while the address is being resolved.
  Task<Result<adapter::inbound::ListenAddress>> resolving = adapter::inbound::ResolveListenAddress(v.address);
  Result<adapter::inbound::ListenAddress> where = co_await std::move(resolving);
  if (!where.ok()) co_return where.error();
  // Any network other than "tcp" takes the UDP path below. PatchTunnel picks its table by the same
  // test, and the two must stay in step or a forwarder would be filed in the wrong table.
  if (v.network == "tcp") co_return Wrap(tunnel::Listener::New(*where, v.target, v.proxy, std::move(tcpIn)));
  co_return Wrap(tunnel::PacketConn::NewUDP(*where, v.target, v.proxy, std::move(udpIn)));
}

struct Registry {
  // Applying task only.
  std::mutex bind_mu;
  // Both bind settings are read and written only under bind_mu. A change does not touch running
  // listeners by itself; it takes effect when a port operation next builds its address with
  // genAddr.
  bool allowLan = false;
  std::string bindAddress = "*";

  // Each of these guards the slots of its kind and is held across co_await, which is why they are
  // AsyncMutex and not std::mutex. tunMu covers both tunListener and lastTunConf, tunnelMu covers
  // both forwarder tables, and redirToTunMu covers tcProgram. tproxyMu and autoRedirMu have no
  // slot to guard and only put applies of their kind in sequence.
  AsyncMutex httpMu, socksMu, redirMu, tproxyMu, mixedMu, ssMu, vmessMu, tuicMu, tunMu, redirToTunMu, autoRedirMu,
      tunnelMu, inboundMu;

  std::unique_ptr<http::Listener> httpListener;
  std::unique_ptr<socks::Listener> socksListener;
  std::unique_ptr<socks::UDPListener> socksUDPListener;
  std::unique_ptr<mixed::Listener> mixedListener;
  std::unique_ptr<socks::UDPListener> mixedUDPLister;
  std::unique_ptr<sing_vmess::Listener> vmessListener;
  std::unique_ptr<constant::MultiAddrListener> ssListener;
  std::unique_ptr<tuic::Listener> tuicListener;
  // No transparent-proxy UDP socket ever opens here (tproxy::NewUDP never
  // succeeds), so the redirect and transparent-proxy kinds have only their
  // TCP slot; the transparent-proxy one stays empty too.
  std::unique_ptr<redir::Listener> redirListener;
  std::unique_ptr<sing_tun::Listener> tunListener;
  // The record that hasTunConfigChange compares against. It starts as a default config::Tun, and
  // closeTunListener turns its Enable off, so applying an enabled record after Cleanup counts as a
  // change and starts the listener again.
  config::Tun lastTunConf;
  std::shared_ptr<ebpf::TcEBpfProgram> tcProgram;  // redirect-to-TUN
  // Keyed by addrProxy::Key(). Only forwarders that started are entered, so one that failed is
  // missing from the old set on the next PatchTunnel and is tried again.
  std::map<std::string, ForwarderEntry> tunnelTCPListeners, tunnelUDPListeners;
  std::map<std::string, std::shared_ptr<constant::InboundListener>> inboundListeners;

  // The error line of every configured listener that did not start, by
  // slot, until that slot is applied again.
  std::mutex failed_mu;
  // Keys are a fixed kind name such as "HTTP", or "tunnel " with network and Key(), or "listener "
  // with the listener's name. The trailing space in the two prefixes lets StartClearedPrefix drop
  // one group without touching the others. Guarded by failed_mu, which is never held across a
  // co_await.
  std::map<std::string, std::string> failed;
};

// Lives for the whole process: listeners left running at exit are not torn
// down by a static destructor after the runtime has gone.
Registry& R() {
  // Initialisation of a function-local static runs once even if several threads make the first
  // call together.
  static Registry* r = new Registry();
  return *r;
}

// A slot's start failed: the error line is logged and kept.
void StartFailed(const std::string& slot, const std::string& line) {
  log::Errorln("{}", line);
  std::lock_guard lock(R().failed_mu);
  // Overwrites an earlier line, so a slot holds at most one failure, the latest.
  R().failed[slot] = line;
}

// A slot is applied anew: its earlier failure no longer holds.
void StartCleared(const std::string& slot) {
  std::lock_guard lock(R().failed_mu);
  R().failed.erase(slot);
}

// Every kept failure whose slot begins with prefix is dropped.
void StartClearedPrefix(const std::string& prefix) {
  std::lock_guard lock(R().failed_mu);
  auto& f = R().failed;
  // The map is sorted, so keys sharing a prefix are adjacent and the walk can stop at the first
  // that differs. With "Vmess", "listener a", "listener b" and "tunnel tcp x", the prefix
  // "listener " starts at "listener a" and stops at the tunnel key. erase returns the next
  // iterator, which replaces the increment.
  for (auto it = f.lower_bound(prefix); it != f.end() && it->first.starts_with(prefix);) it = f.erase(it);
}

// Sorted, adjacent duplicates dropped.
void SortUnique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  // std::unique only drops neighbouring duplicates, so the sort has to come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// A TCP proxy listener and a SOCKS UDP relay on one address (SOCKS, mixed).
template <class L>
Task<void> ReCreatePair(AsyncMutex& mu, std::unique_ptr<L>& tcp, std::unique_ptr<socks::UDPListener>& udp, int port,
                        constant::TCPQueue tcpIn, constant::UDPQueue udpIn, std::string_view kind,
                        std::string_view listening) {
  // mu, tcp and udp refer to members of the never-destroyed Registry and stay valid across every
  // suspension. The two string views must outlive the coroutine too; the callers pass literals.
  AsyncMutex::Guard guard = co_await mu.ScopedLock();
  if (!guard.Owns()) co_return;
  const std::string addr = genAddr(BindAddress(), port, AllowLan());
  // The kind text is both the key of the kept failure and part of the error line, so changing it
  // changes both.
  const std::string slot(kind);
  StartCleared(slot);

  bool tcpKeep = false, udpKeep = false;
  if (tcp) {
    if (tcp->RawAddress() == addr) {
      tcpKeep = true;
    } else {
      co_await tcp->Close();
      tcp.reset();
    }
  }
  if (udp) {
    if (udp->RawAddress() == addr) {
      udpKeep = true;
    } else {
      co_await udp->Close();
      udp.reset();
    }
  }
  if (tcpKeep && udpKeep) co_return;
  // Comes after the closing steps above, so that port 0 turns a running pair off instead of
  // leaving it in place.
  if (portIsZero(addr)) co_return;

  // Only one half kept cannot happen with one address for both; start both
  // afresh after closing a lone survivor.
  if (tcp) {
    co_await tcp->Close();
    tcp.reset();
  }
  if (udp) {
    co_await udp->Close();
    udp.reset();
  }
  Task<Result<adapter::inbound::ListenAddress>> resolving = adapter::inbound::ResolveListenAddress(addr);
  Result<adapter::inbound::ListenAddress> where = co_await std::move(resolving);
  if (!where.ok()) {
    StartFailed(slot, fmt::format("Start {} server error: {}", kind, where.error().Message()));
    co_return;
  }
  // Both halves take the address resolved once above. The results stay in locals until both have
  // started, so the registry never holds just one new half.
  Result<std::unique_ptr<L>> t = L::New(*where, std::move(tcpIn));
  if (!t.ok()) {
    StartFailed(slot, fmt::format("Start {} server error: {}", kind, t.error().Message()));
    co_return;
  }
  Result<std::unique_ptr<socks::UDPListener>> u = socks::UDPListener::NewUDP(*where, std::move(udpIn));
  if (!u.ok()) {
    // The TCP half is already listening at this point. It is closed so that a failed UDP relay
    // leaves neither half running and the next apply starts from empty slots.
    co_await (*t)->Close();
    StartFailed(slot, fmt::format("Start {} server error: {}", kind, u.error().Message()));
    co_return;
  }
  tcp = std::move(*t);
  udp = std::move(*u);
  log::Infoln("{} proxy listening at: {}", listening, tcp->Address());
}

template <class T>
bool SameSorted(std::vector<T>& mine, const std::vector<T>& theirs) {
  std::sort(mine.begin(), mine.end());
  return mine == theirs;
}

// Orders by text and not by numeric value, so a text starting with "10." sorts before one starting
// with "9.". That is enough here, since the sort only has to give equal sets of prefixes the same
// sequence.
bool PrefixLess(const config::ListenPrefix& a, const config::ListenPrefix& b) { return a.String() < b.String(); }

}  // namespace

// --- bind settings and addresses ---

void SetAllowLan(bool allowLan) {
  std::lock_guard lock(R().bind_mu);
  R().allowLan = allowLan;
}
void SetBindAddress(std::string host) {
  std::lock_guard lock(R().bind_mu);
  R().bindAddress = std::move(host);
}
bool AllowLan() {
  std::lock_guard lock(R().bind_mu);
  return R().allowLan;
}
std::string BindAddress() {
  std::lock_guard lock(R().bind_mu);
  return R().bindAddress;
}

std::string genAddr(std::string_view host, int port, bool allowLan) {
  if (!allowLan) return fmt::format("127.0.0.1:{}", port);
  if (host == "*") return fmt::format(":{}", port);
  // An IPv6 literal goes in brackets, or the address would not split again.
  return JoinHostPort(host, std::to_string(port));
}

bool portIsZero(std::string_view addr) {
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(addr);
  return !hp.ok() || hp->second.empty() || hp->second == "0";
}

// --- HTTP, SOCKS, mixed ---

Task<void> ReCreateHTTP(int port, constant::TCPQueue tcpIn) {
  Registry& r = R();
  AsyncMutex::Guard guard = co_await r.httpMu.ScopedLock();
  // Without ownership of the lock the slot must not be touched, so the apply ends with nothing
  // changed and nothing recorded.
  if (!guard.Owns()) co_return;
  const std::string addr = genAddr(BindAddress(), port, AllowLan());
  // Cleared before the keep test, since a listener found running at the wanted address has no
  // failure to report.
  StartCleared("HTTP");
  if (r.httpListener) {
    if (r.httpListener->RawAddress() == addr) co_return;
    // The old listener is closed and its slot emptied before a successor is tried. If the new
    // start fails, the slot stays empty and the next apply tries again, even with the same port.
    co_await r.httpListener->Close();
    r.httpListener.reset();
  }
  if (portIsZero(addr)) co_return;
  Task<Result<adapter::inbound::ListenAddress>> resolving = adapter::inbound::ResolveListenAddress(addr);
  Result<adapter::inbound::ListenAddress> where = co_await std::move(resolving);
  if (!where.ok()) {
    StartFailed("HTTP", "Start HTTP server error: " + where.error().Message());
    co_return;
  }
  // The listener goes into the registry only after the check below, so httpListener is either null
  // or a started listener.
  Result<std::unique_ptr<http::Listener>> l = http::Listener::NewWithAuthenticate(*where, std::move(tcpIn), true);
  if (!l.ok()) {
    StartFailed("HTTP", "Start HTTP server error: " + l.error().Message());
    co_return;
  }
  r.httpListener = std::move(*l);
  log::Infoln("HTTP proxy listening at: {}", r.httpListener->Address());
}

Task<void> ReCreateSocks(int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn) {
  Registry& r = R();
  // Only the lock, the two slots and the texts differ between SOCKS and mixed; ReCreatePair does
  // the rest, including taking the lock.
  Task<void> t = ReCreatePair(r.socksMu, r.socksListener, r.socksUDPListener, port, std::move(tcpIn),
                              std::move(udpIn), "SOCKS", "SOCKS");
  co_await std::move(t);
}

Task<void> ReCreateMixed(int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn) {
  Registry& r = R();
  Task<void> t = ReCreatePair(r.mixedMu, r.mixedListener, r.mixedUDPLister, port, std::move(tcpIn),
                              std::move(udpIn), "Mixed(http+socks)", "Mixed(http+socks)");
  co_await std::move(t);
}

// --- redirect and transparent proxy ---

Task<void> ReCreateRedir(int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn,
                         constant::NatTablePtr natTable) {
  Registry& r = R();
  AsyncMutex::Guard guard = co_await r.redirMu.ScopedLock();
  if (!guard.Owns()) co_return;
  const std::string addr = genAddr(BindAddress(), port, AllowLan());
  if (r.redirListener) {
    if (r.redirListener->RawAddress() == addr) co_return;  // kept, and so is its start error, if any
    co_await r.redirListener->Close();
    r.redirListener.reset();
  }
  // Reached only when no listener is kept. This kind can have a running TCP listener and a kept
  // UDP failure at once, so clearing before the keep test would lose a failure that still holds.
  StartCleared("Redir");
  if (portIsZero(addr)) co_return;
  Task<Result<adapter::inbound::ListenAddress>> resolving = adapter::inbound::ResolveListenAddress(addr);
  Result<adapter::inbound::ListenAddress> where = co_await std::move(resolving);
  if (!where.ok()) {
    StartFailed("Redir", "Start Redir server error: " + where.error().Message());
    co_return;
  }
  Result<std::unique_ptr<redir::Listener>> l = redir::Listener::New(*where, std::move(tcpIn));
  if (!l.ok()) {
    StartFailed("Redir", "Start Redir server error: " + l.error().Message());
    co_return;
  }
  r.redirListener = std::move(*l);
  // The UDP side never opens on this platform; the TCP listener stays.
  Error udpErr = tproxy::NewUDP(*where, std::move(udpIn), std::move(natTable));
  // The TCP listener is already in its slot, so the UDP error takes nothing down.
  if (udpErr) log::Warnln("Failed to start Redir UDP Listener: {}", udpErr.Message());
  log::Infoln("Redirect proxy listening at: {}", r.redirListener->Address());
  // Makes StartErrors list Redir although its TCP half is listening. The line lasts until an apply
  // with a different address, because one with the same address returns before the clear.
  if (udpErr) StartFailed("Redir", "Start Redir server error: " + udpErr.Message());
}

Task<void> ReCreateTProxy(int port, constant::TCPQueue tcpIn, constant::UDPQueue, constant::NatTablePtr) {
  // No slot is ever filled for this kind, so there is nothing to keep or close. Each apply with a
  // nonzero port records its failure anew, and port 0 just clears the old one.
  AsyncMutex::Guard guard = co_await R().tproxyMu.ScopedLock();
  if (!guard.Owns()) co_return;
  const std::string addr = genAddr(BindAddress(), port, AllowLan());
  StartCleared("TProxy");
  if (portIsZero(addr)) co_return;
  Task<Result<adapter::inbound::ListenAddress>> resolving = adapter::inbound::ResolveListenAddress(addr);
  Result<adapter::inbound::ListenAddress> where = co_await std::move(resolving);
  // The TCP listener never starts (the bind error, else "not supported on
  // current platform"), so the UDP socket is never tried.
  Error err = where.ok() ? tproxy::New(*where, std::move(tcpIn)) : where.error();
  StartFailed("TProxy", "Start TProxy server error: " + err.Message());
}

Task<void> ReCreateShadowSocks(std::string ssConfig, constant::TCPQueue tcpIn, constant::UDPQueue udpIn) {
  Registry& r = R();
  AsyncMutex::Guard guard = co_await r.ssMu.ScopedLock();
  if (!guard.Owns()) co_return;
  StartCleared("ShadowSocks");
  // A text that is no URL wants no server, and says nothing.
  config::ShadowsocksServer want;
  if (Result<sing_shadowsocks::SSURL> u = sing_shadowsocks::ParseSSURL(ssConfig); u.ok()) {
    // Enable follows from the text being non-empty. When the text does not parse, want keeps its
    // defaults and is compared and tested in the same way below.
    want = {!ssConfig.empty(), u->addr, u->password, u->cipher, true};
  }
  if (r.ssListener) {
    // The wanted record is matched by its text form. A mismatch closes the server before Enable is
    // looked at, so a configuration that wants no server still gets the old one closed.
    if (r.ssListener->Config() == want.String()) co_return;
    (void)co_await r.ssListener->Close();  // replaced: its close errors do not matter
    r.ssListener.reset();
  }
  if (!want.Enable) co_return;
  Result<std::unique_ptr<constant::MultiAddrListener>> l =
      sing_shadowsocks::New(want, std::move(tcpIn), std::move(udpIn));
  if (!l.ok()) {
    StartFailed("ShadowSocks", "Start ShadowSocks server error: " + l.error().Message());
    co_return;
  }
  r.ssListener = std::move(*l);
  // One server may listen on several addresses, and each gets its own log line.
  for (const net::Addr& a : r.ssListener->AddrList()) log::Infoln("ShadowSocks proxy listening at: {}", a.String());
}

Task<void> ReCreateVmess(std::string vmessConfig, constant::TCPQueue tcpIn, constant::UDPQueue udpIn) {
  Registry& r = R();
  AsyncMutex::Guard guard = co_await r.vmessMu.ScopedLock();
  if (!guard.Owns()) co_return;
  StartCleared("Vmess");
  // A text that is not a URL asks for no server, without a message.
  config::VmessServer want;
  if (Result<sing_vmess::VmessURL> u = sing_vmess::ParseVmessURL(vmessConfig); u.ok()) {
    want.Enable = !vmessConfig.empty();
    want.Listen = u->addr;
    // The URL describes a single user, so the list has exactly one entry.
    want.Users = {{u->username, u->password, 1}};
  }
  bool keep = false;
  if (r.vmessListener) {
    if (r.vmessListener->Config() == want.String()) {
      keep = true;
    } else {
      Error err = co_await r.vmessListener->Close();
      (void)err;  // errors of closing a listener are not reported
      r.vmessListener.reset();
    }
  }
  // Tested after the close above, so a record that is not enabled still shuts down a running
  // server that differs from it.
  if (keep || !want.Enable) co_return;
  Task<Result<std::unique_ptr<sing_vmess::Listener>>> starting =
      sing_vmess::New(want, std::move(tcpIn), std::move(udpIn));
  Result<std::unique_ptr<sing_vmess::Listener>> l = co_await std::move(starting);
  if (!l.ok()) {
    StartFailed("Vmess", "Start Vmess server error: " + l.error().Message());
    co_return;
  }
  r.vmessListener = std::move(*l);
  for (const net::Addr& a : r.vmessListener->AddrList()) log::Infoln("Vmess proxy listening at: {}", a.String());
}

Task<void> ReCreateTuic(config::TuicServer tuicConf, constant::TCPQueue tcpIn, constant::UDPQueue udpIn) {
  Registry& r = R();
  AsyncMutex::Guard guard = co_await r.tuicMu.ScopedLock();
  if (!guard.Owns()) co_return;
  StartCleared("Tuic");
  // The running server's record holds the values in use (cwnd 0 as 32, the
  // relay size as clamped), so a record with such values restarts it.
  if (r.tuicListener) {
    if (r.tuicListener->Config() == tuicConf.String()) co_return;
    Error err = co_await r.tuicListener->Close();
    (void)err;  // errors of closing a listener are not reported
    r.tuicListener.reset();
  }
  // Has to be read before tuicConf is moved into tuic::New below.
  if (!tuicConf.Enable) co_return;
  Task<Result<std::unique_ptr<tuic::Listener>>> starting =
      tuic::New(std::move(tuicConf), std::move(tcpIn), std::move(udpIn));
  Result<std::unique_ptr<tuic::Listener>> l = co_await std::move(starting);
  if (!l.ok()) {
    StartFailed("Tuic", "Start Tuic server error: " + l.error().Message());
    co_return;
  }
  r.tuicListener = std::move(*l);
  for (const net::Addr& a : r.tuicListener->AddrList()) log::Infoln("Tuic proxy listening at: {}", a.String());
}

// --- TUN ---

bool hasTunConfigChange(config::Tun& tunConf, const config::Tun& last) {
  // Scalars are compared first. A difference here returns before any sorting and leaves tunConf's
  // lists in the order they came.
  if (tunConf.Enable != last.Enable || tunConf.Device != last.Device || tunConf.Stack != last.Stack ||
      tunConf.AutoRoute != last.AutoRoute || tunConf.AutoDetectInterface != last.AutoDetectInterface ||
      tunConf.MTU != last.MTU || tunConf.StrictRoute != last.StrictRoute ||
      tunConf.EndpointIndependentNat != last.EndpointIndependentNat || tunConf.UDPTimeout != last.UDPTimeout ||
      tunConf.FileDescriptor != last.FileDescriptor) {
    return true;
  }
  // Lists of different length cannot be equal, which settles the answer without sorting.
  if (tunConf.DNSHijack.size() != last.DNSHijack.size()) return true;

  // Sorting makes the comparison ignore order: a DNS hijack list of "b", "a" matches a last record
  // holding "a", "b". last is const and is compared in the order it was stored. The sorting is
  // done in place, so ReCreateTun stores the sorted lists afterwards.
  for (auto* l : {&tunConf.DNSHijack, &tunConf.IncludeUIDRange, &tunConf.ExcludeUIDRange, &tunConf.IncludePackage,
                  &tunConf.ExcludePackage}) {
    std::sort(l->begin(), l->end());
  }
  for (auto* l : {&tunConf.Inet4Address, &tunConf.Inet6Address, &tunConf.Inet4RouteAddress,
                  &tunConf.Inet6RouteAddress}) {
    std::sort(l->begin(), l->end(), PrefixLess);
  }
  std::sort(tunConf.IncludeUID.begin(), tunConf.IncludeUID.end());
  std::sort(tunConf.ExcludeUID.begin(), tunConf.ExcludeUID.end());
  std::sort(tunConf.IncludeAndroidUser.begin(), tunConf.IncludeAndroidUser.end());

  // Vector comparison is element by element and counts repeats, so a list with an entry given
  // twice differs from one that has it once.
  return tunConf.DNSHijack != last.DNSHijack || tunConf.Inet4Address != last.Inet4Address ||
         tunConf.Inet6Address != last.Inet6Address || tunConf.Inet4RouteAddress != last.Inet4RouteAddress ||
         tunConf.Inet6RouteAddress != last.Inet6RouteAddress || tunConf.IncludeUID != last.IncludeUID ||
         tunConf.IncludeUIDRange != last.IncludeUIDRange || tunConf.ExcludeUID != last.ExcludeUID ||
         tunConf.ExcludeUIDRange != last.ExcludeUIDRange || tunConf.IncludeAndroidUser != last.IncludeAndroidUser ||
         tunConf.IncludePackage != last.IncludePackage || tunConf.ExcludePackage != last.ExcludePackage;
}

namespace {

// Closes the running TUN listener; the last applied record reads not
// enabled. The caller holds the TUN lock.
Task<void> closeTunListener(Registry& r) {
  // With no listener running only the flag below changes, so calling this twice in a row does no
  // harm.
  if (r.tunListener) {
    Error err = co_await r.tunListener->Close();
    (void)err;  // errors of closing a listener are not reported
    r.tunListener.reset();
  }
  r.lastTunConf.Enable = false;
}

}  // namespace

Task<void> ReCreateTun(config::Tun tunConf, constant::TCPQueue tcpIn, constant::UDPQueue udpIn) {
  Registry& r = R();
  AsyncMutex::Guard guard = co_await r.tunMu.ScopedLock();
  if (!guard.Owns()) co_return;
  StartCleared("Tun");
  if (!hasTunConfigChange(tunConf, r.lastTunConf)) {
    // An unchanged record may also be one that is not enabled, in which case there is no listener
    // to refresh.
    if (r.tunListener) r.tunListener->FlushDefaultInterface();
  } else {
    // The old adapter is gone before the new one is tried, so a failed start leaves no TUN
    // listener at all. This also sets lastTunConf.Enable, which the final store then overwrites
    // with the new record.
    co_await closeTunListener(r);
    if (tunConf.Enable) {
      adapter::inbound::Additions none;  // the listener names its connections itself
      // tunConf is passed without a move because it is still needed below, where it is stored as
      // the last applied record.
      Task<Result<std::unique_ptr<sing_tun::Listener>>> starting =
          sing_tun::New(tunConf, std::move(tcpIn), std::move(udpIn), std::move(none));
      Result<std::unique_ptr<sing_tun::Listener>> l = co_await std::move(starting);
      if (!l.ok()) {
        StartFailed("Tun", "Start TUN listening error: " + l.error().Message());
        tunConf.Enable = false;  // so the next apply tries again
      } else {
        r.tunListener = std::move(*l);
        log::Infoln("[TUN] Tun adapter listening at: {}", r.tunListener->Address());
      }
    }
  }
  // Stored on every path, sorted only when the comparison got to the lists.
  r.lastTunConf = std::move(tunConf);
}

Task<config::Tun> GetTunConf() {
  Registry& r = R();
  // Takes tunMu itself, so it is called from ReCreateRedirToTun with only redirToTunMu held. Code
  // that holds tunMu and then waits for redirToTunMu would reverse that order and could deadlock.
  AsyncMutex::Guard guard = co_await r.tunMu.ScopedLock();
  if (!guard.Owns()) co_return config::Tun();
  if (r.tunListener) co_return r.tunListener->Config();
  co_return r.lastTunConf;
}

Task<void> Cleanup() {
  Registry& r = R();
  AsyncMutex::Guard guard = co_await r.tunMu.ScopedLock();
  if (!guard.Owns()) co_return;
  co_await closeTunListener(r);
}

Task<void> ReCreateRedirToTun(std::vector<std::string> ifaceNames) {
  AsyncMutex::Guard guard = co_await R().redirToTunMu.ScopedLock();
  if (!guard.Owns()) co_return;
  SortUnique(ifaceNames);
  // The old program is closed on every call, even when the interface names are the same, because
  // the TUN device it was built for may have changed.
  if (R().tcProgram) {
    R().tcProgram->Close();
    R().tcProgram.reset();
  }
  if (ifaceNames.empty()) co_return;
  Task<config::Tun> get = GetTunConf();
  config::Tun tun = co_await std::move(get);
  // Without an enabled TUN there is no device to redirect to, so the names are ignored until this
  // is called again after TUN is up.
  if (!tun.Enable) co_return;
  Result<std::shared_ptr<ebpf::TcEBpfProgram>> program = ebpf::NewTcEBpfProgram(ifaceNames, tun.Device);
  if (!program.ok()) {
    // This failure is logged only; it gets no slot among the kept failures, so StartErrors does
    // not list it.
    log::Errorln("Attached tc ebpf program error: {}", program.error().Message());
    co_return;
  }
  R().tcProgram = std::move(*program);
}

Task<void> ReCreateAutoRedir(std::vector<std::string> ifaceNames, constant::TCPQueue, constant::UDPQueue) {
  AsyncMutex::Guard guard = co_await R().autoRedirMu.ScopedLock();
  if (!guard.Owns()) co_return;
  SortUnique(ifaceNames);
  StartCleared("AutoRedir");
  // An empty list asks for nothing, so the clear above is all that happens and no failure is
  // recorded.
  if (ifaceNames.empty()) co_return;
  // The redirect program cannot be attached on this platform.
  StartFailed("AutoRedir", "Start auto redirect server error: " + ebpf::ErrSystemNotSupported.Message());
}

// --- fixed-target forwarders ---

Task<void> PatchTunnel(std::vector<config::Tunnel> tunnels, constant::TCPQueue tcpIn, constant::UDPQueue udpIn) {
  Registry& r = R();
  AsyncMutex::Guard guard = co_await r.tunnelMu.ScopedLock();
  if (!guard.Owns()) co_return;
  StartClearedPrefix("tunnel ");

  std::set<addrProxy> oldSet;
  // The old set is rebuilt from what is really running, not from the last configuration, so
  // forwarders that failed to start earlier count as new.
  for (const auto* table : {&r.tunnelTCPListeners, &r.tunnelUDPListeners}) {
    for (const auto& [key, entry] : *table) oldSet.insert(entry.value);
  }
  std::vector<addrProxy> newList;
  std::set<addrProxy> newSet;
  for (const config::Tunnel& t : tunnels) {
    // One configured tunnel becomes one forwarder per network: a tunnel with "tcp" and "udp" gives
    // two entries that differ only in that field. newList keeps the configured order for starting,
    // while newSet serves the lookups.
    for (const std::string& network : t.Network) {
      addrProxy v{network, t.Address, t.Target, t.Proxy};
      newList.push_back(v);
      newSet.insert(std::move(v));
    }
  }

  // Removals come before starts so that an address can be taken over. If the tunnel on ":53"
  // changes its target from A to B, the two values differ, and the forwarder to A must release the
  // address before the one to B can bind it.
  for (const addrProxy& v : oldSet) {
    if (newSet.count(v) != 0) continue;
    auto& table = v.network == "tcp" ? r.tunnelTCPListeners : r.tunnelUDPListeners;
    auto it = table.find(v.Key());
    if (it == table.end()) continue;
    // The forwarder is taken out of the table before the wait, and f owns it until its Close has
    // finished.
    std::unique_ptr<Forwarder> f = std::move(it->second.forwarder);
    table.erase(it);
    co_await f->Close();
  }
  for (const addrProxy& v : newList) {
    if (oldSet.count(v) != 0) continue;
    // The queues are copied, not moved, because later rounds of the loop need them too.
    Task<Result<std::unique_ptr<Forwarder>>> starting = StartForwarder(v, tcpIn, udpIn);
    Result<std::unique_ptr<Forwarder>> f = co_await std::move(starting);
    if (!f.ok()) {
      // The slot begins with the prefix cleared at the top of PatchTunnel, so the line lasts until
      // the next apply. One failed forwarder does not stop the rest of the list.
      StartFailed("tunnel " + v.network + " " + v.Key(),
                  fmt::format("Start tunnel {} error: {}", v.target, f.error().Message()));
      continue;
    }
    // Has to be read before the forwarder is moved into the table.
    const std::string address = (*f)->Address();
    auto& table = v.network == "tcp" ? r.tunnelTCPListeners : r.tunnelUDPListeners;
    table[v.Key()] = ForwarderEntry{v, std::move(*f)};
    log::Infoln("Tunnel({}/{}) proxy {} listening at: {}", v.network == "tcp" ? "tcp" : "udp", v.target, v.proxy,
                address);
  }
}

// --- named listeners ---

Task<void> PatchInboundListeners(std::map<std::string, std::shared_ptr<constant::InboundListener>> newListeners,
                                 constant::TCPQueue tcpIn, constant::UDPQueue udpIn, constant::NatTablePtr natTable,
                                 bool dropOld) {
  Registry& r = R();
  AsyncMutex::Guard guard = co_await r.inboundMu.ScopedLock();
  if (!guard.Owns()) co_return;
  // With dropOld the new map is the complete set, so failures of names that are gone must go too.
  // Without it only the names in newListeners are cleared, one by one in the loop.
  if (dropOld) StartClearedPrefix("listener ");
  for (auto& [name, newListener] : newListeners) {
    StartCleared("listener " + name);
    auto old = r.inboundListeners.find(name);
    if (old != r.inboundListeners.end()) {
      if (old->second->Config()->Equal(*newListener->Config())) continue;
      // The local pointer keeps the listener alive until its Close has finished, although its map
      // entry is already erased.
      std::shared_ptr<constant::InboundListener> closing = std::move(old->second);
      r.inboundListeners.erase(old);
      Task<Error> close = closing->Close();
      (void)co_await std::move(close);  // closing errors are ignored
    }
    // The old listener of this name is closed first, since the new one may want the same address.
    Task<Error> listen = newListener->Listen(tcpIn, udpIn, natTable);
    Error err = co_await std::move(listen);
    // After a failed Listen the name has no entry at all: the old listener is closed and is not
    // brought back. The next apply therefore finds nothing to compare with and tries again.
    if (err) {
      StartFailed("listener " + name, fmt::format("Listener {} listen err: {}", name, err.Message()));
      continue;
    }
    // Copies the pointer and leaves newListeners intact, because the loop below still looks names
    // up in it.
    r.inboundListeners[name] = newListener;
  }
  if (!dropOld) co_return;
  // inboundMu stays held across the awaits here, and each use of the map takes that lock, so the
  // iterator remains valid while a listener closes.
  for (auto it = r.inboundListeners.begin(); it != r.inboundListeners.end();) {
    if (newListeners.count(it->first) != 0) {
      ++it;
      continue;
    }
    std::shared_ptr<constant::InboundListener> closing = std::move(it->second);
    it = r.inboundListeners.erase(it);
    Task<Error> close = closing->Close();
    (void)co_await std::move(close);  // closing errors are ignored
  }
}

Task<std::map<std::string, std::shared_ptr<constant::InboundListener>>> InboundListeners() {
  AsyncMutex::Guard guard = co_await R().inboundMu.ScopedLock();
  // Returns a copy of the map that shares the listeners, so the caller can walk it without the
  // lock. A later apply may close a listener that the copy still holds.
  co_return R().inboundListeners;
}

std::vector<std::string> StartErrors() {
  std::lock_guard lock(R().failed_mu);
  std::vector<std::string> lines;
  // Lines come in slot order, not in order of failure. Capital letters sort before small ones, so
  // "HTTP" and "Tun" come ahead of the "listener " and "tunnel " groups.
  for (const auto& [slot, line] : R().failed) lines.push_back(line);
  return lines;
}

// --- shutdown ---

Task<void> CloseListener() {
  Registry& r = R();
  {
    // The inner scopes release each lock before the next is requested, so this never waits for one
    // kind while holding another. An apply already under way on a kind finishes before its
    // listeners are closed here.
    AsyncMutex::Guard guard = co_await r.mixedMu.ScopedLock();
    if (r.mixedListener) {
      co_await r.mixedListener->Close();
      r.mixedListener.reset();
    }
    if (r.mixedUDPLister) {
      co_await r.mixedUDPLister->Close();
      r.mixedUDPLister.reset();
    }
  }
  {
    AsyncMutex::Guard guard = co_await r.socksMu.ScopedLock();
    if (r.socksListener) {
      co_await r.socksListener->Close();
      r.socksListener.reset();
    }
    if (r.socksUDPListener) {
      co_await r.socksUDPListener->Close();
      r.socksUDPListener.reset();
    }
  }
  // Held until the function returns, as HTTP is the last kind to be closed.
  AsyncMutex::Guard guard = co_await r.httpMu.ScopedLock();
  if (r.httpListener) {
    co_await r.httpListener->Close();
    r.httpListener.reset();
  }
}

Task<PortAddresses> PortListenerAddresses() {
  Registry& r = R();
  PortAddresses out;
  {
    // The locks are taken in turn, so the result is not one snapshot: a kind already read can
    // change while a later one is waited for. An apply in progress is waited out, which keeps a
    // half-replaced listener from being reported.
    AsyncMutex::Guard guard = co_await r.httpMu.ScopedLock();
    if (r.httpListener) out.HTTP = r.httpListener->Address();
  }
  {
    AsyncMutex::Guard guard = co_await r.socksMu.ScopedLock();
    if (r.socksListener) out.Socks = r.socksListener->Address();
    if (r.socksUDPListener) out.SocksUDP = r.socksUDPListener->Address();
  }
  AsyncMutex::Guard guard = co_await r.mixedMu.ScopedLock();
  if (r.mixedListener) out.Mixed = r.mixedListener->Address();
  if (r.mixedUDPLister) out.MixedUDP = r.mixedUDPLister->Address();
  co_return out;
}

}  // namespace core::listener
