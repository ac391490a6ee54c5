/*
 * Checks how a client's credentials get to disk and back, and which files are turned away. The
 * tests write or encode a valid set and read it back, or change its JSON and parse the result
 * again, so that a refusal can be traced to that change. Loading from a file adds permission
 * checks to what parsing text does. The optional members, knock keys and pinned server keys, are
 * left out when unset, and leftovers of older files are noticed but not written back.
 */
#include "client/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/file.h"
#include "base/json.h"
#include "fakes.h"

namespace nurv::client {
namespace {

using testing::TempDir;
// The files here are of the form an earlier nurv-keys wrote (no server keys) unless a test adds them.
Credentials VectorCredentials() { return testing::UnpinnedVectorCredentials(); }

// The permission, setuid, setgid and sticky bits of path; the mask drops the file-type bits, so
// files and directories both compare with plain octal modes.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Pinned server keys and holds_server_secret are not compared, so a test that cares about them
// checks them itself. The two direction keys are reduced to a boolean, so a failure prints no key
// bytes.
void ExpectSame(const Credentials& a, const Credentials& b) {
  EXPECT_EQ(a.server_index, b.server_index);
  EXPECT_EQ(a.fingerprint, b.fingerprint);
  EXPECT_EQ(a.username, b.username);
  EXPECT_EQ(a.user_index, b.user_index);
  EXPECT_EQ(a.knock_proofs, b.knock_proofs);
  EXPECT_EQ(a.knock_keys, b.knock_keys);
  EXPECT_TRUE(crypto::ConstantTimeEqual(a.client_to_server_key.span(), b.client_to_server_key.span()));
  EXPECT_TRUE(crypto::ConstantTimeEqual(a.server_to_client_key.span(), b.server_to_client_key.span()));
}

TEST(CredentialsTest, FileRoundTripWithOwnerOnlyMode) {
  TempDir dir;
  const std::string path = dir / "sub/dir/creds.json";  // missing parents are created
  auto creds = VectorCredentials();
  ASSERT_TRUE(WriteCredentialsFile(path, creds));
  EXPECT_EQ(ModeOf(path), 0600u);
  // The directory made on the way is closed to others as well, not just the file in it.
  EXPECT_EQ(ModeOf(dir / "sub/dir"), 0700u);

  auto back = LoadCredentialsFile(path);
  ASSERT_TRUE(back) << back.error().Message();
  ExpectSame(*back, creds);

  // The members, in the documented order, with the keys in Base64.
  auto doc = json::Parse(file::Read(path).value()).value();
  // The expected list below is not alphabetical, so the comparison depends on json::Value
  // iterating members in file order.
  const auto ordered = json::Value::parse(file::Read(path).value());
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  // knock_keys and the server keys are absent: unset optional members are omitted, not written as
  // null or empty.
  EXPECT_EQ(keys, (std::vector<std::string>{"server_index", "fingerprint", "username", "user_index",
                                            "knock_proofs", "client_to_server_key", "server_to_client_key"}));
  EXPECT_EQ(doc["client_to_server_key"], Base64Encode(creds.client_to_server_key.span()));
  EXPECT_EQ(doc["knock_proofs"].size(), 12u);

  // Rewriting replaces the file and keeps the mode.
  creds.username = "other.user:oyster-hand.orvi";
  ASSERT_TRUE(WriteCredentialsFile(path, creds));
  EXPECT_EQ(LoadCredentialsFile(path)->username, creds.username);
  EXPECT_EQ(ModeOf(path), 0600u);
}

// A file with what fresh knocks need; one without stays valid (written by an older nurv-keys).
TEST(CredentialsTest, FreshKnockKeysRoundTripBesideTheProofs) {
  TempDir dir;
  auto creds = VectorCredentials();
  EXPECT_FALSE(creds.CanKnockFresh());
  // Twelve keys of 64 lower-case characters or digits, as many as there are proofs. The last digit
  // repeats after ten, so keys 10 and 11 equal keys 0 and 1: duplicates are accepted.
  for (int i = 0; i < 12; ++i)
    creds.knock_keys.push_back(std::string(63, 'a') + static_cast<char>('0' + i % 10));
  ASSERT_TRUE(WriteCredentialsFile(dir / "c.json", creds));
  auto back = LoadCredentialsFile(dir / "c.json");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->CanKnockFresh());
  EXPECT_FALSE(back->holds_server_secret);
  ExpectSame(*back, creds);
  const auto ordered = json::Value::parse(file::Read(dir / "c.json").value());
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"server_index", "fingerprint", "username", "user_index", "knock_proofs",
                                      "knock_keys", "client_to_server_key", "server_to_client_key"}));

  const std::string text = EncodeCredentials(creds);
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    const char* error_part;
  };
  // Entries are numbered from 0 in the messages: a bad value at index 2 is reported as knock key
  // 2. Erasing one of the twelve gives the count of 11.
  const Case cases[] = {
      {"eleven keys", [](json::Value& v) { v["knock_keys"].erase(0); }, "holds 11 entries"},
      {"upper-case key", [](json::Value& v) { v["knock_keys"][2] = std::string(64, 'A'); }, "knock key 2"},
      {"short key", [](json::Value& v) { v["knock_keys"][4] = std::string(62, 'a'); }, "knock key 4"},
      {"not a list", [](json::Value& v) { v["knock_keys"] = "aa"; }, "knock_keys"},
  };
  for (const auto& c : cases) {
    // Parsed afresh for each case, so one change does not carry over into the next.
    auto v = json::Value::parse(text);
    c.change(v);
    auto r = ParseCredentials(json::WriteIndented(v));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.error_part), std::string::npos)
        << c.name << ": " << r.error().Message();
  }
}

// The server's pinned public keys: written after the fingerprint, read back, both or neither, each of
// its own size. A file without them (an earlier version) stays valid.
TEST(CredentialsTest, ServerKeysRoundTripGoTogetherAndHaveTheirSizes) {
  TempDir dir;
  auto creds = VectorCredentials();
  EXPECT_FALSE(creds.PinsServerKeys());
  // The exact sizes the parser demands, 32 and 2592 bytes; one byte less is refused below for
  // either key.
  creds.server_ed25519_public = Bytes(32, 5);
  creds.server_dilithium5_public = Bytes(2592, 6);
  ASSERT_TRUE(WriteCredentialsFile(dir / "c.json", creds));
  auto back = LoadCredentialsFile(dir / "c.json");
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(back->PinsServerKeys());
  EXPECT_EQ(*back->server_ed25519_public, Bytes(32, 5));
  EXPECT_EQ(*back->server_dilithium5_public, Bytes(2592, 6));
  const auto ordered = json::Value::parse(file::Read(dir / "c.json").value());
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys[2], "server_ed25519_public");
  EXPECT_EQ(keys[3], "server_dilithium5_public");
  EXPECT_EQ(ordered["server_ed25519_public"], Base64Encode(Bytes(32, 5)));

  const std::string text = EncodeCredentials(creds);
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    const char* error_part;  // nullptr: accepted, without pinned keys
  };
  // null counts as absent, so both null passes like neither, while one key without the other is
  // refused. Sizes are those of the decoded bytes, not of the Base64 text: encoding 31 bytes is
  // reported as got 31.
  const Case cases[] = {
      {"neither", [](json::Value& v) { v.erase("server_ed25519_public"), v.erase("server_dilithium5_public"); },
       nullptr},
      {"both null", [](json::Value& v) { v["server_ed25519_public"] = nullptr, v["server_dilithium5_public"] = nullptr; },
       nullptr},
      {"ed25519 alone", [](json::Value& v) { v.erase("server_dilithium5_public"); }, "given together"},
      {"dilithium5 alone", [](json::Value& v) { v.erase("server_ed25519_public"); }, "given together"},
      {"short ed25519", [](json::Value& v) { v["server_ed25519_public"] = Base64Encode(Bytes(31, 1)); },
       "server_ed25519_public must be 32 bytes, got 31"},
      {"long ed25519", [](json::Value& v) { v["server_ed25519_public"] = Base64Encode(Bytes(64, 1)); },
       "server_ed25519_public must be 32 bytes, got 64"},
      {"empty ed25519", [](json::Value& v) { v["server_ed25519_public"] = ""; },
       "server_ed25519_public must be 32 bytes, got 0"},
      {"short dilithium5", [](json::Value& v) { v["server_dilithium5_public"] = Base64Encode(Bytes(2591, 1)); },
       "server_dilithium5_public must be 2592 bytes, got 2591"},
      {"not Base64", [](json::Value& v) { v["server_dilithium5_public"] = "***"; }, "server_dilithium5_public"},
      {"not text", [](json::Value& v) { v["server_ed25519_public"] = 7; }, "server_ed25519_public"},
  };
  for (const auto& c : cases) {
    auto v = json::Value::parse(text);
    c.change(v);
    auto r = ParseCredentials(json::WriteIndented(v));
    if (c.error_part == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_FALSE(r->PinsServerKeys()) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.error_part), std::string::npos)
        << c.name << ": " << r.error().Message();
  }
}

// Files of an earlier nurv-keys carry the server's pepper and the knock words: still usable (static
// knocks), marked so that the client warns, and what they held is never kept or written back.
TEST(CredentialsTest, PepperAndWordsOfEarlierFilesAreIgnored) {
  // Kept as text so that the re-encoded file can be searched for the value itself as well as for
  // the member name.
  const std::string pepper = Base64Encode(Bytes(32, 9));
  // Adds leftovers to a valid set by editing its JSON, because EncodeCredentials does not write
  // these members itself.
  auto with = [&](std::function<void(json::Value&)> change) {
    auto v = json::Value::parse(EncodeCredentials(VectorCredentials()));
    change(v);
    return ParseCredentials(json::WriteIndented(v));
  };
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    // Expected holds_server_secret. Presence decides, not content: a pepper that is the number 17
    // and a list of three words both set it, and the name matches in other letter case too.
    bool marked;
  };
  const Case cases[] = {
      {"both",
       [&](json::Value& v) {
         v["knock_words"] = std::vector<std::string>(12, "word");
         v["knock_pepper"] = pepper;
       },
       true},
      {"pepper only", [&](json::Value& v) { v["knock_pepper"] = pepper; }, true},
      {"words only, other case", [&](json::Value& v) { v["Knock_Words"] = std::vector<std::string>(3, "w"); },
       true},
      {"malformed pepper", [&](json::Value& v) { v["knock_pepper"] = 17; }, true},
      {"neither", [](json::Value&) {}, false},
  };
  for (const auto& c : cases) {
    auto r = with(c.change);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->holds_server_secret, c.marked) << c.name;
    // A leftover pepper and words do not stand in for knock_keys, so fresh knocks stay off.
    EXPECT_FALSE(r->CanKnockFresh()) << c.name;
    const std::string again = EncodeCredentials(*r);
    EXPECT_EQ(again.find("knock_pepper"), std::string::npos) << c.name;
    EXPECT_EQ(again.find(pepper), std::string::npos) << c.name;
    EXPECT_EQ(again.find("knock_words"), std::string::npos) << c.name;
  }
}

TEST(CredentialsTest, RefusesFilesOthersCanRead) {
  TempDir dir;
  const std::string path = dir / "creds.json";
  ASSERT_TRUE(WriteCredentialsFile(path, VectorCredentials()));
  // Each of these has a read bit for group or others (mask 044), for example 0640 & 044 = 040.
  for (mode_t mode : {0640, 0604, 0644, 0660}) {
    ASSERT_TRUE(file::Chmod(path, mode));
    auto r = LoadCredentialsFile(path);
    ASSERT_FALSE(r) << std::oct << mode;
    EXPECT_EQ(r.error().Message(),
              "credential file " + path + " must not be readable by group or others (chmod 600)");
  }
  // None of these has such a bit: 0620 & 044 = 0, so group write alone does not cause a refusal.
  // 0400 shows that loading needs no write permission.
  for (mode_t mode : {0400, 0600, 0700, 0620}) {
    ASSERT_TRUE(file::Chmod(path, mode));
    EXPECT_TRUE(LoadCredentialsFile(path)) << std::oct << mode;
  }
  EXPECT_FALSE(LoadCredentialsFile(dir.path()));  // a directory is not a credential file
  auto missing = LoadCredentialsFile(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

TEST(CredentialsTest, ParseAcceptsOtherLetterCaseAndRejectsUnusableFiles) {
  auto good = VectorCredentials();
  std::string text = EncodeCredentials(good);
  {
    std::string upper = text;
    // 10 is the length of the name with its quotes; including them keeps the search from matching
    // the word inside a longer string.
    upper.replace(upper.find("\"username\""), 10, "\"UserName\"");
    auto r = ParseCredentials(upper);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->username, good.username);
  }
  // Works on a fresh parse each time, so text stays the valid baseline. Going through
  // WriteIndented keeps the input well-formed JSON, so a refusal comes from the changed member and
  // not from syntax.
  auto edit = [&](auto change) {
    auto v = json::Value::parse(text);
    change(v);
    return ParseCredentials(json::WriteIndented(v));
  };
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    const char* error_part;
  };
  // Well-formed Base64 of 31 bytes, so the refusal comes from the length check and not from
  // decoding.
  const std::string short_key = Base64Encode(Bytes(31, 1));
  // User indices 0 and 1000 lie just outside the accepted 1 to 999. The upper-case proof keeps its
  // length, so only its letter case is wrong. A line break in the username is refused as a control
  // character.
  const Case cases[] = {
      {"eleven proofs", [](json::Value& v) { v["knock_proofs"].erase(0); }, "holds 11 entries"},
      {"upper-case proof",
       [](json::Value& v) {
         std::string p = v["knock_proofs"][3];
         for (auto& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         v["knock_proofs"][3] = p;
       },
       "knock proof 3"},
      {"short key", [&](json::Value& v) { v["client_to_server_key"] = short_key; },
       "must be 32 bytes, got 31"},
      {"missing key", [](json::Value& v) { v.erase("server_to_client_key"); }, "server_to_client_key"},
      {"bad base64", [](json::Value& v) { v["server_to_client_key"] = "!!!"; }, "illegal base64"},
      {"user index 0", [](json::Value& v) { v["user_index"] = 0; }, "not between 1 and 999"},
      {"user index 1000", [](json::Value& v) { v["user_index"] = 1000; }, "not between 1 and 999"},
      {"no username", [](json::Value& v) { v.erase("username"); }, "username is missing"},
      {"line break in username", [](json::Value& v) { v["username"] = "a\nUSER:b"; }, "control character"},
      {"proofs not a list", [](json::Value& v) { v["knock_proofs"] = "x"; }, "cannot unmarshal"},
  };
  for (const auto& c : cases) {
    auto r = edit(c.change);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.error_part), std::string::npos)
        << c.name << ": " << r.error().Message();
    // No error text quotes secret material.
    EXPECT_EQ(r.error().Message().find(good.knock_proofs[0]), std::string::npos) << c.name;
  }
  EXPECT_FALSE(ParseCredentials("[1,2]"));
  EXPECT_FALSE(ParseCredentials("{"));
}

TEST(CredentialsTest, ExpandHome) {
  const char* old = std::getenv("HOME");
  // Copied because setenv can overwrite or free what getenv returned; after that, old serves only
  // as a flag for whether HOME was set.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(ExpandHome(kDefaultCredentialsPath), "/home/someone/.nurv/credentials.json");
  EXPECT_EQ(ExpandHome("~"), "/home/someone");
  // A tilde is expanded at the start, alone or before a slash; another user's ~name and a tilde
  // further in stay as they are.
  EXPECT_EQ(ExpandHome("~other/x"), "~other/x");
  EXPECT_EQ(ExpandHome("/abs/~/x"), "/abs/~/x");
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace nurv::client
