#include "server/session_account.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/passwd.h"

namespace nurv::server {
namespace {

config::Settings WithAccounts(std::vector<std::pair<std::string, std::string>> accounts,
                              std::string default_account = "") {
  config::Settings s;
  s.auth.accounts = std::move(accounts);
  s.auth.default_account = std::move(default_account);
  return s;
}

// As root: the mapped account, else the default, never root by default; the database is read at each
// session, so an account that has gone since the settings were loaded is refused.
TEST(SessionAccount, RootServerTakesOnTheMappedOrDefaultAccount) {
  struct Case {
    const char* name;
    config::Settings settings;
    int64_t index;
    std::string account;  // empty: refused
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"mapped", WithAccounts({{"4", "daemon"}}), 4, "daemon", ""},
      {"defaulted", WithAccounts({{"4", "daemon"}}), 5, "nobody", ""},
      {"default set", WithAccounts({}, "daemon"), 9, "daemon", ""},
      {"root by name", WithAccounts({{"1", "root"}}), 1, "root", ""},
      {"root as default", WithAccounts({}, "root"), 2, "", "account_root_by_default"},
      {"mapped account gone", WithAccounts({{"3", "nurv-no-such-account"}}), 3, "", "account_missing"},
      {"default account gone", WithAccounts({}, "nurv-no-such-account"), 3, "", "account_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountRefusal refusal;
    auto a = ResolveSessionAccount(c.settings, c.index, 0, &refusal);
    if (c.account.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(refusal.reason, c.reason);
      EXPECT_TRUE(a.error().Is(ErrorKind::kDenied));
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->account.name, c.account);
    EXPECT_TRUE(a->switch_identity);
    auto env = a->LoginEnv();
    EXPECT_EQ(env[1], "USER=" + c.account);
    EXPECT_EQ(env[2], "LOGNAME=" + c.account);
  }
}

TEST(SessionAccount, MissingHomeStartsInTheRootDirectoryAndSaysSo) {
  // nobody's home is /nonexistent on Debian.
  auto nobody = passwd::LookupAccount("nobody");
  ASSERT_TRUE(nobody);
  AccountRefusal refusal;
  auto a = ResolveSessionAccount(WithAccounts({}), 7, 0, &refusal);
  ASSERT_TRUE(a);
  if (nobody->home != "/nonexistent") GTEST_SKIP() << "nobody has a home here: " << nobody->home;
  EXPECT_EQ(a->start_dir, "/");
  EXPECT_EQ(a->LoginEnv()[0], "HOME=/");
  EXPECT_EQ(a->notice, "Could not chdir to home directory /nonexistent: No such file or directory; starting in /\r\n");
  auto root = ResolveSessionAccount(WithAccounts({{"1", "root"}}), 1, 0, &refusal);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->start_dir, root->account.home);
  EXPECT_TRUE(root->notice.empty());
}

TEST(SessionAccount, ServerThatIsNotRootRunsEverySessionAsItself) {
  auto daemon = passwd::LookupAccount("daemon");
  ASSERT_TRUE(daemon);
  AccountRefusal refusal;
  auto a = ResolveSessionAccount(WithAccounts({{"4", "root"}}), 4, daemon->uid, &refusal);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->account.name, "daemon");
  EXPECT_FALSE(a->switch_identity);
  EXPECT_NE(IdentityNotice(daemon->uid).find("every session runs as daemon too"), std::string::npos);
  EXPECT_NE(IdentityNotice(daemon->uid).find("its secret shares and keys included"), std::string::npos);
  EXPECT_TRUE(IdentityNotice(0).empty());
}

}  // namespace
}  // namespace nurv::server
