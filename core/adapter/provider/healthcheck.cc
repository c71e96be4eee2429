/*
 * Tests a list of proxies against a main URL and any extra URLs, periodically or on demand.
 * process() is the timer loop; its ticks go through check(), which shares one run among
 * overlapping callers, and runCheck() queues a batch job per URL and matching proxy. Extra URLs,
 * the interval and the proxy list can change while a check runs, so mu_ guards them and readers
 * work on copies or a shared snapshot. started_ admits one timer loop at a time, and tasks_
 * cancels it.
 */
#include "core/adapter/provider/healthcheck.h"

#include <fmt/format.h>

#include "core/common/batch/batch.h"
#include "core/common/pcre/regexp.h"
#include "core/common/utils/strings.h"
#include "core/common/utils/uuid.h"
#include "core/log/log.h"

namespace core::adapter::provider {

// Members are initialized in the order they are declared, and singleDo_ receives clock_, so clock_
// must be declared before it.
HealthCheck::HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, unsigned interval, bool lazy,
                         utils::IntRanges<uint16_t> expectedStatus, Env env)
    : url_(std::move(url)),
      lazy_(lazy),
      expectedStatus_(std::move(expectedStatus)),
      ex_(env.executor ? std::move(env.executor) : Runtime::Default().NextExecutor()),
      clock_(env.clock ? std::move(env.clock) : RealTime()),
      interval_(interval),
      proxies_(std::make_shared<const std::vector<constant::ProxyPtr>>(std::move(proxies))),
      singleDo_(kCheckSingleFlight, clock_) {}

HealthCheck::~HealthCheck() { tasks_.Cancel(); }

HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, unsigned interval, bool lazy,
                              utils::IntRanges<uint16_t> expectedStatus, HealthCheck::Env env) {
  // Without a main URL there is nothing to time yet, so the interval is dropped;
  // registerHealthCheckTask can supply one later.
  if (url.empty()) {
    interval = 0;
    expectedStatus.clear();
  }
  return std::make_shared<HealthCheck>(std::move(proxies), std::move(url), interval, lazy, std::move(expectedStatus),
                                       std::move(env));
}

unsigned HealthCheck::interval() const {
  std::lock_guard lk(mu_);
  return interval_;
}

std::map<std::string, extraOption> HealthCheck::extra() const {
  std::lock_guard lk(mu_);
  return extra_;
}

int64_t HealthCheck::unixNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
}

void HealthCheck::touch() { lastTouch_.store(unixNow()); }

void HealthCheck::setProxy(std::vector<constant::ProxyPtr> proxies) {
  auto list = std::make_shared<const std::vector<constant::ProxyPtr>>(std::move(proxies));
  std::lock_guard lk(mu_);
  proxies_ = std::move(list);
}

void HealthCheck::close() { tasks_.Cancel(); }

Task<void> HealthCheck::Close() {
  co_await tasks_.Close();
}

void HealthCheck::startProcess() {
  // The lambda holds a shared pointer, so the object outlives the loop. It must therefore be owned
  // by a shared_ptr before this is called.
  tasks_.SpawnFn(ex_, [self = shared_from_this()]() -> Task<void> { co_await self->process(); });
}

Task<void> HealthCheck::process() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) {
    log::Warnln("Skip start health check timer due to it's started");
    co_return;
  }
  // Clears started_ on every way out of the loop, so that a later startProcess() can run again.
  struct Stopped {
    std::atomic<bool>& started;
    ~Stopped() { started.store(false); }
  } stopped{started_};

  const unsigned seconds = interval();
  if (seconds == 0) co_return;  // no period to tick at
  const auto period = std::chrono::duration_cast<TimeSource::Duration>(std::chrono::seconds(seconds));
  // The first tick is one period after the start; none at the start.
  auto next = clock_->Monotonic() + period;
  for (;;) {
    const auto now = clock_->Monotonic();
    if (next > now) co_await clock_->Sleep(next - now);
    if (tasks_.Cancelled()) co_return;
    // A lazy check skips the tick unless touch() was called within the last period: at 300
    // seconds, a touch 299 seconds ago still tests and one 300 seconds ago does not.
    if (lazy_ && unixNow() - lastTouch_.load() >= static_cast<int64_t>(seconds)) {
      log::Debugln("Skip once health check because we are lazy");
    } else {
      co_await check();
      if (tasks_.Cancelled()) co_return;
    }
    // Like a ticker with a one-tick buffer: a tick that fell due during the
    // check is served at once, later missed ones are dropped.
    const auto after = clock_->Monotonic();
    next += period;
    // Example with a period of 10: a tick due at 10 whose check ends at 35 gives next = 20, then
    // 20 + (15 / 10) * 10 = 30. That is already past, so it runs at once; the tick at 20 is
    // dropped.
    if (next <= after) next += ((after - next) / period) * period;
  }
}

Task<void> HealthCheck::check() {
  auto self = shared_from_this();
  auto run = [self]() -> Task<Result<bool>> {
    co_await self->runCheck();
    co_return true;
  };
  Task<std::tuple<bool, Error, bool>> shared = singleDo_.Do(run);
  (void)co_await std::move(shared);  // a check never fails as a whole
}

Task<void> HealthCheck::runCheck() {
  const std::string uid = utils::NewUUIDV4().String();
  log::Debugln("Start New Health Checking {{{}}}", uid);
  const Executor ex = co_await asio::this_coro::executor;
  auto [b, bctx] = batch::New<bool>(ex, Context::Background(), {batch::WithConcurrencyNum(kCheckConcurrency)});
  execute(*b, url_, uid, extraOption{expectedStatus_, {}});
  // extra() returns a copy, so mu_ is free here; execute() locks it again.
  for (const auto& [u, option] : extra()) execute(*b, u, uid, option);
  (void)co_await b->Wait();  // jobs never report errors
  log::Debugln("Finish A Health Checking {{{}}}", uid);
}

void HealthCheck::execute(batch::Batch<bool>& b, std::string url, const std::string& uid, const extraOption& option) {
  url = std::string(utils::TrimSpace(url));
  if (url.empty()) {
    log::Debugln("Health Check has been skipped due to testUrl is empty, {{{}}}", uid);
    return;
  }
  const auto store =
      url == url_ ? constant::DelayHistoryStoreType::Original : constant::DelayHistoryStoreType::Extra;

  pcre::RegexpPtr filter;
  if (!option.filters.empty()) {
    std::string joined;
    // The filters become one alternation, so "HK" and "US" give "HK|US" and a name matching either
    // is tested.
    for (const std::string& f : option.filters) {
      if (!joined.empty()) joined += '|';
      joined += f;
    }
    Result<pcre::RegexpPtr> re = pcre::Regexp::Compile(joined);
    if (!re.ok()) {
      // The groups compile their filters themselves; a joined alternation of
      // valid patterns failing is not expected, and testing nothing is safer
      // than testing everything.
      log::Debugln("Health Check of {} skipped: {}", url, re.error().Message());
      return;
    }
    filter = *re;
  }

  std::shared_ptr<const std::vector<constant::ProxyPtr>> proxies;
  {
    // Only the pointer is copied under the lock. setProxy() swaps in a new list and leaves this
    // one untouched for the running check.
    std::lock_guard lk(mu_);
    proxies = proxies_;
  }
  for (const constant::ProxyPtr& proxy : *proxies) {
    std::string name = proxy->Name();
    if (filter && !filter->MatchString(name)) continue;
    // The job runs after this loop has moved on, so it captures its values by copy.
    b.Go(name, [proxy, name, url, uid, status = option.expectedStatus, store]() -> Task<Result<bool>> {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kTestTimeout);
      log::Debugln("Health Checking, proxy: {}, url: {}, id: {{{}}}", name, url, uid);
      Task<constant::DelayResult> test = proxy->URLTest(ctx, url, status, store);
      (void)co_await std::move(test);  // the proxy records the outcome itself
      log::Debugln("Health Checked, proxy: {}, url: {}, alive: {}, delay: {} ms uid: {{{}}}", name, url,
                   proxy->AliveForTestUrl(url), proxy->LastDelayForTestUrl(url), uid);
      cancel();
      co_return true;
    });
  }
}

void splitAndAddFiltersToExtra(const std::string& filter, extraOption& option) {
  const std::string_view text = utils::TrimSpace(filter);
  if (text.empty()) return;
  for (std::string_view piece : utils::Split(text, '`')) {
    piece = utils::TrimSpace(piece);
    if (!piece.empty()) option.filters.emplace(piece);
  }
}

void HealthCheck::registerHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus,
                                          std::string filter, unsigned interval) {
  url = std::string(utils::TrimSpace(url));
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: {}", url);
    return;
  }
  bool start = false;
  {
    std::lock_guard lk(mu_);
    // The first registration with a nonzero interval sets the period if there is none yet; later
    // ones cannot change it.
    if (interval_ == 0) interval_ = interval;
    auto it = extra_.find(url);
    if (it != extra_.end()) {
      // For a known URL only the filters are merged in; the expected status of the first
      // registration stays.
      if (!filter.empty()) splitAndAddFiltersToExtra(filter, it->second);
      log::Debugln("health check url: {} exists", url);
      return;
    }
    if (extra_.size() >= kMaxExtraURLs) {
      log::Debugln("skip add url: {} to health check because it has reached the maximum limit: {}", url,
                   kMaxExtraURLs);
      return;
    }
    extraOption option{std::move(expectedStatus), {}};
    splitAndAddFiltersToExtra(filter, option);
    extra_.emplace(url, std::move(option));
    // Decided under the lock but acted on after it, because process() takes mu_ through
    // interval().
    start = interval_ != 0 && !started_.load();
  }
  if (start) startProcess();
}

}  // namespace core::adapter::provider
