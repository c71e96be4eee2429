// The system resolver on c-ares.
//
// c-ares reads the system's configuration (resolv.conf, nsswitch.conf, the
// hosts file) and talks to the name servers itself, opening its sockets
// through our socket functions, so the installed SocketHook runs on each of
// them before it connects. One lookup owns one channel:
//   1. on the blocking pool: the channel is made and the query started (the
//      configuration and hosts files are read there, never on an io thread; a
//      hosts answer or an early failure ends the lookup right there);
//   2. on a strand of the caller's executor: c-ares's sockets are watched
//      with stream descriptors and its timeouts with a timer, and every
//      readiness event goes to ares_process_fd.
// The caller's task never touches the channel: it waits for the result or
// for its context, and when the context ends first the strand destroys the
// channel, which closes the sockets and drops the query.
#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/common/sync.h"
#include "core/component/resolver/resolver.h"
#include "core/component/resolver/system.h"

namespace core::resolver {

namespace {

std::atomic<SocketHookSource> g_hook_source{nullptr};

std::mutex g_servers_mu;
std::vector<AddrPort> g_test_servers;

std::vector<AddrPort> TestServers() {
  std::lock_guard lk(g_servers_mu);
  return g_test_servers;
}

AddrPort FromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return AddrPort(IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4), ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return AddrPort(IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16), ntohs(in6->sin6_port));
  }
  return {};
}

class Query : public std::enable_shared_from_this<Query> {
 public:
  Query(Executor strand, std::string host, int family, SocketHook hook)
      : strand_(std::move(strand)), timer_(strand_), host_(std::move(host)), family_(family), hook_(std::move(hook)) {}
  ~Query() { DestroyChannel(); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Step 1, on the blocking pool; Resume (on the strand) follows it.
  void Start();
  void Resume();  // step 2 begins, or the query ends (strand)
  // The caller gave up: drop the query (on the strand).
  void Abort();
  const Executor& Strand() const { return strand_; }

  Event done;
  Result<IPList> result = ErrIPNotFound;  // read by the caller once done is set

 private:
  struct Watch {
    uint64_t id = 0;
    bool want_read = false, want_write = false;
    bool read_pending = false, write_pending = false;
    std::unique_ptr<asio::posix::stream_descriptor> desc;
  };

  static void OnSockState(void* data, ares_socket_t fd, int readable, int writable);
  static void OnResult(void* arg, int status, int timeouts, ares_addrinfo* res);
  static ares_socket_t OpenSocket(int domain, int type, int protocol, void* arg);
  static int CloseSocket(ares_socket_t fd, void* arg);
  static int ConnectSocket(ares_socket_t fd, const sockaddr* sa, ares_socklen_t len, void* arg);
  static ares_ssize_t RecvFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                               ares_socklen_t* from_len, void* arg);
  static ares_ssize_t SendV(ares_socket_t fd, const iovec* iov, int n, void* arg);
  static const ares_socket_functions kSocketFunctions;

  void Finish(Result<IPList> r);
  void Arm();      // waits for what c-ares wants, and its next timeout (strand)
  void Process(ares_socket_t read_fd, ares_socket_t write_fd);  // (strand)
  void OnReady(int fd, uint64_t id, bool read, const boost::system::error_code& ec);
  void Shutdown();  // (strand, or the blocking pool before the hand-over)
  void DestroyChannel();
  void Forget(int fd);

  Executor strand_;
  asio::steady_timer timer_;
  const std::string host_;
  const int family_;
  const SocketHook hook_;
  ares_channel channel_ = nullptr;
  std::map<int, Watch> watches_;
  uint64_t next_watch_id_ = 1;
  bool finished_ = false;
  bool handed_over_ = false;  // step 2 runs: the strand owns the channel
  bool aborted_ = false;
};

const ares_socket_functions Query::kSocketFunctions = {
    &Query::OpenSocket, &Query::CloseSocket, &Query::ConnectSocket, &Query::RecvFrom, &Query::SendV,
};

ares_socket_t Query::OpenSocket(int domain, int type, int protocol, void*) {
  return socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int Query::CloseSocket(ares_socket_t fd, void*) { return close(fd); }

int Query::ConnectSocket(ares_socket_t fd, const sockaddr* sa, ares_socklen_t len, void* arg) {
  auto* q = static_cast<Query*>(arg);
  if (q->hook_ && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6)) {
    int type = 0;
    socklen_t type_len = sizeof(type);
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len);
    const std::string network = std::string(type == SOCK_STREAM ? "tcp" : "udp") + (sa->sa_family == AF_INET ? "4" : "6");
    if (q->hook_(network, FromSockaddr(sa).String(), fd)) {
      errno = EACCES;
      return -1;
    }
  }
  return connect(fd, sa, len);
}

ares_ssize_t Query::RecvFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                             ares_socklen_t* from_len, void*) {
  return recvfrom(fd, buf, len, flags, from, from_len);
}

ares_ssize_t Query::SendV(ares_socket_t fd, const iovec* iov, int n, void*) { return writev(fd, iov, n); }

void Query::OnSockState(void* data, ares_socket_t fd, int readable, int writable) {
  auto* q = static_cast<Query*>(data);
  if (!readable && !writable) {
    q->Forget(fd);  // c-ares closes it right after this call
    return;
  }
  Watch& w = q->watches_[fd];
  if (w.id == 0) w.id = q->next_watch_id_++;
  w.want_read = readable != 0;
  w.want_write = writable != 0;
}

void Query::Forget(int fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  if (it->second.desc) {
    it->second.desc->release();  // cancels its waits; the fd stays open for c-ares to close
  }
  watches_.erase(it);
}

void Query::OnResult(void* arg, int status, int, ares_addrinfo* res) {
  auto* q = static_cast<Query*>(arg);
  if (status != ARES_SUCCESS) {
    if (status == ARES_ENOTFOUND || status == ARES_ENODATA) {
      q->Finish(ErrIPNotFound);
    } else {
      q->Finish(Error::New("lookup " + q->host_ + ": " + ares_strerror(status)));
    }
    return;
  }
  IPList out;
  for (const ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    IPAddr ip = FromSockaddr(n->ai_addr).Addr();
    if (ip.IsValid() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  ares_freeaddrinfo(res);
  if (out.empty()) {
    q->Finish(ErrIPNotFound);
  } else {
    q->Finish(std::move(out));
  }
}

void Query::Finish(Result<IPList> r) {
  if (finished_) return;  // the destruction of the channel reports once more
  finished_ = true;
  result = std::move(r);
  done.Set();
}

void Query::Start() {
  static std::once_flag init_once;
  std::call_once(init_once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_options opts{};
  opts.sock_state_cb = &Query::OnSockState;
  opts.sock_state_cb_data = this;
  const int rc = ares_init_options(&channel_, &opts, ARES_OPT_SOCK_STATE_CB);
  if (rc != ARES_SUCCESS) {
    channel_ = nullptr;
    Finish(Error::New("lookup " + host_ + ": " + ares_strerror(rc)));
    return;
  }
  if (std::vector<AddrPort> servers = TestServers(); !servers.empty()) {
    std::vector<ares_addr_port_node> nodes(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
      const IPAddr& ip = servers[i].Addr();
      nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      nodes[i].family = ip.Is4() ? AF_INET : AF_INET6;
      std::memcpy(&nodes[i].addr, ip.Bytes().data(), ip.BitLen() / 8);
      nodes[i].udp_port = nodes[i].tcp_port = servers[i].Port();
    }
    ares_set_servers_ports(channel_, nodes.data());
  }
  ares_set_socket_functions(channel_, &kSocketFunctions, this);
  ares_addrinfo_hints hints{};
  hints.ai_family = family_ == 4 ? AF_INET : family_ == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  // No destination-based sorting: it would open and connect a socket per
  // answer, and the dialer orders the families itself.
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(channel_, host_.c_str(), nullptr, &hints, &Query::OnResult, this);
  if (finished_) DestroyChannel();  // answered from the hosts file, or failed at once
}

void Query::Resume() {
  handed_over_ = true;
  if (aborted_ || finished_) {
    Shutdown();
    return;
  }
  Arm();
}

void Query::Abort() {
  aborted_ = true;
  if (handed_over_) Shutdown();  // else Resume does it when step 1 is over
}

void Query::Arm() {
  for (auto& entry : watches_) {
    const int fd = entry.first;
    Watch& w = entry.second;
    if (!w.desc) {
      w.desc = std::make_unique<asio::posix::stream_descriptor>(strand_);
      boost::system::error_code ec;
      w.desc->assign(fd, ec);
      if (ec) {
        w.desc.reset();
        continue;  // c-ares notices the broken socket at its next timeout
      }
    }
    for (const bool read : {true, false}) {
      bool& pending = read ? w.read_pending : w.write_pending;
      if (!(read ? w.want_read : w.want_write) || pending) continue;
      pending = true;
      w.desc->async_wait(read ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
                         [self = shared_from_this(), fd, id = w.id, read](const boost::system::error_code& ec) {
                           self->OnReady(fd, id, read, ec);
                         });
    }
  }
  timeval tv{};
  if (ares_timeout(channel_, nullptr, &tv) == nullptr) {
    timer_.cancel();
    return;
  }
  timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->Process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  });
}

void Query::OnReady(int fd, uint64_t id, bool read, const boost::system::error_code& ec) {
  auto it = watches_.find(fd);
  if (it == watches_.end() || it->second.id != id) return;  // closed (the number may be reused)
  (read ? it->second.read_pending : it->second.write_pending) = false;
  if (ec == asio::error::operation_aborted) return;
  if (read) {
    Process(fd, ARES_SOCKET_BAD);
  } else {
    Process(ARES_SOCKET_BAD, fd);
  }
}

void Query::Process(ares_socket_t read_fd, ares_socket_t write_fd) {
  if (channel_ == nullptr) return;
  ares_process_fd(channel_, read_fd, write_fd);
  // Never destroy the channel from inside its own callbacks: only here, once
  // ares_process_fd has returned.
  if (finished_) {
    Shutdown();
    return;
  }
  Arm();
}

void Query::Shutdown() {
  DestroyChannel();
  timer_.cancel();
  while (!watches_.empty()) Forget(watches_.begin()->first);
}

void Query::DestroyChannel() {
  if (channel_ == nullptr) return;
  ares_channel ch = channel_;
  ares_destroy(ch);  // closes the sockets (Forget runs for each) and ends the query
  channel_ = nullptr;
}

}  // namespace

void SetSystemSocketHook(SocketHookSource source) { g_hook_source.store(source); }
SocketHookSource SystemSocketHook() { return g_hook_source.load(); }

void SetSystemServersForTest(std::vector<AddrPort> servers) {
  std::lock_guard lk(g_servers_mu);
  g_test_servers = std::move(servers);
}

Task<Result<IPList>> LookupSystem(ContextPtr ctx, std::string host, int family) {
  using namespace asio::experimental::awaitable_operators;
  if (!ctx) ctx = Context::Background();
  if (Error e = ctx->Err()) co_return e;
  SocketHook hook;
  if (SocketHookSource source = g_hook_source.load()) hook = co_await source(ctx);
  Executor ex = co_await asio::this_coro::executor;
  // The query holds its own state: it outlives this call when ctx ends first.
  auto q = std::make_shared<Query>(asio::make_strand(ex), std::move(host), family, std::move(hook));
  // The query's strand and timer belong to the caller's execution context, so
  // its last reference must never drop on the blocking pool (the context may
  // be gone by then): step 1 hands its reference back to the strand, and is
  // counted as outstanding work there until it has, so the context does not
  // run out of work while the blocking pool still holds the query.
  Executor back = asio::prefer(q->Strand(), asio::execution::outstanding_work.tracked);
  asio::post(Runtime::Default().BlockingExecutor(), [q, back]() mutable {
    q->Start();
    asio::post(back, [q = std::move(q)] { q->Resume(); });
  });
  auto which = co_await (q->done.Wait() || ctx->Done());
  if (which.index() == 1) {
    asio::post(q->Strand(), [q] { q->Abort(); });
    co_return ctx->Err();
  }
  co_return q->result;
}

}  // namespace core::resolver
