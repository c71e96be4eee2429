/*
 * A record passed to Emit is published to the stream whatever its level, and printed only if it
 * reaches the threshold. Println and Fatal skip both the stream and the threshold. All printing
 * ends in Print, which formats the line first and then holds the output mutex for the write, so
 * lines from different threads do not mix and SetOutput cannot close a file in the middle of one.
 */
#include "core/log/log.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "core/common/runtime.h"
#include "core/common/timefmt.h"

namespace core::log {
namespace detail {
std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};
}  // namespace detail

namespace {

const Error kInvalidMode = Error::New("invalid mode");

// mu guards both pointers. owned is set only for a file opened by SetOutputFile, and then equals
// out; a stream passed to SetOutput is never closed here.
struct Output {
  std::mutex mu;
  std::FILE* out = stdout;
  std::FILE* owned = nullptr;
};

Output& TheOutput() {
  static Output* output = new Output();  // outlives every static destructor
  return *output;
}

// A colon is not in the set, so a clock time such as 12:00 is printed in quotes.
bool IsBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_';
}

void AppendValue(std::string& out, std::string_view v) {
  bool bare = !v.empty();
  for (char c : v) bare = bare && IsBareChar(c);
  if (bare) {
    out.append(v);
    return;
  }
  out += '"';
  // Unsigned matters: where char is signed, bytes from 0x80 up would be negative, pass the c <
  // 0x20 test and be escaped, instead of leaving UTF-8 text intact.
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string_view PrintedName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    default: return "error";
  }
}

void Print(std::string_view level_name, std::string_view msg) {
  std::string line = FormatLine(FormatRFC3339Nano(std::chrono::system_clock::now()), level_name, msg);
  line += '\n';
  auto& o = TheOutput();
  std::lock_guard lk(o.mu);
  std::fwrite(line.data(), 1, line.size(), o.out);
  // Flushed per line, so a crash does not lose lines still in the stdio buffer.
  std::fflush(o.out);
}

void ReportTaskException(const std::string& what) { Errorln("unhandled exception in task: {}", what); }
void LogCommonError(const std::string& line) { Errorln("{}", line); }

// Spawned tasks report what escapes them (and the runtime its errors)
// through this log from the start.
const bool kReporterInstalled = [] {
  SetUnhandledReporter(&ReportTaskException);
  SetErrorLogger(&LogCommonError);
  return true;
}();

}  // namespace

std::string_view String(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Silent: return "silent";
  }
  return "unknown";
}

Result<LogLevel> ParseLevel(std::string_view text) {
  // Relies on the levels being contiguous from 0 with Silent last. The match is exact, so "Info"
  // is refused.
  for (int v = 0; v <= static_cast<int>(LogLevel::Silent); ++v) {
    if (String(static_cast<LogLevel>(v)) == text) return static_cast<LogLevel>(v);
  }
  return kInvalidMode;
}

Result<LogLevel> LevelFromYAML(const YAML::Node& node) {
  std::string text;
  // Any other node leaves text empty, which matches no level and yields the invalid mode error.
  if (node.IsScalar()) text = node.Scalar();
  return ParseLevel(text);
}

Result<LogLevel> LevelFromJSON(std::string_view json) {
  std::string text;
  // Malformed input gives a discarded value, for which is_string() is false, so it ends in the
  // same error as an unknown name.
  auto value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (value.is_string()) text = value.get<std::string>();
  return ParseLevel(text);
}

std::string LevelToJSON(LogLevel level) { return nlohmann::json(std::string(String(level))).dump(); }

observable::Observable<Event>& LogStream() {
  // Never deleted, so code that logs during static destruction still finds a stream.
  static auto* stream = new observable::Observable<Event>();
  return *stream;
}

void SetLevel(LogLevel level) { detail::g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

LogLevel CurrentLevel() { return static_cast<LogLevel>(detail::g_level.load(std::memory_order_relaxed)); }

void SetOutput(std::FILE* out) {
  auto& o = TheOutput();
  std::lock_guard lk(o.mu);
  // Handing back the file already owned must not close it, as it is about to be used again; this
  // code merely gives up ownership.
  if (o.owned && o.owned != out) std::fclose(o.owned);
  o.owned = nullptr;
  o.out = out ? out : stdout;
}

Error SetOutputFile(const std::string& path) {
  // Opened before the old file is closed, so a failure leaves the current output untouched. Mode
  // "w" empties an existing file.
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return Error::FromCode(std::error_code(errno, std::generic_category()));
  auto& o = TheOutput();
  std::lock_guard lk(o.mu);
  if (o.owned) std::fclose(o.owned);
  o.owned = f;
  o.out = f;
  return {};
}

void Println(LogLevel level, std::string_view msg) { Print(PrintedName(level), msg); }

// Level info with message "a b" ends in level=info msg="a b"; an empty message drops the msg field
// altogether.
std::string FormatLine(std::string_view time_text, std::string_view level_name, std::string_view msg) {
  std::string line = "time=";
  AppendValue(line, time_text);
  line += " level=";
  AppendValue(line, level_name);
  if (!msg.empty()) {
    line += " msg=";
    AppendValue(line, msg);
  }
  return line;
}

namespace detail {

bool AnySubscriber() { return LogStream().HasSubscribers(); }

void Emit(LogLevel level, std::string msg) {
  (void)kReporterInstalled;
  Event event{level, std::move(msg)};
  LogStream().Publish(event);
  // With the threshold at Silent, a Silent event would pass the first test; the second keeps it
  // from being printed.
  if (static_cast<int>(level) >= g_level.load(std::memory_order_relaxed) && level != LogLevel::Silent) {
    Print(PrintedName(level), event.Payload);
  }
}

void Fatal(std::string msg) {
  Print("fatal", msg);
  std::exit(1);
}

}  // namespace detail
}  // namespace core::log
