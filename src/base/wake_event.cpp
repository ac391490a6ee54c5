/*
 * Pairs an eventfd with an atomic flag; Signal sets the flag first, so a poller the descriptor
 * wakes can already see it.
 */
#include "base/wake_event.h"

#include <sys/eventfd.h>

namespace nurv {

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeEvent::Signal() const noexcept {
  signalled_.store(true, std::memory_order_release);
  if (fd_) (void)::eventfd_write(fd_.get(), 1);
}

void WakeEvent::Drain() const noexcept {
  signalled_.store(false, std::memory_order_release);
  eventfd_t value = 0;
  // One read takes the whole count: three Signals need one Drain.
  if (fd_) (void)::eventfd_read(fd_.get(), &value);
}

}  // namespace nurv
