/*
 * Drives ListenerHandler as an inbound server would and plays the tunnel with recording queues,
 * over in-memory or scripted connections. NewConnection and NewPacketConnection return when the
 * connection or flow is over, so most tests run the call as a task while the body takes the item
 * from the queue, uses it and ends it. The body then waits for the task group, as the call's
 * result is settled only by then. The later tests put UDP over TCP, the stream multiplexers and
 * the VMess multiplexer in front of the same handler and check what comes out of them on the two
 * queues.
 */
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
#include "core/constant/flow_key.h"
#include "core/transport/uot/uot.h"
#include "core/transport/vmess/mux_server.h"
#include "core/transport/vmess/vmess.h"
#include "core/transport/vmess/xudp.h"

namespace core::listener::sing {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
namespace socks5 = transport::socks5;

// A queue that records what it gets; `on_send` may act on the item first.
template <class T>
class Recorder final : public constant::QueueSender<T> {
 public:
  // Runs inside the bridge's own co_await of Send and before the lock is taken, so it can close a
  // connection at a moment when NewConnection has not yet begun to wait.
  std::function<void(T&)> on_send;
  bool keep = true;  // false: the item is dropped after on_send
  // With keep false the item dies with this call, as nothing else here holds it. That is how a
  // test drops a connection unclosed. With keep true the recorder holds the item to the end of the
  // test, so the bridge is released by a close or a cancel and not by a drop.
  Task<void> Send(T item) override {
    if (on_send) on_send(item);
    if (!keep) co_return;
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }
  // Copies the list under the lock. The items are pointers, so the copy refers to the same
  // connections and packets and keeps them alive.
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

// Builds a handler that looks like a TUN inbound. Without a udp recorder it gets one of its own,
// so UdpIn is never null. The type Tun and the name "DEFAULT-TUN" are what the tests later look
// for in the metadata.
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
  // Starts as an error, so the last check passes only if the call really returned and stored a nil
  // error.
  Error result = Error::New("unset");
  // server is captured by value: the task then has its own reference to the connection for as long
  // as it runs.
  tasks.SpawnFn(io.get_executor(), [&, server = server]() -> Task<void> {
    const ContextPtr call_ctx = Context::Background();
    const Metadata call_meta = Meta("10.0.0.2:40000", "example.test", 443);
    result = co_await h.NewConnection(call_ctx, server, call_meta);
    returned = true;
  });
  test::RunOn(io, [&]() -> Task<void> {
    while (q->Size() == 0) co_await Sleep(1ms);
    // ctx->Conn() is the bridge's wrapper around server. Closing that wrapper, not server itself,
    // is what sets the event NewConnection waits for.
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
    // Gives a call that returns too early the time to show itself. The bridge's task runs on this
    // same io_context, so it can proceed while this one sleeps.
    co_await Sleep(20ms);
    EXPECT_FALSE(returned) << "returned while the tunnel still holds the connection";
    // The tunnel closes it: the call returns, a second close changes nothing.
    EXPECT_FALSE(ctx->Conn()->Close());
    // The wrapper sets its event on the first close only and passes each close on to the
    // connection below, which accepts the repeat without an error.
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
  // In both cases the release happens inside Send, before NewConnection reaches its wait. The
  // event therefore has to stay set until someone looks at it; a signal that woke only those
  // already waiting would leave the call hanging.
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
      // Awaited directly, without a task of its own, because nothing else has to act for the call
      // to return.
      result = co_await h.NewConnection(call_ctx, server, call_meta);
      uint8_t b[1];
      // In the "dropped unclosed" case nobody called Close on the wrapper. The end the client sees
      // there comes from the bridge, which closes the connection whenever the call ends.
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
    // The recorder still holds the connection, neither closed nor dropped, so the event is not set
    // and only the cancelled task can end the call. The guard in NewConnection closes the
    // connection as the coroutine unwinds.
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
    // SOCKS5 gives the length of a name in one byte, so 255 is the longest name it can carry and
    // 256 the shortest one without a SOCKS form.
    const Metadata call_meta = Meta("10.0.0.2:1", std::string(256, 'a'), 80);
    result = co_await h.NewConnection(call_ctx, server, call_meta);
    uint8_t b[1];
    IoResult r = co_await client->Read(b);
    EXPECT_TRUE(r.err);
  }());
  EXPECT_TRUE(result);
  // The destination is checked before anything is sent, so the tunnel never hears of this
  // connection.
  EXPECT_EQ(q->Size(), 0u);
}

TEST(SingBridge, CombineAdditions) {
  const auto base = std::make_shared<const adapter::inbound::Additions>(
      adapter::inbound::Additions{adapter::inbound::WithInName("server"), adapter::inbound::WithSpecialRules("sub")});
  // same_list says whether the very pointer passed as base must come back, not merely an equal
  // list: combineAdditions copies only when the context has something to add.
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
    // Additions are applied in list order and a later one overwrites an earlier one. In "context
    // name wins" the name is first "server", then "listener". SpecialRules comes from base alone
    // and so survives in each case.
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
  // Closing at once lets NewConnection return, so it can be awaited directly. The recorder keeps
  // the item all the same, and its metadata is checked after the run.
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
  // The handler's own "DEFAULT-TUN" was applied first and then replaced by the name from the
  // context.
  EXPECT_EQ(q->Items()[0]->Metadata()->InName, "ss-in");
  EXPECT_EQ(q->Items()[0]->Metadata()->InUser, "carol");
}

// The order of the members matters. They are initialised from top to bottom: h takes q, and pc
// takes the executor of io, so q must stand before h and io before pc. The connection is a script:
// a test queues datagrams and read errors on it and later looks at what was sent.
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
  // A name as the datagram's address takes the other branch of the read loop, so the tunnel must
  // see it as Host and not as DstIP.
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
    // LocalAddr of a packet is the client's address, that is the flow's source from the call
    // metadata, and not the address the flow's connection is bound to.
    EXPECT_EQ(p->LocalAddr().String(), "10.0.0.2:5000");
    EXPECT_EQ(items[1]->Metadata()->Host, "example.test");
    EXPECT_EQ(items[1]->Metadata()->DstPort, 123);

    // 20,000 bytes are cut to what a packet buffer holds.
    const std::string big(20000, 'x');
    IoResult w = co_await p->WriteBack(Bytes(big), f.dst);
    EXPECT_FALSE(w.err);
    // The room is kMaxWriteBack: 16384 - 1024 = 15360. Cutting the other 4640 bytes is not an
    // error; the count is the only sign of it.
    EXPECT_EQ(w.n, 15360u);
    const net::Addr none;
    // An address that is not valid is refused before a buffer is filled or the connection is
    // touched, so the list of sent datagrams still has one entry below.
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
    // The packet outlives its flow here. It shares the flow's cell, and the cell was cleared when
    // the flow ended, so the reply finds no connection and fails without a write. The count of
    // sent datagrams stays at one.
    w = co_await p->WriteBack(Bytes("late"), f.dst);
    EXPECT_TRUE(w.err.Is(ErrWriteBackToClosedConn));
    EXPECT_EQ(w.err.Message(), "writeBack to closed connection");
    // Each packet owns a pooled buffer, and Drop releases it. Data() must not be used after that.
    for (const auto& item : items) item->Drop();
  }());
  EXPECT_FALSE(result) << result.Message();
  EXPECT_TRUE(f.pc->Closed());
  EXPECT_EQ(f.pc->Sent().size(), 1u);
}

// Notes whether each reply was written on the flow's own executor.
class ExecutorCheckedConn final : public net::WrapperPacketConn {
 public:
  ExecutorCheckedConn(net::PacketConnPtr up, asio::io_context& io) : net::WrapperPacketConn(std::move(up)), io_(io) {}
  // Looks at the thread before it passes the datagram on, so the note tells where the bridge
  // started the write.
  Task<Error> WritePacket(pool::Buffer b, const net::Addr& dest) override {
    onOwnExecutor.push_back(io_.get_executor().running_in_this_thread());
    Task<Error> w = net::WrapperPacketConn::WritePacket(std::move(b), dest);
    co_return co_await std::move(w);
  }
  // One entry for each write, without a lock: read it only after the run has ended.
  std::vector<bool> onOwnExecutor;

 private:
  asio::io_context& io_;
};

// A reply from a task on another thread (as the tunnel's are) is written on
// the flow's executor: a connection is driven there alone.
TEST(SingBridge, RepliesAreWrittenOnTheFlowsExecutor) {
  UdpFixture f;
  auto checked = std::make_shared<ExecutorCheckedConn>(f.pc, f.io);
  f.pc->Receive("query", f.dst);
  TaskGroup tasks("test");
  tasks.SpawnFn(f.io.get_executor(), [&]() -> Task<void> {
    const ContextPtr call_ctx = Context::Background();
    const Metadata call_meta = Meta("10.0.0.2:5000", "192.0.2.1", 53);
    (void)co_await f.h.NewPacketConnection(call_ctx, checked, call_meta);
  });
  test::RunOn(f.io, [&]() -> Task<void> {
    while (f.q->Size() < 1) co_await Sleep(1ms);
    constant::PacketAdapterPtr p = f.q->Items()[0];
    // WriteBack takes a span and copies it only once its coroutine runs, so the bytes need a
    // variable that outlives the reply.
    const auto answer = Bytes("answer");
    Task<IoResult> reply = p->WriteBack(answer, f.dst);
    // The reply runs on an executor of the shared runtime, not on f.io. WriteBack sees that it is
    // not on the thread of the flow's context and spawns the write over there, then waits for its
    // result.
    IoResult w = co_await asio::co_spawn(Runtime::Default().NextExecutor(), std::move(reply), asio::use_awaitable);
    EXPECT_FALSE(w.err) << w.err.Message();
    f.pc->ReadError(ErrDeadlineExceeded);
    co_await tasks.Close();
    p->Drop();
  }());
  // One write took place, and it ran on the flow's own context.
  EXPECT_EQ(checked->onOwnExecutor, std::vector<bool>{true});
  const std::vector<test::Datagram> sent = f.pc->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::string(sent[0].bytes.begin(), sent[0].bytes.end()), "answer");
}

TEST(SingBridge, FlowEndsWithOtherErrorsReturnsThem) {
  UdpFixture f;
  const Error odd = Error::New("device gone");
  // Queued before the call, so the first read fails and the flow ends without a single datagram.
  // That is why the call can be awaited directly.
  f.pc->ReadError(odd);
  Error result;
  test::RunOn(f.io, [&]() -> Task<void> {
    const ContextPtr call_ctx = Context::Background();
    const Metadata call_meta = Meta("10.0.0.2:5000", "192.0.2.1", 53);
    result = co_await f.h.NewPacketConnection(call_ctx, f.pc, call_meta);
  }());
  // This error is none of those that end a flow normally, so it comes back to the caller. The
  // connection is closed all the same.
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
  // System errors are recognised by their text, looked for along the chain of causes. In "wrapped
  // reset" the outer text starts with "read: " and does not match, but its cause does. A nil error
  // gives false, as there is nothing to ignore, and a refused connection is not among the three
  // system errors that count as a normal end.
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
  // The host, when set, is preferred to dst_ip. The result is then parsed again, so a host that is
  // the text of an IP address gives an address and not a name. IPv6 addresses are printed in
  // brackets before the port.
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
  // Must exist before NewError is called, as it collects the lines logged from then on.
  test::LogLines logs;
  h.NewError(Context::Background(), Error::Wrap("read packet: %w", Error::New("bad checksum")));
  EXPECT_EQ(logs.Take(), std::vector<std::string>{"Tun listener get error: read packet: bad checksum"});
  // An ordinary name is routed like any other. The three after it are the two UDP-over-TCP names
  // and the stream multiplexer's; the VMess multiplexer's name has tests of its own further down.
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
    // Called directly, since NewConnection asks IsSpecialFqdn first and would send "x.test" to the
    // tunnel instead of coming here.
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
      // The port is 0 because only the name is looked at. The bridge replaces this destination
      // before the flow is served.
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
      // dns is given as the source of the reply; the client must get it back from ReadFrom as the
      // address the answer came from.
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
    // The stream was consumed by the bridge: no connection on the TCP queue, one datagram on the
    // UDP queue.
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
  // rfind with position 0 is a test for a prefix: the cause after it may vary, the context before
  // it may not.
  EXPECT_EQ(result.Message().rfind("read UoT request: ", 0), 0u) << result.Message();
  EXPECT_EQ(tcp->Size(), 0u);
  EXPECT_EQ(udp->Size(), 0u);
}

// Hands every connection the multiplex client opens to the bridge, in
// memory, as a server would with the destination the client asked for.
class BridgeDialer final : public net::Dialer {
 public:
  // Keeps references only, and the spawned tasks use them through this object, so io, h, tasks and
  // the dialer itself must outlive those tasks.
  BridgeDialer(asio::io_context& io, const ListenerHandler& h, TaskGroup& tasks) : io_(io), h_(h), tasks_(tasks) {}
  Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string, std::string address) override {
    auto [client, server] = test::MemoryConnPair(io_.get_executor());
    // Splits at the last colon: "a.test:444" gives the host "a.test" and port 444. An address
    // without a port is not expected here, as stoi would throw.
    const size_t colon = address.rfind(':');
    const Metadata meta =
        Meta("10.0.0.2:40000", address.substr(0, colon), static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    // Spawned and not awaited: NewConnection returns when the connection is over, while the client
    // needs its end of the pair now to begin the session.
    tasks_.SpawnFn(io_.get_executor(), [this, server = server, meta]() -> Task<void> {
      const ContextPtr call_ctx = Context::Background();
      Error err = co_await h_.NewConnection(call_ctx, server, meta);
      // Taken after the await, never across it. As each dialled connection adds one result when it
      // ends, the size of the list also tells how many the client opened.
      std::lock_guard lk(mu);
      results.push_back(err);
    });
    co_return client;
  }
  // The multiplexer carries its UDP flows inside a stream connection, so a request for a packet
  // connection here would be a mistake, and it fails loudly.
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
  for (const Case& c : {Case{"smux", false}, Case{"yamux", false}, Case{"yamux", true}, Case{"smux", true},
                        Case{"h2mux", false}, Case{"h2mux", true}}) {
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
    // The TCP stream and the UDP flow below must therefore share one connection to the bridge. The
    // number of results checks that at the end.
    o.MaxConnections = 1;
    Result<std::shared_ptr<transport::mux::Client>> mc = transport::mux::Client::New(o);
    ASSERT_TRUE(mc.ok());
    test::RunOn(io, [&]() -> Task<void> {
      const ContextPtr call_ctx = Context::Background();
      const socks5::Addr web = socks5::AddrFromHostPort("example.test", 80);
      Result<net::ConnPtr> s = co_await (*mc)->DialContext(call_ctx, "tcp", web);
      EXPECT_TRUE(s.ok());
      // The ASSERT macros expand to a plain return, which a coroutine may not contain. An EXPECT
      // followed by co_return does the same job here, and in the other coroutines of these tests.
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
      // The same source as the stream's above. The tunnel cannot tell flows of one session apart
      // by it, which is why the bridge gives each flow a key.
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
      // Ends the session and with it the outer connection, which lets the bridge's NewConnection
      // return. Without it the Join below would have nothing to wait for but an open session.
      co_await (*mc)->Reset();
      co_await tasks.Join();
    }());
    EXPECT_EQ(tcp->Size(), 1u);
    std::lock_guard lk(dialer->mu);
    ASSERT_EQ(dialer->results.size(), 1u);  // one underlying connection for both streams
    EXPECT_FALSE(dialer->results[0]) << dialer->results[0].Message();
  }
}

// The tunnel's side of the bulk test: every connection is echoed back to
// its end, then closed (which releases the bridge).
struct EchoTunnel {
  // Keeps each connection it was handed, so its size counts them, and a connection is released by
  // the Close at the end of the echo and not by a drop.
  std::shared_ptr<TcpRecorder> tcp = std::make_shared<TcpRecorder>();
  TaskGroup tasks{"echo tunnel"};
  // Counts reads that failed with something other than a plain end of stream. A write that fails
  // ends the echo too but is not counted.
  std::atomic<int> ended_with_error{0};
  Executor ex;
  explicit EchoTunnel(Executor e) : ex(std::move(e)) {
    // The hook captures this, so the struct must stay where it was built and live as long as
    // connections can still arrive.
    tcp->on_send = [this](constant::ConnContextPtr& c) {
      net::ConnPtr conn = c->Conn();
      // The echo needs a task of its own: Send is awaited by the bridge, and an echo run inside it
      // would hold NewConnection up before its wait.
      tasks.SpawnFn(ex, [this, conn]() -> Task<void> {
        std::vector<uint8_t> buf(32 * 1024);
        for (;;) {
          IoResult r = co_await conn->Read(buf);
          if (r.err) {
            if (!r.err.Is(ErrEOF)) ended_with_error++;
            break;
          }
          // Sends back just the r.n bytes that were read; the rest of the buffer holds old data.
          IoResult w = co_await conn->Write(std::span(buf).first(r.n));
          if (w.err) break;
        }
        (void)conn->CloseWrite();
        (void)conn->Close();
      });
    };
  }
};

// Many streams of a megabyte each way through one multiplexed connection to
// the bridge, each half-closed by the client after its upload, come back
// whole; a stream the client resets ends on the tunnel's side too; and when
// the client resets the whole session, every served connection ends
// without an error and no task is left.
TEST(SingBridge, StreamMultiplexerCarriesBulkStreams) {
  for (const char* protocol : {"h2mux", "smux", "yamux"}) {
    SCOPED_TRACE(protocol);
    asio::io_context io;
    EchoTunnel tunnel(io.get_executor());
    ListenerHandler h = Handler(tunnel.tcp);
    TaskGroup tasks("test");
    auto dialer = std::make_shared<BridgeDialer>(io, h, tasks);
    transport::mux::ClientOptions o;
    o.Dialer = dialer;
    o.Protocol = protocol;
    o.KeepAliveInterval = 0s;
    // All 18 streams (16 bulk, one reset, one left open) must share a single connection.
    o.MaxConnections = 1;
    o.MinStreams = 1000;
    Result<std::shared_ptr<transport::mux::Client>> mc = transport::mux::Client::New(o);
    ASSERT_TRUE(mc.ok());
    constexpr int kStreams = 16;
    constexpr size_t kSize = 1 << 20;
    std::atomic<int> intact{0};
    test::RunOn(io, [&]() -> Task<void> {
      TaskGroup streams("streams");
      for (int i = 0; i < kStreams; i++) {
        // i is captured by value, as the loop changes it before the task has finished with it.
        streams.SpawnFn(io.get_executor(), [&, i]() -> Task<void> {
          const socks5::Addr dest = socks5::AddrFromHostPort("bulk" + std::to_string(i) + ".test", 443);
          Result<net::ConnPtr> s = co_await (*mc)->DialContext(Context::Background(), "tcp", dest);
          EXPECT_TRUE(s.ok());
          if (!s.ok()) co_return;
          net::ConnPtr c = *s;
          // Makes each byte depend on its offset and its stream, so lost, repeated or swapped data
          // shows up. Stream 3 sends 3 at offset 0 and (252 + 3) % 253 = 2 at offset 36. The
          // pattern repeats after 253 bytes, which divides neither the write size nor the read
          // size, and at one offset no two of the 16 streams agree.
          auto pattern = [i](size_t k) { return static_cast<uint8_t>((k * 7 + i) % 253); };
          // The upload runs beside the read loop. If one task wrote the whole megabyte before it
          // read anything, the echoed bytes could fill the buffers on the way and stall both
          // directions.
          streams.SpawnFn(io.get_executor(), [c, pattern]() -> Task<void> {
            std::vector<uint8_t> piece(20000);
            for (size_t sent = 0; sent < kSize; sent += piece.size()) {
              // The last piece is shorter: 52 pieces of 20,000 bytes make 1,040,000, which leaves
              // 8,576 of the 1,048,576.
              const size_t n = std::min(piece.size(), kSize - sent);
              for (size_t k = 0; k < n; k++) piece[k] = pattern(sent + k);
              IoResult w = co_await c->Write(std::span(piece).first(n));
              EXPECT_FALSE(w.err) << w.err.Message() << " at " << sent;
              if (w.err) co_return;
            }
            (void)c->CloseWrite();
          });
          std::vector<uint8_t> buf(64 * 1024);
          size_t got = 0, bad = 0;
          for (;;) {
            IoResult r = co_await c->Read(buf);
            // Bytes are counted before the error is looked at, so data that arrives together with
            // the end is not lost. got is the offset of the buffer's first byte within the stream.
            for (size_t k = 0; k < r.n; k++) bad += buf[k] != pattern(got + k);
            got += r.n;
            if (r.err) {
              // The client has closed only its sending side, so the echo must still arrive in full
              // and finish with a plain end of stream.
              EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
              break;
            }
          }
          EXPECT_EQ(got, kSize);
          EXPECT_EQ(bad, 0u);
          if (got == kSize && bad == 0) intact++;
          (void)c->Close();
        });
      }
      // Waits for the readers and for the uploads they spawned into the same group.
      co_await streams.Join();

      // A reset stream: the tunnel's read of it fails or ends.
      const int errors_before = tunnel.ended_with_error.load();
      const size_t conns_before = tunnel.tcp->Size();
      Result<net::ConnPtr> s =
          co_await (*mc)->DialContext(Context::Background(), "tcp", socks5::AddrFromHostPort("reset.test", 80));
      EXPECT_TRUE(s.ok());
      if (s.ok()) {
        IoResult w = co_await (*s)->Write(Bytes("abc"));
        EXPECT_FALSE(w.err);
        uint8_t b[3];
        // Getting the echo back proves that the tunnel's side is up and reading before the stream
        // is closed under it.
        Error e = co_await net::ReadFull(**s, b);
        EXPECT_FALSE(e) << e.Message();
        (void)(*s)->Close();
      }
      co_await tunnel.tasks.Join();  // its tunnel side ended too
      EXPECT_EQ(tunnel.tcp->Size(), conns_before + 1);
      // A closed stream may reach the tunnel as an error or as a plain end, depending on the
      // protocol, so the count may rise or stay. What matters is that the Join above returned.
      EXPECT_GE(tunnel.ended_with_error.load(), errors_before);

      // One more stream left open, then the session goes.
      Result<net::ConnPtr> open =
          co_await (*mc)->DialContext(Context::Background(), "tcp", socks5::AddrFromHostPort("open.test", 80));
      EXPECT_TRUE(open.ok());
      if (open.ok()) {
        IoResult w = co_await (*open)->Write(Bytes("x"));
        EXPECT_FALSE(w.err);
        uint8_t b[1];
        // As with the reset stream, the echo shows that the tunnel already serves this one when
        // the session is torn down.
        Error e = co_await net::ReadFull(**open, b);
        EXPECT_FALSE(e);
      }
      co_await (*mc)->Reset();
      if (open.ok()) {
        uint8_t b[1];
        // Any error will do: the stream must not stay readable once its session is gone.
        IoResult r = co_await (*open)->Read(b);
        EXPECT_TRUE(r.err);
        (void)(*open)->Close();
      }
      co_await tasks.Join();        // the bridge's NewConnection returned
      co_await tunnel.tasks.Join();  // and the tunnel's side of every stream ended
    }());
    EXPECT_EQ(intact.load(), kStreams);
    // 16 bulk streams, the reset one and the one left open: 18.
    EXPECT_EQ(tunnel.tcp->Size(), static_cast<size_t>(kStreams + 2));
    std::lock_guard lk(dialer->mu);
    ASSERT_EQ(dialer->results.size(), 1u);  // one underlying connection for everything
    EXPECT_FALSE(dialer->results[0]) << dialer->results[0].Message();
  }
}

namespace vm = transport::vmess;

// Mux.Cool frames as a client writes them.
std::vector<uint8_t> Frame(uint16_t id, uint8_t status, uint8_t option, uint8_t network = 0, net::Addr target = {},
                           std::string_view data = {}, std::optional<std::array<uint8_t, 8>> globalID = {}) {
  vm::MuxMeta m;
  m.SessionID = id;
  m.Status = status;
  // The option is taken as given and not derived from data, so a frame with data needs
  // kMuxOptionData from its caller.
  m.Option = option;
  m.Network = network;
  m.Target = std::move(target);
  m.GlobalID = globalID;
  std::vector<uint8_t> f;
  EXPECT_FALSE(vm::AppendMuxFrame(f, m, Bytes(data)));
  return f;
}

// One decoded frame: its metadata and a copy of its payload.
struct ReadFrame {
  vm::MuxMeta meta;
  std::string data;
};

// The next frame the server sent; a frame with Status 0 when the stream ended.
Task<ReadFrame> NextFrame(net::Conn& c, vm::XUDPDecoder& d) {
  for (;;) {
    // The decoder says where the next bytes go, and Commit tells it how many came. A frame may
    // need several reads, so the calls for one connection must share one decoder, which holds what
    // was read so far.
    IoResult r = co_await c.Read(d.Space());
    vm::XUDPDecoder::Out out = d.Commit(r.n);
    EXPECT_FALSE(out.err);
    if (out.err) co_return ReadFrame{};
    if (out.frame) {
      std::optional<vm::MuxMeta> m = vm::ParseMuxMeta(out.frame->meta);
      EXPECT_TRUE(m.has_value());
      // The payload is copied into a string, so the result stands on its own whatever the decoder
      // does next.
      co_return ReadFrame{m.value_or(vm::MuxMeta{}), std::string(out.frame->data.begin(), out.frame->data.end())};
    }
    // Looked at after the commit, so that a frame completed by the last read is still returned.
    if (r.err) co_return ReadFrame{};
  }
}

// Finds a connection by its destination, not by its position in the queue, since the
// sub-connections are separate tasks. Matches the host, or the IP address when there is no host;
// null when nothing matches, so check before use.
constant::ConnContextPtr ConnTo(TcpRecorder& q, std::string_view host) {
  for (const constant::ConnContextPtr& c : q.Items()) {
    const constant::Metadata& m = *c->Metadata();
    if (m.Host == host || (m.Host.empty() && m.DstIP.String() == host)) return c;
  }
  return nullptr;
}

// Finds a datagram by its payload, as the two sessions may reach the queue in either order. The
// payloads in a test must therefore differ. Null when there is none, or when the packet was
// already dropped and its data is gone.
constant::PacketAdapterPtr PacketWith(UdpRecorder& q, std::string_view data) {
  for (const constant::PacketAdapterPtr& p : q.Items()) {
    if (std::string(p->Data().begin(), p->Data().end()) == data) return p;
  }
  return nullptr;
}

// The flow key is an optional interface beside the packet's own, hence the cast. An empty result
// means that the item does not offer it.
std::string KeyOf(const constant::PacketAdapterPtr& p) {
  auto* k = dynamic_cast<const constant::UDPPacketFlowKey*>(p.get());
  return k ? k->FlowKey() : "";
}

// The VMess multiplexer: two TCP sub-connections and two UDP sessions (one
// plain, one XUDP with its global id and per-datagram addresses) at once
// over one connection. None reaches the tunnel under the reserved name;
// each comes back with the outer connection's source and its own
// destination, bytes pass both ways, ends travel both ways, and the UDP
// sessions keep their replies apart.
TEST(SingBridge, VmessMultiplexerServedInProcess) {
  asio::io_context io;
  auto tcp = std::make_shared<TcpRecorder>();
  auto udp = std::make_shared<UdpRecorder>();
  ListenerHandler h = Handler(tcp, udp);
  auto [client, server] = test::MemoryConnPair(io.get_executor());
  Error result = Error::New("unset");
  TaskGroup tasks("test");
  tasks.SpawnFn(io.get_executor(), [&, server = server]() -> Task<void> {
    const ContextPtr call_ctx = WithUser(Context::Background(), "alice");
    const Metadata call_meta = Meta("10.0.0.2:40000", vm::kMuxDestination, 0);
    result = co_await h.NewConnection(call_ctx, server, call_meta);
  });
  const net::Addr web = net::Addr::Domain("tcp", "example.test", 80);
  const net::Addr tls = net::Addr::Tcp(*AddrPort::Parse("192.0.2.7:443"));
  const net::Addr dns1 = net::Addr::Udp(*AddrPort::Parse("192.0.2.1:53"));
  const net::Addr dns2 = net::Addr::Udp(*AddrPort::Parse("[2001:db8::2]:53"));
  const std::array<uint8_t, 8> gid{1, 2, 3, 4, 5, 6, 7, 8};
  test::RunOn(io, [&, client = client]() -> Task<void> {
    std::vector<uint8_t> out;
    // Gathers the frames into one buffer that goes out in a single write, so the server has to
    // find the frame borders itself.
    auto add = [&out](std::vector<uint8_t> f) { out.insert(out.end(), f.begin(), f.end()); };
    add(Frame(1, vm::kMuxStatusNew, vm::kMuxOptionData, vm::kMuxNetworkTCP, web, "ping1"));
    // Opens a session without data; its first bytes come in a Keep frame two frames later.
    add(Frame(2, vm::kMuxStatusNew, 0, vm::kMuxNetworkTCP, tls));
    // The payload of a keep-alive has to be read and thrown away. If it were left in the stream,
    // "skipped" would be taken for the start of the next frame.
    add(Frame(0, vm::kMuxStatusKeepAlive, vm::kMuxOptionData, 0, {}, "skipped"));
    add(Frame(2, vm::kMuxStatusKeep, vm::kMuxOptionData, 0, {}, "ping2"));
    add(Frame(3, vm::kMuxStatusNew, vm::kMuxOptionData, vm::kMuxNetworkUDP, dns1, "q3"));
    // Has the same target as session 3 on purpose: source and destination are then equal, and only
    // the flow key tells the two apart.
    add(Frame(4, vm::kMuxStatusNew, vm::kMuxOptionData, vm::kMuxNetworkUDP, dns1, "q4", gid));
    // This datagram names another address than the one its session was opened with, and the
    // frame's address must win. The next frame names none and falls back to the target of session
    // 3.
    add(Frame(4, vm::kMuxStatusKeep, vm::kMuxOptionData, vm::kMuxNetworkUDP, dns2, "q4b"));
    add(Frame(3, vm::kMuxStatusKeep, vm::kMuxOptionData, 0, {}, "q3b"));
    IoResult w = co_await client->Write(out);
    EXPECT_FALSE(w.err);
    while (tcp->Size() < 2 || udp->Size() < 4) co_await Sleep(1ms);

    // Streams: the outer source and user, each its own destination.
    constant::ConnContextPtr c1 = ConnTo(*tcp, "example.test"), c2 = ConnTo(*tcp, "192.0.2.7");
    EXPECT_TRUE(c1 && c2);
    if (!c1 || !c2) co_return;
    EXPECT_EQ(c1->Metadata()->DstPort, 80);
    EXPECT_EQ(c2->Metadata()->DstPort, 443);
    for (const constant::ConnContextPtr& c : {c1, c2}) {
      EXPECT_EQ(c->Metadata()->SrcIP.String(), "10.0.0.2");
      EXPECT_EQ(c->Metadata()->SrcPort, 40000);
      EXPECT_EQ(c->Metadata()->InUser, "alice");
      EXPECT_EQ(c->Metadata()->InName, "DEFAULT-TUN");
    }
    uint8_t b5[5];
    Error e = co_await net::ReadFull(*c1->Conn(), b5);
    EXPECT_FALSE(e) << e.Message();
    EXPECT_EQ(std::string(b5, b5 + 5), "ping1");
    e = co_await net::ReadFull(*c2->Conn(), b5);
    EXPECT_FALSE(e) << e.Message();
    EXPECT_EQ(std::string(b5, b5 + 5), "ping2");

    // Datagrams: each to its frame's address, else its session's target.
    constant::PacketAdapterPtr p3 = PacketWith(*udp, "q3"), p3b = PacketWith(*udp, "q3b");
    constant::PacketAdapterPtr p4 = PacketWith(*udp, "q4"), p4b = PacketWith(*udp, "q4b");
    EXPECT_TRUE(p3 && p3b && p4 && p4b);
    if (!p3 || !p3b || !p4 || !p4b) co_return;
    EXPECT_EQ(p3b->Metadata()->RemoteAddress(), "192.0.2.1:53");
    EXPECT_EQ(p4->Metadata()->RemoteAddress(), "192.0.2.1:53");
    EXPECT_EQ(p4b->Metadata()->RemoteAddress(), "[2001:db8::2]:53");
    for (const auto& p : {p3, p4b}) {
      EXPECT_EQ(p->LocalAddr().String(), "10.0.0.2:40000");
      EXPECT_EQ(p->Metadata()->InUser, "alice");
    }
    // The two sessions share the source but not the flow; XUDP's is its global id.
    EXPECT_EQ(KeyOf(p3), KeyOf(p3b));
    EXPECT_EQ(KeyOf(p4), KeyOf(p4b));
    EXPECT_NE(KeyOf(p3), KeyOf(p4));
    // A session without a global id gets the source plus "/mux/" and a running number, never the
    // bare source.
    EXPECT_NE(KeyOf(p3), "10.0.0.2:40000");
    // The key holds the client's address without its port, then the id with two hex digits for
    // each byte, so 1 becomes "01". A client that connects again from another port therefore keeps
    // its flow.
    EXPECT_EQ(KeyOf(p4), "10.0.0.2/xudp/0102030405060708");

    // Replies go back as Keep frames of their session, UDP ones naming their source.
    w = co_await c2->Conn()->Write(Bytes("pong2"));
    EXPECT_FALSE(w.err);
    // Used for all the frames read below, as it may hold the start of the next one. Each reply is
    // read back before the next is written, which fixes the order of the frames.
    vm::XUDPDecoder d;
    ReadFrame f = co_await NextFrame(*client, d);
    EXPECT_EQ(f.meta.SessionID, 2);
    EXPECT_EQ(f.meta.Status, vm::kMuxStatusKeep);
    EXPECT_EQ(f.data, "pong2");
    w = co_await p4b->WriteBack(Bytes("a4"), dns2);
    EXPECT_FALSE(w.err) << w.err.Message();
    f = co_await NextFrame(*client, d);
    EXPECT_EQ(f.meta.SessionID, 4);
    EXPECT_EQ(f.meta.Network, vm::kMuxNetworkUDP);
    EXPECT_EQ(f.meta.Target.String(), "[2001:db8::2]:53");
    EXPECT_EQ(f.data, "a4");
    w = co_await p3->WriteBack(Bytes("a3"), dns1);
    EXPECT_FALSE(w.err) << w.err.Message();
    f = co_await NextFrame(*client, d);
    EXPECT_EQ(f.meta.SessionID, 3);
    EXPECT_EQ(f.meta.Target.String(), "192.0.2.1:53");
    EXPECT_EQ(f.data, "a3");

    // The client ends stream 1: the tunnel reads its end, closes it, and the
    // client gets End. It ends UDP session 3: the flow ends, End follows.
    // A Keep frame for a session that does not exist is answered with End.
    out.clear();
    add(Frame(1, vm::kMuxStatusEnd, 0));
    w = co_await client->Write(out);
    EXPECT_FALSE(w.err);
    uint8_t b1[1];
    IoResult r = co_await c1->Conn()->Read(b1);
    EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
    (void)c1->Conn()->Close();
    // The End of session 1 comes after the tunnel's close, not straight after the client's own
    // End: until then the tunnel could still have been sending.
    f = co_await NextFrame(*client, d);
    EXPECT_EQ(f.meta.SessionID, 1);
    EXPECT_EQ(f.meta.Status, vm::kMuxStatusEnd);
    out.clear();
    add(Frame(9, vm::kMuxStatusKeep, vm::kMuxOptionData, 0, {}, "lost"));
    w = co_await client->Write(out);
    f = co_await NextFrame(*client, d);
    EXPECT_EQ(f.meta.SessionID, 9);
    EXPECT_EQ(f.meta.Status, vm::kMuxStatusEnd);
    // The error option marks an End for a session the server does not know. The End for session 3
    // below, which closes normally, has no option set.
    EXPECT_EQ(f.meta.Option, vm::kMuxOptionError);
    out.clear();
    add(Frame(3, vm::kMuxStatusEnd, 0));
    w = co_await client->Write(out);
    f = co_await NextFrame(*client, d);
    EXPECT_EQ(f.meta.SessionID, 3);
    EXPECT_EQ(f.meta.Status, vm::kMuxStatusEnd);
    EXPECT_EQ(f.meta.Option, 0);
    // The packet is still held, but its flow ended with the session, so the cleared cell refuses
    // the reply. Session 4 stays open at this point.
    w = co_await p3->WriteBack(Bytes("late"), dns1);
    EXPECT_TRUE(w.err.Is(ErrWriteBackToClosedConn)) << w.err.Message();

    // The client goes: what is still open ends with it, and the call returns.
    (void)client->Close();
    // Session 2 was never ended by a frame; it ends because the outer connection is gone.
    r = co_await c2->Conn()->Read(b1);
    EXPECT_TRUE(r.err);
    (void)c2->Conn()->Close();
    co_await tasks.Join();
    // The XUDP flow is cut off in the same way, although its key would let a new connection carry
    // it on.
    w = co_await p4->WriteBack(Bytes("late"), dns1);
    EXPECT_TRUE(w.err.Is(ErrWriteBackToClosedConn)) << w.err.Message();
    for (const auto& p : udp->Items()) p->Drop();
  }());
  // A client that leaves is a normal end, so the call returns nil.
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(tcp->Size(), 2u);
  // Four datagrams from two sessions. Neither the keep-alive's payload nor "lost" reached a queue.
  EXPECT_EQ(udp->Size(), 4u);
}

// A frame that does not parse ends the connection and what it carried.
TEST(SingBridge, VmessMultiplexerBadFrameEndsTheConnection) {
  const net::Addr web = net::Addr::Domain("tcp", "example.test", 80);
  struct Case {
    const char* name;
    std::string frame;
  };
  // Each frame starts with the length of its metadata, high byte first, and the strings need
  // explicit sizes because they contain zero bytes. In "unknown network" 0x000c = 12 covers the
  // session id (2), status, option, network (7 here), port (2), address type and four address
  // bytes. In "address cut short" the length 9 ends right after a name length of 9, so the name
  // would lie outside the metadata. "metadata too long" must fail on its length alone, 0x0201 =
  // 513.
  const Case cases[] = {
      {"metadata too short", std::string("\x00\x02\x00\x05", 4)},
      {"metadata too long", std::string("\x02\x01", 2)},
      {"new without a target", std::string("\x00\x04\x00\x05\x01\x00", 6)},
      {"unknown network", std::string("\x00\x0c\x00\x05\x01\x00\x07\x00\x50\x01\x7f\x00\x00\x01", 14)},
      {"unknown address type", std::string("\x00\x0c\x00\x05\x01\x00\x01\x00\x50\x09\x7f\x00\x00\x01", 14)},
      {"address cut short", std::string("\x00\x09\x00\x05\x01\x00\x01\x00\x50\x02\x09\x61\x62", 13)},
      {"empty name", std::string("\x00\x09\x00\x05\x01\x00\x01\x00\x50\x02\x00", 11)},
      {"unknown status", std::string("\x00\x04\x00\x01\x09\x00", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto tcp = std::make_shared<TcpRecorder>();
    ListenerHandler h = Handler(tcp);
    auto [client, server] = test::MemoryConnPair(io.get_executor());
    Error result;
    TaskGroup tasks("test");
    tasks.SpawnFn(io.get_executor(), [&, server = server]() -> Task<void> {
      const ContextPtr call_ctx = Context::Background();
      const Metadata call_meta = Meta("10.0.0.2:40000", vm::kMuxDestination, 0);
      result = co_await h.NewConnection(call_ctx, server, call_meta);
    });
    test::RunOn(io, [&, client = client]() -> Task<void> {
      // A healthy sub-connection is opened first, so the test also shows that one bad frame ends
      // what was already running and not just its own session.
      std::vector<uint8_t> out = Frame(1, vm::kMuxStatusNew, vm::kMuxOptionData, vm::kMuxNetworkTCP, web, "ping");
      IoResult w = co_await client->Write(out);
      EXPECT_FALSE(w.err);
      while (tcp->Size() == 0) co_await Sleep(1ms);
      constant::ConnContextPtr in = tcp->Items()[0];
      uint8_t b4[4];
      Error e = co_await net::ReadFull(*in->Conn(), b4);
      EXPECT_FALSE(e) << e.Message();
      w = co_await client->Write(Bytes(c.frame));
      EXPECT_FALSE(w.err);
      // The sub-connection ends, and so does the outer one.
      IoResult r = co_await in->Conn()->Read(b4);
      EXPECT_TRUE(r.err);
      (void)in->Conn()->Close();
      // Nothing more can be read in step after a frame that does not parse, so the whole
      // connection is closed and the client sees its end.
      r = co_await client->Read(b4);
      EXPECT_TRUE(r.err);
      co_await tasks.Join();
    }());
    // Unlike a client that leaves, a bad frame is reported to the caller. result starts as nil, so
    // the check also proves that the call has returned.
    EXPECT_TRUE(result.Is(vm::ErrMuxBadFrame)) << result.Message();
  }
}

}  // namespace
}  // namespace core::listener::sing
