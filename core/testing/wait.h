// Polls a condition from a test's thread until it holds or a generous real
// timeout passes. The timeout is a bound against hangs, never a measurement.
#pragma once

#include <chrono>
#include <thread>

namespace core::test {

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace core::test
