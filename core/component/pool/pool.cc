/*
 * Decides whether an idle element has outlived the age limit, counted in whole milliseconds.
 */
#include "core/component/pool/pool.h"

namespace core::pool {

bool Expired(TimeSource::MonoTime now, TimeSource::MonoTime put, int64_t max_age_ms) {
  if (max_age_ms <= 0) return false;
  // The cast truncates, so 15000.9 ms idle still passes a limit of 15000.
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - put);
  return idle.count() > max_age_ms;
}

}  // namespace core::pool
