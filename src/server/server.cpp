// Stateless initialisation: the identity comes from hidden shares, the bootstrap file or, on a first
// start, a fresh derivation from the master secret; then the verifier, the registry and the listeners.
#include "server/server.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "crypto/random.h"
#include "identity/identity.h"
#include "identity/mnemonic.h"
#include "identity/orvi_identity.h"
#include "identity/server_keys.h"
#include "identity/session_keys.h"
#include "identity/words.h"
#include "channel/key_agreement.h"
#include "persist/bootstrap.h"
#include "persist/share_store.h"
#include "persist/stored_identity.h"
#include "persist/tpm/master_mnemonic.h"
#include "persist/wipe.h"
#include "server/session_account.h"
#include "server/shells.h"

namespace nurv::server {
namespace {

// Creation plus 90 calendar days, counted in local time.
int64_t NinetyDaysLater(std::time_t created) {
  // localtime_r fills a tm owned by this call, where std::localtime would return storage shared by
  // the whole process.
  std::tm tm{};
  localtime_r(&created, &tm);
  // The day of the month may run past the month's end, because mktime normalises it. A start on 20
  // January of a common year gives day 110; taking off 31, 28 and 31 days leaves 20 April, at the
  // same time of day.
  tm.tm_mday += 90;
  // A negative value makes mktime work out whether summer time applies on the resulting date. With
  // the flag kept from the creation date, a clock change within the 90 days would shift the result
  // by an hour.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

// First start: derive everything from the master secret and persist it (TPM or hidden shares).
Result<persist::BootstrapData> firstStart(const ServerOptions& o) {
  // This is the hard limit. A secret that passes it but is still short by IsShortSecret gets only
  // the warning below, and the start goes on.
  if (o.master_secret.size() < 8) return Fail("master secret must be at least 8 characters");
  if (identity::IsShortSecret(o.master_secret)) {
    log::Printf(
        "⚠️  WEAK MASTER SECRET: it is shorter than %d characters. Every key of this server grows from it, "
        "and one knock (or the public fingerprint) lets anyone test guesses of it offline; one right guess "
        "gives every user's keys and the server's. Use a generated one: nurv-server -generate-secret FILE, "
        "then start with -secret-file FILE.",
        static_cast<int>(identity::kRecommendedSecretChars));
  }
  log::Printf("🔐 First run - generating new server identity for index %07d...", o.server_index);
  auto mnemonic = identity::DeriveBaseIdentityMnemonic(o.master_secret, o.passphrase);
  if (!mnemonic) return Wrap("failed to derive mnemonic", mnemonic.error());
  // The guard is set up before the next step that can fail, so the derived words are wiped on the
  // error returns below as well as on success.
  persist::WipeOnExit mnemonic_wipe(*mnemonic);
  auto locked = identity::LockMnemonic(*mnemonic);  // the words joined by single blanks
  if (!locked) return Wrap("failed to lock mnemonic", locked.error());
  // The view points into the locked region, so locked has to stay alive for as long as words is
  // used; both last until the function returns.
  const std::string_view words = (*locked)->view();
  // The count is checked before anything is derived, so a mnemonic of any other length yields no
  // keys and no record.
  if (size_t n = identity::CountWords(words); n != 9)
    return Fail(fmt::format("invalid mnemonic length: {}", n));
  // Identity, key pairs and pepper all come from the same words and the same index. That lets a
  // later start derive them again and compare them with the record, as checkRecordMatchesMnemonic
  // does.
  auto id = identity::DeriveIdentityFromMnemonic(words, o.server_index);
  if (!id) return Wrap("failed to derive server identity", id.error());
  auto keys = identity::deriveServerKeysFromMnemonic(words, o.server_index);
  if (!keys) return Wrap("failed to derive server keys", keys.error());
  auto pepper = identity::deriveServerPepper(words, o.server_index);
  if (!pepper) return Wrap("failed to derive pepper", pepper.error());

  // The token is random, unlike the keys. A second first start with the same secret, passphrase
  // and index gives the same identity but another token.
  std::string token = generateBootstrapToken();
  std::time_t now = std::time(nullptr);
  persist::BootstrapData rec;
  // The server ID and the fingerprint are one value kept in two fields; a change to one assignment
  // has to be made to the other.
  rec.ServerID = id->Fingerprint;
  rec.ServerIndex = o.server_index;
  rec.BootstrapToken = token;
  rec.KVR42Addr = o.kvr42_addr;
  rec.KVR42UseHTTPS = o.kvr42_https;
  rec.Fingerprint = id->Fingerprint;
  rec.DeviceName = id->UserIdentity;
  rec.DilithiumPublic = Bytes(keys->DilithiumPublic.begin(), keys->DilithiumPublic.end());
  rec.DilithiumPrivate = Bytes(keys->DilithiumPrivate.begin(), keys->DilithiumPrivate.end());
  rec.Ed25519Public = Bytes(keys->Ed25519Public.begin(), keys->Ed25519Public.end());
  rec.Ed25519Private = Bytes(keys->Ed25519Private.begin(), keys->Ed25519Private.end());
  rec.Pepper = Bytes(pepper->begin(), pepper->end());
  // This is a copy, so the wipe of the derived string at the end of the function leaves the
  // record's mnemonic intact for the caller.
  rec.MasterMnemonic = *mnemonic;
  rec.KVR42Token = token;
  rec.CreatedAt = static_cast<int64_t>(now);
  // Both times come from the one clock reading above, so the validity period starts exactly at the
  // creation time.
  rec.ExpiresAt = NinetyDaysLater(now);

  // It stays false when the settings cannot be loaded, so that case takes the same path as a
  // disabled TPM and the mnemonic goes to the hidden shares.
  bool tpm_enabled = false;
  auto cfg = persist::tpm::LoadConfig(file::Join(o.config_dir, "settings.json"));
  if (!cfg) {
    log::Printf("⚠️ Warning: Failed to load TPM config: %s", cfg.error().Message());
  } else {
    tpm_enabled = cfg->Enabled;
  }

  if (tpm_enabled) {
    log::Line("🔐 TPM enabled in settings, sealing master mnemonic to TPM...");
    // Sealing comes before saving: if it fails, the start ends with no bootstrap file written, and
    // there is no fallback to the shares.
    auto sealed = persist::tpm::SealMasterMnemonic(*cfg, rec.MasterMnemonic);
    if (!sealed) return Fail(sealed.error());
    rec.TPMKeys.push_back(std::move(*sealed));
    std::string kept = std::move(rec.MasterMnemonic);  // the running server keeps the derived one
    // A moved-from string may still hold anything, so this clear is what guarantees that the
    // record is saved without the mnemonic. The sealed blob in TPMKeys is then the way back to it.
    rec.MasterMnemonic.clear();
    std::string path = file::Join(o.config_dir, persist::bootstrapFileName(o.server_index));
    auto saved = persist::saveBootstrapData(path, rec);
    // The mnemonic is put back for the caller, which needs it to fill the server's locked copy.
    rec.MasterMnemonic = std::move(kept);
    if (!saved) return Wrap("failed to save bootstrap data", saved.error());
    log::Printf("✅ Generated and saved TPM-sealed server identity to %s", path);
  } else {
    log::Line("🔐 No TPM enabled, using Shamir secret sharing for master mnemonic");
    // A copy rather than a move, because the share store still has to find the mnemonic in the
    // record in order to split it.
    std::string kept = rec.MasterMnemonic;  // the share store empties the record's copy
    if (auto st = persist::saveBootstrapWithShamir(
            persist::shamir::Manager(o.config_dir, o.server_index, 9, 5), rec);
        !st)
      return Wrap("failed to save Shamir shares", st.error());
    rec.MasterMnemonic = std::move(kept);
    log::Printf("✅ Successfully saved master mnemonic as %d hidden shares", 9);
  }
  log::Printf("   Server ID: %s", rec.ServerID);
  log::Printf("   Fingerprint: %s", rec.Fingerprint);
  log::Printf("   Device Name: %s", rec.DeviceName);
  // On either path the returned record carries the plain mnemonic again; startStatelessServer
  // locks it and then wipes this copy.
  return rec;
}

// A record and the mnemonic it is used with must belong together: a damaged share or an edited record
// would otherwise give a server whose every knock fails with nothing said. Whatever the record holds is
// compared with what the mnemonic derives for the server index.
Status checkRecordMatchesMnemonic(const persist::BootstrapData& rec, int server_index,
                                  const std::string& source) {
  std::vector<std::string> words = identity::SplitWords(rec.MasterMnemonic);
  // The split words are separate copies in ordinary memory. The guard is declared after the
  // vector, so it is destroyed first and wipes the strings while they still exist, whichever
  // return is taken.
  struct WordsWipe {
    std::vector<std::string>& w;
    ~WordsWipe() {
      for (auto& x : w) crypto::Wipe(x);
    }
  } words_wipe{words};
  // Mismatches are collected rather than returned at the first one, so the error names them all.
  // Only field names and the two indexes go in, no key bytes, because the text ends up in an error
  // message.
  std::vector<std::string> differ;
  if (rec.ServerIndex != server_index)
    differ.push_back(fmt::format("server index {} (started as {})", rec.ServerIndex, server_index));
  // Derivation uses the index the server was started with, not the one in the record.
  auto id = identity::DeriveIdentityFromMnemonic(words, server_index);
  auto keys = identity::deriveServerKeysFromMnemonic(words, server_index);
  if (!id || !keys) return Fail("the master mnemonic does not derive an identity (damaged shares?)");
  // An empty field in the record counts as a match, so a record that lacks a key is not refused
  // for it. Otherwise the lengths must agree too: the four-iterator form of std::equal returns
  // false for 31 bytes against 32 and does not read past the shorter one.
  auto same = [](const Bytes& have, std::span<const uint8_t> want) {
    return have.empty() || std::equal(have.begin(), have.end(), want.begin(), want.end());
  };
  if (!rec.Fingerprint.empty() && rec.Fingerprint != id->Fingerprint) differ.push_back("fingerprint");
  if (!same(rec.DilithiumPublic, keys->DilithiumPublic)) differ.push_back("Dilithium public key");
  if (!same(rec.Ed25519Public, keys->Ed25519Public)) differ.push_back("Ed25519 public key");
  if (!same(rec.DilithiumPrivate, keys->DilithiumPrivate.span())) differ.push_back("Dilithium private key");
  if (!same(rec.Ed25519Private, keys->Ed25519Private.span())) differ.push_back("Ed25519 private key");
  // The pepper is derived only when the record has one to compare; a record without it skips this
  // derivation and its possible failure.
  if (!rec.Pepper.empty()) {
    auto pepper = identity::deriveServerPepper(words, server_index);
    if (!pepper) return Wrap("failed to derive pepper", pepper.error());
    if (!same(rec.Pepper, pepper->span())) differ.push_back("knock pepper");
  }
  if (differ.empty()) return Ok();
  std::string list;
  // The separator goes in front of every entry but the first, giving for example "fingerprint,
  // knock pepper".
  for (const auto& d : differ) list += (list.empty() ? "" : ", ") + d;
  return Fail(
      fmt::format("the identity record {} does not match its master mnemonic ({} differ); refusing "
                  "to start with a different identity: restore the record or the damaged share "
                  "files from a backup",
                  source, list));
}

// The persisted identity of the server index: rebuilt from the hidden shares, else read from the
// bootstrap file, else made afresh (first start); a TPM-sealed mnemonic is unsealed and checked.
Result<persist::BootstrapData> loadOrCreateRecord(const ServerOptions& o) {
  persist::StoredIdentity stored = persist::FindStoredIdentity(o.config_dir, o.server_index);
  // These are references into stored, so the unsealed mnemonic or a fresh record assigned below
  // lands in stored, which must outlive them.
  std::optional<persist::BootstrapData>& record = stored.record;
  const std::string& record_source = stored.record_path;
  if (stored.from_shares) {
    log::Printf("✅ Reconstructed identity from hidden Shamir shares for index %07d", o.server_index);
  } else if (stored.file_problem) {
    log::Printf("ℹ️ No existing bootstrap found for index %07d", o.server_index);
    // Say why, without the reader's own text: a parse error can quote a piece of the file, and the file
    // holds private keys.
    log::Printf("⚠️ %s exists but cannot be read or parsed; it is treated as absent", record_source);
  }

  if (record) {
    log::Line("✅ Loaded existing server identity from bootstrap");
    log::Printf("   Server ID: %s", record->ServerID);
    log::Printf("   Fingerprint: %s", record->Fingerprint);
    log::Printf("   Device Name: %s", record->DeviceName);
    // firstStart saves a sealed record without its mnemonic, so it has to be unsealed before the
    // check below can run. A failed unseal ends the start; a new identity is made only when no
    // record was found.
    if (!record->TPMKeys.empty()) {
      auto m = persist::tpm::UnsealMasterMnemonic(record->TPMKeys, o.config_dir);
      if (!m) return Fail(m.error());
      // This places the words in ordinary memory for the comparison and the hand-over;
      // startStatelessServer wipes them once they are locked.
      record->MasterMnemonic.assign(m->view());
    }
    // The check comes after the unsealing so that sealed and plainly stored mnemonics are both
    // compared. A record from firstStart is not checked, having just been derived from the same
    // words.
    if (!record->MasterMnemonic.empty()) {
      if (auto st = checkRecordMatchesMnemonic(*record, o.server_index, record_source); !st)
        return Fail(st.error());
    }
  } else {
    auto fresh = firstStart(o);
    if (!fresh) return Fail(fresh.error());
    record = std::move(*fresh);
  }

  // record is a reference, so without std::move the return would copy the private keys and the
  // mnemonic.
  return std::move(*record);
}

// The server identity of a record, its private keys moved into secure memory.
Result<std::unique_ptr<identity::ServerIdentity>> makeServerIdentity(persist::BootstrapData& record) {
  auto ident = std::make_unique<identity::ServerIdentity>();
  ident->DilithiumPublicKey = record.DilithiumPublic;
  ident->Ed25519PublicKey = record.Ed25519Public;
  ident->Fingerprint = record.Fingerprint;
  ident->CreatedAt = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(record.CreatedAt));
  ident->ExpiresAt = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(record.ExpiresAt));
  ident->Version = 1;
  // An empty key becomes nullopt, so the setters can tell a missing key from one that is present.
  // The span refers to the record's own bytes and is valid only while the record is left alone.
  auto present = [](Bytes& b) -> std::optional<std::span<uint8_t>> {
    if (b.empty()) return std::nullopt;
    return std::span<uint8_t>(b);
  };
  if (auto st = ident->setDilithiumPrivateKey(present(record.DilithiumPrivate)); !st)
    return Wrap("failed to store Dilithium key", st.error());
  if (auto st = ident->setEd25519PrivateKey(present(record.Ed25519Private)); !st)
    return Wrap("failed to store Ed25519 key", st.error());

  return ident;
}

}  // namespace

std::string generateBootstrapToken() {
  Bytes b(32);
  if (!crypto::RandomFill(b)) std::abort();  // no random source: nothing secure can be made
  return HexEncode(b);
}

Result<std::unique_ptr<Server>> New(ServerOptions options) {
  // This catches an index that was not given, whose default is 0. The range is checked in the next
  // function: 0 fails here, 500 fails there.
  if (options.server_index <= 0) return Fail("server index required for stateless mode");
  return startStatelessServer(std::move(options));
}

Result<std::unique_ptr<Server>> startStatelessServer(ServerOptions o) {
  if (o.server_index < 1000 || o.server_index > 9999999)
    return Fail("server index must be between 1000 and 9999999");
  // The word lists are loaded before loadOrCreateRecord, which splits, counts and derives from
  // mnemonic words; a failure here ends the start before anything is persisted.
  if (auto st = identity::EnsureWordlistLoaded(); !st)
    return Wrap("failed to load KVR-42 wordlists", st.error());

  auto loaded = loadOrCreateRecord(o);
  if (!loaded) return Fail(loaded.error());
  std::optional<persist::BootstrapData> record = std::move(*loaded);

  // The constructor is private and open to this friend function, which std::make_unique is not.
  // From here on an error return destroys the partly built server through its destructor.
  std::unique_ptr<Server> s(new Server());
  auto ident = makeServerIdentity(*record);
  if (!ident) return Fail(ident.error());

  auto pepper = std::make_shared<access::KnockPepper>();
  if (auto st = pepper->SetSecret(record->Pepper); !st) return Wrap("failed to set pepper", st.error());

  s->settings_ = o.settings;
  s->audit_ = o.audit;
  s->identity_ = std::move(*ident);
  s->pepper_ = pepper;
  s->rate_limiter_ = std::make_unique<Limiter>(s->timers_);
  // This equals o.server_index for a fresh record and for one whose mnemonic has been checked; the
  // knock verifier below is given o.server_index.
  s->server_index_ = record->ServerIndex;
  auto mnemonic = identity::LockMnemonic(record->MasterMnemonic);
  // The wipe comes before the result is tested, so the plain copy is gone even when locking
  // failed.
  crypto::Wipe(record->MasterMnemonic);
  if (!mnemonic) return Wrap("failed to lock mnemonic", mnemonic.error());
  s->mnemonic_ = std::move(*mnemonic);
  s->auto_approve_ = o.auto_approve;
  s->canary_interval_ = o.canary_interval;
  // This needs settings_ and audit_, which it dereferences for the services it builds, so it has
  // to follow their assignment above.
  s->startShellPort(o);

  access::KnockerOptions knock_options;
  knock_options.timers = &s->timers_;
  // Every client that can agree keys sends fresh knocks.
  knock_options.require_fresh_knocks = o.require_key_agreement;
  // The server is passed as its own verifier's UserPreparer, so a knock can reach PrepareUser. The
  // conversion to a private base compiles because this function is a friend.
  knock_options.prepare_user = s.get();
  s->knocker_ =
      access::PortKnocker::NewInMemory(*s->settings_, s->mnemonic_, o.server_index, std::move(knock_options));
  s->knocker_->SetPepper(pepper);
  // The services take the verifier by dereferencing knocker_, and the handler takes the services,
  // so the three are made in this order.
  s->knock_port_ = std::make_unique<KnockPortServices>(KnockPortServices{
      .knocker = *s->knocker_,
      .authorizations = s->authorizations_,
      .audit = *s->audit_,
      .sessions = s->sessions_,
      .options = {},
  });
  s->knock_handler_ = std::make_unique<KnockPortHandler>(*s->knock_port_);

  s->startCanaryVerification();

  // The ports are bound before the first record: a server that cannot have them writes nothing.
  if (auto st = s->bindPorts(); !st) return Wrap("failed to start knock server", st.error());
  s->audit_->LogServerInit(s->server_index_, s->identity_->Fingerprint);
  // Set right after the audit record, so a failure in the steps below still gets its
  // SERVER_SHUTDOWN, while a failed bind writes neither.
  s->announced_ = true;

  log::Printf("📡 Starting NURV Server on knock port %s", s->settings_->server.knock_port);
  log::Printf("🔓 SSH port %s is ALWAYS OPEN - access controlled by user index",
              s->settings_->server.ssh_port);
  log::Printf("🔐 Server fingerprint: %s", s->identity_->Fingerprint);
  log::Printf("🆔 Server index: %07d", s->server_index_);
  log::Line("📊 STATELESS MODE: Users derived on-demand from server mnemonic");
  if (const std::string notice = IdentityNotice(::geteuid()); !notice.empty()) log::Line(notice);

  if (auto st = s->startKnockServer(); !st) return Wrap("failed to start knock server", st.error());
  s->startSessionCleaner();
  return s;
}

void Server::startShellPort(const ServerOptions& o) {
  // The banners and help, read once for every session to come (and written with their defaults when
  // missing), before any session takes on an account.
  RegisterShells(shells_, config::Catalogues::Open(o.banner_file, settings_->wuzo.help_file));
  const int64_t per_address = settings_->rate_limiting.max_preauth_connections_per_address;
  // A positive setting is used as it is, 0 stands for the built-in default, and a negative one is
  // passed on as 0. The negative case is separate because casting -1 to size_t would give the
  // largest possible bound.
  preauth_slots_ = std::make_unique<AddressSlots>(per_address > 0    ? static_cast<size_t>(per_address)
                                                  : per_address == 0 ? kDefaultPreauthConnectionsPerAddress
                                                                     : 0);
  // The server hands itself over twice, as the source of user keys and as the signer; both are
  // private bases, reachable here because this is a member function.
  shell_port_ = std::make_unique<ShellPortServices>(ShellPortServices{
      .settings = *settings_,
      .audit = *audit_,
      .authorizations = authorizations_,
      .sessions = sessions_,
      .shells = shells_,
      .timers = timers_,
      .negotiation_timeout = o.negotiation_timeout,
      .require_key_agreement = o.require_key_agreement,
      .key_agreement_timeout = o.key_agreement_timeout,
      .handshake_timeout = o.handshake_timeout,
      .write_timeout = o.stream_write_timeout,
      .users = *this,
      .signer = *this,
      .server_uid = ::geteuid(),
  });
  shell_handler_ = std::make_unique<ShellPortHandler>(*shell_port_);
}

Result<Bytes> Server::SignKeyAgreement(std::span<const uint8_t> message) const {
  const auto ed25519 = identity_->ed25519PrivateKey();
  const auto dilithium = identity_->dilithiumPrivateKey();
  if (!ed25519 || !dilithium) return Fail("the server's private keys are not available");
  // The result starts as a failure, so a callback that does not run cannot be taken for a
  // signature.
  Result<Bytes> signatures = Fail("the server's private keys are not available");
  Status inner = Ok();
  // The calls are nested because signing needs both private keys readable at the same moment. The
  // outer callback returns nothing, so the inner status leaves through a captured variable.
  Status outer = ed25519->WithData([&](std::span<const uint8_t> ed25519_key) {
    inner = dilithium->WithData([&](std::span<const uint8_t> dilithium_key) {
      signatures = channel::SignServerMessage(ed25519_key, dilithium_key, message);
    });
  });
  // The outer status is tested first: when the outer call fails, inner may still hold its initial
  // Ok. An error from the signing itself is carried in signatures.
  if (!outer) return Fail(outer.error());
  if (!inner) return Fail(inner.error());
  return signatures;
}

Result<std::string> Server::Username(int user_index) {
  // The one locked copy of the mnemonic, shared by every connection.
  const std::string_view mnemonic = Mnemonic();
  if (mnemonic.empty()) return Fail("server mnemonic not available");
  // The same derivation as the server's own identity, with the user index in place of the server
  // index; the field returned here is the one a first start stores as the device name.
  auto id = identity::DeriveIdentityFromMnemonic(mnemonic, user_index);
  if (!id) return Wrap("failed to derive identity", id.error());
  return id->UserIdentity;
}

void Server::PrepareUser(int user_index) {
  // Knocks that fail their proofs may claim too; the cost is bounded all the same: one derivation per
  // allowed user index for the life of the process, and no more than kMaxKeyPrefetches at a time (a
  // knock beyond that leaves the derivation to its connection).
  if (key_prefetches_.fetch_add(1) >= kMaxKeyPrefetches) {
    key_prefetches_.fetch_sub(1);
    return;
  }
  // Claiming comes after the slot is secured. In the other order, a knock turned away for lack of
  // a slot would already have used up the user's claim without deriving anything.
  if (!key_cache_.Claim(user_index)) {
    key_prefetches_.fetch_sub(1);
    return;
  }
  auto started = tasks_.Spawn([this, user_index](std::stop_token) {
    // Keys is called for its effect on key_cache_; the returned copy is dropped, and the
    // connection that follows asks again.
    if (auto keys = Keys(user_index); !keys)
      log::Printf("⚠️  Deriving the session keys of user index %d at knock time failed: %s", user_index,
                  keys.error().Message());
    key_prefetches_.fetch_sub(1);
  });
  // A task that did not start cannot run the decrement in its body, so the slot is given back
  // here. Each path through this function must release it exactly once, or later knocks would find
  // the limit reached.
  if (!started) key_prefetches_.fetch_sub(1);  // the connection derives them itself
}

Result<SessionKeys> Server::Keys(int user_index) {
  const std::string_view mnemonic = Mnemonic();
  if (mnemonic.empty()) return Fail("server mnemonic not available");
  // The derivation is handed to the cache as a function, to be run when the keys are needed. It
  // captures locals by reference, so it must not be kept beyond the call to Get.
  auto derive = [&]() -> Result<crypto::SecureBytes> {
    auto keys = identity::DeriveSessionKeys(mnemonic, server_index_, user_index);
    if (!keys) return Fail(keys.error());
    // Both directions are stored as one cache entry, client to server first.
    crypto::SecureBytes both(keys->client_to_server.span());
    both.append(keys->server_to_client.span());
    return both;
  };
  auto key = key_cache_.Get(user_index, derive);
  if (!key) return Fail(key.error());
  log::Printf("[KEYS] Derived session keys for user index %d", user_index);
  SessionKeys out;
  // The split mirrors the order in derive: bytes 0 to 31 are client to server, bytes 32 to 63
  // server to client. Changing the order or a key length in one place only would mix up the
  // directions.
  out.client_to_server = crypto::SecureBytes(key->span().subspan(0, 32));
  out.server_to_client = crypto::SecureBytes(key->span().subspan(32, 32));
  return out;
}

}  // namespace nurv::server
