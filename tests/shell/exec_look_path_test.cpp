// The three rules for finding a program, over the cases that tell them apart.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/file.h"
#include "shell/exec/look_path.h"
#include "testutil/temp_dir.h"

namespace nurv::shell::exec {
namespace {

TEST(LookPath, RulesTable) {
  testutil::TempDir dir("lookpath");
  ASSERT_TRUE(file::MakeDirs(dir / "bin", 0755));
  ASSERT_TRUE(file::MakeDirs(dir / "git", 0755));  // a directory named like the program
  ASSERT_TRUE(file::Write(dir / "git/git", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(file::Write(dir / "bin/git", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(file::Write(dir / "bin/plain", "", 0644));  // not executable
  ASSERT_TRUE(file::Write(dir / "bin/plantedtool", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(file::Write(dir / "sh", "#!/bin/sh\n", 0755));  // planted in the working directory
  auto system_sh = LookPath("sh", SearchRule::kHelperProgram, kDefaultTrustedPath);
  ASSERT_TRUE(system_sh);
  const std::string d = dir.path();
  const std::string bin = dir / "bin";
  struct Case {
    std::string word, path;
    SearchRule rule;
    std::string want;  // empty: not found or refused
  } cases[] = {
      // The helper rule: absolute elements only.
      {"sh", "/nonexistent:/bin", SearchRule::kHelperProgram, "/bin/sh"},
      {"sh", "", SearchRule::kHelperProgram, ""},
      {"sh", ".:bin", SearchRule::kHelperProgram, ""},
      {"sh", ":" + bin, SearchRule::kHelperProgram, ""},
      {"git", "git:" + bin, SearchRule::kHelperProgram, bin + "/git"},
      {"plain", bin, SearchRule::kHelperProgram, ""},
      {"/bin/sh", "", SearchRule::kHelperProgram, "/bin/sh"},
      // The session rule: empty and relative elements against the session's directory.
      {"sh", ":/bin", SearchRule::kSessionCommand, d + "/sh"},
      {"git", "bin:/usr/bin", SearchRule::kSessionCommand, bin + "/git"},
      {"git", "git", SearchRule::kSessionCommand, d + "/git/git"},
      {"bin/git", "", SearchRule::kSessionCommand, bin + "/git"},
      {"./sh", "/bin", SearchRule::kSessionCommand, d + "/sh"},
      {"plain", "bin", SearchRule::kSessionCommand, ""},
      // The trusted rule: the trusted path only, and a word with "/" only for that very file.
      {"sh", kDefaultTrustedPath.data(), SearchRule::kTrusted, *system_sh},
      {"sh", std::string(":") + kDefaultTrustedPath.data(), SearchRule::kTrusted, *system_sh},
      {"plantedtool", std::string("bin:") + kDefaultTrustedPath.data(), SearchRule::kTrusted, ""},
      {"plantedtool", bin, SearchRule::kTrusted, bin + "/plantedtool"},
      {"./sh", kDefaultTrustedPath.data(), SearchRule::kTrusted, ""},
      {d + "/sh", kDefaultTrustedPath.data(), SearchRule::kTrusted, ""},
      {*system_sh, kDefaultTrustedPath.data(), SearchRule::kTrusted, *system_sh},
      {"bin/git", bin, SearchRule::kTrusted, bin + "/git"},  // the very file the trusted path gives
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " in \"" + c.path + "\", rule " + std::to_string(static_cast<int>(c.rule)));
    auto got = LookPath(c.word, c.rule, c.path, d);
    EXPECT_EQ(got.value_or(""), c.want);
  }
  auto missing = LookPath("no-such-program", SearchRule::kHelperProgram, "/bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "exec: \"no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(LookPath("./sh", SearchRule::kTrusted, "/bin", d).error().Is(ErrorKind::kDenied));
}

}  // namespace
}  // namespace nurv::shell::exec
