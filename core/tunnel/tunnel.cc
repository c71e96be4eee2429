/*
 * Takes TCP connections and UDP packets from two bounded queues, holds them until the tunnel's
 * status serves their type, and passes them to the configured handlers. Routing is separate:
 * preHandleMetadata() settles the destination, and resolveMetadata() picks a proxy by special
 * proxy, mode or rules. Rules, proxies and the sniffer sit in one snapshot that updates replace as
 * a whole, so a match under way keeps the tables it began with.
 */
#include "core/tunnel/tunnel.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <thread>

#include "core/common/context.h"
#include "core/common/cpus.h"
#include "core/common/net/buffered_conn.h"
#include "core/component/nat/nat.h"
#include "core/component/resolver/resolver.h"
#include "core/log/log.h"

namespace core::tunnel {

using constant::ConnContextPtr;
using constant::Metadata;
using constant::MetadataPtr;
using constant::PacketAdapterPtr;
using constant::ProxyPtr;

// The TCP queue's sending end: waits while the queue is full.
class Tunnel::TCPSender final : public constant::QueueSender<ConnContextPtr> {
 public:
  TCPSender(std::shared_ptr<BoundedQueue<Arrived<ConnContextPtr>>> q, TimeSourcePtr clock)
      : q_(std::move(q)), clock_(std::move(clock)) {}
  // The time is taken before the wait for room, so time spent blocked here counts against
  // kStatusWait.
  Task<void> Send(ConnContextPtr item) override {
    // A cancelled send drops the context; its connection closes with it.
    Arrived<ConnContextPtr> a{std::move(item), clock_->Monotonic()};
    (void)co_await q_->Send(std::move(a));
  }

 private:
  std::shared_ptr<BoundedQueue<Arrived<ConnContextPtr>>> q_;
  TimeSourcePtr clock_;
};

// The UDP queue's sending end: never waits; a packet that finds the queue
// full is dropped at once.
class Tunnel::UDPSender final : public constant::QueueSender<PacketAdapterPtr> {
 public:
  UDPSender(std::shared_ptr<BoundedQueue<Arrived<PacketAdapterPtr>>> q, TimeSourcePtr clock)
      : q_(std::move(q)), clock_(std::move(clock)) {}
  Task<void> Send(PacketAdapterPtr item) override {
    // item is copied, not moved, because a refused packet must still be there for Drop().
    Arrived<PacketAdapterPtr> a{item, clock_->Monotonic()};
    if (!q_->TrySend(a)) item->Drop();
    co_return;
  }

 private:
  std::shared_ptr<BoundedQueue<Arrived<PacketAdapterPtr>>> q_;
  TimeSourcePtr clock_;
};

Tunnel::Tunnel(Options options)
    : options_(std::move(options)),
      tcp_queue_(std::make_shared<BoundedQueue<Arrived<ConnContextPtr>>>(kQueueCapacity)),
      udp_queue_(std::make_shared<BoundedQueue<Arrived<PacketAdapterPtr>>>(kQueueCapacity)),
      nat_(std::make_shared<nat::Table>()) {
  // Set before the senders are made, since each takes its own copy of the clock pointer.
  if (!options_.clock) options_.clock = RealTime();
  tcp_in_ = std::make_shared<TCPSender>(tcp_queue_, options_.clock);
  udp_in_ = std::make_shared<UDPSender>(udp_queue_, options_.clock);
  if (!options_.findProcess) {
    options_.findProcess = [](std::string network, IPAddr ip, uint16_t port) {
      return process::FindProcessNameAsync(std::move(network), std::move(ip), port);
    };
  }
  if (options_.ownHandlers && !options_.handleTCPConn) {
    options_.handleTCPConn = [this](ConnContextPtr c) { return handleTCPConn(std::move(c)); };
  }
  if (options_.ownHandlers && !options_.handleUDPConn) {
    options_.handleUDPConn = [this](PacketAdapterPtr p) { return handleUDPConn(std::move(p)); };
  }
  // 2 usable processors give 4 workers, 16 give 16.
  if (options_.udp_workers == 0) options_.udp_workers = std::max<size_t>(4, UsableProcessors());
  // Each table is empty rather than null, so lookups may dereference it before the first update.
  auto empty = std::make_shared<Tables>();
  empty->rules = std::make_shared<const RuleList>();
  empty->subRules = std::make_shared<const SubRules>();
  empty->ruleProviders = std::make_shared<const RuleProviders>();
  empty->proxies = std::make_shared<const ProxyTable>();
  empty->proxyProviders = std::make_shared<const ProxyProviders>();
  tables_.Store(std::move(empty));
  tasks_.SpawnFn(WorkerExecutor(0), [this]() -> Task<void> { co_await process(); });
}

Tunnel::~Tunnel() { tasks_.Cancel(); }

Task<void> Tunnel::Close() {
  co_await tasks_.Close();
}

Executor Tunnel::WorkerExecutor(size_t i) const {
  if (options_.executor) return options_.executor;
  Runtime& rt = Runtime::Default();
  return rt.Worker(i % rt.WorkerCount());
}

// Copy, edit, replace. The lock spans all three: two writers copying the same snapshot would
// otherwise lose one of the updates. Readers do not take it, and a snapshot already loaded does
// not change. edit must not publish again, as the outer store would overwrite the inner one.
void Tunnel::Publish(const std::function<void(Tables&)>& edit) {
  std::lock_guard lk(update_mu_);
  auto next = std::make_shared<Tables>(*Load());
  edit(*next);
  tables_.Store(std::move(next));
}

// The three lists change in one store, so no reader pairs new rules with old sub-rules. A null
// subRules becomes an empty table because RulesFor() dereferences it unchecked.
void Tunnel::UpdateRules(RuleList rules, std::shared_ptr<const SubRules> subRules, RuleProviders ruleProviders) {
  auto r = std::make_shared<const RuleList>(std::move(rules));
  auto s = subRules ? std::move(subRules) : std::make_shared<const SubRules>();
  auto p = std::make_shared<const RuleProviders>(std::move(ruleProviders));
  Publish([&](Tables& t) {
    t.rules = r;
    t.subRules = s;
    t.ruleProviders = p;
  });
}

void Tunnel::UpdateProxies(ProxyTable proxies, ProxyProviders proxyProviders) {
  auto x = std::make_shared<const ProxyTable>(std::move(proxies));
  auto p = std::make_shared<const ProxyProviders>(std::move(proxyProviders));
  Publish([&](Tables& t) {
    t.proxies = x;
    t.proxyProviders = p;
  });
}

void Tunnel::InstallSniffer(std::shared_ptr<sniffer::SnifferDispatcher> dispatcher, bool enable) {
  Publish([&](Tables& t) {
    t.sniffer = dispatcher;
    t.sniffing = enable;
  });
}

// Names are compared exactly, and anything but "always" or "off" means Strict.
void Tunnel::SetFindProcessMode(std::string_view mode) {
  FindProcess m = FindProcess::Strict;
  if (mode == "always") m = FindProcess::Always;
  if (mode == "off") m = FindProcess::Off;
  find_process_mode_.store(static_cast<int>(m));
}

// --- dispatch ---

bool Tunnel::isHandle(constant::Type t) const {
  // Loaded once so both comparisons see the same status. Under Inner, only type Inner is served.
  const TunnelStatus s = status_.Load();
  return s == TunnelStatus::Running || (s == TunnelStatus::Inner && t == constant::Type::Inner);
}

// Each event serves one change: waiters on the old one wake, and later waiters get a fresh one.
// Reusing a set event would make awaitHandle() spin until its deadline.
void Tunnel::SetStatus(TunnelStatus s) {
  std::shared_ptr<Event> changed;
  {
    std::lock_guard lk(status_mu_);
    status_.Store(s);
    changed = std::exchange(status_changed_, std::make_shared<Event>());
  }
  changed->Set();  // outside the lock: waiters take the next event under it
}

// Status is checked before time, so an item past its deadline is still served if the status allows
// it now. With the deadline at 100 s and now 97 s, it sleeps at most 3 s. It loops because the new
// status may not serve t either.
Task<bool> Tunnel::awaitHandle(constant::Type t, TimeSource::MonoTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    std::shared_ptr<Event> changed;
    {
      std::lock_guard lk(status_mu_);
      changed = status_changed_;  // taken before the check: no change is missed
    }
    if (isHandle(t)) co_return true;
    const TimeSource::MonoTime now = options_.clock->Monotonic();
    if (now >= deadline) co_return false;
    auto sleep = options_.clock->Sleep(deadline - now);
    auto wait = changed->Wait();
    (void)co_await (std::move(wait) || std::move(sleep));  // either way: look again
  }
}

Task<void> Tunnel::heldTCPConn(ConnContextPtr ctx, TimeSource::MonoTime deadline) {
  // Closes the connection on every way out but the hand-over, the tunnel's
  // close included.
  struct CloseUnlessServed {
    // Points at the ctx parameter itself: the move into the handler empties it, and the destructor
    // then has nothing to close.
    ConnContextPtr* ctx;
    ~CloseUnlessServed() {
      if (*ctx) (void)(*ctx)->Conn()->Close();  // teardown
    }
  } guard{&ctx};
  const bool served = co_await awaitHandle(ctx->Metadata()->Type, deadline);
  if (!served) {
    const Metadata& m = *ctx->Metadata();
    log::Infoln("[TCP] {} --> {} tunnel not running", m.SourceDetail(), m.RemoteAddress());
    co_return;
  }
  Task<void> handle = options_.handleTCPConn(std::move(ctx));
  co_await std::move(handle);
}

Task<void> Tunnel::process() {
  for (size_t i = 0; i < options_.udp_workers; ++i) {
    tasks_.SpawnFn(WorkerExecutor(i), [this]() -> Task<void> { co_await processUDP(); });
  }
  for (;;) {
    std::optional<Arrived<ConnContextPtr>> item = co_await tcp_queue_->Receive();
    if (!item) co_return;  // cancelled
    ConnContextPtr ctx = std::move(item->item);
    auto conn = ctx->Conn();
    const constant::Type type = ctx->Metadata()->Type;
    if (!options_.handleTCPConn || (!isHandle(type) && type == constant::Type::Inner)) {
      (void)conn->Close();  // not served: closed without a word
      continue;
    }
    Executor ex = conn->GetExecutor();
    if (!ex) ex = NewConnectionExecutor();
    // The status may have changed since the check above. Either answer works: an Inner connection
    // that now fails goes to the held path.
    if (isHandle(type)) {
      tasks_.Spawn(ex, options_.handleTCPConn(std::move(ctx)));
    } else {
      // Counted from arrival, not from now: 2 s spent in the queue leave 2 s less to wait.
      tasks_.Spawn(ex, heldTCPConn(std::move(ctx), item->at + kStatusWait));
    }
  }
}

Task<void> Tunnel::processUDP() {
  for (;;) {
    std::optional<Arrived<PacketAdapterPtr>> item = co_await udp_queue_->Receive();
    if (!item) co_return;  // cancelled
    PacketAdapterPtr packet = std::move(item->item);
    const constant::Type type = packet->Metadata()->Type;
    if (!options_.handleUDPConn || (!isHandle(type) && type == constant::Type::Inner)) {
      packet->Drop();
      continue;
    }
    // Held here rather than on a task of its own: the queue behind it stays
    // the bound on what waits, and a full queue drops as it always does.
    const bool served = co_await awaitHandle(type, item->at + kStatusWait);
    if (!served) {
      const Metadata& m = *packet->Metadata();
      log::Infoln("[UDP] {} --> {} tunnel not running", m.SourceDetail(), m.RemoteAddress());
      packet->Drop();
      continue;
    }
    // Handled on the worker's own task: a failing packet must not end the worker.
    try {
      co_await options_.handleUDPConn(std::move(packet));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;  // the tunnel is closing
      ReportUnhandled(std::current_exception());
    } catch (...) {
      ReportUnhandled(std::current_exception());
    }
  }
}

// --- routing ---

namespace {

bool needLookupIP(const Metadata& m) { return resolver::MappingEnabled() && m.Host.empty() && m.DstIP.IsValid(); }

bool shouldResolveIP(const constant::Rule& rule, const Metadata& m) {
  return rule.ShouldResolveIP() && !m.Host.empty() && !m.DstIP.IsValid();
}

}  // namespace

Error Tunnel::preHandleMetadata(Metadata& m) const {
  // An empty host (an IP destination) would only build a parse error to drop.
  if (!m.Host.empty()) {
    if (auto ip = IPAddr::Parse(m.Host); ip) {
      m.DstIP = *ip;
      m.Host.clear();
    }
  }
  const resolver::Hosts hosts = resolver::DefaultHosts.Load();
  if (needLookupIP(m)) {
    auto [host, found] = resolver::FindHostByIP(m.DstIP);
    if (found) {
      m.Host = host;
      m.DNSMode = constant::DNSMode::Mapping;
      if (resolver::FakeIPEnabled()) {
        // With fake IPs in use the address may not be a real one, so it is cleared and the host
        // alone names the destination; matchIn() resolves it if a rule asks.
        m.DstIP = IPAddr();
        m.DNSMode = constant::DNSMode::FakeIP;
      } else {
        auto [value, ok] = hosts.Search(host, false);
        if (ok && value && !value->IsDomain) {
          if (auto ip = value->RandIP(); ip) m.DstIP = *ip;
        } else if (value && value->IsDomain) {
          m.Host = value->Domain;
        }
      }
    } else if (resolver::IsFakeIP(m.DstIP)) {
      return Error::New(fmt::format("fake DNS record {} missing", m.DstIP.String()));
    }
  } else {
    // Only aliases are applied here; matchIn() looks up entries that hold addresses.
    auto [value, ok] = hosts.Search(m.Host, true);
    if (ok && value && value->IsDomain) m.Host = value->Domain;
  }
  return Error();
}

// Gives null for an unknown name. matchIn() skips such a rule, while the DIRECT and GLOBAL
// decisions carry the null on to the caller.
ProxyPtr Tunnel::Lookup(const Tables& t, const std::string& name) {
  auto it = t.proxies->find(name);
  return it == t.proxies->end() ? nullptr : it->second;
}

// The reference points into t, so the caller must keep the snapshot while using it. An unknown
// SpecialRules name falls back to the default rules.
const RuleList& Tunnel::RulesFor(const Tables& t, const Metadata& m) {
  if (auto it = t.subRules->find(m.SpecialRules); it != t.subRules->end()) {
    log::Debugln("[Rule] use {} rules", m.SpecialRules);
    return it->second;
  }
  log::Debugln("[Rule] use default rules");
  return *t.rules;
}

std::shared_ptr<const RuleList> Tunnel::getRules(const Metadata& metadata) const {
  TablesPtr t = Load();
  const RuleList& rules = RulesFor(*t, metadata);
  return std::shared_ptr<const RuleList>(t, &rules);  // keeps the snapshot alive
}

// A special proxy wins over the mode, and the mode over the rules. An unknown special proxy is an
// error and does not fall back to a rule.
Task<Result<Decision>> Tunnel::resolveMetadata(MetadataPtr metadata) const {
  TablesPtr t = Load();
  if (!metadata->SpecialProxy.empty()) {
    ProxyPtr p = Lookup(*t, metadata->SpecialProxy);
    if (!p) co_return Error::New(fmt::format("proxy {} not found", metadata->SpecialProxy));
    co_return Decision{std::move(p), nullptr};
  }
  switch (Mode()) {
    case TunnelMode::Direct:
      co_return Decision{Lookup(*t, "DIRECT"), nullptr};
    case TunnelMode::Global:
      co_return Decision{Lookup(*t, "GLOBAL"), nullptr};
    default:
      break;
  }
  Decision d = co_await matchIn(std::move(metadata), std::move(t));
  co_return d;
}

// Ignores the mode and any special proxy. Not a coroutine itself, so the snapshot is loaded at the
// call, not when the task is first awaited.
Task<Decision> Tunnel::match(MetadataPtr metadata) const { return matchIn(std::move(metadata), Load()); }

// Reads the one snapshot t from start to end (see the file comment of
// tunnel.h for why this is not a lock held across the match).
Task<Decision> Tunnel::matchIn(MetadataPtr metadata, TablesPtr t) const {
  Metadata& m = *metadata;
  bool resolved = false;
  bool processPending = true;

  {
    auto [value, ok] = resolver::DefaultHosts.Load().Search(m.Host, false);
    if (ok && value && !value->IsDomain) {
      if (auto ip = value->RandIP(); ip) {
        m.DstIP = *ip;
        resolved = true;
      }
    }
  }

  const FindProcess findMode = FindProcessMode();
  for (const constant::RulePtr& rule : RulesFor(*t, m)) {
    // Resolves only when a rule needs the address. With rules A (host), B and C (address), a match
    // on A sends no query; otherwise one runs before B, and if it fails C is tried without
    // another.
    if (!resolved && shouldResolveIP(*rule, m)) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kDNSTimeout);
      const std::string host = m.Host;
      auto resolve = resolver::ResolveIP(ctx, host);
      Result<IPAddr> ip = co_await std::move(resolve);
      cancel();
      if (!ip) {
        log::Debugln("[DNS] resolve {} error: {}", host, ip.error().Message());
      } else {
        log::Debugln("[DNS] {} --> {}", host, ip->String());
        m.DstIP = *ip;
      }
      resolved = true;  // at most one resolution, failed or not
    }

    // Always looks up before the first rule; Strict waits for a rule that asks, so an earlier
    // match avoids the cost.
    if (processPending && findMode != FindProcess::Off &&
        (findMode == FindProcess::Always || rule->ShouldFindProcess())) {
      processPending = false;  // at most one lookup, failed or not
      std::string network(constant::String(m.NetWork));
      auto lookup = options_.findProcess(std::move(network), m.SrcIP, m.SrcPort);
      Result<process::ProcessInfo> info = co_await std::move(lookup);
      if (!info) {
        log::Debugln("[Process] find process {}: {}", m.String(), info.error().Message());
      } else {
        m.Process = std::string(process::ProcessName(info->path));
        m.ProcessPath = info->path;
        m.Uid = info->uid;
      }
    }

    auto [matched, adapter] = rule->Match(m);
    if (!matched) continue;
    ProxyPtr proxy = Lookup(*t, adapter);
    if (!proxy) continue;

    bool pass = false;
    // Follows what each proxy unwraps to for m: a group that leads to a Pass proxy counts as Pass,
    // and matching goes on with the next rule.
    for (ProxyPtr cur = proxy; cur; cur = cur->Unwrap(m, false)) {
      if (cur->Type() == constant::AdapterType::Pass) {
        pass = true;
        break;
      }
    }
    if (pass) {
      log::Debugln("{} match Pass rule", proxy->Name());
      continue;
    }
    // Asked of the named proxy, not of what it unwraps to. UDP can thus end on a later rule than
    // TCP to the same host.
    if (m.NetWork == constant::NetWork::UDP && !proxy->SupportUDP()) {
      log::Debugln("{} UDP is not supported", proxy->Name());
      continue;
    }
    co_return Decision{std::move(proxy), rule};
  }
  // No rule was usable: DIRECT with a null rule, as for decisions made by mode.
  co_return Decision{Lookup(*t, "DIRECT"), nullptr};
}

// The first call builds the tunnel and starts its tasks; the language runs a function static's
// initializer once even if threads race.
Tunnel& Default() {
  // Never destroyed: its tasks run for the life of the process.
  static Tunnel* t = [] {
    Tunnel::Options o;
    o.ownHandlers = true;
    return new Tunnel(std::move(o));
  }();
  return *t;
}

}  // namespace core::tunnel
