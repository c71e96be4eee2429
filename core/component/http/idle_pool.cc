/*
 * Keeps finished HTTP connections open for reuse, filed under scheme, host and port. A caller asks
 * KeepAlive whether the stream may be reused, hands it to Put, and later gets it back from Take
 * under the same IdleKey. One deque guarded by mu_ holds the connections of all keys, oldest at
 * the front, and connections are closed only after the lock is released.
 */
#include "core/component/http/idle_pool.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "core/common/hostport.h"

namespace core::http {

namespace {

// Whether a Connection header value lists token, case-insensitively.
bool ListsToken(const std::vector<std::string>& values, std::string_view token) {
  for (const std::string& v : values) {
    size_t at = 0;
    while (at <= v.size()) {
      size_t end = v.find(',', at);
      if (end == std::string::npos) end = v.size();
      std::string_view item(v.data() + at, end - at);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      // Only the header side is lowered, so token must be passed in lower case. For "keep-alive,
      // Close" the second item is trimmed to "Close" and matches "close".
      if (item.size() == token.size() &&
          std::equal(item.begin(), item.end(), token.begin(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
        return true;
      }
      at = end + 1;
    }
  }
  return false;
}

}  // namespace

std::string IdleKey(const URL& url) {
  return url.Scheme + "://" + JoinHostPort(url.Hostname(), std::to_string(url.EffectivePort()));
}

// Judges the protocol and the Connection headers only, not whether the body has been read to its
// end.
bool KeepAlive(const Request& req, const Response& resp) {
  if (resp.Proto != "HTTP/1.1") return false;
  return !ListsToken(req.Header.Values("Connection"), "close") &&
         !ListsToken(resp.Header.Values("Connection"), "close");
}

IdlePool::IdlePool(size_t max_idle, std::chrono::nanoseconds idle_timeout, TimeSourcePtr clock)
    : max_idle_(max_idle), idle_timeout_(idle_timeout), clock_(std::move(clock)) {}

IdlePool::~IdlePool() { Close(); }

net::ConnPtr IdlePool::Take(const std::string& key) {
  std::vector<net::ConnPtr> expired;
  net::ConnPtr found;
  {
    std::lock_guard lock(mu_);
    if (idle_timeout_.count() > 0) {
      const auto now = clock_->Monotonic();
      // Put stamps and appends under the same lock, so the front is the oldest and the scan can
      // stop at the first entry still in time. A timeout of zero or less turns expiry off.
      while (!idle_.empty() && now - idle_.front().since > idle_timeout_) {
        expired.push_back(std::move(idle_.front().conn));
        idle_.pop_front();
      }
    }
    // Searches from the back, so the most recently used connection for the key is handed out
    // first.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->key == key) {
        found = std::move(it->conn);
        // A reverse iterator's base() is one element further on, hence the step before converting.
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  for (auto& c : expired) (void)c->Close();  // idle too long: nothing to lose
  return found;
}

void IdlePool::Put(const std::string& key, net::ConnPtr conn) {
  net::ConnPtr evicted;
  {
    std::lock_guard lock(mu_);
    if (closed_ || max_idle_ == 0) {
      evicted = std::move(conn);
    } else {
      // The limit covers all keys together: with a limit of 2 and A, B stored, putting C closes A,
      // whatever its key.
      if (idle_.size() >= max_idle_) {
        evicted = std::move(idle_.front().conn);  // the oldest makes room
        idle_.pop_front();
      }
      idle_.push_back({key, std::move(conn), clock_->Monotonic()});
    }
  }
  if (evicted) (void)evicted->Close();  // idle: nothing to lose
}

std::deque<IdlePool::Idle> IdlePool::TakeAll() {
  std::lock_guard lock(mu_);
  return std::exchange(idle_, {});
}

void IdlePool::CloseIdleConnections() {
  for (Idle& e : TakeAll()) (void)e.conn->Close();  // idle: nothing to lose
}

void IdlePool::Close() {
  {
    std::lock_guard lock(mu_);
    // Set before draining, so a Put that runs in between closes its connection instead of storing
    // it.
    closed_ = true;
  }
  CloseIdleConnections();
}

size_t IdlePool::Size() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace core::http
