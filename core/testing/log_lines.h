// The text of every log line written while it lives, in order.
//
//   test::LogLines logs;
//   DoSomething();
//   EXPECT_EQ(logs.Take(), (std::vector<std::string>{"[TUN] ..."}));
#pragma once

#include <string>
#include <vector>

#include "core/log/log.h"

namespace core::test {

class LogLines {
 public:
  LogLines() : sub_(*log::LogStream().Subscribe()) {}
  ~LogLines() { log::LogStream().UnSubscribe(sub_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The lines written since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> lines;
    while (auto e = sub_->TryNext()) lines.push_back(e->Payload);
    return lines;
  }

 private:
  observable::Subscription<log::Event> sub_;
};

}  // namespace core::test
