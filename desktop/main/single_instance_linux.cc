/*
 * Decides by binding an abstract Unix socket whether this process is the first, and carries later
 * starts' requests to the one that is. Acquire either keeps the bound socket in a new object,
 * whose thread runs Run, or passes the word on through SignalInstance. Run takes one connection at
 * a time and calls Signal when the word was right. Signal and OnShow share on_show_ and pending_
 * under mu_, so a show either goes to the callback or is held for it, not both. The destructor
 * wakes the thread through a pipe and waits for it.
 */
#include "desktop/main/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace desktop::main {

namespace {

constexpr std::string_view kShow = "show";

// Returns the exact length, because the bytes it covers, NULs included, are the abstract name.
// With a 2-byte family field the name "abc" gives 2 + 1 + 3 = 6. A name longer than sun_path less
// one byte is cut, so names that differ only beyond that point would collide.
socklen_t AbstractAddress(const std::string& name, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // A leading NUL puts the name in the abstract namespace: no file, gone
  // with the process.
  const size_t n = std::min(name.size(), sizeof(addr->sun_path) - 1);
  std::memcpy(addr->sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an ordinary send error; without it SIGPIPE could end the
    // process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string InstanceName() {
  if (const char* name = std::getenv("MORVANEX_INSTANCE_NAME"); name && *name) return name;
  return fmt::format("{}.{}", kEventName, ::getuid());
}

bool SignalInstance(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  socklen_t len = AbstractAddress(name, &addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && WriteAll(fd, kShow);
  ::close(fd);
  return ok;
}

std::unique_ptr<SingleInstance> SingleInstance::Acquire(const std::string& name, Role* role) {
  // The holder binds and then listens: a start that meets the name between
  // the two finds the connection refused and tries again. A holder that
  // ended in between frees the name for this start.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::fprintf(stderr, "single instance: socket: %s\n", std::strerror(errno));
      *role = Role::kAlone;
      return nullptr;
    }
    sockaddr_un addr;
    socklen_t len = AbstractAddress(name, &addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (::listen(fd, 64) != 0) {
        std::fprintf(stderr, "single instance: listen: %s\n", std::strerror(errno));
        ::close(fd);
        *role = Role::kAlone;
        return nullptr;
      }
      *role = Role::kFirst;
      return std::unique_ptr<SingleInstance>(new SingleInstance(fd));
    }
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) {
      std::fprintf(stderr, "single instance: bind: %s\n", std::strerror(err));
      *role = Role::kAlone;
      return nullptr;
    }
    if (SignalInstance(name)) {
      *role = Role::kSecond;
      return nullptr;
    }
    // 50 attempts with 20 ms waits give up after about one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "single instance: the running instance does not answer\n");
  *role = Role::kAlone;
  return nullptr;
}

SingleInstance::SingleInstance(int fd) : fd_(fd) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  thread_ = std::thread([this] { Run(); });
}

SingleInstance::~SingleInstance() {
  if (stop_[1] >= 0) {
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
  }
  // Run still uses these descriptors, so they are closed only once it has returned.
  thread_.join();
  ::close(fd_);
  if (stop_[0] >= 0) ::close(stop_[0]);
  if (stop_[1] >= 0) ::close(stop_[1]);
}

void SingleInstance::OnShow(std::function<void()> fn) {
  int pending;
  {
    std::lock_guard lock(mu_);
    on_show_ = fn;
    pending = pending_;
    pending_ = 0;
  }
  // Called outside the lock, as in Signal, so fn may call OnShow itself without deadlock. New
  // shows can already reach fn on the listening thread while this loop runs.
  for (int i = 0; i < pending; ++i) fn();
}

void SingleInstance::Signal() {
  shows_.fetch_add(1);
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (!on_show_) {
      ++pending_;
      return;
    }
    fn = on_show_;
  }
  fn();
}

void SingleInstance::Run() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    int n = ::poll(fds, stop_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "single instance: poll: %s\n", std::strerror(errno));
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // A starting process writes its word at once and leaves; one that
    // connects and says nothing is dropped after a second.
    std::string got;
    char buf[16];
    while (got.size() < kShow.size()) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      ssize_t r = ::recv(conn, buf, sizeof(buf), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    ::close(conn);
    // Only the first four bytes are compared: "showing" counts, "hide" does not, nor does a
    // cut-off "sh".
    if (got.compare(0, kShow.size(), kShow) == 0) Signal();
  }
}

}  // namespace desktop::main
