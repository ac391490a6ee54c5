/*
 * Runs callbacks at their due times on a single worker thread. timers_ holds the live timers by id
 * and by_time_ orders the waiting ones by due time; both are guarded by mu_. Adding a timer fills
 * both maps and wakes Run, which sleeps until the earliest entry is due, unindexes it and calls it
 * with the lock released. A periodic timer is indexed again afterwards, unless it was cancelled
 * meanwhile.
 */
#include "net/timer_queue.h"

#include <vector>

namespace nurv::net {

// thread_ is the last member declared, so the mutex, maps and flags that Run uses are initialised
// before the thread starts.
TimerQueue::TimerQueue() : thread_([this](std::stop_token st) { Run(st); }) {}

TimerQueue::~TimerQueue() { Stop(); }

TimerQueue& TimerQueue::Shared() {
  // Deliberately never destroyed: timers may be scheduled or cancelled from static destructors.
  static TimerQueue* q = new TimerQueue();
  return *q;
}

TimerQueue::Id TimerQueue::Schedule(Clock::duration delay, std::function<void()> fn, Owner owner) {
  return Add(delay, Clock::duration::zero(), std::move(fn), owner);
}

TimerQueue::Id TimerQueue::Every(Clock::duration interval, std::function<void()> fn, Owner owner) {
  if (interval <= Clock::duration::zero()) return 0;
  return Add(interval, interval, std::move(fn), owner);
}

TimerQueue::Id TimerQueue::Add(Clock::duration delay, Clock::duration interval, std::function<void()> fn,
                               Owner owner) {
  auto when = Clock::now() + delay;
  Id id;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return 0;
    id = next_id_++;
    timers_.emplace(id, Timer{when, interval, owner, std::move(fn)});
    by_time_.emplace(when, id);
  }
  // The new timer may be due before the one Run is sleeping towards, so Run must look again.
  cv_.notify_all();
  return id;
}

void TimerQueue::Unindex(Id id, Clock::time_point when) {
  auto [lo, hi] = by_time_.equal_range(when);
  for (auto t = lo; t != hi; ++t) {
    if (t->second == id) {
      by_time_.erase(t);
      return;
    }
  }
}

bool TimerQueue::Cancel(Id id) {
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  Unindex(id, it->second.when);  // a running periodic timer is not indexed; nothing to drop then
  timers_.erase(it);
  return true;
}

void TimerQueue::CancelAll(Owner owner) {
  std::unique_lock lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second.owner != owner) {
      ++it;
      continue;
    }
    Unindex(it->first, it->second.when);
    it = timers_.erase(it);
  }
  if (std::this_thread::get_id() == thread_id_) return;  // from a callback: it is ours to finish
  // The wait releases mu_, which Run has to retake before it can clear running_.
  idle_cv_.wait(lock, [&] { return !running_ || running_owner_ != owner; });
}

void TimerQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the clearing, so a later Add returns 0 instead of refilling the
    // maps.
    stopped_ = true;
    timers_.clear();
    by_time_.clear();
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
}

size_t TimerQueue::Pending() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void TimerQueue::Run(std::stop_token st) {
  std::unique_lock lock(mu_);
  thread_id_ = std::this_thread::get_id();
  while (!st.stop_requested()) {
    if (by_time_.empty()) {
      cv_.wait(lock, st, [&] { return !by_time_.empty(); });
      continue;
    }
    auto first = by_time_.begin();
    if (first->first > Clock::now()) {
      // Copied, because Cancel may erase this entry while the wait has the lock released.
      auto when = first->first;
      cv_.wait_until(lock, st, when, [&] { return by_time_.empty() || by_time_.begin()->first < when; });
      continue;
    }
    Id id = first->second;
    by_time_.erase(first);
    auto it = timers_.find(id);
    Timer& timer = it->second;
    const bool periodic = timer.interval > Clock::duration::zero();
    // A periodic timer stays in timers_ (unindexed) while it runs, so that Cancel can still stop it.
    std::function<void()> fn = periodic ? timer.fn : std::move(timer.fn);
    running_ = true;
    running_owner_ = timer.owner;
    if (!periodic) timers_.erase(it);
    lock.unlock();
    fn();
    fn = nullptr;  // release captured state outside the lock too
    lock.lock();
    running_ = false;
    running_owner_ = nullptr;
    idle_cv_.notify_all();
    if (!periodic) continue;
    // Looked up afresh, since the entry may have been erased while the lock was free.
    auto again = timers_.find(id);
    if (again == timers_.end()) continue;  // cancelled while it ran
    const auto now = Clock::now();
    Timer& t = again->second;
    // Steps from the planned time, not from now, to hold the beat: due at 100 with interval 10 and
    // finished at 125, the next run is at 130.
    do {
      t.when += t.interval;
    } while (t.when <= now);
    by_time_.emplace(t.when, id);
  }
}

}  // namespace nurv::net
