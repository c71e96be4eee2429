// Linux: the socket comes from NETLINK_SOCK_DIAG (inet_diag), its process from
// the socket inode among /proc/<pid>/fd, the path from /proc/<pid>/exe.
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/component/process/process.h"

namespace core::process {
namespace {

struct SocketOwner {
  uint32_t uid;
  uint32_t inode;
};

Error SysError(int err) { return Error::FromCode(std::error_code(err, std::generic_category())); }

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Dumps every socket of the family and protocol and returns the first whose
// local end matches.
Result<std::optional<SocketOwner>> DumpAndMatch(int family, int protocol, const IPAddr& want, uint16_t port) {
  NetlinkSocket nl;
  if (nl.fd() < 0) return SysError(errno);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = static_cast<uint8_t>(protocol);
  // TCP: established connections only; UDP: every socket.
  msg.req.idiag_states = protocol == IPPROTO_TCP ? (1u << TCP_ESTABLISHED) : ~0u;
  msg.req.id.idiag_sport = htons(port);  // the kernel ignores it on dumps; we filter below

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return SysError(errno);
  }

  alignas(nlmsghdr) static thread_local char buf[32768];
  std::optional<SocketOwner> found;
  while (true) {
    const ssize_t n = ::recv(nl.fd(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError(errno);
    }
    if (n == 0) return found;
    int len = static_cast<int>(n);
    // NLMSG_OK compares the signed length with the unsigned message length by
    // design (it checks the length is non-negative first); clang warns on it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
#pragma GCC diagnostic pop
      if (h->nlmsg_type == NLMSG_DONE) return found;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return SysError(-e->error);
      }
      if (found || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(d->id.idiag_sport) != port) continue;
      const auto* src = reinterpret_cast<const uint8_t*>(d->id.idiag_src);
      // Rows holding IPv4-mapped addresses compare as plain IPv4.
      const IPAddr local = (family == AF_INET ? IPAddr::FromBytes(src, 4) : IPAddr::FromBytes(src, 16)).Unmap();
      const bool wildcard_udp = protocol == IPPROTO_UDP && local.IsUnspecified();
      if (local == want || wildcard_udp) found = SocketOwner{d->idiag_uid, d->idiag_inode};
    }
  }
}

// The process holding a descriptor for the socket inode.
std::optional<int> PidOfInode(uint32_t inode) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<int> pid;
  char link[64];
  while (!pid) {
    dirent* de = ::readdir(proc);
    if (!de) break;
    if (de->d_name[0] < '0' || de->d_name[0] > '9') continue;
    const std::string fd_dir = std::string("/proc/") + de->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;  // gone, or not ours to read
    while (dirent* fe = ::readdir(fds)) {
      if (fe->d_name[0] == '.') continue;
      const std::string fd_path = fd_dir + "/" + fe->d_name;
      const ssize_t n = ::readlink(fd_path.c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      if (std::string_view(link, static_cast<size_t>(n)) == target) {
        pid = std::atoi(de->d_name);
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return pid;
}

Result<std::string> ExecPathOfPid(int pid) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(exe.c_str(), path.data(), path.size());
  if (n < 0) return SysError(errno);
  path.resize(static_cast<size_t>(n));
  return path;
}

}  // namespace

Result<ProcessInfo> findProcessName(std::string_view network, const IPAddr& ip, uint16_t port) {
  int protocol;
  if (network == "tcp") {
    protocol = IPPROTO_TCP;
  } else if (network == "udp") {
    protocol = IPPROTO_UDP;
  } else {
    return ErrInvalidNetwork;
  }
  const int family = (!ip.IsValid() || ip.Is4()) ? AF_INET : AF_INET6;
  auto owner = DumpAndMatch(family, protocol, ip, port);
  if (!owner.ok()) return owner.error();
  if (!owner->has_value()) return ErrNotFound;
  auto pid = PidOfInode((*owner)->inode);
  if (!pid) return ErrNotFound;
  auto path = ExecPathOfPid(*pid);
  if (!path.ok()) return path.error();
  return ProcessInfo{(*owner)->uid, std::move(*path)};
}

}  // namespace core::process
