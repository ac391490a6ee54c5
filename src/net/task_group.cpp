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
  JoinFinishedLocked(lock);
  const Id id = next_id_++;
  try {
    // The thread may finish before it is stored: it reports under mu_, which is held until then.
    auto [it, inserted] = tasks_.emplace(id, std::jthread([this, id, fn = std::move(fn)](std::stop_token st) {
                                           fn(st);
                                           std::lock_guard done(mu_);
                                           finished_.push_back(id);
                                           cv_.notify_all();
                                         }));
    (void)it;
    (void)inserted;
  } catch (const std::system_error& e) {
    return Fail(std::string("failed to start task: ") + e.what());
  }
  return Ok();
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
