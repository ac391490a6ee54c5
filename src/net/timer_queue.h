// Many one-shot timers served by one thread: Schedule(delay, callback) runs callback on the queue's
// thread once delay has passed, unless Cancel(id) came first. Callbacks run one at a time, outside the
// queue's lock, so they may schedule or cancel timers themselves; a slow callback delays the others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace nurv::net {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;  // never 0

  TimerQueue();
  ~TimerQueue();  // Stop()
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // A process-wide queue for small timers (started on first use, never stopped).
  static TimerQueue& Shared();

  // Returns 0 (and never runs fn) after Stop().
  Id Schedule(Clock::duration delay, std::function<void()> fn);
  // True when the timer was pending and will not run; false when it already ran, is running or never
  // existed.
  bool Cancel(Id id);
  // Drops every pending timer, waits for a running callback to return and ends the thread. Must not be
  // called from a callback.
  void Stop();
  size_t Pending() const;

 private:
  void Run(std::stop_token st);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, Id> by_time_;
  std::map<Id, std::pair<Clock::time_point, std::function<void()>>> timers_;
  Id next_id_ = 1;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace nurv::net
