#include "shell/pty/window_change.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace nurv::shell::pty {
namespace {

int g_pipe_write = -1;           // written from the signal handler; set once before the handler exists
struct sigaction g_previous {};  // the handler we replaced, chained from ours

void OnSignal(int sig, siginfo_t* info, void* ctx) {
  int saved = errno;
  char b = 1;
  ssize_t ignored = ::write(g_pipe_write, &b, 1);  // non-blocking: a full pipe already means "changed"
  (void)ignored;
  errno = saved;
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(sig, info, ctx);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
             g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(sig);
  }
}

// Lives for the whole process (never destroyed, so the dispatcher never sees a dead object at exit).
class Hub {
 public:
  static Hub& Get() {
    static Hub* hub = new Hub();
    return *hub;
  }

  uint64_t Add(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    StartLocked();
    uint64_t id = next_id_++;
    subs_.emplace(id, std::move(fn));
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);  // the dispatcher holds mu_ while calling, so no call is in flight after
    subs_.erase(id);
  }

 private:
  void StartLocked() {
    if (started_) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      log::Printf("⚠️  Window change notifications unavailable: %s", std::strerror(errno));
      return;
    }
    // The reading end blocks; only the handler's end must never block.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
    read_fd_ = fds[0];
    g_pipe_write = fds[1];
    struct sigaction sa {};
    sa.sa_sigaction = OnSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGWINCH, &sa, &g_previous);
    std::thread([this] { Run(); }).detach();
    started_ = true;
  }

  void Run() {
    char buf[64];
    for (;;) {
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      for (auto& [id, fn] : subs_) fn();
    }
  }

  std::mutex mu_;
  bool started_ = false;
  int read_fd_ = -1;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> subs_;
};

}  // namespace

WindowChangeSubscription::WindowChangeSubscription(std::function<void()> on_change)
    : id_(Hub::Get().Add(std::move(on_change))) {}

WindowChangeSubscription::~WindowChangeSubscription() { Hub::Get().Remove(id_); }

}  // namespace nurv::shell::pty
