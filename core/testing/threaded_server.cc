/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, with a pipe
 * that wakes the acceptor when it has to stop. The constructor sets the port only once the socket
 * and the pipe are ready.
 */
#include "core/testing/threaded_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace core::test {

ThreadedServer::ThreadedServer(Serve serve) : serve_(std::move(serve)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof(a);
  // Port 0 lets the kernel choose, so getsockname has to read the real port back.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listen_fd_, 512) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    return;
  }
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void ThreadedServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (stop_pipe_[1] >= 0) (void)!write(stop_pipe_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : conns_) shutdown(fd, SHUT_RDWR);
  }
  // The acceptor has been joined, so the list no longer grows. mu_ must be free here, because each
  // serving thread takes it before it ends.
  for (auto& t : threads_) t.join();
  threads_.clear();
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void ThreadedServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard lock(mu_);
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] {
      serve_(fd);
      std::lock_guard l(mu_);
      // Removal and close share the lock, so Stop cannot shut down a descriptor number that has
      // been reused.
      conns_.erase(std::find(conns_.begin(), conns_.end(), fd));
      close(fd);
    });
  }
}

}  // namespace core::test
