#include "shell/session_policy.h"

#include <fmt/format.h>

#include "base/log.h"

namespace nurv::shell {

IdleClock::IdleClock(std::chrono::nanoseconds idle, std::chrono::nanoseconds warning, net::Clock::time_point now)
    : idle_(idle), warning_(warning) {
  Restart(now);
}

void IdleClock::Restart(net::Clock::time_point now) {
  const auto wait = warned_ ? warning_ : idle_;
  deadline_ = idle_ > std::chrono::nanoseconds(0) ? now + wait : net::Clock::time_point{};
}

IdleClock::Step IdleClock::Expire(net::Clock::time_point now) {
  if (warned_) return Step::kEnd;
  warned_ = true;
  Restart(now);
  return Step::kWarn;
}

bool IdleClock::Touch(net::Clock::time_point now) {
  const bool resumed = warned_;
  warned_ = false;
  Restart(now);
  return resumed;
}

ClientEvents::ClientEvents(std::string_view log_tag, std::string client, Handlers handlers)
    : tag_(log_tag), client_(std::move(client)), handlers_(std::move(handlers)) {}

void ClientEvents::OnControl(uint8_t type, std::span<const uint8_t> body) {
  if (type == static_cast<uint8_t>(channel::ControlType::kEof)) {
    if (eof_seen_) {
      log::Printf("%s Repeated EOF from %s ignored", tag_, client_);
      return;
    }
    eof_seen_ = true;
    if (handlers_.eof) handlers_.eof();
    return;
  }
  if (type != static_cast<uint8_t>(channel::ControlType::kWindow) || !handlers_.window) return;
  auto size = channel::ParseWindowBody(body);
  if (!size || !channel::WindowSizeUsable(*size)) {
    log::Printf("%s Ignoring window size from %s: %s", tag_, client_,
                size ? fmt::format("{}x{}", size->rows, size->cols) : "malformed record");
    return;
  }
  if (handlers_.window) handlers_.window(*size);
}

}  // namespace nurv::shell
