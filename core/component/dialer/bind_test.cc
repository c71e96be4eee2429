#include "core/component/dialer/bind.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "core/component/dialer/dialer.h"
#include "core/component/iface/iface.h"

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
    if (e && e.Message().find("not permitted") != std::string::npos) {
      GTEST_SKIP() << "binding a socket to an interface needs CAP_NET_RAW: " << e.Message();
    }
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
  if (e && e.Message().find("not permitted") != std::string::npos) {
    GTEST_SKIP() << "SO_MARK needs CAP_NET_ADMIN: " << e.Message();
  }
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
    (*pc)->Close();
  }
  EXPECT_FALSE(BlockOn(ListenPacket(Context::Background(), "udp", "example.com:0", {})).ok());
}

}  // namespace
}  // namespace core::dialer
