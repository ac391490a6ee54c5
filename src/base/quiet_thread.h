// A task of the process's own that takes no signals: they stay with the tasks that wait for them (the
// server's signal task, sigwait), whichever thread the kernel would otherwise pick.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace nurv {

// Starts f on a std::jthread whose signal mask is full from its first instruction (the mask is filled
// around the thread's creation and put back after). Throws std::system_error as std::jthread does.
template <class F>
std::jthread StartWithoutSignals(F&& f) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  struct Restore {
    const sigset_t& old;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  } restore{old};
  return std::jthread(std::forward<F>(f));
}

}  // namespace nurv
