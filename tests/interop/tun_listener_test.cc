// The TUN listener against the real kernel, in network namespaces each test
// makes (needs root): what New refuses leaves nothing behind, and DNS sent
// by the namespace's programs (dig, our own sockets) to the hijacked
// addresses is answered by the core's local DNS server while the rest
// reaches the tunnel's queues.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/component/resolver/resolver.h"
#include "core/component/tun/stack.h"
#include "core/dns/msg.h"
#include "core/dns/server.h"
#include "core/listener/sing_tun/server.h"
#include "core/testing/log_lines.h"
#include "core/testing/netns.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/wait.h"

namespace core::listener::sing_tun {
namespace {

using namespace std::chrono_literals;

// RunChildTests gets this variable name from the parent test and IsChild looks it up in the child,
// so both must use the same constant.
constexpr char kEnv[] = "QUORL_TUN_LISTENER_NAMESPACE_CHILD";

// Needs only one new network namespace. The child's name is built from the parent's:
// "HijacksDnsOfEveryFamily" runs TunListenerNamespaceChild.RunByHijacksDnsOfEveryFamily, so the
// two tests must be renamed together.
void RunChild(const std::string& test) {
  REQUIRE_PEER("ip", "iproute2");
  test::RunChildTests(CLONE_NEWNET, "TunListenerNamespaceChild.RunBy" + test, kEnv);
}

bool Child() { return test::IsChild(kEnv); }
// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the test body running. The argument must be a string literal, since it is joined to the
// text before it.
#define CHILD_ONLY(parent) \
  if (!Child()) GTEST_SKIP() << "runs only inside the namespace made by TunListenerInterop." parent

// Dereferences the parse result unchecked, so pass only literals known to be valid prefixes.
config::ListenPrefix P(std::string_view text) { return *config::ListenPrefix::Parse(text); }

bool LinkExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

// Our policy rules and the routes of our table, both families.
std::string RulesAndRoutes() {
  // The rule lists are not filtered, so the kernel's own rules appear too. Compare the result with
  // an earlier snapshot, not with an empty string.
  return test::RunCommand("ip -4 rule; ip -6 rule; ip -4 route show table 2022 2>/dev/null; "
                          "ip -6 route show table 2022 2>/dev/null")
      .out;
}

TEST(TunListenerInterop, RefusalsLeaveNothingOpen) { RunChild("RefusalsLeaveNothingOpen"); }
TEST(TunListenerNamespaceChild, RunByRefusalsLeaveNothingOpen) {
  CHILD_ONLY("RefusalsLeaveNothingOpen");
  // A new network namespace starts with its loopback down.
  ASSERT_EQ(test::RunCommand("ip link set lo up").exit_code, 0);
  // Taken once, before the first case: whatever one case left behind would also show in the next.
  const std::string before = RulesAndRoutes();
  struct Case {
    const char* name;
    void (*edit)(config::Tun&);
    std::string err;
  };
  // The lwip case takes its expected text from NewStack itself, so it checks that New passes the
  // stack's error on unchanged, whatever the wording.
  const Case cases[] = {
      // The device opened and its routes and rules made, then the stack refused.
      {"lwip", [](config::Tun& t) { t.Stack = constant::TUNStack::LWIP; },
       tun::NewStack("lwip", {}).error().Message()},
      // At once: no retry, no warning.
      {"file descriptor", [](config::Tun& t) { t.FileDescriptor = 3; }, "configure tun interface: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh configuration, so one case's edit cannot leak into the next.
    config::Tun t;
    t.Enable = true;
    t.AutoRoute = true;
    t.Inet4Address = {P("198.18.0.1/30")};
    t.Inet6Address = {P("fdfe:dcba:9876::1/126")};
    c.edit(t);
    test::LogLines logs;
    Result<std::unique_ptr<Listener>> l = BlockOn(New(t, nullptr, nullptr, {}));
    // Fatal, because the next line reads the error, which a successful result does not have.
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().Message(), c.err);
    EXPECT_FALSE(LinkExists(kDefaultDeviceName));
    EXPECT_EQ(RulesAndRoutes(), before);
    for (const std::string& line : logs.Take()) EXPECT_EQ(line.find("Start Tun interface timeout"), std::string::npos);
  }
}

// --- DNS hijack through the adapter ---

template <class T>
class Recorder final : public constant::QueueSender<T> {
 public:
  // Nothing is awaited while the lock is held. The recorder only keeps the item: it never answers
  // or closes it, so a program whose traffic lands here hears nothing back.
  Task<void> Send(T item) override {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    co_return;
  }
  // Returns a copy, so callers can index and iterate without the lock while Send goes on adding
  // items.
  std::vector<T> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<T> items_;
};

// The core's local DNS server for these tests: "big.test" has 200
// addresses, every other name 198.18.0.77.
struct FixedDns {
  FixedDns() {
    // The server is process-wide state that the listener's hijack consults; the destructor clears
    // it for whatever runs next.
    resolver::DefaultLocalServer.Store(
        dns::NewLocalServer([](dns::DNSContextPtr, resolver::MsgPtr r) -> Task<Result<resolver::MsgPtr>> {
          auto m = std::make_shared<dns::Msg>();
          m->SetReply(*r);
          const std::string name = r->Question.front().Name;
          // Names arrive here with their final dot, although Query is given "big.test" without
          // one.
          const int count = name == "big.test." ? 200 : 1;
          for (int i = 0; i < count; ++i) {
            const IPAddr ip = count == 1 ? IPAddr::V4(198, 18, 0, 77) : IPAddr::V4(10, 9, 0, static_cast<uint8_t>(i));
            m->Answer.push_back(dns::RR::NewA(name, 60, ip));
          }
          co_return m;
        }));
  }
  ~FixedDns() { resolver::DefaultLocalServer.Store(nullptr); }
};

// Owns a started listener and the two queues it delivers to. GoogleTest's fatal assertions cannot
// be used in a constructor, so a failed start leaves l null and each test must check it before
// use.
struct Running {
  std::shared_ptr<Recorder<constant::ConnContextPtr>> tcp = std::make_shared<Recorder<constant::ConnContextPtr>>();
  std::shared_ptr<Recorder<constant::PacketAdapterPtr>> udp = std::make_shared<Recorder<constant::PacketAdapterPtr>>();
  std::unique_ptr<Listener> l;

  explicit Running(config::Tun t) {
    Result<std::unique_ptr<Listener>> r = BlockOn(New(std::move(t), tcp, udp, {}));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    if (r.ok()) l = std::move(*r);
  }
  // The recorded connections and packets are released first, because the recorders would otherwise
  // still hold them while the listener closes.
  ~Running() {
    for (const auto& c : tcp->Items()) (void)c->Conn()->Close();  // the stack's tasks end
    for (const auto& p : udp->Items()) p->Drop();
    if (l) {
      EXPECT_FALSE(BlockOn(l->Close()));
    }
  }
};

// MTU stays unset here, which is why the listener's Config() is later expected to report 0.
config::Tun Adapter(std::vector<std::string> hijack) {
  config::Tun t;
  t.Enable = true;
  t.Stack = constant::TUNStack::System;
  t.AutoRoute = true;
  t.Inet4Address = {P("198.18.0.1/30")};
  t.Inet6Address = {P("fdfe:dcba:9876::1/126")};
  t.DNSHijack = std::move(hijack);
  return t;
}

sockaddr_storage SockAddr(const std::string& addrport, socklen_t* len) {
  const AddrPort ap = *AddrPort::Parse(addrport);
  // Zeroed, so the fields not set below, such as the IPv6 scope, are 0.
  sockaddr_storage ss{};
  if (ap.Addr().Is4()) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(ap.Port());
    const auto b = ap.Addr().As4();
    std::memcpy(&s4->sin_addr, b.data(), 4);
    *len = sizeof(sockaddr_in);
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(ap.Port());
    std::memcpy(&s6->sin6_addr, ap.Addr().Bytes().data(), 16);
    *len = sizeof(sockaddr_in6);
  }
  return ss;
}

// A socket of type to addrport with 3 s send and receive time-outs; -1 when
// it does not connect.
int Connect(int type, const std::string& addrport) {
  socklen_t len = 0;
  const sockaddr_storage ss = SockAddr(addrport, &len);
  const int fd = socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  timeval tv{3, 0};
  // Bounds each recv at 3 s; on Linux the send time-out below also bounds connect.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // For a datagram socket this sends nothing but fixes the peer: recv then accepts only datagrams
  // from that address and port. A hijacked answer must therefore appear to come from the server
  // that was asked.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<uint8_t> Query(const std::string& name, uint16_t id) {
  dns::Msg q;
  q.SetQuestion(name, dns::TypeA);
  q.Id = id;
  return *q.Pack();
}

// One datagram to addrport and its answer; empty when none came in 3 s.
std::vector<uint8_t> AskUdp(const std::string& addrport, std::span<const uint8_t> query) {
  const int fd = Connect(SOCK_DGRAM, addrport);
  if (fd < 0) return {};
  // Larger than any UDP payload, so recv cannot cut an answer short.
  std::vector<uint8_t> buf(65536);
  ssize_t n = -1;
  if (send(fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size())) n = recv(fd, buf.data(), buf.size(), 0);
  close(fd);
  // A time-out or error leaves n at -1, which becomes an empty result.
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, std::span<const uint8_t> b) {
  while (!b.empty()) {
    const ssize_t n = send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b = b.subspan(static_cast<size_t>(n));
  }
  return true;
}

// Fills the whole span, however TCP splits the bytes; false when the peer closes, on an error or
// after the socket's time-out.
bool RecvAll(int fd, std::span<uint8_t> b) {
  while (!b.empty()) {
    const ssize_t n = recv(fd, b.data(), b.size(), 0);
    if (n <= 0) return false;
    b = b.subspan(static_cast<size_t>(n));
  }
  return true;
}

// DNS over TCP puts a two-byte length, high byte first, before each message: 300 bytes give 0x01
// 0x2c.
std::vector<uint8_t> Framed(std::span<const uint8_t> msg) {
  std::vector<uint8_t> out{static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

// A message that does not parse is reported here and replaced by an empty one, so the caller can
// go on with its other checks.
dns::Msg Parsed(std::span<const uint8_t> b) {
  Result<dns::Msg> m = dns::Msg::Unpack(b);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().Message());
  return m.ok() ? *m : dns::Msg();
}

std::string Dig(const std::string& server, const std::string& name, bool tcp) {
  return test::RunCommand(fmt::format("dig +short +time=3 +tries=1 {} @{} A {}", tcp ? "+tcp" : "", server, name))
      .out;
}

TEST(TunListenerInterop, HijacksDnsOfEveryFamily) { RunChild("HijacksDnsOfEveryFamily"); }
TEST(TunListenerNamespaceChild, RunByHijacksDnsOfEveryFamily) {
  CHILD_ONLY("HijacksDnsOfEveryFamily");
  REQUIRE_PEER("dig", "bind9-dnsutils");
  ASSERT_EQ(test::RunCommand("ip link set lo up").exit_code, 0);
  // Declared before the listener and so destroyed after it: the DNS server stays in place until
  // the listener has closed.
  FixedDns local;
  Running tun(Adapter({"any:53", "tcp://any:53"}));
  ASSERT_TRUE(tun.l);
  EXPECT_EQ(tun.l->Config().Device, kDefaultDeviceName);
  EXPECT_EQ(tun.l->Config().MTU, 0u);  // as given; the adapter runs 9000
  EXPECT_EQ(tun.l->Address(), "Morvanex([198.18.0.1/30],[fdfe:dcba:9876::1/126]), mtu: 9000, auto route: true, "
                              "ip stack: System");

  // dig over UDP and TCP, to both families.
  for (const char* server : {"192.0.2.1", "2001:db8::1"}) {
    for (bool tcp : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", server, tcp ? "tcp" : "udp"));
      EXPECT_EQ(Dig(server, "example.test", tcp), "198.18.0.77\n");
    }
  }

  // Port 5353 is not DNS here: the datagram goes to the tunnel.
  const std::vector<uint8_t> q = Query("example.test", 0x5353);
  // The recorder never replies, so this call waits out the full 3 s receive time-out.
  EXPECT_TRUE(AskUdp("192.0.2.1:5353", q).empty());
  EXPECT_TRUE(test::WaitUntil([&] { return !tun.udp->Items().empty(); }, 5s));
  // EXPECT_TRUE does not stop the test, so this guards the index into a possibly empty vector.
  if (!tun.udp->Items().empty()) {
    const constant::Metadata& m = *tun.udp->Items()[0]->Metadata();
    EXPECT_EQ(m.Type, constant::Type::Tun);
    EXPECT_EQ(m.InName, "DEFAULT-TUN");
    EXPECT_EQ(m.DstIP.String(), "192.0.2.1");
    EXPECT_EQ(m.DstPort, 5353);
  }

  // A query header without a question: server failure without a question.
  dns::Msg header;
  header.Id = 99;
  const std::vector<uint8_t> bare = *header.Pack();
  // A DNS header alone is 12 bytes; its question count is zero.
  ASSERT_EQ(bare.size(), 12u);
  dns::Msg a = Parsed(AskUdp("192.0.2.1:53", bare));
  EXPECT_EQ(a.Id, 99);
  EXPECT_EQ(a.Rcode, dns::RcodeServerFailure);
  EXPECT_TRUE(a.Question.empty());

  // A large answer arrives whole in one datagram.
  const std::vector<uint8_t> big = AskUdp("192.0.2.1:53", Query("big.test", 7));
  // Even with each name compressed to a two-byte pointer, an A record takes 16 bytes: 200 of them,
  // a 12-byte header and a 14-byte question make 3226.
  EXPECT_GT(big.size(), 2048u);
  EXPECT_EQ(Parsed(big).Answer.size(), 200u);

  // Two queries back to back on one TCP connection: two answers in order.
  int fd = Connect(SOCK_STREAM, "192.0.2.1:53");
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> two = Framed(Query("one.test", 1));
  const std::vector<uint8_t> second = Framed(Query("two.test", 2));
  // Both frames go out in one buffer, so the server has to find the second message behind the
  // first in the same stream.
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_TRUE(SendAll(fd, two));
  for (uint16_t id : {1, 2}) {
    uint8_t head[2];
    ASSERT_TRUE(RecvAll(fd, head));
    // The shift binds tighter than the or: 0x01 and 0x2c give 256 + 44 = 300.
    std::vector<uint8_t> body(size_t{head[0]} << 8 | head[1]);
    ASSERT_TRUE(RecvAll(fd, body));
    EXPECT_EQ(Parsed(body).Id, id);
  }
  close(fd);

  // A frame announcing 20,000 bytes closes the connection without an answer.
  fd = Connect(SOCK_STREAM, "192.0.2.1:53");
  ASSERT_GE(fd, 0);
  // 0x4e20 is 20,000; only four bytes of the announced body follow.
  const uint8_t huge[] = {0x4e, 0x20, 0, 0, 0, 0};
  EXPECT_TRUE(SendAll(fd, huge));
  uint8_t one[1];
  EXPECT_LE(recv(fd, one, 1, 0), 0);
  close(fd);

  // DNS off: server failure.
  resolver::DefaultLocalServer.Store(nullptr);
  // q carries a question, which the failure must repeat, unlike the bare header above.
  a = Parsed(AskUdp("192.0.2.1:53", q));
  EXPECT_EQ(a.Rcode, dns::RcodeServerFailure);
  EXPECT_EQ(a.Question.size(), 1u);
}

TEST(TunListenerInterop, EmptyListHijacksTheAdapterAddressOnly) { RunChild("EmptyListHijacksTheAdapterAddressOnly"); }
TEST(TunListenerNamespaceChild, RunByEmptyListHijacksTheAdapterAddressOnly) {
  CHILD_ONLY("EmptyListHijacksTheAdapterAddressOnly");
  ASSERT_EQ(test::RunCommand("ip link set lo up").exit_code, 0);
  FixedDns local;
  Running tun(Adapter({}));
  ASSERT_TRUE(tun.l);
  const std::vector<uint8_t> q = Query("example.test", 3);
  dns::Msg a = Parsed(AskUdp("198.18.0.2:53", q));
  EXPECT_EQ(a.Id, 3);
  EXPECT_EQ(a.Answer.size(), 1u);
  EXPECT_TRUE(AskUdp("192.0.2.1:53", q).empty());
  EXPECT_TRUE(test::WaitUntil([&] { return !tun.udp->Items().empty(); }, 5s));
  if (!tun.udp->Items().empty()) {
    // Still port 53: without an "any" entry, DNS to other servers is ordinary traffic for the
    // tunnel.
    EXPECT_EQ(tun.udp->Items()[0]->Metadata()->DstPort, 53);
  }
}

}  // namespace
}  // namespace core::listener::sing_tun
