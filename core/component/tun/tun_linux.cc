/*
 * Creates a Linux TUN device, configures its addresses, MTU, routes and policy rules over
 * rtnetlink, and moves packets through its descriptor. Open does the set-up in a fixed order and
 * returns a Tun that owns the descriptor; a failure after that object exists goes through Close.
 * Policy rules outlast the descriptor, so they are tagged with kRuleProtocol and found again by
 * that tag, not from memory. Under strict route a monitor callback shares a Bypass record with the
 * Tun, and its mutex orders late rule additions against Close.
 */
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/component/tun/monitor.h"
#include "core/component/tun/netlink_linux.h"
#include "core/component/tun/tun.h"
#include "core/log/log.h"

extern char** environ;

namespace core::tun {

const Error ErrInvalidArgument = Error::New("invalid argument");

namespace {

using detail::ErrnoError;
using detail::Rtnl;

Error SetLink(Rtnl& nl, int index, uint32_t mtu) {
  nlmsghdr* nlh = nl.Begin(RTM_NEWLINK, 0);
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  ifm->ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to alter: with IFF_UP alone, the device's other flags stay as
  // they are.
  ifm->ifi_change = IFF_UP;
  mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
  return nl.Request(fmt::format("set mtu {} and link up", mtu));
}

Error AddAddress(Rtnl& nl, int index, const IPPrefix& prefix) {
  nlmsghdr* nlh = nl.Begin(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = prefix.Addr().Is4() ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = prefix.Bits();
  ifa->ifa_index = index;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  detail::PutAddr(nlh, IFA_LOCAL, prefix.Addr());
  detail::PutAddr(nlh, IFA_ADDRESS, prefix.Addr());
  if (prefix.Addr().Is6()) {
    // Nobody else is on the link: duplicate detection only delays the address.
    ifa->ifa_flags = IFA_F_NODAD;
    mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
  }
  return nl.Request(fmt::format("add address {}", prefix.String()));
}

Error AddRoute(Rtnl& nl, int index, int table, const IPPrefix& prefix) {
  nlmsghdr* nlh = nl.Begin(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = prefix.Addr().Is4() ? AF_INET : AF_INET6;
  rtm->rtm_dst_len = prefix.Bits();
  // The header's table field is 8 bits wide and cannot hold an id such as 2022, so the table
  // travels in RTA_TABLE.
  rtm->rtm_table = RT_TABLE_UNSPEC;
  rtm->rtm_protocol = kRuleProtocol;
  rtm->rtm_scope = RT_SCOPE_LINK;
  rtm->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(nlh, RTA_TABLE, table);
  if (prefix.Bits() > 0) detail::PutAddr(nlh, RTA_DST, prefix.Masked().Addr());
  mnl_attr_put_u32(nlh, RTA_OIF, index);
  return nl.Request(fmt::format("add route {} to table {}", prefix.Masked().String(), table));
}

// One policy rule before AddRule encodes it. uid borrows the caller's UidRange, which must live
// until the rule is sent; a null uid matches every user, and an empty oif any output interface.
struct Rule {
  int family = AF_INET;
  uint32_t priority = 0;
  uint8_t action = FR_ACT_TO_TBL;
  uint32_t table = 0;
  bool suppress_default = false;
  std::string oif;
  const UidRange* uid = nullptr;
};

Error AddRule(Rtnl& nl, const Rule& rule) {
  // NLM_F_EXCL turns an identical rule already present into an error, so leftovers must be removed
  // before rules are added again.
  nlmsghdr* nlh = nl.Begin(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = rule.family;
  frh->action = rule.action;
  frh->table = RT_TABLE_UNSPEC;
  mnl_attr_put_u32(nlh, FRA_PRIORITY, rule.priority);
  mnl_attr_put_u8(nlh, FRA_PROTOCOL, kRuleProtocol);
  if (rule.action == FR_ACT_TO_TBL) mnl_attr_put_u32(nlh, FRA_TABLE, rule.table);
  // Suppressing prefix length 0 discards a match on the table's default route and lets the lookup
  // go on to the next rule; more specific routes still count.
  if (rule.suppress_default) mnl_attr_put_u32(nlh, FRA_SUPPRESS_PREFIXLEN, 0);
  if (!rule.oif.empty()) mnl_attr_put_strz(nlh, FRA_OIFNAME, rule.oif.c_str());
  if (rule.uid != nullptr) {
    // Both ends are included: 1000 to 1000 is one user.
    fib_rule_uid_range range{rule.uid->Start, rule.uid->End};
    mnl_attr_put(nlh, FRA_UID_RANGE, sizeof(range), &range);
  }
  return nl.Request(fmt::format("add rule {}", rule.priority));
}

// Keeps a raw copy of each listed rule that carries our tag, and sends the copies back as deletes
// once the listing has ended. Resending the whole message repeats every selector, so another
// program's rule at the same priority is left alone. One failed delete does not stop the others.
Error RemoveOurRules(Rtnl& nl) {
  std::vector<std::vector<char>> ours;
  nlmsghdr* nlh = nl.Begin(RTM_GETRULE, NLM_F_DUMP);
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = AF_UNSPEC;
  Error err = nl.Dump("list rules", [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWRULE) return;
    bool mine = false;
    detail::ForEachAttr(m, sizeof(fib_rule_hdr), [&](const nlattr* attr) {
      mine = mine || (mnl_attr_get_type(attr) == FRA_PROTOCOL && mnl_attr_get_u8(attr) == kRuleProtocol);
    });
    if (mine) {
      const char* p = reinterpret_cast<const char*>(m);
      ours.emplace_back(p, p + m->nlmsg_len);
    }
  });
  if (err) return err;
  std::vector<Error> errors;
  for (const auto& msg : ours) {
    nlmsghdr* del = nl.Begin(RTM_DELRULE, 0);
    const auto* old = reinterpret_cast<const nlmsghdr*>(msg.data());
    const uint32_t seq = del->nlmsg_seq;
    // The copy overwrites the header Begin prepared, so the new request's sequence number is saved
    // before it and put back after it.
    std::memcpy(del, old, old->nlmsg_len);
    del->nlmsg_type = RTM_DELRULE;
    del->nlmsg_flags = NLM_F_REQUEST;
    del->nlmsg_seq = seq;
    del->nlmsg_pid = 0;
    Error e = nl.Request("remove rule");
    // Another cleanup may have taken it first.
    if (e && std::strstr(e.Message().c_str(), std::strerror(ENOENT)) == nullptr) errors.push_back(e);
  }
  return errors.empty() ? Error() : Error::Join(errors);
}

// The interfaces present now, but for the adapter and loopback.
std::vector<std::string> OtherInterfaces(const std::string& tun_name) {
  std::vector<std::string> names;
  if (struct if_nameindex* list = if_nameindex()) {
    // The array ends with an entry whose index is 0.
    for (struct if_nameindex* i = list; i->if_index != 0; ++i) {
      if (tun_name != i->if_name && std::strcmp(i->if_name, "lo") != 0) names.emplace_back(i->if_name);
    }
    if_freenameindex(list);
  }
  return names;
}

// Lets sockets bound to oif use the whole main table, default route included. Its priority puts it
// ahead of the rule into the adapter's table, so their traffic is not drawn into the adapter.
Error AddBypass(Rtnl& nl, int family, const std::string& oif) {
  Rule r;
  r.family = family;
  r.priority = kRulePriority + 2;
  r.table = RT_TABLE_MAIN;
  r.oif = oif;
  return AddRule(nl, r);
}

// Fills the adapter's table before any rule points to it. The kernel tries the rules by rising
// priority, whatever order they are added in: 9000 sends excluded users to main, 9001 uses main
// without its default route, 9002 is the bypass, 9003 the adapter's table, 9004 unreachable. So a
// LAN host with its own route in main is reached directly, while an internet address passes 9001
// and goes on to 9003. The first failure returns at once; the caller removes what was added.
Error AutoRoute(Rtnl& nl, const Options& o, int index, const std::vector<std::string>& others) {
  bool routed[2] = {false, false};
  for (int f = 0; f < 2; ++f) {
    const auto& routes = f == 0 ? o.Inet4RouteAddress : o.Inet6RouteAddress;
    const auto& addresses = f == 0 ? o.Inet4Address : o.Inet6Address;
    std::vector<IPPrefix> prefixes = routes;
    if (prefixes.empty() && !addresses.empty()) {
      prefixes.emplace_back(f == 0 ? IPAddr::V4(0, 0, 0, 0) : IPAddr::From16({}), 0);
    }
    for (const IPPrefix& p : prefixes) {
      if (Error e = AddRoute(nl, index, o.TableIndex, p)) return e;
      routed[f] = true;
    }
  }
  for (int f = 0; f < 2; ++f) {
    // Strict: a family without routes into the adapter is refused, not leaked.
    if (!routed[f] && !o.StrictRoute) continue;
    Rule base;
    base.family = f == 0 ? AF_INET : AF_INET6;
    std::vector<Rule> rules;
    for (const UidRange& u : o.ExcludeUID) {
      Rule r = base;
      r.priority = kRulePriority;
      r.table = RT_TABLE_MAIN;
      r.uid = &u;
      rules.push_back(r);
    }
    {
      Rule r = base;
      r.priority = kRulePriority + 1;
      r.table = RT_TABLE_MAIN;
      r.suppress_default = true;
      rules.push_back(r);
    }
    for (const std::string& oif : others) {
      if (Error e = AddBypass(nl, base.family, oif)) return e;
    }
    // Queues one rule for everyone or, with IncludeUID set, one per range, so other users match
    // none of them. Two ranges under strict route give a routed family two rules at 9003 and two
    // at 9004.
    auto caught = [&](uint32_t priority, uint8_t action) {
      Rule r = base;
      r.priority = priority;
      r.action = action;
      r.table = o.TableIndex;
      if (o.IncludeUID.empty()) {
        rules.push_back(r);
        return;
      }
      for (const UidRange& u : o.IncludeUID) {
        r.uid = &u;
        rules.push_back(r);
      }
    };
    if (routed[f]) caught(kRulePriority + 3, FR_ACT_TO_TBL);
    if (o.StrictRoute) caught(kRulePriority + 4, FR_ACT_UNREACHABLE);
    for (const Rule& r : rules) {
      if (Error e = AddRule(nl, r)) return e;
    }
  }
  return {};
}

// Through systemd-resolved when it runs; elsewhere nothing asks the adapter
// for DNS (port 53 traffic is hijacked anyway).
void SetAdapterDns(const Options& o, const std::string& name) {
  std::vector<std::string> args = {"resolvectl", "dns", name};
  for (const auto* list : {&o.Inet4Address, &o.Inet6Address}) {
    if (!list->empty()) args.push_back(NextAddress(list->front()).String());
  }
  // Three arguments mean that no address was added, so there is nothing to set.
  if (args.size() == 3) return;
  if (access("/run/systemd/resolve/io.systemd.Resolve", F_OK) != 0) {
    log::Debugln("[TUN] systemd-resolved is not running, adapter DNS not set on {}", name);
    return;
  }
  // argv points into the strings of args, so args must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "resolvectl", nullptr, nullptr, argv.data(), environ) != 0) {
    log::Warnln("[TUN] set adapter DNS on {}: resolvectl could not start", name);
    return;
  }
  int status = 0;
  // Reaps the child, and waits again when a signal interrupts the call.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    log::Warnln("[TUN] set adapter DNS on {}: resolvectl failed", name);
  }
}

}  // namespace

IPAddr NextAddress(const IPPrefix& prefix) { return prefix.Addr().Next(); }

// Shared by the Tun and the monitor callback. names holds the interfaces that already have bypass
// rules; once closed is set, the callback adds no more.
struct Tun::Bypass {
  std::mutex mu;  // held across the netlink request, never across a suspension
  bool closed = false;
  std::vector<std::string> names;
};

// Takes ownership of fd: from here on it is closed through fd_, not by hand.
Tun::Tun(std::string name, int index, int fd, const Executor& ex, bool auto_route)
    : name_(std::move(name)), index_(index), fd_(ex, fd), auto_route_(auto_route) {}

Tun::~Tun() { (void)Close(); }  // a caller that wants the failure calls Close first

int Tun::Fd() const { return const_cast<boost::asio::posix::stream_descriptor&>(fd_).native_handle(); }

// Each read of a TUN descriptor yields one packet; whatever does not fit in buf is lost.
Task<Result<size_t>> Tun::ReadPacket(std::span<uint8_t> buf) {
  auto [ec, n] = co_await fd_.async_read_some(boost::asio::buffer(buf.data(), buf.size()), kTuple);
  if (ec) co_return Error::FromCode(ec);
  co_return n;
}

Task<Error> Tun::WritePacket(std::span<const uint8_t> packet) {
  auto [ec, n] = co_await fd_.async_write_some(boost::asio::buffer(packet.data(), packet.size()), kTuple);
  if (ec) co_return Error::FromCode(ec);
  co_return Error();
}

// Relies on the descriptor being non-blocking: an empty queue ends the read with EAGAIN, which
// becomes 0, as does any other read failure.
size_t Tun::TryReadPacket(std::span<uint8_t> buf) {
  ssize_t n;
  do {
    n = ::read(Fd(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  return n > 0 ? size_t(n) : 0;
}

Error Tun::WriteFrameNow(std::span<const uint8_t> frame) {
  ssize_t n;
  do {
    n = ::write(Fd(), frame.data(), frame.size());
  } while (n < 0 && errno == EINTR);
  // EAGAIN means the queue is full: the packet is dropped and the call still reports success.
  if (n < 0 && errno != EAGAIN) return Error::FromCode(std::error_code(errno, std::system_category()));
  return {};
}

Error Tun::WritePacketNow(std::span<const uint8_t> packet) {
  if (!offload_) return WriteFrameNow(packet);
  // A zeroed header: a whole packet, its checksums complete.
  static const uint8_t kPlain[kOffloadHeader] = {};
  // The device takes each write as one packet, so header and data must go out in a single writev.
  iovec iov[2] = {{const_cast<uint8_t*>(kPlain), sizeof kPlain},
                  {const_cast<uint8_t*>(packet.data()), packet.size()}};
  ssize_t n;
  do {
    n = ::writev(Fd(), iov, 2);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN) return Error::FromCode(std::error_code(errno, std::system_category()));
  return {};
}

Executor Tun::GetExecutor() const { return const_cast<boost::asio::posix::stream_descriptor&>(fd_).get_executor(); }

// Removes the rules before closing the descriptor, because a strict unreachable rule would go on
// refusing traffic after the device is gone. A failure there does not keep the descriptor open,
// and it is reported in preference to a close error.
Error Tun::Close() {
  if (closed_) return {};
  closed_ = true;
  Error err;
  if (bypass_) {
    // No bypass rule may be added after the clean-up below.
    std::lock_guard lk(bypass_->mu);
    // Taking the lock also waits for a callback that is in the middle of adding rules, so the
    // clean-up finds those rules too.
    bypass_->closed = true;
  }
  if (auto_route_) err = CleanupRules();
  boost::system::error_code ec;
  fd_.close(ec);  // the device and its routes go with the descriptor
  if (ec && !err) err = Error::FromCode(ec);
  return err;
}

Error CleanupRules() {
  Rtnl nl;
  if (Error e = nl.Open()) return e;
  return RemoveOurRules(nl);
}

Result<std::unique_ptr<Tun>> Open(const Options& o, const Executor& ex) {
  if (o.FileDescriptor != 0) return ErrInvalidArgument;
  // IFNAMSIZ counts the terminating zero: with 16, a name may have 15 bytes, and the zeroed ifr
  // keeps it terminated.
  if (o.Name.size() >= IFNAMSIZ) {
    return Error::New(fmt::format("tun device name \"{}\" is too long: at most {} bytes", o.Name, IFNAMSIZ - 1));
  }
  // O_NONBLOCK is what lets TryReadPacket and the plain writes return at once.
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrnoError("open /dev/net/tun", errno);
  ifreq ifr{};
  // IFF_NO_PI leaves out the 4-byte packet information prefix, so a read starts with the IP header
  // or, with offload, the virtio_net_hdr.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (o.Offload ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, o.Name.data(), o.Name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // Saved first, because close may change errno. Until the Tun exists, each failure has to close
    // fd itself.
    const int err = errno;
    ::close(fd);
    return ErrnoError(fmt::format("create tun device {}", o.Name), err);
  }
  if (o.Offload) {
    int size = int(kOffloadHeader);
    // The kernel accepts the TSO flags only together with TUN_F_CSUM.
    const unsigned offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (ioctl(fd, TUNSETVNETHDRSZ, &size) < 0 || ioctl(fd, TUNSETOFFLOAD, offload) < 0) {
      const int err = errno;
      ::close(fd);
      return ErrnoError(fmt::format("set offload on tun device {}", o.Name), err);
    }
  }
  // The kernel writes the final name back into ifr: an empty name or a pattern such as tun%d comes
  // out as a real one, and everything below uses that.
  const std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  const int index = static_cast<int>(if_nametoindex(name.c_str()));
  auto tun = std::unique_ptr<Tun>(new Tun(name, index, fd, ex, o.AutoRoute));
  tun->offload_ = o.Offload;
  auto fail = [&](Error e) -> Error {
    (void)tun->Close();  // the first failure is the one to report
    return Error::Wrap(fmt::format("configure {}: %w", name), e);
  };
  Rtnl nl;
  if (Error e = nl.Open()) return fail(e);
  for (const auto* list : {&o.Inet4Address, &o.Inet6Address}) {
    for (const IPPrefix& p : *list) {
      if (Error e = AddAddress(nl, index, p)) return fail(e);
    }
  }
  // The link must be up before AutoRoute, since the kernel refuses a route through a device that
  // is down.
  if (Error e = SetLink(nl, index, o.MTU)) return fail(e);
  if (o.AutoRoute) {
    // What a killed process left behind would shadow ours or fail them.
    if (Error e = RemoveOurRules(nl)) return fail(e);
    const std::vector<std::string> others = o.StrictRoute ? OtherInterfaces(name) : std::vector<std::string>{};
    if (Error e = AutoRoute(nl, o, index, others)) return fail(e);
    if (o.StrictRoute && o.InterfaceMonitor != nullptr) {
      tun->bypass_ = std::make_shared<Tun::Bypass>();
      // Seeded with the interfaces AutoRoute has just covered, so the callback does not add their
      // rules again and fail on the duplicate.
      tun->bypass_->names = others;
      // A weak pointer lets the callback stay registered after the adapter is gone; it then finds
      // nothing to lock and does nothing.
      std::weak_ptr<Tun::Bypass> weak = tun->bypass_;
      DefaultInterfaceMonitor* monitor = o.InterfaceMonitor;
      monitor->RegisterCallback([weak, monitor, name](int) -> Error {
        auto bypass = weak.lock();
        if (!bypass) return {};
        const std::string now = monitor->DefaultInterfaceName();
        std::lock_guard lk(bypass->mu);
        if (bypass->closed || now.empty() || now == name ||
            std::find(bypass->names.begin(), bypass->names.end(), now) != bypass->names.end()) {
          return {};
        }
        Rtnl rules;
        if (Error e = rules.Open()) return e;
        for (int family : {AF_INET, AF_INET6}) {
          if (Error e = AddBypass(rules, family, now)) return e;
        }
        bypass->names.push_back(now);
        return {};
      });
    }
  }
  // Failures here are only logged, so an adapter without DNS still opens.
  SetAdapterDns(o, name);
  return tun;
}

}  // namespace core::tun
