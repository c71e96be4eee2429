#include "core/common/picker/picker.h"
#include "core/common/sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace core::picker {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;


// A job that answers after `delay` unless the picker's context ends first.
struct Job {
  std::chrono::milliseconds delay;
  int value;        // returned on success
  bool fail;        // return errs[index] instead
};

TEST(PickerTest, Outcomes) {
  struct Case {
    std::string name;
    std::chrono::milliseconds timeout;
    std::vector<Job> jobs;
    int want;
    int want_err;  // index of the job whose error Error() reports; -1 nil, -2 deadline, -3 cancelled
  };
  const std::vector<Case> cases = {
      {"no jobs", 5s, {}, 0, -1},
      // The slower jobs see the cancelled context and fail with its error.
      {"first success wins", 5s, {{30ms, 1, false}, {3s, 2, false}, {60ms, 3, false}}, 1, -3},
      {"success after an earlier failure", 5s, {{10ms, 0, true}, {40ms, 7, false}, {3s, 8, false}}, 7, 0},
      {"all fail: first error", 5s, {{40ms, 0, true}, {10ms, 0, true}}, 0, 1},
      {"timeout", 50ms, {{3s, 1, false}, {3s, 2, false}}, 0, -2},
  };
  // The default runtime starts on first use, one thread per processor: that
  // is slow under a sanitizer on a loaded machine and must not be measured.
  Runtime::Default();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<core::Error> errs;
    for (size_t i = 0; i < tc.jobs.size(); ++i) errs.push_back(core::Error::New("job " + std::to_string(i)));
    const auto start = std::chrono::steady_clock::now();
    auto [got, err, ctx_done] = BlockOn([&]() -> Task<std::tuple<int, core::Error, bool>> {
      auto ex = co_await asio::this_coro::executor;
      auto [p, ctx] = WithTimeout<int>(ex, Context::Background(), tc.timeout);
      for (size_t i = 0; i < tc.jobs.size(); ++i) {
        p->Go([ctx = ctx, job = tc.jobs[i], e = errs[i]]() -> Task<core::Result<int>> {
          auto r = co_await (ctx->Done() || Sleep(job.delay));
          if (r.index() == 0) co_return ctx->Err();
          if (job.fail) co_return e;
          co_return job.value;
        });
      }
      int v = co_await p->Wait();
      core::Error err = p->Error();
      bool done = ctx->IsDone();
      (void)p->Close();  // always nil: it only cancels the context
      co_return std::make_tuple(v, err, done);
    }());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, tc.want);
    if (tc.want_err == -1) {
      EXPECT_TRUE(err.IsNil()) << err.Message();
    } else if (tc.want_err == -2) {
      EXPECT_TRUE(err.Is(ErrContextDeadlineExceeded)) << err.Message();
    } else if (tc.want_err == -3) {
      EXPECT_TRUE(err.Is(ErrContextCanceled)) << err.Message();
    } else {
      EXPECT_TRUE(err == errs[tc.want_err]) << err.Message();
    }
    EXPECT_TRUE(ctx_done);  // Wait cancels the context
    EXPECT_LT(took, 2s);    // slow jobs were stopped, not waited out
  }
}

TEST(PickerTest, CloseCancelsRunningJobs) {
  auto err = BlockOn([]() -> Task<core::Error> {
    auto ex = co_await asio::this_coro::executor;
    auto [p, ctx] = WithTimeout<int>(ex, Context::Background(), 10s);
    p->Go([ctx = ctx]() -> Task<core::Result<int>> {
      co_await ctx->Done();
      co_return ctx->Err();
    });
    EXPECT_TRUE(p->Close().IsNil());
    co_await p->Wait();
    co_return p->Error();
  }());
  EXPECT_TRUE(err.Is(ErrContextCanceled)) << err.Message();
}

}  // namespace
}  // namespace core::picker
