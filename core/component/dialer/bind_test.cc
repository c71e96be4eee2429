#include "core/component/dialer/bind.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "core/component/dialer/dialer.h"
#include "core/component/iface/iface.h"
#include "core/testing/require.h"

namespace core::dialer {
namespace {

// A fresh TCP socket, closed at scope end.
struct Fd {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ~Fd() { close(fd); }
};

std::string BoundDevice(int fd) {
  char name[IF_NAMESIZE + 1] = {};
  socklen_t len = sizeof(name);
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "error";
  return std::string(name, strnlen(name, len));
}

TEST(Hooks, ChainRunsInOrderAndStopsAtFirstFailure) {
  std::vector<int> ran;
  SysDialer d;
  const Error fail = Error::New("hook failed");
  addControlToDialer(&d, [&](auto&, auto&, auto&, int) { ran.push_back(1); return Error(); });
  addControlToDialer(&d, [&](auto&, auto&, auto&, int) { ran.push_back(2); return fail; });
  addControlToDialer(&d, [&](auto&, auto&, auto&, int) { ran.push_back(3); return Error(); });
  EXPECT_EQ(d.Control(Context::Background(), "tcp4", "10.0.0.5:80", -1), fail);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(BindControl, NonGlobalAddressesStayUnbound) {
  const int lo = static_cast<int>(if_nametoindex("lo"));
  auto hook = bindControl(lo, "lo");
  for (const char* addr : {"127.0.0.1:80", "[fe80::1]:80", "0.0.0.0:68", "[::]:53", "255.255.255.255:67", "[ff02::1]:5"}) {
    Fd s;
    EXPECT_FALSE(hook(Context::Background(), "tcp4", addr, s.fd)) << addr;
    EXPECT_EQ(BoundDevice(s.fd), "") << addr;
  }
}

TEST(BindControl, GlobalAddressBindsToTheInterface) {
  const int lo = static_cast<int>(if_nametoindex("lo"));
  auto hook = bindControl(lo, "lo");
  // 10.0.0.5 is global unicast, and so is an address without an IP (a listen
  // asked for with an empty address).
  for (const char* addr : {"10.0.0.5:80", ":68"}) {
    Fd s;
    Error e = hook(Context::Background(), "udp4", addr, s.fd);
    REQUIRE_ENV(!(e && e.Message().find("not permitted") != std::string::npos),
                "CAP_NET_RAW to bind a socket to an interface: " + e.Message());
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(BoundDevice(s.fd), "lo") << addr;
  }
  // A refused option on a socket labelled IPv6 reports the bind6 form; other labels ignore it.
  Fd s;
  Error e = bindControl(-5, "nosuch0")(Context::Background(), "tcp6", "[2001:db8::1]:80", s.fd);
  EXPECT_TRUE(e.Message().starts_with("bind6: ")) << e.Message();
  EXPECT_FALSE(bindControl(-5, "nosuch0")(Context::Background(), "unix", "10.0.0.5:80", s.fd));
}

TEST(BindIface, UnknownInterfaceLeavesTheRecordAlone) {
  SysDialer d;
  Error e = BlockOn(bindIfaceToDialer("no-such-iface0", &d));
  EXPECT_TRUE(e.Is(iface::ErrIfaceNotFound));
  EXPECT_FALSE(d.Control);
}

TEST(RoutingMark, SetAndReadBack) {
  SysDialer d;
  bindMarkToDialer(0x2a, &d);
  Fd s;
  Error e = d.Control(Context::Background(), "tcp4", "10.0.0.5:80", s.fd);
  REQUIRE_ENV(!(e && e.Message().find("not permitted") != std::string::npos),
              "CAP_NET_ADMIN to set SO_MARK: " + e.Message());
  ASSERT_FALSE(e) << e.Message();
  int mark = 0;
  socklen_t len = sizeof(mark);
  ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_MARK, &mark, &len), 0);
  EXPECT_EQ(mark, 0x2a);
}

TEST(ListenPacket, AddressReuseAndMarkOnTheSocket) {
  struct Case {
    const char* network;
    const char* address;
    std::vector<Option> opts;
    bool reuse;
    const char* local_prefix;
  } cases[] = {
      {"udp", "", {WithAddrReuse(true)}, true, "[::]:"},
      {"udp4", ":0", {}, false, "0.0.0.0:"},
      {"udp", "127.0.0.1:0", {WithAddrReuse(true)}, true, "127.0.0.1:"},
  };
  for (auto& c : cases) {
    auto pc = BlockOn(ListenPacket(Context::Background(), c.network, c.address, c.opts));
    ASSERT_TRUE(pc.ok()) << pc.error().Message();
    int on = 0;
    socklen_t len = sizeof(on);
    ASSERT_EQ(getsockopt((*pc)->NativeHandle(), SOL_SOCKET, SO_REUSEADDR, &on, &len), 0);
    EXPECT_EQ(on != 0, c.reuse) << c.address;
    EXPECT_TRUE((*pc)->LocalAddr().String().starts_with(c.local_prefix)) << (*pc)->LocalAddr().String();
    (void)(*pc)->Close();  // teardown
  }
  EXPECT_FALSE(BlockOn(ListenPacket(Context::Background(), "udp", "example.com:0", {})).ok());
}

#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#else
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// Makes socket(AF_INET6, ...) fail with EAFNOSUPPORT in this process and the
// threads it starts afterwards, as on a kernel without IPv6.
bool RefuseIPv6Sockets() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),  // the family's low word
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Runs in a process of its own; returns 0 when every check holds, otherwise
// says on standard error which one failed.
int ListenWithoutIPv6() {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  };
  if (!RefuseIPv6Sockets()) return fail(std::string("seccomp: ") + std::strerror(errno));
  const int probe = socket(AF_INET6, SOCK_DGRAM, 0);
  if (probe >= 0 || errno != EAFNOSUPPORT) return fail("IPv6 sockets are still allowed");
  Runtime rt(1, 1);
  // The wildcard falls back to IPv4, with or without a port.
  for (const char* address : {"", ":0"}) {
    auto pc = BlockOn(rt.Worker(0), ListenPacket(Context::Background(), "udp", address, {}));
    if (!pc.ok()) return fail(std::string("udp \"") + address + "\": " + pc.error().Message());
    const std::string local = (*pc)->LocalAddr().String();
    if (!local.starts_with("0.0.0.0:")) return fail("listening on " + local);
    // The socket works: a datagram to itself over loopback comes back.
    sockaddr_in to{};
    socklen_t len = sizeof(to);
    getsockname((*pc)->NativeHandle(), reinterpret_cast<sockaddr*>(&to), &len);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char buf[4] = {};
    if (sendto((*pc)->NativeHandle(), "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), len) != 4 ||
        recv((*pc)->NativeHandle(), buf, sizeof(buf), 0) != 4 || std::memcmp(buf, "ping", 4) != 0) {
      return fail(std::string("loopback datagram: ") + std::strerror(errno));
    }
    (void)(*pc)->Close();  // teardown
  }
  // An explicit IPv6 request still fails.
  for (auto [network, address] : {std::pair{"udp6", ""}, std::pair{"udp", "[::]:0"}}) {
    if (BlockOn(rt.Worker(0), ListenPacket(Context::Background(), network, address, {})).ok()) {
      return fail(std::string(network) + " \"" + address + "\" succeeded without IPv6");
    }
  }
  return 0;
}

TEST(ListenPacket, WildcardFallsBackToIPv4WithoutIPv6) {
  // A fresh process: the filter must not reach this one, and a forked copy
  // of a process with running workers would have none.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(ListenWithoutIPv6()), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace core::dialer
