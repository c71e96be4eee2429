// The routing tunnel: the queues that inbound listeners hand connections and
// datagrams to, the dispatcher and UDP workers that serve them according to
// the tunnel status, and the routing steps that pick each item's proxy
// (pre-handling, mode, special proxy, rule matching).
//
// Tables. Rules, sub-rules, rule providers, proxies, proxy providers and the
// sniffer are one immutable snapshot that the Update* calls replace whole
// with an atomic swap. A match reads one snapshot from start to end, so it
// sees one consistent set of tables, and an update takes effect for matches
// that start after it. Matching may wait up to 5 seconds for DNS and for a
// process lookup; holding a read lock across that (so that an update waits
// for every match in progress, and every new connection waits behind the
// update) would stall configuration and connections alike, and would hold a
// lock across suspension. A match still running when an update lands may
// return a proxy of the replaced table: the same outcome as a match that
// finished a moment before the update.
//
// Tasks. The dispatcher, the UDP workers and the handling of every TCP
// connection belong to the tunnel's task group, ended by Close. The handling
// of a connection runs on the connection's own worker, never on the
// dispatcher's.
//
// Start-up. Listeners accept while configuration still loads, and a client
// has been told yes before its connection reaches the tunnel: an item that
// arrives before the status lets it through waits for it (kStatusWait from
// its arrival), then is served as usual. Inner items are not held: an inner
// request is the core's own and fails at once while suspended.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/atomic/typed_value.h"
#include "core/common/clock.h"
#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"
#include "core/common/task_group.h"
#include "core/component/process/process.h"
#include "core/constant/adapters.h"
#include "core/constant/conn_context.h"
#include "core/constant/inbound.h"
#include "core/constant/metadata.h"
#include "core/constant/provider/provider.h"
#include "core/constant/rule.h"
#include "core/tunnel/mode.h"
#include "core/tunnel/queue.h"

namespace core::sniffer {
// The connection sniffer's dispatcher. The tunnel only holds it for the TCP
// handling; its owner defines it as a class.
class SnifferDispatcher;
}  // namespace core::sniffer

namespace core::tunnel::statistic {
class Manager;
class tcpTracker;
}  // namespace core::tunnel::statistic

namespace core::tunnel {

using RuleList = std::vector<constant::RulePtr>;
using SubRules = std::unordered_map<std::string, RuleList>;
using RuleProviders = std::unordered_map<std::string, constant::provider::RuleProviderPtr>;
using ProxyTable = std::unordered_map<std::string, constant::ProxyPtr>;
using ProxyProviders = std::unordered_map<std::string, constant::provider::ProxyProviderPtr>;

// The proxy chosen for an item and the rule that chose it (null when no rule
// decided).
using Decision = std::pair<constant::ProxyPtr, constant::RulePtr>;

// What happens to an item that passed the status gate: the TCP and the UDP
// handling.
using TCPHandler = std::function<Task<void>(constant::ConnContextPtr)>;
using UDPHandler = std::function<Task<void>(constant::PacketAdapterPtr)>;
// Finds the process that owns a local socket: (network text, address, port).
using FindProcessFunc = std::function<Task<Result<process::ProcessInfo>>(std::string, IPAddr, uint16_t)>;

inline constexpr size_t kQueueCapacity = 200;
// The limit of the one DNS resolution a match may make.
inline constexpr std::chrono::seconds kDNSTimeout{5};
// Dial attempts of one connection or flow, and their time limit together.
inline constexpr int kMaxDialAttempts = 10;
inline constexpr std::chrono::seconds kDialTimeout{5};
// How long the handling waits for a client's first bytes before the dial
// needs them.
inline constexpr std::chrono::milliseconds kPeekTimeout{200};
// A UDP flow without traffic for this long is closed.
inline constexpr std::chrono::seconds kUDPTimeout{60};
// How long an item that arrives before the tunnel serves it waits for the
// status to let it through.
inline constexpr std::chrono::seconds kStatusWait{10};

// The wait after failed dial attempt k (from 0), for a random r in [0, 1):
// 10 ms + r * (10 ms * 2^k - 10 ms), kept within 10 ms and 1 s.
std::chrono::nanoseconds RetryDelay(int attempt, double r);

// When matching looks up the owning process.
enum class FindProcess : int { Strict = 0, Always = 1, Off = 2 };

class Tunnel {
 public:
  struct Options {
    // 0: max(4, processors this process may run on).
    size_t udp_workers = 0;
    // Where the dispatcher and the workers run; null: workers of the default
    // runtime (the dispatcher on one, the UDP workers spread over all).
    Executor executor;
    // Null: a connection that passes the gate is closed, a packet dropped.
    TCPHandler handleTCPConn;
    UDPHandler handleUDPConn;
    // Installs the tunnel's own handleTCPConn and handleUDPConn (below) where
    // the two above are null.
    bool ownHandlers = false;
    // Null: process::FindProcessNameAsync.
    FindProcessFunc findProcess;
    // What the dial back-off and the wait for the status sleep on; null: the
    // real clock.
    TimeSourcePtr clock;
    // Where trackers are listed; null: statistic::DefaultManager().
    statistic::Manager* manager = nullptr;
  };

  // Status suspend, mode rule, empty tables; the dispatcher starts at once.
  explicit Tunnel(Options options);
  // Close first: the tasks use the tunnel until Close has returned.
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Ends the dispatcher, the workers and every connection being handled.
  Task<void> Close();

  // The sending ends of the queues: the TCP queue's senders wait while it is
  // full; the UDP queue's never wait, a packet that finds it full is dropped.
  constant::TCPQueue TCPIn() const { return tcp_in_; }
  constant::UDPQueue UDPIn() const { return udp_in_; }
  constant::NatTablePtr NatTable() const { return nat_; }

  // subRules is the map the SUB-RULE rules were built with: they refer to it
  // without owning it, so the tables keep that same map (null: none).
  void UpdateRules(RuleList rules, std::shared_ptr<const SubRules> subRules, RuleProviders ruleProviders);
  void UpdateProxies(ProxyTable proxies, ProxyProviders proxyProviders);
  // Installs the dispatcher; sniffing is on when its Enable() is. A template
  // so that this layer needs no definition of the dispatcher.
  template <class Dispatcher>
  void UpdateSniffer(std::shared_ptr<Dispatcher> dispatcher) {
    const bool enable = dispatcher && dispatcher->Enable();
    InstallSniffer(std::move(dispatcher), enable);
  }
  void SetMode(TunnelMode mode) { mode_.store(static_cast<int>(mode)); }
  TunnelMode Mode() const { return static_cast<TunnelMode>(mode_.load()); }
  // "always", "strict" or "off" (configuration checks and lower-cases the
  // text); anything else, the empty text included, behaves like "strict".
  void SetFindProcessMode(std::string_view mode);
  FindProcess FindProcessMode() const { return static_cast<FindProcess>(find_process_mode_.load()); }
  void SetFakeIPRange(IPPrefix prefix) { fake_ip_range_.Store(prefix); }
  IPPrefix FakeIPRange() const { return fake_ip_range_.Load(); }

  // The current proxy table, a consistent snapshot.
  std::shared_ptr<const ProxyTable> Proxies() const { return Load()->proxies; }
  // The sniffing flag and the installed dispatcher, read together.
  std::pair<bool, std::shared_ptr<sniffer::SnifferDispatcher>> Sniffer() const {
    auto t = Load();
    return {t->sniffing, t->sniffer};
  }

  void OnSuspend() { SetStatus(TunnelStatus::Suspend); }
  void OnInnerLoading() { SetStatus(TunnelStatus::Inner); }
  void OnRunning() { SetStatus(TunnelStatus::Running); }
  TunnelStatus Status() const { return status_.Load(); }

  // --- routing steps, used by the TCP and UDP handling ---

  // Served when running, or when inner and the item is an inner one.
  bool isHandle(constant::Type t) const;
  // IP literals, reverse lookup of mapped and fake addresses, hosts aliases;
  // rewrites metadata in place. Fails only for a fake address without a
  // recorded name.
  Error preHandleMetadata(constant::Metadata& metadata) const;
  // The special proxy, else by mode, else match().
  Task<Result<Decision>> resolveMetadata(constant::MetadataPtr metadata) const;
  // The first rule that matches with a usable proxy; DIRECT when none. At most
  // one DNS resolution and one process lookup.
  Task<Decision> match(constant::MetadataPtr metadata) const;
  // The sub-rule list named by metadata.SpecialRules, else the default list.
  std::shared_ptr<const RuleList> getRules(const constant::Metadata& metadata) const;

  // --- the handling (handle.cc) ---

  // Sniffs, routes, dials with retries and relays one connection; closes the
  // client connection on every way out.
  Task<void> handleTCPConn(constant::ConnContextPtr connCtx);
  // Sends one datagram through its source's flow, setting the flow up on a
  // task of its own when there is none.
  Task<void> handleUDPConn(constant::PacketAdapterPtr packet);

 private:
  struct Tables {
    std::shared_ptr<const RuleList> rules;
    std::shared_ptr<const SubRules> subRules;
    std::shared_ptr<const RuleProviders> ruleProviders;
    std::shared_ptr<const ProxyTable> proxies;
    std::shared_ptr<const ProxyProviders> proxyProviders;
    bool sniffing = false;
    std::shared_ptr<sniffer::SnifferDispatcher> sniffer;
  };
  using TablesPtr = std::shared_ptr<const Tables>;
  class TCPSender;
  class UDPSender;
  // A queued item and when it reached the tunnel.
  template <class T>
  struct Arrived {
    T item;
    TimeSource::MonoTime at;
  };

  TablesPtr Load() const { return tables_.Load(); }
  // Publishes a copy of the current tables changed by edit.
  void Publish(const std::function<void(Tables&)>& edit);
  void InstallSniffer(std::shared_ptr<sniffer::SnifferDispatcher> dispatcher, bool enable);
  static const RuleList& RulesFor(const Tables& t, const constant::Metadata& metadata);
  static constant::ProxyPtr Lookup(const Tables& t, const std::string& name);
  Task<Decision> matchIn(constant::MetadataPtr metadata, TablesPtr t) const;
  Task<void> process();
  Task<void> processUDP();
  void SetStatus(TunnelStatus s);
  // Waits until items of type t are served (true), or until deadline (false).
  Task<bool> awaitHandle(constant::Type t, TimeSource::MonoTime deadline);
  // A connection that arrived before the tunnel served it: served once the
  // status lets it through, closed when its wait runs out.
  Task<void> heldTCPConn(constant::ConnContextPtr connCtx, TimeSource::MonoTime deadline);
  struct PeekState;
  Task<void> peek(std::shared_ptr<PeekState> st);
  // Everything of handleTCPConn before the relay: false when it ends there.
  // The tracker and the dial's cancel are set as they are made, so the
  // caller's exit closes them on every way out.
  Task<bool> routeTCPConn(constant::ConnContextPtr connCtx, std::shared_ptr<PeekState> st,
                          std::shared_ptr<statistic::tcpTracker>* tracker, CancelFunc* cancelDial);
  Task<Result<constant::ConnPtr>> dialTCP(ContextPtr ctx, constant::ProxyPtr proxy, constant::MetadataPtr dial,
                                          std::shared_ptr<PeekState> st);
  Task<void> setupUDPFlow(constant::PacketAdapterPtr packet, constant::MetadataPtr metadata, std::string key,
                          std::shared_ptr<Event> guard, bool loaded, IPAddr fakeAddr);
  Task<bool> sendThroughFlow(const constant::PacketAdapterPtr& packet, const constant::MetadataPtr& metadata,
                             const std::string& key);
  Task<void> handleUDPToLocal(constant::WriteBackProxyPtr writeBack, constant::PacketConnPtr pc, std::string key,
                              AddrPort firstDst, IPAddr fakeAddr);
  void closeAllLocalCoon(const std::string& key);
  // The back-off sleep of retry: false when ctx ended first.
  Task<bool> backOff(ContextPtr ctx, int attempt);
  statistic::Manager& manager() const;
  Executor WorkerExecutor(size_t i) const;

  Options options_;
  AtomicStatus status_;
  std::mutex status_mu_;  // status changes, one at a time
  // Set and replaced at every status change (under status_mu_).
  std::shared_ptr<Event> status_changed_ = std::make_shared<Event>();
  std::atomic<int> mode_{static_cast<int>(TunnelMode::Rule)};
  std::atomic<int> find_process_mode_{static_cast<int>(FindProcess::Strict)};
  atomic::TypedValue<IPPrefix> fake_ip_range_{IPPrefix()};
  atomic::TypedValue<TablesPtr> tables_;
  std::mutex update_mu_;  // Update* calls, one at a time (never held across co_await)
  std::shared_ptr<BoundedQueue<Arrived<constant::ConnContextPtr>>> tcp_queue_;
  std::shared_ptr<BoundedQueue<Arrived<constant::PacketAdapterPtr>>> udp_queue_;
  constant::TCPQueue tcp_in_;
  constant::UDPQueue udp_in_;
  constant::NatTablePtr nat_;
  TaskGroup tasks_{"tunnel"};
};

// The tunnel of the process, made and started on first use; it lives as long
// as the process.
Tunnel& Default();

}  // namespace core::tunnel
