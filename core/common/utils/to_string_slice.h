// Conversion of a configuration value into a list of texts, for options that
// take either one text or a list (hosts values, name-server policies).
#pragma once

#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/structure/value.h"

namespace core::utils {

// A text gives a list of that one text; a list gives one text per element in
// its default text form (decimal numbers, true/false, nested lists as
// "[a b]", maps as "map[k:v]", null as "<nil>"). Anything else, null
// included, fails with "value format error, must be string or array".
Result<std::vector<std::string>> ToStringSlice(const cfg::Value& value);

// The default text form of one value, as list elements are written.
std::string ValueText(const cfg::Value& value);

}  // namespace core::utils
