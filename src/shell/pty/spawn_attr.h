// The attributes every program the server starts is spawned with: a session of its own (a signal to
// its group never reaches the server's, and it cannot open the server's controlling terminal), an
// empty signal mask and default dispositions for every signal, whatever the server itself blocks or
// ignores.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace nurv::shell::pty {

class ChildSpawnAttr {
 public:
  ChildSpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  }
  ~ChildSpawnAttr() { posix_spawnattr_destroy(&attr_); }
  ChildSpawnAttr(const ChildSpawnAttr&) = delete;
  ChildSpawnAttr& operator=(const ChildSpawnAttr&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace nurv::shell::pty
