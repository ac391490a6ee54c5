#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "shell/wuzo/live_clock.h"
#include "testutil/eventually.h"

namespace nurv::shell::wuzo {
namespace {

using namespace std::chrono_literals;

// A screen with an idle prompt whose time segment sits at column 5 of a 20-column prompt.
class FakeScreen : public ClockScreen {
 public:
  FakeScreen() {
    layout_.width = 20;
    layout_.time_column = 5;
    layout_.time_style = "S";
    layout_.time_template = "[{{ .CurrentDate }}]";
    layout_.time_text = "--:--:--";
  }
  // Gives up instead of waiting when the lock is taken, so a tick that collides with Writes() or
  // SetIdle() is dropped and a later one draws.
  void DrawIfIdle(const std::function<std::string(PromptLayout&)>& draw) override {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || !idle_) return;
    in_draw_ = true;
    std::string bytes = draw(layout_);
    // Sleeps with in_draw_ still set and the lock held, which gives a test time to call Stop in
    // the middle of a draw.
    if (slow_) std::this_thread::sleep_for(50ms);
    if (!bytes.empty()) writes_.push_back(bytes);
    in_draw_ = false;
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void SetIdle(bool idle) {
    std::lock_guard lock(mu_);
    idle_ = idle;
  }
  std::mutex mu_;
  bool idle_ = true;
  bool slow_ = false;
  // Atomic because a test reads it without taking mu_.
  std::atomic<bool> in_draw_{false};
  PromptLayout layout_;
  std::vector<std::string> writes_;
};

// A wall clock that moves one second per call.
LiveClock::WallClock Seconds() {
  auto t = std::make_shared<std::atomic<int>>(0);
  // Copies of the function share one counter through the pointer, so successive draws show
  // different seconds.
  return [t] { return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000 + (*t)++)); };
}

using testutil::Eventually;

TEST(LiveClock, PeriodIsClamped) {
  struct Case {
    int64_t in;
    int64_t want;
    bool warned;
  } cases[] = {{0, 1, true},    {-5, 1, true},       {1, 1, false},
               {30, 30, false}, {3600, 3600, false}, {3601, 3600, true}};
  for (const auto& c : cases) {
    std::string warning;
    EXPECT_EQ(LiveClock::ClampPeriod(c.in, &warning).count(), c.want) << c.in;
    EXPECT_EQ(!warning.empty(), c.warned) << c.in;
  }
}

TEST(LiveClock, DrawsTheTimeInPlaceInOneWrite) {
  net::TimerQueue q;
  FakeScreen screen;
  LiveClock clock(q, screen, 10ms, Seconds());
  clock.Start();
  ASSERT_TRUE(Eventually([&] { return screen.Writes().size() >= 2; }));
  clock.Stop();
  auto w = screen.Writes();
  // Layout columns count from 0 and terminal columns from 1: time column 5 becomes 6, and the
  // cursor returns to 21, just past the 20-column prompt.
  EXPECT_TRUE(w[0].starts_with("\x1b[6GS[")) << w[0];
  EXPECT_TRUE(w[0].ends_with("]\x1b[0m\x1b[21G")) << w[0];
  EXPECT_NE(w[0], w[1]);
}

TEST(LiveClock, NothingWhileBusyAndNothingAfterStop) {
  net::TimerQueue q;
  FakeScreen screen;
  screen.SetIdle(false);
  LiveClock clock(q, screen, 5ms, Seconds());
  clock.Start();
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(screen.Writes().empty());
  screen.SetIdle(true);
  ASSERT_TRUE(Eventually([&] { return !screen.Writes().empty(); }));
  clock.Stop();
  EXPECT_FALSE(clock.running());
  size_t n = screen.Writes().size();
  // Eight periods of 5 ms, long enough for a surviving timer to show itself.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(screen.Writes().size(), n);
  clock.Start();  // restarts, as after a command
  ASSERT_TRUE(Eventually([&] { return screen.Writes().size() > n; }));
}

TEST(LiveClock, StopWaitsForADrawInProgress) {
  net::TimerQueue q;
  auto screen = std::make_unique<FakeScreen>();
  screen->slow_ = true;
  auto clock = std::make_unique<LiveClock>(q, *screen, 1ms, Seconds());
  clock->Start();
  ASSERT_TRUE(Eventually([&] { return screen->in_draw_.load(); }));
  clock->Stop();
  EXPECT_FALSE(screen->in_draw_.load());
  clock.reset();
  screen.reset();  // no tick may touch it now
  std::this_thread::sleep_for(20ms);
}

TEST(LiveClock, ManyClocksShareOneQueue) {
  net::TimerQueue q;
  constexpr int kClocks = 200;
  std::vector<std::unique_ptr<FakeScreen>> screens;
  std::vector<std::unique_ptr<LiveClock>> clocks;
  for (int i = 0; i < kClocks; ++i) {
    screens.push_back(std::make_unique<FakeScreen>());
    clocks.push_back(std::make_unique<LiveClock>(q, *screens.back(), 10ms, Seconds()));
    clocks.back()->Start();
  }
  ASSERT_TRUE(Eventually([&] {
    for (auto& s : screens)
      if (s->Writes().size() < 2) return false;
    return true;
  }));
  // Half the clocks are stopped and the rest are destroyed while running; both ways must leave no
  // timer pending.
  for (int i = 0; i < kClocks; i += 2) clocks[i]->Stop();
  clocks.clear();
  EXPECT_EQ(q.Pending(), 0u);
}

}  // namespace
}  // namespace nurv::shell::wuzo
