#include "net/timer_queue.h"

namespace nurv::net {

TimerQueue::TimerQueue() : thread_([this](std::stop_token st) { Run(st); }) {}

TimerQueue::~TimerQueue() { Stop(); }

TimerQueue& TimerQueue::Shared() {
  // Deliberately never destroyed: timers may be scheduled or cancelled from static destructors.
  static TimerQueue* q = new TimerQueue();
  return *q;
}

TimerQueue::Id TimerQueue::Schedule(Clock::duration delay, std::function<void()> fn) {
  auto when = Clock::now() + delay;
  Id id;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return 0;
    id = next_id_++;
    timers_.emplace(id, std::make_pair(when, std::move(fn)));
    by_time_.emplace(when, id);
  }
  cv_.notify_all();
  return id;
}

bool TimerQueue::Cancel(Id id) {
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  auto [lo, hi] = by_time_.equal_range(it->second.first);
  for (auto t = lo; t != hi; ++t) {
    if (t->second == id) {
      by_time_.erase(t);
      break;
    }
  }
  timers_.erase(it);
  return true;
}

void TimerQueue::Stop() {
  {
    std::lock_guard lock(mu_);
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
  while (!st.stop_requested()) {
    if (by_time_.empty()) {
      cv_.wait(lock, st, [&] { return !by_time_.empty(); });
      continue;
    }
    auto first = by_time_.begin();
    if (first->first > Clock::now()) {
      auto when = first->first;
      cv_.wait_until(lock, st, when, [&] { return by_time_.empty() || by_time_.begin()->first < when; });
      continue;
    }
    Id id = first->second;
    by_time_.erase(first);
    auto it = timers_.find(id);
    std::function<void()> fn = std::move(it->second.second);
    timers_.erase(it);
    lock.unlock();
    fn();
    fn = nullptr;  // release captured state outside the lock too
    lock.lock();
  }
}

}  // namespace nurv::net
