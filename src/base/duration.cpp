/*
 * Turns a time point or a nanosecond count into short text. FormatDuration picks the units from
 * the size of the value and leaves decimals to AppendFraction, which works in integers, so no
 * digit is lost to floating-point rounding.
 */
#include "base/duration.h"

#include <cstdint>
#include <string>

namespace nurv {

std::string FormatLocalTime(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit in buf, which makes the result empty.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

namespace {

// Appends v / 10^prec with the fraction's trailing zeros removed ("1.5", "2").
void AppendFraction(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits = std::to_string(frac);
  // Puts back the zeros that to_string drops: v = 1050 with prec 3 leaves 50, padded to "050" and
  // trimmed to "05", so the text is "1.05".
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += "." + digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Adding 1 before negating keeps the lowest int64_t value from overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps a whole part.
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      AppendFraction(out, u, 3);
      out += "µs";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
  } else {
    uint64_t secs_ns = u % 60000000000ULL;  // seconds with fraction, in ns
    uint64_t mins = u / 60000000000ULL;
    std::string sec;
    AppendFraction(sec, secs_ns, 9);
    if (mins == 0) {
      out = sec + "s";
    } else {
      uint64_t hours = mins / 60;
      mins %= 60;
      if (hours > 0) out = std::to_string(hours) + "h";
      out += std::to_string(mins) + "m" + sec + "s";
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace nurv
