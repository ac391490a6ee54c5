#include "channel/echo_wait.h"

#include <gtest/gtest.h>

namespace nurv::channel {
namespace {

using namespace std::chrono_literals;
using Clock = EchoWait::Clock;

// The spin budget after each of a run of keystrokes whose answers took the given times: one look
// just inside the budget and one just past it.
TEST(EchoWait, SpinsOnlyWhileAnswersComeSoonerThanTheBound) {
  EchoWait w;
  Clock::time_point t{};
  EXPECT_FALSE(w.Spinning(t));  // nothing sent: never
  w.Arrived(t);                 // output without a keystroke measures nothing
  EXPECT_EQ(w.Estimate(), 0ns);

  // Nothing known yet: one try at the bound.
  w.Sent(t);
  EXPECT_TRUE(w.Spinning(t + EchoWait::kMaxSpin - 1us));
  EXPECT_FALSE(w.Spinning(t + EchoWait::kMaxSpin));
  w.Arrived(t + 100us);
  EXPECT_FALSE(w.Spinning(t + 101us));  // answered: no more spinning
  EXPECT_EQ(w.Estimate(), 100us);

  // Known: half as long again as the answers have been taking.
  t += 1s;
  w.Sent(t);
  w.Sent(t + 50us);  // typed before the answer: the wait keeps its start
  EXPECT_TRUE(w.Spinning(t + 149us));
  EXPECT_FALSE(w.Spinning(t + 150us));
  w.Arrived(t + 100us);

  // A keystroke without an echo (a password prompt) counts as a long wait: the next ones do not spin
  // at all, until answers have been quick for a few keystrokes.
  t += 1s;
  w.Sent(t);
  w.Arrived(t + 5s);
  EXPECT_GT(w.Estimate(), EchoWait::kMaxSpin);
  int quiet = 0;
  for (int i = 0; i < 20; ++i) {
    t += 10s;
    w.Sent(t);
    if (w.Spinning(t + 1us)) break;
    ++quiet;
    w.Arrived(t + 100us);
  }
  EXPECT_GE(quiet, 1);
  EXPECT_LE(quiet, 6);
  EXPECT_TRUE(w.Spinning(t + 1us));
  EXPECT_FALSE(w.Spinning(t + EchoWait::kMaxSpin));
}

TEST(EchoWait, ASlowLinkNeverSpins) {
  EchoWait w;
  Clock::time_point t{};
  w.Sent(t);
  w.Arrived(t + 20ms);  // the first answer shows the link is slow
  for (int i = 0; i < 10; ++i) {
    t += 1s;
    w.Sent(t);
    EXPECT_FALSE(w.Spinning(t)) << i;
    w.Arrived(t + 20ms);
  }
}

}  // namespace
}  // namespace nurv::channel
