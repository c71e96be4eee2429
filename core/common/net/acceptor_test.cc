#include "core/common/net/acceptor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "core/common/net/endpoint.h"
#include "core/log/log.h"

namespace core::net {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Polls cond every 5 ms for at most 5 s.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Counts handlers and reads until the connection ends.
struct Counters {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<int> off_worker{0};  // handlers not running on their connection's executor
};

Acceptor::Handler ReadUntilEnd(Counters* c) {
  return [c](ConnPtr conn) -> Task<void> {
    c->started++;
    struct End {
      Counters* c;
      ~End() { c->ended++; }  // also when cancelled
    } end{c};
    uint8_t buf[64];
    for (;;) {
      const Executor ex = conn->GetExecutor();  // target<> points into it: keep it alive
      const auto* io = ex.target<asio::io_context::executor_type>();
      if (!io || !io->running_in_this_thread()) c->off_worker++;
      IoResult r = co_await conn->Read(buf);
      if (r.err) co_return;
    }
  };
}

TEST(AcceptorTest, AcceptsTracksAndEndsConnections) {
  Counters c;
  auto a = Acceptor::Listen(AddrPort(IPAddr::V4(127, 0, 0, 1), 0), ReadUntilEnd(&c));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto& acc = **a;
  ASSERT_NE(acc.Addr().Port(), 0);
  const auto ep = ToEndpoint<tcp::endpoint>(acc.Addr());

  asio::io_context io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(io);
    clients.back().connect(ep);
  }
  ASSERT_TRUE(Eventually([&] { return c.started == 3; }));
  EXPECT_EQ(acc.Connections(), 3u);

  clients[0].close();  // its handler reads EOF and ends: no longer tracked
  ASSERT_TRUE(Eventually([&] { return c.ended == 1 && acc.Connections() == 2; }));

  BlockOn(acc.Close());  // ends the two still blocked in Read
  EXPECT_EQ(c.ended.load(), 3);
  EXPECT_EQ(acc.Connections(), 0u);
  EXPECT_EQ(c.off_worker.load(), 0);
  tcp::socket late(io);
  boost::system::error_code ec;
  late.connect(ep, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(AcceptorTest, ConnectionsInAnotherGroupOutliveClose) {
  Counters c;
  TaskGroup outside;
  AcceptorOptions opts;
  opts.connections = &outside;
  auto a = Acceptor::Listen(AddrPort(IPAddr::V4(127, 0, 0, 1), 0), ReadUntilEnd(&c), opts);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  asio::io_context io;
  tcp::socket client(io);
  client.connect(ToEndpoint<tcp::endpoint>((*a)->Addr()));
  ASSERT_TRUE(Eventually([&] { return c.started == 1; }));
  BlockOn((*a)->Close());
  a->reset();
  EXPECT_EQ(c.ended.load(), 0);  // still serving
  EXPECT_EQ(outside.Size(), 1u);
  asio::write(client, asio::buffer("x", 1));
  client.close();
  ASSERT_TRUE(Eventually([&] { return c.ended == 1; }));
  EXPECT_TRUE(BlockOn(outside.Join()));
}

// Lowers the descriptor limit so that no new descriptor can be made; restores
// it when it goes.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = dup(0);
    close(lowest_free);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ok_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~NoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Out of descriptors: the loop pauses between attempts, warns once (not per
// failure), and resets the client waiting in the backlog instead of leaving
// it to time out; once descriptors are free, new clients are served.
TEST(AcceptorTest, OutOfDescriptorsBacksOffWarnsAndRefusesTheBacklog) {
  Counters c;
  std::atomic<int> errors{0};
  AcceptorOptions opts;
  opts.min_backoff = 5ms;
  opts.max_backoff = 40ms;
  opts.on_error = [&](const Error&) { errors++; };
  auto a = Acceptor::Listen(AddrPort(IPAddr::V4(127, 0, 0, 1), 0), ReadUntilEnd(&c), opts);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto sub = log::LogStream().Subscribe();
  ASSERT_TRUE(sub.ok());

  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());  // the client's descriptor exists before the limit drops
  // The workers are not warmed up: in a fresh process the loop moves on to
  // workers whose first socket must create their reactor, and that failure
  // is one more failed accept, not the end of the process.
  int started_while_limited = -1;
  int reset_revents = 0;
  {
    NoNewDescriptors limit;
    ASSERT_TRUE(limit.ok());
    client.connect(ToEndpoint<tcp::endpoint>((*a)->Addr()));  // lands in the backlog
    pollfd p{client.native_handle(), POLLIN, 0};
    ::poll(&p, 1, 5000);  // the reset comes within the first failed accept
    reset_revents = p.revents;
    std::this_thread::sleep_for(300ms);
    // Read before the limit goes: right after, the loop may accept at once.
    started_while_limited = c.started.load();
  }
  EXPECT_NE(reset_revents, 0) << "the client in the backlog was left waiting";
  char byte;
  boost::system::error_code ec;
  client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::connection_reset);
  // 5+10+20+40+40... ms: about ten failures in 300 ms; a loop without a pause
  // fails thousands of times.
  EXPECT_GE(errors.load(), 2);
  EXPECT_LE(errors.load(), 40);
  EXPECT_EQ(started_while_limited, 0);
  int warnings = 0;
  while (auto e = (*sub)->TryNext()) {
    if (e->Payload.find("accept: ") != std::string::npos) {
      ++warnings;
      EXPECT_EQ(e->LogLevel, log::LogLevel::Warning);
      EXPECT_NE(e->Payload.find((*a)->Addr().String()), std::string::npos) << e->Payload;
    }
  }
  EXPECT_EQ(warnings, 1);  // rate-limited
  log::LogStream().UnSubscribe(*sub);

  // Descriptors are free again: a new client is served.
  tcp::socket later(io);
  later.connect(ToEndpoint<tcp::endpoint>((*a)->Addr()));
  ASSERT_TRUE(Eventually([&] { return c.started == 1; }));
  later.close();
  BlockOn((*a)->Close());
  EXPECT_EQ(c.ended.load(), 1);
}

}  // namespace
}  // namespace core::net
