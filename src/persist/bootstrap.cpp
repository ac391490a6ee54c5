/*
 * Turns a server's identity record into JSON text and back, and moves that text to and from disk.
 * Saving encodes the record, sets any file already at the path aside and then writes the new one.
 * The two loaders share one parser but differ in strictness: one repairs the file mode and treats
 * a missing file as no record, the other hands errors straight back and skips the TPM keys.
 * Buffers that carry secrets are wiped on the way out of each step, on failure as well as on
 * success.
 */
#include "persist/bootstrap.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "persist/keep_aside.h"
#include "persist/wipe.h"

namespace nurv::persist {
namespace {

// Empty bytes become null rather than an empty string, so an absent key is visible as such in the
// file.
json::Value bytesOrNull(const Bytes& b) {
  if (b.empty()) return nullptr;
  return Base64Encode(b);
}

// Wipes every string of a parsed document when it goes out of scope.
struct DocWipe {
  json::Doc& doc;
  ~DocWipe() { wipeStrings(doc); }
};

Status readTPMKeys(const json::ObjectReader& r, std::vector<tpm::TPMKey>& out) {
  const json::Doc* v = r.Find("tpm_keys");
  if (!v) return Ok();
  if (!v->is_array()) return Fail(r.TypeError("tpm_keys", *v, "[]TPMKey"));
  // Collected in a local list and moved to out at the end, so a bad element leaves out unchanged.
  std::vector<tpm::TPMKey> keys;
  for (const auto& e : *v) {
    if (e.is_null()) {
      // A null element becomes a default key, which keeps the later keys at their positions.
      keys.emplace_back();
      continue;
    }
    if (!e.is_object()) return Fail(r.TypeError("tpm_keys", e, "TPMKey"));
    auto key = tpm::tpmKeyFromJson(e, r.where() + ".tpm_keys");
    if (!key) return Fail(key.error());
    keys.push_back(std::move(*key));
  }
  out = std::move(keys);
  return Ok();
}

}  // namespace

// Runs for every copy of a record, temporaries and early error returns included, so callers need
// no cleanup of their own for these fields.
BootstrapData::~BootstrapData() {
  wipe(DilithiumPrivate);
  wipe(Ed25519Private);
  wipe(Pepper);
  wipe(MasterMnemonic);
}

// The index is padded with zeros to seven digits: 1000 gives "bootstrap_0001000.json".
std::string bootstrapFileName(int serverIndex) { return fmt::format("bootstrap_{:07d}.json", serverIndex); }

std::string encodeBootstrapData(const BootstrapData& d) {
  json::Value v = json::Value::object();
  v["server_id"] = d.ServerID;
  v["server_index"] = d.ServerIndex;
  v["bootstrap_token"] = d.BootstrapToken;
  v["kvr42_addr"] = d.KVR42Addr;
  v["kvr42_use_https"] = d.KVR42UseHTTPS;
  v["fingerprint"] = d.Fingerprint;
  v["device_name"] = d.DeviceName;
  v["dilithium_public"] = bytesOrNull(d.DilithiumPublic);
  v["dilithium_private"] = bytesOrNull(d.DilithiumPrivate);
  v["ed25519_public"] = bytesOrNull(d.Ed25519Public);
  v["ed25519_private"] = bytesOrNull(d.Ed25519Private);
  v["pepper"] = bytesOrNull(d.Pepper);
  if (!d.MasterMnemonic.empty()) v["master_mnemonic"] = d.MasterMnemonic;
  v["kvr42_token"] = d.KVR42Token;
  v["created_at"] = d.CreatedAt;
  v["expires_at"] = d.ExpiresAt;
  if (!d.TPMKeys.empty()) {
    json::Value keys = json::Value::array();
    for (const auto& k : d.TPMKeys) keys.push_back(tpm::tpmKeyToJson(k));
    v["tpm_keys"] = std::move(keys);
  }
  std::string text = json::WriteIndented(v);
  // The JSON tree holds its own copies of the secrets; the returned text is a further one, left to
  // the caller.
  wipeStrings(v);
  return text;
}

Result<BootstrapData> parseBootstrapData(std::string_view text, bool withTPMKeys) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  // Set up before the checks below, so that every return from here on wipes the parsed strings.
  DocWipe doc_wipe{*doc};
  BootstrapData d;
  if (doc->is_null()) return d;  // "null" decodes to the empty record
  if (!doc->is_object())
    return Fail("json: cannot unmarshal " + json::TypeName(*doc) + " into value of type BootstrapData");

  json::ObjectReader r(*doc, "BootstrapData");
  // The list is evaluated from top to bottom and in full before any result is checked. With
  // several bad members, the error returned is that of the first one in this order, not the first
  // in the text.
  Status steps[] = {
      r.Get("server_id", d.ServerID),
      r.Get("server_index", d.ServerIndex),
      r.Get("bootstrap_token", d.BootstrapToken),
      r.Get("kvr42_addr", d.KVR42Addr),
      r.Get("kvr42_use_https", d.KVR42UseHTTPS),
      r.Get("fingerprint", d.Fingerprint),
      r.Get("device_name", d.DeviceName),
      r.GetBytes("dilithium_public", d.DilithiumPublic),
      r.GetBytes("dilithium_private", d.DilithiumPrivate),
      r.GetBytes("ed25519_public", d.Ed25519Public),
      r.GetBytes("ed25519_private", d.Ed25519Private),
      r.GetBytes("pepper", d.Pepper),
      r.Get("master_mnemonic", d.MasterMnemonic),
      r.Get("kvr42_token", d.KVR42Token),
      r.Get("created_at", d.CreatedAt),
      r.Get("expires_at", d.ExpiresAt),
      withTPMKeys ? readTPMKeys(r, d.TPMKeys) : Ok(),
  };
  for (auto& s : steps) {
    if (!s) return Fail(s.error());
  }
  return d;
}

Status saveBootstrapData(const std::string& path, const BootstrapData& record) {
  if (auto s = file::MakeDirs(file::Dir(path), 0700); !s)
    return Wrap("failed to create config directory", s.error());
  std::string text = encodeBootstrapData(record);
  WipeOnExit text_wipe(text);

  // Whatever sits at path now may be the only copy of an identity that failed to load: keep it.
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link at path counts as something to
  // keep.
  if (::lstat(path.c_str(), &st) == 0) {
    // Must come before the write, which replaces path; if the old file cannot be kept, nothing is
    // written.
    auto kept = keepCopy(path);
    if (!kept) return Wrap("failed to write bootstrap data", kept.error());
    log::Printf("⚠️ Kept previous bootstrap file as %s", *kept);
  }
  if (auto s = file::WriteAtomic(path, text, 0600); !s)
    return Wrap("failed to write bootstrap data", s.error());
  log::Printf("✅ Saved bootstrap data to %s", path);
  return Ok();
}

Result<std::optional<BootstrapData>> loadBootstrapData(const std::string& path) {
  auto text = file::Read(path);
  if (!text) {
    // Only a missing file means "no record"; other read errors are reported, so that an unreadable
    // identity is not mistaken for a first start.
    if (text.error().Is(ErrorKind::kNotFound)) return std::optional<BootstrapData>();
    return Wrap("failed to read bootstrap data", text.error());
  }
  WipeOnExit text_wipe(*text);
  // Only the nine permission bits count: a file with mode 0644 is logged as 644 and changed. A
  // failed repair is logged too, but does not stop the load.
  if (auto mode = file::Mode(path); mode && (*mode & 0777) != 0600) {
    log::Printf("⚠️ Fixing bootstrap permissions from %o to 0600", static_cast<unsigned>(*mode & 0777));
    if (auto s = file::Chmod(path, 0600); !s)
      log::Printf("⚠️ Failed to fix permissions: %s", s.error().Message());
  }
  auto d = parseBootstrapData(*text, true);
  if (!d) return Wrap("failed to parse bootstrap data", d.error());
  return std::optional<BootstrapData>(std::move(*d));
}

Result<BootstrapData> loadBootstrapFile(const std::string& path) {
  auto text = file::Read(path);
  if (!text) return Fail(text.error());
  WipeOnExit text_wipe(*text);
  return parseBootstrapData(*text, false);
}

}  // namespace nurv::persist
