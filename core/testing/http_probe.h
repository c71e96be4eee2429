// A loopback HTTP/1.1 server on 127.0.0.1 that answers every request with one
// status and no body, and counts the requests per path: the target of
// health checks and URL tests in tests.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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
  void SetStatus(int status) { status_->store(status); }

 private:
  struct counts {
    std::mutex mu;
    std::map<std::string, int> by_path;
    int total = 0;
  };
  std::shared_ptr<std::atomic<int>> status_;
  std::shared_ptr<counts> counts_;
  std::unique_ptr<AcceptServer> server_;
};

// A loopback port that refuses connections: picked as FreeTcpPort and never
// bound.
uint16_t RefusedPort();

}  // namespace core::test
