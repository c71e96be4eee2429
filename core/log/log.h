// The core's only way of reporting.
//
// Debugln/Infoln/Warnln/Errorln format their message (fmt-style "{}"
// placeholders), publish it as an Event on the process-wide LogStream() and
// print it when its level is at or above the current level. A call whose level
// is hidden and that nobody subscribes to returns before formatting anything.
// Printed lines read: time="<RFC 3339 with ns>" level=<name> msg=<message>.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/common/error.h"
#include "core/common/observable/observable.h"

namespace YAML {
class Node;
}

namespace core::log {

enum class LogLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Silent = 4 };

// "debug", "info", "warning", "error", "silent"; "unknown" for anything else.
std::string_view String(LogLevel level);
// Exact, case-sensitive lookup of the five texts; else "invalid mode".
Result<LogLevel> ParseLevel(std::string_view text);
// The YAML and JSON readers: a node or value that is not a text reads as the
// empty text, which then fails the lookup with "invalid mode".
Result<LogLevel> LevelFromYAML(const YAML::Node& node);
Result<LogLevel> LevelFromJSON(std::string_view json);
// The JSON form: the text in quotes.
std::string LevelToJSON(LogLevel level);

struct Event {
  core::log::LogLevel LogLevel;
  std::string Payload;
  std::string_view Type() const { return String(LogLevel); }
};

observable::Observable<Event>& LogStream();

void SetLevel(LogLevel level);
LogLevel CurrentLevel();

// Where printed lines go: standard output until replaced. The stream is not
// closed by the logger; SetOutputFile truncates and owns its file.
void SetOutput(std::FILE* out);
Error SetOutputFile(const std::string& path);

// Prints msg at level whatever the current level, and publishes nothing: the
// embedding interface's own lines, which the configured level does not filter.
void Println(LogLevel level, std::string_view msg);

// One printed line, without the trailing line feed; level_name is one of
// "debug", "info", "warning", "error", "fatal". Exposed for tests.
std::string FormatLine(std::string_view time_text, std::string_view level_name, std::string_view msg);

namespace detail {
extern std::atomic<int> g_level;
bool AnySubscriber();
inline bool Wanted(LogLevel level) {
  return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed) || AnySubscriber();
}
void Emit(LogLevel level, std::string msg);
[[noreturn]] void Fatal(std::string msg);
}  // namespace detail

template <class... Args>
void Debugln(fmt::format_string<Args...> format, Args&&... args) {
  if (!detail::Wanted(LogLevel::Debug)) return;
  detail::Emit(LogLevel::Debug, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Infoln(fmt::format_string<Args...> format, Args&&... args) {
  if (!detail::Wanted(LogLevel::Info)) return;
  detail::Emit(LogLevel::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Warnln(fmt::format_string<Args...> format, Args&&... args) {
  if (!detail::Wanted(LogLevel::Warning)) return;
  detail::Emit(LogLevel::Warning, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Errorln(fmt::format_string<Args...> format, Args&&... args) {
  if (!detail::Wanted(LogLevel::Error)) return;
  detail::Emit(LogLevel::Error, fmt::format(format, std::forward<Args>(args)...));
}
// Prints a fatal line whatever the level and ends the process with status 1.
template <class... Args>
[[noreturn]] void Fatalln(fmt::format_string<Args...> format, Args&&... args) {
  detail::Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Joins values as a list is printed by default: text forms one after another,
// a blank between two neighbours when neither is a text.
template <class... Args>
std::string JoinValues(const Args&... args) {
  std::string out;
  bool prev_is_text = true;
  bool first = true;
  auto add = [&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    constexpr bool is_text = std::is_convertible_v<const V&, std::string_view>;
    if (!first && !is_text && !prev_is_text) out += ' ';
    if constexpr (is_text) {
      out.append(std::string_view(v));
    } else {
      fmt::format_to(std::back_inserter(out), "{}", v);
    }
    prev_is_text = is_text;
    first = false;
  };
  (add(args), ...);
  return out;
}

// The logger handed to embedded libraries. Messages are printed as given: a
// percent sign in them is an ordinary character. The *Context forms ignore
// their context.
struct PlatformLogger {
  template <class... A>
  void Trace(const A&... a) const { Forward(LogLevel::Debug, JoinValues(a...)); }
  template <class... A>
  void Debug(const A&... a) const { Forward(LogLevel::Debug, JoinValues(a...)); }
  template <class... A>
  void Info(const A&... a) const { Forward(LogLevel::Info, JoinValues(a...)); }
  template <class... A>
  void Warn(const A&... a) const { Forward(LogLevel::Warning, JoinValues(a...)); }
  template <class... A>
  void Error(const A&... a) const { Forward(LogLevel::Error, JoinValues(a...)); }
  template <class... A>
  [[noreturn]] void Fatal(const A&... a) const { detail::Fatal(JoinValues(a...)); }
  template <class... A>
  [[noreturn]] void Panic(const A&... a) const { detail::Fatal(JoinValues(a...)); }
  template <class C, class... A>
  void TraceContext(const C&, const A&... a) const { Trace(a...); }
  template <class C, class... A>
  void DebugContext(const C&, const A&... a) const { Debug(a...); }
  template <class C, class... A>
  void InfoContext(const C&, const A&... a) const { Info(a...); }
  template <class C, class... A>
  void WarnContext(const C&, const A&... a) const { Warn(a...); }
  template <class C, class... A>
  void ErrorContext(const C&, const A&... a) const { Error(a...); }
  template <class C, class... A>
  [[noreturn]] void FatalContext(const C&, const A&... a) const { Fatal(a...); }
  template <class C, class... A>
  [[noreturn]] void PanicContext(const C&, const A&... a) const { Panic(a...); }

 private:
  static void Forward(LogLevel level, std::string msg) {
    if (detail::Wanted(level)) detail::Emit(level, std::move(msg));
  }
};

}  // namespace core::log
