#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace nurv {

Error ErrnoError(std::string_view context, int err) {
  ErrorKind kind = ErrorKind::kOther;
  if (err == ENOENT) kind = ErrorKind::kNotFound;
  if (err == ETIMEDOUT || err == EAGAIN) kind = ErrorKind::kTimeout;
  if (err == EBADF) kind = ErrorKind::kClosed;
  // Lower-case like the rest of our messages: "no such file or directory".
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  if (context.empty()) return Error(text, kind);
  return Error(std::string(context) + ": " + text, kind);
}

}  // namespace nurv
