/*
 * Checks the lookup from a network name, local address and port to the process that owns the
 * socket, and the parsing of the find-process mode. The lookup tests open sockets in the test
 * process itself, read back the port the kernel chose with LocalPort, and expect the result to
 * name this very executable, as given by SelfPath. A socket must still be open when it is looked
 * up, so the Fd guards hold it while the test queries it.
 */
#include "core/component/process/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>

namespace core::process {
namespace {

// A socket of ours, closed at the end of the test.
struct Fd {
  // -1 means no socket: nothing is closed, and ConnectedClient may fill it in later.
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// /proc/self/exe links to the running binary, so the expected path needs no fixed name.
std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Returns the port in host byte order, and the bound address through addr when it is not null. Any
// family other than AF_INET is read as IPv6.
uint16_t LocalPort(int fd, IPAddr* addr = nullptr) {
  sockaddr_storage ss{};
  // In and out: getsockname reads the buffer size from it and writes the address size back.
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    if (addr) *addr = IPAddr::FromBytes(reinterpret_cast<uint8_t*>(&sin->sin_addr), 4);
    return ntohs(sin->sin_port);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (addr) *addr = IPAddr::FromBytes(sin6->sin6_addr.s6_addr, 16);
  return ntohs(sin6->sin6_port);
}

// A connected TCP pair on the loopback address of the family; returns the
// client socket.
int ConnectedClient(int family, Fd& listener, Fd& accepted) {
  // Zeroed, so the port is 0 and bind lets the kernel pick a free one; getsockname then overwrites
  // ss with the real port, which connect uses.
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_loopback;
    len = sizeof *sin6;
  }
  listener.fd = ::socket(family, SOCK_STREAM, 0);
  EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  EXPECT_EQ(::listen(listener.fd, 1), 0);
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // One thread can connect and then accept: the kernel completes the handshake for a listening
  // socket and queues the connection until accept takes it.
  int client = ::socket(family, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&ss), len), 0);
  accepted.fd = ::accept(listener.fd, nullptr, nullptr);
  return client;
}

TEST(FindProcessTest, FindsOwnTcpConnectionsBothFamilies) {
  for (int family : {AF_INET, AF_INET6}) {
    Fd listener(-1), accepted(-1);
    Fd client(ConnectedClient(family, listener, accepted));
    IPAddr addr;
    // The lookup key is the client's own end; the accepted socket has the listener's port instead.
    uint16_t port = LocalPort(client.fd, &addr);
    auto info = findProcessName("tcp", addr, port);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->path, SelfPath());
    EXPECT_EQ(info->uid, ::getuid());
    EXPECT_EQ(ProcessName(info->path), std::filesystem::path(SelfPath()).filename().string());
    // The same lookup on the blocking pool.
    auto async = BlockOn(FindProcessNameAsync("tcp", addr, port));
    ASSERT_TRUE(async);
    EXPECT_EQ(async->path, info->path);
  }
}

// A listening socket holds its port too, but a TCP lookup must not report it.
TEST(FindProcessTest, ListenerIsNotAConnection) {
  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(listener.fd, 1), 0);
  auto r = findProcessName("tcp", IPAddr::V4(127, 0, 0, 1), LocalPort(listener.fd));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotFound));
  EXPECT_EQ(r.error().Message(), "process not found");
}

TEST(FindProcessTest, UdpWildcardSocketMatchesAnyLocalAddress) {
  Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  ASSERT_EQ(::bind(udp.fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);  // 0.0.0.0:random
  const uint16_t port = LocalPort(udp.fd);
  auto info = findProcessName("udp", IPAddr::V4(192, 0, 2, 7), port);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->path, SelfPath());
  // An IPv4-mapped source is searched among IPv6 sockets, where this IPv4
  // socket does not live.
  auto mapped = findProcessName("udp", *IPAddr::Parse("::ffff:192.0.2.7"), port);
  EXPECT_TRUE(mapped.error().Is(ErrNotFound));
}

TEST(FindProcessTest, UdpIPv6AndUnownedPort) {
  Fd udp(::socket(AF_INET6, SOCK_DGRAM, 0));
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(udp.fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6), 0);
  const uint16_t port = LocalPort(udp.fd);
  auto info = findProcessName("udp", *IPAddr::Parse("::1"), port);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->path, SelfPath());
  udp.~Fd();
  udp.fd = -1;
  // The query that succeeded above finds nothing once the socket is closed.
  EXPECT_TRUE(findProcessName("udp", *IPAddr::Parse("::1"), port).error().Is(ErrNotFound));
  // An unknown network is a different error from a missing process.
  EXPECT_TRUE(findProcessName("sctp", IPAddr::V4(1, 2, 3, 4), 1).error().Is(ErrInvalidNetwork));
}

TEST(FindProcessModeTest, TextsAndDecoding) {
  struct Case {
    std::string in, mode;
    bool ok;
  } cases[] = {{"always", "always", true}, {"Always", "always", true}, {"STRICT", "strict", true},
               {"off", "off", true},       {"sometimes", "", false},    {"", "", false}};
  for (const auto& c : cases) {
    // A fresh mode for each case, so a failed Set is compared with the default and not with an
    // earlier value.
    FindProcessMode m;
    // Error converts to true on failure, hence !err means the text was accepted.
    Error err = m.Set(c.in);
    EXPECT_EQ(!err, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(m.String(), c.mode);
    } else {
      EXPECT_EQ(err.Message(), "invalid find process mode");
      EXPECT_EQ(m.String(), "strict");  // unchanged default
    }
  }
  FindProcessMode m;
  EXPECT_FALSE(m.UnmarshalYAML(YAML::Load("Off")));
  EXPECT_TRUE(m.Off());
  EXPECT_FALSE(m.UnmarshalJSON("\"ALWAYS\""));
  EXPECT_TRUE(m.Always());
  EXPECT_EQ(m.MarshalJSON(), "\"always\"");
  // A number is not a JSON string, so it is refused.
  EXPECT_TRUE(m.UnmarshalJSON("3"));
}

}  // namespace
}  // namespace core::process
