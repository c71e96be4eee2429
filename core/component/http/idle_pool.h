// Kept-alive HTTP/1.1 connections waiting for their next request, by key
// ("https://host:port"). Taking one gives the most recently returned of its
// key; returning one to a full pool closes the oldest idle one to make room,
// so at most max_idle stay open. Thread-safe; Close is final.
//
//   IdlePool pool(100);
//   net::ConnPtr c = pool.Take(key);       // null: dial a new one
//   ... exchange, read the whole body ...
//   if (KeepAlive(req, resp) && resp.Body->Complete()) pool.Put(key, c); else (void)c->Close();
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "core/common/clock.h"
#include "core/common/net/conn.h"
#include "core/component/http/exchange.h"

namespace core::http {

// The pool's key of a URL: scheme, host and effective port.
std::string IdleKey(const URL& url);

// True when neither side asked to end the connection after this exchange
// ("Connection: close", or an HTTP/1.0 answer).
bool KeepAlive(const Request& req, const Response& resp);

class IdlePool {
 public:
  // idle_timeout 0: an idle connection is kept until it makes room or the
  // pool closes; otherwise one idle longer is closed instead of reused.
  explicit IdlePool(size_t max_idle, std::chrono::nanoseconds idle_timeout = {},
                    TimeSourcePtr clock = RealTime());
  ~IdlePool();  // closes the idle connections
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;

  // An idle connection of key, or null.
  net::ConnPtr Take(const std::string& key);
  // Keeps conn for the next request of key; after Close, closes it.
  void Put(const std::string& key, net::ConnPtr conn);
  // Closes every idle connection; the pool stays usable.
  void CloseIdleConnections();
  // Closes every idle connection and each one returned from now on.
  void Close();
  size_t Size() const;

 private:
  struct Idle {
    std::string key;
    net::ConnPtr conn;
    TimeSource::MonoTime since;
  };
  std::deque<Idle> TakeAll();

  const size_t max_idle_;
  const std::chrono::nanoseconds idle_timeout_;
  const TimeSourcePtr clock_;
  mutable std::mutex mu_;
  std::deque<Idle> idle_;  // oldest first
  bool closed_ = false;
};

}  // namespace core::http
