/*
 * Answers DNS questions from a cache or from groups of upstream clients chosen by domain policy,
 * with an optional fallback group. The lookup methods build a question and pass it to
 * ExchangeContext, which tries the cache and then exchangeWithoutCache. There, equal questions
 * share one flight, a background task that outlives callers who give up and stores its answer in
 * the cache. Within a flight, address and CNAME questions go through ipExchange, which decides
 * between policy, main and fallback clients. The flight table is guarded by flights_mu_, and
 * background tasks hold a shared pointer to the resolver to keep it alive.
 */
#include "core/dns/resolver.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/common/task_group.h"
#include "core/constant/metadata.h"
#include "core/log/log.h"

namespace core::dns {

const Error ErrNoQuestion = Error::New("should have one question at least");

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr int64_t kCacheSize = 4096;
// Failed flights of one call that are still worth a background re-run.
constexpr int kMaxRetries = 3;

// Strips all trailing dots, so "a.b.." gives "a.b". The root name becomes empty, which the callers
// treat as matching nothing.
std::string TrimDots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so bytes above 127 have to pass
  // through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class geoipFilter final : public fallbackIPFilter {
 public:
  explicit geoipFilter(rules::IPMatchPtr m) : m_(std::move(m)) {}
  bool Match(const IPAddr& ip) const override { return m_->Match(ip); }

 private:
  rules::IPMatchPtr m_;
};

class ipnetFilter final : public fallbackIPFilter {
 public:
  explicit ipnetFilter(IPPrefix p) : ipnet(std::move(p)) {}
  bool Match(const IPAddr& ip) const override { return ipnet.Contains(ip); }

 private:
  IPPrefix ipnet;
};

// Only the presence of a node counts, so the trie carries no data. It is held as const because it
// is complete before the filter is made.
class domainFilter final : public fallbackDomainFilter {
 public:
  explicit domainFilter(std::shared_ptr<const trie::DomainTrie<std::monostate>> t) : tree(std::move(t)) {}
  bool Match(std::string_view domain) const override { return tree->Search(domain) != nullptr; }

 private:
  std::shared_ptr<const trie::DomainTrie<std::monostate>> tree;
};

class geoSiteFilter final : public fallbackDomainFilter {
 public:
  explicit geoSiteFilter(std::vector<rules::DomainMatchPtr> m) : matchers(std::move(m)) {}
  // One matching set is enough, and an empty list matches nothing.
  bool Match(std::string_view domain) const override {
    for (const auto& m : matchers) {
      if (m->Match(domain)) return true;
    }
    return false;
  }

 private:
  std::vector<rules::DomainMatchPtr> matchers;
};

}  // namespace

// The result of one upstream exchange, shared by the callers waiting for it. value and shared are
// written before done is set and not changed afterwards, which is why waiters read them without
// the lock once done is set. Waiters hold their own shared pointer, so the flight may leave the
// table before they read it.
struct Resolver::Flight {
  Event done;
  int dups = 0;  // callers that joined after the first (under flights_mu_)
  FlightValue value;
  bool shared = false;  // set with value
};

DomainFilterPtr NewDomainFilter(const std::vector<std::string>& domains) {
  auto t = std::make_shared<trie::DomainTrie<std::monostate>>();
  for (const std::string& d : domains) (void)t->Insert(d, {});  // a refused pattern is skipped
  t->Optimize();
  return std::make_shared<domainFilter>(std::move(t));
}

// Two kinds of error are logged here and others are returned silently. The caller decides whether
// a failure ends the configuration.
Result<DomainFilterPtr> NewGeoSite(const std::string& name) {
  auto m = rules::LoadGeoSite(name);
  if (!m.ok()) {
    if (m.error().Is(rules::ErrGeoSiteInit)) {
      log::Errorln("{}", m.error().Message());  // "can't initial GeoSite: <cause>"
    } else if (m.error().Is(rules::ErrGeoSiteUnavailable)) {
      log::Errorln("can't initial GeoSite: {}", m.error().Message());
    }
    return m.error();
  }
  return DomainFilterPtr(std::make_shared<geoSiteFilter>(std::vector<rules::DomainMatchPtr>{*m}));
}

// Builds two resolvers. The bootstrap one uses cfg.Default, whose clients are given no resolver,
// and is itself handed to the clients of the other groups, so no group depends on itself. The
// first error ends the build, except for geosite keys that fail to load for a reason other than
// ErrGeoSiteUnavailable and for patterns the trie refuses.
Result<ResolverPtr> NewResolver(const Config& cfg) {
  const TimeSourcePtr clock = cfg.Clock ? cfg.Clock : RealTime();
  // Called once for each resolver, so bootstrap answers stay apart from those of the main
  // resolver. Stale entries are kept because ExchangeContext serves them while it refreshes.
  auto newCache = [&] {
    return std::make_shared<MsgCache>(cache::WithSize(kCacheSize), cache::WithStale(true), cache::WithClock(clock));
  };
  const std::chrono::milliseconds v6timeout(cfg.IPv6Timeout);

  ResolverPtr bootstrap(new Resolver());
  auto def = transform(cfg.Default, nullptr);
  if (!def.ok()) return def.error();
  bootstrap->main_ = std::move(*def);
  bootstrap->lruCache_ = newCache();
  bootstrap->ipv6Timeout_ = v6timeout;
  bootstrap->clock_ = clock;

  ResolverPtr r(new Resolver());
  r->ipv6_ = cfg.IPv6;
  auto main = transform(cfg.Main, bootstrap);
  if (!main.ok()) return main.error();
  r->main_ = std::move(*main);
  r->lruCache_ = newCache();
  r->hosts_ = cfg.Hosts;
  r->ipv6Timeout_ = v6timeout;
  r->clock_ = clock;
  if (!cfg.Fallback.empty()) {
    auto fb = transform(cfg.Fallback, bootstrap);
    if (!fb.ok()) return fb.error();
    r->fallback_ = std::move(*fb);
  }
  if (!cfg.ProxyServer.empty()) {
    auto ps = transform(cfg.ProxyServer, bootstrap);
    if (!ps.ok()) return ps.error();
    r->proxyServer_ = std::move(*ps);
  }

  if (!cfg.Policy.empty()) {
    // Created even if each key turns out to be a geosite or rule-set entry: matchPolicy takes a
    // null policy_ to mean that there is no policy at all and would skip the other two lists.
    r->policy_ = std::make_shared<trie::DomainTrie<dns::Policy>>();
    for (const auto& [key, servers] : cfg.Policy) {
      auto clients = transform(servers, bootstrap);
      if (!clients.ok()) return clients.error();
      // The lower-case copy serves only to recognize the prefix. The name after it is cut from the
      // key itself, so its letter case is kept.
      const std::string lower = ToLower(key);
      if (lower.starts_with("geosite:")) {
        std::string rest = key.substr(8);
        bool inverse = false;
        // With "geosite:!cn", rest becomes "cn" and the rule applies to names outside that set.
        if (!rest.empty() && rest.front() == '!') {
          inverse = true;
          rest.erase(0, 1);
        }
        log::Debugln("adding geosite policy: {} inversed {}", rest, inverse);
        auto m = NewGeoSite(rest);
        if (!m.ok()) {
          // Without the loader no geosite key can work: refuse the whole
          // configuration rather than send those names elsewhere.
          if (m.error().Is(rules::ErrGeoSiteUnavailable)) return m.error();
          continue;
        }
        r->geositePolicy_.push_back({*m, dns::Policy{std::move(*clients)}, inverse});
        continue;
      }
      if (lower.starts_with("rule-set:")) {
        auto p = rules::FindRuleProvider(key.substr(9));
        if (!p.ok()) return p.error();
        r->domainSetPolicy_.push_back({*p, dns::Policy{std::move(*clients)}});
        continue;
      }
      (void)r->policy_->Insert(key, dns::Policy{std::move(*clients)});  // a refused key is skipped
    }
    // Runs once, after the last insert.
    r->policy_->Optimize();
  }

  const FallbackFilter& ff = cfg.FallbackFilter;
  if (ff.GeoIP) {
    auto m = rules::LoadGeoIPFilter(ff.GeoIPCode);
    if (!m.ok()) return m.error();
    r->fallbackIPFilters_.push_back(std::make_shared<geoipFilter>(*m));
  }
  for (const IPPrefix& p : ff.IPCIDR) r->fallbackIPFilters_.push_back(std::make_shared<ipnetFilter>(p));
  if (!ff.Domain.empty()) r->fallbackDomainFilters_.push_back(NewDomainFilter(ff.Domain));
  if (!ff.GeoSite.empty()) {
    std::vector<rules::DomainMatchPtr> ms;
    // Unlike a geosite policy key, a set that cannot be loaded here refuses the configuration
    // whatever the reason.
    for (const std::string& name : ff.GeoSite) {
      auto m = rules::LoadGeoSite(name);
      if (!m.ok()) return m.error();
      ms.push_back(*m);
    }
    r->fallbackDomainFilters_.push_back(std::make_shared<geoSiteFilter>(std::move(ms)));
  }
  return r;
}

// Makes a resolver whose main clients are the proxy server group of r. The cache is shared, so an
// answer found through one serves the other. Policy and fallback stay unset, so each question that
// misses the cache goes to that group.
ResolverPtr NewProxyServerHostResolver(const ResolverPtr& r) {
  ResolverPtr p(new Resolver());
  p->ipv6_ = r->ipv6_;
  p->ipv6Timeout_ = r->ipv6Timeout_;
  p->main_ = r->proxyServer_;
  p->lruCache_ = r->lruCache_;
  p->hosts_ = r->hosts_;
  p->clock_ = r->clock_;
  return p;
}

Task<Result<MsgPtr>> Resolver::Exchange(MsgPtr m) { return ExchangeContext(Context::Background(), std::move(m)); }

Task<Result<MsgPtr>> Resolver::ExchangeContext(ContextPtr ctx, MsgPtr m) {
  // Has to come first: the key below and the policy checks further down read the first question
  // without looking.
  if (m->Question.empty()) co_return ErrNoQuestion;
  const std::string key = m->Question.front().String();
  auto hit = lruCache_->GetWithExpire(key);
  if (hit) {
    // Works on a copy, because the TTLs are rewritten for this caller and the cached message
    // serves others as well.
    auto reply = std::make_shared<Msg>(*hit->first);
    const auto now = Now();
    // Whole seconds: an answer with TTL 0 is stale at once.
    if (hit->second <= now) {
      // An expired answer is given out at once instead of making the caller wait. The TTL of 1
      // makes clients ask again soon, when the refresh may have stored a new answer.
      setMsgTTL(*reply, 1);
      refresh(m);
    } else {
      // The cast rounds down, so 90.7 seconds left are passed on as 90 and the reply does not
      // outlive the cache entry.
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(hit->second - now);
      updateMsgTTL(*reply, static_cast<uint32_t>(left.count()));
    }
    co_return reply;
  }
  Result<MsgPtr> r = co_await exchangeWithoutCache(ctx, m);
  if (!r.ok() && ctx->Err()) refresh(m);  // the answer still reaches the cache
  co_return r;
}

// Returns at once. The task runs under a timeout of its own because the caller's context may
// already have ended, and it joins a flight for the same question if one is under way.
void Resolver::refresh(MsgPtr m) {
  auto self = shared_from_this();
  tasks_.SpawnFn(NewConnectionExecutor(), [self, m]() -> Task<void> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), resolver::DefaultDNSTimeout);
    Result<MsgPtr> r = co_await self->exchangeWithoutCache(ctx, m);
    (void)r;  // only the cache wants it
    cancel();
  });
}

// Joins the flight for this key or starts one. Lookup and insertion happen under one lock, so two
// callers cannot both start a flight for the same question.
std::shared_ptr<Resolver::Flight> Resolver::startFlight(const std::string& key, const FlightFn& fn) {
  std::shared_ptr<Flight> f;
  {
    std::lock_guard lk(flights_mu_);
    auto it = flights_.find(key);
    if (it != flights_.end()) {
      it->second->dups++;
      return it->second;
    }
    f = std::make_shared<Flight>();
    flights_.emplace(key, f);
  }
  auto self = shared_from_this();
  tasks_.SpawnFn(NewConnectionExecutor(), [self, f, key, fn]() -> Task<void> {
    FlightValue v;
    try {
      v = co_await fn();
    } catch (...) {
      // An exception is turned into an error value before it goes on. Without this the waiters
      // would not be woken and the key would stay in the table, so later callers would join a dead
      // flight.
      v.err = Error::New("dns flight aborted");
      {
        std::lock_guard lk(self->flights_mu_);
        f->value = v;
        self->flights_.erase(key);
      }
      f->done.Set();
      throw;
    }
    {
      // Setting shared and removing the flight belong under one lock: a caller either joins in
      // time to be counted in dups or no longer finds the flight. A late joiner that went
      // uncounted would be handed the same message object as another caller.
      std::lock_guard lk(self->flights_mu_);
      f->value = std::move(v);
      f->shared = f->dups > 0;
      auto it = self->flights_.find(key);
      if (it != self->flights_.end() && it->second == f) self->flights_.erase(it);
    }
    f->done.Set();
  });
  return f;
}

Task<Result<MsgPtr>> Resolver::exchangeWithoutCache(ContextPtr ctx, MsgPtr m) {
  const Question q = m->Question.front();
  const std::string key = q.String();
  // Belongs to this call and outlives a single run of fn, so each failed run reports how many
  // failed before it: 0 for the first, 1 for the next.
  auto fails = std::make_shared<std::atomic<int>>(0);
  auto self = shared_from_this();
  FlightFn fn = [self, m, q, key, fails]() -> Task<FlightValue> {
    // The flight does not use the caller's context, since others may be waiting for the same
    // result.
    auto [fctx, cancel] = WithTimeout(Context::Background(), resolver::DefaultDNSTimeout);
    MsgPtr msg;
    Error err;
    bool cacheable = false;
    if (q.Qclass == ClassINET && (q.Qtype == TypeA || q.Qtype == TypeCNAME || q.Qtype == TypeAAAA)) {
      Result<MsgPtr> r = co_await self->ipExchange(fctx, m);
      if (r.ok()) {
        msg = *r;
        cacheable = true;
      } else {
        err = r.error();
      }
    } else {
      const std::vector<ClientPtr>* p = self->matchPolicy(*m);
      std::vector<ClientPtr> clients = p != nullptr ? *p : self->main_;
      BatchResult b = co_await batchExchange(fctx, std::move(clients), m);
      msg = b.msg;
      cacheable = b.cache;
      err = b.err;
    }
    cancel();
    if (!err) {
      // Stored before the flight is removed, so a question that arrives just afterwards can be
      // answered from the cache.
      if (cacheable) putMsgToCache(*self->lruCache_, key, *msg, self->Now());
      co_return FlightValue{msg, Error(), 0};
    }
    co_return FlightValue{nullptr, err, fails->fetch_add(1)};
  };

  std::shared_ptr<Flight> f = startFlight(key, fn);
  auto flight_done = f->done.Wait();
  auto ctx_done = ctx->Done();
  // Whichever wait ends first cancels the other. The flight runs in its own task and is not
  // touched by that.
  auto first = co_await (std::move(flight_done) || std::move(ctx_done));
  (void)first;  // which one ended says nothing when our own wait was cancelled
  // Asks the event itself, so a result that is already there is used even if the context has ended
  // too.
  if (!f->done.IsSet()) {
    // The caller gives up; the flight goes on and fills the cache. A lone
    // failure is tried once more.
    tasks_.SpawnFn(NewConnectionExecutor(), [self, f, key, fn]() -> Task<void> {
      bool done = co_await f->done.Wait();
      if (done && f->value.err && !f->shared && f->value.fails < kMaxRetries) (void)self->startFlight(key, fn);
    });
    Error err = ctx->Err();
    // The context has no error of its own when the wait was cancelled from outside, so a
    // cancellation error stands in.
    co_return err ? err : ErrContextCanceled;
  }
  const FlightValue& v = f->value;
  if (v.err) {
    // The caller gets its error without waiting for the re-run, whose answer reaches later callers
    // through the cache. A failure that several callers shared is not run again from here.
    if (!f->shared && v.fails < kMaxRetries) (void)startFlight(key, fn);
    co_return v.err;
  }
  if (!f->shared) co_return v.msg;
  // With several callers each gets a copy, so changes one makes to its reply do not show in
  // another's.
  co_return std::make_shared<Msg>(*v.msg);
}

// Picks the clients by first match: the domain trie, then the geosite rules, then the rule sets,
// each list in the order it was filled. Null means that no policy applies. The pointer leads into
// the resolver's own tables, so it is valid only as long as the resolver lives.
const std::vector<ClientPtr>* Resolver::matchPolicy(const Msg& m) const {
  if (!policy_) return nullptr;
  const std::string domain = TrimDots(m.Question.front().Name);
  if (domain.empty()) return nullptr;
  if (const auto* node = policy_->Search(domain)) return &node->Data().GetData();
  for (const auto& rec : geositePolicy_) {
    // The comparison works as an exclusive or: a normal rule applies on a match, an inverted one
    // when there is none.
    if (rec.matcher->Match(domain) != rec.inversedMatching) return &rec.policy.GetData();
  }
  if (!domainSetPolicy_.empty()) {
    constant::Metadata md;
    md.Host = domain;
    for (const auto& rec : domainSetPolicy_) {
      if (rec.domainSetProvider->Match(md)) return &rec.policy.GetData();
    }
  }
  return nullptr;
}

// Decides by name alone, before anything is sent. If it says yes, ipExchange does not ask the main
// clients at all.
bool Resolver::shouldOnlyQueryFallback(const Msg& m) const {
  if (fallback_.empty() || fallbackDomainFilters_.empty()) return false;
  const std::string domain = TrimDots(m.Question.front().Name);
  if (domain.empty()) return false;
  for (const auto& f : fallbackDomainFilters_) {
    if (f->Match(domain)) return true;
  }
  return false;
}

bool Resolver::ipShouldFallback(const IPAddr& ip) const {
  for (const auto& f : fallbackIPFilters_) {
    if (f->Match(ip)) return true;
  }
  return false;
}

// Asks the groups in turn, not at the same time. The fallback is reached when the main clients
// fail, when their reply holds no address, or when its first address matches a fallback filter.
// With a policy match neither main nor fallback is used.
Task<Result<MsgPtr>> Resolver::ipExchange(ContextPtr ctx, MsgPtr m) {
  auto toResult = [](BatchResult b) -> Result<MsgPtr> {
    if (b.err) return b.err;
    return b.msg;
  };
  if (const auto* p = matchPolicy(*m)) {
    std::vector<ClientPtr> clients = *p;
    BatchResult b = co_await batchExchange(ctx, std::move(clients), m);
    co_return toResult(std::move(b));
  }
  if (shouldOnlyQueryFallback(*m)) {
    BatchResult b = co_await batchExchange(ctx, fallback_, m);
    co_return toResult(std::move(b));
  }
  BatchResult b = co_await batchExchange(ctx, main_, m);
  if (fallback_.empty()) co_return toResult(std::move(b));
  if (!b.err) {
    const std::vector<IPAddr> ips = msgToIP(*b.msg);
    // The first address speaks for the whole reply, and later ones are not checked.
    if (!ips.empty() && !ipShouldFallback(ips.front())) co_return b.msg;
  }
  BatchResult fb = co_await batchExchange(ctx, fallback_, m);
  co_return toResult(std::move(fb));
}

Task<Result<IPList>> Resolver::lookupIP(ContextPtr ctx, std::string host, uint16_t type) {
  if (IPAddr ip = IPAddr::ParseOrUnset(host); ip.IsValid()) {
    const bool fits = type == TypeA ? ip.Is4() : !ip.Is4();
    if (!fits) co_return resolver::ErrIPVersion;
    co_return IPList{ip};
  }
  // With the final dot added, "example.com" and "example.com." make the same question and so share
  // a cache entry and a flight.
  if (host.empty() || host.back() != '.') host += '.';
  auto q = std::make_shared<Msg>();
  q->SetQuestion(host, type);
  Result<MsgPtr> r = co_await ExchangeContext(ctx, q);
  if (!r.ok()) co_return r.error();
  IPList ips = msgToIP(**r);
  if (ips.empty()) co_return resolver::ErrIPNotFound;
  co_return ips;
}

Task<Result<IPList>> Resolver::LookupIPv4(ContextPtr ctx, std::string host) {
  return lookupIP(std::move(ctx), std::move(host), TypeA);
}

Task<Result<IPList>> Resolver::LookupIPv6(ContextPtr ctx, std::string host) {
  return lookupIP(std::move(ctx), std::move(host), TypeAAAA);
}

namespace {

// The AAAA half of LookupIP: one list at most, then done.
struct V6Race {
  Event done;
  std::mutex mu;
  // Still unset once done is set if the AAAA lookup failed.
  std::optional<IPList> list;
};

}  // namespace

// Runs both lookups at once, waits for A to end and then gives AAAA a limited time more. If A
// fails after 20 ms and AAAA needs 300 ms, the default of 100 ms ends the call at about 120 ms
// with ErrIPNotFound. The list holds the IPv4 addresses first.
Task<Result<IPList>> Resolver::LookupIP(ContextPtr ctx, std::string host) {
  auto race = std::make_shared<V6Race>();
  auto self = shared_from_this();
  // The task may outlive this call when the timer wins, so it shares ownership of the race and the
  // resolver and has its own copy of the host.
  tasks_.SpawnFn(NewConnectionExecutor(), [self, race, ctx, host]() -> Task<void> {
    Result<IPList> r = co_await self->lookupIP(ctx, host, TypeAAAA);
    if (r.ok()) {
      std::lock_guard lk(race->mu);
      race->list = std::move(*r);
    }
    race->done.Set();
  });
  Result<IPList> a = co_await lookupIP(ctx, host, TypeA);
  // A timeout of zero or less counts as not configured and becomes 100 ms.
  const auto timeout = ipv6Timeout_.count() > 0 ? std::chrono::milliseconds(ipv6Timeout_)
                                                : std::chrono::milliseconds(100);
  auto v6_done = race->done.Wait();
  auto timer = clock_->Sleep(timeout);
  auto first = co_await (std::move(v6_done) || std::move(timer));
  std::optional<IPList> v6;
  if (first.index() == 0) {
    std::lock_guard lk(race->mu);
    v6 = race->list;
  }
  if (!a.ok() && !v6) co_return resolver::ErrIPNotFound;  // also when the timer came first
  IPList out = a.ok() ? std::move(*a) : IPList{};
  if (v6) out.insert(out.end(), v6->begin(), v6->end());
  co_return out;
}

// AAAA is started up front so that its time overlaps with that of A, but it is waited for only
// when A fails, and then without a timer. After an A success the other lookup runs on unheeded.
Task<Result<IPList>> Resolver::LookupIPPrimaryIPv4(ContextPtr ctx, std::string host) {
  auto race = std::make_shared<V6Race>();
  auto self = shared_from_this();
  tasks_.SpawnFn(NewConnectionExecutor(), [self, race, ctx, host]() -> Task<void> {
    Result<IPList> r = co_await self->lookupIP(ctx, host, TypeAAAA);
    if (r.ok()) {
      std::lock_guard lk(race->mu);
      race->list = std::move(*r);
    }
    race->done.Set();
  });
  Result<IPList> a = co_await lookupIP(ctx, host, TypeA);
  if (a.ok()) co_return a;
  bool done = co_await race->done.Wait();
  std::lock_guard lk(race->mu);
  if (done && race->list) co_return *race->list;
  co_return resolver::ErrIPNotFound;
}

}  // namespace core::dns
