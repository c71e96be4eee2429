/*
 * Builds the option closures that each write one settings field when a cache applies them, and
 * turns a time point into whole seconds.
 */
#include "core/common/cache/lru_cache.h"

namespace core::cache {

Option WithSize(int64_t n) {
  return [n](Settings& s) { s.maxSize = n; };
}

Option WithAge(int64_t seconds) {
  return [seconds](Settings& s) { s.maxAge = seconds; };
}

Option WithUpdateAgeOnGet() {
  return [](Settings& s) { s.updateAgeOnGet = true; };
}

Option WithStale(bool stale) {
  return [stale](Settings& s) { s.staleReturn = stale; };
}

Option WithClock(TimeSourcePtr clock) {
  return WithClock([clock = std::move(clock)] { return clock->Now(); });
}

Option WithClock(NowFunc now) {
  return [now = std::move(now)](Settings& s) { s.now = now; };
}

int64_t UnixSeconds(TimePoint t) {
  // Unlike a truncating cast, floor takes -0.5 s to -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace core::cache
