// LruCache: a key-value cache with a recency order, an optional bound on the
// number of entries, an optional age in whole Unix seconds, optional refresh of
// the age on every read and an optional stale-return mode.
//
// Contracts:
// - One mutex per cache is held for the whole of every public operation, reads
//   included (a read changes the recency order). Any number of threads may
//   call one cache.
// - Times are whole Unix seconds (fractions dropped). An entry is expired when
//   its expiry is at or before now; expiry is enforced only when the cache has
//   an age (> 0) and stale return is off.
// - The constructor given to GetOrStore and the eviction callback run under the
//   cache's lock: they must not call the same cache.
// - CloneTo gives the target copies of the entries, so the two caches never
//   share state that only one lock guards.
// - K and V must be copyable (Get hands out copies; CloneTo copies entries).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/common/clock.h"
#include "core/common/error.h"
#include "core/common/generics/list/list.h"

namespace core::cache {

using TimePoint = std::chrono::system_clock::time_point;
// The wall clock the cache reads; replaceable for tests.
using NowFunc = std::function<TimePoint()>;

// The fields of a cache that do not depend on its key and value types.
struct Settings {
  int64_t maxAge = 0;   // seconds; 0 or less: no age, no expiry enforced
  int64_t maxSize = 0;  // entries; 0 or less: no bound
  bool updateAgeOnGet = false;
  bool staleReturn = false;
  NowFunc now;  // empty: the system clock
};

// Options are applied in order to a fresh cache; a later one of the same kind
// overrides an earlier one.
using Option = std::function<void(Settings&)>;
Option WithSize(int64_t n);
Option WithAge(int64_t seconds);
Option WithUpdateAgeOnGet();
Option WithStale(bool stale);
// Makes the cache read time from now instead of the system clock.
Option WithClock(NowFunc now);
// Makes the cache read the wall time of clock.
Option WithClock(TimeSourcePtr clock);

// Called for every entry that the removal step takes out (size bound, expiry,
// Delete); not for Clear and not for an overwrite.
template <class K, class V>
using EvictCallback = std::function<void(const K&, const V&)>;
template <class K, class V>
struct EvictOption {
  EvictCallback<K, V> fn;
};
template <class K, class V>
EvictOption<K, V> WithEvict(EvictCallback<K, V> fn) {
  return {std::move(fn)};
}

// Whole Unix seconds of t, rounded down.
int64_t UnixSeconds(TimePoint t);

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class LruCache {
 public:
  // Accepts any number of Option and EvictOption<K, V>, applied in order.
  template <class... Opts>
  explicit LruCache(Opts&&... opts) : lru_(list::List<entry>::New()) {
    (Apply(std::forward<Opts>(opts)), ...);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value for key; a hit makes the entry most recently used.
  std::optional<V> Get(const K& key) {
    std::lock_guard lk(mu_);
    auto* e = get(key);
    if (e == nullptr) return std::nullopt;
    return e->Value.value;
  }

  // The value with its stored expiry (whole seconds; the Unix epoch for an
  // entry stored by Set in a cache without an age).
  std::optional<std::pair<V, TimePoint>> GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    auto* e = get(key);
    if (e == nullptr) return std::nullopt;
    return std::pair<V, TimePoint>(e->Value.value, TimePoint(std::chrono::seconds(e->Value.expires)));
  }

  // The cached value and true; on a miss stores and returns ctor() with false.
  template <class F>
  std::pair<V, bool> GetOrStore(const K& key, F&& ctor) {
    std::lock_guard lk(mu_);
    if (auto* e = get(key)) return {e->Value.value, true};
    V v = std::forward<F>(ctor)();
    set(key, v);
    return {std::move(v), false};
  }

  // Whether key is in the index, expired or not; the recency is unchanged.
  bool Exist(const K& key) {
    std::lock_guard lk(mu_);
    return cache_.count(key) != 0;
  }

  // Stores with the cache's own age.
  void Set(const K& key, V value) {
    std::lock_guard lk(mu_);
    set(key, std::move(value));
  }

  // Stores with the given expiry; the fraction of a second is dropped.
  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lk(mu_);
    setWithExpire(key, std::move(value), UnixSeconds(expires));
  }

  void Delete(const K& key) {
    std::lock_guard lk(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) deleteElement(it->second);
  }

  // Drops every entry without calling the eviction callback. Always nil.
  Error Clear() {
    std::lock_guard lk(mu_);
    cache_ = Index();
    lru_ = list::List<entry>::New();
    return Error();
  }

  // Makes target hold copies of this cache's entries in this cache's recency
  // order, replacing its own. The target keeps its options; its size bound is
  // not applied while cloning.
  void CloneTo(LruCache& target) {
    if (&target == this) return;  // would only lock itself twice
    // Both locks at once: two caches cloned into each other cannot deadlock.
    std::scoped_lock lk(mu_, target.mu_);
    target.cache_ = Index();
    target.lru_ = list::List<entry>::New();
    for (auto* e = lru_->Front(); e != nullptr; e = e->Next()) {
      auto copy = target.lru_->PushBack(e->Value);
      target.cache_[e->Value.key] = copy.get();
    }
  }

 private:
  struct entry {
    K key;
    V value;
    int64_t expires;  // Unix seconds; 0 when stored by Set without an age
  };
  using Index = std::unordered_map<K, list::Element<entry>*, Hash, KeyEqual>;

  void Apply(const Option& o) { o(settings_); }
  void Apply(EvictOption<K, V> o) { onEvict_ = std::move(o.fn); }

  int64_t Now() const { return UnixSeconds(settings_.now ? settings_.now() : std::chrono::system_clock::now()); }
  bool Enforced() const { return !settings_.staleReturn && settings_.maxAge > 0; }

  // Lookup: drops an expired entry (and sweeps) instead of returning it.
  list::Element<entry>* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    auto* e = it->second;
    if (Enforced() && e->Value.expires <= Now()) {
      deleteElement(e);
      maybeDeleteOldest();
      return nullptr;
    }
    lru_->MoveToBack(e);
    if (settings_.maxAge > 0 && settings_.updateAgeOnGet) e->Value.expires = Now() + settings_.maxAge;
    return e;
  }

  void set(const K& key, V value) {
    const int64_t expires = settings_.maxAge > 0 ? Now() + settings_.maxAge : 0;
    setWithExpire(key, std::move(value), expires);
  }

  void setWithExpire(const K& key, V value, int64_t expires) {
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      // An overwrite never evicts for the size bound.
      auto* e = it->second;
      lru_->MoveToBack(e);
      e->Value.value = std::move(value);
      e->Value.expires = expires;
    } else {
      auto e = lru_->PushBack(entry{key, std::move(value), expires});
      cache_.emplace(key, e.get());
      if (settings_.maxSize > 0 && lru_->Len() > settings_.maxSize) deleteElement(lru_->Front());
    }
    maybeDeleteOldest();
  }

  // Removal step: unlink, drop from the index, tell the callback.
  void deleteElement(list::Element<entry>* e) {
    entry ent = lru_->Remove(e);
    cache_.erase(ent.key);
    if (onEvict_) onEvict_(ent.key, ent.value);
  }

  // Sweep: drops expired entries from the front and stops at the first live
  // one (the list is in recency order, not expiry order).
  void maybeDeleteOldest() {
    if (!Enforced()) return;
    const int64_t now = Now();
    while (auto* front = lru_->Front()) {
      if (front->Value.expires > now) break;
      deleteElement(front);
    }
  }

  Settings settings_;
  std::mutex mu_;
  Index cache_;
  std::unique_ptr<list::List<entry>> lru_;
  EvictCallback<K, V> onEvict_;
};

// A new cache with the given options applied in order.
template <class K, class V, class... Opts>
std::unique_ptr<LruCache<K, V>> New(Opts&&... opts) {
  return std::make_unique<LruCache<K, V>>(std::forward<Opts>(opts)...);
}

}  // namespace core::cache
