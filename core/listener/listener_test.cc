#include "core/listener/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "core/common/observable/observable.h"
#include "core/common/task_group.h"
#include "core/listener/parse.h"
#include "core/log/log.h"
#include "core/testing/peer.h"
#include "core/testing/wait.h"

namespace core::listener {
namespace {

using constant::InboundListener;
using Listeners = std::map<std::string, std::shared_ptr<InboundListener>>;

// Lines published while it lives.
class LogLines {
 public:
  LogLines() : sub_(*log::LogStream().Subscribe()) {}
  ~LogLines() { log::LogStream().UnSubscribe(sub_); }
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    while (auto e = sub_->TryNext()) {
      if (e->LogLevel >= log::LogLevel::Info) out.push_back(e->Payload);
    }
    return out;
  }

 private:
  observable::Subscription<log::Event> sub_;
};

// Keeps what the listeners hand over; nothing here is routed.
template <class T>
class HoldQueue final : public constant::QueueSender<T> {
 public:
  Task<void> Send(T item) override {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    co_return;
  }

 private:
  std::mutex mu_;
  std::vector<T> items_;
};

int Socket(int type, const char* ip, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
  const bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
  *ss = {};
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    *len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip, &a->sin_addr);
    *len = sizeof(sockaddr_in);
  }
  return ::socket(v6 ? AF_INET6 : AF_INET, type, 0);
}

// A TCP client gets in (and leaves at once).
bool Accepts(uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_storage ss;
  socklen_t len;
  const int fd = Socket(SOCK_STREAM, ip, port, &ss, &len);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

// Nothing listens or is bound there any more (address reuse lets a bind pass
// over connections still in TIME_WAIT, not over a listener).
bool Free(int type, uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_storage ss;
  socklen_t len;
  const int fd = Socket(type, ip, port, &ss, &len);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

// Holds a UDP port on 127.0.0.1 while it lives.
class UdpHolder {
 public:
  explicit UdpHolder(uint16_t port) {
    sockaddr_storage ss;
    socklen_t len;
    fd_ = Socket(SOCK_DGRAM, "127.0.0.1", port, &ss, &len);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
  }
  ~UdpHolder() { ::close(fd_); }

 private:
  int fd_;
};

std::shared_ptr<InboundListener> Parse(const std::string& yaml) {
  Result<cfg::Value> v = cfg::FromYAML(YAML::Load(yaml));
  EXPECT_TRUE(v.ok());
  Result<std::shared_ptr<InboundListener>> l = ParseListener(v->AsMap());
  EXPECT_TRUE(l.ok()) << yaml;
  return l.ok() ? *l : nullptr;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tasks_before_ = ProcessTasks().Size();
    SetAllowLan(false);
    SetBindAddress("*");
  }
  void TearDown() override {
    BlockOn(CloseListener());
    Task<void> patch = PatchInboundListeners({}, tcp_, udp_, nullptr, true);
    BlockOn(std::move(patch));
    SetAllowLan(false);
    SetBindAddress("*");
    // The accepted connections' handlers are process tasks: they end before
    // the test program does.
    EXPECT_TRUE(test::WaitUntil([&] { return ProcessTasks().Size() <= tasks_before_; }));
  }
  Task<void> Mixed(int port) { return ReCreateMixed(port, tcp_, udp_); }
  Task<void> Socks(int port) { return ReCreateSocks(port, tcp_, udp_); }
  Task<void> HTTP(int port) { return ReCreateHTTP(port, tcp_); }
  Task<void> Patch(Listeners l) { return PatchInboundListeners(std::move(l), tcp_, udp_, nullptr, true); }

  constant::TCPQueue tcp_ = std::make_shared<HoldQueue<constant::ConnContextPtr>>();
  constant::UDPQueue udp_ = std::make_shared<HoldQueue<constant::PacketAdapterPtr>>();
  LogLines logs_;
  size_t tasks_before_ = 0;
};

TEST(RegistryAddress, GenAddrAndPortIsZero) {
  struct Case {
    std::string host;
    int port;
    bool allowLan;
    std::string addr;
    bool zero;
  } cases[] = {
      {"192.168.1.2", 7890, false, "127.0.0.1:7890", false},
      {"192.168.1.2", 7890, true, "192.168.1.2:7890", false},
      {"*", 7890, true, ":7890", false},
      {"*", 0, true, ":0", true},
      {"*", 0, false, "127.0.0.1:0", true},
      // An IPv6 bind address is joined in brackets, so it still splits.
      {"::1", 7890, true, "[::1]:7890", false},
      {"fe80::1%eth0", 1, true, "[fe80::1%eth0]:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(genAddr(c.host, c.port, c.allowLan), c.addr);
    EXPECT_EQ(portIsZero(c.addr), c.zero);
  }
  for (const char* addr : {"", "1.2.3.4", "::1:80", "host:"}) EXPECT_TRUE(portIsZero(addr)) << addr;
}

// For each port kind: an unchanged port keeps the running listener (no new
// line, same address), a changed one replaces it and frees the old port, port
// 0 closes it silently.
TEST_F(RegistryTest, PortListenersKeptReplacedAndClosed) {
  struct Kind {
    std::string listening;
    std::function<Task<void>(int)> recreate;
    std::string PortAddresses::*addr;
    bool udp;
  } kinds[] = {
      {"HTTP proxy listening at: ", [this](int p) { return HTTP(p); }, &PortAddresses::HTTP, false},
      {"SOCKS proxy listening at: ", [this](int p) { return Socks(p); }, &PortAddresses::Socks, true},
      {"Mixed(http+socks) proxy listening at: ", [this](int p) { return Mixed(p); }, &PortAddresses::Mixed, true},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.listening);
    const uint16_t p1 = test::FreeUdpTcpPort();
    BlockOn(k.recreate(p1));
    const std::string a1 = "127.0.0.1:" + std::to_string(p1);
    EXPECT_EQ(logs_.Take(), std::vector<std::string>{k.listening + a1});
    EXPECT_TRUE(Accepts(p1));

    BlockOn(k.recreate(p1));
    EXPECT_TRUE(logs_.Take().empty());
    EXPECT_EQ(BlockOn(PortListenerAddresses()).*k.addr, a1);
    EXPECT_TRUE(Accepts(p1));

    const uint16_t p2 = test::FreeUdpTcpPort();
    BlockOn(k.recreate(p2));
    EXPECT_EQ(logs_.Take(), std::vector<std::string>{k.listening + "127.0.0.1:" + std::to_string(p2)});
    EXPECT_TRUE(Accepts(p2));
    EXPECT_TRUE(Free(SOCK_STREAM, p1));
    EXPECT_TRUE(Free(SOCK_DGRAM, p1));

    BlockOn(k.recreate(0));
    EXPECT_TRUE(logs_.Take().empty());
    EXPECT_EQ(BlockOn(PortListenerAddresses()).*k.addr, "");
    EXPECT_TRUE(Free(SOCK_STREAM, p2));
    if (k.udp) {
      EXPECT_TRUE(Free(SOCK_DGRAM, p2));
    }
  }
}

// The ss-config URL: one line per address (TCP, then UDP); the same text
// again keeps the server; another replaces it; an empty text closes it.
TEST_F(RegistryTest, ShadowsocksFromURL) {
  const uint16_t p1 = test::FreeUdpTcpPort();
  const std::string a1 = "127.0.0.1:" + std::to_string(p1);
  BlockOn(ReCreateShadowSocks("ss://aes-128-gcm:secret@" + a1, tcp_, udp_));
  EXPECT_EQ(logs_.Take(), (std::vector<std::string>{"ShadowSocks proxy listening at: " + a1,
                                                   "ShadowSocks proxy listening at: " + a1}));
  EXPECT_TRUE(Accepts(p1));
  EXPECT_FALSE(Free(SOCK_DGRAM, p1));

  BlockOn(ReCreateShadowSocks("ss://aes-128-gcm:secret@" + a1, tcp_, udp_));
  EXPECT_TRUE(logs_.Take().empty());

  const uint16_t p2 = test::FreeUdpTcpPort();
  const std::string a2 = "127.0.0.1:" + std::to_string(p2);
  BlockOn(ReCreateShadowSocks("ss://rc4-md5:secret@" + a2, tcp_, udp_));
  EXPECT_EQ(logs_.Take(), (std::vector<std::string>{"ShadowSocks proxy listening at: " + a2,
                                                   "ShadowSocks proxy listening at: " + a2}));
  EXPECT_TRUE(Free(SOCK_STREAM, p1));
  EXPECT_TRUE(Free(SOCK_DGRAM, p1));

  BlockOn(ReCreateShadowSocks("", tcp_, udp_));
  EXPECT_TRUE(logs_.Take().empty());
  EXPECT_TRUE(Free(SOCK_STREAM, p2));
  EXPECT_TRUE(Free(SOCK_DGRAM, p2));

  // A text that is no URL starts nothing and says nothing.
  BlockOn(ReCreateShadowSocks("::not a url", tcp_, udp_));
  EXPECT_TRUE(logs_.Take().empty());
}

TEST_F(RegistryTest, BindSettingsAndCloseListener) {
  const uint16_t hp = test::FreeTcpPort(), sp = test::FreeUdpTcpPort(), mp = test::FreeUdpTcpPort();
  BlockOn(HTTP(hp));
  BlockOn(Socks(sp));
  BlockOn(Mixed(mp));
  EXPECT_EQ(logs_.Take().size(), 3u);

  // allow-lan on with an IPv6 bind address: a new listener on [::1].
  SetAllowLan(true);
  SetBindAddress("::1");
  BlockOn(HTTP(hp));
  EXPECT_EQ(logs_.Take(), std::vector<std::string>{"HTTP proxy listening at: [::1]:" + std::to_string(hp)});
  EXPECT_TRUE(Accepts(hp, "::1"));
  EXPECT_FALSE(Accepts(hp, "127.0.0.1"));

  BlockOn(CloseListener());
  EXPECT_TRUE(logs_.Take().empty());
  EXPECT_TRUE(Free(SOCK_STREAM, hp, "::1"));
  for (uint16_t p : {sp, mp}) {
    EXPECT_TRUE(Free(SOCK_STREAM, p));
    EXPECT_TRUE(Free(SOCK_DGRAM, p));
  }
  PortAddresses none = BlockOn(PortListenerAddresses());
  EXPECT_EQ(none.HTTP + none.Socks + none.SocksUDP + none.Mixed + none.MixedUDP, "");

  // Empty slots: the same settings start them again.
  SetAllowLan(false);
  BlockOn(Mixed(mp));
  EXPECT_TRUE(Accepts(mp));
}

// SOCKS and mixed: a UDP port that cannot be had leaves neither half running
// and gives one error line; the next apply tries both again.
TEST_F(RegistryTest, UdpFailureClosesTheTcpHalf) {
  const uint16_t p = test::FreeUdpTcpPort();
  {
    UdpHolder taken(p);
    BlockOn(Mixed(p));
    std::vector<std::string> lines = logs_.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Start Mixed(http+socks) server error: ", 0), 0u) << lines[0];
    EXPECT_TRUE(Free(SOCK_STREAM, p));
    EXPECT_EQ(BlockOn(PortListenerAddresses()).Mixed, "");
  }
  BlockOn(Mixed(p));
  EXPECT_EQ(logs_.Take(), std::vector<std::string>{"Mixed(http+socks) proxy listening at: 127.0.0.1:" +
                                                   std::to_string(p)});
}

TEST_F(RegistryTest, NamedListeners) {
  const uint16_t pa = test::FreeTcpPort(), pb = test::FreeTcpPort();
  const std::string a = "{type: mixed, name: a, listen: 127.0.0.1, udp: false, port: " + std::to_string(pa) + "}";
  const std::string b = "{type: http, name: b, listen: 127.0.0.1, port: " + std::to_string(pb) + "}";
  BlockOn(Patch({{"a", Parse(a)}, {"b", Parse(b)}}));
  std::vector<std::string> lines = logs_.Take();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"HTTP[b] proxy listening at: 127.0.0.1:" + std::to_string(pb),
                                             "Mixed(http+socks)[a] proxy listening at: 127.0.0.1:" +
                                                 std::to_string(pa)}));
  const Listeners first = BlockOn(InboundListeners());
  EXPECT_TRUE(Accepts(pa));
  EXPECT_TRUE(Free(SOCK_DGRAM, pa));  // udp off: no relay

  // Equal entries keep the running listeners.
  BlockOn(Patch({{"a", Parse(a)}, {"b", Parse(b)}}));
  EXPECT_TRUE(logs_.Take().empty());
  EXPECT_EQ(BlockOn(InboundListeners()), first);

  // a changes, b is gone, c cannot listen (its UDP port is taken), t is a
  // kind this build cannot run.
  const uint16_t pa2 = test::FreeTcpPort(), pc = test::FreeUdpTcpPort();
  const std::string c = "{type: socks, name: c, listen: 127.0.0.1, port: " + std::to_string(pc) + "}";
  {
    UdpHolder taken(pc);
    BlockOn(Patch({{"a", Parse("{type: mixed, name: a, listen: 127.0.0.1, port: " + std::to_string(pa2) + "}")},
                   {"c", Parse(c)},
                   {"t", Parse("{type: tun, name: t, dns-hijack: [no-port]}")}}));
    lines = logs_.Take();
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("Listener c listen err: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("Listener t listen err: parse dns-hijack url error: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "Mixed(http+socks)[a] proxy listening at: 127.0.0.1:" + std::to_string(pa2));
    Listeners now = BlockOn(InboundListeners());
    EXPECT_EQ(now.size(), 1u);
    EXPECT_NE(now["a"], first.at("a"));
    EXPECT_TRUE(Free(SOCK_STREAM, pa));
    EXPECT_TRUE(Free(SOCK_STREAM, pb));
    EXPECT_TRUE(Free(SOCK_STREAM, pc));  // c's TCP half was closed again
    EXPECT_FALSE(Free(SOCK_DGRAM, pa2));  // a's UDP relay runs now
  }
  // The failed one is tried again with the same configuration.
  BlockOn(Patch({{"a", BlockOn(InboundListeners())["a"]}, {"c", Parse(c)}}));
  EXPECT_EQ(logs_.Take(), std::vector<std::string>{"SOCKS[c] proxy listening at: 127.0.0.1:" + std::to_string(pc)});
  EXPECT_TRUE(Accepts(pc));

  BlockOn(Patch({}));
  EXPECT_TRUE(BlockOn(InboundListeners()).empty());
  EXPECT_TRUE(Free(SOCK_STREAM, pa2));
  EXPECT_TRUE(Free(SOCK_DGRAM, pa2));
  EXPECT_TRUE(Free(SOCK_STREAM, pc));
}

// Listeners that were asked for and did not start are named by their error
// lines until they are applied again.
TEST_F(RegistryTest, StartErrorsNameWhatDidNotStart) {
  const uint16_t busy = test::FreeTcpPort();
  sockaddr_storage ss;
  socklen_t len;
  const int holder = Socket(SOCK_STREAM, "127.0.0.1", busy, &ss, &len);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  // Other tests' kinds may have left lines of their own.
  const size_t before = StartErrors().size();
  BlockOn(HTTP(70000));
  BlockOn(Mixed(-1));
  BlockOn(Socks(busy));
  BlockOn(Patch({{"n", Parse("{type: http, name: n, listen: 127.0.0.1, port: " + std::to_string(busy) + "}")}}));
  std::vector<std::string> logged = logs_.Take();
  std::vector<std::string> failed = StartErrors();
  ASSERT_EQ(failed.size(), before + 4) << ::testing::PrintToString(logged);
  const char* prefixes[] = {"Start HTTP server error: ", "Start Mixed(http+socks) server error: ",
                            "Start SOCKS server error: ", "Listener n listen err: "};
  for (const char* prefix : prefixes) {
    SCOPED_TRACE(prefix);
    auto has = [&](const std::vector<std::string>& lines) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    };
    EXPECT_TRUE(has(failed)) << ::testing::PrintToString(failed);
    EXPECT_TRUE(has(logged)) << ::testing::PrintToString(logged);  // the same lines were logged
  }
  for (const std::string& line : failed) {
    EXPECT_NE(std::find(logged.begin(), logged.end(), line), logged.end()) << line;
  }

  // Applied again: given up (port 0), started, dropped; SOCKS still fails.
  BlockOn(HTTP(0));
  BlockOn(Mixed(test::FreeUdpTcpPort()));
  BlockOn(Patch({}));
  BlockOn(Socks(busy));
  failed = StartErrors();
  ASSERT_EQ(failed.size(), before + 1) << ::testing::PrintToString(failed);
  EXPECT_EQ(std::count_if(failed.begin(), failed.end(),
                          [](const std::string& l) { return l.starts_with("Start SOCKS server error: "); }),
            1);
  ::close(holder);
  BlockOn(Socks(0));
  EXPECT_EQ(StartErrors().size(), before);
}

TEST_F(RegistryTest, UnavailableKindsLogTheirStartError) {
  struct Case {
    std::function<Task<void>()> op;
    std::vector<std::string> lines;
  } cases[] = {
      {[] { return ReCreateShadowSocks("ss://x", nullptr, nullptr); },
       {"Start ShadowSocks server error: cipher not supported"}},
      {[] { return ReCreateAutoRedir({"eth0"}, nullptr, nullptr); },
       {"Start auto redirect server error: system not supported"}},
      // Nothing wanted: nothing said.
      {[] { return ReCreateRedir(0, nullptr, nullptr, nullptr); }, {}},
      {[] { return ReCreateShadowSocks("", nullptr, nullptr); }, {}},
      {[] { return ReCreateTuic({}, nullptr, nullptr); }, {}},
      {[] { return ReCreateAutoRedir({}, nullptr, nullptr); }, {}},
      {[] { return ReCreateRedirToTun({"eth0"}); }, {}},  // the TUN listener is off
      {[] { return PatchTunnel({}, nullptr, nullptr); }, {}},
  };
  for (const Case& c : cases) {
    BlockOn(c.op());
    EXPECT_EQ(logs_.Take(), c.lines);
  }
}

// The VMess slot: kept while the URL gives the same record, replaced when it
// changes, closed by an empty text or one that is not a URL.
TEST_F(RegistryTest, VmessSlotFollowsItsURL) {
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const uint16_t p1 = test::FreeTcpPort(), p2 = test::FreeTcpPort();
  const std::string at1 = "127.0.0.1:" + std::to_string(p1), at2 = "127.0.0.1:" + std::to_string(p2);
  auto vmess = [&](std::string text) { BlockOn(ReCreateVmess(std::move(text), tcp_, udp_)); };
  auto listening = [](uint16_t port) { return test::AcceptsTcp(port); };
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    bool on1, on2;
  } cases[] = {
      {"vmess://alice:" + uuid + "@" + at1, {"Vmess proxy listening at: " + at1}, true, false},
      {"vmess://alice:" + uuid + "@" + at1, {}, true, false},  // the same record: kept
      {"vmess://bob:" + uuid + "@" + at1, {"Vmess proxy listening at: " + at1}, true, false},
      {"vmess://bob:" + uuid + "@" + at2, {"Vmess proxy listening at: " + at2}, false, true},
      {"vmess://carol:not-a-uuid@" + at1,
       {"Start Vmess server error: vmess: user carol: uuid: invalid UUID text \"not-a-uuid\""}, false, false},
      {"vmess://bob:" + uuid + "@" + at2, {"Vmess proxy listening at: " + at2}, false, true},
      {"%%", {}, false, false},  // not a URL: closed without a word
      {"vmess://bob:" + uuid + "@" + at2, {"Vmess proxy listening at: " + at2}, false, true},
      {"", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vmess(c.text);
    EXPECT_EQ(logs_.Take(), c.lines);
    EXPECT_EQ(listening(p1), c.on1);
    EXPECT_EQ(listening(p2), c.on2);
  }
}

// Whether a UDP socket is bound to 127.0.0.1:port.
bool UdpBound(uint16_t port) {
  sockaddr_storage ss;
  socklen_t len;
  const int fd = Socket(SOCK_DGRAM, "127.0.0.1", port, &ss, &len);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// The TUIC slot is kept only while the record's text equals the running
// server's, which holds cwnd and the relay size as in use: a record with
// cwnd 0 restarts it on every apply, one with the values in use keeps it.
TEST_F(RegistryTest, TuicSlotKeptOnlyForTheRecordInUse) {
  const uint16_t p1 = test::FreeUdpPort(), p2 = test::FreeUdpPort();
  const std::string at1 = "127.0.0.1:" + std::to_string(p1), at2 = "127.0.0.1:" + std::to_string(p2);
  auto record = [](std::string listen, int64_t cwnd, int64_t size) {
    config::TuicServer c;
    c.Enable = true;
    c.Listen = std::move(listen);
    c.Users = {{"b831381d-6324-4d53-ad4f-8cda48b30811", "pw"}};  // no certificate: a fresh self-signed one
    c.MaxIdleTime = 15000;
    c.AuthenticationTimeout = 1000;
    c.ALPN = {"h3"};
    c.MaxUdpRelayPacketSize = size;
    c.CWND = cwnd;
    return c;
  };
  config::TuicServer badCert = record(at1, 32, 1371);
  badCert.Certificate = badCert.PrivateKey = "missing.pem";
  struct Case {
    const char* name;
    config::TuicServer rec;
    std::vector<std::string> lines;
    bool on1, on2;
  } cases[] = {
      {"started", record(at1, 0, 1500), {"Tuic proxy listening at: " + at1}, true, false},
      {"cwnd 0 again: restarted", record(at1, 0, 1500), {"Tuic proxy listening at: " + at1}, true, false},
      {"the values in use: kept", record(at1, 32, 1371), {}, true, false},
      {"moved", record(at2, 32, 1371), {"Tuic proxy listening at: " + at2}, false, true},
      {"certificate missing",
       badCert,
       {"Start Tuic server error: parse certificate failed, maybe format error:tls: failed to find any PEM data in "
        "certificate input, or path error: open missing.pem: No such file or directory"},
       false, false},
      {"back", record(at2, 32, 1371), {"Tuic proxy listening at: " + at2}, false, true},
      {"disabled", config::TuicServer{}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockOn(ReCreateTuic(c.rec, tcp_, udp_));
    EXPECT_EQ(logs_.Take(), c.lines);
    EXPECT_EQ(UdpBound(p1), c.on1);
    EXPECT_EQ(UdpBound(p2), c.on2);
  }
}

// A TCP client gets in and the listener closes the connection at once (the
// client reads EOF without having sent anything).
bool AcceptedAndClosed(uint16_t port) {
  sockaddr_storage ss;
  socklen_t len;
  const int fd = Socket(SOCK_STREAM, "127.0.0.1", port, &ss, &len);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  char c;
  ok = ok && ::recv(fd, &c, 1, 0) == 0;
  ::close(fd);
  return ok;
}

// The redirect port listens and closes what it accepts; its UDP side fails,
// which is reported after the info line and kept while the port is. The
// transparent-proxy port never starts: the bind failure when the address is
// taken, else "not supported on current platform"; nothing stays open.
TEST_F(RegistryTest, RedirectAndTransparentProxyPorts) {
  const uint16_t p = test::FreeUdpTcpPort();
  const std::string at = "127.0.0.1:" + std::to_string(p);
  BlockOn(ReCreateRedir(p, tcp_, udp_, nullptr));
  EXPECT_EQ(logs_.Take(), (std::vector<std::string>{
                              "Failed to start Redir UDP Listener: not supported on current platform",
                              "Redirect proxy listening at: " + at,
                              "Start Redir server error: not supported on current platform",
                          }));
  EXPECT_TRUE(AcceptedAndClosed(p));
  EXPECT_TRUE(AcceptedAndClosed(p));
  EXPECT_FALSE(test::HoldsPort(true, p));
  auto failed = [](const std::string& prefix) {
    std::vector<std::string> lines = StartErrors();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  BlockOn(ReCreateRedir(p, tcp_, udp_, nullptr));  // kept, error line and all
  EXPECT_TRUE(logs_.Take().empty());
  EXPECT_EQ(failed("Start Redir server error: "), 1);
  EXPECT_TRUE(AcceptedAndClosed(p));
  BlockOn(ReCreateRedir(0, tcp_, udp_, nullptr));
  EXPECT_TRUE(logs_.Take().empty());
  EXPECT_EQ(failed("Start Redir server error: "), 0);
  EXPECT_FALSE(test::HoldsPort(false, p));

  BlockOn(ReCreateTProxy(p, tcp_, udp_, nullptr));
  EXPECT_EQ(logs_.Take(), std::vector<std::string>{"Start TProxy server error: not supported on current platform"});
  EXPECT_FALSE(test::HoldsPort(false, p));
  EXPECT_FALSE(test::HoldsPort(true, p));

  // An address in use (held here, on a port the kernel picks): the bind
  // failure, for both kinds, and nothing of theirs stays open.
  sockaddr_storage ss;
  socklen_t len;
  const int holder = Socket(SOCK_STREAM, "127.0.0.1", 0, &ss, &len);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  const uint16_t held = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  BlockOn(ReCreateTProxy(held, tcp_, udp_, nullptr));
  BlockOn(ReCreateRedir(held, tcp_, udp_, nullptr));
  std::vector<std::string> lines = logs_.Take();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("Start TProxy server error: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Start Redir server error: ")) << lines[1];
  for (const std::string& l : lines) {
    EXPECT_NE(l.find("in use"), std::string::npos) << l;
    EXPECT_EQ(l.find("not supported"), std::string::npos) << l;
  }
  ::close(holder);
  EXPECT_FALSE(test::HoldsPort(false, held));
  EXPECT_FALSE(test::HoldsPort(true, held));
  BlockOn(ReCreateTProxy(0, tcp_, udp_, nullptr));
  BlockOn(ReCreateRedir(0, tcp_, udp_, nullptr));
  EXPECT_TRUE(logs_.Take().empty());
}

// Fixed-target forwarders, one per network of an entry, keyed by address,
// target and proxy: unchanged ones keep running, a network dropped from an
// entry closes only its forwarder, a failed start is logged and retried.
TEST_F(RegistryTest, PatchTunnelStartsAndStopsForwarders) {
  const uint16_t p = test::FreeUdpTcpPort(), q = test::FreeUdpTcpPort();
  const std::string ap = "127.0.0.1:" + std::to_string(p), aq = "127.0.0.1:" + std::to_string(q);
  const config::Tunnel both{{"tcp", "udp"}, ap, "b.test:2", "grp/1"};
  BlockOn(PatchTunnel({both}, tcp_, udp_));
  EXPECT_EQ(logs_.Take(), (std::vector<std::string>{"Tunnel(tcp/b.test:2) proxy grp/1 listening at: " + ap,
                                                    "Tunnel(udp/b.test:2) proxy grp/1 listening at: " + ap}));
  EXPECT_TRUE(Accepts(p));
  EXPECT_TRUE(test::HoldsPort(true, p));
  BlockOn(PatchTunnel({both}, tcp_, udp_));
  EXPECT_TRUE(logs_.Take().empty());

  const config::Tunnel tcpOnly{{"tcp"}, ap, "b.test:2", "grp/1"};
  const config::Tunnel other{{"udp"}, aq, "c.test:3", ""};
  BlockOn(PatchTunnel({tcpOnly, other}, tcp_, udp_));
  EXPECT_EQ(logs_.Take(), std::vector<std::string>{"Tunnel(udp/c.test:3) proxy  listening at: " + aq});
  EXPECT_FALSE(test::HoldsPort(true, p));
  EXPECT_TRUE(Accepts(p));
  EXPECT_TRUE(test::HoldsPort(true, q));

  // A refused target: logged, kept as a start error, port left free, and
  // tried again by the next patch.
  const uint16_t r = test::FreeTcpPort();
  const config::Tunnel bad{{"tcp"}, "127.0.0.1:" + std::to_string(r), "bad", ""};
  for (int i = 0; i < 2; ++i) {
    BlockOn(PatchTunnel({tcpOnly, other, bad}, tcp_, udp_));
    EXPECT_EQ(logs_.Take(), std::vector<std::string>{"Start tunnel bad error: invalid target address bad"});
    std::vector<std::string> failed = StartErrors();
    EXPECT_EQ(std::count(failed.begin(), failed.end(), "Start tunnel bad error: invalid target address bad"), 1);
    EXPECT_FALSE(test::HoldsPort(false, r));
  }

  BlockOn(PatchTunnel({}, tcp_, udp_));
  EXPECT_TRUE(logs_.Take().empty());
  for (uint16_t port : {p, q}) {
    EXPECT_FALSE(test::HoldsPort(false, port));
    EXPECT_FALSE(test::HoldsPort(true, port));
  }
  std::vector<std::string> failed = StartErrors();
  EXPECT_EQ(std::count_if(failed.begin(), failed.end(), [](const std::string& l) { return l.starts_with("Start tunnel"); }),
            0);
}

// Named redir, tproxy and tunnel inbounds: the redirect port runs, the
// transparent proxy fails, a tunnel starts one forwarder per known network
// (warning once for another), an empty network list starts nothing, and a
// tunnel whose UDP forwarder cannot start stops its TCP one again.
TEST_F(RegistryTest, NamedRedirTProxyAndTunnel) {
  const uint16_t pr = test::FreeTcpPort(), pt = test::FreeUdpTcpPort(), pn = test::FreeTcpPort();
  const uint16_t pu = test::FreeUdpTcpPort(), pv = test::FreeUdpTcpPort();
  auto entry = [](const std::string& body, uint16_t port) {
    return Parse("{listen: 127.0.0.1, port: " + std::to_string(port) + ", " + body + "}");
  };
  UdpHolder taken(pu);
  BlockOn(Patch({
      {"r", entry("type: redir, name: r", pr)},
      {"t", entry("type: tproxy, name: t", pt)},
      {"n", entry("type: tunnel, name: n, network: [tcp, quic], target: 'a.test:1'", pn)},
      {"e", entry("type: tunnel, name: e, network: [], target: 'a.test:1'", 0)},
      {"u", entry("type: tunnel, name: u, network: [tcp, udp], target: 'a.test:1'", pu)},
      {"v", entry("type: tunnel, name: v, network: [tcp, udp], target: 'a.test:1', proxy: p", pv)},
  }));
  std::vector<std::string> lines = logs_.Take();
  std::sort(lines.begin(), lines.end());
  const std::string at = "127.0.0.1:";
  ASSERT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Listener t listen err: not supported on current platform");
  EXPECT_TRUE(lines[1].starts_with("Listener u listen err: ")) << lines[1];
  EXPECT_NE(lines[1].find("in use"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "Redir[r] proxy listening at: " + at + std::to_string(pr));
  EXPECT_EQ(lines[3], "Tunnel[n](tcp/a.test:1)proxy listening at: " + at + std::to_string(pn));
  EXPECT_TRUE(lines[4].starts_with("Tunnel[u](tcp/a.test:1)proxy listening at: ")) << lines[4];
  EXPECT_EQ(lines[5], "Tunnel[v](tcp/a.test:1)proxy listening at: " + at + std::to_string(pv));
  EXPECT_EQ(lines[6], "Tunnel[v](udp/a.test:1)proxy listening at: " + at + std::to_string(pv));
  EXPECT_EQ(lines[7], "unknown network type: quic, passed");

  Listeners now = BlockOn(InboundListeners());
  EXPECT_EQ(now.size(), 4u);
  EXPECT_EQ(now.count("t") + now.count("u"), 0u);
  EXPECT_EQ(now["e"]->Address(), "");
  EXPECT_EQ(now["n"]->Address(), at + std::to_string(pn));
  EXPECT_EQ(now["r"]->Address(), at + std::to_string(pr));
  EXPECT_TRUE(AcceptedAndClosed(pr));
  EXPECT_TRUE(Accepts(pn));
  EXPECT_FALSE(test::HoldsPort(true, pn));
  EXPECT_TRUE(Accepts(pv));
  EXPECT_TRUE(test::HoldsPort(true, pv));
  EXPECT_FALSE(test::HoldsPort(false, pu));  // u's TCP forwarder stopped again
  EXPECT_FALSE(test::HoldsPort(false, pt));
  EXPECT_FALSE(test::HoldsPort(true, pt));

  EXPECT_FALSE(BlockOn(now["r"]->Close()));
  EXPECT_FALSE(BlockOn(now["v"]->Close()));
  EXPECT_FALSE(test::HoldsPort(false, pv));
  EXPECT_FALSE(test::HoldsPort(true, pv));
  now.clear();
  BlockOn(Patch({}));
  EXPECT_TRUE(logs_.Take().empty());
  for (uint16_t port : {pr, pn}) EXPECT_FALSE(test::HoldsPort(false, port));
}

// TUN records: lists compare after the new record's lists are sorted; the
// stored record keeps the order it had when stored.
TEST_F(RegistryTest, TunChangeDetection) {
  config::Tun a;
  a.DNSHijack = {"b:53", "a:53"};
  a.IncludeUID = {3, 1};
  a.Inet4Address = {*config::ListenPrefix::Parse("10.0.0.2/8"), *config::ListenPrefix::Parse("10.0.0.1/8")};
  config::Tun b = a;
  b.MTU = 1400;

  config::Tun copy = a;
  EXPECT_TRUE(hasTunConfigChange(copy, b));  // a scalar differs: lists left as they are
  EXPECT_EQ(copy.DNSHijack, a.DNSHijack);
  EXPECT_TRUE(hasTunConfigChange(copy, a));  // same lists, stored unsorted: a change once
  EXPECT_EQ(copy.DNSHijack, (std::vector<std::string>{"a:53", "b:53"}));
  EXPECT_EQ(copy.IncludeUID, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(copy.Inet4Address[0].String(), "10.0.0.1/8");
  config::Tun again = a;
  EXPECT_FALSE(hasTunConfigChange(again, copy));  // only the order differs from a sorted record
  config::Tun fewer = a;
  fewer.DNSHijack.pop_back();
  EXPECT_TRUE(hasTunConfigChange(fewer, copy));

  // Through the registry: stored on every path; an enabled record that fails
  // to start (here before it opens anything: its hijack entries have no
  // address) is stored as not enabled, so it is tried again.
  BlockOn(ReCreateTun(b, nullptr, nullptr));
  BlockOn(ReCreateTun(a, nullptr, nullptr));
  EXPECT_EQ(BlockOn(GetTunConf()).DNSHijack, a.DNSHijack);  // unsorted
  BlockOn(ReCreateTun(a, nullptr, nullptr));
  EXPECT_EQ(BlockOn(GetTunConf()).DNSHijack, copy.DNSHijack);  // sorted
  EXPECT_TRUE(logs_.Take().empty());

  config::Tun on = a;
  on.Enable = true;
  for (int i = 0; i < 2; ++i) {
    BlockOn(ReCreateTun(on, nullptr, nullptr));
    const std::vector<std::string> lines = logs_.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Start TUN listening error: parse dns-hijack url error: ", 0), 0u) << lines[0];
    EXPECT_FALSE(BlockOn(GetTunConf()).Enable);
  }
  BlockOn(Cleanup());
  EXPECT_FALSE(BlockOn(GetTunConf()).Enable);
  BlockOn(ReCreateTun({}, nullptr, nullptr));
}

}  // namespace
}  // namespace core::listener
