// The tasks of one owner: each Spawn starts a std::jthread that the group owns. A task that returns is
// joined by the group (on a later Spawn or wait), so a long-lived group that starts one task per
// connection does not collect finished threads. The destructor asks every task to stop (its
// stop_token) and joins them all.
//
// Threads: Spawn, RequestStop and the waits may be called from any task, a task of the group included
// (a task never waits for itself: WaitFor and Wait from inside a task fail fast with false / return).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.h"

namespace nurv::net {

class TaskGroup {
 public:
  using Task = std::function<void(std::stop_token)>;

  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own. Fails, without running fn, when no thread can be made ("failed to
  // start task: ...") or after RequestStop ("task group stopped", kind kClosed).
  Status Spawn(Task fn);
  // Asks every running task to stop; later Spawns fail.
  void RequestStop();
  // True when every task has returned within timeout (they are joined then).
  bool WaitFor(std::chrono::steady_clock::duration timeout);
  void Wait();
  // Tasks started and not yet returned.
  size_t Running() const;

 private:
  using Id = uint64_t;
  void JoinFinishedLocked(std::unique_lock<std::mutex>& lock);
  bool InsideTaskLocked() const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Id, std::jthread> tasks_;
  std::vector<Id> finished_;  // returned, not yet joined
  Id next_id_ = 1;
  bool stopped_ = false;
};

}  // namespace nurv::net
