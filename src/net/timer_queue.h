// Many timers served by one thread: Schedule(delay, callback) runs callback on the queue's thread once
// delay has passed, unless Cancel(id) came first; Every(interval, callback) runs it on a fixed beat
// until cancelled. Callbacks run one at a time, outside the queue's lock, so they may schedule or
// cancel timers themselves; a slow callback delays the others.
//
// Objects that share a queue (the process has one, Shared()) tag their timers with an owner, any
// address that is theirs, and call CancelAll(owner) before they go: no timer of theirs runs after it
// returns.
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
  using Owner = const void*;

  TimerQueue();
  ~TimerQueue();  // Stop()
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // The process-wide queue (started on first use, never stopped).
  static TimerQueue& Shared();

  // Returns 0 (and never runs fn) after Stop().
  Id Schedule(Clock::duration delay, std::function<void()> fn, Owner owner = nullptr);
  // Runs fn every interval (the first time one interval from now) until the id is cancelled. The beat
  // is fixed: a run that takes long, or a busy queue, skips the beats it missed instead of bunching
  // them. interval must be above zero.
  Id Every(Clock::duration interval, std::function<void()> fn, Owner owner = nullptr);
  // True when the timer was pending and will not run (again); false when a one-shot timer already ran,
  // is running or never existed.
  bool Cancel(Id id);
  // Drops every pending timer of owner and, unless called from one of owner's callbacks, waits for a
  // running one to return.
  void CancelAll(Owner owner);
  // Drops every pending timer, waits for a running callback to return and ends the thread. Must not be
  // called from a callback.
  void Stop();
  size_t Pending() const;

 private:
  struct Timer {
    Clock::time_point when;
    Clock::duration interval{0};  // zero for a one-shot timer
    Owner owner = nullptr;
    std::function<void()> fn;
  };

  Id Add(Clock::duration delay, Clock::duration interval, std::function<void()> fn, Owner owner);
  void Unindex(Id id, Clock::time_point when);
  void Run(std::stop_token st);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any idle_cv_;  // signalled when a callback returns
  std::multimap<Clock::time_point, Id> by_time_;
  std::map<Id, Timer> timers_;
  Id next_id_ = 1;
  bool stopped_ = false;
  Owner running_owner_ = nullptr;  // of the callback running now, if any
  bool running_ = false;
  std::thread::id thread_id_;
  std::jthread thread_;
};

}  // namespace nurv::net
