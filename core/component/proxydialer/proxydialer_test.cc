/*
 * Tests the proxy dialer against RecordingProxy, a fake outbound that notes which of its methods
 * was called and with what, and returns connections over scripted ones. The tests check which path
 * each kind of dialer takes, what metadata reaches the proxy, how errors come back, and when
 * connections appear in and leave the statistics. The scripted connections are made for worker 0,
 * so writes to them are run on that worker. The default resolver, the tunnel's proxy table and the
 * default manager are shared by the whole process, so tests that replace the first two reset them.
 */
#include "core/component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component/dialer/dialer.h"
#include "core/component/resolver/resolver.h"
#include "core/testing/fakes.h"
#include "core/testing/script_conn.h"
#include "core/tunnel/statistic/tracker.h"
#include "core/tunnel/tunnel.h"

namespace core::proxydialer {
namespace {

using constant::MetadataPtr;
using tunnel::statistic::Manager;

// Records how it was asked to dial; hands out proxied connections over
// scripted ones.
class RecordingProxy final : public test::FakeProxy {
 public:
  RecordingProxy() : FakeProxy("relay", constant::AdapterType::Vless, /*udp=*/true, "relay.example:443") {}
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr, MetadataPtr m, std::vector<dialer::Option> opts) override {
    called = "DialContext";
    metadata = m;
    options = std::move(opts);
    // Checked after recording, so a failed dial can still be inspected. DialContextWithDialer does
    // not look at fail.
    if (fail) co_return fail;
    script = test::ScriptConn::New(Runtime::Default().Worker(0));
    // A remote address unrelated to the dialed name, so the test can tell that RemoteDst comes
    // from the connection and not from the target.
    script->Addresses({}, net::Addr::Tcp(*AddrPort::Parse("203.0.113.9:443")));
    stream = Proxied(script);
    co_return constant::ConnPtr(stream);
  }
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr, constant::DialerPtr d, MetadataPtr m) override {
    called = "DialContextWithDialer";
    metadata = m;
    dialer = d;
    script = test::ScriptConn::New(Runtime::Default().Worker(0));
    stream = Proxied(script);
    co_return constant::ConnPtr(stream);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, MetadataPtr m,
                                                            std::vector<dialer::Option> opts) override {
    called = "ListenPacketContext";
    metadata = m;
    options = std::move(opts);
    if (fail) co_return fail;
    packet_script = test::ScriptPacketConn::New(Runtime::Default().Worker(0));
    packets = std::make_shared<test::PacketConnOver>(packet_script, constant::Chain{"relay"}, "relay.example");
    co_return constant::PacketConnPtr(packets);
  }

  // When set, DialContext and ListenPacketContext return this error instead of a connection.
  Error fail;
  // Name of the last method called; empty as long as the proxy was not asked to dial.
  std::string called;
  MetadataPtr metadata;
  // Filled only by the two methods that take options; the dialer field below only by
  // DialContextWithDialer.
  std::vector<dialer::Option> options;
  constant::DialerPtr dialer;
  std::shared_ptr<test::ScriptConn> script;  // under stream
  std::shared_ptr<test::ConnOver> stream;
  std::shared_ptr<test::ScriptPacketConn> packet_script;  // under packets
  std::shared_ptr<test::PacketConnOver> packets;

 private:
  static std::shared_ptr<test::ConnOver> Proxied(std::shared_ptr<test::ScriptConn> sc) {
    return std::make_shared<test::ConnOver>(std::move(sc), constant::Chain{"relay"}, "relay.example");
  }
};

// A dialer that is not the plain one.
class OtherDialer final : public net::Dialer {
 public:
  // Always fails, so a dial can succeed only if the proxy made the connection and this dialer was
  // merely passed along.
  Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string, std::string) override { co_return ErrClosed; }
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string, AddrPort) override {
    co_return ErrClosed;
  }
};

// Knows known.example only.
resolver::ResolverPtr OneAnswer() {
  return std::make_shared<test::StaticResolver>(
      test::StaticResolver::Names{{"known.example", {IPAddr::V4(192, 0, 2, 44)}}});
}

// The parameters are taken by value and live in the coroutine frame, which keeps the dialer alive
// until the dial has finished.
Task<Result<net::ConnPtr>> Dial(constant::DialerPtr d, std::string network, std::string address) {
  auto dial = d->DialContext(Context::Background(), std::move(network), std::move(address));
  co_return co_await std::move(dial);
}

TEST(ProxyDialer, StreamThroughThePlainDialerCarriesItsOptions) {
  // A manager of the test's own, so its list and totals start empty whatever other tests did.
  Manager manager(nullptr);
  auto proxy = std::make_shared<RecordingProxy>();
  auto plain = dialer::NewDialer({dialer::WithInterface("eth9"), dialer::WithRoutingMark(7)});
  auto d = New(proxy, plain, /*statistic=*/true, &manager);
  auto conn = BlockOn(Dial(d, "tcp", "example.com:443"));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(proxy->called, "DialContext");
  ASSERT_EQ(proxy->options.size(), 1u);
  // An option is a function that edits a settings struct; applying it to a blank one shows which
  // values were carried over.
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
  // Written on worker 0, the one the script was created for.
  auto w = BlockOn(Runtime::Default().Worker(0),
                   (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  EXPECT_FALSE(w.err);
  EXPECT_EQ(proxy->script->Written(), "hello");
  // The five bytes of "hello" count for this connection, while the manager's total stays at 0.
  EXPECT_EQ(info.UploadTotal.load(), 5);
  EXPECT_EQ(manager.UploadTotal(), 0);
  (void)(*conn)->Close();  // teardown
  // Closing the connection is what takes it off the list.
  EXPECT_TRUE(manager.Snapshot().Connections.empty());
  BlockOn(manager.Close());
}

TEST(ProxyDialer, OtherDialersAndStatisticsOff) {
  Manager manager(nullptr);
  auto proxy = std::make_shared<RecordingProxy>();
  auto other = std::make_shared<OtherDialer>();
  auto conn = BlockOn(Dial(New(proxy, other, /*statistic=*/false, &manager), "tcp", "10.0.0.1:80"));
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(proxy->called, "DialContextWithDialer");
  // The very same dialer object reaches the proxy, not a copy or a wrapper.
  EXPECT_EQ(proxy->dialer, other);
  // A literal address goes into DstIP, whereas a name such as example.com goes into Host.
  EXPECT_EQ(proxy->metadata->DstIP, IPAddr::V4(10, 0, 0, 1));
  EXPECT_EQ(*conn, proxy->stream);  // not wrapped, not listed
  EXPECT_TRUE(manager.Snapshot().Connections.empty());
  BlockOn(manager.Close());
}

TEST(ProxyDialer, Failures) {
  auto proxy = std::make_shared<RecordingProxy>();
  auto plain = dialer::NewDialer({});
  Manager manager(nullptr);
  auto d = New(proxy, plain, true, &manager);

  // Takes the expected message from the same parser the dialer uses, so the test does not fix its
  // wording. The address lacks a port.
  constant::Metadata probe;
  Error split = probe.SetRemoteAddress("example.com");
  ASSERT_TRUE(split);
  auto r = BlockOn(Dial(d, "tcp", "example.com"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), split.Message());
  EXPECT_EQ(proxy->called, "");  // nothing dialed

  // The proxy's error must come back as it is, and a failed dial must leave nothing in the list.
  proxy->fail = Error::New("connect failed");
  r = BlockOn(Dial(d, "tcp", "example.com:80"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), proxy->fail);  // unchanged
  EXPECT_TRUE(manager.Snapshot().Connections.empty());

  // Replaces the process-wide resolver; it is set back to null below so that other tests do not
  // see it.
  resolver::DefaultResolver.Store(OneAnswer());
  // With the proxy's failure cleared, the lookup is the only step left that can fail.
  proxy->fail = Error();
  // OneAnswer does not know this name. The resolver is asked only because the network is "udp";
  // the "tcp" dials leave names to the proxy.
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
  resolver::DefaultResolver.Store(OneAnswer());
  Manager manager(nullptr);
  auto proxy = std::make_shared<RecordingProxy>();
  auto d = New(proxy, dialer::NewDialer({}), true, &manager);
  auto conn = BlockOn(Dial(d, "udp", "known.example:53"));
  // Reset before the first ASSERT, which would leave the test early and keep the fake resolver
  // installed.
  resolver::DefaultResolver.Store(nullptr);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(proxy->called, "ListenPacketContext");
  EXPECT_EQ(proxy->metadata->NetWork, constant::NetWork::UDP);
  // The address OneAnswer gives for known.example, so the name was resolved before the proxy was
  // called.
  EXPECT_EQ(proxy->metadata->DstIP, IPAddr::V4(192, 0, 2, 44));
  std::string q = "query";
  auto w = BlockOn(Runtime::Default().Worker(0),
                   (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(q.data()), q.size())));
  EXPECT_FALSE(w.err);
  auto sent = proxy->packet_script->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, "query");
  EXPECT_EQ(sent[0].addr.String(), "192.0.2.44:53");
  EXPECT_EQ(manager.Snapshot().Connections.size(), 1u);  // the association is listed
  (void)(*conn)->Close();                                // teardown
  EXPECT_TRUE(manager.Snapshot().Connections.empty());

  // ListenPacket: towards the given peer; network and address are not used.
  auto pc = BlockOn(d->ListenPacket(Context::Background(), "ignored", "ignored", *AddrPort::Parse("198.51.100.3:123")));
  ASSERT_TRUE(pc.ok());
  // Address and port come from the last argument; neither "ignored" could have been parsed as a
  // target.
  EXPECT_EQ(proxy->metadata->DstIP, IPAddr::V4(198, 51, 100, 3));
  EXPECT_EQ(proxy->metadata->DstPort, 123);
  EXPECT_EQ(proxy->metadata->Type, constant::Type::Inner);
  (void)(*pc)->Close();  // teardown
  BlockOn(manager.Close());
}

TEST(ProxyDialer, NewByNameUsesTheTunnelsTable) {
  auto proxy = std::make_shared<RecordingProxy>();
  // Installs the proxy in the process-wide table that NewByName reads; the last line of the test
  // empties it again.
  tunnel::Default().UpdateProxies({{"relay", proxy}}, {});
  auto d = NewByName("relay", dialer::NewDialer({}));
  ASSERT_TRUE(d.ok());
  // NewByName passes no manager, so New falls back to this one.
  auto& manager = tunnel::statistic::DefaultManager();
  // Other tests may already have moved this shared total, so it is compared with its value before
  // the dial and not with 0.
  const int64_t before = manager.UploadTotal();
  auto conn = BlockOn(Dial(*d, "tcp", "example.com:443"));
  ASSERT_TRUE(conn.ok());
  bool listed = false;
  manager.Range([&](const tunnel::statistic::TrackerPtr& t) {
    // Compares metadata pointers, which picks out this very dial among whatever else the shared
    // manager lists. The || keeps an earlier match when later trackers differ.
    listed = listed || t->Info().Metadata == proxy->metadata;
    return true;
  });
  EXPECT_TRUE(listed);
  std::string data = "abc";
  auto w = BlockOn(Runtime::Default().Worker(0),
                   (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  EXPECT_FALSE(w.err);
  // The three bytes written must not show up in the process total.
  EXPECT_EQ(manager.UploadTotal(), before);
  (void)(*conn)->Close();  // teardown
  tunnel::Default().UpdateProxies({}, {});
}

}  // namespace
}  // namespace core::proxydialer
