/*
 * Runs the audit logger against a scratch directory and judges it by the files it leaves behind. A
 * logged event becomes one line in the log and the chain plus a keyed line in the integrity file,
 * and a chain record carries the hash of the one before it, or "0" at the start of a chain. Tests
 * flush, close or destroy the logger before reading the files. Later tests cut the files, block an
 * append or kill the writing process, then reopen the directory, where start-up repairs it, and
 * ask the verifier for its verdict. The syslog tests play the collector on loopback sockets.
 */
#include "audit/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "audit/verify.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "net/listener.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"
#include "testutil/eventually.h"

namespace nurv::audit {
namespace {

using namespace std::chrono_literals;

// Splits a file into lines that keep their "\n", because the integrity MAC covers the newline and
// tests glue lines back together into file text. A file that cannot be read gives an empty vector,
// so an absent file counts as zero lines.
std::vector<std::string> Lines(const std::string& path) {
  auto text = file::Read(path);
  std::vector<std::string> out;
  if (!text) return out;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    out.push_back(text->substr(pos, nl - pos + 1));
    pos = nl + 1;
  }
  return out;
}

// The path must exist, since the result is dereferenced unchecked. The mask drops the file type
// bits, so a private regular file compares as plain 0600.
mode_t ModeOf(const std::string& p) { return *file::Mode(p) & 0777; }

class AuditLoggerTest : public ::testing::Test {
 protected:
  // Only the path is set here; the directory is not created, so a first Open also covers
  // Logger::New making it. Tests that need files in place beforehand call MakeDirs themselves.
  void SetUp() override { dir_ = root_ + "/log/nurv"; }

  // Opens a logger on dir_ with 365 days of retention, and returns null after recording a test
  // failure if construction fails. Whatever error_sink the caller put in opts is replaced, so
  // error text is read through Errors().
  std::unique_ptr<Logger> Open(const std::string& syslog = "", const std::string& perm = "0600",
                               LoggerOptions opts = {}) {
    // The sink captures the fixture, so a logger must not outlive it; the tests hold theirs in
    // locals. The lock lets the sink append from another thread while a test polls Errors().
    opts.error_sink = [this](std::string_view t) {
      std::lock_guard lock(mu_);
      errors_ += t;
    };
    auto l = Logger::New(dir_, "audit.log", perm, 365, syslog, std::move(opts));
    EXPECT_TRUE(l) << l.error().Message();
    return l ? std::move(*l) : nullptr;
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  VerifyReport Verify() {
    auto r = VerifyAuditDir(dir_);
    EXPECT_TRUE(r) << r.error().Message();
    return *r;
  }
  std::string Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

  // Must stay declared before root_, which is initialised from its path; members are built in
  // declaration order.
  testutil::TempDir scratch_{"nurv-audit"};
  testutil::LogCapture logs_;
  const std::string root_ = scratch_.path();
  std::string dir_;
  std::mutex mu_;
  std::string errors_;
};

TEST_F(AuditLoggerTest, FreshDirectoryWritesLinkedRecordsToAllFiles) {
  auto l = Open();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->TraceID().size(), 32u);
  // A failed knock and a successful login, so that both the ERROR and the INFO severity are seen
  // below.
  l->LogKnockAttempt("192.0.2.7", false, "invalid_sequence");
  l->LogAuthAttempt("192.0.2.7", "ab.cd", true, "success");
  l->Flush();

  auto chain = Lines(P("audit.chain"));
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(Lines(P("audit.log")), chain);
  auto r1 = DecodeRecord(chain[0]);
  auto r2 = DecodeRecord(chain[1]);
  ASSERT_TRUE(r1 && r2);
  // "0" marks the start of a chain. The second record has to carry the first one's hash, and the
  // logger's own LastHash has to be that of the newest line on disk.
  EXPECT_EQ(r1->prev_hash, "0");
  EXPECT_EQ(r2->prev_hash, r1->hash);
  EXPECT_EQ(RecordHash(*r1), r1->hash);
  EXPECT_EQ(l->LastHash(), r2->hash);
  EXPECT_EQ(r1->entry.event_type, "KNOCK");
  EXPECT_EQ(r1->entry.severity, "ERROR");
  EXPECT_EQ(r1->entry.fields,
            (Fields{{"ip", "192.0.2.7"}, {"reason", "invalid_sequence"}, {"success", "false"}}));
  EXPECT_EQ(r2->entry.severity, "INFO");
  EXPECT_EQ(r2->entry.fields.at("username"), "ab.cd");
  EXPECT_EQ(r1->entry.trace_id, l->TraceID());
  EXPECT_TRUE(r1->entry.session_id.empty());

  auto key = file::Read(P(".hmac_key"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  auto integrity = Lines(P("audit.integrity"));
  ASSERT_EQ(integrity.size(), 2u);
  // The MAC is keyed with the raw bytes of .hmac_key and taken over the whole chain line, newline
  // included. An integrity line ends with a space, this MAC and a newline, so only the tail is
  // compared.
  std::string mac = HmacSha3Hex(nurv::AsBytes(*key), chain[1]);
  EXPECT_TRUE(integrity[1].ends_with(" " + mac + "\n")) << integrity[1];

  EXPECT_EQ(ModeOf(dir_), 0755u);
  for (const char* f : {"audit.log", "audit.chain", "audit.integrity", ".hmac_key"})
    EXPECT_EQ(ModeOf(P(f)), 0600u) << f;
  EXPECT_NE(logs_.Text().find("✅ HMAC key created with permissions: 600"), std::string::npos);
  EXPECT_EQ(Verify().Summary(), "OK: 2 records verified");
  EXPECT_TRUE(l->Close());
}

TEST_F(AuditLoggerTest, RestartContinuesChainAndKeepsKey) {
  auto l = Open();
  l->LogKnockAttempt("10.0.0.1", true, "success");
  std::string last = l->LastHash();
  // Close has to come before the reopening below: in "l = Open()" the new logger is built first
  // and the old one destroyed afterwards, so without it two loggers would share the files for a
  // while.
  ASSERT_TRUE(l->Close());
  auto key_before = file::Read(P(".hmac_key"));

  l = Open();
  EXPECT_EQ(l->LastHash(), last);
  EXPECT_NE(logs_.Text().find("✅ Existing HMAC key has correct 0600 permissions"), std::string::npos);
  l->LogServerShutdown();
  l->Flush();
  auto chain = Lines(P("audit.chain"));
  ASSERT_EQ(chain.size(), 2u);
  // The first record after a restart links to the last one before it, so the restart leaves no gap
  // in the chain.
  EXPECT_EQ(DecodeRecord(chain[1])->prev_hash, last);
  EXPECT_EQ(*file::Read(P(".hmac_key")), *key_before);
  EXPECT_TRUE(Verify().ok);

  // A chain file whose last line does not decode starts a new chain.
  l.reset();
  // The bad line is appended behind two valid records, which shows that LoadLastHash goes by the
  // last line and does not fall back to an earlier one that decodes. An absent file gives the same
  // "0".
  int fd = open(P("audit.chain").c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(write(fd, "garbage\n", 8), 8);
  close(fd);
  EXPECT_EQ(*LoadLastHash(P("audit.chain")), "0");
  EXPECT_EQ(*LoadLastHash(P("missing")), "0");
}

TEST_F(AuditLoggerTest, ExistingLooseKeyIsFixedAndUsedWhateverItsLength) {
  ASSERT_TRUE(file::MakeDirs(dir_, 0755));
  // A 5-byte key, where a generated one has 32 bytes, with mode 0644. Start-up must tighten the
  // mode yet leave the content alone: a replaced key would make integrity lines written under the
  // old one unverifiable.
  ASSERT_TRUE(file::Write(P(".hmac_key"), "short", 0644));
  auto l = Open();
  EXPECT_EQ(ModeOf(P(".hmac_key")), 0600u);
  EXPECT_NE(logs_.Text().find("⚠️  Fixing HMAC key permissions from 644 to 0600"), std::string::npos);
  l->LogKnockAttempt("1.2.3.4", true, "ok");
  l->Flush();
  auto chain = Lines(P("audit.chain"));
  auto integrity = Lines(P("audit.integrity"));
  ASSERT_EQ(integrity.size(), 1u);
  EXPECT_TRUE(integrity[0].ends_with(" " + HmacSha3Hex(nurv::AsBytes("short"), chain[0]) + "\n"));
  EXPECT_EQ(*file::Read(P(".hmac_key")), "short");
}

// A log directory on a file system that refuses or ignores chmod leaves the key file's mode as it is:
// start-up goes on with a warning instead of ending.
TEST_F(AuditLoggerTest, ChmodThatFailsOrIsIgnoredOnlyWarns) {
  // The two rows differ in how chmod misbehaves: it either returns an error, or reports success
  // and changes nothing. The second can only be noticed by reading the mode back afterwards.
  struct Case {
    const char* name;
    mode_t existing_key_mode;  // 0: no key file yet
    bool chmod_fails;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"refused on a new key",
       0,
       true,
       {"⚠️  Warning: Failed to enforce 0600 on HMAC key: chmod refused"}},
      {"ignored on a loose key",
       0644,
       false,
       {"⚠️  CRITICAL: HMAC key file " + P(".hmac_key") + " has permissions 644, forcing fix...",
        "⚠️  HMAC key permission warning: HMAC key has insecure permissions: 644 (should be 0600)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows share one fixture, so files and captured log text are cleared first; otherwise a
    // key or a warning left by the first row could satisfy the second.
    std::filesystem::remove_all(root_);
    logs_.Clear();
    ASSERT_TRUE(file::MakeDirs(dir_, 0755));
    if (c.existing_key_mode) {
      ASSERT_TRUE(file::Write(P(".hmac_key"), "key", c.existing_key_mode));
    }
    LoggerOptions opts;
    // Stands in for the real chmod. Neither branch touches the file, so a key written as 0644 is
    // still 0644 when the logger looks again.
    opts.chmod = [&](const std::string&, mode_t) -> Status {
      if (c.chmod_fails) return Fail("chmod refused");
      return Ok();
    };
    auto l = Open("", "0600", std::move(opts));
    ASSERT_TRUE(l);
    for (const auto& w : c.warnings)
      EXPECT_NE(logs_.Text().find(w), std::string::npos) << w << "\n" << logs_.Text();
    l->LogKnockAttempt("1.2.3.4", true, "ok");
    l->Flush();
    EXPECT_EQ(Lines(P("audit.chain")).size(), 1u);
  }
}

TEST_F(AuditLoggerTest, LogFilePermissionText) {
  // Pins the process-wide mask so that the expected 0640 does not depend on the environment: 0640
  // & ~022 is still 0640. The old mask is put back at the end, as other tests run in the same
  // process.
  mode_t old = umask(022);
  auto l = Open("", "0640");
  EXPECT_EQ(ModeOf(P("audit.log")), 0640u);
  l.reset();
  // The file is removed so that the next Open creates it anew and the result shows the mode given
  // at creation.
  std::filesystem::remove(P("audit.log"));
  // Text that does not parse as octal is no construction error: New succeeds and the file ends up
  // with mode 0.
  l = Open("", "rw-r--r--");  // not octal: no permission bits
  EXPECT_EQ(ModeOf(P("audit.log")), 0u);
  umask(old);
}

// Checks the fields written by the session, key integrity and server start calls. The session
// identifier is stored twice, as the entry's session_id and as the "sessionID" field; the login by
// another address in between gets an empty session_id.
TEST_F(AuditLoggerTest, SessionIdentifierAndDuration) {
  auto l = Open();
  l->LogSessionStart("192.0.2.7", "alice", "18f3", "x25519-mlkem1024");
  l->LogAuthAttempt("192.0.2.8", "bob", false, "bad_password");
  // 12500ms has to come out as "12.5s", in seconds with the trailing zeros dropped.
  l->LogSessionEnd("192.0.2.7", "alice", "18f3", 12500ms, 1024, 77);
  // A null error means that the check passed; a non-null one has its message appended to the
  // corruption text.
  l->LogKeyIntegrity(nullptr);
  Error bad("canary mismatch");
  l->LogKeyIntegrity(&bad);
  l->LogServerInit(1234567, "fp");
  l->Flush();
  auto chain = Lines(P("audit.chain"));
  ASSERT_EQ(chain.size(), 6u);
  auto start = *DecodeRecord(chain[0]);
  EXPECT_EQ(start.entry.event_type, "SESSION_START");
  EXPECT_EQ(start.entry.session_id, "18f3");
  EXPECT_EQ(start.entry.fields.at("sessionID"), "18f3");
  EXPECT_EQ(start.entry.fields.at("key_agreement"), "x25519-mlkem1024");
  // Another connection's record does not take the open session's identifier.
  EXPECT_EQ(DecodeRecord(chain[1])->entry.session_id, "");
  auto end = *DecodeRecord(chain[2]);
  EXPECT_EQ(end.entry.session_id, "18f3");
  EXPECT_EQ(end.entry.fields, (Fields{{"ip", "192.0.2.7"},
                                      {"username", "alice"},
                                      {"sessionID", "18f3"},
                                      {"duration", "12.5s"},
                                      {"bytes_in", "1024"},
                                      {"bytes_out", "77"}}));
  auto check = *DecodeRecord(chain[3]);
  EXPECT_TRUE(check.entry.session_id.empty());
  EXPECT_EQ(check.entry.event_type, "SECURITY");
  EXPECT_EQ(check.entry.severity, "WARNING");
  EXPECT_EQ(check.entry.fields, (Fields{{"event", "KEY_INTEGRITY_CHECK"}, {"details", "Passed"}}));
  EXPECT_EQ(DecodeRecord(chain[4])->entry.fields.at("details"),
            "Identity key may be corrupted: canary mismatch");
  EXPECT_EQ(DecodeRecord(chain[5])->entry.fields,
            (Fields{{"event", "SERVER_INIT"},
                    {"message", "Server initialized (stateless KVR-42 mode)"},
                    {"details", "index=1234567, fingerprint=fp"}}));
}

// Damages a chain of four records in several ways and checks which record, file or line is named
// first. Positions count from 1, so the record at index 2 is reported as 3.
TEST_F(AuditLoggerTest, VerifierNamesFirstBadRecord) {
  auto l = Open();
  for (int i = 0; i < 4; ++i) l->LogKnockAttempt("10.0.0." + std::to_string(i), true, "ok");
  l.reset();
  auto original = *file::Read(P("audit.chain"));
  auto lines = Lines(P("audit.chain"));
  // Writes the same text to the chain and the log, so that the two agree and the verifier reaches
  // the fault being tested and not a mismatch between them. The integrity file keeps its original
  // four lines.
  auto write_both = [&](const std::string& text) {
    ASSERT_TRUE(file::Write(P("audit.chain"), text, 0600));
    ASSERT_TRUE(file::Write(P("audit.log"), text, 0600));
  };

  // One changed byte: that record's hash fails.
  std::string edited = original;
  edited[lines[0].size() + lines[1].size() +
         original.substr(lines[0].size() + lines[1].size()).find("10.0.0.2") + 7] = '9';
  write_both(edited);
  auto r = Verify();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bad_record, 3u);
  EXPECT_EQ(r.reason, "hash does not match the record");

  // The same change with the hashes recomputed for the rest of the chain: only the keyed hash catches it.
  std::string rebuilt;
  std::string prev = "0";
  std::string cur;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto rec = *DecodeRecord(lines[i]);
    if (i == 2) rec.entry.fields["ip"] = "10.0.0.9";
    // The new link goes in before the hash is computed, and that hash is handed to the next
    // record, so the rebuilt chain is consistent in itself. Records 1 and 2 come out as they were
    // and still match their integrity lines; record 3 is the first that does not.
    rec.prev_hash = prev;
    rec.hash = RecordHash(rec);
    prev = rec.hash;
    rebuilt += EncodeRecord(rec) + "\n";
  }
  write_both(rebuilt);
  r = Verify();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bad_record, 3u);
  EXPECT_EQ(r.reason, "integrity line 3 does not match the record");

  // A removed record breaks the link of the one after it.
  write_both(lines[0] + lines[2] + lines[3]);
  r = Verify();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bad_record, 2u);
  EXPECT_EQ(r.reason, "prev_hash does not link to the previous record");

  // Removed last records leave integrity lines without a record.
  write_both(lines[0] + lines[1]);
  r = Verify();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bad_file, "audit.integrity");
  EXPECT_EQ(r.bad_line, 3u);

  // The log file must match the chain.
  ASSERT_TRUE(file::Write(P("audit.chain"), original, 0600));
  ASSERT_TRUE(file::Write(P("audit.log"), lines[0] + lines[1], 0600));
  r = Verify();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bad_file, "audit.log");
  EXPECT_EQ(r.bad_line, 3u);

  // With the original bytes back in both files the directory verifies again, so the failures above
  // came from the edits alone.
  ASSERT_TRUE(file::Write(P("audit.log"), original, 0600));
  EXPECT_EQ(Verify().Summary(), "OK: 4 records verified");
}

TEST_F(AuditLoggerTest, RetentionMovesIdleFilesAsideAndStartsNewChain) {
  auto l = Open();
  l->LogKnockAttempt("10.0.0.1", true, "ok");
  l->Flush();
  l->RotateOldLogs();  // recently written: nothing moves
  EXPECT_EQ(Lines(P("audit.chain")).size(), 1u);

  timespec old[2] = {{0, 0}, {0, 0}};
  // 400 days of 86400 seconds is past the 365 days of retention set in Open. Entry 0 is the access
  // time and entry 1 the modification time; both are moved back.
  old[0].tv_sec = old[1].tv_sec = time(nullptr) - 400 * 86400;
  ASSERT_EQ(utimensat(AT_FDCWD, P("audit.chain").c_str(), old, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, P("audit.log").c_str(), old, 0), 0);
  l->RotateOldLogs();
  // Rotation also resets the link, so the next record begins a new chain instead of pointing into
  // the file that was moved aside.
  EXPECT_EQ(l->LastHash(), "0");
  l->LogKnockAttempt("10.0.0.2", true, "ok");
  l->Flush();

  int rotated = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    std::string name = e.path().filename();
    // The trailing dot leaves out the live files: "audit.log" itself does not start with
    // "audit.log.". One rotated chain and one rotated log make the expected 2, each holding the
    // single old record.
    if (name.starts_with("audit.chain.") || name.starts_with("audit.log.")) {
      ++rotated;
      EXPECT_EQ(Lines(e.path()).size(), 1u);
    }
  }
  EXPECT_EQ(rotated, 2);
  auto chain = Lines(P("audit.chain"));
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(DecodeRecord(chain[0])->prev_hash, "0");
  EXPECT_EQ(Lines(P("audit.integrity")).size(), 2u);  // never rotated
  // Two records are verified although the live chain holds one, so the verifier also reads the
  // rotated files, whose MACs are still in the integrity file.
  EXPECT_EQ(Verify().Summary(), "OK: 2 records verified");
}

TEST_F(AuditLoggerTest, RetentionTaskRunsOnItsInterval) {
  LoggerOptions opts;
  opts.retention_interval = 10ms;
  auto l = Open("", "0600", opts);
  l->LogKnockAttempt("10.0.0.1", true, "ok");
  l->Flush();
  timespec old[2] = {{time(nullptr) - 400 * 86400, 0}, {time(nullptr) - 400 * 86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("audit.chain").c_str(), old, 0), 0);
  // Nothing calls RotateOldLogs here, so LastHash can only turn to "0" through the periodic task.
  // Polling every 2ms for up to a second allows for a slow machine; the check after it reports the
  // final state.
  testutil::Eventually([&] { return l->LastHash() == "0"; }, 1s, 2ms);
  EXPECT_EQ(l->LastHash(), "0");
  EXPECT_TRUE(l->Close());
}

TEST_F(AuditLoggerTest, SyslogOverUdp) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back. The address is then
  // given without a scheme, which the logger has to treat as UDP.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto l = Open(addr);
  ASSERT_TRUE(l->SyslogEnabled());
  EXPECT_NE(logs_.Notices().find("✅ Syslog forwarding enabled to udp://" + addr + "\n"), std::string::npos);
  l->LogKnockAttempt("192.0.2.7", false, "invalid_sequence");
  pollfd p{s, POLLIN, 0};
  // Waiting at most 5 seconds makes a datagram that never arrives fail the test; recv alone would
  // block forever.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[512];
  ssize_t n = recv(s, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::string msg(buf, static_cast<size_t>(n));
  std::string want_tail =
      " nurv[" + std::to_string(getpid()) + "]: KNOCK hash=" + l->LastHash().substr(0, 8) + " prev=0\n";
  // A syslog priority is facility * 8 + severity, so "<3>" is facility 0 with severity 3, error.
  // The successful login in the TCP test gives "<6>", informational.
  EXPECT_TRUE(msg.starts_with("<3>")) << msg;
  EXPECT_TRUE(msg.ends_with(want_tail)) << msg;
  EXPECT_NE(msg.find(" " + Hostname() + " "), std::string::npos);
  close(s);
}

TEST_F(AuditLoggerTest, SyslogOverTcpReconnectsAfterFailure) {
  auto ln = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  auto l = Open("tcp://127.0.0.1:" + std::to_string((*ln)->Port()));
  ASSERT_TRUE(l->SyslogEnabled());
  // Accept can come after Open because the kernel completes the connection from the listen
  // backlog; the logger does not wait for this call.
  auto first = (*ln)->Accept();
  ASSERT_TRUE(first);
  l->LogAuthAttempt("192.0.2.7", "u", true, "success");
  std::string got;
  uint8_t buf[256];
  (*first)->SetReadDeadline(net::Clock::now() + 5s);
  // TCP keeps no message boundaries, so a record may arrive in pieces. Reading goes on until a
  // newline is seen, and the deadline above ends it if none comes.
  while (got.find('\n') == std::string::npos) {
    auto n = (*first)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_TRUE(got.starts_with("<6>")) << got;
  EXPECT_NE(got.find("]: AUTH hash="), std::string::npos);

  // The server drops the connection: a later write fails, the logger reconnects, and the next record
  // arrives on the new connection.
  (*first)->Close();
  std::unique_ptr<net::Conn> second;
  // Accept blocks, so it runs on its own thread while this one goes on logging to provoke the
  // failed write. The thread fills in second, which must not be read until after the join.
  std::jthread acceptor([&] {
    auto c = (*ln)->Accept();
    if (c) second = std::move(*c);
  });
  // One record is not enough: the first write after the peer has closed can still succeed locally,
  // and the error shows up on a later one. Up to 50 records are sent, 2ms apart, until the sink
  // reports the failure.
  for (int i = 0; i < 50 && Errors().find("Syslog forward failed: ") == std::string::npos; ++i) {
    l->LogKnockAttempt("192.0.2.7", true, "ok");
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_NE(Errors().find("Syslog forward failed: "), std::string::npos);
  acceptor.join();
  ASSERT_TRUE(second);
  l->LogKnockAttempt("192.0.2.9", false, "rate_limited");
  std::string hash = l->LastHash().substr(0, 8);
  got.clear();
  second->SetReadDeadline(net::Clock::now() + 5s);
  // Records from the loop above may reach the new connection first, so the wait is for this
  // record's own hash and not for the first line.
  while (got.find("hash=" + hash) == std::string::npos) {
    auto n = second->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_NE(got.find("<3>"), std::string::npos);
}

TEST_F(AuditLoggerTest, UnreachableSyslogLeavesForwardingOff) {
  auto ln = net::Listener::Listen("127.0.0.1", 0);
  // Listening and closing at once yields a port that was free a moment ago and has no listener, so
  // the connection is refused at once.
  uint16_t port = (*ln)->Port();
  (*ln)->Close();
  auto l = Open("tcp://127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(l->SyslogEnabled());
  EXPECT_NE(Errors().find("⚠️  Warning: Failed to connect to syslog server tcp://127.0.0.1:"),
            std::string::npos);
  EXPECT_NE(Errors().find("   Continuing with local logging only\n"), std::string::npos);
  l->LogKnockAttempt("1.1.1.1", true, "ok");
  l->Flush();
  EXPECT_EQ(Lines(P("audit.chain")).size(), 1u);
}

TEST_F(AuditLoggerTest, CloseWipesAndLaterRecordsAreDropped) {
  auto l = Open();
  l->LogKnockAttempt("1.1.1.1", true, "ok");
  EXPECT_TRUE(l->Close());
  // A second Close must succeed too, so callers may close explicitly and again during clean-up.
  EXPECT_TRUE(l->Close());
  l->LogKnockAttempt("1.1.1.2", true, "ok");
  // The late record is reported through the error sink before the log call returns, as no flush is
  // needed to see it, and the chain stays at one line.
  EXPECT_NE(Errors().find("Chain log write failed: "), std::string::npos);
  EXPECT_EQ(Lines(P("audit.chain")).size(), 1u);
}

TEST_F(AuditLoggerTest, ConcurrentWritersKeepOneChain) {
  auto l = Open();
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) l->LogKnockAttempt("10.0.0." + std::to_string(t), i % 2 == 0, "r");
    });
  }
  // Destroying the jthreads joins them, so the 4 * 10 = 40 log calls have returned before the
  // flush. Two writers taking the same prev_hash would break a link, and verification would fail.
  ts.clear();
  l->Flush();
  EXPECT_EQ(Verify().Summary(), "OK: 40 records verified");
}

TEST_F(AuditLoggerTest, ConstructionErrors) {
  // A regular file stands where a parent directory is needed, so creating the log directory under
  // it must fail.
  ASSERT_TRUE(file::Write(root_ + "/file", "x", 0600));
  auto l = Logger::New(root_ + "/file/sub", "audit.log", "0600", 365, "");
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Message().starts_with("failed to create log directory " + root_ + "/file/sub: "))
      << l.error().Message();
  ASSERT_TRUE(file::MakeDirs(dir_ + "/audit.log", 0755));  // a directory where the log file should be
  l = Logger::New(dir_, "audit.log", "0600", 365, "");
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Message().starts_with("failed to open audit log " + dir_ + "/audit.log: "));
}

}  // namespace
}  // namespace nurv::audit

namespace nurv::audit {
namespace {

// Two sessions overlap with an unrelated login between them. The identifier has to follow the
// session named in the call: one "current session" kept for the whole logger would label the
// login, or the end of a1, with b2.
TEST_F(AuditLoggerTest, OverlappingSessionsKeepTheirOwnIdentifiers) {
  auto l = Open();
  l->LogSessionStart("192.0.2.1", "alice", "a1");
  l->LogSessionStart("192.0.2.2", "bob", "b2");
  l->LogAuthAttempt("192.0.2.3", "carol", true, "success");
  l->LogSessionEnd("192.0.2.1", "alice", "a1", 1s, 1, 2);
  l->LogSessionEnd("192.0.2.2", "bob", "b2", 1s, 1, 2);
  l->Flush();
  auto chain = Lines(P("audit.chain"));
  ASSERT_EQ(chain.size(), 5u);
  const char* want[] = {"a1", "b2", "", "a1", "b2"};
  for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(DecodeRecord(chain[i])->entry.session_id, want[i]) << i;
}

TEST_F(AuditLoggerTest, ClientGivenNamesAreCappedInRecords) {
  auto l = Open();
  // 1 << 20 is 1048576 bytes, the size named in the truncation note. The first 256 are kept, so a
  // name chosen by a client cannot blow up the record.
  l->LogAuthAttempt("192.0.2.1", std::string(1 << 20, 'x'), false, "username_mismatch");
  l->Flush();
  auto chain = Lines(P("audit.chain"));
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_LT(chain[0].size(), 1024u);
  EXPECT_EQ(DecodeRecord(chain[0])->entry.fields.at("username"),
            std::string(256, 'x') + "...[truncated, 1048576 bytes]");
}

// A crash at any point of a batch's writes: the next start gives every file exactly the records that
// were durable, and the chain goes on verifying.
TEST_F(AuditLoggerTest, CrashBetweenFileWritesIsRepairedAtStart) {
  for (const char* victim : {"audit.log", "audit.integrity", "audit.chain"}) {
    SCOPED_TRACE(victim);
    std::filesystem::remove_all(dir_);
    auto l = Open();
    l->LogKnockAttempt("10.0.0.1", true, "ok");
    l->Flush();
    std::atomic<bool> crash{false};
    LoggerOptions opts;
    l.reset();
    // Returning false for the victim stands in for a process that died just before appending to
    // that file. The flag is atomic because the hook may run on a thread of the logger's own.
    opts.before_file_append = [&, victim](const std::string& path) {
      return !(crash.load() && path.ends_with(victim));
    };
    l = Open("", "0600", opts);
    // Leave a partial line in the victim, as a write cut short by a kill would.
    crash = true;
    l->LogKnockAttempt("10.0.0.2", false, "invalid_sequence");
    l->Flush();
    l.reset();
    int fd = open(P(victim).c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(fd, "{\"entry\":{\"tim", 14), 14);
    close(fd);

    l = Open();
    l->LogKnockAttempt("10.0.0.3", true, "ok");
    l->Flush();
    auto chain = Lines(P("audit.chain"));
    // The first record, the crashed one, the repair's own record and the new one.
    ASSERT_EQ(chain.size(), 4u);
    // The interrupted record is kept even when the chain itself was the victim: the journal still
    // held it, and start-up replayed it before adding its own repair record.
    EXPECT_EQ(DecodeRecord(chain[1])->entry.fields.at("ip"), "10.0.0.2");
    auto repair = *DecodeRecord(chain[2]);
    EXPECT_EQ(repair.entry.fields.at("event"), "AUDIT_LOG_REPAIRED");
    EXPECT_NE(repair.entry.fields.at("details").find("pending journal"), std::string::npos);
    ASSERT_TRUE(l->Close());
    EXPECT_EQ(VerifyAuditDir(dir_, {.log_filename = "audit.log"})->Summary(), "OK: 4 records verified");
    EXPECT_NE(logs_.Text().find("⚠️  Audit log repaired: "), std::string::npos);
  }
}

TEST_F(AuditLoggerTest, TornTailsAreCutAtStartAndRecorded) {
  auto l = Open();
  for (int i = 0; i < 3; ++i) l->LogKnockAttempt("10.0.0." + std::to_string(i), true, "ok");
  l.reset();
  // A tail cut in the middle of the last record in every file (a disk that filled up, a copy cut short).
  for (const char* f : {"audit.log", "audit.chain", "audit.integrity"}) {
    auto text = *file::Read(P(f));
    // Starting at size - 2 skips the file's final newline, so rfind lands on the one before the
    // last line. Keeping last + 1 + 20 bytes leaves 20 bytes of that line, the count the repair
    // record must mention.
    size_t last = text.rfind('\n', text.size() - 2);
    ASSERT_TRUE(file::Write(P(f), text.substr(0, last + 1 + 20), 0600));
  }
  l = Open();
  l->LogKnockAttempt("10.0.0.9", true, "ok");
  ASSERT_TRUE(l->Close());
  auto chain = Lines(P("audit.chain"));
  ASSERT_EQ(chain.size(), 6u);  // two whole records, three repair records, the new one
  for (size_t i = 2; i < 5; ++i) {
    auto r = *DecodeRecord(chain[i]);
    EXPECT_EQ(r.entry.fields.at("event"), "AUDIT_LOG_REPAIRED");
    EXPECT_NE(r.entry.fields.at("details").find("cut an incomplete last line (20 bytes)"), std::string::npos);
  }
  EXPECT_EQ(VerifyAuditDir(dir_, {.log_filename = "audit.log"})->Summary(), "OK: 6 records verified");
}

// One file's tail torn or cut after a clean stop (no journal to replay): at the next start the three
// files agree again and verify. A record the log or the chain lost is taken back from the other; one
// whose integrity line is gone cannot be authenticated, so it is moved aside, not kept.
TEST_F(AuditLoggerTest, OneFileTornAfterACleanStopIsBroughtBackToAgreement) {
  // Each row damages one file and gives the state expected after the restart. With a torn tail
  // there are two repair records, with a whole line gone only one. Losing a log or chain line
  // keeps 3 records; losing an integrity line leaves 2 and moves one aside.
  struct Case {
    const char* file;
    size_t cut;           // bytes cut off the end (the last line is shorter than this only for "whole")
    bool whole_line;      // cut the whole last line instead
    size_t records;       // in the chain after the restart, before the repair's own records
    size_t repair_notes;  // AUDIT_LOG_REPAIRED records
    size_t removed_lines; // lines in audit.removed
  } cases[] = {
      {"audit.log", 30, false, 3, 2, 0},       {"audit.log", 0, true, 3, 1, 0},
      {"audit.chain", 30, false, 3, 2, 0},     {"audit.chain", 0, true, 3, 1, 0},
      {"audit.integrity", 30, false, 2, 2, 1}, {"audit.integrity", 0, true, 2, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.whole_line ? " whole line" : " torn"));
    std::filesystem::remove_all(dir_);
    auto l = Open();
    for (int i = 1; i <= 3; ++i) l->LogKnockAttempt("10.0.1." + std::to_string(i), true, "ok");
    ASSERT_TRUE(l->Close());
    l.reset();
    const std::string last_chain_record = Lines(P("audit.chain")).back();
    auto text = *file::Read(P(c.file));
    // A whole-line cut keeps everything up to and including the newline before the last line. A
    // torn cut drops 30 bytes, the final newline among them, leaving a line with no end.
    size_t keep = c.whole_line ? text.rfind('\n', text.size() - 2) + 1 : text.size() - c.cut;
    ASSERT_TRUE(file::Write(P(c.file), text.substr(0, keep), 0600));

    l = Open();
    // Closing at once without logging means that whatever follows the kept records was written by
    // the repair itself.
    ASSERT_TRUE(l->Close());
    l.reset();
    auto report = VerifyAuditDir(dir_, {.log_filename = "audit.log"});
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ok) << report->Summary();
    EXPECT_EQ(*file::Read(P("audit.log")), *file::Read(P("audit.chain")));
    auto chain = Lines(P("audit.chain"));
    ASSERT_EQ(chain.size(), c.records + c.repair_notes);
    // Compares two truths: the last kept record is the original third one exactly when 3 records
    // survive. In the integrity rows it must be a different record.
    EXPECT_EQ(chain[c.records - 1] == last_chain_record, c.records == 3);
    for (size_t i = c.records; i < chain.size(); ++i)
      EXPECT_EQ(DecodeRecord(chain[i])->entry.fields.at("event"), "AUDIT_LOG_REPAIRED") << chain[i];
    EXPECT_EQ(Lines(P("audit.removed")).size(), c.removed_lines);
    if (c.removed_lines > 0) {
      // What was moved aside is the record itself (and its part of an integrity line), not lost.
      EXPECT_EQ(Lines(P("audit.removed"))[0], last_chain_record);
    }
  }
}

// A crash in the middle of a group's file writes when the journal that covers them is gone too (a
// journal on a file system that lost it, or an older build's files): the files still end in agreement.
TEST_F(AuditLoggerTest, CrashMidGroupWithoutItsJournalEndsInAgreement) {
  for (const char* stop_before : {"audit.integrity", "audit.chain"}) {
    SCOPED_TRACE(stop_before);
    std::filesystem::remove_all(dir_);
    auto l = Open();
    l->LogKnockAttempt("10.0.2.1", true, "ok");
    l->Flush();
    l.reset();
    std::atomic<bool> crash{false};
    LoggerOptions opts;
    opts.before_file_append = [&, stop_before](const std::string& path) {
      return !(crash.load() && path.ends_with(stop_before));
    };
    l = Open("", "0600", opts);
    crash = true;
    for (int i = 0; i < 5; ++i) l->LogKnockAttempt("10.0.2." + std::to_string(10 + i), false, "invalid_sequence");
    l->Flush();
    l.reset();
    // Without the journal the stopped records cannot be replayed, so start-up has only the three
    // files to go by. How many records survive is left open; the test asks only that the files
    // verify and that log and chain are identical.
    std::filesystem::remove(P("audit.pending"));

    l = Open();
    ASSERT_TRUE(l->Close());
    l.reset();
    auto report = VerifyAuditDir(dir_, {.log_filename = "audit.log"});
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ok) << report->Summary();
    EXPECT_EQ(*file::Read(P("audit.log")), *file::Read(P("audit.chain")));
  }
}

// A real kill -9 of a process whose logger is writing groups of records as fast as it can, at varied
// moments: the next start repairs whatever the kill left and the files verify.
TEST_F(AuditLoggerTest, KillNineMidGroupIsRepairedAtTheNextStart) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(dir_);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Uses Logger::New directly, because the fixture's helper reports through test assertions
      // that belong to the parent. The child must never return into the test, hence _exit on
      // failure and an endless loop otherwise.
      auto l = Logger::New(dir_, "audit.log", "0600", 365, "", {});
      if (!l) _exit(1);
      for (int i = 1;; ++i) {
        (*l)->LogKnockAttempt("10.0.3." + std::to_string(i % 250), i % 2 == 0, "ok");
        if (i % 64 == 0) (*l)->Flush();
        // Ready once the first group is on disk, so that the kill always has records to cut back to,
        // however late a loaded machine runs this process.
        if (i == 64) (void)!write(ready[1], "r", 1);
      }
    }
    // The parent drops its write end so that a child dying early makes read return 0 and fail the
    // check, where an open end would leave it waiting forever.
    close(ready[1]);
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    close(ready[0]);
    // The delay grows from 20ms to 205ms over the six rounds, so the kill lands at different
    // points of the writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * round));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that left through _exit(1) would not count as signalled, so this proves that the
    // kill interrupted a running writer.
    ASSERT_TRUE(WIFSIGNALED(status));

    auto l = Open();
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->Close());
    auto report = VerifyAuditDir(dir_, {.log_filename = "audit.log"});
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ok) << report->Summary();
    // The child flushed 64 records before it reported ready, so a repair that threw nearly
    // everything away would not pass.
    EXPECT_GT(report->records, 1u);
  }
}

TEST_F(AuditLoggerTest, StalledSyslogCollectorNeverHoldsRecordsBack) {
  // A collector that accepts and never reads, with a small receive buffer: the connection fills up.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // Set before listen so that the accepted side inherits it. A small buffer fills after few
  // messages, and the logger's writes then stall.
  int small = 1024;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // accept is never called: the kernel completes the connection from the backlog, which is enough
  // for forwarding to be switched on.
  ASSERT_EQ(listen(s, 4), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);

  LoggerOptions opts;
  opts.syslog_queue = 8;
  opts.syslog_write_timeout = 30s;  // longer than the test may take: only the queue can keep it fast
  auto l = Open("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "0600", opts);
  ASSERT_TRUE(l->SyslogEnabled());
  // 3000 records against a queue of 8: once the connection is full the queue overflows, and
  // messages must be dropped rather than hold up the callers. The chain still gets all 3000; only
  // the forwarded copies are lost, and they are counted.
  for (int i = 0; i < 3000; ++i) l->LogKnockAttempt("10.0.0.1", false, "invalid_sequence");
  l->Flush();
  EXPECT_EQ(Lines(P("audit.chain")).size(), 3000u);
  EXPECT_GT(l->SyslogDropped(), 0u);
  EXPECT_NE(Errors().find("Syslog forward queue full (8 messages)"), std::string::npos);
  // Close still succeeds although messages were lost, and reports the loss through the error sink.
  EXPECT_TRUE(l->Close());
  EXPECT_NE(Errors().find("Syslog forwarding dropped "), std::string::npos);
  close(s);
}

}  // namespace
}  // namespace nurv::audit
