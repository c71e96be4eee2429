/*
 * Sends rtnetlink requests over one libmnl socket and reads answers until the kernel marks their
 * end. A caller starts a message in buf_ with Begin and completes it there, then Request or Dump
 * passes it to Exchange, which reuses the same buffer for the answers. Open has to come first,
 * since it creates both the socket and the buffer. BestMainRoute is one such caller: it dumps the
 * routes and keeps the best match as they stream past.
 */
#include "core/component/tun/netlink_linux.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace core::tun::detail {

Error ErrnoError(std::string_view what, int err) {
  if (err == EPERM || err == EACCES) {
    return Error::New(fmt::format("{}: {}: needs CAP_NET_ADMIN", what, std::strerror(err)));
  }
  return Error::New(fmt::format("{}: {}", what, std::strerror(err)));
}

Rtnl::~Rtnl() {
  if (nl_ != nullptr) mnl_socket_close(nl_);
}

Error Rtnl::Open(unsigned groups) {
  buf_.assign(MNL_SOCKET_BUFFER_SIZE * 4, 0);
  nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl_ == nullptr) return ErrnoError("open rtnetlink socket", errno);
  // If the bind fails, nl_ stays set and the destructor closes it.
  if (mnl_socket_bind(nl_, groups, MNL_SOCKET_AUTOPID) < 0) return ErrnoError("bind rtnetlink socket", errno);
  // The kernel picks the port id during the bind, so it can be read only now. Exchange uses it to
  // match answers to this socket.
  portid_ = mnl_socket_get_portid(nl_);
  return {};
}

int Rtnl::Fd() const { return nl_ == nullptr ? -1 : mnl_socket_get_fd(nl_); }

nlmsghdr* Rtnl::Begin(uint16_t type, uint16_t flags) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  nlh->nlmsg_seq = ++seq_;
  return nlh;
}

namespace {

struct DumpState {
  const std::function<void(const nlmsghdr*)>* each;
};

int DumpCallback(const nlmsghdr* nlh, void* data) {
  auto* state = static_cast<DumpState*>(data);
  // Request passes an empty function, hence the second test: calling an empty std::function would
  // throw.
  if (state->each != nullptr && *state->each) (*state->each)(nlh);
  return MNL_CB_OK;
}

}  // namespace

Error Rtnl::Request(std::string_view what) {
  // Without this flag the kernel stays silent when a plain request succeeds, and Exchange would
  // block in its receive.
  reinterpret_cast<nlmsghdr*>(buf_.data())->nlmsg_flags |= NLM_F_ACK;
  return Exchange(what, {});
}

Error Rtnl::Dump(std::string_view what, const std::function<void(const nlmsghdr*)>& each) {
  return Exchange(what, each);
}

Error Rtnl::Exchange(std::string_view what, const std::function<void(const nlmsghdr*)>& each) {
  auto* nlh = reinterpret_cast<nlmsghdr*>(buf_.data());
  // Saved before the first receive, which overwrites the request in buf_.
  const uint32_t seq = nlh->nlmsg_seq;
  if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return ErrnoError(what, errno);
  DumpState state{&each};
  // Bounded: a request ends with its acknowledgement or the dump's end.
  for (int i = 0; i < 1 << 20; ++i) {
    const ssize_t n = mnl_socket_recvfrom(nl_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(what, errno);
    }
    // An acknowledgement carrying error 0, or the end of a dump, yields MNL_CB_STOP. An error from
    // the kernel yields a negative result with errno set, and anything else means more messages
    // are to come.
    const int r = mnl_cb_run(buf_.data(), static_cast<size_t>(n), seq, portid_, DumpCallback, &state);
    if (r < 0) return ErrnoError(what, errno);
    if (r == MNL_CB_STOP) return {};
  }
  return Error::New(fmt::format("{}: no end of answer", what));
}

void ForEachAttr(const nlmsghdr* m, size_t header, const std::function<void(const nlattr*)>& each) {
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(m));
  for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(m, header));
       mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
    each(attr);
  }
}

void PutAddr(nlmsghdr* nlh, uint16_t type, const IPAddr& addr) {
  mnl_attr_put(nlh, type, addr.Is4() ? 4 : 16, addr.Bytes().data());
}

Result<int> BestMainRoute(Rtnl& rtnl, const IPAddr& address) {
  const int family = address.Is4() ? AF_INET : AF_INET6;
  nlmsghdr* nlh = rtnl.Begin(RTM_GETROUTE, NLM_F_DUMP);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = family;
  // Starting at -1 lets a default route, whose prefix length is 0, beat having no match.
  int best_len = -1;
  uint32_t best_metric = 0;
  int best_index = 0;
  Error err = rtnl.Dump("list routes", [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    const auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    if (r->rtm_family != family || r->rtm_type != RTN_UNICAST) return;
    // This field has only 8 bits, so a larger table id arrives in RTA_TABLE, which replaces it
    // below.
    uint32_t table = r->rtm_table;
    const void* dst = nullptr;
    uint32_t metric = 0;
    int oif = 0;
    ForEachAttr(m, sizeof(rtmsg), [&](const nlattr* attr) {
      switch (mnl_attr_get_type(attr)) {
        case RTA_TABLE: table = mnl_attr_get_u32(attr); break;
        case RTA_DST: dst = mnl_attr_get_payload(attr); break;
        case RTA_PRIORITY: metric = mnl_attr_get_u32(attr); break;
        case RTA_OIF: oif = static_cast<int>(mnl_attr_get_u32(attr)); break;
        case RTA_MULTIPATH: {
          const auto* nh = static_cast<const rtnexthop*>(mnl_attr_get_payload(attr));
          // A multipath route lists its next hops here instead of naming one interface; the first
          // hop stands for the route.
          if (oif == 0 && mnl_attr_get_payload_len(attr) >= sizeof(rtnexthop)) oif = nh->rtnh_ifindex;
          break;
        }
        default: break;
      }
    });
    if (table != RT_TABLE_MAIN || oif == 0) return;
    const int len = r->rtm_dst_len;
    // A default route has no destination to compare and matches every address of the family.
    if (len > 0) {
      if (dst == nullptr) return;
      const IPAddr d = IPAddr::FromBytes(static_cast<const uint8_t*>(dst), family == AF_INET ? 4 : 16);
      if (!IPPrefix(d, len).Contains(address)) return;
    }
    if (len > best_len || (len == best_len && metric < best_metric)) {
      best_len = len;
      best_metric = metric;
      best_index = oif;
    }
  });
  if (err) return err;
  return best_index;
}

}  // namespace core::tun::detail
