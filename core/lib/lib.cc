/*
 * The calls a host program uses to set up, start and update the core. InitConfig prepares the log
 * file and home directory and belongs before StartProxy, which parses the text, spawns the apply
 * and returns without waiting for it. The apply reports back through the process-wide Started
 * record, where FailedListeners waits for the result. UpdateConfig, by contrast, blocks until its
 * change is done.
 */
#include "core/lib/lib.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include "core/common/fd_limit.h"
#include "core/common/runtime.h"
#include "core/component/geodata/geodata.h"
#include "core/component/tun/tun.h"
#include "core/config/config.h"
#include "core/constant/path.h"
#include "core/hub/executor/executor.h"
#include "core/listener/listener.h"
#include "core/log/log.h"

namespace core::lib {
namespace {

// The messages of this interface are printed whatever the configured level.
void Say(log::LogLevel level, std::string_view text, const Error& err) {
  log::Println(level, std::string(text) + " " + err.Message());
}

// Reads the link of the running program, so the result does not depend on the working directory.
Result<std::string> ExecutableDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::FromCode(ec);
  return exe.parent_path().string();
}

// What the last StartProxy's apply found when its listeners were started.
struct Started {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t start = 0;  // StartProxy calls that parsed
  bool listening = false;
  std::vector<std::string> failed;
};

Started& LastStart() {
  static Started* s = new Started();  // the apply may call in during exit
  return *s;
}

// Decoding and parsing as both calls do them; nullptr after the warning.
std::shared_ptr<config::Config> Parse(std::string_view text, bool startGeoIP) {
  Result<std::shared_ptr<config::RawConfig>> raw = config::UnmarshalRawConfig(text);
  if (!raw.ok()) {
    Say(log::LogLevel::Warning, "config.UnmarshalRawConfigError: ", raw.error());
    return nullptr;
  }
  if (startGeoIP) {
    std::shared_ptr<config::RawConfig> rawCfg = *raw;
    // Not waited for: parsing goes on at the same time, and a failure to prepare the data does not
    // make the start fail. The captured pointer keeps the raw configuration alive for the task.
    SpawnFn(NewConnectionExecutor(), [rawCfg]() -> Task<void> {
      auto prepare = [rawCfg] { return initGeoIP(rawCfg); };
      (void)co_await RunBlocking(prepare);  // its result is logged, not read
    });
  }
  Result<std::shared_ptr<config::Config>> cfg = config::ParseRawConfig(*raw);
  if (!cfg.ok()) {
    Say(log::LogLevel::Warning, "config.ParseRawConfig(rawCfg): ", cfg.error());
    return nullptr;
  }
  return *cfg;
}

}  // namespace

void InitConfig() {
  Result<std::string> dir = ExecutableDir();
  if (!dir.ok()) {
    log::Println(log::LogLevel::Error, dir.error().Message());
    return;
  }
  InitConfigIn(*dir);
}

// The log file comes first, so a failure to make the home directory is already written to it.
void InitConfigIn(const std::string& dir) {
  (void)SetLogFile((std::filesystem::path(dir) / "proxy.log").string());  // the home directory is set either way
  const std::string home = (std::filesystem::path(dir) / "config").string();
  // Made when missing: the cache file and the data files are written into it.
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) log::Println(log::LogLevel::Error, "can't create home directory " + home + ": " + ec.message());
  constant::Path.SetHomeDir(home);
}

// Empties an existing file. It is opened before standard output is touched, so when that fails the
// output stays where it was.
bool SetLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Say(log::LogLevel::Error, "Error creating file:", Error::FromCode(std::error_code(errno, std::generic_category())));
    return false;
  }
  // Text still buffered belongs to the old target; without the flush it would end up in the new
  // file.
  std::fflush(stdout);
  const bool moved = ::dup2(fd, STDOUT_FILENO) >= 0;
  // Saved at once, because close may overwrite errno before the message is built.
  const int dup_errno = errno;
  ::close(fd);  // standard output holds the file from here on
  if (!moved) {
    Say(log::LogLevel::Error, "Error creating file:", Error::FromCode(std::error_code(dup_errno, std::generic_category())));
    return false;
  }
  log::SetOutput(stdout);
  return true;
}

bool CleanupBeforeExit() {
  if (Error e = tun::CleanupRules()) {
    log::Println(log::LogLevel::Error, "remove TUN routing rules: " + e.Message());
    return false;
  }
  return true;
}

// True means that the text was parsed and an apply was spawned, not that any listener is open;
// FailedListeners tells that.
bool StartProxy(std::string_view text) {
  // Once per process, before any listener opens: every relayed connection
  // holds two descriptors.
  static std::once_flag raised;
  std::call_once(raised, [] {
    Result<FileLimit> limit = RaiseOpenFileLimit();
    if (limit.ok()) {
      log::Debugln("[Limit] open file limit {} (hard {})", limit->soft, limit->hard);
    } else {
      log::Warnln("[Limit] can't raise the open file limit: {}", limit.error().Message());
    }
  });
  log::Println(log::LogLevel::Info, "Init Config.");
  std::shared_ptr<config::Config> cfg = Parse(text, true);
  if (!cfg) return false;
  Started& s = LastStart();
  uint64_t start = 0;
  {
    std::lock_guard lock(s.mu);
    // The number is drawn and the old result cleared before the apply is spawned, so its callback
    // cannot be wiped out by this reset.
    start = ++s.start;
    s.listening = false;
    s.failed.clear();
  }
  std::function<void()> listening = [start] {
    std::vector<std::string> failed = listener::StartErrors();
    Started& s = LastStart();
    {
      std::lock_guard lock(s.mu);
      // If a second start raises the counter to 2 while the first apply is still running, the
      // first callback holds 1, finds 2 and leaves without marking anything.
      if (s.start != start) return;  // a later start is waited for
      s.listening = true;
      s.failed = std::move(failed);
    }
    s.cv.notify_all();
  };
  SpawnFn(NewConnectionExecutor(), [cfg, listening]() -> Task<void> {
    Task<void> apply = hub::executor::ApplyConfig(cfg, true, listening);
    co_await std::move(apply);
  });
  return true;
}

// No value means that nothing was started or the time ran out; an empty list means that the
// listeners were started without a failure.
std::optional<std::vector<std::string>> FailedListeners(std::chrono::milliseconds timeout) {
  Started& s = LastStart();
  std::unique_lock lock(s.mu);
  if (s.start == 0) return std::nullopt;
  // The predicate is checked before waiting and after each wakeup, so a result that is already
  // there returns at once and a spurious wakeup does no harm.
  if (!s.cv.wait_for(lock, timeout, [&] { return s.listening; })) return std::nullopt;
  return s.failed;
}

// Returns after the new proxy providers have been initialised, and first waits for an apply that
// is still running. The false keeps the GeoIP preparation out of it.
bool UpdateConfig(std::string_view text) {
  std::shared_ptr<config::Config> cfg = Parse(text, false);
  if (!cfg) return false;
  BlockOn(hub::executor::UpdateConfig(cfg));
  return true;
}

bool initGeoIP(const std::shared_ptr<config::RawConfig>& rawCfg) {
  // A mode that is already on is kept, even when this configuration has it off.
  if (!geodata::GeodataMode()) geodata::SetGeodataMode(rawCfg->GeodataMode);
  geodata::SetGeoIPURL(rawCfg->GeoXUrl.GeoIp);
  geodata::SetGeoSiteURL(rawCfg->GeoXUrl.GeoSite);
  geodata::SetMMDBURL(rawCfg->GeoXUrl.Mmdb);
  if (Error err = geodata::InitGeoIP()) {
    Say(log::LogLevel::Error, "can't initial GeoIP: ", err);
    return false;
  }
  return true;
}

}  // namespace core::lib
