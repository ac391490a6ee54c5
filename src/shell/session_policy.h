// What both shells decide the same way about a session: when an idle session is warned and ended, and
// which of the client's WINDOW and EOF records are taken. The texts and log lines around them stay each
// shell's own.
//
// Threads: both are used by the one task that reads the client (a control record is handled inside that
// task's Read).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "channel/session_control.h"
#include "net/conn.h"

namespace nurv::shell {

// After `idle` without input the session is warned; after `warning` more it ends. Input, a warned
// session's too, starts the count again. A zero idle time means never.
class IdleClock {
 public:
  IdleClock(std::chrono::nanoseconds idle, std::chrono::nanoseconds warning, net::Clock::time_point now);

  enum class Step { kWarn, kEnd };
  // When the next step falls due; time_point{} when never.
  net::Clock::time_point Deadline() const { return deadline_; }
  bool Warned() const { return warned_; }
  // The deadline has passed: the warning (the warning period runs from now), or after it the end.
  Step Expire(net::Clock::time_point now);
  // Input arrived at now: the count starts again. True when it ends a warning.
  bool Touch(net::Clock::time_point now);

 private:
  void Restart(net::Clock::time_point now);

  std::chrono::nanoseconds idle_, warning_;
  bool warned_ = false;
  net::Clock::time_point deadline_{};
};

// The client's WINDOW and EOF records, judged once for both shells: a WINDOW whose body parses to a size
// a terminal can have is taken, any other is logged ("<tag> Ignoring window size from <client>: ...")
// and dropped; the first EOF is taken, a repeated one is logged ("<tag> Repeated EOF from <client>
// ignored") and dropped. Other records are none of a shell's business, and so are WINDOW records for a
// shell without a window handler (a command on pipes).
class ClientEvents {
 public:
  struct Handlers {
    std::function<void(channel::WindowSize)> window{};
    std::function<void()> eof{};
  };
  ClientEvents(std::string_view log_tag, std::string client, Handlers handlers);

  void OnControl(uint8_t type, std::span<const uint8_t> body);
  bool EofSeen() const { return eof_seen_; }

 private:
  std::string tag_, client_;
  Handlers handlers_;
  bool eof_seen_ = false;
};

}  // namespace nurv::shell
