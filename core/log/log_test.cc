/*
 * Checks the logger's level texts, line format, filtering, event stream and value joining through
 * its public functions. Tests that inspect printed output redirect it to a temporary file and read
 * that back. Level and output are process-wide, so the two helpers undo their change when a test
 * ends; the level guard is declared first, so the output is back on stdout before the level is
 * restored.
 */
#include "core/log/log.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>

namespace core::log {
namespace {

// Captures printed lines in a temporary file for one test.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) { SetOutput(file_); }
  // The logger is switched back before the file is closed, or a later line would go to a closed
  // stream.
  ~Capture() {
    SetOutput(stdout);
    std::fclose(file_);
  }
  std::string Text() {
    // One stream is both written and read: the flush completes pending writes, and the rewind
    // makes reading start at the first line.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

class LevelGuard {
 public:
  explicit LevelGuard(LogLevel l) : saved_(CurrentLevel()) { SetLevel(l); }
  ~LevelGuard() { SetLevel(saved_); }

 private:
  LogLevel saved_;
};

TEST(LogLevelTest, TextsAndCodecs) {
  struct Case {
    int value;
    std::string text;
  } cases[] = {{0, "debug"}, {1, "info"}, {2, "warning"}, {3, "error"}, {4, "silent"}, {7, "unknown"}, {-1, "unknown"}};
  for (const auto& c : cases) {
    auto level = static_cast<LogLevel>(c.value);
    EXPECT_EQ(String(level), c.text);
    if (c.text != "unknown") {
      EXPECT_EQ(*ParseLevel(c.text), level);
      EXPECT_EQ(LevelToJSON(level), "\"" + c.text + "\"");
      EXPECT_EQ(*LevelFromJSON(LevelToJSON(level)), level);
    }
  }
  EXPECT_EQ(*LevelFromYAML(YAML::Load("warning")), LogLevel::Warning);
  // The text that String gives for undefined values must not parse back into a level.
  for (const char* bad : {"Warning", "unknown", ""}) EXPECT_EQ(ParseLevel(bad).error().Message(), "invalid mode");
  EXPECT_EQ(LevelFromYAML(YAML::Load("[1, 2]")).error().Message(), "invalid mode");
  EXPECT_EQ(LevelFromJSON("42").error().Message(), "invalid mode");
  EXPECT_EQ(LevelFromJSON("not json").error().Message(), "invalid mode");
}

TEST(LogLineTest, QuotingRules) {
  struct Case {
    std::string msg, expected_tail;
  } cases[] = {
      {"hello", " msg=hello"},
      {"a-b_c.d/e@f^g+h", " msg=a-b_c.d/e@f^g+h"},
      {"[TCP] dial failed", " msg=\"[TCP] dial failed\""},
      {"say \"hi\"\nnext", " msg=\"say \\\"hi\\\"\\nnext\""},
      {"back\\slash", " msg=\"back\\\\slash\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // An empty message drops the msg field altogether, so that line ends at level=info.
    EXPECT_EQ(FormatLine("2024-01-01T00:00:00Z", "info", c.msg), "time=\"2024-01-01T00:00:00Z\" level=info" + c.expected_tail)
        << c.msg;
  }
}

TEST(LogTest, LevelFiltersPrintingAndLinesHaveTheFormat) {
  LevelGuard level(LogLevel::Info);
  Capture cap;
  Debugln("hidden {}", 1);
  Warnln("[TCP] {} --> {}", "1.2.3.4:5", "example.com:443");
  Infoln("plain");
  std::string text = cap.Text();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // Two lines: time="<RFC 3339>" level=... msg=...
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string first = text.substr(0, nl), second = text.substr(nl + 1);
  for (const std::string* line : {&first, &second}) {
    ASSERT_EQ(line->rfind("time=\"", 0), 0u) << *line;
    // The search starts at 6, just past the six characters of time=", so it finds the closing
    // quote.
    auto close = line->find('"', 6);
    ASSERT_NE(close, std::string::npos);
    std::string time = line->substr(6, close - 6);
    EXPECT_EQ(time[4], '-');
    EXPECT_EQ(time[10], 'T');
    // UTC ends in Z; another zone ends like +08:00, with its colon third from the end.
    EXPECT_TRUE(time.back() == 'Z' || time[time.size() - 3] == ':') << time;
  }
  EXPECT_EQ(first.substr(first.find(" level")), " level=warning msg=\"[TCP] 1.2.3.4:5 --> example.com:443\"");
  EXPECT_EQ(second.substr(second.find(" level")), " level=info msg=plain\n");
}

TEST(LogTest, SilentPrintsNothing) {
  LevelGuard level(LogLevel::Silent);
  Capture cap;
  Errorln("boom");
  Infoln("x");
  EXPECT_EQ(cap.Text(), "");
}

TEST(LogTest, SubscriberSeesHiddenEventsOnlyWhileSubscribed) {
  LevelGuard level(LogLevel::Info);
  Capture cap;
  auto sub = *LogStream().Subscribe();
  // Debug (0) is below Info (1), so only the subscription lets this call get as far as formatting
  // and publishing.
  Debugln("debug {}", 42);
  Errorln("err");
  auto first = sub->TryNext();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->LogLevel, LogLevel::Debug);
  EXPECT_EQ(first->Payload, "debug 42");
  EXPECT_EQ(first->Type(), "debug");
  auto second = sub->TryNext();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Payload, "err");
  LogStream().UnSubscribe(sub);
  Debugln("gone");
  EXPECT_FALSE(sub->TryNext());
  EXPECT_EQ(cap.Text().find("debug 42"), std::string::npos);
}

TEST(PlatformLoggerTest, JoinsLikeDefaultListFormattingAndMapsLevels) {
  // The 2 follows a number and gets a blank; 1, "b" and 3.5 get none, because each has a text on
  // one side of the join.
  EXPECT_EQ(JoinValues("a", 1, 2, "b", 3.5), "a1 2b3.5");
  EXPECT_EQ(JoinValues(1, "x", 2), "1x2");
  LevelGuard level(LogLevel::Debug);
  Capture cap;
  PlatformLogger logger;
  logger.Trace("100% ", "done");
  logger.WarnContext(nullptr, "w", 1);
  std::string text = cap.Text();
  EXPECT_NE(text.find("level=debug msg=\"100% done\""), std::string::npos) << text;
  EXPECT_NE(text.find("level=warning msg=w1"), std::string::npos) << text;
}

TEST(PlatformLoggerDeathTest, PanicEndsTheProcessWithAFatalLine) {
  // The statement runs in a child process, so its exit does not end the test run; the empty
  // pattern accepts any error output.
  EXPECT_EXIT(PlatformLogger().Panic("bad ", "state"), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(Fatalln("fatal {}", 1), testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace core::log
