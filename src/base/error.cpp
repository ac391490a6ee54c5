/*
 * Turns errno values into Error objects that carry a kind to branch on and readable text.
 * ErrnoError gets the kind from KindOfErrno and the text from strerror.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace nurv {

ErrorKind KindOfErrno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case ETIMEDOUT:
    case EAGAIN:
      return ErrorKind::kTimeout;
    case EBADF:
      return ErrorKind::kClosed;
    case ECONNREFUSED:
      return ErrorKind::kRefused;
    case ECONNRESET:
    case EPIPE:
      return ErrorKind::kReset;
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
      return ErrorKind::kUnsupported;
    case EADDRNOTAVAIL:
      return ErrorKind::kAddressInvalid;
    case EACCES:
    case EPERM:
      return ErrorKind::kDenied;
    case ENODEV:
    case ENXIO:
      return ErrorKind::kNoDevice;
    default:
      return ErrorKind::kOther;
  }
}

// err is passed by value: a caller that cleans up first must save errno before close or another
// call changes it.
Error ErrnoError(std::string_view context, int err) {
  const ErrorKind kind = KindOfErrno(err);
  // Lower-case like the rest of our messages: "no such file or directory".
  std::string text = std::strerror(err);
  // Two leading capitals are taken for an acronym and stay as they are.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  if (context.empty()) return Error(text, kind);
  return Error(std::string(context) + ": " + text, kind);
}

}  // namespace nurv
