// The name and type filters that groups and proxy-set providers apply to
// proxy lists.
#pragma once

#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/pcre/regexp.h"

namespace core::adapter::provider {

// Compiled name filters.
struct Filters {
  std::vector<pcre::RegexpPtr> filterRegs;  // in the order written
  pcre::RegexpPtr excludeFilterReg;         // null: none
  std::vector<std::string> excludeTypeArray;
};

// Compiles the three filter texts: a non-empty filter is split at backquotes
// and every piece (empty ones included) compiled; a non-empty exclude filter
// compiled; a non-empty exclude type split at "|", pieces taken literally.
// Errors: "invalid filter regex: %w", "invalid excludeFilter regex: %w".
Result<Filters> CompileFilters(const std::string& filter, const std::string& excludeFilter,
                               const std::string& excludeType);

}  // namespace core::adapter::provider
