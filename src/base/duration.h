// Duration text in the style "1h0m0s", "15m0s", "1m30s", "2.5s", "150ms".
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace nurv {

// The local time t in a strftime format, such as "%Y%m%d-%H%M%S" for backup file names.
std::string FormatLocalTime(std::time_t t, const char* format);

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace nurv
