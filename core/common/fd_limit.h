// The process's limit on open descriptors. Every relayed connection holds
// at least two, so a network daemon raises its soft limit to the hard one
// at start instead of refusing clients at the common default of 1,024.
#pragma once

#include <cstdint>

#include "core/common/error.h"

namespace core {

struct FileLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;  // RLIM_INFINITY as the largest uint64_t
};

// The current limits.
Result<FileLimit> OpenFileLimit();
// Raises the soft limit to the hard one (where the kernel caps it lower,
// to fs.nr_open); the limits in force afterwards.
Result<FileLimit> RaiseOpenFileLimit();

}  // namespace core
