// The one way a task wakes another that waits in poll: an event descriptor that Signal makes readable
// until Drain. A close, a stop or an end seen by one task reaches every poller of the descriptor.
//
// Threads: Signal may be called from any task at any time (it is a single write(2), safe in a signal
// handler too); the descriptor lives as long as the object.
#pragma once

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

 private:
  UniqueFd fd_;
};

}  // namespace nurv
