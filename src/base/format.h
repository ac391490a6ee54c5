// printf-style formatting whose format strings are checked when the program is compiled. libfmt's
// printf throws at run time on a conversion it does not know (a "%v" copied from another language), on a
// missing argument, and on a conversion that does not fit its argument ("%s" of an int); the check here
// turns each of those into a compile error, so a log line can never end the process.
//
// Accepted: "%%" and conversions "%[flags][width][.precision][length]conv" with flags "-+ #0", width and
// precision as digits or "*", length hh h l ll z j t L, and conv one of d i o u x X c (integers), e E f F g
// G a A (floating point), s (text or bool) and p (pointers).
#pragma once

#include <fmt/printf.h>

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace nurv {
namespace format_detail {

enum class ArgClass { kInteger, kFloat, kText, kPointer, kOther };

template <typename T>
constexpr ArgClass ClassOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>)
    return ArgClass::kText;  // prints as true/false, and as 0/1
  else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>)
    return ArgClass::kInteger;
  else if constexpr (std::is_floating_point_v<U>)
    return ArgClass::kFloat;
  else if constexpr (std::is_convertible_v<const U&, std::string_view>)
    return ArgClass::kText;
  else if constexpr (std::is_pointer_v<std::decay_t<U>> || std::is_null_pointer_v<U>)
    return ArgClass::kPointer;
  else
    return ArgClass::kOther;
}

enum class FormatFault { kNone, kUnknownConversion, kTooFewArguments, kTooManyArguments, kMismatch, kStar };

// Not constexpr: reaching a call to one of these during constant evaluation makes the format a compile
// error, and the compiler's message names the function, which says what is wrong.
void printf_format_has_an_unknown_conversion();
void printf_format_has_more_conversions_than_arguments();
void printf_format_has_fewer_conversions_than_arguments();
void printf_conversion_does_not_fit_its_argument();
void printf_width_or_precision_star_needs_an_integer();

constexpr bool Fits(char conv, ArgClass arg, bool is_bool) {
  switch (conv) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
    case 'c':
      return arg == ArgClass::kInteger || is_bool;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      return arg == ArgClass::kFloat;
    case 's':
      return arg == ArgClass::kText || arg == ArgClass::kPointer;
    case 'p':
      return arg == ArgClass::kPointer;
    default:
      return false;
  }
}

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips a width or a precision; a "*" takes an integer argument.
constexpr FormatFault SkipNumber(std::string_view f, size_t& i, const ArgClass* classes, size_t count,
                                 size_t& next) {
  if (i < f.size() && f[i] == '*') {
    if (next >= count) return FormatFault::kTooFewArguments;
    if (classes[next++] != ArgClass::kInteger) return FormatFault::kStar;
    ++i;
    return FormatFault::kNone;
  }
  while (i < f.size() && IsDigit(f[i])) ++i;
  return FormatFault::kNone;
}

constexpr FormatFault FindFault(std::string_view f, const ArgClass* classes, const bool* bools,
                                size_t count) {
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (++i >= f.size()) return FormatFault::kUnknownConversion;
    if (f[i] == '%') continue;
    while (i < f.size() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos) ++i;
    if (auto fault = SkipNumber(f, i, classes, count, next); fault != FormatFault::kNone) return fault;
    if (i < f.size() && f[i] == '.') {
      if (auto fault = SkipNumber(f, ++i, classes, count, next); fault != FormatFault::kNone) return fault;
    }
    while (i < f.size() && std::string_view("hlzjtL").find(f[i]) != std::string_view::npos) ++i;
    if (i >= f.size() || std::string_view("diouxXceEfFgGaAsp").find(f[i]) == std::string_view::npos)
      return FormatFault::kUnknownConversion;
    if (next >= count) return FormatFault::kTooFewArguments;
    if (!Fits(f[i], classes[next], bools[next])) return FormatFault::kMismatch;
    ++next;
  }
  return next == count ? FormatFault::kNone : FormatFault::kTooManyArguments;
}

// What is wrong with `format` for arguments of types Args (kNone: nothing).
template <typename... Args>
constexpr FormatFault FaultOf(std::string_view format) {
  constexpr ArgClass classes[] = {ClassOf<Args>()..., ArgClass::kOther};
  constexpr bool bools[] = {std::is_same_v<std::remove_cvref_t<Args>, bool>..., false};
  return FindFault(format, classes, bools, sizeof...(Args));
}

template <typename... Args>
consteval void Check(std::string_view format) {
  switch (FaultOf<Args...>(format)) {
    case FormatFault::kNone:
      break;
    case FormatFault::kUnknownConversion:
      printf_format_has_an_unknown_conversion();
      break;
    case FormatFault::kTooFewArguments:
      printf_format_has_more_conversions_than_arguments();
      break;
    case FormatFault::kTooManyArguments:
      printf_format_has_fewer_conversions_than_arguments();
      break;
    case FormatFault::kMismatch:
      printf_conversion_does_not_fit_its_argument();
      break;
    case FormatFault::kStar:
      printf_width_or_precision_star_needs_an_integer();
      break;
  }
}

}  // namespace format_detail

// A printf format for the argument types Args, checked at compile time. Built implicitly from a string
// literal (or any constant string); a format chosen at run time does not compile, by design.
template <typename... Args>
class PrintfFormat {
 public:
  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval PrintfFormat(const S& text) : text_(text) {  // NOLINT(google-explicit-constructor)
    format_detail::Check<Args...>(text_);
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

template <typename... Args>
std::string Sprintf(PrintfFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  return fmt::sprintf(format.text(), args...);
}

}  // namespace nurv
