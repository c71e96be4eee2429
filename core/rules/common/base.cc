/*
 * Defines the shared payload error and the exact, case-sensitive search for the "no-resolve"
 * parameter.
 */
#include "core/rules/common/base.h"

#include <algorithm>

namespace core::rules::common {

const Error ErrPayloadRule = Error::New("payloadRule error");

bool HasNoResolve(const std::vector<std::string>& params) {
  return std::find(params.begin(), params.end(), "no-resolve") != params.end();
}

}  // namespace core::rules::common
