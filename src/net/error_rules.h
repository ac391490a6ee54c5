// The rules that tell one kind of network failure from another where operators rely on more than the
// kind: errors that reach us as text only (wrapped by a library, or passed on from another process)
// still count. Each rule checks the kind first; its text test is written here and nowhere else.
#pragma once

#include <expected>

#include "base/error.h"

namespace nurv::net {

// True when err reports a timeout: its kind is kTimeout, or its text (in lower case) contains
// "i/o timeout", "deadline", "timeout", "timed out" or "connection refused".
bool IsTimeoutError(const Error* err);
inline bool IsTimeoutError(const Error& err) { return IsTimeoutError(&err); }
// For a result: false when it holds a value.
template <typename T>
bool IsTimeoutError(const std::expected<T, Error>& r) {
  return !r.has_value() && IsTimeoutError(&r.error());
}

// The narrower rule of the bash relay's idle policy: kind kTimeout, or text (in lower case) containing
// "i/o timeout", "deadline" or "timeout". Unlike IsTimeoutError, "timed out" and "connection refused"
// do not count, so an error whose text says so ends a bash session instead of earning the idle warning.
bool IsDeadlineError(const Error& err);

// True when err reports a use of a connection or listener already closed on this side: its kind is
// kClosed, or its text contains "use of closed network connection".
bool IsClosedError(const Error& err);

}  // namespace nurv::net
