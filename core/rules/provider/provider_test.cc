/*
 * Checks that the provider header compiles inside a gtest test binary.
 */
#include "core/rules/provider/provider.h"

#include <gtest/gtest.h>

namespace core::rules::provider {
namespace {
TEST(Placeholder, Builds) {}
}  // namespace
}  // namespace core::rules::provider
