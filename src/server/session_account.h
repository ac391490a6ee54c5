// Which local account a user index runs as, and whether the server can take it on.
//
// The server as root runs every session as its user index's account (auth.accounts), else as the
// default account (auth.default_account, "nobody"): root only for an index mapped to it by name. A
// server that runs as any other account cannot change identity, so its sessions run as that account
// (with every right of the server, its secrets included).
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "config/settings.h"
#include "shell/shell.h"

namespace nurv::server {

// Why a session's account cannot be used: the reason code for the audit log and the message for the
// operator's log.
struct AccountRefusal {
  std::string reason;  // "account_missing", "account_lookup_failed", "account_root_by_default"
  std::string message;
};

// The account user_index runs as on a server whose effective user id is server_uid. The password
// database is read afresh each time, so an account removed while the server runs is refused. Fills
// *refusal when it fails.
Result<shell::SessionAccount> ResolveSessionAccount(const config::Settings& settings, int64_t user_index,
                                                   uid_t server_uid, AccountRefusal* refusal);

// The line the server logs once at start when it cannot change identity; empty when it can (root).
std::string IdentityNotice(uid_t server_uid);

}  // namespace nurv::server
