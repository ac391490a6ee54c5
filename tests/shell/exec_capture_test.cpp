#include <gtest/gtest.h>

#include "base/file.h"
#include "shell/exec/capture.h"
#include "testutil/temp_dir.h"

namespace nurv::shell::exec {
namespace {

CaptureOptions Sh(std::string script) {
  CaptureOptions o;
  o.argv = {"/bin/sh", "-c", std::move(script)};
  return o;
}

TEST(RunCapture, OutputStatusDirectoryEnvironmentAndSession) {
  auto out = RunCapture(Sh("echo hi"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "hi\n");
  EXPECT_FALSE(RunCapture(Sh("exit 3")));

  testutil::TempDir dir("capture");
  // cat must meet end of input at once and print nothing, because the two lines after bar are read
  // as session id and pid.
  auto o = Sh("pwd; echo $FOO; cat; ps -o sid= -p $$ | tr -d ' '; echo $$");
  o.dir = dir.path();
  o.env = {"FOO=bar", "PATH=/usr/bin:/bin"};
  out = RunCapture(o);
  ASSERT_TRUE(out) << out.error().Message();
  auto first_nl = out->find('\n');
  EXPECT_EQ(out->substr(0, first_nl), dir.path());
  EXPECT_NE(out->find("\nbar\n"), std::string::npos);
  // Its own session: the session id is its own pid.
  auto lines = out->substr(out->find("bar\n") + 4);
  auto sid = lines.substr(0, lines.find('\n'));
  auto pid = lines.substr(lines.find('\n') + 1);
  pid.pop_back();
  EXPECT_EQ(sid, pid);

  CaptureOptions missing;
  missing.argv = {"no-such-program-here"};
  missing.env = {"PATH=/usr/bin"};
  EXPECT_FALSE(RunCapture(missing));
}

TEST(RunCapture, TimeLimitEndsTheWholeGroup) {
  testutil::TempDir dir("capture");
  // The background subshell inherits the output, so ending just the direct child would leave a
  // writer open for 30 seconds.
  auto o = Sh("(sleep 30; echo late >> '" + dir.path() + "/x') & sleep 30");
  o.timeout = std::chrono::milliseconds(100);
  auto out = RunCapture(o);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrorKind::kTimeout));
  // A helper that closes its output but keeps running is bounded too.
  auto closed = Sh("exec >/dev/null; sleep 30");
  // Output ends at once here, so the limit must also cover the wait for exit.
  closed.timeout = std::chrono::milliseconds(100);
  EXPECT_FALSE(RunCapture(closed));
}

}  // namespace
}  // namespace nurv::shell::exec
