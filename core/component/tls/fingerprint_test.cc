/*
 * Checks name lookup, the single roll behind "random", the spread of the weighted choice and the
 * default name. LogCapture subscribes to the log stream so that tests can compare what was logged
 * with what was returned. The rolled preset and the default name outlive each test, and the last
 * test relies on no earlier one having set the default.
 */
#include "core/component/tls/fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "core/log/log.h"

namespace core::tls {
namespace {

// Collects the log lines published while it lives.
class LogCapture {
 public:
  LogCapture() : sub_(*log::LogStream().Subscribe()) {}
  ~LogCapture() { log::LogStream().UnSubscribe(sub_); }
  // Takes events until none is waiting, so a second call gives only newer lines. Each line is the
  // event type, a space and the payload.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    while (auto e = sub_->TryNext()) out.push_back(std::string(e->Type()) + " " + e->Payload);
    return out;
  }

 private:
  observable::Subscription<log::Event> sub_;
};

TEST(Fingerprint, TableNamesAndTexts) {
  struct Case {
    const char* name;
    const char* client;
    const char* version;
  } cases[] = {
      {"chrome", "Chrome", "106"},   {"firefox", "Firefox", "105"}, {"safari", "Safari", "16.0"},
      {"ios", "iOS", "14"},          {"android", "Android", "11"},  {"edge", "Edge", "85"},
      {"360", "360Browser", "7.5"},  {"qq", "QQBrowser", "11.1"},   {"randomized", "Randomized", "0"},
  };
  for (const auto& c : cases) {
    const UClientHelloID* id = GetFingerprint(c.name);
    ASSERT_NE(id, nullptr) << c.name;
    EXPECT_EQ(id->Client, c.client);
    EXPECT_EQ(id->Version, c.version);
  }
  EXPECT_TRUE(GetFingerprint("randomized")->Seed.has_value());
}

TEST(Fingerprint, UnknownNamesAndNone) {
  LogCapture capture;
  EXPECT_EQ(GetFingerprint("Chrome"), nullptr);
  EXPECT_EQ(GetFingerprint("none"), nullptr);
  EXPECT_EQ(GetFingerprint(""), nullptr);
  std::vector<std::string> warnings;
  // Only warnings are compared, since the first lookup in a process also logs the roll at debug
  // level. Three lookups give two warnings because "none" is silent.
  for (const auto& l : capture.Lines()) {
    if (l.rfind("warning ", 0) == 0) warnings.push_back(l);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"warning wrong ClientFingerprint:Chrome",
                                                "warning wrong ClientFingerprint:"}));
}

TEST(Fingerprint, RandomIsRolledOnceEvenUnderConcurrentFirstCalls) {
  std::vector<const UClientHelloID*> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size beforehand and each thread writes only its own element, so no
  // lock is needed; the joins come before the reads.
  for (size_t i = 0; i < seen.size(); i++) threads.emplace_back([&seen, i] { seen[i] = GetFingerprint("random"); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(GetFingerprint("random"), seen[0]);
  const std::string client = seen[0]->Client;
  EXPECT_TRUE(client == "Chrome" || client == "Safari" || client == "iOS" || client == "Firefox") << client;
}

TEST(Fingerprint, RollFollowsTheWeights) {
  std::map<std::string, int> count;
  constexpr int kRolls = 12000;
  for (int i = 0; i < kRolls; i++) count[RollFingerprint()->Client]++;
  // Checked before the lookups below, because operator[] would insert a missing name with a count
  // of 0.
  EXPECT_EQ(count.size(), 4u);
  // Expected 6000/3000/2000/1000; the bounds are over six standard deviations.
  EXPECT_NEAR(count["Chrome"], 6000, 400);
  // For safari the deviation is sqrt(12000 * 1/4 * 3/4), about 47, so 300 is some 6.3 deviations.
  EXPECT_NEAR(count["Safari"], 3000, 300);
  EXPECT_NEAR(count["iOS"], 2000, 260);
  EXPECT_NEAR(count["Firefox"], 1000, 200);
}

TEST(Fingerprint, DefaultClientFingerprintIsSetOnlyByNonEmptyValues) {
  EXPECT_EQ(DefaultClientFingerprint(), "");
  LogCapture capture;
  SetGlobalClientFingerprint("chrome");
  SetGlobalClientFingerprint("");
  EXPECT_EQ(DefaultClientFingerprint(), "chrome");
  auto lines = capture.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "debug GlobalClientFingerprint: chrome"), lines.end());
}

}  // namespace
}  // namespace core::tls
