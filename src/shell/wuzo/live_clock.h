// The live clock: redraws the time segment of an idle prompt in place, on the timer queue that every
// session shares (no thread per session).
//
// The clock never decides on its own whether it may draw: at each tick it asks the session's screen,
// which holds the one output lock of the session. The screen checks, under that lock, that the prompt
// is idle (no command running, no pause, no search, no full-screen program, an empty line, no key in
// the last 200 ms) and writes the clock's bytes as one write, so they can neither land inside command
// output nor split an echo.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/timer_queue.h"
#include "shell/wuzo/prompt.h"

namespace nurv::shell::wuzo {

class ClockScreen {
 public:
  virtual ~ClockScreen() = default;
  // Runs on the timer queue's thread, which every session shares, so it must not wait: when the
  // output lock is taken, or the client is not taking data, skip this tick. Otherwise, when the prompt
  // is idle, call draw with the layout of the prompt on the screen and write what it returns (when not
  // empty) in one write.
  virtual void DrawIfIdle(const std::function<std::string(PromptLayout&)>& draw) = 0;
};

class LiveClock {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // The setting's period with unusable values replaced: below 1 second gives 1, above 3600 gives 3600
  // (a zero period would redraw in a busy loop). warning is set when a value was replaced.
  static std::chrono::seconds ClampPeriod(int64_t seconds, std::string* warning);

  LiveClock(net::TimerQueue& timers, ClockScreen& screen, std::chrono::milliseconds period,
            WallClock now = std::chrono::system_clock::now);
  ~LiveClock();
  LiveClock(const LiveClock&) = delete;
  LiveClock& operator=(const LiveClock&) = delete;

  // Starts ticking (again); a no-op while ticking.
  void Start();
  // Stops ticking; when it returns no tick runs or will run. Idempotent. Must not be called from
  // ClockScreen::DrawIfIdle.
  void Stop();
  bool running() const;

 private:
  struct State;
  static void Tick(const std::shared_ptr<State>& state);
  static void ScheduleNext(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace nurv::shell::wuzo
