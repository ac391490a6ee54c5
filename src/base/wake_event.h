// The one way a task wakes another that waits in poll: an event descriptor that Signal makes readable
// until Drain. A close, a stop or an end seen by one task reaches every poller of the descriptor.
//
// Threads: Signal may be called from any task at any time (a lock-free store and a single write(2),
// safe in a signal handler too); the descriptor lives as long as the object.
//
// Out of descriptors, the system may give none (valid() false). A poller then still sees a Signal
// within kFallbackMs: it bounds its poll's timeout with Bound and asks Signalled after each poll.
#pragma once

#include <atomic>

#include "base/unique_fd.h"

namespace nurv {

class WakeEvent {
 public:
  // Non-blocking and close-on-exec; valid() says whether the system gave one.
  WakeEvent();
  bool valid() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  void Signal() const noexcept;
  // Makes the descriptor unreadable again (signals so far are consumed).
  void Drain() const noexcept;
  // Whether Signal was called since the last Drain.
  bool Signalled() const noexcept { return signalled_.load(std::memory_order_acquire); }

  static constexpr int kFallbackMs = 100;
  // A poll timeout in milliseconds (negative: none) as it must be for a poller of this event: unchanged
  // with a descriptor, at most kFallbackMs without one.
  int Bound(int timeout_ms) const noexcept {
    if (valid() || (timeout_ms >= 0 && timeout_ms <= kFallbackMs)) return timeout_ms;
    return kFallbackMs;
  }

 private:
  UniqueFd fd_;
  mutable std::atomic<bool> signalled_{false};
};

}  // namespace nurv
