// The client's per-server memories: session tickets and address-validation
// tokens, each a bounded LRU map from server to its newest few values.
#include <list>
#include <mutex>
#include <unordered_map>

#include "core/transport/quic/quic.h"

namespace core::transport::quic {
namespace {

// Keeps order_ and index_ in step under mu_: each server has one list node and one index entry
// pointing at it. An entry never stays behind with no values, which lets TakeNewest call back()
// unchecked.
class PerServerLru {
 public:
  // Limits of zero become one; otherwise the first Put would try to evict from an empty list.
  PerServerLru(size_t servers, size_t per_server)
      : servers_(std::max<size_t>(servers, 1)), per_server_(std::max<size_t>(per_server, 1)) {}

  std::optional<std::string> TakeNewest(const std::string& server) {
    std::lock_guard lock(mu_);
    auto it = index_.find(server);
    if (it == index_.end()) return std::nullopt;
    auto& values = it->second->values;
    std::string v = std::move(values.back());
    values.pop_back();
    if (values.empty()) {
      // The list node goes first because its iterator is read from the index entry. Dropping
      // emptied servers frees their slot for others.
      order_.erase(it->second);
      index_.erase(it);
    } else {
      // Splicing relinks the node without invalidating iterators, so the one in index_ stays good.
      order_.splice(order_.begin(), order_, it->second);
    }
    return v;
  }

  void Put(const std::string& server, std::string value) {
    std::lock_guard lock(mu_);
    auto it = index_.find(server);
    if (it == index_.end()) {
      if (index_.size() >= servers_) {
        // The key lives in the list node, so the index entry must go before pop_back destroys it.
        index_.erase(order_.back().server);
        order_.pop_back();
      }
      order_.push_front(Entry{server, {}});
      it = index_.emplace(server, order_.begin()).first;
    } else {
      order_.splice(order_.begin(), order_, it->second);
    }
    auto& values = it->second->values;
    // With per_server_ 2 and values a, b, putting c drops a; later takes return c, then b. Equal
    // values are not merged.
    if (values.size() >= per_server_) values.pop_front();
    values.push_back(std::move(value));
  }

 private:
  struct Entry {
    std::string server;
    std::list<std::string> values;  // oldest first
  };
  const size_t servers_, per_server_;
  std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

class LruSessionCache final : public SessionCache {
 public:
  // With one value per server, a new state replaces the old, and Take leaves nothing for that
  // server.
  explicit LruSessionCache(size_t servers) : lru_(servers, 1) {}
  std::optional<std::string> Take(const std::string& server) override { return lru_.TakeNewest(server); }
  void Put(const std::string& server, std::string state) override { lru_.Put(server, std::move(state)); }

 private:
  PerServerLru lru_;
};

class LruTokenStore final : public TokenStore {
 public:
  LruTokenStore(size_t servers, size_t per_server) : lru_(servers, per_server) {}
  std::optional<std::string> Pop(const std::string& server) override { return lru_.TakeNewest(server); }
  void Put(const std::string& server, std::string token) override { lru_.Put(server, std::move(token)); }

 private:
  PerServerLru lru_;
};

}  // namespace

std::shared_ptr<SessionCache> NewLRUSessionCache(size_t servers) { return std::make_shared<LruSessionCache>(servers); }

std::shared_ptr<TokenStore> NewLRUTokenStore(size_t servers, size_t tokens_per_server) {
  return std::make_shared<LruTokenStore>(servers, tokens_per_server);
}

}  // namespace core::transport::quic
