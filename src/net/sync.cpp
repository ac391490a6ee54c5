#include "net/sync.h"

#include <cstdlib>

#include "base/log.h"
#include "net/timer_queue.h"

namespace nurv::net {

Context::Ptr Context::Background() { return std::make_shared<Context>(Tag{}); }

Context::Ptr Context::MakeChild(const Ptr& parent) {
  auto child = std::make_shared<Context>(Tag{});
  if (!parent) return child;
  child->deadline_ = parent->deadline_;
  child->parent_ = parent;
  std::weak_ptr<Context> weak = child;
  std::weak_ptr<Context> weak_parent = parent;
  // If the parent is already cancelled, OnCancel runs this at once and the child is returned
  // cancelled.
  child->parent_cb_ = parent->OnCancel([weak, weak_parent] {
    auto c = weak.lock();
    auto p = weak_parent.lock();
    // Passes on the parent's error, so a parent's timeout stays kTimeout in its children.
    if (c) c->CancelWith(p && p->Err() ? *p->Err() : Error("context canceled"));
  });
  return child;
}

Context::Ptr Context::WithCancel(const Ptr& parent) { return MakeChild(parent); }

Context::Ptr Context::WithDeadline(const Ptr& parent, Clock::time_point deadline) {
  auto child = MakeChild(parent);
  // No timer is needed: the parent's cancellation arrives first and reaches the child through the
  // callback.
  if (child->deadline_ && *child->deadline_ <= deadline) return child;  // the parent's comes first
  child->deadline_ = deadline;
  auto delay = deadline - Clock::now();
  if (delay <= Clock::duration::zero()) {
    child->CancelWith(Error("context deadline exceeded", ErrorKind::kTimeout));
    return child;
  }
  std::weak_ptr<Context> weak = child;
  auto id = TimerQueue::Shared().Schedule(delay, [weak] {
    if (auto c = weak.lock()) c->CancelWith(Error("context deadline exceeded", ErrorKind::kTimeout));
  });
  // The timer may already be running CancelWith on another thread, which reads timer_id_ under
  // this lock.
  std::lock_guard lock(child->mu_);
  child->timer_id_ = id;
  return child;
}

Context::~Context() {
  if (timer_id_) TimerQueue::Shared().Cancel(timer_id_);
  if (auto p = parent_.lock()) p->RemoveOnCancel(parent_cb_);
}

void Context::Cancel() { CancelWith(Error("context canceled")); }

void Context::CancelWith(Error err) {
  std::map<uint64_t, std::function<void()>> cbs;
  uint64_t timer = 0;
  {
    std::lock_guard lock(mu_);
    // The first cancellation wins; a later one cannot replace its error.
    if (cancelled_) return;
    cancelled_ = true;
    err_ = std::move(err);
    // Taking the callbacks out under the lock makes each run at most once, and lets them call back
    // into this context without deadlock.
    cbs.swap(callbacks_);
    timer = timer_id_;
    timer_id_ = 0;
  }
  cv_.notify_all();
  if (timer) TimerQueue::Shared().Cancel(timer);
  for (auto& [id, fn] : cbs) fn();
}

bool Context::IsCancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return cancelled_; });
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return cancelled_; });
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Ids start at 1, so passing 0 to RemoveOnCancel removes nothing.
  return 0;
}

void Context::RemoveOnCancel(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace nurv::net
