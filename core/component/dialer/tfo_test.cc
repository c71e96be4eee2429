#include "core/component/dialer/tfo.h"
#include "core/testing/bytes.h"

#include <netinet/tcp.h>

#include <chrono>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace core::dialer {
namespace {

using namespace std::chrono_literals;

using core::test::Bytes;

// A loopback listener with Fast Open enabled on its side.
struct Listener {
  asio::io_context io;
  asio::ip::tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  Listener() {
    const int qlen = 8;
    setsockopt(acc.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen));
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }
};

net::ConnPtr Lazy(const std::string& addr, ContextPtr ctx = Context::Background()) {
  return dialTFO(Runtime::Default().NextExecutor(), std::move(ctx), SysDialer{}, "tcp4", addr);
}

TEST(TfoConn, FirstWriteCarriesTheData) {
  Listener l;
  for (int round = 0; round < 2; ++round) {  // the second round has a Fast Open cookie
    auto c = Lazy(l.Addr());
    auto* tfo = static_cast<tfoConn*>(c.get());
    EXPECT_TRUE(net::NeedHandshake(c));
    EXPECT_TRUE(tfo->NeedAdditionalReadDeadline());
    EXPECT_FALSE(c->LocalAddr().IsValid());
    EXPECT_FALSE(c->Upstream());
    // A deadline before the dial is not remembered.
    EXPECT_FALSE(c->SetReadDeadline(std::chrono::steady_clock::now() - 1s));

    IoResult w = BlockOn(c->Write(Bytes("hello")));
    ASSERT_FALSE(w.err) << w.err.Message();
    EXPECT_EQ(w.n, 5u);
    EXPECT_FALSE(net::NeedHandshake(c));
    EXPECT_TRUE(c->ReaderReplaceable() && c->WriterReplaceable());
    EXPECT_EQ(c->RemoteAddr().String(), l.Addr());

    asio::ip::tcp::socket server(l.io);
    l.acc.accept(server);
    std::string got(5, '\0');
    asio::read(server, asio::buffer(got));
    EXPECT_EQ(got, "hello");
    asio::write(server, asio::buffer(std::string("world")));
    uint8_t buf[16];
    IoResult r = BlockOn(c->Read(buf));  // the old deadline did not carry over
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "world");
    (void)c->Close();  // teardown
  }
}

TEST(TfoConn, FailedDialStaysUndialed) {
  Listener l;
  const std::string addr = l.Addr();
  l.acc.close();
  auto c = Lazy(addr);
  for (int i = 0; i < 2; ++i) {
    IoResult w = BlockOn(c->Write(Bytes("x")));
    EXPECT_TRUE(w.err) << i;
    EXPECT_EQ(w.n, 0u);
    EXPECT_TRUE(net::NeedHandshake(c));
  }
  (void)c->Close();  // teardown
  EXPECT_TRUE(BlockOn(c->Write(Bytes("x"))).err.Is(ErrClosed));
}

TEST(TfoConn, WaitingReadEndsOnClose) {
  auto c = Lazy("127.0.0.1:1");
  std::thread closer([c] {
    std::this_thread::sleep_for(50ms);
    (void)c->Close();  // teardown
  });
  uint8_t buf[4];
  IoResult r = BlockOn(c->Read(buf));
  closer.join();
  // Usually the read is already waiting when the close comes (unexpected
  // EOF); on a loaded machine the close can win the race and the read finds
  // the connection closed. Either way it must end, not hang.
  EXPECT_TRUE(r.err.Is(ErrUnexpectedEOF) || r.err.Is(ErrClosed)) << r.err.Message();
  EXPECT_TRUE(BlockOn(c->Read(buf)).err.Is(ErrClosed));
}

TEST(TfoConn, ReadWaitsForTheDial) {
  Listener l;
  auto c = Lazy(l.Addr());
  auto ex = c->GetExecutor();
  std::thread writer([c] {
    std::this_thread::sleep_for(50ms);
    // The read below sees the dial the write triggers.
    (void)BlockOn(Runtime::Default().NextExecutor(), c->Write(Bytes("ping")));
  });
  asio::ip::tcp::socket server(l.io);
  std::thread acceptor([&] {
    l.acc.accept(server);
    std::string got(4, '\0');
    asio::read(server, asio::buffer(got));
    asio::write(server, asio::buffer(std::string("pong")));
  });
  uint8_t buf[8];
  IoResult r = BlockOn(ex, c->Read(buf));
  writer.join();
  acceptor.join();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "pong");
  (void)c->Close();  // teardown
}

}  // namespace
}  // namespace core::dialer
