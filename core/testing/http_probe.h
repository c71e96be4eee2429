// A loopback HTTP/1.1 server on 127.0.0.1 that answers every request with one
// status and no body (a 3xx with a Location), and counts the requests per
// path: the target of health checks and URL tests in tests. It may wait
// before each answer and close a connection after its first answer. It may
// also give every answer a body and an extra header line (provider
// downloads), and records each request's User-Agent.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/testing/loopback.h"

namespace core::test {

class HttpProbeServer {
 public:
  explicit HttpProbeServer(int status = 204);

  // http://127.0.0.1:<port><path>
  std::string URL(std::string_view path = "/") const;
  uint16_t Port() const { return server_->Port(); }
  // Requests answered so far, all or for one path.
  int Requests() const;
  int Requests(const std::string& path) const;
  void SetStatus(int status) { state_->status.store(status); }
  void SetDelay(std::chrono::milliseconds delay) { state_->delay_ms.store(delay.count()); }
  void SetCloseAfterFirst(bool close) { state_->close_after_first.store(close); }
  // The body of every later answer to a GET ("" : none).
  void SetBody(std::string body);
  // One header line added to every later answer ("Name: value"; "": none).
  void SetHeader(std::string line);
  // The User-Agent of every request so far, in arrival order ("" when none).
  std::vector<std::string> UserAgents() const;
  // Stops listening and ends the connections being served; Port() and URL()
  // may not be called after.
  void Stop() { server_.reset(); }

  // Shared with the connections being served.
  struct State {
    std::atomic<int> status;
    std::atomic<int64_t> delay_ms{0};
    std::atomic<bool> close_after_first{false};
    mutable std::mutex mu;
    std::map<std::string, int> by_path;
    std::string body;
    std::string header;
    std::vector<std::string> user_agents;
    int total = 0;
  };

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<AcceptServer> server_;
};

// A loopback port that refuses connections: picked as FreeTcpPort and never
// bound.
uint16_t RefusedPort();

}  // namespace core::test
