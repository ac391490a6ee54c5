/*
 * Turns a server's identity record into JSON text and back, and keeps that text in a file readable
 * by its owner alone. Saving encodes the record, sets any existing file aside, then writes the new
 * one. Both loaders go through the same parser but differ in how they treat a missing file, the
 * file mode and the TPM keys.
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

// Members the record reader must not look at are taken out of the parsed document first.
void eraseMember(json::Doc& doc, std::string_view key) {
  if (!doc.is_object()) return;
  // No early exit after a match: keys compare without regard to case, so "tpm_keys" and "TPM_KEYS"
  // can both be present and both must go.
  for (auto it = doc.begin(); it != doc.end();) {
    if (json::EqualFold(it.key(), key)) {
      json::WipeStrings(it.value());
      it = doc.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

BootstrapData::~BootstrapData() {
  wipe(DilithiumPrivate);
  wipe(Ed25519Private);
  wipe(Pepper);
  wipe(MasterMnemonic);
}

std::string bootstrapFileName(int serverIndex) { return fmt::format("bootstrap_{:07d}.json", serverIndex); }

std::string encodeBootstrapData(const BootstrapData& d) { return json::Encode(d); }

Result<BootstrapData> parseBootstrapData(std::string_view text, bool withTPMKeys) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  // Done before decoding, so a malformed "tpm_keys" member cannot make this kind of load fail.
  if (!withTPMKeys) eraseMember(*doc, "tpm_keys");
  BootstrapData d;
  if (auto st = json::DecodeDoc(*doc, "BootstrapData", d); !st) return Fail(st.error());
  return d;
}

Status saveBootstrapData(const std::string& path, const BootstrapData& record) {
  if (auto s = file::MakeDirs(file::Dir(path), 0700); !s)
    return Wrap("failed to create config directory", s.error());
  std::string text = encodeBootstrapData(record);
  WipeOnExit text_wipe(text);

  // Whatever sits at path now may be the only copy of an identity that failed to load: keep it.
  struct stat st {};
  // lstat does not follow symbolic links, so even a dangling link at path counts as something to
  // keep.
  if (::lstat(path.c_str(), &st) == 0) {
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
    // A missing file is success with an empty optional; other read errors are failures.
    if (text.error().Is(ErrorKind::kNotFound)) return std::optional<BootstrapData>();
    return Wrap("failed to read bootstrap data", text.error());
  }
  WipeOnExit text_wipe(*text);
  // Only the permission bits count: 0100644 masks to 0644 and is repaired. A failed repair is
  // logged and loading goes on.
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
