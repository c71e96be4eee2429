#include "core/ntp/service.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <thread>

#include "core/log/log.h"

namespace core::ntp {
namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;

// An SNTP responder on 127.0.0.1 whose clock runs `offset` ahead of ours.
// With `silent` it counts requests and never answers.
class FakeServer {
 public:
  FakeServer(std::chrono::milliseconds offset, bool silent)
      : sock_(Runtime::Default().Worker(0), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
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
      uint64_t now = ToNTPTime(std::chrono::system_clock::now() + offset_);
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

Options Fast() {
  Options o;
  o.exchange_timeout = 200ms;
  o.retry_delay = 20ms;
  return o;
}

std::chrono::nanoseconds Skew() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Now() - std::chrono::system_clock::now()); }

TEST(NTPServiceTest, MeasuresOffsetAndNowFollowsItWhileRunning) {
  FakeServer server(1500ms, false);
  LogTexts logs;
  BlockOn(ReCreateNTPService(server.Address(), 30, false, Fast()));
  EXPECT_LT(std::chrono::abs(clockOffset() - 1500ms), 50ms) << clockOffset().count();
  EXPECT_LT(std::chrono::abs(Skew() - 1500ms), 50ms);
  auto texts = logs.Take();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "NTP service start, sync system time is false");
  EXPECT_EQ(texts[1].rfind("System clock is behind NTP time by 1.", 0), 0u) << texts[1];

  StopCurrentService();
  EXPECT_LT(std::chrono::abs(Skew()), 20ms);  // stopped: plain system time
  EXPECT_LT(std::chrono::abs(clockOffset() - 1500ms), 50ms);  // the offset survives
}

TEST(NTPServiceTest, SilentServerLeavesOffsetAndLogsOnce) {
  FakeServer ahead(-700ms, false);
  BlockOn(ReCreateNTPService(ahead.Address(), 0, false, Fast()));
  const auto before = clockOffset();
  EXPECT_LT(std::chrono::abs(before + 700ms), 50ms);

  FakeServer silent(0ms, true);
  LogTexts logs;
  BlockOn(ReCreateNTPService(silent.Address(), 0, false, Fast()));
  EXPECT_EQ(silent.Requests(), 3);
  EXPECT_EQ(clockOffset(), before);
  auto texts = logs.Take();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Initialize NTP time failed: i/o timeout"), 1);
  // The new service runs, so the old offset applies again.
  EXPECT_LT(std::chrono::abs(Skew() + 700ms), 50ms);
  StopCurrentService();
}

TEST(NTPServiceTest, FailedClockWriteStopsWritingForGood) {
  std::atomic<int> writes{0};
  SetSystemTimeHook([&](SystemTime) {
    writes++;
    return Error::New("Operation not permitted");
  });
  FakeServer server(250ms, false);
  LogTexts logs;
  Options o = Fast();
  o.tick_override = 30ms;
  BlockOn(ReCreateNTPService(server.Address(), 1, true, o));
  // Let a few periodic synchronisations run.
  for (int i = 0; i < 100 && server.Requests() < 4; ++i) std::this_thread::sleep_for(10ms);
  StopCurrentService();
  EXPECT_GE(server.Requests(), 4);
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
  FakeServer server(3000ms, false);
  LogTexts logs;
  BlockOn(ReCreateNTPService(server.Address(), 0, true, Fast()));
  StopCurrentService();
  SetSystemTimeHook(nullptr);
  EXPECT_LT(std::chrono::abs(written - std::chrono::system_clock::now() - 3000ms), 200ms);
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
