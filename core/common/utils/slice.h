// Generic one-liners used across the core.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace core::utils {

// The elements of list for which pred is true, in order.
template <class T, class Pred>
std::vector<T> Filter(const std::vector<T>& list, Pred pred) {
  std::vector<T> out;
  for (const T& v : list) {
    if (pred(v)) out.push_back(v);
  }
  return out;
}

// value when ok; otherwise the process stops with "operation failed". Only
// for lookups at start-up that cannot fail in a sound build.
template <class T>
T MustOK(T value, bool ok) {
  if (!ok) {
    std::fputs("panic: operation failed\n", stderr);
    std::abort();
  }
  return value;
}

}  // namespace core::utils
