// Acceptor: the accept loop every TCP listener builds on.
//
// Listen binds and listens; the loop accepts each connection onto its own
// worker (NewConnectionExecutor()) and runs the handler there as a task of a
// group. By default that group is the acceptor's, so Close ends the loop and
// every connection and returns once all have ended; a listener whose
// connections outlive it names another group (ProcessTasks()). A failed
// accept (out of descriptors, a connection reset in the backlog) is reported
// and retried after a pause that doubles from min_backoff up to max_backoff,
// so a full descriptor table does not spin the loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/netip.h"
#include "core/common/task_group.h"

namespace core::net {

struct AcceptorOptions {
  std::chrono::milliseconds min_backoff{5};
  std::chrono::milliseconds max_backoff{1000};
  // Called on the loop's executor for every failed accept (listeners log it).
  std::function<void(const Error&)> on_error;
  // Where connection handlers run; null: the acceptor's own group.
  TaskGroup* connections = nullptr;
  // The loop's executor; unset: NewConnectionExecutor().
  Executor executor;
  // TCP Fast Open on the listening socket (the kernel then accepts data in
  // a client's SYN).
  bool fast_open = false;
};

class Acceptor {
 public:
  // Owns the accepted connection; runs on the connection's worker.
  using Handler = std::function<Task<void>(ConnPtr)>;

  // Binds addr (port 0: a free one), listens and starts accepting.
  static Result<std::unique_ptr<Acceptor>> Listen(const AddrPort& addr, Handler handler,
                                                  AcceptorOptions options = {});
  // Listen in two steps, for a listener on several addresses that opens
  // them all before it accepts on any: Open binds and listens (on
  // options.executor, which it fills in when unset), Start accepts.
  static Result<asio::ip::tcp::acceptor> Open(const AddrPort& addr, AcceptorOptions& options);
  static std::unique_ptr<Acceptor> Start(asio::ip::tcp::acceptor acceptor, Handler handler, AcceptorOptions options);

  // Stops accepting, cancels the loop and the connections of its own group,
  // and returns once they have ended. Call it before destroying the acceptor.
  Task<void> Close();

  // The bound address (with the port chosen for port 0).
  AddrPort Addr() const { return addr_; }
  // Connection handlers running in the acceptor's own group.
  size_t Connections() const;
  // The listening socket's descriptor (for socket options); -1 once closed.
  int NativeHandle() { return acceptor_.is_open() ? acceptor_.native_handle() : -1; }

  ~Acceptor();

 private:
  struct Private {};

 public:
  Acceptor(Private, asio::ip::tcp::acceptor acceptor, Handler handler, AcceptorOptions options);

 private:
  Task<void> Loop();
  void ShedBacklog(const boost::system::error_code& ec);

  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const Handler> handler_;
  AcceptorOptions options_;
  AddrPort addr_;
  TaskGroup loop_{"acceptor"};
  TaskGroup conns_{"acceptor connections"};  // unless options name another group
  int spare_fd_ = -1;  // given up for a moment to reset the backlog
  std::chrono::steady_clock::time_point last_warning_{};
};

}  // namespace core::net
