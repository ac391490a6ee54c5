// Task coordination: a cancellation context (with children and deadlines), for the server program's run
// and its signal task; the server's own tasks stop through their task group's stop tokens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace nurv::net {

// A cancellation signal shared by the tasks of one unit of work. Cancelling a context cancels its
// children; a context with a deadline cancels itself when the deadline passes. Held in shared_ptr.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using Ptr = std::shared_ptr<Context>;

  // A root context that is cancelled only by Cancel().
  static Ptr Background();
  // A child of parent (cancelled when parent is); parent may be null.
  static Ptr WithCancel(const Ptr& parent);
  // A child that is also cancelled at deadline (or at the parent's, if earlier).
  static Ptr WithDeadline(const Ptr& parent, Clock::time_point deadline);
  static Ptr WithTimeout(const Ptr& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and its children; idempotent. Err() then reads "context canceled".
  void Cancel();
  bool IsCancelled() const;
  // Blocks until cancelled.
  void Wait() const;
  // Blocks until cancelled or timeout passes; true when cancelled.
  bool WaitFor(Clock::duration timeout) const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Empty while running; then "context canceled" or "context deadline exceeded" (kind kTimeout).
  std::optional<Error> Err() const;

  // Runs fn once when the context is cancelled (at once, on this thread, if it already is). The
  // function runs on the cancelling thread, outside the context's lock. Returns an id for RemoveOnCancel.
  uint64_t OnCancel(std::function<void()> fn);
  void RemoveOnCancel(uint64_t id);

 private:
  struct Tag {};

 public:
  explicit Context(Tag) {}

 private:
  void CancelWith(Error err);
  static Ptr MakeChild(const Ptr& parent);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_id_ = 1;
  std::weak_ptr<Context> parent_;
  uint64_t parent_cb_ = 0;  // our registration in the parent
  uint64_t timer_id_ = 0;   // deadline timer in the shared timer queue
};

}  // namespace nurv::net
