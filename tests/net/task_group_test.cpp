#include "net/task_group.h"
#include "testutil/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace nurv::net {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, FinishedTasksAreJoinedAsTheGroupGoesOn) {
  TaskGroup g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(g.Spawn([&](std::stop_token) { ++ran; }));
  EXPECT_TRUE(g.WaitFor(10s));
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, WaitsForRunningTasksAndStopsThemOnDestruction) {
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  {
    TaskGroup g;
    // One task ends when released, one only when asked to stop.
    ASSERT_TRUE(g.Spawn([&](std::stop_token) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }));
    ASSERT_TRUE(g.Spawn([&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      stopped = true;
    }));
    EXPECT_EQ(g.Running(), 2u);
    EXPECT_FALSE(g.WaitFor(20ms));
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    testutil::Eventually([&] { return g.Running() == 1; }, 2s, 1ms);
    EXPECT_EQ(g.Running(), 1u);
  }  // the destructor asks the second task to stop and joins it
  EXPECT_TRUE(stopped);
}

TEST(TaskGroup, RefusesNewTasksOnceStoppedAndTasksMaySpawnAndWait) {
  TaskGroup g;
  std::atomic<bool> inner{false}, wait_returned{false};
  ASSERT_TRUE(g.Spawn([&](std::stop_token) {
    // A task may start another (an accept loop starts one per connection) and never waits for itself.
    EXPECT_TRUE(g.Spawn([&](std::stop_token) { inner = true; }));
    EXPECT_FALSE(g.WaitFor(1s));
    g.Wait();
    wait_returned = true;
  }));
  EXPECT_TRUE(g.WaitFor(10s));
  EXPECT_TRUE(inner);
  EXPECT_TRUE(wait_returned);
  g.RequestStop();
  auto refused = g.Spawn([](std::stop_token) {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kClosed));
}

}  // namespace
}  // namespace nurv::net
