#include "base/wake_event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <vector>

namespace nurv {
namespace {

TEST(WakeEvent, SignalReachesAPollerUntilDrained) {
  WakeEvent e;
  ASSERT_TRUE(e.valid());
  EXPECT_EQ(e.Bound(-1), -1);
  EXPECT_EQ(e.Bound(5000), 5000);
  pollfd p{e.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  e.Signal();
  e.Signal();
  EXPECT_TRUE(e.Signalled());
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  e.Drain();
  EXPECT_FALSE(e.Signalled());
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

// Out of descriptors there is no event descriptor: a poller's waits are bounded and a Signal is still
// seen, so that a stop or a close is never lost to the shortage.
TEST(WakeEvent, WithoutADescriptorPollsAreBoundedAndSignalsSeen) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> filler;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    filler.push_back(std::move(fd));
  }
  WakeEvent e;
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(e.valid());
  EXPECT_EQ(e.Bound(-1), WakeEvent::kFallbackMs);
  EXPECT_EQ(e.Bound(5000), WakeEvent::kFallbackMs);
  EXPECT_EQ(e.Bound(3), 3);
  EXPECT_FALSE(e.Signalled());
  e.Signal();
  EXPECT_TRUE(e.Signalled());
  e.Drain();
  EXPECT_FALSE(e.Signalled());
}

}  // namespace
}  // namespace nurv
