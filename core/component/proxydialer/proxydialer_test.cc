#include "core/component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component/dialer/dialer.h"
#include "core/component/resolver/resolver.h"
#include "core/testing/script_conn.h"
#include "core/tunnel/statistic/tracker.h"
#include "core/tunnel/tunnel.h"

namespace core::proxydialer {
namespace {

using constant::MetadataPtr;
using tunnel::statistic::Manager;

// What a proxy hands out: a proxied stream over a scripted connection.
class ProxiedConn final : public constant::Conn {
 public:
  explicit ProxiedConn(std::shared_ptr<test::ScriptConn> up) : up(std::move(up)) {}
  Task<IoResult> Read(std::span<uint8_t> p) override { return up->Read(p); }
  Task<IoResult> Write(std::span<const uint8_t> p) override { return up->Write(p); }
  Error Close() override { return up->Close(); }
  Error SetReadDeadline(net::Deadline t) override { return up->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return up->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return up->LocalAddr(); }
  net::Addr RemoteAddr() const override { return up->RemoteAddr(); }
  Executor GetExecutor() const override { return up->GetExecutor(); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"relay"}; }
  std::string RemoteDestination() const override { return "relay.example"; }
  std::shared_ptr<test::ScriptConn> up;
};

class ProxiedPacketConn final : public constant::PacketConn {
 public:
  explicit ProxiedPacketConn(std::shared_ptr<test::ScriptPacketConn> up) : up(std::move(up)) {}
  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override { return up->ReadFrom(p); }
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& a) override { return up->WriteTo(p, a); }
  Error Close() override { return up->Close(); }
  Error SetReadDeadline(net::Deadline t) override { return up->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return up->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return up->LocalAddr(); }
  Executor GetExecutor() const override { return up->GetExecutor(); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"relay"}; }
  std::string RemoteDestination() const override { return "relay.example"; }
  std::shared_ptr<test::ScriptPacketConn> up;
};

// Records how it was asked to dial.
class FakeProxy final : public constant::Proxy {
 public:
  std::string Name() const override { return "relay"; }
  constant::AdapterType Type() const override { return constant::AdapterType::Vless; }
  std::string Addr() const override { return "relay.example:443"; }
  bool SupportUDP() const override { return true; }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr, MetadataPtr m, std::vector<dialer::Option> opts) override {
    called = "DialContext";
    metadata = m;
    options = std::move(opts);
    if (fail) co_return fail;
    auto sc = test::ScriptConn::New(Runtime::Default().Worker(0));
    sc->Addresses({}, net::Addr::Tcp(*AddrPort::Parse("203.0.113.9:443")));
    stream = std::make_shared<ProxiedConn>(sc);
    co_return constant::ConnPtr(stream);
  }
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr, constant::DialerPtr d, MetadataPtr m) override {
    called = "DialContextWithDialer";
    metadata = m;
    dialer = d;
    stream = std::make_shared<ProxiedConn>(test::ScriptConn::New(Runtime::Default().Worker(0)));
    co_return constant::ConnPtr(stream);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, MetadataPtr m,
                                                            std::vector<dialer::Option> opts) override {
    called = "ListenPacketContext";
    metadata = m;
    options = std::move(opts);
    if (fail) co_return fail;
    packets = std::make_shared<ProxiedPacketConn>(test::ScriptPacketConn::New(Runtime::Default().Worker(0)));
    co_return constant::PacketConnPtr(packets);
  }
  bool Alive() const override { return true; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, std::vector<constant::DelayHistory>> ExtraDelayHistory() const override { return {}; }
  uint16_t LastDelay() const override { return kNoDelay; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return kNoDelay; }
  Task<Result<uint16_t>> URLTest(ContextPtr, std::string, utils::IntRanges<uint16_t>,
                                 constant::DelayHistoryStoreType) override {
    co_return constant::ErrNotSupport;
  }

  Error fail;
  std::string called;
  MetadataPtr metadata;
  std::vector<dialer::Option> options;
  constant::DialerPtr dialer;
  std::shared_ptr<ProxiedConn> stream;
  std::shared_ptr<ProxiedPacketConn> packets;
};

// A dialer that is not the plain one.
class OtherDialer final : public net::Dialer {
 public:
  Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string, std::string) override { co_return ErrClosed; }
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string, AddrPort) override {
    co_return ErrClosed;
  }
};

class OneAnswer final : public resolver::Resolver {
 public:
  Task<Result<resolver::MsgPtr>> ExchangeContext(ContextPtr, resolver::MsgPtr) override {
    co_return constant::ErrNotSupport;
  }
  bool Invalid() const override { return true; }
  Task<Result<resolver::IPList>> LookupIP(ContextPtr, std::string h) override { return Answer(h); }
  Task<Result<resolver::IPList>> LookupIPv4(ContextPtr, std::string h) override { return Answer(h); }
  Task<Result<resolver::IPList>> LookupIPv6(ContextPtr, std::string h) override { return Answer(h); }

 private:
  static Task<Result<resolver::IPList>> Answer(std::string host) {
    if (host == "known.example") co_return resolver::IPList{IPAddr::V4(192, 0, 2, 44)};
    co_return Error::New("no such host");
  }
};

Task<Result<net::ConnPtr>> Dial(constant::DialerPtr d, std::string network, std::string address) {
  auto dial = d->DialContext(Context::Background(), std::move(network), std::move(address));
  co_return co_await std::move(dial);
}

TEST(ProxyDialer, StreamThroughThePlainDialerCarriesItsOptions) {
  Manager manager(nullptr);
  auto proxy = std::make_shared<FakeProxy>();
  auto plain = dialer::NewDialer({dialer::WithInterface("eth9"), dialer::WithRoutingMark(7)});
  auto d = New(proxy, plain, /*statistic=*/true, &manager);
  auto conn = BlockOn(Dial(d, "tcp", "example.com:443"));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(proxy->called, "DialContext");
  ASSERT_EQ(proxy->options.size(), 1u);
  dialer::option got;
  proxy->options[0](got);
  EXPECT_EQ(got.interfaceName, "eth9");
  EXPECT_EQ(got.routingMark, 7);
  EXPECT_EQ(proxy->metadata->Type, constant::Type::Inner);
  EXPECT_EQ(proxy->metadata->Host, "example.com");
  EXPECT_EQ(proxy->metadata->DstPort, 443);

  // Listed as an inner connection without a rule; the totals do not move.
  auto snap = manager.Snapshot();
  ASSERT_EQ(snap.Connections.size(), 1u);
  const auto& info = snap.Connections[0]->Info();
  EXPECT_EQ(info.Metadata->Type, constant::Type::Inner);
  EXPECT_EQ(info.Rule, "");
  EXPECT_EQ(info.Metadata->RemoteDst, "203.0.113.9");
  std::string data = "hello";
  auto w = BlockOn(Runtime::Default().Worker(0),
                   (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  EXPECT_FALSE(w.err);
  EXPECT_EQ(proxy->stream->up->Written(), "hello");
  EXPECT_EQ(info.UploadTotal.load(), 5);
  EXPECT_EQ(manager.UploadTotal(), 0);
  (void)(*conn)->Close();  // teardown
  EXPECT_TRUE(manager.Snapshot().Connections.empty());
  BlockOn(manager.Close());
}

TEST(ProxyDialer, OtherDialersAndStatisticsOff) {
  Manager manager(nullptr);
  auto proxy = std::make_shared<FakeProxy>();
  auto other = std::make_shared<OtherDialer>();
  auto conn = BlockOn(Dial(New(proxy, other, /*statistic=*/false, &manager), "tcp", "10.0.0.1:80"));
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(proxy->called, "DialContextWithDialer");
  EXPECT_EQ(proxy->dialer, other);
  EXPECT_EQ(proxy->metadata->DstIP, IPAddr::V4(10, 0, 0, 1));
  EXPECT_EQ(*conn, proxy->stream);  // not wrapped, not listed
  EXPECT_TRUE(manager.Snapshot().Connections.empty());
  BlockOn(manager.Close());
}

TEST(ProxyDialer, Failures) {
  auto proxy = std::make_shared<FakeProxy>();
  auto plain = dialer::NewDialer({});
  Manager manager(nullptr);
  auto d = New(proxy, plain, true, &manager);

  constant::Metadata probe;
  Error split = probe.SetRemoteAddress("example.com");
  ASSERT_TRUE(split);
  auto r = BlockOn(Dial(d, "tcp", "example.com"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), split.Message());
  EXPECT_EQ(proxy->called, "");  // nothing dialed

  proxy->fail = Error::New("connect failed");
  r = BlockOn(Dial(d, "tcp", "example.com:80"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), proxy->fail);  // unchanged
  EXPECT_TRUE(manager.Snapshot().Connections.empty());

  resolver::DefaultResolver.Store(std::make_shared<OneAnswer>());
  proxy->fail = Error();
  r = BlockOn(Dial(d, "udp", "unknown.example:53"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "can't resolve ip");
  resolver::DefaultResolver.Store(nullptr);

  auto byName = NewByName("nowhere", plain);
  ASSERT_FALSE(byName.ok());
  EXPECT_EQ(byName.error().Message(), "proxyName[nowhere] not found");
  BlockOn(manager.Close());
}

TEST(ProxyDialer, DatagramsResolveFirstAndGoThroughTheProxy) {
  resolver::DefaultResolver.Store(std::make_shared<OneAnswer>());
  Manager manager(nullptr);
  auto proxy = std::make_shared<FakeProxy>();
  auto d = New(proxy, dialer::NewDialer({}), true, &manager);
  auto conn = BlockOn(Dial(d, "udp", "known.example:53"));
  resolver::DefaultResolver.Store(nullptr);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(proxy->called, "ListenPacketContext");
  EXPECT_EQ(proxy->metadata->NetWork, constant::NetWork::UDP);
  EXPECT_EQ(proxy->metadata->DstIP, IPAddr::V4(192, 0, 2, 44));
  std::string q = "query";
  auto w = BlockOn(Runtime::Default().Worker(0),
                   (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(q.data()), q.size())));
  EXPECT_FALSE(w.err);
  auto sent = proxy->packets->up->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, "query");
  EXPECT_EQ(sent[0].addr.String(), "192.0.2.44:53");
  EXPECT_EQ(manager.Snapshot().Connections.size(), 1u);  // the association is listed
  (void)(*conn)->Close();                                // teardown
  EXPECT_TRUE(manager.Snapshot().Connections.empty());

  // ListenPacket: towards the given peer; network and address are not used.
  auto pc = BlockOn(d->ListenPacket(Context::Background(), "ignored", "ignored", *AddrPort::Parse("198.51.100.3:123")));
  ASSERT_TRUE(pc.ok());
  EXPECT_EQ(proxy->metadata->DstIP, IPAddr::V4(198, 51, 100, 3));
  EXPECT_EQ(proxy->metadata->DstPort, 123);
  EXPECT_EQ(proxy->metadata->Type, constant::Type::Inner);
  (void)(*pc)->Close();  // teardown
  BlockOn(manager.Close());
}

TEST(ProxyDialer, NewByNameUsesTheTunnelsTable) {
  auto proxy = std::make_shared<FakeProxy>();
  tunnel::Default().UpdateProxies({{"relay", proxy}}, {});
  auto d = NewByName("relay", dialer::NewDialer({}));
  ASSERT_TRUE(d.ok());
  auto& manager = tunnel::statistic::DefaultManager();
  const int64_t before = manager.UploadTotal();
  auto conn = BlockOn(Dial(*d, "tcp", "example.com:443"));
  ASSERT_TRUE(conn.ok());
  bool listed = false;
  manager.Range([&](const tunnel::statistic::TrackerPtr& t) {
    listed = listed || t->Info().Metadata == proxy->metadata;
    return true;
  });
  EXPECT_TRUE(listed);
  std::string data = "abc";
  auto w = BlockOn(Runtime::Default().Worker(0),
                   (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  EXPECT_FALSE(w.err);
  EXPECT_EQ(manager.UploadTotal(), before);
  (void)(*conn)->Close();  // teardown
  tunnel::Default().UpdateProxies({}, {});
}

}  // namespace
}  // namespace core::proxydialer
