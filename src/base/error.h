// Error values and results. Operations return Result<T>; nothing is thrown across module boundaries.
// An Error carries its own message and, optionally, the cause it wraps, so that the text reads
// "ctx: cause" while a caller can still ask what the innermost cause was.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace nurv {

// What the innermost cause of an error is, for callers that must tell a timeout from a broken stream.
// Callers branch on kinds, never on message text; ErrnoError maps the errno values that have a kind.
enum class ErrorKind {
  kOther,
  kTimeout,         // a deadline passed (ETIMEDOUT, EAGAIN)
  kEndOfStream,     // the peer closed its side in an orderly way (EOF)
  kClosed,          // the local side closed the connection or object (EBADF)
  kNotFound,        // a file or record does not exist (ENOENT)
  kRefused,         // the peer refused the connection (ECONNREFUSED)
  kReset,           // the peer reset the connection (ECONNRESET, EPIPE)
  kUnsupported,     // the address family or protocol is not available here (EAFNOSUPPORT, EPROTONOSUPPORT)
  kAddressInvalid,  // the local address cannot be used (EADDRNOTAVAIL)
  kDenied,          // permission was refused (EACCES, EPERM), or the peer refused the login
  kNoDevice,        // a device the operation needs is not there (ENODEV, ENXIO)
  kIntegrity,       // sealed data does not open: a wrong key, or data changed on the way
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  // Wraps cause under a short lower-case context: Message() gives "context: cause".
  static Error Wrap(std::string context, Error cause) {
    Error e(std::move(context), cause.Kind());
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  // The whole chain, outermost first: "ctx: inner ctx: cause".
  std::string Message() const {
    if (!cause_) return message_;
    return message_ + ": " + cause_->Message();
  }
  // This level's own text, without the wrapped cause.
  const std::string& Context() const { return message_; }
  // The kind of the innermost cause (wrapping keeps it).
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& Root() const { return cause_ ? cause_->Root() : *this; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
};

// A value or an error. Marked [[nodiscard]]: an error is handled or dropped on purpose, `(void)f();`.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}        // NOLINT
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};
using Status = Result<void>;

// Shorthands for returning failures: `return Fail("bad value");`, `return Wrap("load", r.error());`.
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Wrap(std::string context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(std::move(context), std::move(cause)));
}
inline Status Ok() { return {}; }

// The kind an errno value maps to (kOther when it has none).
ErrorKind KindOfErrno(int err);
// Builds an error from errno text: "open x: No such file or directory" keeps kNotFound for ENOENT.
Error ErrnoError(std::string_view context, int err);

}  // namespace nurv
