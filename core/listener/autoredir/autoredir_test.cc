/*
 * Runs a real listener on a loopback port and connects to it with blocking client sockets,
 * watching three outcomes: the socket being closed, the lines logged and the contexts queued. The
 * listener works on other threads, so the test polls for log lines and queued contexts with a
 * deadline. One listener goes through the lookup states in order, which also shows that a function
 * set after New takes effect.
 */
#include "core/listener/autoredir/autoredir.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "core/common/net/buffered_conn.h"
#include "core/log/log.h"
#include "core/testing/queue.h"
#include "core/testing/wait.h"

namespace core::listener::autoredir {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// "level: text" of each line logged while it lives.
class LevelLines {
 public:
  LevelLines() : sub_(*log::LogStream().Subscribe()) {}
  ~LevelLines() { log::LogStream().UnSubscribe(sub_); }
  std::vector<std::string> Take() {
    // Takes what has arrived so far without waiting and removes it, so callers that poll have to
    // gather the results of several calls.
    std::vector<std::string> out;
    while (auto e = sub_->TryNext()) out.push_back(std::string(e->Type()) + ": " + e->Payload);
    return out;
  }

 private:
  observable::Subscription<log::Event> sub_;
};

// Without a lookup function, with one that fails and with one that answers:
// the first two close the connection after their log line, the third hands
// it to the queue as inbound type Redir to the destination it gave.
TEST(AutoRedirListener, LooksUpEachConnectionsDestination) {
  LevelLines logs;
  auto q = std::make_shared<test::ConnRecorder>();
  Result<std::unique_ptr<Listener>> made = Listener::New("127.0.0.1:0", q);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  std::unique_ptr<Listener> l = std::move(*made);
  const AddrPort bound = l->TCPAddr();
  EXPECT_EQ(bound.Addr().String(), "127.0.0.1");
  ASSERT_NE(bound.Port(), 0);
  EXPECT_EQ(l->Address(), bound.String());

  asio::io_context io;
  // The read returns after four bytes or an error; eof therefore means that the listener closed
  // the connection before filling the buffer.
  auto closedByListener = [&](tcp::socket& s) {
    char buf[4];
    boost::system::error_code ec;
    asio::read(s, asio::buffer(buf), ec);
    return ec == asio::error::eof;
  };
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), bound.Port());
  {
    tcp::socket s(io);
    s.connect(at);
    EXPECT_TRUE(closedByListener(s));
    std::vector<std::string> lines;
    EXPECT_TRUE(test::WaitUntil([&] {
      for (std::string& line : logs.Take()) lines.push_back(std::move(line));
      return !lines.empty();
    }, 5s));
    EXPECT_EQ(lines, std::vector<std::string>{"error: [Auto Redirect] lookup function is nil"});
    EXPECT_EQ(q->Size(), 0u);
  }

  // Every second lookup fails.
  std::vector<AddrPort> asked;
  std::mutex mu;
  // The count includes the current call, so calls 1 and 3 answer and calls 2 and 4 fail, matching
  // i = 1 and 3 as the refused clients below.
  l->SetLookupFunc([&](const AddrPort& client) -> Result<transport::socks5::Addr> {
    std::lock_guard lock(mu);
    asked.push_back(client);
    if (asked.size() % 2 == 0) return Error::New("no entry for this one");
    return transport::socks5::ParseAddr("10.9.8.7:443");
  });
  int handed = 0, refused = 0;
  std::vector<tcp::socket> clients;
  // Each round waits for its outcome before the next client connects; this keeps asked in the
  // order of clients, which the index-by-index comparison further down needs.
  for (int i = 0; i < 4; ++i) {
    tcp::socket& s = clients.emplace_back(io);
    s.connect(at);
    if (i % 2 == 1) {
      EXPECT_TRUE(closedByListener(s));
      ++refused;
    } else {
      ++handed;
      ASSERT_TRUE(test::WaitUntil([&] { return q->Size() == static_cast<size_t>(handed); }, 5s));
      const constant::Metadata& m = *q->Items().back()->Metadata();
      EXPECT_EQ(m.Type, constant::Type::Redir);
      EXPECT_EQ(m.InName, "DEFAULT-REDIR");
      EXPECT_EQ(m.SpecialRules, "");
      EXPECT_EQ(m.DstIP.String(), "10.9.8.7");
      EXPECT_EQ(m.DstPort, 443);
      EXPECT_EQ(m.SrcPort, s.local_endpoint().port());
    }
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), clients.size());
    for (size_t i = 0; i < clients.size(); ++i) {
      EXPECT_EQ(asked[i].String(), "127.0.0.1:" + std::to_string(clients[i].local_endpoint().port()));
    }
  }
  std::vector<std::string> lines;
  // Waits for both warnings; the exact comparison below then also catches an extra line among
  // those taken.
  EXPECT_TRUE(test::WaitUntil([&] {
    for (std::string& line : logs.Take()) lines.push_back(std::move(line));
    return lines.size() >= static_cast<size_t>(refused);
  }, 5s));
  EXPECT_EQ(lines, std::vector<std::string>(refused, "warning: [Auto Redirect] no entry for this one"));
  for (const constant::ConnContextPtr& c : q->Items()) (void)c->Conn()->Close();  // done with them
  BlockOn(l->Close());
}

}  // namespace
}  // namespace core::listener::autoredir
