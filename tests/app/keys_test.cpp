// nurv-keys: reading the server's persisted identity and deriving a user's credentials, checked
// against the derivation vectors (server 1234, user 7), through the library and the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "app/keys/server_secrets.h"
#include "base/log.h"
#include "crypto/hash.h"
#include "client/fakes.h"
#include "identity/wordlists.h"
#include "identity/words.h"
#include "persist/bootstrap.h"
#include "persist/share_store.h"
#include "testutil/log_capture.h"

namespace nurv::client {
namespace {

using keys::DeriveCredentials;
using keys::LoadServerSecrets;
using testing::Hex;
using testing::LoadVectors;
using testing::RunProgram;
using testing::TempDir;

// Differs from the vector's mnemonic, so a test with two stored identities can tell which one was
// read.
constexpr char kOtherMnemonic[] = "senior remind victory faculty flock asthma lift demise library";

class KeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { identity::InitWordlists(); }


  static json::Doc Vector() { return LoadVectors("derivation.json")["derived"]; }

  // Passing an empty mnemonic gives a record without one, which the refusal tests rely on. The
  // index 1234 must agree with the padded number 0001234 in the file names the tests use.
  static persist::BootstrapData Record(std::string mnemonic = Vector()["mnemonic"]) {
    persist::BootstrapData r;
    r.ServerIndex = 1234;
    r.ServerID = r.Fingerprint = Vector()["server_identity"]["fingerprint"];
    r.MasterMnemonic = std::move(mnemonic);
    r.Pepper = Hex(Vector()["pepper_hex"]);
    return r;
  }

  // The user name of the vector: given and family name from the name lists, lower-cased.
  static std::string VectorUsername() {
    auto lower = [](std::string s) {
      // The lambda takes unsigned char because std::tolower is undefined for negative values,
      // which a plain char can hold.
      std::ranges::transform(s, s.begin(),
                             [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return s;
    };
    auto h = Vector()["user_identity_hash_words"];
    return lower(identity::FirstNames().at(h["first_name_index"].get<size_t>())) + "." +
           lower(identity::LastNames().at(h["last_name_index"].get<size_t>())) + ":" +
           h["fingerprint"].get<std::string>() + ".orvi";
  }

  // Must return void, as ASSERT_TRUE is used inside. That assertion leaves the function before the
  // server keys are dereferenced, but it does not stop the calling test.
  static void ExpectVectorCredentials(const Credentials& c) {
    auto v = Vector();
    EXPECT_EQ(c.server_index, 1234);
    EXPECT_EQ(c.user_index, 7);
    EXPECT_EQ(c.fingerprint, v["server_identity"]["fingerprint"]);
    EXPECT_EQ(c.username, VectorUsername());
    EXPECT_EQ(c.knock_proofs, v["knock_proofs"].get<std::vector<std::string>>());
    // The fresh-knock keys of the same user (the fresh-knock vectors use its pepper and words).
    EXPECT_EQ(c.knock_keys, LoadVectors("knock_fresh2.json")["knock_keys"].get<std::vector<std::string>>());
    EXPECT_FALSE(c.holds_server_secret);
    EXPECT_EQ(HexEncode(c.client_to_server_key.span()), v["session_key_client_to_server_hex"]);
    EXPECT_EQ(HexEncode(c.server_to_client_key.span()), v["session_key_server_to_client_hex"]);
    // The server's public keys, which the client pins.
    ASSERT_TRUE(c.PinsServerKeys());
    EXPECT_EQ(HexEncode(*c.server_ed25519_public), v["ed25519_public_hex"]);
    // The vectors hold just a SHA-256 digest for this key, so the digest is compared, whereas the
    // Ed25519 key above is compared in full.
    EXPECT_EQ(HexEncode(crypto::Sha256(*c.server_dilithium5_public)), v["dilithium_public_sha256"]);
  }

  testutil::LogCapture quiet_;  // the log lines and notices of the code under test stay off the console
};

TEST_F(KeysTest, DerivesTheVectorCredentialsFromABootstrapFile) {
  TempDir dir;
  ASSERT_TRUE(persist::saveBootstrapData(dir / "bootstrap_0001234.json", Record()));
  auto server = LoadServerSecrets(dir.path(), 1234);
  ASSERT_TRUE(server) << server.error().Message();
  // source names the place the identity was read from: here the bootstrap file, and the share
  // directory when shares are found.
  EXPECT_EQ(server->source, dir / "bootstrap_0001234.json");
  auto creds = DeriveCredentials(*server, 7);
  ASSERT_TRUE(creds) << creds.error().Message();
  ExpectVectorCredentials(*creds);
  // User indices run from 1 to 999, so 0 and 1000 are the nearest values outside.
  EXPECT_FALSE(DeriveCredentials(*server, 0));
  EXPECT_FALSE(DeriveCredentials(*server, 1000));
}

TEST_F(KeysTest, HiddenSharesComeFirst) {
  TempDir dir;
  // A bootstrap file with another mnemonic beside the shares is not read.
  ASSERT_TRUE(persist::saveBootstrapData(dir / "bootstrap_0001234.json", Record(kOtherMnemonic)));
  auto record = Record();
  persist::shamir::Manager shares(dir.path(), 1234);
  ASSERT_TRUE(persist::saveBootstrapWithShamir(shares, record));
  auto server = LoadServerSecrets(dir.path(), 1234);
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_EQ(server->source, shares.ShareDir());
  // The mnemonic is the vector's and not kOtherMnemonic, which shows that the content as well as
  // the reported source came from the shares.
  EXPECT_EQ(identity::JoinWords(server->mnemonic_words), Vector()["mnemonic"]);
  EXPECT_EQ(HexEncode(server->pepper.span()), Vector()["pepper_hex"]);
  EXPECT_EQ(server->fingerprint, Vector()["server_identity"]["fingerprint"]);
}

TEST_F(KeysTest, UnusableIdentities) {
  TempDir dir;
  auto missing = LoadServerSecrets(dir.path(), 1234);
  ASSERT_FALSE(missing);
  // The error kind lets a caller tell a missing identity from one that exists but cannot be used.
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().Message(), "no persisted identity for index 0001234 in " + dir.path());

  // No plain mnemonic, but a sealed key entry of type master_mnemonic. The blobs are filler: the
  // load is expected to stop because TPM is disabled, before their content matters.
  auto tpm = Record("");
  tpm.TPMKeys.push_back({.EncryptedBlob = Bytes(40, 1),
                         .IV = Bytes(12, 2),
                         .WrappedKey = Bytes(8, 3),
                         .PublicBlob = Bytes(8, 4),
                         .KeyType = "master_mnemonic",
                         .PCRHash = {}});
  ASSERT_TRUE(persist::saveBootstrapData(dir / "bootstrap_0001234.json", tpm));
  auto sealed = LoadServerSecrets(dir.path(), 1234);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().Message(), "TPM-sealed identity found but TPM is disabled in settings");

  // Each save replaces the same file, so the record now has neither a mnemonic nor a sealed key,
  // and the message changes accordingly.
  ASSERT_TRUE(persist::saveBootstrapData(dir / "bootstrap_0001234.json", Record("")));
  auto empty = LoadServerSecrets(dir.path(), 1234);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "the persisted identity of index 0001234 holds no master mnemonic");

  // The mnemonic is present here; a missing pepper alone must be enough to refuse the identity.
  auto no_pepper = Record();
  no_pepper.Pepper.clear();
  ASSERT_TRUE(persist::saveBootstrapData(dir / "bootstrap_0001234.json", no_pepper));
  EXPECT_FALSE(LoadServerSecrets(dir.path(), 1234));

  // One below the lowest server index, 1000.
  EXPECT_FALSE(LoadServerSecrets(dir.path(), 999));
}

TEST_F(KeysTest, ProgramWritesAnOwnerOnlyCredentialFile) {
  TempDir dir;
  auto record = Record();
  persist::shamir::Manager shares(dir.path(), 1234);
  ASSERT_TRUE(persist::saveBootstrapWithShamir(shares, record));
  const std::string out = dir / "creds.json";
  auto r = RunProgram("nurv-keys", {"-config-dir", dir.path(), "-index", "1234", "-user", "7", "-out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // the share store's notices go to standard error
  EXPECT_NE(r.err.find("Found hidden Shamir shares"), std::string::npos) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions, which must be read
  // and write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto creds = LoadCredentialsFile(out);
  ASSERT_TRUE(creds) << creds.error().Message();
  ExpectVectorCredentials(*creds);
  // Neither the server's pepper (in any spelling) nor the knock words.
  const std::string text = file::Read(out).value();
  // Looks for the field names as well as the pepper's value in hex and Base64, so a renamed field
  // or another encoding of the two would still be found.
  for (const std::string& secret : {std::string("knock_pepper"), std::string("knock_words"),
                                    Vector()["pepper_hex"].get<std::string>(), Base64Encode(record.Pepper)})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  const json::Doc vector = Vector();  // the loop below must not run over a destroyed temporary
  // The quotes make a word match as a whole JSON string; without them a short word could turn up
  // inside a name or an encoded key.
  for (const auto& w : vector["knock_words"])
    EXPECT_EQ(text.find("\"" + w.get<std::string>() + "\""), std::string::npos) << w;
}

TEST_F(KeysTest, ProgramReplacesAnExistingFileOnlyWithForce) {
  TempDir dir;
  ASSERT_TRUE(persist::saveBootstrapData(dir / "bootstrap_0001234.json", Record()));
  const std::string out = dir / "notes.txt";
  ASSERT_TRUE(file::Write(out, "keep me\n", 0600));
  const std::vector<std::string> args{"-config-dir", dir.path(), "-index", "1234", "-user", "7", "-out", out};
  auto r = RunProgram("nurv-keys", args);
  // Status 1 marks a refusal of a well-formed command; status 2 is used for mistakes in the
  // arguments themselves.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "nurv-keys: " + out + " exists; give -force to replace it\n");
  // The refusal must leave the old content as it was, so the file may not be opened for writing
  // before the check.
  EXPECT_EQ(file::Read(out).value_or(""), "keep me\n");
  auto forced = args;
  forced.push_back("-force");
  r = RunProgram("nurv-keys", forced);
  ASSERT_EQ(r.status, 0) << r.err;
  auto creds = LoadCredentialsFile(out);
  ASSERT_TRUE(creds) << creds.error().Message();
  ExpectVectorCredentials(*creds);
}

TEST_F(KeysTest, ProgramWritesStandardOutputWithoutOut) {
  TempDir dir;
  ASSERT_TRUE(persist::saveBootstrapData(dir / "bootstrap_0001234.json", Record()));
  // Uses the -index=1234 spelling, while the other tests pass name and value as separate
  // arguments; both must work.
  auto r = RunProgram("nurv-keys", {"-config-dir", dir.path(), "-index=1234", "-user=7"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole of standard output is parsed, so a stray notice printed there would break the
  // result.
  auto creds = ParseCredentials(r.out);
  ASSERT_TRUE(creds) << creds.error().Message() << "\n" << r.out;
  ExpectVectorCredentials(*creds);
}

TEST_F(KeysTest, ProgramRefusals) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The directory is empty, yet an index out of range gets its own message instead of the
  // missing-identity one, so ranges are checked before the identity is looked up. An empty err
  // leaves the message unchecked, as for the unknown option.
  const Case cases[] = {
      {{"-config-dir", dir.path(), "-index", "1234", "-user", "7"},
       1,
       "nurv-keys: no persisted identity for index 0001234 in " + dir.path() + "\n"},
      {{"-config-dir", dir.path(), "-index", "999", "-user", "7"},
       1,
       "nurv-keys: server index must be between 1000 and 9999999\n"},
      {{"-config-dir", dir.path(), "-index", "1234", "-user", "0"},
       1,
       "nurv-keys: user index must be between 1 and 999\n"},
      {{"-config-dir", dir.path(), "-index", "1234", "-user", "1000"},
       1,
       "nurv-keys: user index must be between 1 and 999\n"},
      {{"-index", "1234", "-user", "7", "-bogus"}, 2, ""},
      {{"-config-dir", dir.path(), "-user", "7"}, 2, "nurv-keys: missing -index (the server index)\n"},
      {{"-config-dir", dir.path(), "-index", "1234"}, 2, "nurv-keys: missing -user (the user index)\n"},
  };
  for (const auto& c : cases) {
    auto r = RunProgram("nurv-keys", c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.err.empty()) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;  // a usage may follow
    }
    // A refused run prints nothing to standard output, so a caller that redirects it does not
    // mistake a message for credentials.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace nurv::client
