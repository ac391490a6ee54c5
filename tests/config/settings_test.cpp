#include "config/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "temp_dir.h"

namespace nurv::config {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The smallest file that passes Validate, with extra section members spliced in.
std::string MinimalFile(const std::string& server_extra = "", const std::string& rest = "") {
  // server_extra is pasted after an existing member and must bring its own leading comma, while
  // rest gets one added here and must not. For example, server_extra of `, "ssh_port": null` gives
  // `{"server": {"idle_timeout_minutes": 15, "ssh_port": null}, "argon2": {"memory_kb": 65536}}`.
  std::string s =
      R"({"server": {"idle_timeout_minutes": 15)" + server_extra + R"(}, "argon2": {"memory_kb": 65536})";
  if (!rest.empty()) s += ", " + rest;
  return s + "}";
}

// The default mode is the one loading expects. Any other mode adds permission messages to the log,
// which is what the permissions test wants and the others do not.
std::string WriteFile(const TempDir& dir, const std::string& text, mode_t mode = 0600) {
  std::string path = dir / "settings.json";
  EXPECT_TRUE(file::Write(path, text, mode));
  return path;
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // directory_iterator gives names in no particular order. Sorting lets tests compare whole lists
  // and rely on "settings.json" coming before its longer-named backups.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Settings, MissingFileWritesTheDefaultRecordByteForByte) {
  TempDir dir;
  std::string path = dir / "config/nurv-server/settings.json";
  LogCapture logs;
  auto s = LoadSettings(path);
  ASSERT_TRUE(s) << s.error().Message();

  auto want = file::Read(NURV_CONFIG_TESTDATA "/default_settings.json");
  ASSERT_TRUE(want);
  auto got = file::Read(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *want);
  EXPECT_EQ(s->Marshal(), *want);
  EXPECT_EQ(generateDefaults().Marshal(), *want);

  EXPECT_EQ(*file::Mode(path), 0600u);
  EXPECT_EQ(*file::Mode(dir / "config/nurv-server"), 0700u);
  EXPECT_EQ(*file::Mode(dir / "config"), 0700u);
  EXPECT_EQ(DirEntries(dir / "config/nurv-server"), std::vector<std::string>{"settings.json"});  // no .tmp

  EXPECT_EQ(logs.Lines().front(), "ℹ️  Settings file " + path + " not found, generating defaults");
  EXPECT_TRUE(logs.Has("✅ Settings saved to " + path + " with 0600 permissions"));
  EXPECT_EQ(logs.Lines().back(), "✅ Created default settings file at " + path);

  // A second start reads the file it wrote and gets the same record, without any fill-in.
  LogCapture again;
  auto reread = LoadSettings(path);
  ASSERT_TRUE(reread) << reread.error().Message();
  EXPECT_EQ(reread->Marshal(), *want);
  EXPECT_TRUE(again.Lines().empty());
}

TEST(Settings, DefaultsAreUsedWhenTheyCannotBeWritten) {
  TempDir dir;
  ASSERT_TRUE(file::Write(dir / "blocker", "x", 0600));
  LogCapture logs;
  auto s = LoadSettings(dir / "blocker/settings.json");
  // A path below a regular file is not "missing" (ENOTDIR): the read fails instead.
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("read settings: ")) << s.error().Message();

  // Missing, and no directory can be made there (not even by root).
  auto d = LoadSettings("/proc/nurv-config-test/settings.json");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->server.idle_timeout_minutes, 15);
  EXPECT_TRUE(logs.AnyContains("⚠️  Warning: Failed to save default settings: create config dir: "));
}

TEST(Settings, StringSummarisesTheRecord) {
  Settings s = generateDefaults();
  // Comparing the whole text fixes the order and spelling of the eight members shown. The later
  // check flips two flags and looks only at the end.
  EXPECT_EQ(
      s.String(),
      "Settings{Server: :2222, Protocol: NURV/2.0-PQ-HYBRID, Padding: 1024, IdleTimeout: 15, KVR42: false, "
      "BrowserAuth: true, TPM: false, Debug: false}");
  s.debug = true;
  s.tpm.enabled = true;
  EXPECT_TRUE(s.String().ends_with("TPM: true, Debug: true}"));
}

TEST(Settings, ValidationOfLoadedFiles) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: loads
    bool warns;
  };
  const std::string kWarn = "exceeds PCI DSS recommendation of 15 minutes";
  const std::vector<Case> cases = {
      {"empty object", "{}",
       "invalid settings: idle_timeout_minutes cannot be 0 (disabled timeouts not allowed)", false},
      {"null document", "null",
       "invalid settings: idle_timeout_minutes cannot be 0 (disabled timeouts not allowed)", false},
      {"61 minutes", R"({"server": {"idle_timeout_minutes": 61}, "argon2": {"memory_kb": 65536}})",
       "invalid settings: idle_timeout_minutes must be ≤ 60 (maximum allowed)", false},
      {"60 minutes", R"({"server": {"idle_timeout_minutes": 60}, "argon2": {"memory_kb": 65536}})", "", true},
      {"16 minutes", R"({"server": {"idle_timeout_minutes": 16}, "argon2": {"memory_kb": 65536}})", "", true},
      {"15 minutes", R"({"server": {"idle_timeout_minutes": 15}, "argon2": {"memory_kb": 65536}})", "",
       false},
      {"65535 KiB", R"({"server": {"idle_timeout_minutes": 15}, "argon2": {"memory_kb": 65535}})",
       "invalid settings: argon2.memory_kb must be >= 65536 (64MB) for security", false},
      {"memory missing", R"({"server": {"idle_timeout_minutes": 15}})",
       "invalid settings: argon2.memory_kb must be >= 65536 (64MB) for security", false},
      // The idle timeout is checked before the memory size, and its warning comes first.
      {"both wrong", R"({"server": {"idle_timeout_minutes": 20}, "argon2": {"memory_kb": 1}})",
       "invalid settings: argon2.memory_kb must be >= 65536 (64MB) for security", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = WriteFile(dir, c.text);
    LogCapture logs;
    auto s = LoadSettings(path);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    }
    EXPECT_EQ(logs.AnyContains(kWarn), c.warns);
    if (c.warns) {
      EXPECT_TRUE(logs.AnyContains("⚠️  Warning: idle_timeout_minutes = "));
    }
    // A rejected or accepted file is never rewritten by loading.
    EXPECT_EQ(*file::Read(path), c.text);
  }
}

TEST(Settings, WarningNamesTheValue) {
  Settings s = generateDefaults();
  s.server.idle_timeout_minutes = 42;
  LogCapture logs;
  ASSERT_TRUE(s.Validate());
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0],
            "⚠️  Warning: idle_timeout_minutes = 42 exceeds PCI DSS recommendation of 15 minutes");
}

TEST(Settings, FillInRulesOnlyForEnabledSections) {
  struct Case {
    std::string rest;
    // Expected values after loading, for kvr42 first and then for auth. A section left out of the
    // file counts as disabled, so its members are expected to stay 0.
    int64_t timeout, retry, attempts, backoff, pepper;
  };
  // In an enabled section a value that is zero, negative or missing is replaced and a positive one
  // is kept. In the first case timeout 0 becomes 10 and retry -4 becomes 3. In the fourth, 0
  // attempts become 3, a backoff of -1 becomes 2 and the missing pepper timeout becomes 3600. A
  // disabled section keeps its zeros.
  const std::vector<Case> cases = {
      {R"("kvr42": {"enabled": true, "timeout_seconds": 0, "retry_count": -4})", 10, 3, 0, 0, 0},
      {R"("kvr42": {"enabled": true, "timeout_seconds": 7, "retry_count": 1})", 7, 1, 0, 0, 0},
      {R"("kvr42": {"enabled": false, "timeout_seconds": 0})", 0, 0, 0, 0, 0},
      {R"("auth": {"browser_auth_enabled": true, "max_auth_attempts": 0, "auth_backoff_base_seconds": -1})",
       0, 0, 3, 2, 3600},
      {R"("auth": {"browser_auth_enabled": true, "max_auth_attempts": 9, "session_pepper_timeout": 5})", 0, 0,
       9, 2, 5},
      {R"("auth": {"browser_auth_enabled": false})", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    TempDir dir;
    LogCapture logs;
    auto s = LoadSettings(WriteFile(dir, MinimalFile("", c.rest)));
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->kvr42.timeout_seconds, c.timeout);
    EXPECT_EQ(s->kvr42.retry_count, c.retry);
    EXPECT_EQ(s->auth.max_auth_attempts, c.attempts);
    EXPECT_EQ(s->auth.auth_backoff_base_seconds, c.backoff);
    EXPECT_EQ(s->auth.session_pepper_timeout, c.pepper);
  }
}

TEST(Settings, MissingKeysReadAsZeroNotDefault) {
  TempDir dir;
  LogCapture logs;
  // Defaults apply to a missing file as a whole, not to a missing key. The generated record has
  // port ":2222", padding 1024 and browser auth on, while this file, which names none of them,
  // loads as "", 0 and false.
  auto s = LoadSettings(WriteFile(dir, MinimalFile()));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->server.ssh_port, "");
  EXPECT_EQ(s->encryption.padding_size_bytes, 0);
  EXPECT_FALSE(s->server.heartbeat_enabled);
  EXPECT_FALSE(s->auth.browser_auth_enabled);
  EXPECT_TRUE(s->tpm.pcr_selection.empty());
  EXPECT_TRUE(s->tpm.device_path.empty());
  // Only the two command lists are filled in, in the record and not in the file.
  EXPECT_EQ(s->wuzo.allowed_commands, DefaultAllowedCommands());
  EXPECT_EQ(s->bash.allowed_commands, DefaultAllowedCommands());
  EXPECT_TRUE(logs.Has("ℹ️  Using default WUZO allowed commands"));
  EXPECT_TRUE(logs.Has("ℹ️  Using default Bash allowed commands"));
}

TEST(Settings, EmptyCommandListIsFilledAndTheFileKeepsIt) {
  TempDir dir;
  std::string text =
      MinimalFile("", R"("wuzo": {"allowed_commands": []}, "bash": {"allowed_commands": ["ls"]})");
  std::string path = WriteFile(dir, text);
  LogCapture logs;
  auto s = LoadSettings(path);
  ASSERT_TRUE(s) << s.error().Message();
  // The size and both end entries identify the built-in list. The bash list has a single entry and
  // is left alone, so the fill-in is decided for each list separately and only when it is empty.
  ASSERT_EQ(s->wuzo.allowed_commands.size(), 33u);
  EXPECT_EQ(s->wuzo.allowed_commands.front(), "ls");
  EXPECT_EQ(s->wuzo.allowed_commands.back(), "ip");
  EXPECT_EQ(s->bash.allowed_commands, std::vector<std::string>{"ls"});
  EXPECT_TRUE(logs.Has("ℹ️  Using default WUZO allowed commands"));
  EXPECT_FALSE(logs.Has("ℹ️  Using default Bash allowed commands"));
  // The filled-in list lives only in the record; the file still holds the empty array.
  EXPECT_EQ(*file::Read(path), text);
}

TEST(Settings, LoosePermissionsAreRepairedAndReported) {
  for (mode_t mode : {mode_t{0644}, mode_t{0400}, mode_t{0640}}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    std::string path = WriteFile(dir, MinimalFile(), mode);
    LogCapture logs;
    auto s = LoadSettings(path);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(*file::Mode(path), 0600u);
    EXPECT_EQ(logs.Lines().at(0), "⚠️  Warning: " + path + " has insecure permissions: " +
                                      file::FormatOctal(mode) + " (should be 0600)");
    EXPECT_EQ(logs.Lines().at(1), "✅ Fixed permissions for " + path + " to 0600");
  }
}

TEST(Settings, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // Integers must be written as plain digits: 1e2 is refused although it equals 100. Limits are
  // tested on both sides, with 18446744073709551615 (2^64 - 1) accepted and one more refused,
  // 4294967296 (2^32) refused for a uint32, and 255 against 256 for parallelism. Null members and
  // unknown keys are accepted. Cases that add a second "argon2" section repeat a memory size in
  // it, so the outcome for parallelism does not hang on how the duplicate key is combined.
  const std::vector<Case> cases = {
      {"malformed", R"({"server": )", false},
      {"trailing garbage", MinimalFile() + "x", false},
      {"top-level array", "[]", false},
      {"text for a number", MinimalFile(R"(, "tcp_keepalive_seconds": "30")"), false},
      {"fraction for an int", MinimalFile(R"(, "tcp_keepalive_seconds": 1.5)"), false},
      {"exponent for an int", MinimalFile(R"(, "tcp_keepalive_seconds": 1e2)"), false},
      {"negative for an int", MinimalFile(R"(, "tcp_keepalive_seconds": -3)"), true},
      {"negative for a uint32", MinimalFile("", R"("argon2": {"memory_kb": 65536, "time_cost": -1})"), false},
      {"negative for a uint64", MinimalFile("", R"("session_rekey": {"bytes_threshold": -1})"), false},
      {"uint64 maximum", MinimalFile("", R"("session_rekey": {"bytes_threshold": 18446744073709551615})"),
       true},
      {"beyond uint64", MinimalFile("", R"("session_rekey": {"bytes_threshold": 18446744073709551616})"),
       false},
      {"uint32 beyond range", MinimalFile("", R"("argon2": {"memory_kb": 4294967296})"), false},
      {"parallelism 255", MinimalFile("", R"("argon2": {"memory_kb": 65536, "parallelism": 255})"), true},
      {"parallelism 256", MinimalFile("", R"("argon2": {"memory_kb": 65536, "parallelism": 256})"), false},
      {"number for a bool", MinimalFile(R"(, "heartbeat_enabled": 1)"), false},
      {"number for a string", MinimalFile(R"(, "ssh_port": 2222)"), false},
      {"section not an object", MinimalFile("", R"("tpm": [])"), false},
      {"number in a string list", MinimalFile("", R"("wuzo": {"allowed_commands": ["ls", 3]})"), false},
      {"text in the pcr list", MinimalFile("", R"("tpm": {"pcr_selection": ["7"]})"), false},
      {"allow list not a list", MinimalFile("", R"("auth": {"allow_clients": "1-5"})"), false},
      {"debug not a bool", MinimalFile("", R"("debug": "yes")"), false},
      {"null section and members", MinimalFile(R"(, "ssh_port": null)", R"("tpm": null)"), true},
      {"unknown keys", MinimalFile(R"(, "nonsense": [1, {"a": 2}])", R"("future": {"x": 1})"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = WriteFile(dir, c.text);
    LogCapture logs;
    auto s = LoadSettings(path);
    // On a mismatch the message prints whichever side exists: the record that was read, or the
    // error.
    EXPECT_EQ(s.has_value(), c.ok) << (s ? s->Marshal() : s.error().Message());
    // A refusal can come from parsing or from validation, and only parse errors carry the json
    // prefix. rfind with position 0 can match at the start only, so it acts as a prefix test.
    if (!c.ok && s.error().Message().rfind("invalid settings", 0) != 0) {
      EXPECT_TRUE(s.error().Message().starts_with("parse settings: json: ")) << s.error().Message();
    }
    EXPECT_EQ(*file::Read(path), c.text);
  }
}

TEST(Settings, KeysMatchWithoutRegardToCase) {
  // ParseSettings works on text alone, so no file, mode or log capture is involved. Section names
  // and member names are both given in mixed case.
  auto s = ParseSettings(R"({"SERVER": {"Idle_Timeout_Minutes": 12, "SSH_PORT": ":22"},
                             "Argon2": {"MEMORY_KB": 65536, "Parallelism": 255}, "DEBUG": true,
                             "TPM": {"PCR_Selection": [0, 7, null]}})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->server.idle_timeout_minutes, 12);
  EXPECT_EQ(s->server.ssh_port, ":22");
  EXPECT_EQ(s->argon2.memory_kb, 65536u);
  EXPECT_EQ(s->argon2.parallelism, 255);
  EXPECT_TRUE(s->debug);
  // A null inside the number list keeps its place and reads as 0 instead of being dropped.
  EXPECT_EQ(s->tpm.pcr_selection, (std::vector<int64_t>{0, 7, 0}));
}

TEST(Settings, OptionalMembersRoundTrip) {
  Settings s = generateDefaults();
  s.server.callback_address = "https://cb.example/<x>&";
  s.audit.syslog_server = "udp://127.0.0.1:514";
  s.kvr42.api_key = "k";
  s.tpm.password = "pw";
  // Emptied lists and paths are left out of the output, so the "tpm" object expected below holds
  // only "enabled" and "password".
  s.tpm.pcr_selection.clear();
  s.tpm.device_path.clear();
  s.debug = true;
  // Entries are stored as raw JSON and interpreted only when a client is checked. This is why 7.9
  // must be written back as 7.9 and "10 - 20" must keep its blanks.
  s.auth.allow_clients = {json::Doc(3), json::Doc(7.9), json::Doc("10 - 20"), json::Doc(nullptr)};
  std::string text = s.Marshal();
  EXPECT_NE(text.find("\"callback_address\": \"https://cb.example/\\u003cx\\u003e\\u0026\",\n"
                      "    \"auth_callback_port\": 8080"),
            std::string::npos);
  EXPECT_NE(
      text.find("\"tpm\": {\n    \"enabled\": false,\n    \"password\": \"pw\"\n  },\n  \"debug\": true\n}"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\"allow_clients\": [\n      3,\n      7.9,\n      \"10 - 20\",\n      null\n    ]"),
            std::string::npos);
  auto back = ParseSettings(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Marshal(), text);
}

TEST(Settings, IsClientAllowed) {
  using json::Doc;
  struct Case {
    std::string name;
    std::vector<Doc> list;
    std::vector<int64_t> admitted, refused;
  };
  // An empty list admits everyone, but a list whose entries are all unusable admits none of the
  // ids tried. Numbers are cut toward zero, so 7.9 admits 7 and -0.5 admits 0. Text counts only as
  // a range "low-high" with both ends included, so "7" alone matches nothing. Blanks around the
  // ends and a single plus sign are accepted. If one end does not fit the integer type, as in
  // "1-99999999999999999999", the whole entry is ignored and even 5 is refused.
  const std::vector<Case> cases = {
      {"empty list", {}, {0, 1, 999, -5}, {}},
      {"range", {Doc("5-9")}, {5, 7, 9}, {4, 10}},
      {"range with blanks and plus", {Doc(" 10 - +20\t")}, {10, 20}, {9, 21}},
      {"number", {Doc(7)}, {7}, {6, 8}},
      {"fraction truncates", {Doc(7.9), Doc(-0.5)}, {7, 0}, {8, -1}},
      {"digits as text", {Doc("7")}, {}, {7}},
      {"reversed range", {Doc("9-5")}, {}, {5, 7, 9}},
      {"two hyphens", {Doc("1-5-9"), Doc("-5"), Doc("5-")}, {}, {1, 5, 9}},
      {"not decimal", {Doc("0x1-0x5"), Doc("1.0-5"), Doc("a-b"), Doc("++1-3")}, {}, {1, 2, 3}},
      {"other kinds skipped",
       {Doc(true), Doc(nullptr), Doc::object({{"a", 1}}), Doc::array({3}), Doc(3)},
       {3},
       {1}},
      {"first match wins among many", {Doc("100-200"), Doc(3)}, {3, 100, 150, 200}, {4, 99, 201}},
      {"huge values", {Doc(1e300), Doc("1-99999999999999999999")}, {}, {1, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthConfig a;
    a.allow_clients = c.list;
    for (int64_t i : c.admitted) EXPECT_TRUE(a.IsClientAllowed(i)) << i;
    for (int64_t i : c.refused) EXPECT_FALSE(a.IsClientAllowed(i)) << i;
  }
}

TEST(Settings, AllowListReadFromTheFile) {
  TempDir dir;
  LogCapture logs;
  auto s =
      LoadSettings(WriteFile(dir, MinimalFile("", R"("auth": {"allow_clients": [3, "10-20", 7.5, "42"]})")));
  ASSERT_TRUE(s) << s.error().Message();
  // Here the list has gone through the JSON reader: 7.5 admits 7, and both ends of "10-20" are
  // included. The text "42" has no hyphen, so client 42 is refused below.
  for (int64_t i : {3, 7, 10, 15, 20}) EXPECT_TRUE(s->IsClientAllowed(i)) << i;
  for (int64_t i : {4, 9, 21, 42}) EXPECT_FALSE(s->IsClientAllowed(i)) << i;
}

TEST(Settings, SaveOverExistingFileKeepsTheOldTextAsBackup) {
  TempDir dir;
  std::string path = dir / "settings.json";
  LogCapture logs;
  Settings first = generateDefaults();
  // Nothing exists at the path yet, so this save leaves no backup. That is why two saves end with
  // two files and not three.
  ASSERT_TRUE(first.Save(path));
  std::string old_text = *file::Read(path);

  Settings second = generateDefaults();
  second.server.ssh_port = ":3333";
  ASSERT_TRUE(second.Save(path));
  EXPECT_EQ(*file::Read(path), second.Marshal());
  EXPECT_EQ(*file::Mode(path), 0600u);

  auto names = DirEntries(dir.path());
  ASSERT_EQ(names.size(), 2u);  // the file and one backup, no ".tmp"
  const std::string& backup = names[1];
  ASSERT_TRUE(backup.starts_with("settings.json.")) << backup;
  ASSERT_TRUE(backup.ends_with(".backup")) << backup;
  // The prefix "settings.json." has 14 characters and the suffix ".backup" has 7, so what lies
  // between is the stamp. It is 15 characters long: eight digits, a hyphen and six digits.
  std::string stamp = backup.substr(14, backup.size() - 14 - 7);
  ASSERT_EQ(stamp.size(), 15u) << stamp;
  EXPECT_EQ(stamp[8], '-');
  for (size_t i = 0; i < stamp.size(); ++i) {
    if (i != 8) {
      // isdigit is undefined for negative arguments other than EOF, which a plain char can
      // produce, hence the cast.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
    }
  }
  // The backup holds what the file contained before the second save, not the record being saved.
  EXPECT_EQ(*file::Read(dir / backup), old_text);
  EXPECT_EQ(*file::Mode(dir / backup), 0600u);
  EXPECT_TRUE(logs.Has("✅ Settings backup created with 0600 permissions: " + dir / backup));
}

TEST(Settings, SavesWithinOneSecondKeepEveryBackup) {
  TempDir dir;
  std::string path = dir / "settings.json";
  LogCapture logs;
  std::vector<std::string> texts;
  // The loop runs without a pause, so the saves normally share the same second. A stamp with a
  // resolution of one second would then give the same name twice, and the earlier backup would be
  // lost if names were not kept apart.
  for (const char* port : {":2001", ":2002", ":2003"}) {
    Settings s = generateDefaults();
    s.server.ssh_port = port;
    ASSERT_TRUE(s.Save(path));
    texts.push_back(s.Marshal());
  }
  // Three saves: the file and the two texts it held before, each under a name of its own.
  auto names = DirEntries(dir.path());
  ASSERT_EQ(names.size(), 3u);
  std::vector<std::string> kept;
  for (const auto& n : names) {
    if (n != "settings.json") kept.push_back(*file::Read(dir / n));
  }
  // Backup names need not sort in the order of the saves, so both sides are sorted and compared as
  // sets of texts.
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> want = {texts[0], texts[1]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
  EXPECT_EQ(*file::Read(path), texts[2]);
}

TEST(Settings, FailedSaveLeavesTheFileUntouched) {
  TempDir dir;
  std::string path = dir / "settings.json";
  // The old content is not valid settings text, which makes any replacement easy to see.
  ASSERT_TRUE(file::Write(path, "previous", 0600));
  LogCapture logs;

  Settings bad = generateDefaults();
  bad.server.idle_timeout_minutes = 0;
  auto s = bad.Save(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "invalid settings: idle_timeout_minutes cannot be 0 (disabled timeouts not allowed)");
  EXPECT_EQ(*file::Read(path), "previous");
  // Validation comes before any work on disk: neither a temporary file nor a backup is left beside
  // the untouched file.
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"settings.json"});

  // A directory in the way of the rename: the temporary file is removed again.
  std::string blocked = dir / "blocked.json";
  // The inner directory makes the target non-empty, and a regular file cannot be renamed over a
  // directory. The save therefore gets as far as its last step and fails there.
  ASSERT_TRUE(file::MakeDirs(blocked + "/inner", 0700));
  auto r = generateDefaults().Save(blocked);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("rename settings file: ")) << r.error().Message();
  EXPECT_FALSE(file::Exists(blocked + ".tmp"));
  EXPECT_TRUE(file::IsDir(blocked + "/inner"));
}

TEST(Settings, BackupWritesThisRecord) {
  TempDir dir;
  LogCapture logs;
  Settings s = generateDefaults();
  std::string path = dir / "backups/deeper/s.backup";
  ASSERT_TRUE(s.Backup(path));
  EXPECT_EQ(*file::Read(path), s.Marshal());
  EXPECT_EQ(*file::Mode(path), 0600u);
  EXPECT_EQ(*file::Mode(dir / "backups"), 0700u);
  EXPECT_EQ(logs.Lines().back(), "✅ Settings backup created with 0600 permissions: " + path);
}

// The TPM password stays in the settings record for the process lifetime; when a record goes, the
// password's bytes must not be left behind. A short password lives inside the string object itself,
// so the object's own storage shows whether it was overwritten.
TEST(Settings, TPMPasswordIsOverwrittenWhenTheRecordGoes) {
  constexpr std::string_view kSecret = "tpm-pw-42";  // short enough to be stored in place
  // Raw storage owned by the test stays valid after the object in it has been destroyed, so its
  // bytes can still be examined. The alignment must suit TPMConfig because the object is built
  // directly in this array.
  alignas(TPMConfig) unsigned char storage[sizeof(TPMConfig)];
  auto* cfg = new (storage) TPMConfig();
  cfg->password = kSecret;
  const std::string_view before(reinterpret_cast<const char*>(storage), sizeof storage);
  // Confirms that the secret can be found in the storage at all. If the string kept its characters
  // on the heap, the last check would pass without showing anything.
  ASSERT_NE(before.find(kSecret), std::string_view::npos) << "the password is not stored in place";
  // An object made by placement new must be destroyed by an explicit call; delete would try to
  // free the local array.
  cfg->~TPMConfig();
  const std::string_view after(reinterpret_cast<const char*>(storage), sizeof storage);
  // The same bytes are searched again, this time after destruction. The check fails if the
  // destructor only releases the string and leaves its characters in place.
  EXPECT_EQ(after.find(kSecret), std::string_view::npos);
}


// The accounts that user indexes run as: read, written and looked up, and every bad entry refused by
// name. The accounts used here (root, nobody, daemon) are in every Debian password database.
TEST(Settings, AccountsRoundTripAndLookUp) {
  Settings s = generateDefaults();
  EXPECT_EQ(s.Marshal().find("accounts"), std::string::npos) << "left out of the file when empty";
  EXPECT_EQ(s.auth.AccountFor(5), "nobody");
  s.auth.accounts = {{"1", "root"}, {"12", "daemon"}, {"3", "nobody"}};
  s.auth.default_account = "daemon";
  std::string text = s.Marshal();
  auto back = ParseSettings(text);
  ASSERT_TRUE(back) << back.error().Message();
  // Read back in the order of the index, whatever the file's order.
  EXPECT_EQ(back->auth.accounts,
            (std::vector<std::pair<std::string, std::string>>{{"1", "root"}, {"3", "nobody"}, {"12", "daemon"}}));
  EXPECT_EQ(back->auth.AccountFor(1), "root");
  EXPECT_EQ(back->auth.AccountFor(12), "daemon");
  EXPECT_EQ(back->auth.AccountFor(2), "daemon");  // the default
  EXPECT_TRUE(back->auth.HasAccountEntry(3));
  EXPECT_FALSE(back->auth.HasAccountEntry(2));
  EXPECT_NE(text.find("\"default_account\": \"daemon\""), std::string::npos) << text;
  ASSERT_TRUE(back->Validate());
}

TEST(Settings, BadAccountEntriesAreRefusedByName) {
  struct Case {
    std::string auth;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {R"("accounts": {"1": "root", "999": "nobody"})", ""},
      {R"("accounts": {"0": "nobody"})", "auth.accounts: \"0\" is not a user index (1 to 999)"},
      {R"("accounts": {"1000": "nobody"})", "auth.accounts: \"1000\" is not a user index (1 to 999)"},
      {R"("accounts": {"01": "nobody"})", "auth.accounts: \"01\" is not a user index (1 to 999)"},
      {R"("accounts": {"-1": "nobody"})", "auth.accounts: \"-1\" is not a user index (1 to 999)"},
      {R"("accounts": {" 7": "nobody"})", "auth.accounts: \" 7\" is not a user index (1 to 999)"},
      {R"("accounts": {"x": "nobody"})", "auth.accounts: \"x\" is not a user index (1 to 999)"},
      {R"("accounts": {"4": ""})", "auth.accounts: \"4\" names no account"},
      {R"("accounts": {"4": "nurv-no-such-account"})",
       "auth.accounts: \"4\": no account named \"nurv-no-such-account\""},
      {R"("default_account": "nurv-no-such-account")",
       "auth.default_account: no account named \"nurv-no-such-account\""},
      {R"("default_account": "root")",
       "auth.default_account: \"root\" has user id 0; map user indexes to it by name in auth.accounts instead"},
      {R"("default_account": "daemon")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    TempDir dir;
    auto s = LoadSettings(WriteFile(dir, MinimalFile("", R"("auth": {)" + c.auth + "}")));
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), "invalid settings: " + c.error);
    }
  }
  TempDir dir;
  auto wrong_type = LoadSettings(WriteFile(dir, MinimalFile("", R"("auth": {"accounts": {"1": 5}})")));
  ASSERT_FALSE(wrong_type);
  EXPECT_NE(wrong_type.error().Message().find("parse settings: "), std::string::npos);
  auto list = LoadSettings(WriteFile(dir, MinimalFile("", R"("auth": {"accounts": ["root"]})")));
  ASSERT_FALSE(list);
}

// A first start can map user 1 to an account: the defaults are written with that one entry, an
// unknown account writes nothing, and an existing file is read as it stands.
TEST(Settings, FirstAccountMapsUserOneOnAFirstStartOnly) {
  TempDir dir;
  std::string path = dir / "config/settings.json";
  auto unknown = LoadSettings(path, "nurv-no-such-account");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "invalid settings: auth.accounts: \"1\": no account named \"nurv-no-such-account\"");
  EXPECT_FALSE(std::filesystem::exists(path));

  auto first = LoadSettings(path, "daemon");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->auth.AccountFor(1), "daemon");
  EXPECT_EQ(first->auth.AccountFor(2), "nobody");
  Settings want = generateDefaults();
  want.auth.accounts = {{"1", "daemon"}};
  EXPECT_EQ(*file::Read(path), want.Marshal());

  auto later = LoadSettings(path, "root");
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_EQ(later->auth.accounts, want.auth.accounts);
}

TEST(Settings, TrustedPathIsAbsoluteDirectories) {
  Settings s = generateDefaults();
  EXPECT_EQ(s.Marshal().find("trusted_path"), std::string::npos) << "left out of the file when empty";
  EXPECT_EQ(s.wuzo.TrustedPath(), "/usr/local/bin:/usr/bin:/bin");
  for (const std::string bad : {"bin", "/usr/bin::/bin", "/usr/bin:.", ":/bin"}) {
    s.wuzo.trusted_path = bad;
    auto v = s.Validate();
    ASSERT_FALSE(v) << bad;
    EXPECT_NE(v.error().Message().find("wuzo.trusted_path: "), std::string::npos) << v.error().Message();
  }
  s.wuzo.trusted_path = "/opt/tools/bin:/usr/bin";
  EXPECT_TRUE(s.Validate());
  EXPECT_EQ(s.wuzo.TrustedPath(), "/opt/tools/bin:/usr/bin");
}

}  // namespace
}  // namespace nurv::config
