#include "core/common/net/acceptor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/fd_limit.h"
#include "core/common/net/endpoint.h"
#include "core/common/net/tcp_conn.h"
#include "core/common/sync.h"
#include "core/log/log.h"

namespace core::net {

using tcp = asio::ip::tcp;

Result<std::unique_ptr<Acceptor>> Acceptor::Listen(const AddrPort& addr, Handler handler, AcceptorOptions options) {
  Result<tcp::acceptor> acceptor = Open(addr, options);
  if (!acceptor.ok()) return acceptor.error();
  return Start(std::move(*acceptor), std::move(handler), std::move(options));
}

Result<tcp::acceptor> Acceptor::Open(const AddrPort& addr, AcceptorOptions& options) {
  if (!options.executor) options.executor = NewConnectionExecutor();
  tcp::acceptor acceptor(options.executor);
  const auto ep = ToEndpoint<tcp::endpoint>(addr);
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec && options.fast_open) {
    // The queue of pending Fast Open requests; a kernel without it refuses.
    const int qlen = 256;
    if (::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen)) != 0) {
      ec.assign(errno, boost::system::system_category());
    }
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Non-blocking, so that shedding the backlog never waits.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return Error::FromCode(ec);
  return acceptor;
}

std::unique_ptr<Acceptor> Acceptor::Start(tcp::acceptor acceptor, Handler handler, AcceptorOptions options) {
  auto a = std::make_unique<Acceptor>(Private{}, std::move(acceptor), std::move(handler), std::move(options));
  a->loop_.SpawnFn(a->options_.executor, [self = a.get()]() -> Task<void> { co_await self->Loop(); });
  return a;
}

Acceptor::Acceptor(Private, tcp::acceptor acceptor, Handler handler, AcceptorOptions options)
    : acceptor_(std::move(acceptor)),
      handler_(std::make_shared<const Handler>(std::move(handler))),
      options_(std::move(options)) {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  if (!ec) addr_ = FromEndpoint(ep);
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Acceptor::~Acceptor() {
  if (spare_fd_ >= 0) ::close(spare_fd_);
}

namespace {

bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

}  // namespace

void Acceptor::ShedBacklog(const boost::system::error_code& ec) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_warning_ >= std::chrono::seconds(1)) {
    last_warning_ = now;
    Result<FileLimit> limit = OpenFileLimit();
    log::Warnln("[Listener] {} accept: {} (open file limit {}): refusing new connections until descriptors are free",
                addr_.String(), Error::FromCode(ec).Message(), limit.ok() ? std::to_string(limit->soft) : "?");
  }
  // The kernel has completed the handshakes that wait in the backlog; their
  // clients would wait until they time out. The spare descriptor makes room
  // to take each and reset it at once, so the client knows.
  if (spare_fd_ >= 0) {
    ::close(spare_fd_);
    spare_fd_ = -1;
  }
  const int listen_fd = NativeHandle();
  for (int i = 0; i < 1024 && listen_fd >= 0; ++i) {  // bounded: the loop yields after the pause
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

size_t Acceptor::Connections() const { return conns_.Size(); }

Task<void> Acceptor::Loop() {
  // The socket is closed on its own executor when the loop ends, however it ends.
  struct Closer {
    tcp::acceptor& a;
    ~Closer() {
      boost::system::error_code ec;
      a.close(ec);
    }
  } closer{acceptor_};
  TaskGroup& group = options_.connections ? *options_.connections : conns_;
  std::chrono::milliseconds backoff{0};
  for (;;) {
    Executor conn_ex = NewConnectionExecutor();
    std::optional<tcp::socket> socket;
    boost::system::error_code ec;
    try {
      // Made here, not by the accept: a worker's first socket creates its
      // reactor, which needs descriptors, and asio throws from an
      // operation's initiation outside the coroutine (the throw would end
      // the worker's thread, and the process).
      socket.emplace(conn_ex);
      auto [aec] = co_await acceptor_.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
      ec = aec;
    } catch (const boost::system::system_error& e) {
      ec = e.code();
    }
    if (ec) socket.reset();
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (options_.on_error) options_.on_error(Error::FromCode(ec));
      if (OutOfDescriptors(ec)) ShedBacklog(ec);
      backoff = backoff.count() == 0 ? options_.min_backoff : std::min(backoff * 2, options_.max_backoff);
      co_await Sleep(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    ConnPtr conn = TcpConn::New(std::move(*socket));
    // The handler is shared, not the acceptor: connections may outlive it.
    group.SpawnFn(conn_ex, [h = handler_, conn = std::move(conn)]() -> Task<void> {
      Task<void> serve = (*h)(conn);
      co_await std::move(serve);
    });
  }
}

Task<void> Acceptor::Close() {
  co_await loop_.Close();
  co_await conns_.Close();
}

}  // namespace core::net
