/*
 * Lowers the test process's soft limit, raises it again with RaiseOpenFileLimit and compares the
 * result with the hard limit read at the start. SoftLimit restores the saved limits when the test
 * leaves its scope, also after a failed ASSERT.
 */
#include "core/common/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace core {
namespace {

// Lowers the soft limit for the test and puts it back after.
struct SoftLimit {
  rlimit saved{};
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit l = saved;
    // The kernel refuses a soft limit above the hard one, so the request is cut to the hard limit.
    l.rlim_cur = std::min<rlim_t>(soft, saved.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(OpenFileLimit, RaiseLiftsTheSoftLimitToTheHardOne) {
  Result<FileLimit> start = OpenFileLimit();
  ASSERT_TRUE(start.ok());
  // At 256 or less the lowered soft limit would already equal the hard one, and the raise would
  // prove nothing.
  if (start->hard <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  SoftLimit low(256);
  Result<FileLimit> lowered = OpenFileLimit();
  ASSERT_TRUE(lowered.ok());
  EXPECT_EQ(lowered->soft, 256u);
  Result<FileLimit> raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised.ok()) << raised.error().Message();
  EXPECT_EQ(raised->soft, start->hard);
  EXPECT_EQ(raised->hard, start->hard);
  // Raising again changes nothing.
  Result<FileLimit> again = RaiseOpenFileLimit();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->soft, raised->soft);
}

}  // namespace
}  // namespace core
