// nurv-keys: reads the persisted identity of a server index (hidden shares, then the bootstrap file, as
// the server does) and writes one user's credential file for the nurv client.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/keys/server_secrets.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/log.h"
#include "client/credentials.h"
#include "crypto/secure_bytes.h"
#include "identity/wordlists.h"

namespace {

using namespace nurv;

// Status 1 is for failures of the work itself; main returns 2 when the command line is malformed.
int Die(const std::string& message) {
  std::fprintf(stderr, "nurv-keys: %s\n", message.c_str());
  return 1;
}

// Writes by length because a string_view need not end in a null character.
void ToStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output may carry the credential file; everything else goes to standard error.
  log::SetNoticeSink(ToStderr);
  // Has to precede DeriveCredentials, which needs the word lists.
  identity::InitWordlists();

  std::string config_dir, out;
  int64_t index = 0, user = 0;
  bool force = false;
  FlagSet flags("nurv-keys");
  flags.Synopsis("-index N -user N [-out FILE [-force]] [options]");
  flags.Version("nurv-keys " NURV_VERSION);
  flags.String("config-dir", &config_dir, "config/nurv-server", "Configuration directory of the server");
  flags.Int("index", &index, 0, "Server index (1000-9999999) - REQUIRED");
  flags.Int("user", &user, 0, "User index (1-999) - REQUIRED");
  flags.String("out", &out, "", "Credential file to write (mode 0600); standard output when empty");
  flags.Bool("force", &force, false, "Replace the -out file when it exists");
  flags.ParseOrExit(argc, argv);
  if (!flags.args().empty()) {
    std::fprintf(stderr, "nurv-keys: unexpected argument %s\n%s", flags.args().front().c_str(),
                 flags.Usage().c_str());
    return 2;
  }
  // Seen tells a missing option from an explicit zero: `-index 0` passes here and gets the range
  // message below.
  if (!flags.Seen("index") || !flags.Seen("user")) {
    std::fprintf(stderr, "nurv-keys: missing %s\n%s",
                 !flags.Seen("index") ? "-index (the server index)" : "-user (the user index)",
                 flags.Usage().c_str());
    return 2;
  }
  // Tested before the costly key derivation, so a run that would be refused ends at once.
  if (!out.empty() && !force && file::Exists(out)) return Die(out + " exists; give -force to replace it");
  if (index < keys::kMinServerIndex || index > keys::kMaxServerIndex)
    return Die("server index must be between 1000 and 9999999");
  // This check also makes the later cast of user to int lossless.
  if (user < client::kMinUserIndex || user > client::kMaxUserIndex)
    return Die("user index must be between 1 and 999");

  auto server = keys::LoadServerSecrets(config_dir, index);
  if (!server) return Die(server.error().Message());
  auto creds = keys::DeriveCredentials(*server, static_cast<int>(user));
  if (!creds) return Die(creds.error().Message());

  if (!out.empty()) {
    if (auto st = client::WriteCredentialsFile(out, *creds); !st) return Die(st.error().Message());
    std::fprintf(stderr, "nurv-keys: wrote the credentials of %s (user index %d) to %s\n",
                 creds->username.c_str(), static_cast<int>(user), out.c_str());
    return 0;
  }
  // The text holds the user's keys, so it is wiped as soon as it is written, before the result is
  // tested and on both outcomes.
  std::string text = client::EncodeCredentials(*creds);
  size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
  crypto::Wipe(text);
  // Standard output is buffered, so an error such as a full disk may show only at the flush.
  // Without that test a truncated credential file could end with status 0.
  if (written != text.size() || std::fflush(stdout) != 0) return Die("failed to write standard output");
  return 0;
}
