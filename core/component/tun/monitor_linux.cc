/*
 * Turns kernel link, address and route messages into callbacks about the default interface. A
 * coroutine waits on a subscribed rtnetlink socket, drains it and, if something relevant came in,
 * runs the registered listeners once. The default-interface part registers such a listener, looks
 * the default route up again through its own netlink socket and calls back when the name differs
 * from the cached one. Message contents are not parsed beyond their type, so losing some costs
 * nothing as long as a new look-up follows.
 */
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/component/tun/monitor.h"
#include "core/component/tun/netlink_linux.h"

namespace core::tun {

struct NetworkUpdateMonitor::State {
  ErrorSink errors;
  std::mutex mu;
  std::vector<std::function<void()>> listeners;
  std::unique_ptr<boost::asio::posix::stream_descriptor> socket;

  void Report(const Error& e) {
    if (errors) errors(e);
  }
  // Listeners run on a copy with mu released, so a listener may itself call RegisterListener
  // without deadlocking; the addition takes effect from the next batch.
  void Notify() {
    std::vector<std::function<void()>> copy;
    {
      std::lock_guard lk(mu);
      copy = listeners;
    }
    for (auto& l : copy) l();
  }
};

NetworkUpdateMonitor::NetworkUpdateMonitor(ErrorSink errors) : state_(std::make_shared<State>()) {
  state_->errors = std::move(errors);
}

// Only cancels, since a destructor cannot await the join. The loop holds its own reference to the
// state, so the socket and listeners stay valid until it exits.
NetworkUpdateMonitor::~NetworkUpdateMonitor() { tasks_.Cancel(); }

void NetworkUpdateMonitor::ReportError(const Error& e) { state_->Report(e); }

void NetworkUpdateMonitor::RegisterListener(std::function<void()> listener) {
  std::lock_guard lk(state_->mu);
  state_->listeners.push_back(std::move(listener));
}

Error NetworkUpdateMonitor::Start(const Executor& ex) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return detail::ErrnoError("open rtnetlink socket", errno);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return detail::ErrnoError("subscribe to network changes", err);
  }
  // The descriptor owns fd from here on, so no later path closes it by hand.
  state_->socket = std::make_unique<boost::asio::posix::stream_descriptor>(ex, fd);
  tasks_.SpawnFn(ex, [state = state_]() -> Task<void> {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 4);
    for (;;) {
      auto [ec] = co_await state->socket->async_wait(boost::asio::posix::descriptor_base::wait_read, kTuple);
      if (ec) co_return;  // closed or cancelled
      bool changed = false;
      // Everything queued now, then one notification for the batch.
      for (int i = 0; i < 1024; ++i) {
        // The bound of 1024 reads keeps a steady stream of changes from delaying the notification
        // forever. Whatever is left keeps the socket readable, so the next wait returns at once.
        const ssize_t n = ::recv(state->socket->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == ENOBUFS) {
            // Messages were lost: the state is re-read anyway.
            state->Report(detail::ErrnoError("read network changes", ENOBUFS));
            changed = true;
            continue;
          }
          if (errno != EAGAIN) state->Report(detail::ErrnoError("read network changes", errno));
          break;
        }
        // One datagram can hold several messages; mnl_nlmsg_next lowers len as it steps, and
        // mnl_nlmsg_ok stops the walk when the rest is too short.
        int len = static_cast<int>(n);
        for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, len);
             nlh = mnl_nlmsg_next(nlh, &len)) {
          switch (nlh->nlmsg_type) {
            case RTM_NEWLINK: case RTM_DELLINK: case RTM_NEWADDR: case RTM_DELADDR:
            case RTM_NEWROUTE: case RTM_DELROUTE:
              changed = true;
              break;
            default:
              break;
          }
        }
      }
      if (changed) state->Notify();
    }
  });
  return {};
}

Task<Error> NetworkUpdateMonitor::Close() {
  tasks_.Cancel();  // ends the pending wait on the loop's own executor
  // The loop must be finished before the socket is closed, as it reads from the native handle. The
  // socket is null if Start was not called or failed.
  co_await tasks_.JoinOrCancel();
  if (state_->socket) {
    boost::system::error_code ec;
    state_->socket->close(ec);
  }
  co_return Error();
}

struct DefaultInterfaceMonitor::State {
  NetworkUpdateMonitor* network;
  mutable std::mutex mu;  // the look-up socket and the fields below
  mutable detail::Rtnl rtnl;
  bool rtnl_open = false;
  std::string current;
  int event = 0;
  bool closed = false;
  std::vector<Callback> callbacks;

  // Takes mu itself, so callers must not hold it. The socket is opened on first use, and a failed
  // open is tried again at the next call. Every failure gives "", the same as having no route.
  std::string Lookup(const IPAddr& address) {
    std::lock_guard lk(mu);
    if (!rtnl_open) {
      if (rtnl.Open()) return "";
      rtnl_open = true;
    }
    Result<int> index = detail::BestMainRoute(rtnl, address);
    if (!index.ok() || *index == 0) return "";
    char name[IF_NAMESIZE] = {};
    // The interface can vanish between the route look-up and this call, which then also counts as
    // none.
    if (if_indextoname(static_cast<unsigned>(*index), name) == nullptr) return "";
    return name;
  }
  std::string Default() {
    std::string name = Lookup(IPAddr::V4(0, 0, 0, 0));
    if (name.empty()) name = Lookup(IPAddr::From16({}));
    return name;
  }
};

DefaultInterfaceMonitor::DefaultInterfaceMonitor(NetworkUpdateMonitor& network, bool /*override_android_vpn*/)
    : state_(std::make_shared<State>()) {
  // A plain pointer without ownership: the network monitor must still exist when Start registers
  // the listener and when a callback's error is reported.
  state_->network = &network;
}

DefaultInterfaceMonitor::~DefaultInterfaceMonitor() { (void)Close(); }  // nothing to report

void DefaultInterfaceMonitor::RegisterCallback(Callback callback) {
  std::lock_guard lk(state_->mu);
  state_->callbacks.push_back(std::move(callback));
}

Error DefaultInterfaceMonitor::Start() {
  std::string first = state_->Default();
  {
    std::lock_guard lk(state_->mu);
    state_->current = std::move(first);
  }
  // The listener is never unregistered, so it holds the state weakly and does nothing once this
  // monitor is gone.
  std::weak_ptr<State> weak = state_;
  state_->network->RegisterListener([weak] {
    auto state = weak.lock();
    if (!state) return;
    std::string now = state->Default();
    std::vector<Callback> callbacks;
    int event = 0;
    {
      std::lock_guard lk(state->mu);
      // Most route changes leave the default alone and stop here. Going from "eth0" to "wlan0"
      // passes and gives event 1; losing the default route altogether ("") passes too.
      if (state->closed || now == state->current) return;
      state->current = now;
      event = ++state->event;
      callbacks = state->callbacks;
    }
    // Called without mu, so a callback may ask for DefaultInterfaceName, which already gives the
    // new name. One failing callback does not stop the others.
    for (auto& cb : callbacks) {
      if (Error e = cb(event)) {
        state->network->ReportError(e);
      }
    }
  });
  return {};
}

Error DefaultInterfaceMonitor::Close() {
  std::lock_guard lk(state_->mu);
  state_->closed = true;
  return {};
}

std::string DefaultInterfaceMonitor::DefaultInterfaceFor(const IPAddr& address) const {
  return state_->Lookup(address);
}

// Returns the name cached by Start or the last change, whereas DefaultInterfaceFor queries the
// kernel each time.
std::string DefaultInterfaceMonitor::DefaultInterfaceName() const {
  std::lock_guard lk(state_->mu);
  return state_->current;
}

}  // namespace core::tun
