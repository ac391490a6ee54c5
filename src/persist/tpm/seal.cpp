#include "persist/tpm/seal.h"

#include <tss2/tss2_mu.h>

#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "persist/tpm/device_impl.h"

namespace nurv::persist::tpm {
namespace {

// 32 bytes make an AES-256 key; SealKey uses the same constant as the length of the sealed data.
constexpr size_t kSymmetricKeySize = 32;
constexpr size_t kPolicyNonceSize = 32;  // at least 16; the session's hash size is the usual choice

// Sealing and unsealing report through a logger of their own, on standard output.
template <typename... Args>
void tpmLog(PrintfFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  log::Notice("[TPM] " + log::TimestampPrefix() + Sprintf<Args...>(format, args...) + "\n");
}

// Overwrites the bytes of the struct itself, size field and unused buffer tail included. T has to
// be a plain struct with inline buffers, as memory behind a pointer would be left as it was.
template <typename T>
void wipeStruct(T& v) {
  crypto::Wipe(&v, sizeof v);
}

// Frees what the command library returned, wiping it first when it may hold a secret.
template <typename T>
struct Freed {
  T* p = nullptr;
  bool secret = false;
  ~Freed() {
    // p stays null when the call that should fill it fails or is never reached, so it is tested
    // before it is dereferenced. The wipe has to come before the free.
    if (p && secret) wipeStruct(*p);
    Esys_Free(p);
  }
};

// A loaded object or session, flushed from the TPM when the step that made it returns (on every way
// out). Its authorisation value inside the command library is overwritten first.
class Loaded {
 public:
  explicit Loaded(ESYS_CONTEXT* esys) : esys_(esys) {}
  ~Loaded() {
    // The handle is still ESYS_TR_NONE when the creating call was never reached or gave no object,
    // and then there is nothing to flush.
    if (handle_ == ESYS_TR_NONE) return;
    TPM2B_AUTH none{};
    (void)Esys_TR_SetAuth(esys_, handle_, &none);
    (void)Esys_FlushContext(esys_, handle_);
  }
  // Not copyable, since two guards on one handle would flush it twice.
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  // Meant to be passed to one creating call per guard; a second call would overwrite the first
  // handle without flushing it.
  ESYS_TR* out() { return &handle_; }
  ESYS_TR get() const { return handle_; }

 private:
  ESYS_CONTEXT* esys_;
  ESYS_TR handle_ = ESYS_TR_NONE;
};

// The configured password as a TPM authorisation value. A SHA-256 object takes at most 32 bytes.
Result<TPM2B_AUTH> authValue(const std::string& password) {
  TPM2B_AUTH a{};
  // Checked before the copy, so the length also fits the buffer. An empty password passes and
  // gives an authorisation value of size 0.
  if (password.size() > 32) return Fail("the TPM password is longer than 32 bytes");
  a.size = static_cast<UINT16>(password.size());
  std::memcpy(a.buffer, password.data(), password.size());
  return a;
}

// Selects PCRs from the SHA-256 bank only. The three select bytes hold 24 bits, one for each PCR
// from 0 to 23, and match the size of the bitmap copied in.
TPML_PCR_SELECTION pcrSelection(std::span<const int> pcrs) {
  TPML_PCR_SELECTION sel{};
  sel.count = 1;
  sel.pcrSelections[0].hash = TPM2_ALG_SHA256;
  sel.pcrSelections[0].sizeofSelect = 3;
  auto bitmap = pcrSelectBitmap(pcrs);
  std::memcpy(sel.pcrSelections[0].pcrSelect, bitmap.data(), bitmap.size());
  return sel;
}

// The TCG storage-root-key template for RSA 2048: the same template under the same owner seed gives the
// same key on every call, which lets a later start load what an earlier one sealed.
TPM2B_PUBLIC srkTemplate() {
  TPM2B_PUBLIC t{};
  TPMT_PUBLIC& p = t.publicArea;
  p.type = TPM2_ALG_RSA;
  p.nameAlg = TPM2_ALG_SHA256;
  // RESTRICTED with DECRYPT makes this a storage key that can be the parent of other objects.
  // SENSITIVEDATAORIGIN has the TPM generate the private part itself, and NODA exempts the key
  // from the dictionary-attack lockout.
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                       TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED |
                       TPMA_OBJECT_DECRYPT;
  // A restricted decryption key must name a symmetric cipher, which the TPM uses to protect the
  // private parts of its children.
  p.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_AES;
  p.parameters.rsaDetail.symmetric.keyBits.aes = 128;
  p.parameters.rsaDetail.symmetric.mode.aes = TPM2_ALG_CFB;
  p.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
  p.parameters.rsaDetail.keyBits = 2048;
  // Zero selects the default exponent, 65537.
  p.parameters.rsaDetail.exponent = 0;
  // 2048 bits are 256 bytes. This field takes part in the key derivation, so another length or
  // content would give another root key.
  p.unique.rsa.size = 256;  // all zero
  return t;
}

TPM2B_PUBLIC sealedTemplate(std::span<const uint8_t> policy) {
  TPM2B_PUBLIC t{};
  TPMT_PUBLIC& p = t.publicArea;
  p.type = TPM2_ALG_KEYEDHASH;
  p.nameAlg = TPM2_ALG_SHA256;
  // SENSITIVEDATAORIGIN is absent because the caller supplies the data. USERWITHAUTH lets the
  // password authorise the unseal, and without NODA wrong passwords count towards the TPM's
  // lockout.
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_USERWITHAUTH;
  // With a SHA-256 name algorithm the TPM expects a policy of 32 bytes or none; createPCRPolicy
  // supplies the digest passed here.
  p.authPolicy.size = static_cast<UINT16>(policy.size());
  std::memcpy(p.authPolicy.buffer, policy.data(), policy.size());
  p.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
  p.unique.keyedHash.size = 0;
  return t;
}

// TPM2_CreatePrimary of the storage root key under the owner hierarchy (empty owner password, empty
// inSensitive). The key's own authorisation value is therefore empty.
Status createSRK(ESYS_CONTEXT* esys, Loaded& srk) {
  // The password session sends whatever value the context holds for the hierarchy, so it is set to
  // empty first. An owner hierarchy that has a password makes the create call fail.
  TPM2B_AUTH empty{};
  if (TSS2_RC rc = Esys_TR_SetAuth(esys, ESYS_TR_RH_OWNER, &empty); rc != TSS2_RC_SUCCESS)
    return Fail(tssError(rc));
  TPM2B_SENSITIVE_CREATE sensitive{};
  TPM2B_PUBLIC in = srkTemplate();
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION creation{};
  TSS2_RC rc =
      Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                         &in, &outside, &creation, srk.out(), nullptr, nullptr, nullptr, nullptr);
  if (rc != TSS2_RC_SUCCESS) return Fail(tssError(rc));
  return Ok();
}

}  // namespace

std::array<uint8_t, 3> pcrSelectBitmap(std::span<const int> pcrs) {
  std::array<uint8_t, 3> b{};
  for (int p : pcrs) {
    // Without this test p = 24 would give index 3, past the end of the array.
    if (p < 0 || p > 23) continue;
    // For example, PCRs 0, 7 and 9 give the bytes 0x81, 0x02, 0x00: 0 and 7 are bits of byte 0,
    // and 9 is bit 1 of byte 1. A repeated number changes nothing.
    b[static_cast<size_t>(p / 8)] |= static_cast<uint8_t>(1u << (p % 8));
  }
  return b;
}

Result<crypto::SecureBytes> GetRandom(Device& tpm, size_t size) {
  crypto::SecureBytes out;
  // The TPM may return fewer bytes than requested, so the loop asks for the remainder until size
  // is reached. A size of 0 makes no TPM call.
  while (out.size() < size) {
    Freed<TPM2B_DIGEST> got{.secret = true};
    // sizeof does not evaluate its operand, so the null pointer is not dereferenced here. The cap
    // keeps one request within what a digest buffer can hold.
    size_t want = std::min<size_t>(size - out.size(), sizeof got.p->buffer);
    TSS2_RC rc = Esys_GetRandom(tpm.impl().esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                static_cast<UINT16>(want), &got.p);
    if (rc != TSS2_RC_SUCCESS) return Fail(tssError(rc));
    // An empty answer would make no progress and keep the loop running forever.
    if (got.p->size == 0) return Fail("the TPM returned no random bytes");
    out.append(std::span<const uint8_t>(got.p->buffer, std::min<size_t>(got.p->size, want)));
  }
  return out;
}

Result<std::optional<Bytes>> ReadPCR(Device& tpm, int p) {
  int one[] = {p};
  TPML_PCR_SELECTION sel = pcrSelection(one);
  Freed<TPML_PCR_SELECTION> sel_out;
  Freed<TPML_DIGEST> values;
  UINT32 counter = 0;
  TSS2_RC rc = Esys_PCR_Read(tpm.impl().esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &sel, &counter,
                             &sel_out.p, &values.p);
  if (rc != TSS2_RC_SUCCESS) return Fail(tssError(rc));
  // A p outside 0..23 leaves the bitmap empty, so no digest comes back. That is a successful read
  // without a value, kept apart from a failed command.
  if (!values.p || values.p->count == 0) return std::optional<Bytes>();
  // One PCR in one bank was selected, so the first digest is the whole answer.
  const TPM2B_DIGEST& d = values.p->digests[0];
  return std::optional<Bytes>(Bytes(d.buffer, d.buffer + d.size));
}

Bytes createPCRPolicy(Device& tpm, std::span<const int> pcrs) {
  ESYS_CONTEXT* esys = tpm.impl().esys;
  if (!pcrs.empty()) {
    // A conforming session: the TPM refuses a nonceCaller shorter than 16 bytes and a symmetric
    // definition that names no algorithm.
    TPM2B_NONCE nonce{};
    nonce.size = kPolicyNonceSize;
    bool have_nonce = static_cast<bool>(crypto::RandomFill(std::span<uint8_t>(nonce.buffer, nonce.size)));
    TPMT_SYM_DEF symmetric{};
    symmetric.algorithm = TPM2_ALG_NULL;
    Loaded session(esys);
    if (have_nonce && Esys_StartAuthSession(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                            ESYS_TR_NONE, &nonce, TPM2_SE_TRIAL, &symmetric, TPM2_ALG_SHA256,
                                            session.out()) == TSS2_RC_SUCCESS) {
      TPML_PCR_SELECTION sel = pcrSelection(pcrs);
      // A zero-length digest leaves it to the TPM to take the current values of the selected PCRs.
      TPM2B_DIGEST pcr_digest{};
      Freed<TPM2B_DIGEST> digest;
      TSS2_RC rc =
          Esys_PolicyPCR(esys, session.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &pcr_digest, &sel);
      if (rc == TSS2_RC_SUCCESS)
        rc = Esys_PolicyGetDigest(esys, session.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &digest.p);
      if (rc == TSS2_RC_SUCCESS) {
        log::Line("[TPM] PCR policy created successfully");
        // The bytes are copied out before the guards free the digest and flush the trial session.
        return Bytes(digest.p->buffer, digest.p->buffer + digest.p->size);
      }
      // Reached only when the session started and a later step failed. Control then goes on to the
      // zero digest, as it does for an empty selection.
      log::Printf("[TPM] PCR policy failed: %s, falling back to null policy", tssError(rc).Message());
    }
  }
  log::Line("[TPM] Using null policy (no PCR binding)");
  return Bytes(32, 0);
}

Result<GcmSealed> encryptAESGCM(std::span<const uint8_t> key, std::span<const uint8_t> plaintext) {
  // A new nonce for each call, because GCM loses its protection when a nonce repeats under the
  // same key.
  auto iv = crypto::RandomBytes(crypto::kAeadNonceSize);
  if (!iv) return Fail(iv.error());
  auto blob = crypto::Aes256GcmSeal(key, *iv, plaintext);
  if (!blob) return Fail(blob.error());
  return GcmSealed{std::move(*iv), std::move(*blob)};
}

Result<crypto::SecureBytes> decryptAESGCM(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                          std::span<const uint8_t> blob) {
  if (iv.size() != crypto::kAeadNonceSize) return Fail("invalid IV size");
  auto plain = crypto::Aes256GcmOpen(key, iv, blob);
  if (!plain) return Fail(plain.error());
  // Copied into the secure buffer first, then the plain one is wiped, so the return value is the
  // copy that remains.
  crypto::SecureBytes out{std::span<const uint8_t>(*plain)};
  crypto::Wipe(*plain);
  return out;
}

Result<TPMKey> SealKey(Device& tpm, const TPMConfig& config, std::span<const uint8_t> data,
                       const std::string& keyType) {
  ESYS_CONTEXT* esys = tpm.impl().esys;
  tpmLog("sealing %s key (size: %d bytes)", keyType, data.size());
  auto sym = GetRandom(tpm, kSymmetricKeySize);
  if (!sym) return Wrap("failed to generate symmetric key", sym.error());

  Bytes policy = createPCRPolicy(tpm, config.PCRSelection);
  tpmLog("policy digest: %s",
         HexEncode(std::span<const uint8_t>(policy).first(std::min<size_t>(8, policy.size()))));

  // Declared before the work that needs it, so the root key stays loaded until the function
  // returns.
  Loaded srk(esys);
  if (auto s = createSRK(esys, srk); !s) return Wrap("failed to create SRK", s.error());

  crypto::Hasher pcr_hash(crypto::HashAlgorithm::kSha256);
  // Values are hashed in configuration order, so 0,7 and 7,0 give different hashes. A PCR that
  // cannot be read is logged and left out, and an empty selection gives the SHA-256 of no input.
  for (int p : config.PCRSelection) {
    auto v = ReadPCR(tpm, p);
    if (!v) {
      tpmLog("warning: cannot read PCR %d: %s", p, v.error().Message());
      continue;
    }
    if (*v) pcr_hash.Update(**v);
  }

  auto auth = authValue(config.Password);
  if (!auth) return Wrap("failed to create sealed symmetric key", auth.error());
  TPM2B_SENSITIVE_CREATE sensitive{};
  sensitive.sensitive.userAuth = *auth;
  // The password now lives on in sensitive only, which is wiped right after the create call.
  wipeStruct(*auth);
  sensitive.sensitive.data.size = kSymmetricKeySize;
  std::memcpy(sensitive.sensitive.data.buffer, sym->data(), kSymmetricKeySize);
  TPM2B_PUBLIC in = sealedTemplate(policy);
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION creation{};
  Freed<TPM2B_PRIVATE> out_private;
  Freed<TPM2B_PUBLIC> out_public;
  // The parent is authorised with its own value, which createSRK leaves empty.
  TPM2B_AUTH parent_auth{};
  TSS2_RC rc = Esys_TR_SetAuth(esys, srk.get(), &parent_auth);
  if (rc == TSS2_RC_SUCCESS)
    rc = Esys_Create(esys, srk.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &in, &outside,
                     &creation, &out_private.p, &out_public.p, nullptr, nullptr, nullptr);
  // Done before rc is tested, so the password and symmetric key are overwritten on the failure
  // path too.
  wipeStruct(sensitive);
  if (rc != TSS2_RC_SUCCESS) return Wrap("failed to create sealed symmetric key", tssError(rc));

  uint8_t pub[sizeof(TPMT_PUBLIC)];
  size_t pub_len = 0;
  // Marshals the public area without the outer size field, and UnsealKey has to unmarshal that
  // same type. pub_len receives the number of bytes written.
  if (TSS2_RC mrc = Tss2_MU_TPMT_PUBLIC_Marshal(&out_public.p->publicArea, pub, sizeof pub, &pub_len);
      mrc != TSS2_RC_SUCCESS)
    return Wrap("failed to create sealed symmetric key", tssError(mrc));

  auto sealed = encryptAESGCM(*sym, data);
  if (!sealed) return Wrap("failed to encrypt key data", sealed.error());
  tpmLog("✅ %s key sealed (encrypted size: %d bytes)", keyType, sealed->blob.size());

  TPMKey key;
  key.EncryptedBlob = std::move(sealed->blob);
  key.IV = std::move(sealed->iv);
  // Copies only the used part of the buffer, before the guard frees it at return.
  key.WrappedKey.assign(out_private.p->buffer, out_private.p->buffer + out_private.p->size);
  key.PublicBlob.assign(pub, pub + pub_len);
  key.KeyType = keyType;
  Bytes digest = pcr_hash.Finish();
  key.PCRHash = std::move(digest);
  return key;
}

Result<crypto::SecureBytes> UnsealKey(Device& tpm, const TPMConfig& config, const TPMKey& key) {
  ESYS_CONTEXT* esys = tpm.impl().esys;
  tpmLog("unsealing %s key", key.KeyType);
  Loaded srk(esys);
  // The root key is derived again rather than stored. Clearing the TPM replaces the owner seed,
  // after which the key differs and the load below fails.
  if (auto s = createSRK(esys, srk); !s) return Wrap("failed to create SRK", s.error());

  TPM2B_PUBLIC in_public{};
  size_t used = 0;
  if (TSS2_RC rc = Tss2_MU_TPMT_PUBLIC_Unmarshal(key.PublicBlob.data(), key.PublicBlob.size(), &used,
                                                 &in_public.publicArea);
      rc != TSS2_RC_SUCCESS)
    return Wrap("failed to unmarshal public blob", tssError(rc));
  // The whole blob must be consumed; extra bytes mean it is not what SealKey wrote.
  if (used != key.PublicBlob.size())
    return Wrap("failed to unmarshal public blob", Error("trailing bytes after the public area"));

  TPM2B_PRIVATE in_private{};
  // Guards both the copy into the fixed buffer and the narrowing of the length to 16 bits.
  if (key.WrappedKey.size() > sizeof in_private.buffer)
    return Wrap("failed to load sealed key", Error("wrapped key too long"));
  in_private.size = static_cast<UINT16>(key.WrappedKey.size());
  std::memcpy(in_private.buffer, key.WrappedKey.data(), key.WrappedKey.size());

  // Declared after srk, so it is destroyed first and the child is flushed before its parent.
  Loaded object(esys);
  TPM2B_AUTH parent_auth{};  // the storage root key's own (empty) value
  TSS2_RC rc = Esys_TR_SetAuth(esys, srk.get(), &parent_auth);
  if (rc == TSS2_RC_SUCCESS)
    rc = Esys_Load(esys, srk.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &in_private, &in_public,
                   object.out());
  if (rc != TSS2_RC_SUCCESS) return Wrap("failed to load sealed key", tssError(rc));

  auto auth = authValue(config.Password);
  if (!auth) return Wrap("failed to unseal symmetric key", auth.error());
  Freed<TPM2B_SENSITIVE_DATA> out{.secret = true};
  rc = Esys_TR_SetAuth(esys, object.get(), &*auth);
  // Wiped before rc is tested, so it happens whether or not the library accepted the value.
  wipeStruct(*auth);
  if (rc == TSS2_RC_SUCCESS)
    rc = Esys_Unseal(esys, object.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &out.p);
  if (rc != TSS2_RC_SUCCESS) return Wrap("failed to unseal symmetric key", tssError(rc));
  // A second copy in secure memory; the library's own buffer is wiped and freed by its guard at
  // return.
  crypto::SecureBytes sym(std::span<const uint8_t>(out.p->buffer, out.p->size));

  auto plain = decryptAESGCM(sym, key.IV, key.EncryptedBlob);
  if (!plain) return Wrap("failed to decrypt key data", plain.error());
  tpmLog("✅ %s key unsealed (size: %d bytes)", key.KeyType, plain->size());
  return plain;
}

}  // namespace nurv::persist::tpm
