#include "core/common/batch/batch.h"

namespace core::batch {

Task<bool> Tokens::Take() {
  return waiters_.Wait(mu_, [this] {
    if (free_ == 0) return false;
    --free_;
    return true;
  });
}

void Tokens::Give() {
  core::detail::Wakeups wake;  // declared first: resumes after the lock is gone
  std::lock_guard lk(mu_);
  // A woken waiter owns the token at once; it never goes back to the pool.
  if (!waiters_.TakeOne(wake)) ++free_;
}

Option WithConcurrencyNum(int n) {
  return [n](Config& c) { c.queue = n > 0 ? std::make_shared<Tokens>(n) : nullptr; };
}

}  // namespace core::batch
