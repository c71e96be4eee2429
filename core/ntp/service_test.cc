#include "core/ntp/service.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <future>

#include "core/log/log.h"
#include "core/testing/fake_clock.h"
#include "core/testing/wait.h"

namespace core::ntp {
namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;

// An SNTP responder on 127.0.0.1 whose clock runs `offset` ahead of `clock`.
// With `silent` it counts requests and never answers.
class FakeServer {
 public:
  FakeServer(test::FakeClockPtr clock, std::chrono::milliseconds offset, bool silent)
      : sock_(Runtime::Default().Worker(0), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        clock_(std::move(clock)),
        offset_(offset),
        silent_(silent) {
    SpawnFn(sock_.get_executor(), [this]() -> Task<void> { co_await Serve(); });
  }
  ~FakeServer() {
    asio::post(sock_.get_executor(), [this] { sock_.close(); });
    done_.wait(false);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(sock_.local_endpoint().port()); }
  int Requests() const { return requests_.load(); }

 private:
  Task<void> Serve() {
    std::array<uint8_t, 48> req;
    while (true) {
      udp::endpoint from;
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(req), from, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      requests_++;
      if (silent_ || n != 48) continue;
      std::array<uint8_t, 48> reply{};
      reply[0] = 0x24;
      reply[1] = 2;
      std::memcpy(reply.data() + 24, req.data() + 40, 8);
      uint64_t now = ToNTPTime(clock_->Now() + offset_);
      for (int at : {32, 40}) {
        uint64_t v = now;
        for (int i = 7; i >= 0; --i, v >>= 8) reply[at + i] = static_cast<uint8_t>(v);
      }
      co_await sock_.async_send_to(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable));
    }
    done_ = true;
    done_.notify_all();
  }

  udp::socket sock_;
  test::FakeClockPtr clock_;
  std::chrono::milliseconds offset_;
  bool silent_;
  std::atomic<int> requests_{0};
  std::atomic<bool> done_{false};
};

// Collects the log texts published while it lives.
class LogTexts {
 public:
  LogTexts() : sub_(*log::LogStream().Subscribe()) {}
  ~LogTexts() { log::LogStream().UnSubscribe(sub_); }
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    while (auto e = sub_->TryNext()) out.push_back(e->Payload);
    return out;
  }

 private:
  observable::Subscription<log::Event> sub_;
};

// The service's clock stands still unless the test advances it, so every
// offset is exact and timeouts fire only when the test says so.
struct Fixture {
  test::FakeClockPtr clock = std::make_shared<test::FakeClock>();
  Options Opts() const {
    Options o;
    o.clock = clock;
    return o;
  }
  // Runs ReCreateNTPService to its end. For a server that never answers,
  // `drive` moves the clock to each sleep the service takes (exchange
  // timeouts, retry delays) as soon as it takes it.
  void ReCreate(const std::string& server, int interval_minutes, bool sync, bool drive = false) {
    auto done = asio::co_spawn(Runtime::Default().Worker(1), ReCreateNTPService(server, interval_minutes, sync, Opts()),
                               asio::use_future);
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < bound) {
      if (drive && clock->BlockUntilSleepers(1, 5ms)) clock->AdvanceToNext();
      if (!drive) done.wait_for(10ms);
    }
    done.get();
  }
  // Now() minus the clock's own time.
  std::chrono::nanoseconds Skew() const { return Now() - clock->Now(); }
};

constexpr auto kExact = 1us;  // NTP timestamps carry 2^-32 s

TEST(NTPServiceTest, MeasuresOffsetAndNowFollowsItWhileRunning) {
  Fixture f;
  FakeServer server(f.clock, 1500ms, false);
  LogTexts logs;
  f.ReCreate(server.Address(), 30, false);
  EXPECT_LT(std::chrono::abs(clockOffset() - 1500ms), kExact) << clockOffset().count();
  EXPECT_LT(std::chrono::abs(f.Skew() - 1500ms), kExact);
  auto texts = logs.Take();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "NTP service start, sync system time is false");
  EXPECT_EQ(texts[1].rfind("System clock is behind NTP time by 1.", 0), 0u) << texts[1];

  StopCurrentService();
  // Stopped: plain system time, nowhere near the fake clock or the offset.
  EXPECT_LT(std::chrono::abs(Now() - std::chrono::system_clock::now()), 1min);
  EXPECT_LT(std::chrono::abs(clockOffset() - 1500ms), kExact);  // the offset survives
}

TEST(NTPServiceTest, SilentServerLeavesOffsetAndLogsOnce) {
  Fixture f;
  FakeServer ahead(f.clock, -700ms, false);
  f.ReCreate(ahead.Address(), 0, false);
  const auto before = clockOffset();
  EXPECT_LT(std::chrono::abs(before + 700ms), kExact);

  FakeServer silent(f.clock, 0ms, true);
  LogTexts logs;
  const auto started = f.clock->Monotonic();
  f.ReCreate(silent.Address(), 0, false, /*drive=*/true);
  // Three exchanges that each time out, with a retry delay between them.
  EXPECT_TRUE(test::WaitUntil([&] { return silent.Requests() == 3; })) << silent.Requests();
  EXPECT_EQ(f.clock->Monotonic() - started, 3 * Options().exchange_timeout + 2 * Options().retry_delay);
  EXPECT_EQ(clockOffset(), before);
  auto texts = logs.Take();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Initialize NTP time failed: i/o timeout"), 1);
  // The new service runs, so the old offset applies again.
  EXPECT_LT(std::chrono::abs(f.Skew() + 700ms), kExact);
  StopCurrentService();
}

TEST(NTPServiceTest, FailedClockWriteStopsWritingForGood) {
  std::atomic<int> writes{0};
  SetSystemTimeHook([&](SystemTime) {
    writes++;
    return Error::New("Operation not permitted");
  });
  Fixture f;
  FakeServer server(f.clock, 250ms, false);
  LogTexts logs;
  f.ReCreate(server.Address(), 1, true);
  ASSERT_EQ(server.Requests(), 1);
  // Three periodic synchronisations, one per minute of the fake clock. The
  // loop's sleep is the only one pending once an update has finished.
  const auto asleep = [&] { return f.clock->NextSleep() == std::optional<TimeSource::Duration>(1min); };
  for (int tick = 2; tick <= 4; ++tick) {
    ASSERT_TRUE(test::WaitUntil(asleep)) << tick;
    f.clock->Advance(59s);
    EXPECT_EQ(server.Requests(), tick - 1);  // not due yet
    f.clock->Advance(1s);
    ASSERT_TRUE(test::WaitUntil([&] { return server.Requests() == tick; })) << tick;
  }
  ASSERT_TRUE(test::WaitUntil(asleep));
  BlockOn(CloseCurrentService());  // the periodic task has ended
  EXPECT_EQ(writes.load(), 1);
  auto texts = logs.Take();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Write time to system: Operation not permitted"), 1);
  EXPECT_EQ(texts[0], "NTP service start, sync system time is true");
  SetSystemTimeHook(nullptr);
}

TEST(NTPServiceTest, SuccessfulClockWriteLogsTheServerTime) {
  SystemTime written{};
  SetSystemTimeHook([&](SystemTime t) {
    written = t;
    return Error();
  });
  Fixture f;
  FakeServer server(f.clock, 3000ms, false);
  LogTexts logs;
  f.ReCreate(server.Address(), 0, true);
  StopCurrentService();
  SetSystemTimeHook(nullptr);
  EXPECT_LT(std::chrono::abs(written - f.clock->Now() - 3000ms), kExact);
  auto texts = logs.Take();
  auto it = std::find_if(texts.begin(), texts.end(),
                         [](const std::string& t) { return t.rfind("Sync system time success: ", 0) == 0; });
  ASSERT_NE(it, texts.end());
  // "2024-03-05 14:07:09 +0800"
  std::string when = it->substr(26);
  ASSERT_EQ(when.size(), 25u) << when;
  EXPECT_EQ(when[4], '-');
  EXPECT_EQ(when[10], ' ');
  EXPECT_EQ(when[13], ':');
  EXPECT_TRUE(when[20] == '+' || when[20] == '-');
}

}  // namespace
}  // namespace core::ntp
