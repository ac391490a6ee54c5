// The idle policy and the judging of WINDOW and EOF records both shells share.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "channel/session_control.h"
#include "shell/session_policy.h"

namespace nurv::shell {
namespace {

using namespace std::chrono_literals;

TEST(IdleClock, WarnsThenEndsAndInputStartsTheCountAgain) {
  const net::Clock::time_point t0{};
  const auto start = t0 + 1h;
  IdleClock idle(10min, 30s, start);
  EXPECT_EQ(idle.Deadline(), start + 10min);
  EXPECT_EQ(idle.Expire(start + 10min), IdleClock::Step::kWarn);
  EXPECT_TRUE(idle.Warned());
  EXPECT_EQ(idle.Deadline(), start + 10min + 30s);  // the warning period runs from the warning
  EXPECT_TRUE(idle.Touch(start + 10min + 5s)) << "input during the warning resumes the session";
  EXPECT_FALSE(idle.Warned());
  EXPECT_EQ(idle.Deadline(), start + 20min + 5s);
  EXPECT_FALSE(idle.Touch(start + 11min)) << "input without a warning resumes nothing";
  EXPECT_EQ(idle.Expire(start + 21min), IdleClock::Step::kWarn);
  EXPECT_EQ(idle.Expire(start + 21min + 30s), IdleClock::Step::kEnd);

  IdleClock never(0ns, 30s, start);
  EXPECT_EQ(never.Deadline(), net::Clock::time_point{});
  (void)never.Touch(start + 1min);
  EXPECT_EQ(never.Deadline(), net::Clock::time_point{});
}

TEST(ClientEvents, UsableWindowsAndTheFirstEofOnly) {
  std::vector<channel::WindowSize> windows;
  int eofs = 0;
  ClientEvents events("[TEST]", "192.0.2.7",
                      {.window = [&](channel::WindowSize s) { windows.push_back(s); }, .eof = [&] { ++eofs; }});
  const auto window = static_cast<uint8_t>(channel::ControlType::kWindow);
  const auto eof = static_cast<uint8_t>(channel::ControlType::kEof);
  events.OnControl(window, channel::WindowBody({50, 132}));
  events.OnControl(window, channel::WindowBody({0, 80}));      // no terminal has it
  events.OnControl(window, channel::WindowBody({65535, 80}));  // nor this
  const uint8_t short_body[] = {0, 24};
  events.OnControl(window, short_body);  // malformed
  events.OnControl(0x7f, {});            // not a shell's record
  EXPECT_FALSE(events.EofSeen());
  events.OnControl(eof, {});
  events.OnControl(eof, {});
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].rows, 50);
  EXPECT_EQ(windows[0].cols, 132);
  EXPECT_EQ(eofs, 1);
  EXPECT_TRUE(events.EofSeen());

  // Without a window handler WINDOW records are ignored; EOF still counts once.
  int piped_eofs = 0;
  ClientEvents piped("[TEST]", "192.0.2.7", {.eof = [&] { ++piped_eofs; }});
  piped.OnControl(window, channel::WindowBody({50, 132}));
  piped.OnControl(eof, {});
  piped.OnControl(eof, {});
  EXPECT_EQ(piped_eofs, 1);
}

}  // namespace
}  // namespace nurv::shell
