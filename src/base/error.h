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
enum class ErrorKind {
  kOther,
  kTimeout,      // a deadline passed
  kEndOfStream,  // the peer closed its side in an orderly way (EOF)
  kClosed,       // the local side closed the connection or object
  kNotFound,     // a file or record does not exist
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

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for returning failures: `return Fail("bad value");`, `return Wrap("load", r.error());`.
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Wrap(std::string context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(std::move(context), std::move(cause)));
}
inline Status Ok() { return {}; }

// Builds an error from errno text: "open x: No such file or directory" keeps kNotFound for ENOENT.
Error ErrnoError(std::string_view context, int err);

}  // namespace nurv
