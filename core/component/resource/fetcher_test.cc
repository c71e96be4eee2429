/*
 * Drives a Fetcher of strings with a scripted vehicle, a temporary directory and a fake clock, so
 * reads and ticks happen when the test asks for them. Fixture ties these together: a test prepares
 * the local file and the answers, runs Initial, then either calls Update itself or advances the
 * clock and lets the pull loop do it. Results are checked in the returned content, the file, the
 * vehicle's read count and the captured log lines. The loop runs beside the test, so a test waits
 * for a log line, an update or a sleeper before it goes on.
 */
#include "core/component/resource/fetcher.h"

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/common/observable/observable.h"
#include "core/testing/fake_clock.h"
#include "core/testing/peer.h"
#include "core/testing/wait.h"

namespace core::resource {
namespace {

using namespace std::chrono_literals;
using constant::provider::VehicleType;

// Answers reads from a script (the last answer repeats) and counts them.
class ScriptVehicle final : public Vehicle {
 public:
  ScriptVehicle(std::string path, VehicleType type) : path_(std::move(path)), type_(type) {}
  void Answer(Result<std::string> r) {
    std::lock_guard lk(mu_);
    answers_.push_back(std::move(r));
  }
  int Reads() const { return reads_.load(); }
  std::string Path() const override { return path_; }
  VehicleType Type() const override { return type_; }
  Task<Result<std::string>> Read() override {
    ++reads_;
    std::lock_guard lk(mu_);
    if (answers_.empty()) co_return Error::New("no answer");
    Result<std::string> r = answers_.front();
    // The last answer stays, so after Answer("a") and Answer("b") the reads give a, b, b. A new
    // answer queued behind a repeating one is therefore reached only on the second read from then.
    if (answers_.size() > 1) answers_.pop_front();
    co_return r;
  }

 private:
  std::string path_;
  VehicleType type_;
  std::mutex mu_;
  std::deque<Result<std::string>> answers_;
  std::atomic<int> reads_{0};
};

// Content that starts with "bad" does not parse.
Result<std::string> ParseText(std::string_view b) {
  if (b.starts_with("bad")) return Error::New("unparsable");
  return std::string(b);
}

class LogLines {
 public:
  // Subscribes on construction, so a test creates it before the action whose lines it wants.
  LogLines() : sub_(*log::LogStream().Subscribe()) {}
  ~LogLines() { log::LogStream().UnSubscribe(sub_); }
  // Drains what has arrived and does not wait for more; a line is handed out once.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    while (auto e = sub_->TryNext()) out.push_back(e->Payload);
    return out;
  }
  // Take empties the subscription, so the lines go into seen_ first: one that arrived while the
  // test looked for another is still found later. The whole line must match.
  bool Has(const std::string& line) {
    for (auto& l : Take()) seen_.push_back(l);
    return std::find(seen_.begin(), seen_.end(), line) != seen_.end();
  }

 private:
  observable::Subscription<log::Event> sub_;
  std::vector<std::string> seen_;
};

std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void SetMTime(const std::string& p, TimeSource::WallTime t) {
  // Whole seconds only, as in MTime below; comparing a file time with the fake clock thus needs a
  // clock that stands on a whole second.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec ts[2] = {{static_cast<time_t>(s), 0}, {static_cast<time_t>(s), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TimeSource::WallTime MTime(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return TimeSource::WallTime(std::chrono::seconds(st.st_mtim.tv_sec));
}

struct Fixture {
  test::TempDir dir;
  test::FakeClockPtr clock = std::make_shared<test::FakeClock>();
  // The rules folder does not exist until Local or a download creates it.
  std::string path = dir.Path() + "/rules/set.txt";
  std::shared_ptr<ScriptVehicle> vehicle;
  std::atomic<int> updates{0};
  std::string lastUpdate;
  std::mutex mu;
  std::shared_ptr<Fetcher<std::string>> fetcher;

  explicit Fixture(std::chrono::nanoseconds interval, VehicleType type = VehicleType::HTTP) {
    vehicle = std::make_shared<ScriptVehicle>(path, type);
    fetcher = NewFetcher<std::string>(
        "set", interval, vehicle, ParseText,
        [this](std::string s) {
          // The text is stored before updates goes up, so a test that has seen the new count finds
          // the matching text under mu.
          std::lock_guard lk(mu);
          lastUpdate = std::move(s);
          ++updates;
        },
        clock);
  }
  // Dropping the pointer would not end a running loop, because the loop holds the fetcher too;
  // Destroy sets the event it stops on.
  ~Fixture() { (void)fetcher->Destroy(); }
  // A local copy whose modification time lies `age` before the fake now.
  void Local(const std::string& content, std::chrono::seconds age) {
    std::filesystem::create_directories(dir.Path() + "/rules");
    std::ofstream(path) << content;
    SetMTime(path, clock->Now() - age);
  }
  Result<std::string> Initial() { return BlockOn(fetcher->Initial()); }
};

TEST(Fetcher, FreshLocalCopyNeedsNoVehicle) {
  // 10 minutes is within the 1 hour interval, so the copy is not stale. No answer is scripted: a
  // read would fail with "no answer".
  Fixture f(1h);
  f.Local("local", 10min);
  Result<std::string> r = f.Initial();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "local");
  EXPECT_EQ(f.vehicle->Reads(), 0);
  ASSERT_TRUE(f.fetcher->UpdatedAt().has_value());
  // The time comes from the file, not from the moment of loading.
  EXPECT_EQ(*f.fetcher->UpdatedAt(), f.clock->Now() - 10min);
}

TEST(Fetcher, StaleCopy) {
  struct Case {
    const char* name;
    Result<std::string> remote;
    std::string want;  // content taken and left in the local file
  };
  const Case cases[] = {
      {"download replaces it", std::string("fresh"), "fresh"},
      {"unreachable keeps it", Error::New("connection refused"), "old"},
      {"unparsable download keeps it", std::string("bad fresh"), "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines logs;
    Fixture f(1h);
    // 2 hours old against an interval of 1 hour: Initial must try the vehicle first.
    f.Local("old", 2h);
    f.vehicle->Answer(c.remote);
    Result<std::string> r = f.Initial();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(Slurp(f.path), c.want);
    // One read even when the refresh fails: the old copy parses, so Initial has no reason to ask
    // the vehicle again, and the unmoved clock gives the loop no tick.
    EXPECT_EQ(f.vehicle->Reads(), 1);
    std::vector<std::string> lines = logs.Take();
    // Comparing the full list also shows that a failed forced refresh logs nothing of its own.
    EXPECT_EQ(lines, std::vector<std::string>{"[Provider] set not updated for a long time, force refresh"});
  }
}

TEST(Fetcher, NoIntervalNoStalenessNoTimer) {
  // The constructor turns -5s into 0, so both values must behave alike.
  for (auto interval : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5s)}) {
    LogLines logs;
    Fixture f(interval);
    f.Local("old", 24h * 365);
    Result<std::string> r = f.Initial();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "old");
    EXPECT_EQ(f.vehicle->Reads(), 0);
    EXPECT_TRUE(logs.Take().empty());
    EXPECT_EQ(f.clock->Sleepers(), 0u);  // no pull loop
    EXPECT_FALSE(f.fetcher->Destroy());
  }
}

TEST(Fetcher, FirstLoadFailures) {
  {
    SCOPED_TRACE("missing file of a file vehicle");
    Fixture f(0s, VehicleType::File);
    FileVehicle v(f.path);
    // With 1h a successful Initial would start a loop on this clock, so zero sleepers below shows
    // that the failure started none. The missing file sends Initial to the vehicle, whose open
    // error comes back unchanged.
    auto fetcher = NewFetcher<std::string>("x", 1h, std::make_shared<FileVehicle>(f.path), ParseText, nullptr, f.clock);
    Result<std::string> r = BlockOn(fetcher->Initial());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "open " + f.path + ": No such file or directory");
    EXPECT_EQ(f.clock->Sleepers(), 0u);
  }
  {
    SCOPED_TRACE("corrupt local copy, download works");
    Fixture f(0s);
    // Fresh enough to be used, but it does not parse, so Initial falls back to the vehicle and
    // then overwrites the file.
    f.Local("bad copy", 1s);
    f.vehicle->Answer(std::string("good"));
    Result<std::string> r = f.Initial();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "good");
    EXPECT_EQ(Slurp(f.path), "good");
  }
  {
    SCOPED_TRACE("corrupt local copy, download fails");
    Fixture f(1h);
    f.Local("bad copy", 1s);
    f.vehicle->Answer(Error::New("404 Not Found"));
    Result<std::string> r = f.Initial();
    ASSERT_FALSE(r.ok());
    // The download's error is the one reported, not the parse error of the local copy.
    EXPECT_EQ(r.error().Message(), "404 Not Found");
    EXPECT_EQ(f.clock->Sleepers(), 0u);  // never refreshed
  }
  {
    SCOPED_TRACE("no local copy, download does not parse");
    Fixture f(0s);
    f.vehicle->Answer(std::string("bad remote"));
    Result<std::string> r = f.Initial();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "unparsable");
    // The parse comes before the write, so rejected bytes never reach the disk.
    EXPECT_FALSE(std::filesystem::exists(f.path));
  }
}

TEST(Fetcher, DownloadAtStartIsWrittenAndLeavesUpdatedAtEmpty) {
  Fixture f(0s);
  f.vehicle->Answer(std::string("remote"));
  Result<std::string> r = f.Initial();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Slurp(f.path), "remote");  // parent folder made on the way
  // Initial takes the time only from an existing local copy; a download sets it at the first
  // Update.
  EXPECT_FALSE(f.fetcher->UpdatedAt().has_value());
}

TEST(Fetcher, FileVehicleIsNeverWritten) {
  Fixture f(1h, VehicleType::File);
  f.Local("bad", 1s);
  f.vehicle->Answer(std::string("from vehicle"));
  Result<std::string> r = f.Initial();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "from vehicle");
  // The vehicle's bytes are used, but for a File vehicle the path is the source itself and must
  // stay as it was.
  EXPECT_EQ(Slurp(f.path), "bad");
}

TEST(Fetcher, UpdateDetectsUnchangedContent) {
  // No interval, so no loop competes with the direct calls to Update for the scripted answers.
  Fixture f(0s);
  f.Local("same", 5h);
  // Initial stores the MD5 of "same", which the first Update compares with.
  ASSERT_TRUE(f.Initial().ok());
  f.vehicle->Answer(std::string("same"));
  f.clock->Advance(1h);
  auto u = BlockOn(f.fetcher->Update());
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->same);
  EXPECT_FALSE(u->content.has_value());
  EXPECT_EQ(MTime(f.path), f.clock->Now());  // touched
  EXPECT_EQ(*f.fetcher->UpdatedAt(), f.clock->Now());

  SCOPED_TRACE("new content");
  f.vehicle->Answer(std::string("other"));  // the queue still starts with "same"
  (void)BlockOn(f.fetcher->Update());
  u = BlockOn(f.fetcher->Update());
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE(u->same);
  EXPECT_EQ(*u->content, "other");
  EXPECT_EQ(Slurp(f.path), "other");

  SCOPED_TRACE("unparsable content changes nothing");
  f.vehicle->Answer(std::string("bad"));
  // Taken before the clock moves, to compare with the time after the two updates below.
  const auto before = *f.fetcher->UpdatedAt();
  f.clock->Advance(1h);
  (void)BlockOn(f.fetcher->Update());  // "other" once more: unchanged
  u = BlockOn(f.fetcher->Update());
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(Slurp(f.path), "other");
  // The later time comes from the unchanged "other" read; the failed parse returns before it could
  // set one.
  EXPECT_GT(*f.fetcher->UpdatedAt(), before);
}

TEST(Fetcher, PullLoop) {
  LogLines logs;
  // The line for unchanged content is logged at Debug level.
  log::SetLevel(log::LogLevel::Debug);
  Fixture f(10min);
  // A fresh copy keeps Initial away from the vehicle, which leaves the three answers to the loop's
  // ticks.
  f.Local("v1", 1min);
  f.vehicle->Answer(std::string("v1"));
  f.vehicle->Answer(Error::New("connection refused"));
  f.vehicle->Answer(std::string("v2"));
  ASSERT_TRUE(f.Initial().ok());
  ASSERT_TRUE(f.clock->BlockUntilSleepers(1));
  EXPECT_EQ(*f.clock->NextSleep(), 10min);  // the timer counts from NewFetcher

  f.clock->Advance(10min);
  ASSERT_TRUE(test::WaitUntil([&] { return logs.Has("[Provider] set's content doesn't change"); }));
  // The log line appears before the loop sleeps again, so wait for the sleeper before moving the
  // clock.
  ASSERT_TRUE(f.clock->BlockUntilSleepers(1));
  f.clock->Advance(10min);
  ASSERT_TRUE(test::WaitUntil([&] { return logs.Has("[Provider] set pull error: connection refused"); }));
  EXPECT_EQ(f.updates.load(), 0);
  ASSERT_TRUE(f.clock->BlockUntilSleepers(1));
  // Three periods at once: one tick is served, the others are dropped.
  f.clock->Advance(30min);
  ASSERT_TRUE(test::WaitUntil([&] { return f.updates.load() == 1; }));
  // The loop logs before it calls onUpdate, so the line is due by the time the count is 1.
  EXPECT_TRUE(logs.Has("[Provider] set's content update"));
  {
    std::lock_guard lk(f.mu);
    EXPECT_EQ(f.lastUpdate, "v2");
  }
  ASSERT_TRUE(f.clock->BlockUntilSleepers(1));
  EXPECT_EQ(f.vehicle->Reads(), 3);
  // The clock stands at 50 minutes with ticks 3 to 5 counted as served, so the next is the sixth,
  // at 60.
  EXPECT_EQ(*f.clock->NextSleep(), 10min);

  (void)f.fetcher->Destroy();
  // The stop event ends the sleep early, without the clock moving; the hour that follows then
  // causes no read.
  ASSERT_TRUE(test::WaitUntil([&] { return f.clock->Sleepers() == 0; }));
  f.clock->Advance(1h);
  EXPECT_EQ(f.vehicle->Reads(), 3);
  log::SetLevel(log::LogLevel::Info);
}

TEST(Fetcher, TickBeforeInitialIsServedAtOnce) {
  Fixture f(10min);
  f.clock->Advance(25min);  // two ticks fall before the loop starts
  // Written after the advance, so the copy is 1 minute old at minute 25 and Initial needs no read.
  // The one read counted below is the loop's.
  f.Local("v1", 1min);
  f.vehicle->Answer(std::string("v2"));
  ASSERT_TRUE(f.Initial().ok());
  ASSERT_TRUE(test::WaitUntil([&] { return f.updates.load() == 1; }));
  ASSERT_TRUE(f.clock->BlockUntilSleepers(1));
  EXPECT_EQ(f.vehicle->Reads(), 1);
  EXPECT_EQ(*f.clock->NextSleep(), 5min);  // the third tick, at 30 min
}

}  // namespace
}  // namespace core::resource
