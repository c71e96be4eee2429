// A blocking TCP server on 127.0.0.1, port 0, for protocol servers of the
// tests written over plain sockets (the REALITY and Vision servers): each
// accepted connection gets a thread of its own that runs `serve` with the
// socket (TCP_NODELAY set) and closes it when `serve` returns.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace core::test {

class ThreadedServer {
 public:
  using Serve = std::function<void(int fd)>;
  // Listens at once; Port() is 0 when that failed.
  explicit ThreadedServer(Serve serve);
  ~ThreadedServer() { Stop(); }
  ThreadedServer(const ThreadedServer&) = delete;
  ThreadedServer& operator=(const ThreadedServer&) = delete;

  uint16_t Port() const { return port_; }
  // Stops accepting, shuts every open connection down (so that blocked reads
  // return) and joins the threads. An owner whose `serve` uses its members
  // calls it first thing in its destructor. Idempotent.
  void Stop();

 private:
  void AcceptLoop();

  Serve serve_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  bool stopped_ = false;
};

}  // namespace core::test
