// Process-wide switches of the user profile.
#pragma once

#include "core/common/atomic/atomic.h"

namespace core::profile {

// Whether group selections are restored from the cache file. On at start;
// the configuration sets it on every apply.
extern atomic::Bool StoreSelected;

}  // namespace core::profile
