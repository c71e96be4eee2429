/*
 * Drives the SOCKS listener over loopback and checks what it hands to the tunnel: TCP connections
 * from Listener and datagrams from UDPListener. Recording queues take the tunnel's place: the
 * listening side appends to them, and the test polls copies until the expected number has arrived,
 * then inspects the metadata. The TCP tests share a fixture that owns listener and queue, and run
 * their clients as a coroutine on a separate io_context; the UDP test uses a plain blocking
 * socket. The authenticator lives outside the listener, so the test that sets it must set it back
 * to null before another test runs.
 */
#include "core/listener/socks/socks.h"

#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/common/net/buffered_conn.h"
#include "core/common/net/full_reader.h"
#include "core/common/net/tcp_conn.h"
#include "core/listener/auth/auth.h"
#include "core/testing/bytes.h"
#include "core/testing/loopback.h"
#include "core/testing/wait.h"
#include "core/transport/socks5/socks5.h"

namespace core::listener::socks {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
namespace socks5 = transport::socks5;
using udp = asio::ip::udp;

// The mutex is needed because Send runs in the listener's tasks while the test's thread polls
// Items.
template <class T>
class RecordingSocksQueue final : public constant::QueueSender<T> {
 public:
  Task<void> Send(T item) override {
    // Holding the lock to the end of the coroutine is fine only because nothing is awaited in
    // between; a co_await here could resume on another thread with the mutex still held.
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    co_return;
  }
  // Returns a copy, so the caller can index and sort it while Send goes on appending.
  std::vector<T> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<T> items_;
};

using TcpRecorder = RecordingSocksQueue<constant::ConnContextPtr>;
using UdpRecorder = RecordingSocksQueue<constant::PacketAdapterPtr>;

Task<net::ConnPtr> DialListener(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  // With use_awaitable a refused connection throws instead of returning an error, so a returned
  // connection is a connected one.
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return net::TcpConn::New(std::move(s));
}

struct SocksFixture {
  // Declared before the listener, so it is destroyed after it.
  std::shared_ptr<TcpRecorder> q = std::make_shared<TcpRecorder>();
  std::unique_ptr<Listener> l;
  uint16_t port = 0;
  SocksFixture() {
    Result<std::unique_ptr<Listener>> r = Listener::New("127.0.0.1:0", q);
    EXPECT_TRUE(r.ok());
    l = std::move(*r);
    port = static_cast<uint16_t>(std::stoi(l->Address().substr(l->Address().rfind(':') + 1)));
  }
  ~SocksFixture() { BlockOn(l->Close()); }
};

TEST(SocksListener, ConnectBothVersionsAndRefusals) {
  SocksFixture f;
  EXPECT_EQ(f.l->RawAddress(), "127.0.0.1:0");
  asio::io_context io;
  // The checks inside use EXPECT because the ASSERT macros contain a plain return, which a
  // coroutine does not allow. The lambda lives only until the end of this statement, so the
  // coroutine must finish within RunOn.
  test::RunOn(io, [&]() -> Task<void> {
    // SOCKS5 CONNECT: handed over, the client's next bytes follow.
    net::ConnPtr c5 = co_await DialListener(f.port);
    const socks5::Addr target = socks5::ParseAddr("example.test:443");
    Result<socks5::Addr> bound = co_await socks5::ClientHandshake(*c5, target, socks5::kCmdConnect, std::nullopt);
    EXPECT_TRUE(bound.ok());
    IoResult w = co_await c5->Write(Bytes("abc"));
    EXPECT_FALSE(w.err);
    // SOCKS4a with a name.
    net::ConnPtr c4 = co_await DialListener(f.port);
    const std::string req4("\x04\x01\x00\x50\x00\x00\x00\x01u\x00host.test\x00", 20);
    w = co_await c4->Write(Bytes(req4));
    EXPECT_FALSE(w.err);
    uint8_t reply[8];
    Error e = co_await net::ReadFull(*c4, reply);
    EXPECT_FALSE(e);
    // In SOCKS4, 90 means the request is granted.
    EXPECT_EQ(reply[1], 90);
    // Neither version: closed at once.
    net::ConnPtr cx = co_await DialListener(f.port);
    w = co_await cx->Write(Bytes("GET / HTTP/1.1\r\n\r\n"));
    uint8_t one[1];
    IoResult r = co_await cx->Read(one);
    EXPECT_TRUE(r.err);
    (void)cx->Close();  // done
    // Blocks the thread that runs io, so the listener has to progress on its own threads. Three
    // clients connected, but only the two with a known version may be queued.
    EXPECT_TRUE(test::WaitUntil([&] { return f.q->Items().size() == 2; }, 5s));
    (void)c5->Close();  // done
    (void)c4->Close();  // done
  }());
  auto items = f.q->Items();
  ASSERT_EQ(items.size(), 2u);
  // The two connections are served independently and may be queued in either order; sorting by
  // descending type puts Socks5 first.
  std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a->Metadata()->Type > b->Metadata()->Type; });
  const constant::Metadata& m5 = *items[0]->Metadata();
  EXPECT_EQ(m5.Type, constant::Type::Socks5);
  EXPECT_EQ(m5.Host, "example.test");
  EXPECT_EQ(m5.DstPort, 443);
  EXPECT_EQ(m5.InName, "DEFAULT-SOCKS");
  EXPECT_EQ(m5.InPort, f.port);
  const constant::Metadata& m4 = *items[1]->Metadata();
  EXPECT_EQ(m4.Type, constant::Type::Socks4);
  EXPECT_EQ(m4.Host, "host.test");
  EXPECT_EQ(m4.DstPort, 80);
  uint8_t abc[3];
  // Reads on the connection's own executor. The three bytes were sent right after the handshake,
  // so this shows that the handover loses nothing that followed it.
  Error e = BlockOn(items[0]->Conn()->GetExecutor(), net::ReadFull(*items[0]->Conn(), abc));
  EXPECT_FALSE(e);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(abc), 3), "abc");
}

TEST(SocksListener, UdpAssociateHoldsTheConnectionAndDiscards) {
  SocksFixture f;
  asio::io_context io;
  test::RunOn(io, [&]() -> Task<void> {
    net::ConnPtr c = co_await DialListener(f.port);
    const socks5::Addr any = socks5::ParseAddr("0.0.0.0:0");
    Result<socks5::Addr> bound = co_await socks5::ClientHandshake(*c, any, socks5::kCmdUDPAssociate, std::nullopt);
    EXPECT_TRUE(bound.ok());
    IoResult w = co_await c->Write(Bytes("ignored bytes"));
    EXPECT_FALSE(w.err);
    // Still open: a read waits until its deadline instead of seeing the end.
    (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 300ms);
    uint8_t one[1];
    IoResult r = co_await c->Read(one);
    EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded)) << r.err.Message();
    (void)c->Close();  // ends the association
  }());
  // The association and the bytes sent on it must not reach the TCP queue.
  EXPECT_TRUE(f.q->Items().empty());
}

TEST(SocksListener, AuthenticatorChecksBothVersions) {
  // SOCKS4 sends a user name but no password, so "carol", whose password is empty, is there for
  // the version 4 half of the test.
  auth::SetAuthenticator(core::auth::NewAuthenticator({{"alice", "pw"}, {"carol", ""}}));
  SocksFixture f;
  asio::io_context io;
  test::RunOn(io, [&]() -> Task<void> {
    const socks5::Addr target = socks5::ParseAddr("example.test:80");
    for (auto [pass, ok] : {std::pair{"pw", true}, std::pair{"nope", false}}) {
      net::ConnPtr c = co_await DialListener(f.port);
      socks5::Credentials cred{"alice", pass};
      Result<socks5::Addr> b = co_await socks5::ClientHandshake(*c, target, socks5::kCmdConnect, cred);
      EXPECT_EQ(b.ok(), ok) << pass;
      (void)c->Close();  // done
    }
    for (auto [user, code] : {std::pair{"carol", 90}, std::pair{"alice", 93}}) {
      net::ConnPtr c = co_await DialListener(f.port);
      // The length 8 keeps the zero bytes of the fixed part: port 80 and address 127.0.0.1. The
      // user name follows, ended by a zero.
      const std::string req = std::string("\x04\x01\x00\x50\x7f\x00\x00\x01", 8) + user + std::string(1, '\0');
      IoResult w = co_await c->Write(Bytes(req));
      EXPECT_FALSE(w.err);
      uint8_t reply[8];
      Error e = co_await net::ReadFull(*c, reply);
      EXPECT_FALSE(e);
      EXPECT_EQ(reply[1], code) << user;
      (void)c->Close();  // done
    }
  }());
  auth::SetAuthenticator(nullptr);
  // The two accepted logins are alice with "pw" over version 5 and carol over version 4; the
  // refused ones must not be queued.
  EXPECT_TRUE(test::WaitUntil([&] { return f.q->Items().size() == 2; }, 5s));
}

TEST(SocksUdpRelay, DecodesDropsAndWritesBack) {
  auto q = std::make_shared<UdpRecorder>();
  Result<std::unique_ptr<UDPListener>> made = UDPListener::NewUDP("127.0.0.1:0", q);
  ASSERT_TRUE(made.ok());
  std::unique_ptr<UDPListener> l = std::move(*made);
  const uint16_t port = static_cast<uint16_t>(std::stoi(l->Address().substr(l->Address().rfind(':') + 1)));
  asio::io_context io;
  // Only synchronous calls are made on this socket, so io never has to run.
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const udp::endpoint relay(asio::ip::make_address("127.0.0.1"), port);
  const std::string good("\x00\x00\x00\x01\x0a\x00\x00\x01\x00\x35payload", 17);
  for (const std::string& bad : {std::string("\x00\x00\x01\x01\x0a\x00\x00\x01\x00\x35x", 11),  // fragment
                                 std::string("\x00\x01\x00\x01\x0a\x00\x00\x01\x00\x35x", 11),  // reserved
                                 std::string("\x00\x00\x00\x01", 4)}) {
    s.send_to(asio::buffer(bad), relay);
  }
  s.send_to(asio::buffer(good), relay);
  ASSERT_TRUE(test::WaitUntil([&] { return !q->Items().empty(); }, 5s));
  ASSERT_EQ(q->Items().size(), 1u);  // the bad ones went first and were dropped
  constant::PacketAdapterPtr p = q->Items()[0];
  const constant::Metadata& m = *p->Metadata();
  EXPECT_EQ(m.Type, constant::Type::Socks5);
  EXPECT_EQ(m.InName, "DEFAULT-SOCKS");
  EXPECT_EQ(m.DstIP.String(), "10.0.0.1");
  EXPECT_EQ(m.DstPort, 53);
  EXPECT_EQ(m.SrcPort, s.local_endpoint().port());
  EXPECT_EQ(m.InPort, port);
  // Has to be read before Drop, which empties the data.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->Data().data()), p->Data().size()), "payload");

  // The header expected before each reply names the address it came from. An IPv4-mapped IPv6
  // address is written in the short IPv4 form; 2001:db8::1 takes type 4 and 22 bytes: 4 + 16 for
  // the address + 2 for the port.
  struct Case {
    net::Addr from;
    std::string header;
  } cases[] = {
      {net::Addr::Udp(AddrPort(*IPAddr::Parse("1.2.3.4"), 53)), std::string("\x00\x00\x00\x01\x01\x02\x03\x04\x00\x35", 10)},
      {net::Addr::Udp(AddrPort(*IPAddr::Parse("::ffff:1.2.3.4"), 53)),
       std::string("\x00\x00\x00\x01\x01\x02\x03\x04\x00\x35", 10)},
      {net::Addr::Udp(AddrPort(*IPAddr::Parse("2001:db8::1"), 53)),
       std::string("\x00\x00\x00\x04\x20\x01\x0d\xb8", 8) + std::string(11, '\0') + std::string("\x01\x00\x35", 3)},
  };
  p->Drop();
  p->Drop();  // once only
  EXPECT_TRUE(p->Data().empty());
  for (const Case& c : cases) {
    IoResult w = BlockOn(p->WriteBack(Bytes("re"), c.from));  // replies work after Drop
    EXPECT_FALSE(w.err) << w.err.Message();
    char buf[128];
    udp::endpoint from;
    const size_t n = s.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(std::string(buf, n), c.header + "re");
    // The reply must leave from the relay's own port, the one the client sent to.
    EXPECT_EQ(from.port(), port);
  }
  // An empty address cannot be put in a reply header, so WriteBack reports an error.
  IoResult none = BlockOn(p->WriteBack(Bytes("re"), net::Addr()));
  EXPECT_EQ(none.err.Message(), "address is invalid");
  BlockOn(l->Close());
}

}  // namespace
}  // namespace core::listener::socks
