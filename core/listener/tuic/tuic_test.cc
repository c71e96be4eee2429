// The TUIC listener with our version 5 client on loopback, the tunnel's
// queues replaced by recorders that answer like the tunnel would: what a
// relay carries (inbound type, name, user), the packet sizes and the
// congestion window in use, the ALPN offered, several addresses, the
// configuration errors, and sockets released by Close.
#include "core/listener/tuic/tuic.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/common/utils/uuid.h"
#include "core/listener/tuic/test_client.h"
#include "core/testing/log_lines.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"

namespace core::listener::tuic {
namespace {

using namespace std::chrono_literals;
namespace tt = transport::tuic;
namespace quic = transport::quic;

using test::Client;
using test::kPassword;
using test::kUser;

// The TCP side of the tunnel: records each connection's metadata and echoes.
class EchoQueue final : public constant::QueueSender<constant::ConnContextPtr> {
 public:
  Task<void> Send(constant::ConnContextPtr item) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(*item->Metadata());
    }
    net::ConnPtr conn = item->Conn();
    tasks_.Spawn(conn->GetExecutor(), core::test::Echo(conn));
    co_return;
  }
  std::vector<constant::Metadata> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  ~EchoQueue() override { BlockOn(tasks_.Close()); }

 private:
  std::mutex mu_;
  std::vector<constant::Metadata> seen_;
  TaskGroup tasks_{"echo queue"};
};

// The UDP side: records each packet's metadata and answers "re:" + payload
// from the packet's destination.
class ReplyQueue final : public constant::QueueSender<constant::PacketAdapterPtr> {
 public:
  Task<void> Send(constant::PacketAdapterPtr item) override {
    constant::Metadata m = *item->Metadata();
    {
      std::lock_guard lock(mu_);
      seen_.push_back(m);
    }
    std::string reply = "re:" + std::string(item->Data().begin(), item->Data().end());
    IoResult w = co_await item->WriteBack(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()),
                                          net::Addr::Udp(AddrPort(m.DstIP, m.DstPort)));
    EXPECT_FALSE(w.err) << w.err.Message();
    item->Drop();
  }
  std::vector<constant::Metadata> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<constant::Metadata> seen_;
};

config::TuicServer Record(std::string listen = "127.0.0.1:0") {
  config::TuicServer c;
  c.Enable = true;
  c.Listen = std::move(listen);
  c.Users = {{kUser, kPassword}};
  c.Certificate = quic::test_tls::Pki().ChainPEM();
  c.PrivateKey = quic::test_tls::Pki().leaf.key_pem;
  c.CongestionController = "bbr";
  c.MaxIdleTime = 15000;
  c.AuthenticationTimeout = 1000;
  c.ALPN = {"h3"};
  c.MaxUdpRelayPacketSize = 1500;
  return c;
}

// host:port through a relay: what the echo sent back for msg, or the
// failure.
Task<std::string> EchoVia(Client* client, std::string host, uint16_t port, std::string msg) {
  Task<Result<net::ConnPtr>> dialing = client->Dial(std::move(host), port);
  Result<net::ConnPtr> c = co_await std::move(dialing);
  if (!c.ok()) co_return "dial: " + c.error().Message();
  (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 20s);
  Task<std::string> trip = core::test::RoundTrip(*c, std::move(msg));
  std::string got = co_await std::move(trip);
  (void)(*c)->Close();
  co_return got;
}

std::string Echo(Client& client, std::string host, uint16_t port, std::string msg) {
  return client.Run(EchoVia(&client, std::move(host), port, std::move(msg)));
}

// One datagram to ip:port over an association and its answer ("<answer>
// from <address>"), or the failure.
Task<std::string> DatagramVia(Client* client, std::string to, std::string msg) {
  Task<Result<net::PacketConnPtr>> listening = client->Listen();
  Result<net::PacketConnPtr> pc = co_await std::move(listening);
  if (!pc.ok()) co_return "listen: " + pc.error().Message();
  const net::Addr dst = net::Addr::Udp(*AddrPort::Parse(to));
  IoResult w = co_await (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), dst);
  if (w.err) co_return "write: " + w.err.Message();
  (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
  std::vector<uint8_t> buf(2048);
  net::PacketResult r = co_await (*pc)->ReadFrom(buf);
  (void)(*pc)->Close();
  if (r.err) co_return "read: " + r.err.Message();
  co_return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)) + " from " + r.addr.String();
}

std::string Datagram(Client& client, std::string to, std::string msg) {
  return client.Run(DatagramVia(&client, std::move(to), std::move(msg)));
}

struct Env {
  std::shared_ptr<EchoQueue> tcp = std::make_shared<EchoQueue>();
  std::shared_ptr<ReplyQueue> udp = std::make_shared<ReplyQueue>();

  std::unique_ptr<Listener> Start(config::TuicServer c, adapter::inbound::Additions additions = {}) {
    Result<std::unique_ptr<Listener>> l = BlockOn(New(std::move(c), tcp, udp, std::move(additions)));
    EXPECT_TRUE(l.ok()) << l.error().Message();
    return l.ok() ? std::move(*l) : nullptr;
  }
};

// Without additions: "DEFAULT-TUIC" and the user's UUID; with a named
// inbound's additions: its name, rule and proxy, then the UUID. Both for a
// relayed stream and a relayed datagram.
TEST(TuicListener, RelaysCarryTheInboundNameAndTheUser) {
  struct Case {
    const char* name;
    adapter::inbound::Additions additions;
    std::string in_name, rules, proxy;
  } cases[] = {
      {"defaults", {}, "DEFAULT-TUIC", "", ""},
      {"named",
       {adapter::inbound::WithInName("tuic-in"), adapter::inbound::WithSpecialRules("sub"),
        adapter::inbound::WithSpecialProxy("px")},
       "tuic-in", "sub", "px"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    std::unique_ptr<Listener> l = env.Start(Record(), std::move(c.additions));
    ASSERT_TRUE(l);
    {
      Client client(l->AddrList()[0]);
      EXPECT_EQ(Echo(client, "example.com", 80, "hello"), "hello");
      EXPECT_EQ(Datagram(client, "10.0.0.1:53", "ping"), "re:ping from 10.0.0.1:53");
    }
    std::vector<constant::Metadata> seen = env.tcp->Seen();
    std::vector<constant::Metadata> udp = env.udp->Seen();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(udp.size(), 1u);
    seen.push_back(udp[0]);
    for (const constant::Metadata& m : seen) {
      EXPECT_EQ(m.Type, constant::Type::Tuic);
      EXPECT_EQ(m.InName, c.in_name);
      EXPECT_EQ(m.InUser, kUser);
      EXPECT_EQ(m.SpecialRules, c.rules);
      EXPECT_EQ(m.SpecialProxy, c.proxy);
      EXPECT_EQ(m.SrcIP.String(), "127.0.0.1");
    }
    EXPECT_EQ(seen[0].Host, "example.com");
    EXPECT_EQ(seen[0].DstPort, 80);
    EXPECT_EQ(seen[1].NetWork, constant::NetWork::UDP);
    EXPECT_EQ(seen[1].DstIP.String(), "10.0.0.1");
    EXPECT_FALSE(BlockOn(l->Close()));
  }
}

// The sizes in use: the relayed payload plus the packet header of the
// version served (27 bytes for version 4, chosen by any token; else 29 for
// version 5) fills one datagram frame of at most 1400 bytes; cwnd 0 is 32.
// The record (and so Config) shows the values in use.
TEST(TuicListener, PacketSizesAndCongestionWindowInUse) {
  struct Case {
    bool tokens;
    int64_t size, cwnd;
    uint64_t frame;
    int64_t relay, cwnd_used;
  } cases[] = {
      {true, 1000, 0, 1027, 1000, 32},
      {true, 2000, 0, 1400, 1373, 32},
      {true, 0, 0, 1400, 1373, 32},  // 0: 1500
      {false, 0, 0, 1400, 1371, 32},
      {false, 1500, 0, 1400, 1371, 32},
      {false, 1000, 10, 1029, 1000, 10},
      {false, 2000, 64, 1400, 1371, 64},
      {false, 1371, 32, 1400, 1371, 32},
      {false, 1, 1, 30, 1, 1},
  };
  Env env;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tokens << " " << c.size << " " << c.cwnd);
    config::TuicServer rec = Record();
    if (c.tokens) {
      rec.Token = {"tk"};
      rec.Users.clear();
    }
    rec.MaxUdpRelayPacketSize = c.size;
    rec.CWND = c.cwnd;
    std::unique_ptr<Listener> l = env.Start(rec);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->ServerOption()->QuicConfig.MaxDatagramFrameSize, c.frame);
    EXPECT_EQ(l->ServerOption()->MaxUdpRelayPacketSize, c.relay);
    EXPECT_EQ(l->ServerOption()->CWND, c.cwnd_used);
    EXPECT_EQ(l->Record().MaxUdpRelayPacketSize, c.relay);
    EXPECT_EQ(l->Record().CWND, c.cwnd_used);
    EXPECT_NE(l->Config().find("\"cwnd\":" + std::to_string(c.cwnd_used)), std::string::npos) << l->Config();
    EXPECT_FALSE(BlockOn(l->Close()));
  }
}

// Tokens serve version 4 clients, users version 5 clients, each only with
// the right credentials; a version 4 relay carries no inbound user.
TEST(TuicListener, TokensServeVersion4AndUsersVersion5) {
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    bool users;
    test::ClientSettings client;
    const char* in_user;  // null: refused
  } cases[] = {
      {"v4 with its token", {"tk", "other"}, false, {.version = 4, .token = "other"}, ""},
      {"v4 with a wrong token", {"tk"}, false, {.version = 4, .token = "nope"}, nullptr},
      {"v5 where only tokens are", {"tk"}, false, {}, nullptr},
      {"v5 with its user", {}, true, {}, kUser},
      {"v5 with a wrong password", {}, true, {.password = "wrong"}, nullptr},
      {"v4 where only users are", {}, true, {.version = 4, .token = "tk"}, nullptr},
      {"v4 beside users", {"tk"}, true, {.version = 4, .token = "tk"}, ""},
      {"v5 beside tokens", {"tk"}, true, {}, kUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    config::TuicServer rec = Record();
    rec.Token = c.tokens;
    if (!c.users) rec.Users.clear();
    std::unique_ptr<Listener> l = env.Start(rec);
    ASSERT_TRUE(l);
    {
      Client client(l->AddrList()[0], c.client);
      const std::string got = Echo(client, "example.com", 80, "hi");
      if (c.in_user) {
        EXPECT_EQ(got, "hi");
        EXPECT_EQ(Datagram(client, "10.0.0.1:53", "ping"), "re:ping from 10.0.0.1:53");
      } else {
        EXPECT_NE(got, "hi");
      }
    }
    std::vector<constant::Metadata> seen = env.tcp->Seen();
    std::vector<constant::Metadata> udp = env.udp->Seen();
    if (!c.in_user) {
      EXPECT_TRUE(seen.empty());
      EXPECT_TRUE(udp.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      ASSERT_EQ(udp.size(), 1u);
      EXPECT_EQ(seen[0].InUser, c.in_user);
      EXPECT_EQ(udp[0].InUser, c.in_user);
      EXPECT_EQ(seen[0].InName, "DEFAULT-TUIC");
    }
    EXPECT_FALSE(BlockOn(l->Close()));
  }
}

// An empty alpn offers "h3" alone; a configured list replaces it. A client
// that offers nothing the server has fails its handshake.
TEST(TuicListener, OffersTheConfiguredAlpnOrH3) {
  struct Case {
    std::vector<std::string> server, client;
    bool relays;
  } cases[] = {
      {{}, {"h3"}, true},
      {{}, {"other"}, false},
      {{"x", "y"}, {"y"}, true},
      {{"x"}, {"h3"}, false},
  };
  Env env;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.server) + " " + ::testing::PrintToString(c.client));
    config::TuicServer rec = Record();
    rec.ALPN = c.server;
    std::unique_ptr<Listener> l = env.Start(rec);
    ASSERT_TRUE(l);
    {
      Client client(l->AddrList()[0], {.alpn = c.client});
      const std::string got = Echo(client, "example.com", 80, "hi");
      if (c.relays) {
        EXPECT_EQ(got, "hi");
      } else {
        EXPECT_TRUE(got.starts_with("dial: ")) << got;
      }
    }
    EXPECT_FALSE(BlockOn(l->Close()));
  }
}

// A users key that is no UUID stands for the all-zero UUID; the warning
// names the key and never the password.
TEST(TuicListener, AUserKeyThatIsNoUuidIsTheZeroUuid) {
  Env env;
  core::test::LogLines logs;
  config::TuicServer rec = Record();
  rec.Users = {{"alice", "zero-secret"}};
  std::unique_ptr<Listener> l = env.Start(rec);
  ASSERT_TRUE(l);
  bool warned = false;
  for (const std::string& line : logs.Take()) {
    EXPECT_EQ(line.find("zero-secret"), std::string::npos) << line;
    if (line.find("\"alice\"") != std::string::npos) warned = true;
  }
  EXPECT_TRUE(warned);
  {
    Client zero(l->AddrList()[0], {.uuid = utils::UUID().String(), .password = "zero-secret"});
    EXPECT_EQ(Echo(zero, "example.com", 80, "hi"), "hi");
  }
  ASSERT_EQ(env.tcp->Seen().size(), 1u);
  EXPECT_EQ(env.tcp->Seen()[0].InUser, utils::UUID().String());
  EXPECT_FALSE(BlockOn(l->Close()));
}

// Two addresses: two sockets, each served; after Close both ports can be
// bound again.
TEST(TuicListener, TwoAddressesServeAndCloseReleasesThem) {
  Env env;
  std::unique_ptr<Listener> l = env.Start(Record("127.0.0.1:0,127.0.0.1:0"));
  ASSERT_TRUE(l);
  std::vector<net::Addr> addrs = l->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_NE(addrs[0].Port(), addrs[1].Port());
  for (const net::Addr& a : addrs) {
    Client client(a);
    EXPECT_EQ(Echo(client, "example.com", 443, "via " + a.String()), "via " + a.String());
  }
  EXPECT_EQ(env.tcp->Seen().size(), 2u);
  EXPECT_FALSE(BlockOn(l->Close()));
  for (const net::Addr& a : addrs) {
    Result<net::PacketConnPtr> again = adapter::inbound::ListenUDP(a.String());
    ASSERT_TRUE(again.ok()) << a.String() << ": " << again.error().Message();
    (void)(*again)->Close();
  }
}

// Each of these fails New with its own error; an address that fails after
// an earlier one was opened leaves that earlier port free again.
TEST(TuicListener, ConfigurationErrors) {
  const uint16_t taken = core::test::FreeUdpPort();
  Result<net::PacketConnPtr> holder = adapter::inbound::ListenUDP("127.0.0.1:" + std::to_string(taken));
  ASSERT_TRUE(holder.ok());
  const uint16_t first = core::test::FreeUdpPort();
  struct Case {
    const char* name;
    std::function<void(config::TuicServer&)> change;
    std::string error;  // the message starts with it
  } cases[] = {
      {"certificate", [](config::TuicServer& c) { c.Certificate = "not a certificate"; },
       "parse certificate failed, maybe format error:"},
      {"key of another certificate",
       [](config::TuicServer& c) { c.PrivateKey = tls::test::MakePKI().leaf.key_pem; },
       "parse certificate failed, maybe format error:tls: private key does not match public key"},
      {"listen without a port", [](config::TuicServer& c) { c.Listen = "127.0.0.1"; },
       "address 127.0.0.1: missing port in address"},
      {"listen on a name", [](config::TuicServer& c) { c.Listen = "localhost:0"; }, "ParseAddr(\"localhost\")"},
      {"port in use", [&](config::TuicServer& c) { c.Listen = "127.0.0.1:" + std::to_string(taken); },
       "Address already in use"},
      {"second address bad",
       [&](config::TuicServer& c) { c.Listen = "127.0.0.1:" + std::to_string(first) + ",bad"; },
       "address bad: missing port in address"},
      {"negative cwnd", [](config::TuicServer& c) { c.CWND = -1; }, "tuic: cwnd -1 is negative"},
      {"negative relay size", [](config::TuicServer& c) { c.MaxUdpRelayPacketSize = -2; },
       "tuic: max-udp-relay-packet-size -2 is negative"},
  };
  Env env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::TuicServer rec = Record();
    c.change(rec);
    Result<std::unique_ptr<Listener>> l = BlockOn(New(rec, env.tcp, env.udp));
    ASSERT_FALSE(l.ok());
    EXPECT_TRUE(l.error().Message().starts_with(c.error)) << l.error().Message();
  }
  Result<net::PacketConnPtr> again = adapter::inbound::ListenUDP("127.0.0.1:" + std::to_string(first));
  EXPECT_TRUE(again.ok()) << again.error().Message();
  if (again.ok()) (void)(*again)->Close();
  (void)(*holder)->Close();
}

}  // namespace
}  // namespace core::listener::tuic
