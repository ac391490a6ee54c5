#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "base/file.h"
#include "testutil/eventually.h"

namespace nurv::file {
namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void SetNonBlocking(bool on) const {
    int flags = ::fcntl(w, F_GETFL);
    ::fcntl(w, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
  }
  // Fills the pipe to its capacity; returns what went in.
  std::string Fill() const {
    SetNonBlocking(true);
    std::string in;
    const std::string piece(4096, 'f');
    for (ssize_t n; (n = ::write(w, piece.data(), piece.size())) > 0;)
      in.append(piece, 0, static_cast<size_t>(n));
    SetNonBlocking(false);
    return in;
  }
  std::string ReadAll() const {
    std::string out;
    char buf[8192];
    for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// A non-blocking descriptor takes a little at a time; everything still arrives, in order.
TEST(WriteAll, NonBlockingDescriptorTakesEverything) {
  Pipe p;
  p.SetNonBlocking(true);
  const std::string data = Pattern(1 << 20);
  std::string got;
  std::thread drain([&] { got = p.ReadAll(); });
  Status st = WriteAll(p.w, data);
  ::close(std::exchange(p.w, -1));  // ends the drain
  drain.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

extern "C" void IgnoreSignal(int) {}

bool Sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// A signal that interrupts a write which has taken nothing yet (EINTR) does not end it.
TEST(WriteAll, RetriesAfterAnInterruptedWrite) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = IgnoreSignal;  // no SA_RESTART: the blocked write fails with EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  Pipe p;
  const std::string filled = p.Fill();
  const std::string tail = Pattern(1000);
  std::atomic<pid_t> tid{0};
  Status result;
  std::thread writer([&] {
    tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    result = WriteAll(p.w, tail);
  });
  while (tid.load() == 0) std::this_thread::yield();
  // Wait until the writer is blocked in the full pipe, then interrupt it.
  testutil::Eventually([&] { return Sleeping(tid.load()); }, std::chrono::seconds(2), std::chrono::milliseconds(1));
  ::pthread_kill(writer.native_handle(), SIGUSR1);
  std::string got;
  std::thread drain([&] { got = p.ReadAll(); });
  writer.join();
  ::close(std::exchange(p.w, -1));
  drain.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(got.size(), filled.size() + tail.size());
  EXPECT_TRUE(got.ends_with(tail));
}

TEST(WriteAll, StopsWhenTold) {
  Pipe p;
  p.SetNonBlocking(true);
  (void)p.Fill();
  p.SetNonBlocking(true);
  int stop = ::eventfd(1, EFD_CLOEXEC);  // already signalled
  ASSERT_GE(stop, 0);
  auto st = WriteAll(p.w, std::string(100, 'x'), "write input", stop);
  ::close(stop);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write input: stopped");
  EXPECT_TRUE(st.error().Is(ErrorKind::kClosed));
}

TEST(WriteAll, ErrorsNameTheContextAndKeepTheErrnoKind) {
  Pipe p;
  EXPECT_TRUE(WriteAll(p.w, std::string_view()));
  auto st = WriteAll(p.r, "x", "write /tmp/f");  // the reading end cannot be written
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write /tmp/f: bad file descriptor");
  EXPECT_TRUE(st.error().Is(ErrorKind::kClosed));
  ::close(std::exchange(p.r, -1));
  // No reader left: EPIPE, as in the programs, which ignore SIGPIPE.
  auto* old_handler = ::signal(SIGPIPE, SIG_IGN);
  st = WriteAll(p.w, "x");
  ::signal(SIGPIPE, old_handler);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kReset)) << st.error().Message();
}

}  // namespace
}  // namespace nurv::file
