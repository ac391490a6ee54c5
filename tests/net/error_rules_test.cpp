/*
 * Pins how errors are sorted into timeouts, passed deadlines and closed connections. The rules
 * look at an error's kind and at its message text, so the tables mix errors that carry only a
 * telling kind, only a telling text, or neither.
 */
#include "net/error_rules.h"

#include <gtest/gtest.h>

namespace nurv::net {
namespace {

TEST(ErrorRules, IsTimeoutError) {
  // The cast selects the pointer overload; a null pointer stands for no error and so is no
  // timeout.
  EXPECT_FALSE(IsTimeoutError(static_cast<const Error*>(nullptr)));
  EXPECT_FALSE(IsTimeoutError(Error("EOF", ErrorKind::kEndOfStream)));
  EXPECT_FALSE(IsTimeoutError(Error("broken pipe")));
  // No kind is given here, so the text alone must match, and regardless of case.
  EXPECT_TRUE(IsTimeoutError(Error("dial tcp 1.2.3.4:5: connect: Connection Refused")));
  EXPECT_TRUE(IsTimeoutError(Error("context deadline exceeded")));
  EXPECT_TRUE(IsTimeoutError(Error("Operation timed out")));
  // The inner text says nothing, so this passes only if wrapping keeps the kind.
  EXPECT_TRUE(IsTimeoutError(Error::Wrap("read frame", Error("x", ErrorKind::kTimeout))));
  Result<int> ok = 3;
  EXPECT_FALSE(IsTimeoutError(ok));
}

// The two timeout rules side by side: where they differ is what each relay's idle policy relies on.
TEST(ErrorRules, TimeoutRulesDifferOnlyInTheirTexts) {
  // The refused rows show that the text decides: "connection refused" counts as a timeout, while
  // kRefused with the bare text "connect" does not.
  struct Case {
    Error err;
    bool timeout;
    bool deadline;
  } cases[] = {
      {Error::Wrap("read frame", Error("x", ErrorKind::kTimeout)), true, true},
      {Error("read tcp 1.2.3.4:5: I/O Timeout"), true, true},
      {Error("context deadline exceeded"), true, true},
      {Error("idle timeout"), true, true},
      {Error("operation timed out"), true, false},
      {Error("dial tcp 1.2.3.4:5: connect: connection refused"), true, false},
      {Error("connect", ErrorKind::kRefused), false, false},
      {Error("read: connection reset by peer", ErrorKind::kReset), false, false},
      {Error("EOF", ErrorKind::kEndOfStream), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(IsTimeoutError(c.err), c.timeout);
    EXPECT_EQ(IsDeadlineError(c.err), c.deadline);
  }
}

TEST(ErrorRules, IsClosedError) {
  // The bare word "closed" is not enough; without the kind, the longer phrase is needed.
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {Error("session closed", ErrorKind::kClosed), true},
      {Error::Wrap("failed to read length", Error("x", ErrorKind::kClosed)), true},
      {Error("accept tcp :22: use of closed network connection"), true},
      {Error("EOF", ErrorKind::kEndOfStream), false},
      {Error("read: connection reset by peer", ErrorKind::kReset), false},
      {Error("closed"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsClosedError(c.err), c.want) << c.err.Message();
}

}  // namespace
}  // namespace nurv::net
