/*
 * Drives a stream through publishing, unsubscribing and closing, and reads subscribers back on the
 * test thread. The first test can publish and read on one thread because its five items fit in the
 * buffer. The last one needs a second thread, since Publish blocks on a full subscriber.
 */
#include "core/common/observable/observable.h"

#include <gtest/gtest.h>

#include <thread>

namespace core::observable {
namespace {

TEST(ObservableTest, DeliversInOrderAndClosesEachSubscriberOnce) {
  Observable<int> stream;
  auto a = *stream.Subscribe();
  auto b = *stream.Subscribe();
  EXPECT_TRUE(stream.HasSubscribers());
  for (int i = 0; i < 5; ++i) stream.Publish(i);
  // Closed before anything is read: queued items must still come out, and the second call must not
  // raise the close count.
  stream.Close();
  stream.Close();
  for (auto& sub : {a, b}) {
    std::vector<int> got;
    while (auto v = BlockOn(sub->Next())) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(sub->CloseCount(), 1);
  }
  EXPECT_FALSE(stream.HasSubscribers());
  auto late = stream.Subscribe();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "observable is closed");
}

TEST(ObservableTest, UnSubscribeTwiceChangesNothing) {
  Observable<int> stream;
  auto a = *stream.Subscribe();
  stream.UnSubscribe(a);
  // The record is already gone, so this returns before reaching the subscriber's Close.
  stream.UnSubscribe(a);
  EXPECT_EQ(a->CloseCount(), 1);
  EXPECT_FALSE(stream.HasSubscribers());
  stream.Publish(1);  // nobody listens: nothing queued anywhere
  EXPECT_FALSE(a->TryNext());
}

TEST(ObservableTest, FullSubscriberMakesPublishWaitWithoutLoss) {
  Observable<int> stream;
  auto sub = *stream.Subscribe();
  // 600 items cannot fit in 200 slots, so the publisher finishes only if the reader drains
  // meanwhile.
  constexpr int kItems = static_cast<int>(kSubscriberBuffer) * 3;
  std::thread publisher([&] {
    for (int i = 0; i < kItems; ++i) stream.Publish(i);
    stream.Close();
  });
  int expected = 0;
  while (auto v = BlockOn(sub->Next())) {
    EXPECT_EQ(*v, expected);
    ++expected;
  }
  publisher.join();
  EXPECT_EQ(expected, kItems);
}

}  // namespace
}  // namespace core::observable
