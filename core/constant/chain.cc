/*
 * Names a chain by its ends, testing for emptiness first because front() on an empty vector is
 * undefined.
 */
#include "core/constant/chain.h"

namespace core::constant {

std::string Chain::Last() const { return empty() ? std::string() : front(); }

std::string Chain::String() const {
  switch (size()) {
    case 0: return {};
    case 1: return front();
    default: return back() + "[" + front() + "]";
  }
}

}  // namespace core::constant
