/*
 * Checks the order of mixed value types, the empty results before and after use, and the
 * destruction of a long chain.
 */
#include "core/common/collections/stack.h"

#include <gtest/gtest.h>

#include <string>

namespace core::collections {
namespace {

TEST(StackTest, LastInFirstOut) {
  auto s = NewStack();
  EXPECT_FALSE(s->Pop().has_value());
  s->Push(std::string("a"));
  s->Push(2);
  EXPECT_EQ(s->Len(), 2u);
  EXPECT_EQ(std::any_cast<int>(s->Pop()), 2);
  EXPECT_EQ(std::any_cast<std::string>(s->Pop()), "a");
  EXPECT_FALSE(s->Pop().has_value());
  EXPECT_EQ(s->Len(), 0u);
}

// The check is the end of scope, where a million linked nodes are freed.
TEST(StackTest, DeepStackDestroysWithoutRecursion) {
  Stack s;
  for (int i = 0; i < 1'000'000; ++i) s.Push(i);
  EXPECT_EQ(s.Len(), 1'000'000u);
}

}  // namespace
}  // namespace core::collections
