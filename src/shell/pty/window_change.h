// Subscriptions to the process's window-change signal (SIGWINCH).
//
// The first subscription installs a handler that only writes a byte to a self-pipe; one process-wide
// dispatcher task reads the pipe and calls every live subscription's callback. The dispatcher runs while
// any subscription exists: the last one to end stops and joins it. A handler that was installed before
// ours is still called from the signal context.
#pragma once

#include <cstdint>
#include <functional>

namespace nurv::shell::pty {

class WindowChangeSubscription {
 public:
  // on_change runs on the dispatcher task, once per received signal (bursts may be merged). It must not
  // block for long and must not create or destroy subscriptions itself.
  explicit WindowChangeSubscription(std::function<void()> on_change);
  // Ends the subscription: once this returns, the callback is not running and never runs again (and,
  // for the last subscription, the dispatcher task has returned).
  ~WindowChangeSubscription();
  WindowChangeSubscription(const WindowChangeSubscription&) = delete;
  WindowChangeSubscription& operator=(const WindowChangeSubscription&) = delete;

 private:
  uint64_t id_;
};

}  // namespace nurv::shell::pty
