#include "shell/pty/window_change.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stop_token>
#include <system_error>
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

// Lives for the whole process (never destroyed: the signal handler may still write to its pipe at exit).
// The dispatcher task runs only while there are subscriptions: the first one starts it, the last one to
// go stops and joins it, so no thread outlives the sessions that wanted window changes.
class Hub {
 public:
  static Hub& Get() {
    static Hub* hub = new Hub();
    return *hub;
  }

  uint64_t Add(std::function<void()> fn) {
    std::lock_guard life(life_mu_);
    std::lock_guard lock(mu_);
    if (subs_.empty()) StartLocked();
    uint64_t id = next_id_++;
    subs_.emplace(id, std::move(fn));
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard life(life_mu_);
    {
      std::lock_guard lock(mu_);  // the dispatcher holds mu_ while calling, so no call is in flight after
      subs_.erase(id);
      if (!subs_.empty()) return;
    }
    StopDispatcher();
  }

 private:
  // Installs the handler once; starts the dispatcher each time the first subscription arrives.
  void StartLocked() {
    if (!installed_) {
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
      installed_ = true;
    }
    // Bytes left from before (a signal no one was subscribed to, the last stop's wake-up) are no news
    // for the new subscriber, which reads the window size itself when it starts.
    for (pollfd p{read_fd_, POLLIN, 0}; ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);) {
      char buf[64];
      if (::read(read_fd_, buf, sizeof buf) <= 0) break;
    }
    try {
      dispatcher_ = std::jthread([this](std::stop_token st) { Run(st); });
    } catch (const std::system_error& e) {
      log::Printf("⚠️  Window change notifications unavailable: %s", e.what());
    }
  }

  // Wakes the dispatcher through its own pipe and waits for it to return. Called without mu_ held: the
  // dispatcher may be waiting for mu_ to deliver a last signal.
  void StopDispatcher() {
    if (!dispatcher_.joinable()) return;
    dispatcher_.request_stop();
    char b = 0;
    ssize_t ignored = ::write(g_pipe_write, &b, 1);  // a full pipe wakes the reader just as well
    (void)ignored;
    dispatcher_.join();
    dispatcher_ = std::jthread();
  }

  void Run(std::stop_token st) {
    char buf[64];
    while (!st.stop_requested()) {
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (st.stop_requested()) return;
      std::lock_guard lock(mu_);
      for (auto& [id, fn] : subs_) fn();
    }
  }

  std::mutex life_mu_;  // orders starting and stopping the dispatcher; taken before mu_
  std::mutex mu_;       // guards subs_ and next_id_; held while callbacks run
  bool installed_ = false;
  int read_fd_ = -1;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> subs_;
  std::jthread dispatcher_;  // running while subs_ is not empty
};

}  // namespace

WindowChangeSubscription::WindowChangeSubscription(std::function<void()> on_change)
    : id_(Hub::Get().Add(std::move(on_change))) {}

WindowChangeSubscription::~WindowChangeSubscription() { Hub::Get().Remove(id_); }

}  // namespace nurv::shell::pty
