#include "core/listener/sing_vmess/sing_vmess.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/common/net/buffered_conn.h"
#include "core/common/net/full_reader.h"
#include "core/testing/fake_clock.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/wait.h"
#include "core/transport/vmess/client.h"

namespace core::listener::sing_vmess {
namespace {

using namespace std::chrono_literals;
namespace vm = transport::vmess;

constexpr std::string_view kAlice = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kBob = "9d5b2b8e-3f1a-4c55-a7a2-0e4f1b6c7d80";

template <class T>
class Recorder final : public constant::QueueSender<T> {
 public:
  Task<void> Send(T item) override {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    co_return;
  }
  std::vector<T> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<T> items_;
};
using TcpRecorder = Recorder<constant::ConnContextPtr>;
using UdpRecorder = Recorder<constant::PacketAdapterPtr>;

config::VmessServer Record(std::string listen) {
  return config::VmessServer{true, std::move(listen), {{"alice", std::string(kAlice), 0}, {"bob", std::string(kBob), 4}}};
}

uint16_t PortOf(const net::Addr& a) { return a.RawAddr().AddrPortValue().Port(); }

struct Env {
  std::shared_ptr<core::test::FakeClock> clock = std::make_shared<core::test::FakeClock>();
  std::shared_ptr<TcpRecorder> tcp = std::make_shared<TcpRecorder>();
  std::shared_ptr<UdpRecorder> udp = std::make_shared<UdpRecorder>();
  Env() { SetClockHook(clock); }
  ~Env() { SetClockHook(nullptr); }

  std::shared_ptr<vm::Client> NewClient(std::string_view uuid, int alterId) {
    vm::ClientOptions o;
    o.Now = [c = clock] { return c->Now(); };
    return *vm::Client::NewClient(uuid, "aes-128-gcm", alterId, o);
  }
};

// Dials port, sends "hello" to example.com:80 through client and returns the
// stream.
Task<Result<std::shared_ptr<vm::Conn>>> SayHello(std::shared_ptr<vm::Client> client, uint16_t port) {
  Result<net::ConnPtr> raw = co_await core::test::DialLoopback(port);
  if (!raw.ok()) co_return raw.error();
  Result<std::shared_ptr<vm::Conn>> c = co_await client->DialConn(*raw, vm::Destination::FromHostPort("example.com", 80), true);
  if (!c.ok()) co_return c.error();
  IoResult w = co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hello"), 5));
  if (w.err) co_return w.err;
  co_return *c;
}

TEST(SingVmess, TwoAddressesNamedAndUsersAsInboundUsers) {
  Env env;
  Result<std::unique_ptr<Listener>> l = BlockOn(New(Record("127.0.0.1:0,127.0.0.1:0"), env.tcp, env.udp));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  const std::vector<net::Addr> addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_NE(PortOf(addrs[0]), PortOf(addrs[1]));
  EXPECT_EQ((*l)->Config(), Record("127.0.0.1:0,127.0.0.1:0").String());

  struct Case {
    uint16_t port;
    std::string_view uuid;
    int alterId;
    std::string user;
  } cases[] = {{PortOf(addrs[0]), kAlice, 0, "alice"}, {PortOf(addrs[1]), kBob, 4, "bob"}, {PortOf(addrs[1]), kBob, 0, "bob"}};
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " alterId " + std::to_string(c.alterId));
    Result<std::shared_ptr<vm::Conn>> conn = BlockOn(SayHello(env.NewClient(c.uuid, c.alterId), c.port));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    ASSERT_TRUE(core::test::WaitUntil([&] { return env.tcp->Items().size() == n + 1; }, 10s));
    constant::ConnContextPtr ctx = env.tcp->Items()[n++];
    const constant::Metadata& m = *ctx->Metadata();
    EXPECT_EQ(m.Type, constant::Type::Vmess);
    EXPECT_EQ(m.InName, "DEFAULT-VMESS");
    EXPECT_EQ(m.InUser, c.user);
    EXPECT_EQ(m.Host, "example.com");
    EXPECT_EQ(m.DstPort, 80);
    EXPECT_EQ(m.InPort, c.port);
    // The body arrives decoded; the answer goes back sealed.
    std::vector<uint8_t> got(5);
    EXPECT_FALSE(BlockOn(net::ReadFull(*ctx->Conn(), got)));
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    EXPECT_FALSE(BlockOn(ctx->Conn()->Write(std::span<const uint8_t>(got))).err);
    std::vector<uint8_t> back(5);
    EXPECT_FALSE(BlockOn(net::ReadFull(**conn, back)));
    EXPECT_EQ(back, got);
    (void)ctx->Conn()->Close();
    (void)(*conn)->Close();
  }
  EXPECT_FALSE(BlockOn((*l)->Close()));
}

TEST(SingVmess, AdditionsReplaceTheDefaultName) {
  Env env;
  adapter::inbound::Additions adds{adapter::inbound::WithInName("vm-in"), adapter::inbound::WithSpecialRules("sub")};
  Result<std::unique_ptr<Listener>> l = BlockOn(New(Record("127.0.0.1:0"), env.tcp, env.udp, adds));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  Result<std::shared_ptr<vm::Conn>> conn = BlockOn(SayHello(env.NewClient(kAlice, 0), PortOf((*l)->AddrList()[0])));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_TRUE(core::test::WaitUntil([&] { return env.tcp->Items().size() == 1; }, 10s));
  const constant::Metadata m = *env.tcp->Items()[0]->Metadata();
  EXPECT_EQ(m.InName, "vm-in");
  EXPECT_EQ(m.SpecialRules, "sub");
  EXPECT_EQ(m.InUser, "alice");
  (void)env.tcp->Items()[0]->Conn()->Close();
  EXPECT_FALSE(BlockOn((*l)->Close()));
}

TEST(SingVmess, UdpFlowsReachTheUdpQueueWithTheirUser) {
  Env env;
  Result<std::unique_ptr<Listener>> l = BlockOn(New(Record("127.0.0.1:0"), env.tcp, env.udp));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  const uint16_t port = PortOf((*l)->AddrList()[0]);
  const net::Addr dns = net::Addr::Udp(*AddrPort::Parse("198.51.100.1:53"));
  auto run = [&]() -> Task<Error> {
    Result<net::ConnPtr> raw = co_await core::test::DialLoopback(port);
    if (!raw.ok()) co_return raw.error();
    Result<net::PacketConnPtr> pc = co_await env.NewClient(kBob, 4)->DialPacketConn(*raw, dns, false);
    if (!pc.ok()) co_return pc.error();
    if (Error e = (co_await (*pc)->WriteTo(std::vector<uint8_t>(300, 7), dns)).err) co_return e;
    // The tunnel's answer, written back through the packet.
    for (int i = 0; i < 1000 && env.udp->Items().empty(); ++i) co_await Sleep(10ms);
    if (env.udp->Items().empty()) co_return Error::New("no datagram queued");
    constant::PacketAdapterPtr p = env.udp->Items()[0];
    if (p->Data().size() != 300) co_return Error::New("datagram changed");
    if (Error e = (co_await p->WriteBack(std::vector<uint8_t>(40, 9), dns)).err) co_return e;
    std::vector<uint8_t> back(1000);
    net::PacketResult r = co_await (*pc)->ReadFrom(back);
    if (r.err) co_return r.err;
    (void)(*pc)->Close();
    co_return r.n == 40 && back[0] == 9 ? Error() : Error::New("reply changed");
  };
  Error err = BlockOn(run());
  EXPECT_FALSE(err) << err.Message();
  ASSERT_FALSE(env.udp->Items().empty());
  const constant::Metadata& m = *env.udp->Items()[0]->Metadata();
  EXPECT_EQ(m.Type, constant::Type::Vmess);
  EXPECT_EQ(m.InUser, "bob");
  EXPECT_EQ(m.InName, "DEFAULT-VMESS");
  EXPECT_EQ(m.DstIP.String(), "198.51.100.1");
  EXPECT_FALSE(BlockOn((*l)->Close()));
}

TEST(SingVmess, RefusedClientsAreClosed) {
  Env env;
  Result<std::unique_ptr<Listener>> l = BlockOn(New(Record("127.0.0.1:0"), env.tcp, env.udp));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  const uint16_t port = PortOf((*l)->AddrList()[0]);
  // The first packet of a good request, replayed byte for byte.
  std::shared_ptr<vm::Client> alice = env.NewClient(kAlice, 0);
  vm::RequestHeader h;
  h.Option = vm::kOptionChunkStream;
  h.Dst = vm::Destination::FromHostPort("example.com", 80);
  const std::vector<uint8_t> first = alice->SealHeader(h);
  auto send = [port](std::vector<uint8_t> bytes) -> Task<Error> {
    Result<net::ConnPtr> raw = co_await core::test::DialLoopback(port);
    if (!raw.ok()) co_return raw.error();
    (void)co_await (*raw)->Write(bytes);
    std::vector<uint8_t> b(64);
    IoResult r = co_await (*raw)->Read(b);  // closed by the server: EOF
    (void)(*raw)->Close();
    co_return r.err;
  };
  auto stranger = env.NewClient("00000000-1111-2222-3333-444444444444", 0);
  EXPECT_TRUE(BlockOn(send(stranger->SealHeader(h))).Is(ErrEOF));
  // The first time it is handed over; the "tunnel" here closes it.
  std::thread tunnel([&] {
    if (core::test::WaitUntil([&] { return env.tcp->Items().size() == 1; }, 10s)) {
      (void)env.tcp->Items()[0]->Conn()->Close();
    }
  });
  EXPECT_TRUE(BlockOn(send(first)).Is(ErrEOF));
  tunnel.join();
  ASSERT_EQ(env.tcp->Items().size(), 1u);
  EXPECT_EQ(env.tcp->Items()[0]->Metadata()->InUser, "alice");
  // The second time it is refused.
  EXPECT_TRUE(BlockOn(send(first)).Is(ErrEOF));
  EXPECT_EQ(env.tcp->Items().size(), 1u);
  EXPECT_FALSE(BlockOn((*l)->Close()));
}

TEST(SingVmess, CloseStopsAcceptingAndTheRefreshTask) {
  Env env;
  Result<std::unique_ptr<Listener>> l = BlockOn(New(Record("127.0.0.1:0"), env.tcp, env.udp));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  const uint16_t port = PortOf((*l)->AddrList()[0]);
  ASSERT_TRUE(env.clock->BlockUntilSleepers(1));  // the legacy table's refresh
  EXPECT_FALSE(BlockOn((*l)->Close()));
  EXPECT_EQ(env.clock->Sleepers(), 0u);
  EXPECT_FALSE(BlockOn(core::test::DialLoopback(port)).ok());
}

TEST(SingVmess, FailuresLeaveNothingBehind) {
  Env env;
  // A user whose UUID is not one.
  config::VmessServer bad = Record("127.0.0.1:0");
  bad.Users[1].UUID = "bob";
  Result<std::unique_ptr<Listener>> l = BlockOn(New(bad, env.tcp, env.udp));
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.error().Message().find("bob"), std::string::npos) << l.error().Message();
  EXPECT_EQ(env.clock->Sleepers(), 0u);

  // A later address that cannot be listened on closes the earlier listener
  // and the started service.
  const uint16_t free_port = core::test::FreeTcpPort();
  l = BlockOn(New(Record("127.0.0.1:" + std::to_string(free_port) + ",127.0.0.1:99999"), env.tcp, env.udp));
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(env.clock->Sleepers(), 0u);
  EXPECT_FALSE(BlockOn(core::test::DialLoopback(free_port)).ok());
  Result<std::unique_ptr<Listener>> again = BlockOn(New(Record("127.0.0.1:" + std::to_string(free_port)), env.tcp, env.udp));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE(BlockOn((*again)->Close()));
}

TEST(SingVmess, ParseVmessURL) {
  struct Case {
    std::string text, addr, user, password;
    bool ok;
  } cases[] = {
      {"vmess://alice:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:10086", "127.0.0.1:10086", "alice",
       "b831381d-6324-4d53-ad4f-8cda48b30811", true},
      {"vmess://[::1]:443", "[::1]:443", "", "", true},
      {"vmess://0.0.0.0:1,0.0.0.0:2", "", "", "", false},  // one address per URL
      {"vmess://a b@x:1", "", "", "", false},
      {"no scheme at all", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<VmessURL> u = ParseVmessURL(c.text);
    ASSERT_EQ(u.ok(), c.ok) << (u.ok() ? "" : u.error().Message());
    if (!c.ok) continue;
    EXPECT_EQ(u->addr, c.addr);
    EXPECT_EQ(u->username, c.user);
    EXPECT_EQ(u->password, c.password);
  }
}

}  // namespace
}  // namespace core::listener::sing_vmess
