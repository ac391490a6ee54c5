#include "client/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/unique_fd.h"

namespace nurv::client {
namespace {

// 1 MiB, compared with the size reported by fstat and again while reading.
constexpr size_t kMaxFileSize = 1 << 20;

// True for an empty string, so callers have to test the length themselves. Uppercase digits are
// refused.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status ValidateServerKeys(const Credentials& creds) {
  if (creds.server_ed25519_public.has_value() != creds.server_dilithium5_public.has_value())
    return Fail("server_ed25519_public and server_dilithium5_public must be given together");
  if (creds.server_ed25519_public && creds.server_ed25519_public->size() != kServerEd25519PublicSize)
    return Fail("server_ed25519_public must be 32 bytes, got " +
                std::to_string(creds.server_ed25519_public->size()));
  if (creds.server_dilithium5_public &&
      creds.server_dilithium5_public->size() != kServerDilithium5PublicSize)
    return Fail("server_dilithium5_public must be 2592 bytes, got " +
                std::to_string(creds.server_dilithium5_public->size()));
  return Ok();
}

}  // namespace

Credentials::~Credentials() {
  for (auto& p : knock_proofs) crypto::Wipe(p);
  for (auto& k : knock_keys) crypto::Wipe(k);
}

Status ValidateCredentials(const Credentials& creds) {
  if (creds.username.empty()) return Fail("username is missing");
  for (unsigned char c : creds.username) {
    if (c < 0x20 || c == 0x7f) return Fail("username contains a control character");
  }
  if (creds.user_index < kMinUserIndex || creds.user_index > kMaxUserIndex)
    return Fail("user_index " + std::to_string(creds.user_index) + " is not between 1 and 999");
  if (auto st = ValidateServerKeys(creds); !st) return st;
  if (creds.knock_proofs.size() != kKnockProofCount)
    return Fail("knock_proofs holds " + std::to_string(creds.knock_proofs.size()) + " entries, expected 12");
  for (size_t i = 0; i < creds.knock_proofs.size(); ++i) {
    const auto& p = creds.knock_proofs[i];
    if (p.size() != 64 || !IsLowerHex(p))
      return Fail("knock proof " + std::to_string(i) + " is not 64 lowercase hexadecimal digits");
  }
  if (creds.client_to_server_key.size() != kSessionKeySize)
    return Fail("client_to_server_key must be 32 bytes, got " +
                std::to_string(creds.client_to_server_key.size()));
  if (creds.server_to_client_key.size() != kSessionKeySize)
    return Fail("server_to_client_key must be 32 bytes, got " +
                std::to_string(creds.server_to_client_key.size()));
  if (!creds.knock_keys.empty()) {
    if (creds.knock_keys.size() != kKnockProofCount)
      return Fail("knock_keys holds " + std::to_string(creds.knock_keys.size()) + " entries, expected 12");
    for (size_t i = 0; i < creds.knock_keys.size(); ++i) {
      const auto& k = creds.knock_keys[i];
      if (k.size() != kKnockKeyHexLength || !IsLowerHex(k))
        return Fail("knock key " + std::to_string(i) + " is not 64 lowercase hexadecimal digits");
    }
  }
  return Ok();
}

std::string EncodeCredentials(const Credentials& creds) {
  std::string text = json::Encode(creds);
  text.push_back('\n');
  return text;
}

Result<Credentials> ParseCredentials(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  Credentials c;
  Status st = doc->is_object() ? json::DecodeDoc(*doc, "credentials", c)
                               : Fail("json: cannot unmarshal " + json::TypeName(*doc) + " into credentials");
  // Written by an earlier version: the server's pepper and the words are never used, only wiped.
  for (std::string_view legacy : {"knock_pepper", "knock_words"}) {
    json::ObjectReader r(*doc, "credentials");
    if (r.Find(legacy) != nullptr) c.holds_server_secret = true;
    json::WipeMember(*doc, legacy);
  }
  if (!st) return Fail(st.error());
  if (auto v = ValidateCredentials(c); !v) return Fail(v.error());
  return c;
}

Status WriteCredentialsFile(const std::string& path, const Credentials& creds) {
  // Invalid credentials are refused before anything on disk is touched, so an existing file keeps
  // its contents.
  if (auto st = ValidateCredentials(creds); !st) return Wrap("invalid credentials", st.error());
  const std::string dir = file::Dir(path);
  // A bare file name needs no directory. Mode 0700 is requested just for directories made here; an
  // existing one keeps its mode.
  if (!dir.empty() && dir != "." && !file::IsDir(dir)) {
    if (auto st = file::MakeDirs(dir, 0700); !st)
      return Wrap("failed to create directory " + dir, st.error());
  }
  std::string text = EncodeCredentials(creds);
  // The result is held back so that text is wiped whether or not the write succeeded.
  auto st = file::WriteAtomic(path, text, 0600);
  crypto::Wipe(text);
  if (!st) return Wrap("failed to write credential file " + path, st.error());
  return Ok();
}

Result<Credentials> LoadCredentialsFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("cannot open credential file " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    CloseDescriptor(fd);
    return Fail(ErrnoError("stat " + path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    CloseDescriptor(fd);
    return Fail("credential file " + path + " is not a regular file");
  }
  if (st.st_mode & (S_IRGRP | S_IROTH)) {
    CloseDescriptor(fd);
    return Fail("credential file " + path + " must not be readable by group or others (chmod 600)");
  }
  if (static_cast<size_t>(st.st_size) > kMaxFileSize) {
    CloseDescriptor(fd);
    return Fail("credential file " + path + " is too large");
  }
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size) + 1);  // one buffer, so no stale copy is left behind
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      CloseDescriptor(fd);
      crypto::Wipe(text);
      crypto::Wipe(buf, sizeof buf);
      return Fail(ErrnoError("read " + path, e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxFileSize) break;
  }
  CloseDescriptor(fd);
  crypto::Wipe(buf, sizeof buf);
  auto creds = ParseCredentials(text);
  crypto::Wipe(text);
  if (!creds) return Wrap("invalid credential file " + path, creds.error());
  return creds;
}

// Only the caller's own home is expanded: "~/keys" with HOME=/home/u gives "/home/u/keys", while
// "~other/keys" comes back unchanged. The path is also returned as it is when HOME is unset or
// empty.
std::string ExpandHome(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return path;
  // Dropping just the tilde keeps the slash after it, and leaves nothing to append for a lone "~".
  return std::string(home) + path.substr(1);
}

}  // namespace nurv::client
