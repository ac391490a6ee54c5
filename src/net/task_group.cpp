#include "net/task_group.h"

#include <system_error>

namespace nurv::net {

TaskGroup::~TaskGroup() {
  RequestStop();
  Wait();
}

Status TaskGroup::Spawn(Task fn) {
  std::unique_lock lock(mu_);
  if (stopped_) return Fail("task group stopped", ErrorKind::kClosed);
  const Id id = next_id_++;
  auto body = [this, id, fn = std::move(fn)](std::stop_token st) {
    fn(st);
    std::lock_guard done(mu_);
    finished_.push_back(id);
    cv_.notify_all();
  };
  // The thread may finish before it is stored: it reports under mu_, which is held until then.
  auto start = [&]() -> Status {
    try {
      tasks_.emplace(id, std::jthread(body));
    } catch (const std::system_error& e) {
      return Fail(std::string("failed to start task: ") + e.what());
    }
    return Ok();
  };
  Status started = start();
  if (!started && !finished_.empty()) {
    // At the thread limit, the threads of finished tasks may be what holds the room.
    JoinFinishedLocked(lock);
    started = start();
  }
  // Otherwise finished tasks are joined only once the new one runs: a join waits for a thread's exit
  // (its stack released, its last writes done), and a connection's task should not start behind that.
  JoinFinishedLocked(lock);
  return started;
}

void TaskGroup::RequestStop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& [id, t] : tasks_) t.request_stop();
}

bool TaskGroup::InsideTaskLocked() const {
  const auto self = std::this_thread::get_id();
  for (const auto& [id, t] : tasks_) {
    if (t.get_id() == self) return true;
  }
  return false;
}

void TaskGroup::JoinFinishedLocked(std::unique_lock<std::mutex>& lock) {
  while (!finished_.empty()) {
    std::vector<std::jthread> done;
    for (Id id : finished_) {
      auto it = tasks_.find(id);
      if (it == tasks_.end()) continue;
      done.push_back(std::move(it->second));
      tasks_.erase(it);
    }
    finished_.clear();
    // Joined outside the lock: a finished task may still be leaving its thread function, which takes
    // the lock to report.
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
  }
}

bool TaskGroup::WaitFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  if (InsideTaskLocked()) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    JoinFinishedLocked(lock);
    if (tasks_.empty()) return true;
    if (!cv_.wait_until(lock, deadline, [&] { return !finished_.empty(); })) return false;
  }
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  if (InsideTaskLocked()) return;
  for (;;) {
    JoinFinishedLocked(lock);
    if (tasks_.empty()) return;
    cv_.wait(lock, [&] { return !finished_.empty(); });
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return tasks_.size() - finished_.size();
}

}  // namespace nurv::net
