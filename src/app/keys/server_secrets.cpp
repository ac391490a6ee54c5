#include "app/keys/server_secrets.h"

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "identity/knock_words.h"
#include "identity/orvi_identity.h"
#include "identity/server_keys.h"
#include "identity/session_keys.h"
#include "identity/words.h"
#include "persist/stored_identity.h"
#include "persist/tpm/master_mnemonic.h"

namespace nurv::keys {

// After a move the source's vector is empty, so the words are wiped once, by the object that ends
// up owning them.
ServerSecrets::~ServerSecrets() {
  for (auto& w : mnemonic_words) crypto::Wipe(w);
}

Result<ServerSecrets> LoadServerSecrets(const std::string& config_dir, int64_t index) {
  if (index < kMinServerIndex || index > kMaxServerIndex)
    return Fail("server index must be between 1000 and 9999999");
  const int idx = static_cast<int>(index);

  persist::StoredIdentity stored = persist::FindStoredIdentity(config_dir, idx);
  if (stored.file_problem) return Fail(*stored.file_problem);
  std::optional<persist::BootstrapData>& record = stored.record;
  if (!record) {
    std::string msg = nurv::Sprintf("no persisted identity for index %07d in %s", index, config_dir);
    if (!stored.share_problem.empty()) msg += " (hidden shares unusable: " + stored.share_problem + ")";
    return Fail(msg, ErrorKind::kNotFound);
  }
  const std::string source = stored.from_shares ? stored.share_dir : stored.record_path;
  if (!record->TPMKeys.empty()) {
    auto m = persist::tpm::UnsealMasterMnemonic(record->TPMKeys, config_dir);
    if (!m) return Fail(m.error());
    record->MasterMnemonic.assign(m->view());
  }

  ServerSecrets s;
  s.index = index;
  s.record_index = record->ServerIndex != 0 ? record->ServerIndex : index;
  s.fingerprint = !record->Fingerprint.empty() ? record->Fingerprint : record->ServerID;
  s.mnemonic_words = identity::SplitWords(record->MasterMnemonic);
  s.source = source;
  if (s.mnemonic_words.empty())
    return Fail(nurv::Sprintf("the persisted identity of index %07d holds no master mnemonic", index));
  if (record->Pepper.size() != 32)
    return Fail(nurv::Sprintf("the persisted identity of index %07d has no valid knock pepper", index));
  s.pepper = crypto::SecureBytes(std::span<const uint8_t>(record->Pepper));
  // The server's keys grow from the mnemonic and the index, as at its first start (and every later start
  // checks its record against them), so the public halves come from there too.
  auto server_keys = identity::deriveServerKeysFromMnemonic(s.mnemonic_words, index);
  if (!server_keys) return Wrap("failed to derive the server keys", server_keys.error());
  s.ed25519_public = server_keys->Ed25519Public;
  s.dilithium5_public = server_keys->DilithiumPublic;
  return s;
}

Result<client::Credentials> DeriveCredentials(const ServerSecrets& server, int user_index) {
  if (user_index < client::kMinUserIndex || user_index > client::kMaxUserIndex)
    return Fail("user index must be between 1 and 999");
  auto id = identity::DeriveIdentityFromMnemonic(server.mnemonic_words, user_index);
  if (!id) return Wrap("failed to derive user identity", id.error());
  auto words = identity::DeriveKnockWords(server.mnemonic_words, server.index, user_index);
  if (!words) return Wrap("failed to derive knock words", words.error());
  auto keys = identity::DeriveSessionKeys(server.mnemonic_words, server.record_index, user_index);
  if (!keys) {
    for (auto& w : *words) crypto::Wipe(w);
    return Wrap("failed to derive session keys", keys.error());
  }
  client::Credentials c;
  c.server_index = server.index;
  c.fingerprint = server.fingerprint;
  c.server_ed25519_public = server.ed25519_public;
  c.server_dilithium5_public = server.dilithium5_public;
  c.username = id->UserIdentity;
  c.user_index = user_index;
  c.knock_proofs = identity::KnockProofs(server.pepper.span(), *words);
  // The fresh-knock keys, never the pepper or the words: the file gives its holder this user's knocks
  // and nothing of the server's or of other users.
  for (const auto& w : *words) {
    identity::FreshKnockKey key = identity::DeriveFreshKnockKey(server.pepper.span(), w);
    c.knock_keys.push_back(HexEncode(key));
    crypto::Wipe(key);
  }
  for (auto& w : *words) crypto::Wipe(w);
  c.client_to_server_key = std::move(keys->client_to_server);
  c.server_to_client_key = std::move(keys->server_to_client);
  if (auto st = client::ValidateCredentials(c); !st)
    return Wrap("derived credentials are unusable", st.error());
  return c;
}

}  // namespace nurv::keys
