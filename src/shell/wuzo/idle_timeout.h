// The texts and log lines of the idle warning, the resume and the end of an idle session.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace nurv::shell::wuzo {

// Whole minutes and the remaining seconds: "15m", "1m 30s".
std::string ShortDuration(std::chrono::nanoseconds d);
// Whole seconds of the warning period as shown in the texts.
long long WarningSeconds(std::chrono::nanoseconds period);

// configured when not empty, else the built-in sentence for idle and period.
std::string WarningText(std::string_view configured, std::chrono::nanoseconds idle,
                        std::chrono::nanoseconds period);
std::string TerminationText(std::string_view configured, std::chrono::nanoseconds idle,
                            std::chrono::nanoseconds period);

inline constexpr std::string_view kResumedText = "\r\n✅ Session resumed\r\n";

}  // namespace nurv::shell::wuzo
