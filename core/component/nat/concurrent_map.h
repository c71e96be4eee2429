// A string-keyed map for many threads: the keys are spread over shards, each
// guarded by its own reader-writer lock, so lookups of different flows never
// wait for one another and lookups of one flow share its shard's lock.
// Values are copied out (they are shared pointers here); nothing runs user
// code under a shard lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace core::nat {

template <class V>
class ConcurrentMap {
 public:
  // shards: a power of two. room: entries to make room for, spread over the
  // shards; a shard reserves its share when it takes its first entry.
  ConcurrentMap(size_t shards, size_t room)
      : shards_(std::make_unique<Shard[]>(shards)), mask_(shards - 1), room_per_shard_((room + shards - 1) / shards) {}

  std::optional<V> Load(const std::string& key) const {
    const Shard& s = For(key);
    std::shared_lock lock(s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end()) return std::nullopt;
    return it->second;
  }

  void Store(const std::string& key, V value) {
    Shard& s = For(key);
    std::unique_lock lock(s.mu);
    Reserve(s);
    s.m.insert_or_assign(key, std::move(value));
  }

  void Delete(const std::string& key) {
    Shard& s = For(key);
    std::unique_lock lock(s.mu);
    s.m.erase(key);
  }

  // The value under key and true; else make()'s value, stored, and false.
  // Atomic: of concurrent callers for one key exactly one stores.
  template <class Make>
  std::pair<V, bool> LoadOrStore(const std::string& key, Make make) {
    Shard& s = For(key);
    {
      std::shared_lock lock(s.mu);
      auto it = s.m.find(key);
      if (it != s.m.end()) return {it->second, true};
    }
    std::unique_lock lock(s.mu);
    Reserve(s);
    auto [it, inserted] = s.m.try_emplace(key);
    if (inserted) it->second = make();
    return {it->second, !inserted};
  }

  // Calls visit(key, value) for the entries of one shard at a time, copied
  // out first, until it returns false. Not a snapshot of the whole map.
  void Range(const std::function<bool(const std::string&, const V&)>& visit) const {
    for (size_t i = 0; i <= mask_; ++i) {
      std::vector<std::pair<std::string, V>> copy;
      {
        std::shared_lock lock(shards_[i].mu);
        copy.assign(shards_[i].m.begin(), shards_[i].m.end());
      }
      for (const auto& [k, v] : copy) {
        if (!visit(k, v)) return;
      }
    }
  }

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, V> m;
  };

  Shard& For(const std::string& key) const { return shards_[std::hash<std::string>{}(key) & mask_]; }
  void Reserve(Shard& s) const {
    if (s.m.empty() && s.m.bucket_count() < room_per_shard_) s.m.reserve(room_per_shard_);
  }

  std::unique_ptr<Shard[]> shards_;
  size_t mask_;
  size_t room_per_shard_;
};

}  // namespace core::nat
