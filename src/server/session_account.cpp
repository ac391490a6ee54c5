#include "server/session_account.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace nurv::server {
namespace {

// Where a session starts: the home when it is a directory, else "/" with a notice, as login does.
void ChooseStartDir(shell::SessionAccount& s) {
  const std::string& home = s.account.home;
  struct stat st {};
  if (!home.empty() && home.front() == '/' && ::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    s.start_dir = home;
    return;
  }
  const int err = home.empty() ? ENOENT : (::stat(home.c_str(), &st) != 0 ? errno : ENOTDIR);
  s.start_dir = "/";
  s.notice = fmt::format("Could not chdir to home directory {}: {}; starting in /\r\n",
                         home.empty() ? "(none)" : home, std::strerror(err));
}

}  // namespace

Result<shell::SessionAccount> ResolveSessionAccount(const config::Settings& settings, int64_t user_index,
                                                   uid_t server_uid, AccountRefusal* refusal) {
  auto refuse = [&](std::string reason, std::string message) -> Result<shell::SessionAccount> {
    if (refusal) *refusal = {reason, message};
    return Fail(Error(message, ErrorKind::kDenied));
  };
  shell::SessionAccount s;
  if (server_uid != 0) {
    // Not root: no identity can be taken on; the session is the server's own account.
    auto self = passwd::LookupAccount(server_uid);
    if (!self) return refuse("account_lookup_failed", "the server's own account: " + self.error().Message());
    s.account = std::move(*self);
    s.switch_identity = false;
  } else {
    const bool mapped = settings.auth.HasAccountEntry(user_index);
    const std::string name = settings.auth.AccountFor(user_index);
    auto a = passwd::LookupAccount(name);
    if (!a) {
      const bool missing = a.error().Is(ErrorKind::kNotFound);
      return refuse(missing ? "account_missing" : "account_lookup_failed",
                    fmt::format("account {} of user index {}: {}", name, user_index, a.error().Message()));
    }
    // The default account was checked at load, but the database may have changed since: root (or any
    // user id 0) is only ever taken on for an index mapped to it by name.
    if (a->IsRoot() && !mapped)
      return refuse("account_root_by_default",
                    fmt::format("default account {} of user index {} has user id 0", name, user_index));
    s.account = std::move(*a);
    s.switch_identity = true;
  }
  s.tty_group = passwd::GroupId("tty");
  ChooseStartDir(s);
  return s;
}

std::string IdentityNotice(uid_t server_uid) {
  if (server_uid == 0) return {};
  std::string name = std::to_string(server_uid);
  if (auto self = passwd::LookupAccount(server_uid)) name = self->name;
  return fmt::format(
      "⚠️  Running as {} (not root): every session runs as {} too, with all of the server's rights, "
      "its secret shares and keys included; auth.accounts cannot apply. Start the server as root to "
      "give each user an account of its own.",
      name, name);
}

}  // namespace nurv::server
