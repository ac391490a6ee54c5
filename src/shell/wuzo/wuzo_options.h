// What the settings file does not say about an embedded-shell session: durations that tests shorten to
// milliseconds and the seams they replace.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "shell/exec/look_path.h"

namespace nurv::shell::wuzo {

struct WuzoOptions {
  // Idle time before the warning; zero means the context's idle timeout.
  std::chrono::nanoseconds idle_timeout{0};
  // Time between the warning and the end of the session; zero means timeouts.warning_period_seconds.
  std::chrono::nanoseconds warning_period{0};
  // Pause between drawing the first prompt and starting the clock.
  std::chrono::milliseconds first_prompt_delay{50};
  // How long keys typed while a program on pipes starts are held back from its terminal: a program that
  // ends by then leaves them to the editor, unechoed.
  std::chrono::milliseconds key_hold{500};
  // After Ctrl+C (interrupt signal), how long a piped program has before it is killed.
  std::chrono::milliseconds interrupt_grace{2000};
  // After a disconnect (hang-up signal), how long a program has before it is killed.
  std::chrono::milliseconds hangup_grace{500};
  // Once a piped program has ended, how long its output may still take to arrive.
  std::chrono::milliseconds piped_drain{1000};
  // Once a full-screen program has ended, how long its last output may still take to arrive.
  std::chrono::milliseconds pty_drain{200};
  // Pause after a full-screen program before the prompt returns.
  std::chrono::milliseconds pty_settle{100};
  // Longest time spent discarding input after a full-screen program.
  std::chrono::milliseconds flush_limit{100};
  // Longest run of a helper program (user home lookup).
  std::chrono::milliseconds helper_timeout{1000};
  // Longest wait for git's answer in one prompt build; no branch is shown after it.
  std::chrono::milliseconds git_timeout{1000};
  // The clock's period; zero means wuzo.live_clock_interval_seconds (kept between 1 s and 1 hour).
  std::chrono::milliseconds clock_period{0};
  // Where allowed programs are found (exec::SearchRule::kTrusted), whatever the session's PATH says.
  std::string trusted_path{exec::kDefaultTrustedPath};
  // Another user's home directory for "~name"; unset means the passwd database.
  std::function<std::optional<std::string>(const std::string& user)> user_home;
};

}  // namespace nurv::shell::wuzo
