// The passwd and group databases read in-process (files, LDAP or whatever nsswitch.conf names), so a
// login does not cost a helper process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace nurv::passwd {

// The home directory recorded for user, or nothing when there is no such user, the entry has no
// directory or the lookup fails. Safe to call from any thread.
std::optional<std::string> HomeDir(const std::string& user);

// A local account as the password database has it, with every group it belongs to.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary group included
  std::string home;           // as recorded; may be empty or missing on disk
  std::string shell;          // as recorded; "/bin/sh" when the entry has none

  bool IsRoot() const { return uid == 0; }
};

// The account named name. Errors: kNotFound "no account named \"x\"" when the database has no such
// entry; other lookup failures with their errno. Safe to call from any thread.
Result<Account> LookupAccount(const std::string& name);
// The account whose user id is uid (the first entry for it).
Result<Account> LookupAccount(uid_t uid);

// The id of the group named name ("tty"); nothing when there is none.
std::optional<gid_t> GroupId(const std::string& name);

}  // namespace nurv::passwd
