#include "core/listener/sing/sing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <boost/asio/io_context.hpp>

#include "core/common/net/full_reader.h"
#include "core/common/net/pipe.h"
#include "core/common/task_group.h"
#include "core/testing/bytes.h"
#include "core/testing/log_lines.h"
#include "core/testing/loopback.h"
#include "core/testing/memory_conn.h"
#include "core/testing/script_conn.h"
#include "core/testing/wait.h"
#include "core/transport/mux/client.h"
#include "core/transport/uot/uot.h"

namespace core::listener::sing {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
namespace socks5 = transport::socks5;

// A queue that records what it gets; `on_send` may act on the item first.
template <class T>
class Recorder final : public constant::QueueSender<T> {
 public:
  std::function<void(T&)> on_send;
  bool keep = true;  // false: the item is dropped after on_send
  Task<void> Send(T item) override {
    if (on_send) on_send(item);
    if (!keep) co_return;
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }
  std::vector<T> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::vector<T> items_;
};

using TcpRecorder = Recorder<constant::ConnContextPtr>;
using UdpRecorder = Recorder<constant::PacketAdapterPtr>;

Metadata Meta(std::string_view src, std::string_view dst_host, uint16_t dst_port) {
  Metadata m;
  m.Source = Socksaddr::FromAddrPort(*AddrPort::Parse(src));
  m.Destination = Socksaddr::FromHostPort(dst_host, dst_port);
  return m;
}

ListenerHandler Handler(std::shared_ptr<TcpRecorder> tcp, std::shared_ptr<UdpRecorder> udp = nullptr) {
  ListenerHandler h;
  h.TcpIn = std::move(tcp);
  h.UdpIn = udp ? udp : std::make_shared<UdpRecorder>();
  h.Type = constant::Type::Tun;
  h.Additions = std::make_shared<const adapter::inbound::Additions>(
      adapter::inbound::Additions{adapter::inbound::WithInName("DEFAULT-TUN"), adapter::inbound::WithSpecialRules("")});
  return h;
}

TEST(SingBridge, NewConnectionReturnsOnlyAfterTheTunnelClosesIt) {
  asio::io_context io;
  auto q = std::make_shared<TcpRecorder>();
  const ListenerHandler h = Handler(q);
  auto [client, server] = test::MemoryConnPair(io.get_executor());
  TaskGroup tasks("test");
  std::atomic<bool> returned{false};
  Error result = Error::New("unset");
  tasks.SpawnFn(io.get_executor(), [&, server = server]() -> Task<void> {
    const ContextPtr call_ctx = Context::Background();
    const Metadata call_meta = Meta("10.0.0.2:40000", "example.test", 443);
    result = co_await h.NewConnection(call_ctx, server, call_meta);
    returned = true;
  });
  test::RunOn(io, [&]() -> Task<void> {
    while (q->Size() == 0) co_await Sleep(1ms);
    constant::ConnContextPtr ctx = q->Items()[0];
    const constant::Metadata& m = *ctx->Metadata();
    EXPECT_EQ(m.Type, constant::Type::Tun);
    EXPECT_EQ(m.Host, "example.test");
    EXPECT_EQ(m.DstPort, 443);
    EXPECT_EQ(m.SrcIP.String(), "10.0.0.2");  // the library's source, not the transport's
    EXPECT_EQ(m.SrcPort, 40000);
    EXPECT_EQ(m.InName, "DEFAULT-TUN");
    // Bytes pass both ways while the tunnel holds the connection.
    IoResult w = co_await client->Write(Bytes("ping"));
    EXPECT_FALSE(w.err);
    uint8_t buf[4];
    Error e = co_await net::ReadFull(*ctx->Conn(), buf);
    EXPECT_FALSE(e);
    co_await Sleep(20ms);
    EXPECT_FALSE(returned) << "returned while the tunnel still holds the connection";
    // The tunnel closes it: the call returns, a second close changes nothing.
    EXPECT_FALSE(ctx->Conn()->Close());
    EXPECT_FALSE(ctx->Conn()->Close());
    while (!returned) co_await Sleep(1ms);
    // The client sees the end.
    IoResult r = co_await client->Read(buf);
    EXPECT_TRUE(r.err);
    co_await tasks.Close();
  }());
  EXPECT_TRUE(returned);
  EXPECT_FALSE(result) << result.Message();
}

TEST(SingBridge, NewConnectionReturnsWhenRefusedOrDroppedAtOnce) {
  struct Case {
    const char* name;
    bool close;  // the tunnel closes it; else it drops the context unclosed
  };
  for (const Case& c : {Case{"refused", true}, Case{"dropped unclosed", false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto q = std::make_shared<TcpRecorder>();
    q->keep = false;
    q->on_send = [&c](constant::ConnContextPtr& ctx) {
      if (c.close) (void)ctx->Conn()->Close();  // refused
    };
    const ListenerHandler h = Handler(q);
    auto [client, server] = test::MemoryConnPair(io.get_executor());
    Error result = Error::New("unset");
    test::RunOn(io, [&, server = server, client = client]() -> Task<void> {
      const ContextPtr call_ctx = Context::Background();
      const Metadata call_meta = Meta("10.0.0.2:1", "192.0.2.1", 80);
      result = co_await h.NewConnection(call_ctx, server, call_meta);
      uint8_t b[1];
      IoResult r = co_await client->Read(b);
      EXPECT_TRUE(r.err);  // the client's connection ended
    }());
    EXPECT_FALSE(result) << result.Message();
  }
}

TEST(SingBridge, NewConnectionCancelledClosesTheConnection) {
  asio::io_context io;
  auto q = std::make_shared<TcpRecorder>();
  const ListenerHandler h = Handler(q);
  auto [client, server] = test::MemoryConnPair(io.get_executor());
  TaskGroup tasks("stack");
  tasks.SpawnFn(io.get_executor(), [&, server = server]() -> Task<void> {
    const ContextPtr call_ctx = Context::Background();
    const Metadata call_meta = Meta("10.0.0.2:1", "192.0.2.1", 80);
    (void)co_await h.NewConnection(call_ctx, server, call_meta);
  });
  test::RunOn(io, [&, client = client]() -> Task<void> {
    while (q->Size() == 0) co_await Sleep(1ms);
    co_await tasks.Close();  // the stack closing
    uint8_t b[1];
    IoResult r = co_await client->Read(b);
    EXPECT_TRUE(r.err);
  }());
  EXPECT_EQ(tasks.Size(), 0u);
}

TEST(SingBridge, NewConnectionRefusesADestinationWithoutSocksForm) {
  asio::io_context io;
  auto q = std::make_shared<TcpRecorder>();
  const ListenerHandler h = Handler(q);
  auto [client, server] = test::MemoryConnPair(io.get_executor());
  Error result;
  test::RunOn(io, [&, server = server, client = client]() -> Task<void> {
    const ContextPtr call_ctx = Context::Background();
    const Metadata call_meta = Meta("10.0.0.2:1", std::string(256, 'a'), 80);
    result = co_await h.NewConnection(call_ctx, server, call_meta);
    uint8_t b[1];
    IoResult r = co_await client->Read(b);
    EXPECT_TRUE(r.err);
  }());
  EXPECT_TRUE(result);
  EXPECT_EQ(q->Size(), 0u);
}

TEST(SingBridge, CombineAdditions) {
  const auto base = std::make_shared<const adapter::inbound::Additions>(
      adapter::inbound::Additions{adapter::inbound::WithInName("server"), adapter::inbound::WithSpecialRules("sub")});
  struct Case {
    const char* name;
    ContextPtr ctx;
    const char* in_name;
    const char* in_user;
    bool same_list;
  };
  const ContextPtr bg = Context::Background();
  const Case cases[] = {
      {"nothing added", bg, "server", "", true},
      {"empty list", WithAdditions(bg, {}), "server", "", true},
      {"context name wins", WithAdditions(bg, {adapter::inbound::WithInName("listener")}), "listener", "", false},
      {"user", WithUser(bg, "alice"), "server", "alice", false},
      {"both", WithUser(WithAdditions(bg, {adapter::inbound::WithInName("listener")}), "bob"), "listener", "bob", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter::inbound::AdditionsPtr got = combineAdditions(c.ctx, base);
    EXPECT_EQ(got == base, c.same_list);
    constant::Metadata m;
    for (const adapter::inbound::Addition& a : *got) a.Apply(m);
    EXPECT_EQ(m.InName, c.in_name);
    EXPECT_EQ(m.InUser, c.in_user);
    EXPECT_EQ(m.SpecialRules, "sub");
    EXPECT_EQ(base->size(), 2u);  // the handler's list is never changed
  }
}

TEST(SingBridge, ContextAdditionsReachTheConnection) {
  asio::io_context io;
  auto q = std::make_shared<TcpRecorder>();
  q->keep = true;
  q->on_send = [](constant::ConnContextPtr& ctx) { (void)ctx->Conn()->Close(); };
  const ListenerHandler h = Handler(q);
  auto [client, server] = test::MemoryConnPair(io.get_executor());
  const ContextPtr ctx =
      WithUser(WithAdditions(Context::Background(), {adapter::inbound::WithInName("ss-in")}), "carol");
  test::RunOn(io, [&, server = server]() -> Task<void> {
    const ContextPtr call_ctx = ctx;
    const Metadata call_meta = Meta("10.0.0.2:1", "192.0.2.1", 80);
    Error e = co_await h.NewConnection(call_ctx, server, call_meta);
    EXPECT_FALSE(e);
  }());
  ASSERT_EQ(q->Size(), 1u);
  EXPECT_EQ(q->Items()[0]->Metadata()->InName, "ss-in");
  EXPECT_EQ(q->Items()[0]->Metadata()->InUser, "carol");
}

struct UdpFixture {
  asio::io_context io;
  std::shared_ptr<UdpRecorder> q = std::make_shared<UdpRecorder>();
  ListenerHandler h = Handler(std::make_shared<TcpRecorder>(), q);
  std::shared_ptr<test::ScriptPacketConn> pc = test::ScriptPacketConn::New(io.get_executor());
  const net::Addr dst = net::Addr::Udp(*AddrPort::Parse("192.0.2.1:53"));
};

TEST(SingBridge, PacketsCarryTheFlowAndRepliesAreCut) {
  UdpFixture f;
  f.pc->Receive("query", f.dst);
  f.pc->Receive("other", net::Addr::Domain("udp", "example.test", 123));
  Error result = Error::New("unset");
  TaskGroup tasks("test");
  tasks.SpawnFn(f.io.get_executor(), [&]() -> Task<void> {
    const ContextPtr call_ctx = Context::Background();
    const Metadata call_meta = Meta("10.0.0.2:5000", "192.0.2.1", 53);
    result = co_await f.h.NewPacketConnection(call_ctx, f.pc, call_meta);
  });
  test::RunOn(f.io, [&]() -> Task<void> {
    while (f.q->Size() < 2) co_await Sleep(1ms);
    std::vector<constant::PacketAdapterPtr> items = f.q->Items();
    const constant::PacketAdapterPtr& p = items[0];
    EXPECT_EQ(std::string(p->Data().begin(), p->Data().end()), "query");
    EXPECT_EQ(p->Metadata()->Type, constant::Type::Tun);
    EXPECT_EQ(p->Metadata()->NetWork, constant::NetWork::UDP);
    EXPECT_EQ(p->Metadata()->DstIP.String(), "192.0.2.1");
    EXPECT_EQ(p->Metadata()->DstPort, 53);
    EXPECT_EQ(p->Metadata()->InName, "DEFAULT-TUN");
    EXPECT_EQ(p->LocalAddr().String(), "10.0.0.2:5000");
    EXPECT_EQ(items[1]->Metadata()->Host, "example.test");
    EXPECT_EQ(items[1]->Metadata()->DstPort, 123);

    // 20,000 bytes are cut to what a packet buffer holds.
    const std::string big(20000, 'x');
    IoResult w = co_await p->WriteBack(Bytes(big), f.dst);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.n, 15360u);
    const net::Addr none;
    w = co_await p->WriteBack(Bytes("answer"), none);
    EXPECT_TRUE(w.err.Is(ErrAddressInvalid));
    EXPECT_EQ(w.err.Message(), "address is invalid");
    std::vector<test::Datagram> sent = f.pc->Sent();
    EXPECT_EQ(sent.size(), 1u);
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].bytes.size(), 15360u);
      EXPECT_EQ(sent[0].addr, f.dst);
    }

    // The flow ends by its idle time-out: no error; a later reply fails.
    f.pc->ReadError(ErrDeadlineExceeded);
    co_await tasks.Close();
    w = co_await p->WriteBack(Bytes("late"), f.dst);
    EXPECT_TRUE(w.err.Is(ErrWriteBackToClosedConn));
    EXPECT_EQ(w.err.Message(), "writeBack to closed connection");
    for (const auto& item : items) item->Drop();
  }());
  EXPECT_FALSE(result) << result.Message();
  EXPECT_TRUE(f.pc->Closed());
  EXPECT_EQ(f.pc->Sent().size(), 1u);
}

TEST(SingBridge, FlowEndsWithOtherErrorsReturnsThem) {
  UdpFixture f;
  const Error odd = Error::New("device gone");
  f.pc->ReadError(odd);
  Error result;
  test::RunOn(f.io, [&]() -> Task<void> {
    const ContextPtr call_ctx = Context::Background();
    const Metadata call_meta = Meta("10.0.0.2:5000", "192.0.2.1", 53);
    result = co_await f.h.NewPacketConnection(call_ctx, f.pc, call_meta);
  }());
  EXPECT_TRUE(result.Is(odd));
  EXPECT_TRUE(f.pc->Closed());
}

TEST(SingBridge, ShouldIgnorePacketError) {
  const Error reset = Error::FromCode(std::error_code(ECONNRESET, std::system_category()));
  const Error pipe = Error::FromCode(std::error_code(EPIPE, std::system_category()));
  const Error refused = Error::FromCode(std::error_code(ECONNREFUSED, std::system_category()));
  struct Case {
    const char* name;
    Error err;
    bool ignore;
  };
  const Case cases[] = {
      {"nil", Error(), false},
      {"deadline", ErrDeadlineExceeded, true},
      {"other timeout", Error::NewTimeout("udp timeout"), true},
      {"eof", ErrEOF, true},
      {"closed", ErrClosed, true},
      {"closed pipe", net::ErrClosedPipe, true},
      {"reset", reset, true},
      {"broken pipe", pipe, true},
      {"wrapped reset", Error::Wrap("read: %w", reset), true},
      {"context canceled", ErrContextCanceled, true},
      {"context deadline", ErrContextDeadlineExceeded, true},
      {"refused", refused, false},
      {"other", Error::New("bad packet"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ShouldIgnorePacketError(c.err), c.ignore) << c.name;
}

TEST(SingBridge, ConvertMetadata) {
  struct Case {
    constant::Type type;
    const char* host;
    const char* dst_ip;
    const char* protocol;
    const char* destination;
    bool fqdn;
  };
  const Case cases[] = {
      {constant::Type::Tuic, "example.test", "192.0.2.1", "Tuic", "example.test:443", true},
      {constant::Type::Tun, "", "192.0.2.1", "Tun", "192.0.2.1:443", false},
      {constant::Type::ShadowSocks, "", "2001:db8::1", "ShadowSocks", "[2001:db8::1]:443", false},
      {constant::Type::Socks5, "10.1.2.3", "", "Socks5", "10.1.2.3:443", false},  // an IP text as host
  };
  for (const Case& c : cases) {
    constant::Metadata m;
    m.Type = c.type;
    m.Host = c.host;
    m.DstIP = IPAddr::ParseOrUnset(c.dst_ip);
    m.DstPort = 443;
    m.SrcIP = IPAddr::V4(10, 0, 0, 2);
    m.SrcPort = 1234;
    const Metadata out = ConvertMetadata(m);
    EXPECT_EQ(out.Protocol, c.protocol);
    EXPECT_EQ(out.Source.String(), "10.0.0.2:1234");
    EXPECT_EQ(out.Destination.String(), c.destination);
    EXPECT_EQ(out.Destination.IsFqdn(), c.fqdn) << c.destination;
  }
}

TEST(SingBridge, NewErrorAndSpecialNames) {
  ListenerHandler h = Handler(std::make_shared<TcpRecorder>());
  test::LogLines logs;
  h.NewError(Context::Background(), Error::Wrap("read packet: %w", Error::New("bad checksum")));
  EXPECT_EQ(logs.Take(), std::vector<std::string>{"Tun listener get error: read packet: bad checksum"});
  EXPECT_FALSE(h.IsSpecialFqdn("mux.test"));
  EXPECT_TRUE(h.IsSpecialFqdn("sp.v2.udp-over-tcp.arpa"));
  EXPECT_TRUE(h.IsSpecialFqdn("sp.udp-over-tcp.arpa"));
  EXPECT_TRUE(h.IsSpecialFqdn("sp.mux.sing-box.arpa"));
  asio::io_context io;
  auto [client, server] = test::MemoryConnPair(io.get_executor());
  Error e;
  test::RunOn(io, [&, server = server]() -> Task<void> {
    const ContextPtr call_ctx = Context::Background();
    const Metadata call_meta = Meta("10.0.0.2:1", "x.test", 1);
    e = co_await h.ParseSpecialFqdn(call_ctx, server, call_meta);
  }());
  EXPECT_EQ(e.Message(), "not special fqdn");
}

// UDP over TCP: the stream never reaches the tunnel under the reserved
// name; its datagrams do, each with its destination, and replies go back
// through the stream with their source.
TEST(SingBridge, UdpOverTcpServedInProcess) {
  namespace uot = transport::uot;
  const net::Addr dns = net::Addr::Udp(*AddrPort::Parse("192.0.2.1:53"));
  struct Case {
    const char* name;
    int version;
    uot::Request request;
  };
  const Case cases[] = {
      {"version 1", 1, uot::Request{false, {}}},
      {"version 2", 2, uot::Request{false, net::Addr::Domain("udp", "any.test", 1)}},
      {"version 2 connected", 2, uot::Request{true, dns}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto tcp = std::make_shared<TcpRecorder>();
    auto udp = std::make_shared<UdpRecorder>();
    ListenerHandler h = Handler(tcp, udp);
    auto [client, server] = test::MemoryConnPair(io.get_executor());
    Error result = Error::New("unset");
    TaskGroup tasks("test");
    tasks.SpawnFn(io.get_executor(), [&, server = server]() -> Task<void> {
      const ContextPtr call_ctx = WithUser(Context::Background(), "alice");
      const Metadata call_meta = Meta("10.0.0.2:40000", uot::MagicAddressFor(c.version), 0);
      result = co_await h.NewConnection(call_ctx, server, call_meta);
    });
    test::RunOn(io, [&, client = client]() -> Task<void> {
      std::shared_ptr<uot::Conn> pc = uot::Conn::NewClient(client, c.version, c.request);
      IoResult w = co_await pc->WriteTo(Bytes("query"), dns);
      EXPECT_FALSE(w.err) << w.err.Message();
      while (udp->Size() == 0) co_await Sleep(1ms);
      constant::PacketAdapterPtr p = udp->Items()[0];
      EXPECT_EQ(std::string(p->Data().begin(), p->Data().end()), "query");
      EXPECT_EQ(p->Metadata()->DstIP.String(), "192.0.2.1");
      EXPECT_EQ(p->Metadata()->DstPort, 53);
      EXPECT_EQ(p->Metadata()->InUser, "alice");
      EXPECT_EQ(p->LocalAddr().String(), "10.0.0.2:40000");
      w = co_await p->WriteBack(Bytes("answer"), dns);
      EXPECT_FALSE(w.err) << w.err.Message();
      std::vector<uint8_t> buf(100);
      net::PacketResult r = co_await pc->ReadFrom(buf);
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "answer");
      EXPECT_EQ(r.addr.String(), "192.0.2.1:53");
      // The client goes: the flow ends without an error.
      (void)pc->Close();
      co_await tasks.Close();
      p->Drop();
    }());
    EXPECT_FALSE(result) << result.Message();
    EXPECT_EQ(tcp->Size(), 0u);
    EXPECT_EQ(udp->Size(), 1u);
  }
}

TEST(SingBridge, UdpOverTcpBadRequestFails) {
  asio::io_context io;
  auto tcp = std::make_shared<TcpRecorder>();
  auto udp = std::make_shared<UdpRecorder>();
  ListenerHandler h = Handler(tcp, udp);
  auto [client, server] = test::MemoryConnPair(io.get_executor());
  Error result;
  test::RunOn(io, [&, client = client, server = server]() -> Task<void> {
    // is-connect 0, then an address type nobody defines.
    IoResult w = co_await client->Write(Bytes(std::string("\x00\x07", 2)));
    EXPECT_FALSE(w.err);
    const ContextPtr call_ctx = Context::Background();
    const Metadata call_meta = Meta("10.0.0.2:40000", "sp.v2.udp-over-tcp.arpa", 0);
    result = co_await h.NewConnection(call_ctx, server, call_meta);
    // The stream is closed: the client sees its end.
    uint8_t b[1];
    IoResult r = co_await client->Read(b);
    EXPECT_TRUE(r.err);
  }());
  EXPECT_TRUE(result);
  EXPECT_EQ(result.Message().rfind("read UoT request: ", 0), 0u) << result.Message();
  EXPECT_EQ(tcp->Size(), 0u);
  EXPECT_EQ(udp->Size(), 0u);
}

// Hands every connection the multiplex client opens to the bridge, in
// memory, as a server would with the destination the client asked for.
class BridgeDialer final : public net::Dialer {
 public:
  BridgeDialer(asio::io_context& io, const ListenerHandler& h, TaskGroup& tasks) : io_(io), h_(h), tasks_(tasks) {}
  Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string, std::string address) override {
    auto [client, server] = test::MemoryConnPair(io_.get_executor());
    const size_t colon = address.rfind(':');
    const Metadata meta =
        Meta("10.0.0.2:40000", address.substr(0, colon), static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    tasks_.SpawnFn(io_.get_executor(), [this, server = server, meta]() -> Task<void> {
      const ContextPtr call_ctx = Context::Background();
      Error err = co_await h_.NewConnection(call_ctx, server, meta);
      std::lock_guard lk(mu);
      results.push_back(err);
    });
    co_return client;
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string, AddrPort) override {
    co_return Error::New("no packets here");
  }
  std::mutex mu;
  std::vector<Error> results;

 private:
  asio::io_context& io_;
  const ListenerHandler& h_;
  TaskGroup& tasks_;
};

// The stream multiplexer: the connection to its reserved name never reaches
// the tunnel; its streams do, as TCP connections and UDP flows with the
// outer connection's source, and bytes pass both ways.
TEST(SingBridge, StreamMultiplexerServedInProcess) {
  struct Case {
    const char* protocol;
    bool padding;
  };
  for (const Case& c : {Case{"smux", false}, Case{"yamux", false}, Case{"yamux", true}, Case{"smux", true}}) {
    SCOPED_TRACE(std::string(c.protocol) + (c.padding ? " padded" : ""));
    asio::io_context io;
    auto tcp = std::make_shared<TcpRecorder>();
    auto udp = std::make_shared<UdpRecorder>();
    ListenerHandler h = Handler(tcp, udp);
    TaskGroup tasks("test");
    auto dialer = std::make_shared<BridgeDialer>(io, h, tasks);
    transport::mux::ClientOptions o;
    o.Dialer = dialer;
    o.Protocol = c.protocol;
    o.Padding = c.padding;
    o.KeepAliveInterval = 0s;
    o.MaxConnections = 1;
    Result<std::shared_ptr<transport::mux::Client>> mc = transport::mux::Client::New(o);
    ASSERT_TRUE(mc.ok());
    test::RunOn(io, [&]() -> Task<void> {
      const ContextPtr call_ctx = Context::Background();
      const socks5::Addr web = socks5::AddrFromHostPort("example.test", 80);
      Result<net::ConnPtr> s = co_await (*mc)->DialContext(call_ctx, "tcp", web);
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return;
      IoResult w = co_await (*s)->Write(Bytes("ping"));
      EXPECT_FALSE(w.err);
      while (tcp->Size() == 0) co_await Sleep(1ms);
      constant::ConnContextPtr in = tcp->Items()[0];
      const constant::Metadata& m = *in->Metadata();
      EXPECT_EQ(m.Host, "example.test");
      EXPECT_EQ(m.DstPort, 80);
      EXPECT_EQ(m.SrcIP.String(), "10.0.0.2");
      EXPECT_EQ(m.InName, "DEFAULT-TUN");
      uint8_t buf[4];
      Error e = co_await net::ReadFull(*in->Conn(), buf);
      EXPECT_FALSE(e);
      EXPECT_EQ(std::string(buf, buf + 4), "ping");
      w = co_await in->Conn()->Write(Bytes("pong"));
      EXPECT_FALSE(w.err);
      e = co_await net::ReadFull(**s, buf);
      EXPECT_FALSE(e);
      EXPECT_EQ(std::string(buf, buf + 4), "pong");

      const net::Addr dns = net::Addr::Udp(*AddrPort::Parse("192.0.2.1:53"));
      const socks5::Addr dns_socks = socks5::AddrFromAddrPort(*AddrPort::Parse("192.0.2.1:53"));
      Result<net::PacketConnPtr> pc = co_await (*mc)->ListenPacket(call_ctx, dns_socks);
      EXPECT_TRUE(pc.ok());
      if (!pc.ok()) co_return;
      w = co_await (*pc)->WriteTo(Bytes("query"), dns);
      EXPECT_FALSE(w.err);
      while (udp->Size() == 0) co_await Sleep(1ms);
      constant::PacketAdapterPtr p = udp->Items()[0];
      EXPECT_EQ(std::string(p->Data().begin(), p->Data().end()), "query");
      EXPECT_EQ(p->Metadata()->DstIP.String(), "192.0.2.1");
      EXPECT_EQ(p->Metadata()->DstPort, 53);
      EXPECT_EQ(p->LocalAddr().String(), "10.0.0.2:40000");
      w = co_await p->WriteBack(Bytes("answer"), dns);
      EXPECT_FALSE(w.err);
      std::vector<uint8_t> rb(100);
      net::PacketResult r = co_await (*pc)->ReadFrom(rb);
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(std::string(rb.begin(), rb.begin() + r.n), "answer");
      EXPECT_EQ(r.addr.String(), "192.0.2.1:53");
      p->Drop();

      // The tunnel and the client are done: everything ends.
      (void)in->Conn()->Close();
      (void)(*pc)->Close();
      (void)(*s)->Close();
      co_await (*mc)->Reset();
      co_await tasks.Join();
    }());
    EXPECT_EQ(tcp->Size(), 1u);
    std::lock_guard lk(dialer->mu);
    ASSERT_EQ(dialer->results.size(), 1u);  // one underlying connection for both streams
    EXPECT_FALSE(dialer->results[0]) << dialer->results[0].Message();
  }
}

}  // namespace
}  // namespace core::listener::sing
