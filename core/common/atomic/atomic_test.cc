/*
 * Exercises the atomic cells, first from one thread and at the end under contention. The integer
 * and bool cells go through text forms, wrapping, swaps and JSON; the typed suite then repeats one
 * set of checks for a string, an integer and a time point, with Samples supplying the values.
 * RaceCell lets several threads share two cells and takes its conversions as function pointers, so
 * one body serves both storage forms. Each test builds its own cells, so their order does not
 * matter.
 */
#include "core/common/atomic/atomic.h"

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/common/atomic/typed_value.h"

namespace core::atomic {
namespace {

TEST(AtomicTest, TextAndJSONForms) {
  Bool t = NewBool(true);
  Bool f;
  EXPECT_EQ(t.String(), "true");
  EXPECT_EQ(t.MarshalJSON(), "true");
  EXPECT_EQ(f.String(), "false");
  EXPECT_EQ(f.MarshalJSON(), "false");

  Int64 neg = NewInt64(-42);
  EXPECT_EQ(neg.String(), "-42");
  EXPECT_EQ(neg.MarshalJSON(), "-42");
  Int32 min32 = NewInt32(std::numeric_limits<int32_t>::min());
  EXPECT_EQ(min32.String(), "-2147483648");
  Uint32 u;
  u.Store(4294967295u);
  EXPECT_EQ(u.MarshalJSON(), "4294967295");
}

TEST(AtomicTest, AddWrapsAtTheTypeWidth) {
  Int64 i = NewInt64(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(i.Add(1), std::numeric_limits<int64_t>::min());
  Uint32 u;
  // Adding the unsigned form of -1 to 0 gives 4294967295; one more wraps back to 0.
  EXPECT_EQ(u.Add(static_cast<uint32_t>(-1)), 4294967295u);
  EXPECT_EQ(u.Add(1), 0u);
  Int32 j = NewInt32(5);
  EXPECT_EQ(j.Add(-7), -2);
}

TEST(AtomicTest, SwapAndCompareAndSwap) {
  Int32 i = NewInt32(3);
  EXPECT_EQ(i.Swap(4), 3);
  // The cell holds 4 after the swap, so a comparison with 3 must fail and leave the 4 in place.
  EXPECT_FALSE(i.CompareAndSwap(3, 9));
  EXPECT_EQ(i.Load(), 4);
  EXPECT_TRUE(i.CompareAndSwap(4, 9));
  EXPECT_EQ(i.Load(), 9);
  Bool b;
  EXPECT_FALSE(b.CompareAndSwap(true, false));
  EXPECT_TRUE(b.CompareAndSwap(false, true));
  EXPECT_TRUE(b.Load());
}

TEST(AtomicTest, UnmarshalJSON) {
  struct Case {
    std::string_view json;
    bool ok;
    int64_t want;  // the stored value afterwards (7 = unchanged)
  };
  // 2147483648 is one above the int32 maximum. 1e3 is refused although it is a whole number,
  // because the parser reads an exponent as floating point. "12 13" fails on the text after the
  // first value.
  const Case int32_cases[] = {
      {"12", true, 12},          {"-2147483648", true, std::numeric_limits<int32_t>::min()},
      {"null", true, 0},         {"2147483648", false, 7},
      {"1.5", false, 7},         {"1e3", false, 7},
      {"\"12\"", false, 7},      {"true", false, 7},
      {"", false, 7},            {"12 13", false, 7},
  };
  for (const auto& c : int32_cases) {
    // A fresh cell per row, so a 7 afterwards can only mean that nothing was stored.
    Int32 cell = NewInt32(7);
    Error err = cell.UnmarshalJSON(c.json);
    EXPECT_EQ(err.IsNil(), c.ok) << c.json << ": " << err.Message();
    EXPECT_EQ(cell.Load(), c.want) << c.json;
  }

  Uint32 u;
  u.Store(7);
  EXPECT_TRUE(u.UnmarshalJSON("-1"));  // an error: negative for an unsigned cell
  EXPECT_EQ(u.Load(), 7u);
  // An Error tests true when it holds an error, so EXPECT_FALSE marks an accepted text.
  EXPECT_FALSE(u.UnmarshalJSON("4294967295"));
  EXPECT_EQ(u.Load(), 4294967295u);

  Int64 big;
  // The int64 range reaches one further below zero than above it, so the same digits without the
  // sign are refused below.
  EXPECT_FALSE(big.UnmarshalJSON("-9223372036854775808"));
  EXPECT_EQ(big.Load(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(big.UnmarshalJSON("9223372036854775808"));

  Bool b = NewBool(true);
  EXPECT_TRUE(b.UnmarshalJSON("1"));
  EXPECT_TRUE(b.Load());
  EXPECT_FALSE(b.UnmarshalJSON("false"));
  EXPECT_FALSE(b.Load());
  // Set to true first so that the false stored by null can be seen.
  b.Store(true);
  EXPECT_FALSE(b.UnmarshalJSON("null"));
  EXPECT_FALSE(b.Load());
}

// The same contract on both storage forms of TypedValue.
template <class T>
struct Samples;
// For each type A and B must differ from each other and from T{}, or the checks could not tell a
// stored value from an empty cell.
template <>
struct Samples<std::string> {
  static std::string A() { return "eth0"; }
  static std::string B() { return "wlan0"; }
};
template <>
struct Samples<int64_t> {
  static int64_t A() { return 17; }
  static int64_t B() { return -3; }
};
using TimePoint = std::chrono::system_clock::time_point;
template <>
struct Samples<TimePoint> {
  static TimePoint A() { return TimePoint(std::chrono::seconds(1700000000)); }
  static TimePoint B() { return TimePoint(std::chrono::seconds(1800000000)); }
};

template <class T>
class TypedValueTest : public ::testing::Test {};
using CellTypes = ::testing::Types<std::string, int64_t, TimePoint>;
TYPED_TEST_SUITE(TypedValueTest, CellTypes);

TYPED_TEST(TypedValueTest, EmptyCell) {
  using S = Samples<TypeParam>;
  TypedValue<TypeParam> cell;
  EXPECT_EQ(cell.Load(), TypeParam{});
  // Empty is not the same as holding the zero value.
  EXPECT_FALSE(cell.CompareAndSwap(TypeParam{}, S::A()));
  EXPECT_EQ(cell.Load(), TypeParam{});
  EXPECT_EQ(cell.Swap(S::A()), TypeParam{});
  EXPECT_EQ(cell.Load(), S::A());

  // This cell also loads as T{}, but it was stored explicitly, so the same comparison that failed
  // on the empty cell now succeeds.
  TypedValue<TypeParam> zero = NewTypedValue(TypeParam{});
  EXPECT_TRUE(zero.CompareAndSwap(TypeParam{}, S::B()));
  EXPECT_EQ(zero.Load(), S::B());
}

TYPED_TEST(TypedValueTest, StoreSwapCompareAndSwap) {
  using S = Samples<TypeParam>;
  TypedValue<TypeParam> cell = NewTypedValue(S::A());
  EXPECT_FALSE(cell.CompareAndSwap(S::B(), S::A()));
  EXPECT_EQ(cell.Load(), S::A());
  EXPECT_TRUE(cell.CompareAndSwap(S::A(), S::B()));
  EXPECT_EQ(cell.Load(), S::B());
  EXPECT_EQ(cell.Swap(S::A()), S::B());
  cell.Store(S::B());
  EXPECT_EQ(cell.Load(), S::B());
}

// These are compile-time checks: a type that lands in the wrong storage form stops the build.
TEST(TypedValueStorageTest, InlineOnlyForPlainValues) {
  static_assert(detail::InlineCellFits<int64_t>::value);
  static_assert(detail::InlineCellFits<TimePoint>::value);
  static_assert(!detail::InlineCellFits<std::string>::value);
  static_assert(!detail::InlineCellFits<double>::value);  // -0.0 == 0.0 but bits differ
}

TEST(TypedValueCellTest, TextJSON) {
  TypedValue<std::string> cell;
  // An empty cell is written as the zero value, here a JSON string of two quotes.
  EXPECT_EQ(cell.MarshalJSON(), "\"\"");
  EXPECT_FALSE(cell.UnmarshalJSON("\"eth0\""));
  EXPECT_EQ(cell.MarshalJSON(), "\"eth0\"");
  // The number fails in the conversion to text and the next input fails in the parser; both happen
  // before the store, so "eth0" stays.
  EXPECT_TRUE(cell.UnmarshalJSON("5"));
  EXPECT_TRUE(cell.UnmarshalJSON("\"unterminated"));
  EXPECT_EQ(cell.Load(), "eth0");
  EXPECT_FALSE(cell.UnmarshalJSON("null"));
  EXPECT_EQ(cell.Load(), "");
}

// Concurrent increments through CompareAndSwap lose nothing, and exactly one
// of many racing first Swaps sees the empty cell.
template <class T>
void RaceCell(T (*make)(int), int (*read)(const T&)) {
  constexpr int kThreads = 4, kRounds = 5000;
  TypedValue<T> first;
  TypedValue<T> counter = NewTypedValue(make(0));
  std::atomic<int> saw_empty{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The threads swap in 1 to 4, none of which equals T{}, so only the swap that met the empty
      // cell can count itself.
      if (first.Swap(make(t + 1)) == T{}) saw_empty.fetch_add(1);
      for (int i = 0; i < kRounds; ++i) {
        // Another thread may change the counter between the load and the swap. The attempt then
        // fails and must start from a newly loaded value, or that thread's increment would be
        // lost.
        for (;;) {
          T cur = counter.Load();
          T next = make(read(cur) + 1);
          if (counter.CompareAndSwap(cur, next)) break;
        }
      }
    });
  }
  // Both results are final only after every thread has ended: 4 threads of 5000 rounds make 20000.
  for (auto& th : threads) th.join();
  EXPECT_EQ(saw_empty.load(), 1);
  EXPECT_EQ(counter.Load(), make(kThreads * kRounds));
}

TEST(TypedValueCellTest, ConcurrentCompareAndSwap) {
  RaceCell<int64_t>([](int n) { return static_cast<int64_t>(n); },
                    [](const int64_t& v) { return static_cast<int>(v); });
  // The counter starts as the text "0", not as an empty string, which std::stoi would reject with
  // an exception.
  RaceCell<std::string>([](int n) { return std::to_string(n); },
                        [](const std::string& v) { return std::stoi(v); });
}

}  // namespace
}  // namespace core::atomic
