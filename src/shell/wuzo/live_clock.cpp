#include "shell/wuzo/live_clock.h"

namespace nurv::shell::wuzo {

struct LiveClock::State {
  net::TimerQueue& timers;
  ClockScreen& screen;
  std::chrono::milliseconds period;
  WallClock now;

  std::mutex mu;
  std::condition_variable cv;
  bool ticking = false;     // between Start and Stop
  bool in_tick = false;     // a tick is drawing
  uint64_t generation = 0;  // a tick of an earlier Start that was already due does nothing
  net::TimerQueue::Id pending = 0;

  State(net::TimerQueue& t, ClockScreen& s, std::chrono::milliseconds p, WallClock n)
      : timers(t), screen(s), period(p), now(std::move(n)) {}
};

std::chrono::seconds LiveClock::ClampPeriod(int64_t seconds, std::string* warning) {
  if (seconds >= 1 && seconds <= 3600) return std::chrono::seconds(seconds);
  int64_t used = seconds < 1 ? 1 : 3600;
  if (warning)
    *warning = "wuzo.live_clock_interval_seconds " + std::to_string(seconds) +
               " is outside 1 to 3600; using " + std::to_string(used);
  return std::chrono::seconds(used);
}

LiveClock::LiveClock(net::TimerQueue& timers, ClockScreen& screen, std::chrono::milliseconds period,
                     WallClock now)
    : state_(std::make_shared<State>(timers, screen, period, std::move(now))) {}

LiveClock::~LiveClock() { Stop(); }

bool LiveClock::running() const {
  std::lock_guard lock(state_->mu);
  return state_->ticking;
}

void LiveClock::Start() {
  std::lock_guard lock(state_->mu);
  if (state_->ticking) return;
  state_->ticking = true;
  ++state_->generation;
  ScheduleNext(state_);
}

void LiveClock::Stop() {
  std::unique_lock lock(state_->mu);
  if (state_->ticking) {
    state_->ticking = false;
    ++state_->generation;
    state_->timers.Cancel(state_->pending);
    state_->pending = 0;
  }
  // A tick already past its check still holds the screen: wait for it, so the screen may go away.
  state_->cv.wait(lock, [&] { return !state_->in_tick; });
}

// Called with state->mu held.
void LiveClock::ScheduleNext(const std::shared_ptr<State>& state) {
  auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(state->period);
  if (state->period >= std::chrono::seconds(1) &&
      state->period % std::chrono::seconds(1) == std::chrono::milliseconds(0)) {
    // Land just after a second turns over, so the time shown is never almost a period behind.
    auto into = state->now().time_since_epoch() % std::chrono::seconds(1);
    delay +=
        std::chrono::milliseconds(5) - std::chrono::duration_cast<std::chrono::steady_clock::duration>(into);
  }
  uint64_t gen = state->generation;
  state->pending = state->timers.Schedule(delay, [state, gen] {
    {
      std::lock_guard lock(state->mu);
      if (!state->ticking || state->generation != gen) return;
      state->in_tick = true;
      state->pending = 0;
    }
    Tick(state);
    std::lock_guard lock(state->mu);
    state->in_tick = false;
    if (state->ticking && state->generation == gen) ScheduleNext(state);
    state->cv.notify_all();
  });
}

void LiveClock::Tick(const std::shared_ptr<State>& state) {
  std::string now_text = FormatClock(state->now());
  state->screen.DrawIfIdle([&](PromptLayout& layout) { return ClockUpdate(layout, now_text); });
}

}  // namespace nurv::shell::wuzo
