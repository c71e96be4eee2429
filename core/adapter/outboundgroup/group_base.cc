/*
 * Gathers a group's members from its providers, dials through them and counts dial failures.
 * Members compares provider versions with the last snapshot and, on a difference, has build join
 * the lists, order them by filter and apply the exclusions. A counted dial hands its failure to
 * failState, which spawns either a count or an immediate check of the providers. Member lists and
 * failure counting share only the provider list, which is fixed at construction and whose index
 * also selects a provider's slot and version.
 */
#include "core/adapter/outboundgroup/group_base.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string_view>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/proxy.h"
#include "core/common/callback/callback.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/common/utils/strings.h"
#include "core/log/log.h"
#include "core/tunnel/tunnel.h"

namespace core::adapter::outboundgroup {

using constant::AdapterType;

const Error ErrAllProxiesTimeout = Error::New("get delay: all proxies timeout");

namespace {

// A failure this long after the first of its window opens a new window.
constexpr std::chrono::seconds kFailureWindow{5};
// Failures within one window that start a group health check.
constexpr int kMaxFailedTimes = 5;

// Prefers the worker the caller runs on. A caller outside the workers, such as a test's main
// thread, gets the runtime's next executor, so a failure can be reported from there too.
Executor TaskExecutor() {
  if (std::optional<Executor> w = CurrentWorker()) return *w;
  return Runtime::Default().NextExecutor();
}

// Lowers A to Z and compares byte by byte; other bytes must be equal as they are. SHADOWSOCKS
// equals Shadowsocks, while ss fails on length alone, so a part of a type name never matches.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The tunnel's COMPATIBLE; a process-wide one while the configuration has
// not put it into the tunnel's table yet.
constant::ProxyPtr CompatibleProxy() {
  // Looked up on each call, so the configured proxy takes over once the table holds a non-null
  // entry.
  std::shared_ptr<const tunnel::ProxyTable> table = tunnel::Default().Proxies();
  if (table) {
    auto it = table->find("COMPATIBLE");
    if (it != table->end() && it->second) return it->second;
  }
  // Built on first need; the language runs this initialisation once even when several threads
  // arrive together.
  static const constant::ProxyPtr fallback = NewProxy(outbound::NewCompatible());
  return fallback;
}

}  // namespace

// healthCheck and count hold their own shared_ptr to this record, which lets them finish after the
// group is gone. The two counters are atomic because success and the group's getters use them
// without the mutex.
struct GroupBase::failState {
  std::string name;
  ProviderList providers;
  TimeSourcePtr clock;
  AsyncMutex failedTestMux;
  std::atomic<int> failedTimes{0};
  TimeSource::MonoTime failedTime;  // under failedTestMux
  std::atomic<bool> failedTesting{false};

  static Task<void> healthCheck(std::shared_ptr<failState> s) {
    bool expected = false;
    // The exchange from false to true admits one caller; a second one returns at once and does not
    // wait for the running check.
    if (!s->failedTesting.compare_exchange_strong(expected, true)) co_return;
    TaskGroup checks{"group health checks"};
    const Executor ex = co_await asio::this_coro::executor;
    for (const auto& p : s->providers) {
      checks.SpawnFn(ex, [p]() -> Task<void> { co_await p->HealthCheck(); });
    }
    co_await checks.JoinOrCancel();
    s->failedTesting.store(false);
    // Drops what was counted before or during the check, so the next failure counted is the first
    // of a window.
    s->failedTimes.store(0);
  }

  // The first failure sets the start time, one past the window clears the count, and the fifth
  // within it runs the check. With failures at 0, 1, 2, 3 and 4 s, before goes from 0 to 4, so now
  // reaches 5 at the last and healthCheck starts.
  static Task<void> count(std::shared_ptr<failState> s) {
    AsyncMutex::Guard lock = co_await s->failedTestMux.ScopedLock();
    if (!lock.Owns()) co_return;
    const int before = s->failedTimes.fetch_add(1);
    if (before == 0) {
      log::Debugln("ProxyGroup: {} first failed", s->name);
      s->failedTime = s->clock->Monotonic();
      co_return;
    }
    // Measured from the window's first failure, not the latest, and exactly 5 s still counts. A
    // failure at 6 s clears the count and is not counted itself; the next one finds before at 0
    // and sets the new start time.
    if (s->clock->Monotonic() - s->failedTime > kFailureWindow) {
      s->failedTimes.store(0);
      co_return;
    }
    const int now = before + 1;
    log::Debugln("ProxyGroup: {} failed count: {}", s->name, now);
    if (now >= kMaxFailedTimes) {
      log::Warnln("because {} failed multiple times, active health check", s->name);
      co_await healthCheck(s);  // later failures wait for it
    }
  }

  // Built-in member types return before the error text is looked at, so even a refused connection
  // through them starts nothing.
  static void failed(const std::shared_ptr<failState>& s, AdapterType memberType, const Error& err) {
    switch (memberType) {
      case AdapterType::Direct:
      case AdapterType::Reject:
      case AdapterType::Compatible:
      case AdapterType::Pass:
        return;
      default:
        break;
    }
    // A refused connection skips the window and asks for a check straight away. The text is
    // searched for anywhere in the message, so errors with a dial prefix match too.
    if (err.Message().find("connection refused") != std::string::npos) {
      Spawn(TaskExecutor(), healthCheck(s));
      return;
    }
    // Counting waits on an async mutex, so it runs as a task and the dial that failed is not held
    // up.
    Spawn(TaskExecutor(), count(s));
  }

  void success() {
    // While a check runs the count is left alone, as healthCheck clears it at its end.
    if (!failedTesting.load()) failedTimes.store(0);
  }
};

namespace {

// Copies from the option, since the constructor still reads Name after the base is built.
outbound::BaseOption GroupBaseOf(const GroupBaseOption& opt) {
  outbound::BaseOption b;
  b.Name = opt.Name;
  b.Type = opt.Type;
  b.Interface = opt.Interface;
  b.RoutingMark = opt.RoutingMark;
  return b;
}

}  // namespace

// slots_ is sized from opt.providers, so the providers may be moved out only in the body, after
// the initialisers have run.
GroupBase::GroupBase(GroupBaseOption opt)
    : Base(GroupBaseOf(opt)),
      filters_(std::move(opt.filters)),
      state_(std::make_shared<failState>()),
      slots_(std::make_unique<slot[]>(opt.providers.size())) {
  state_->name = opt.Name;
  state_->providers = std::move(opt.providers);
  state_->clock = opt.clock ? std::move(opt.clock) : RealTime();
  // An empty list, not null: build dereferences what filterSlot returns, and a provider still at
  // version 0 matches the slot's initial version and gets this list.
  for (size_t j = 0; j < state_->providers.size(); ++j) slots_[j].proxies.store(std::make_shared<const ProxyList>());
}

const ProviderList& GroupBase::providers() const { return state_->providers; }
const TimeSourcePtr& GroupBase::clock() const { return state_->clock; }
bool GroupBase::failedTesting() const { return state_->failedTesting.load(); }
int GroupBase::failedTimes() const { return state_->failedTimes.load(); }

void GroupBase::Touch() const {
  for (const auto& p : state_->providers) p->Touch();
}

// Keeps provider j's matching members in filter order. With patterns HK and JP, the names JP 1, HK
// 1 come out as HK 1, JP 1.
ProxyListPtr GroupBase::filterSlot(size_t j, uint32_t version) const {
  const auto& p = state_->providers[j];
  slot& s = slots_[j];
  if (p->VehicleType() == constant::provider::VehicleType::Compatible) {
    // Never filtered.
    s.version.store(version);
    // Taken anew whenever build runs, whatever version the slot held; the snapshot in Members is
    // what spares repeated calls.
    auto all = std::make_shared<const ProxyList>(p->Proxies());
    s.proxies.store(all);
    return all;
  }
  uint32_t old = s.version.load();
  if (old == version || !s.version.compare_exchange_strong(old, version)) return s.proxies.load();
  const ProxyList proxies = p->Proxies();
  ProxyList out;
  std::set<std::string> taken;
  for (const pcre::RegexpPtr& re : filters_.filterRegs) {
    for (const constant::ProxyPtr& proxy : proxies) {
      std::string name = proxy->Name();
      // The name is entered only on a match, so a member one pattern passes over stays open to the
      // next. A name already taken is skipped.
      if (re->MatchString(name) && taken.insert(name).second) out.push_back(proxy);
    }
  }
  auto list = std::make_shared<const ProxyList>(std::move(out));
  s.proxies.store(list);
  return list;
}

// versions needs one entry per provider, in provider order. The exclusions run last on the joined
// list, so they also reach compatible providers and groups without filters, and the slots hold
// members from before exclusion.
ProxyListPtr GroupBase::build(const std::vector<uint32_t>& versions) const {
  const ProviderList& providers = state_->providers;
  ProxyList list;
  if (filters_.filterRegs.empty()) {
    for (const auto& p : providers) {
      // Without filters the lists are joined as they are, members with equal names included.
      ProxyList one = p->Proxies();
      list.insert(list.end(), one.begin(), one.end());
    }
  } else {
    for (size_t j = 0; j < providers.size(); ++j) {
      ProxyListPtr one = filterSlot(j, versions[j]);
      list.insert(list.end(), one->begin(), one->end());
    }
    // With one provider or one pattern the joined slots are kept as they stand. Otherwise patterns
    // JP and HK turn JP a, HK a, JP b, HK b into JP a, JP b, HK a, HK b.
    if (providers.size() > 1 && filters_.filterRegs.size() > 1) {
      // Ordered by filter across providers, then the unmatched members.
      ProxyList ordered;
      std::set<std::string> taken;
      for (const pcre::RegexpPtr& re : filters_.filterRegs) {
        for (const constant::ProxyPtr& p : list) {
          std::string name = p->Name();
          if (taken.count(name) == 0 && re->MatchString(name)) {
            taken.insert(name);
            ordered.push_back(p);
          }
        }
      }
      for (const constant::ProxyPtr& p : list) {
        // Names placed above are already in taken, so this adds the unmatched ones and drops
        // repeats of a name, across providers too.
        if (taken.insert(p->Name()).second) ordered.push_back(p);
      }
      list = std::move(ordered);
    }
  }
  if (!filters_.excludeTypeArray.empty()) {
    std::erase_if(list, [&](const constant::ProxyPtr& p) {
      const std::string_view type = constant::String(p->Type());
      for (const std::string& t : filters_.excludeTypeArray) {
        if (EqualFoldASCII(t, type)) return true;
      }
      return false;
    });
  }
  if (filters_.excludeFilterReg) {
    std::erase_if(list, [&](const constant::ProxyPtr& p) { return filters_.excludeFilterReg->MatchString(p->Name()); });
  }
  return std::make_shared<const ProxyList>(std::move(list));
}

ProxyListPtr GroupBase::Members(bool touch) const {
  const ProviderList& providers = state_->providers;
  std::shared_ptr<const snapshot> snap = snap_.load();
  bool same = snap != nullptr;
  // One compare per provider when nothing changed.
  for (size_t j = 0; j < providers.size(); ++j) {
    // The loop does not stop at the first difference, so every provider is touched.
    if (touch) providers[j]->Touch();
    if (same && providers[j]->Version() != snap->versions[j]) same = false;
  }
  ProxyListPtr members;
  if (same) {
    members = snap->members;
  } else {
    std::vector<uint32_t> versions(providers.size());
    // Read before the lists: if a version changes while build runs, the snapshot keeps the older
    // number and the next call rebuilds.
    for (size_t j = 0; j < providers.size(); ++j) versions[j] = providers[j]->Version();
    members = build(versions);
    snap_.store(std::make_shared<const snapshot>(snapshot{std::move(versions), members}));
  }
  // Added outside the snapshot, so an empty result stays cached while the replacement is looked up
  // afresh.
  if (members->empty()) return std::make_shared<const ProxyList>(ProxyList{CompatibleProxy()});
  return members;
}

std::vector<constant::ProxyPtr> GroupBase::GetProxies(bool touch) const { return *Members(touch); }

// Runs one task per member and drops single errors. When no delay came in, the result is
// ErrAllProxiesTimeout, whatever the members reported.
Task<std::pair<std::map<std::string, uint16_t>, Error>> GroupBase::URLTest(ContextPtr ctx, std::string url,
                                                                            utils::IntRanges<uint16_t> expectedStatus) {
  struct shared {
    std::mutex mu;
    std::map<std::string, uint16_t> delays;
  };
  // Shared with the tasks, so the map and its mutex last until the last holder lets go.
  auto out = std::make_shared<shared>();
  const Executor ex = co_await asio::this_coro::executor;
  TaskGroup tests{"group delay tests"};
  ProxyListPtr members = Members(false);
  for (const constant::ProxyPtr& p : *members) {
    tests.SpawnFn(ex, [p, ctx, url, expectedStatus, out]() -> Task<void> {
      Task<constant::DelayResult> t = p->URLTest(ctx, url, expectedStatus, constant::DelayHistoryStoreType::Auto);
      const constant::DelayResult d = co_await std::move(t);
      if (d.err) co_return;  // only successes are listed
      std::lock_guard lk(out->mu);
      // Of members sharing a name, the last to finish stays.
      out->delays[p->Name()] = d.delay;
    });
  }
  co_await tests.JoinOrCancel();
  std::map<std::string, uint16_t> delays;
  {
    std::lock_guard lk(out->mu);
    delays = std::move(out->delays);
  }
  // Must come before delays is moved from.
  Error err = delays.empty() ? ErrAllProxiesTimeout : Error();
  co_return std::make_pair(std::move(delays), std::move(err));
}

void GroupBase::onDialFailed(AdapterType memberType, const Error& err) const {
  failState::failed(state_, memberType, err);
}

void GroupBase::onDialSuccess() const { state_->success(); }

Task<void> GroupBase::healthCheck() const { return failState::healthCheck(state_); }

Task<Result<constant::ConnPtr>> GroupBase::countedDial(constant::ProxyPtr member, ContextPtr ctx,
                                                       constant::MetadataPtr metadata,
                                                       std::vector<dialer::Option> opts) {
  std::vector<dialer::Option> all = DialOptions(std::move(opts));
  Task<Result<constant::ConnPtr>> dial = member->DialContext(ctx, metadata, std::move(all));
  Result<constant::ConnPtr> c = co_await std::move(dial);
  const AdapterType memberType = member->Type();
  if (!c.ok()) {
    onDialFailed(memberType, c.error());
    co_return c.error();
  }
  constant::ConnPtr conn = *c;
  conn->AppendToChains(*this);
  // Here a successful dial does not yet prove the member works, so the first write decides. Other
  // connections leave the count as it is.
  if (net::NeedHandshake(conn)) {
    // Captures the state record instead of the group, which may be released before the first
    // write.
    conn = callback::NewFirstWriteCallBackConn(conn, [s = state_, memberType](Error err) {
      if (err) {
        failState::failed(s, memberType, err);
      } else {
        s->success();
      }
    });
  }
  co_return conn;
}

Task<Result<constant::ConnPtr>> GroupBase::dialThrough(constant::ProxyPtr member, ContextPtr ctx,
                                                       constant::MetadataPtr metadata,
                                                       std::vector<dialer::Option> opts) {
  std::vector<dialer::Option> all = DialOptions(std::move(opts));
  Task<Result<constant::ConnPtr>> dial = member->DialContext(ctx, metadata, std::move(all));
  Result<constant::ConnPtr> c = co_await std::move(dial);
  if (c.ok()) (*c)->AppendToChains(*this);
  co_return c;
}

Task<Result<constant::PacketConnPtr>> GroupBase::listenThrough(constant::ProxyPtr member, ContextPtr ctx,
                                                               constant::MetadataPtr metadata,
                                                               std::vector<dialer::Option> opts) {
  std::vector<dialer::Option> all = DialOptions(std::move(opts));
  Task<Result<constant::PacketConnPtr>> listen = member->ListenPacketContext(ctx, metadata, std::move(all));
  Result<constant::PacketConnPtr> pc = co_await std::move(listen);
  if (pc.ok()) (*pc)->AppendToChains(*this);
  co_return pc;
}

}  // namespace core::adapter::outboundgroup
