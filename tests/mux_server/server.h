// A stream multiplexing server for tests, on 127.0.0.1: every connection
// starts with the session preamble, then the server half of its session
// (smux, yamux or h2mux, session.h). A TCP stream connects to its
// destination, which must be a 127.0.0.1 port (a loopback echo), and relays
// both ways; a UDP stream relays its datagrams to their 127.0.0.1
// destinations (a UDP echo) and back. Destinations listed in `refuse` are
// answered with a failure status carrying `refuse_message`.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/task_group.h"
#include "core/testing/loopback.h"
#include "core/transport/mux/session.h"

namespace core::test::mux {

class Server {
 public:
  Server();
  // Closes every session and joins their tasks.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return accept_->Port(); }
  // Serves one connection that starts with the session preamble (a proxy
  // test server hands over what it got for the reserved destination).
  Task<void> Serve(net::ConnPtr conn);

  // Set before the first connection.
  std::set<std::string> refuse;  // "host:port" texts
  std::string refuse_message = "refused by the test server";

  std::atomic<int> connections{0};  // underlying connections served
  std::atomic<int> open{0};         // of which still open
  std::atomic<int> padded{0};       // with padding
  std::atomic<int> streams{0};      // stream requests read
  std::atomic<int> udp_streams{0};
  std::atomic<int> last_protocol{-1};

 private:
  Task<void> ServeStream(net::ConnPtr stream);

  std::mutex mu_;
  std::vector<net::ConnPtr> conns_;
  bool closing_ = false;
  TaskGroup tasks_{"mux test server"};
  std::unique_ptr<AcceptServer> accept_;
};

}  // namespace core::test::mux
