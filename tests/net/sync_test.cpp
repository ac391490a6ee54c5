/*
 * Exercises cancellation contexts and a timer queue against real time. The context tests build
 * small parent and child trees and check how far a cancel or a deadline travels. The queue tests
 * schedule callbacks that run on another thread, so they share atomics or mutex-guarded data with
 * the test and wait with a generous limit instead of expecting an exact moment.
 */
#include "net/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/timer_queue.h"
#include "testutil/eventually.h"

namespace nurv::net {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenOnly) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child);
  auto sibling = Context::WithCancel(root);
  EXPECT_FALSE(child->WaitFor(1ms));
  EXPECT_FALSE(child->Err());

  std::atomic<int> fired{0};
  grandchild->OnCancel([&] { ++fired; });
  // Adds 100 where the kept callback adds 1, so a removal that failed would show up as 101 in the
  // count below.
  auto removed = grandchild->OnCancel([&] { fired += 100; });
  grandchild->RemoveOnCancel(removed);

  // Blocks on the grandchild while only its parent is cancelled; if the cancel did not travel down
  // and wake waiters, the join below would hang.
  std::jthread waiter([&] { grandchild->Wait(); });
  child->Cancel();
  waiter.join();
  EXPECT_TRUE(grandchild->IsCancelled());
  EXPECT_EQ(grandchild->Err()->Message(), "context canceled");
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(root->IsCancelled());
  EXPECT_FALSE(sibling->IsCancelled());

  // A child made from a cancelled parent starts cancelled; a late OnCancel runs at once.
  auto late = Context::WithCancel(child);
  EXPECT_TRUE(late->IsCancelled());
  late->OnCancel([&] { ++fired; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineCancelsWithTimeoutError) {
  auto root = Context::Background();
  auto ctx = Context::WithTimeout(root, 20ms);
  ASSERT_TRUE(ctx->Deadline());
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_EQ(ctx->Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(ctx->Err()->Is(ErrorKind::kTimeout));
  // A child inherits the earlier deadline.
  auto outer = Context::WithTimeout(root, 1h);
  // Asks for two hours under a parent that has one, so the deadline reported must be the parent's.
  auto inner = Context::WithTimeout(outer, 2h);
  EXPECT_EQ(*inner->Deadline(), *outer->Deadline());
  // An already passed deadline cancels at once.
  EXPECT_TRUE(Context::WithDeadline(root, Context::Clock::now() - 1s)->IsCancelled());
}

TEST(TimerQueue, RunsInOrderAndCancels) {
  TimerQueue q;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  // The value is captured by copy because the parameter is gone once push returns; the rest is
  // captured by reference and belongs to the test.
  auto push = [&](int v) {
    return [&, v] {
      std::lock_guard lock(mu);
      order.push_back(v);
      cv.notify_all();
    };
  };
  // Delays far apart, so that a slow (emulated or loaded) machine taking a while between these calls
  // cannot swap the order in which they fall due.
  q.Schedule(200ms, push(3));
  auto cancelled = q.Schedule(50ms, push(99));
  q.Schedule(0ms, push(1));
  q.Schedule(100ms, push(2));
  EXPECT_TRUE(q.Cancel(cancelled));
  // Cancel tells whether it removed a pending timer, so a second call with the same id reports
  // false.
  EXPECT_FALSE(q.Cancel(cancelled));
  EXPECT_FALSE(q.Cancel(12345));
  {
    std::unique_lock lock(mu);
    // Had the cancelled timer run, the list would reach three entries as 1, 99, 2 and the
    // comparison below would fail.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return order.size() == 3; }));
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.Pending(), 0u);
}

TEST(TimerQueue, CallbackMayScheduleAndStopDropsPending) {
  TimerQueue q;
  std::atomic<bool> second{false};
  // Scheduling from inside a callback must not block on the queue that is running it.
  q.Schedule(0ms, [&] { q.Schedule(0ms, [&] { second = true; }); });
  testutil::Eventually([&] { return static_cast<bool>(second); }, 500ms, 1ms);
  EXPECT_TRUE(second);

  std::atomic<bool> ran{false};
  q.Schedule(1h, [&] { ran = true; });
  EXPECT_EQ(q.Pending(), 1u);
  q.Stop();
  EXPECT_EQ(q.Pending(), 0u);
  // A stopped queue takes no timer and answers with id 0, the same answer Every gives for a zero
  // interval.
  EXPECT_EQ(q.Schedule(0ms, [&] { ran = true; }), 0u);
  EXPECT_FALSE(ran);
}

TEST(TimerQueue, EveryKeepsItsBeatUntilCancelledEvenFromItsOwnRun) {
  TimerQueue q;
  EXPECT_EQ(q.Every(0ms, [] {}), 0u);  // no beat, no timer
  std::atomic<int> runs{0};
  TimerQueue::Id id = 0;
  // The id is known only after Every returns, when the callback may already be running on another
  // thread, so it is handed over through an atomic.
  std::atomic<TimerQueue::Id> self{0};
  id = q.Every(2ms, [&] {
    if (++runs == 3) {
      EXPECT_TRUE(q.Cancel(self.load()));  // stops the series from inside it
    }
  });
  self = id;
  testutil::Eventually([&] { return runs >= 3; }, 2s, 1ms);
  ASSERT_EQ(runs.load(), 3);
  // Ten beats of 2ms, time enough for a series that was still alive to count past three.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(q.Pending(), 0u);

  std::atomic<int> ticks{0};
  auto other = q.Every(1ms, [&] { ++ticks; });
  testutil::Eventually([&] { return ticks >= 2; }, 2s, 1ms);
  EXPECT_TRUE(q.Cancel(other));
  EXPECT_FALSE(q.Cancel(other));
}

TEST(TimerQueue, CancelAllDropsAndWaitsForOnlyItsOwnersTimers) {
  TimerQueue q;
  int owner_a = 0, owner_b = 0;  // any two addresses
  std::atomic<bool> started{false}, finished{false}, b_ran{false}, a_later{false};
  q.Schedule(
      0ms,
      [&] {
        started = true;
        // Keeps the callback running long enough for CancelAll to be called in the middle of it.
        std::this_thread::sleep_for(50ms);
        finished = true;
      },
      &owner_a);
  q.Schedule(
      1h, [&] { a_later = true; }, &owner_a);
  q.Every(
      1h, [&] { a_later = true; }, &owner_a);
  testutil::Eventually([&] { return static_cast<bool>(started); }, 2s, 1ms);
  ASSERT_TRUE(started);
  q.Schedule(
      0ms, [&] { b_ran = true; }, &owner_b);
  q.CancelAll(&owner_a);
  EXPECT_TRUE(finished);  // the running callback of owner_a was waited for
  testutil::Eventually([&] { return static_cast<bool>(b_ran); }, 2s, 1ms);
  EXPECT_TRUE(b_ran);
  EXPECT_FALSE(a_later);
  EXPECT_EQ(q.Pending(), 0u);

  // From one of the owner's own callbacks it drops the rest without waiting for itself.
  std::atomic<bool> done{false};
  q.Schedule(
      1h, [] {}, &owner_b);
  q.Schedule(
      0ms,
      [&] {
        // Waiting for running callbacks here would mean waiting for itself, so done would never be
        // set.
        q.CancelAll(&owner_b);
        done = true;
      },
      &owner_b);
  testutil::Eventually([&] { return static_cast<bool>(done); }, 2s, 1ms);
  EXPECT_TRUE(done);
  EXPECT_EQ(q.Pending(), 0u);
}

}  // namespace
}  // namespace nurv::net
