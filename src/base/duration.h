// Duration text in the style "1h0m0s", "15m0s", "1m30s", "2.5s", "150ms".
#pragma once

#include <chrono>
#include <string>

namespace nurv {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace nurv
