/*
 * Derives a server's signing key pairs and its knock pepper from the mnemonic and the server
 * index. For the key pairs one SHA3-512 digest is split: the first half seeds Dilithium through
 * seedReader, the second half is hashed again to seed Ed25519. The pepper takes a separate path
 * through Argon2id. The overloads taking a word list join it and call the text forms, which use
 * the text byte for byte, so an extra blank gives other keys.
 */
#include "identity/server_keys.h"

#include <algorithm>

#include "base/format.h"
#include "crypto/argon2.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "identity/words.h"

#if __has_include("crypto/dilithium5.h")
#include "crypto/dilithium5.h"
// Without the header the program still builds, but generateDilithiumFromSeed fails at run time,
// and deriveServerKeysFromMnemonic with it; the pepper does not depend on it.
#define NURV_HAVE_DILITHIUM5 1
#endif

namespace nurv::identity {

// May return less than asked: a 48-byte seed read into 32-byte buffers gives 32, then 16, then end
// of stream. The reader only views the seed, which must outlive it.
Result<size_t> seedReader::Read(std::span<uint8_t> buffer) {
  if (off_ >= seed_.size()) return Fail("EOF", ErrorKind::kEndOfStream);
  size_t n = std::min(seed_.size() - off_, buffer.size());
  std::copy_n(seed_.begin() + off_, n, buffer.begin());
  off_ += n;
  return n;
}

Result<DilithiumKeys> generateDilithiumFromSeed(std::span<const uint8_t> seed) {
  if (seed.size() < 32) return Fail("seed too short: need at least 32 bytes");
  // Key generation reads exactly the 32-byte zeta from the reader and is otherwise deterministic.
  seedReader reader(seed);
  crypto::SecureBytes zeta(32);
  size_t got = 0;
  // The length check above guarantees enough bytes, so the loop ends with zeta full.
  while (got < zeta.size()) {
    auto n = reader.Read(zeta.span().subspan(got));
    if (!n) return Wrap("Dilithium key generation failed", n.error());
    got += *n;
  }
#ifdef NURV_HAVE_DILITHIUM5
  auto pair = crypto::GenerateDilithium5(std::span<const uint8_t, 32>(zeta.data(), 32));
  DilithiumKeys keys;
  keys.public_key.assign(pair.public_key.begin(), pair.public_key.end());
  keys.private_key =
      crypto::SecureBytes(std::span<const uint8_t>(pair.private_key.data(), pair.private_key.size()));
  // Refuses a key generator whose key layout has other sizes than the rest of the program expects.
  if (keys.public_key.size() != kDilithiumPublicKeySize ||
      keys.private_key.size() != kDilithiumPrivateKeySize) {
    return Wrap("Dilithium key generation failed", Error("unexpected key size"));
  }
  return keys;
#else
  return Wrap("Dilithium key generation failed", Error("Dilithium5 is not built in"));
#endif
}

Result<ServerKeys> deriveServerKeysFromMnemonic(std::span<const std::string> words, int64_t index) {
  crypto::SecureBytes text = JoinWordsSecure(words);
  return deriveServerKeysFromMnemonic(text.view(), index);
}

Result<ServerKeys> deriveServerKeysFromMnemonic(std::string_view mnemonic, int64_t index) {
  // Index 1000 appends "|1000" to the mnemonic.
  auto h = crypto::Sha3_512({AsBytes(mnemonic), AsBytes(nurv::Sprintf("|%d", index))});
  std::span<const uint8_t> hs(h);

  ServerKeys keys;
  auto dilithium = generateDilithiumFromSeed(hs.first(32));
  if (!dilithium) {
    crypto::Wipe(h);
    return Wrap("failed to generate Dilithium keys", dilithium.error());
  }
  keys.DilithiumPublic = std::move(dilithium->public_key);
  keys.DilithiumPrivate = std::move(dilithium->private_key);

  // hs is a view into h, so the Ed25519 seed has to be computed before h is wiped.
  auto ed_seed = crypto::Sha3_256({hs.subspan(32), AsBytes("ed25519")});
  crypto::Wipe(h);
  auto ed = crypto::Ed25519FromSeed(ed_seed);
  crypto::Wipe(ed_seed);
  // Both seeds are already wiped here, so this return needs no cleanup.
  if (!ed) return Fail(ed.error());
  keys.Ed25519Public.assign(ed->public_key.begin(), ed->public_key.end());
  keys.Ed25519Private = std::move(ed->private_key);
  return keys;
}

Result<crypto::SecureBytes> deriveServerPepper(std::span<const std::string> words, int64_t index) {
  crypto::SecureBytes password = JoinWordsSecure(words);
  return deriveServerPepper(password.view(), index);
}

Result<crypto::SecureBytes> deriveServerPepper(std::string_view mnemonic, int64_t index) {
  // The index is padded to seven digits here but not in the label below: 1000 gives
  // "walnut-lagoon-0001000" and "server-pepper-1000". Both spellings are part of the derivation.
  auto k = crypto::Argon2id(AsBytes(mnemonic), AsBytes(nurv::Sprintf("walnut-lagoon-%07d", index)),
                            {1, 65536, 4, 64});
  if (!k) return Fail(k.error());
  auto d = crypto::Sha3_512({k->span(), AsBytes(nurv::Sprintf("server-pepper-%d", index))});
  // Keeps the first 32 of the digest's 64 bytes; the full digest is then wiped.
  crypto::SecureBytes pepper(std::span<const uint8_t>(d.data(), kPepperSize));
  crypto::Wipe(d);
  return pepper;
}

}  // namespace nurv::identity
