/*
 * Chooses one member of a proxy group for each connection and dials through it. NewLoadBalance
 * turns a strategy name into a function object, and the group hands that function its current
 * member list and the connection's metadata whenever it needs a member. The two hashing strategies
 * reduce the metadata to a text key, hash it and map the hash to a list index with jumpHash, while
 * round-robin ignores the metadata and moves a shared cursor. Member lists must not be empty,
 * because the strategies end by returning the element at index 0.
 */
#include "core/adapter/outboundgroup/load_balance.h"

#include <libpsl.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <mutex>

#include "core/common/cache/lru_cache.h"
#include "core/common/netip.h"
#include "core/common/utils/hash.h"

namespace core::adapter::outboundgroup {

const Error ErrUnsupportedStrategy = Error::New("unsupported strategy");

namespace {

// Tries of the hashed strategies before they fall back.
constexpr int kHashRetry = 5;
constexpr int kStickyTries = 4;
constexpr int64_t kStickyAge = 600;  // seconds
constexpr int64_t kStickySize = 1000;

// The newest public-suffix data: the system's list file when it is newer
// than the one built into the library. Loaded once, read by every thread.
const psl_ctx_t* SuffixList() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return ctx;
}

bool HasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

std::string getKey(const constant::Metadata* metadata) {
  if (metadata == nullptr) return "";
  const std::string& host = metadata->Host;
  if (!host.empty()) {
    // Never ask the suffix list about an address: it would answer its last
    // two labels.
    if (IPAddr::Parse(host).ok()) return host;
    // Names compare without regard to case, so "WWW.Example.COM" is the site
    // of "www.example.com".
    std::string lowered;
    const std::string* name = &host;
    if (HasUpper(host)) {
      lowered = host;
      for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      name = &lowered;
    }
    // The result points into the string passed in, so lowered has to outlive the block that fills
    // it and the answer is copied out. A name that is itself a public suffix gives null and falls
    // through to the destination IP.
    if (const char* reg = psl_registrable_domain(SuffixList(), name->c_str())) return std::string(reg);
  }
  if (metadata->DstIP.IsValid()) return metadata->DstIP.String();
  return "";
}

std::string getKeyWithSrcAndDst(const constant::Metadata* metadata) {
  std::string src = metadata != nullptr && metadata->SrcIP.IsValid() ? metadata->SrcIP.String() : "";
  return src + getKey(metadata);
}

// Walks forward through the bucket numbers at which the key would move as the count grows, and
// returns the last one below buckets. With key 0 and 8 buckets the first step gives key 1 and j =
// 2^31, which ends the loop at bucket 0. A count of zero or less never enters the loop and also
// gives 0.
int32_t jumpHash(uint64_t key, int32_t buckets) {
  int64_t b = 0;
  int64_t j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<int64_t>(static_cast<double>(b + 1) *
                             (static_cast<double>(int64_t{1} << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int32_t>(b);
}

namespace {

// Probes up to five buckets, hashing key, key + 1 and so on, then scans the list in order for a
// live member. Nothing is remembered, so a key returns to its first choice once that member is
// alive again.
strategyFn strategyConsistentHashing(std::string url) {
  return [url = std::move(url)](const ProxyList& members, const constant::Metadata* metadata, bool) {
    const uint64_t key = utils::MapHash(getKey(metadata));
    const auto n = static_cast<int32_t>(members.size());
    for (int i = 0; i < kHashRetry; ++i) {
      const constant::ProxyPtr& p = members[static_cast<size_t>(jumpHash(key + static_cast<uint64_t>(i), n))];
      if (p->AliveForTestUrl(url)) return p;
    }
    for (const constant::ProxyPtr& p : members) {
      if (p->AliveForTestUrl(url)) return p;
    }
    return members[0];
  };
}

strategyFn strategyRoundRobin(std::string url) {
  // Held by shared_ptr because std::function needs a copyable callable and a mutex can't be
  // copied; copies of the function therefore share one cursor.
  struct state {
    std::mutex mu;
    int64_t idx = 0;
  };
  auto st = std::make_shared<state>();
  return [st, url = std::move(url)](const ProxyList& members, const constant::Metadata*, bool touch) {
    std::lock_guard lk(st->mu);
    const auto n = static_cast<int64_t>(members.size());
    for (int64_t i = 0; i < n; ++i) {
      const int64_t at = (st->idx + i) % n;
      if (members[static_cast<size_t>(at)]->AliveForTestUrl(url)) {
        // The cursor moves past the chosen member, not just by one. With idx 2, three members and
        // member 2 dead, i is 1, member 0 is returned and idx becomes (2 + 1 + 1) % 3 = 1.
        if (touch) st->idx = (st->idx + i + 1) % n;
        return members[static_cast<size_t>(at)];
      }
    }
    if (touch) st->idx %= n;
    return members[0];
  };
}

strategyFn strategyStickySessions(std::string url, TimeSourcePtr clock) {
  using Cache = cache::LruCache<uint64_t, int32_t>;
  auto lru = std::make_shared<Cache>(cache::WithAge(kStickyAge), cache::WithSize(kStickySize),
                                     cache::WithClock(clock));
  return [lru, clock, url = std::move(url)](const ProxyList& members, const constant::Metadata* metadata, bool) {
    const uint64_t key = utils::MapHash(getKeyWithSrcAndDst(metadata));
    const auto n = static_cast<int32_t>(members.size());
    auto nanos = [&clock] {
      return static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch()).count());
    };
    const std::optional<int32_t> stored = lru->Get(key);
    // The time is mixed into a first pick, so a key is not tied to a fixed member; only the cache
    // makes the choice stick.
    int32_t idx = stored ? *stored : jumpHash(key + nanos(), n);
    for (int i = 0; i < kStickyTries; ++i) {
      // A stored index past a list that has shrunk counts as a dead member.
      if (idx >= 0 && idx < n && members[static_cast<size_t>(idx)]->AliveForTestUrl(url)) {
        // A hit on the stored index is not written again, so the entry's age runs from the moment
        // the member was chosen and steady traffic doesn't extend it.
        if (!stored || idx != *stored) {
          lru->Delete(key);
          lru->Set(key, idx);
        }
        return members[static_cast<size_t>(idx)];
      }
      idx = jumpHash(key + nanos(), n);
    }
    // Index 0 is stored too, so later calls with this key start from the first member while the
    // entry lasts.
    lru->Delete(key);
    lru->Set(key, 0);
    return members[0];
  };
}

}  // namespace

LoadBalance::LoadBalance(LoadBalanceOption opt, strategyFn strategy)
    : GroupBase([&] {
        opt.base.Type = constant::AdapterType::LoadBalance;
        return std::move(opt.base);
      }()),
      disableUDP_(opt.DisableUDP),
      strategyFn_(std::move(strategy)),
      testUrl_(std::move(opt.URL)),
      expectedStatus_(std::move(opt.ExpectedStatus)) {}

constant::ProxyPtr LoadBalance::pick(const constant::Metadata* metadata, bool touch) const {
  ProxyListPtr members = Members(touch);
  return strategyFn_(*members, metadata, touch);
}

constant::ProxyPtr LoadBalance::Unwrap(const constant::Metadata& metadata, bool touch) {
  return pick(&metadata, touch);
}

Task<Result<constant::ConnPtr>> LoadBalance::DialContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                                         std::vector<dialer::Option> opts) {
  // The pick has to come before metadata is moved into the dial.
  constant::ProxyPtr member = pick(metadata.get(), true);
  return countedDial(std::move(member), std::move(ctx), std::move(metadata), std::move(opts));
}

Task<Result<constant::PacketConnPtr>> LoadBalance::ListenPacketContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                                                       std::vector<dialer::Option> opts) {
  constant::ProxyPtr member = pick(metadata.get(), true);
  return listenThrough(std::move(member), std::move(ctx), std::move(metadata), std::move(opts));
}

bool LoadBalance::IsL3Protocol(const constant::Metadata& metadata) const {
  // Asked with touch false, so the question doesn't advance the round-robin cursor.
  return pick(&metadata, false)->IsL3Protocol(metadata);
}

Result<std::string> LoadBalance::MarshalJSON() const {
  nlohmann::json all = nlohmann::json::array();
  for (const constant::ProxyPtr& p : *Members(false)) all.push_back(p->Name());
  nlohmann::json j = nlohmann::json::object();
  j["all"] = std::move(all);
  j["expectedStatus"] = expectedStatus_;
  j["testUrl"] = testUrl_;
  j["type"] = std::string(constant::String(Type()));
  return j.dump();
}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(LoadBalanceOption opt, std::string_view strategy,
                                                    TimeSourcePtr clock) {
  // Replaced before a strategy is built, because sticky sessions capture the clock for both their
  // cache and their seeds.
  if (!clock) clock = RealTime();
  strategyFn fn;
  if (strategy == "consistent-hashing") {
    fn = strategyConsistentHashing(opt.URL);
  } else if (strategy == "round-robin") {
    fn = strategyRoundRobin(opt.URL);
  } else if (strategy == "sticky-sessions") {
    fn = strategyStickySessions(opt.URL, clock);
  } else {
    // The strategy text is a cause of its own, so a "%w" inside it stays as written.
    return Error::WrapAll("%w: %w", {ErrUnsupportedStrategy, Error::New(std::string(strategy))});
  }
  return std::make_shared<LoadBalance>(std::move(opt), std::move(fn));
}

}  // namespace core::adapter::outboundgroup
