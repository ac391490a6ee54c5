/*
 * Takes one knock connection from its first byte to its close. LineReader cuts the stream into
 * lines, ClassifyKnockLine and AddKnockLine fill a KnockMessage from them, and the verifier sees
 * that message only once the client has ended its stream and both a username and a user index are
 * present. On success the authorization record is stored before the reply is sent, so a client
 * that turns to the shell port right after reading the reply finds its record. The verifier's
 * report waits in a DeferredReport until the connection is closed.
 */
#include "access/knock_handler.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "access/knock_message.h"
#include "access/quote.h"
#include "access/validation.h"
#include "base/client_text.h"
#include "base/format.h"
#include "base/log.h"
#include "net/addr.h"

namespace nurv::access {
namespace {

constexpr std::string_view kSuccess = "Authorization successful\n";
constexpr std::string_view kFailure = "Authorization failed\n";

// Splits the connection's bytes into lines: a line feed ends a line, a carriage return before it is
// dropped, and the last line may lack the line feed.
class LineReader {
 public:
  LineReader(net::Conn& conn, const KnockHandlerOptions& options) : conn_(conn), options_(options) {}

  // The next line, or nullopt at the end of the stream.
  Result<std::optional<std::string>> Next() {
    for (;;) {
      // The search resumes at scanned_, so a line that arrives in many small pieces is not
      // searched from its start after every read.
      const size_t nl = pending_.find('\n', scanned_);
      if (nl != std::string::npos) {
        // nl is also the length of the line, with a carriage return still counted. With the
        // default limit, a line feed at index 65536 passes and one at 65537 fails.
        if (nl > options_.max_line_bytes) return TooLong();
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = pending_.size();
      // Refuses an unfinished line as soon as it is over the limit, instead of buffering it until
      // its line feed arrives.
      if (pending_.size() > options_.max_line_bytes) return TooLong();
      // What is left at the end of the stream counts as the last line. The call after that finds
      // pending_ empty and gives nullopt.
      if (eof_) {
        if (pending_.empty()) return std::optional<std::string>();
        std::string line = std::move(pending_);
        // A moved-from string has no specified content; clearing it makes sure that the next call
        // sees an empty buffer.
        pending_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      auto n = conn_.Read(buf_);
      if (!n) {
        if (n.error().Is(ErrorKind::kEndOfStream)) {
          // The end of the stream is not an error: the loop runs once more so that the bytes
          // already buffered are handed out.
          eof_ = true;
          continue;
        }
        return Fail(n.error());
      }
      // Counts all bytes read on the connection, also those of lines already handed out, so many
      // short lines cannot get round the limit.
      total_ += *n;
      if (total_ > options_.max_knock_bytes) {
        return Fail(nurv::Sprintf("knock too large (max %d bytes)", options_.max_knock_bytes));
      }
      pending_.append(reinterpret_cast<const char*>(buf_.data()), *n);
    }
  }

 private:
  std::unexpected<Error> TooLong() const {
    return Fail(nurv::Sprintf("knock line too long (max %d bytes)", options_.max_line_bytes));
  }

  net::Conn& conn_;
  const KnockHandlerOptions& options_;
  std::array<uint8_t, 16384> buf_{};
  std::string pending_;
  size_t scanned_ = 0;  // bytes of pending_ already known to hold no line feed
  size_t total_ = 0;
  bool eof_ = false;
};

void Reply(net::Conn& conn, std::string_view text, const KnockHandlerOptions& options) {
  // The reply gets a time limit of its own, independent of how much of the reading time was used.
  conn.SetWriteDeadline(net::Clock::now() + options.write_deadline);
  (void)conn.WriteAll(text);  // the client may be gone; nothing more to tell it
}

// Holds the verifier's report until the reply has gone out: the client's answer never waits for the
// audit record.
class DeferredReport : public KnockLogger {
 public:
  void LogKnockAttempt(std::string_view ip, bool success, std::string_view reason) override {
    // Copies the texts: the verifier may pass a view of a string that is gone once its call
    // returns, such as the reason of a rate refusal.
    ip_ = ip;
    success_ = success;
    reason_ = reason;
    held_ = true;
  }
  void Deliver(KnockLogger* to) {
    if (held_ && to != nullptr) to->LogKnockAttempt(ip_, success_, reason_);
    held_ = false;
  }

 private:
  std::string ip_, reason_;
  bool success_ = false;
  bool held_ = false;
};

}  // namespace

void handleKnockConnection(net::Conn& conn, PortKnocker& knocker, KnockLogger* logger,
                           AuthorizationRecords& records, const KnockHandlerOptions& options) {
  const std::string ip = net::ExtractClientIP(conn.RemoteAddr());
  conn.SetReadDeadline(net::Clock::now() + options.read_deadline);

  auto finish = [&](std::string_view reply) {
    Reply(conn, reply, options);
    conn.Close();
  };

  KnockMessage knock;
  size_t line_count = 0;  // non-blank lines, headers included
  LineReader reader(conn, options);
  int line_number = 0;
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      log::Printf("❌ Error reading knock from %s: %s", ip, next.error().Message());
      return finish(kFailure);
    }
    if (!next->has_value()) break;
    ++line_number;
    const KnockLine line = ClassifyKnockLine(**next);
    // Blank lines are left out of line_count, but their bytes still count towards max_knock_bytes.
    if (line.kind == KnockLine::Kind::kBlank) continue;

    // Proof lines are left out of the log; their text is never printed here.
    if (line.kind != KnockLine::Kind::kProof)
      log::Printf("📥 Knock line %d: %s", line_number, CapText(QuoteText(line.text)));
    if (line.kind == KnockLine::Kind::kUser) log::Printf("   → Username: %s", ClientText(line.value));
    if (auto st = AddKnockLine(knock, line); !st) {
      // AddKnockLine refuses only usernames and user indices, so a failure on another kind of line
      // must be about the index.
      if (line.kind == KnockLine::Kind::kUser) {
        log::Printf("❌ Invalid username from %s: %s", ip, CapText(st.error().Message()));
      } else {
        log::Printf("❌ Invalid user index from %s: %s", ip, ClientText(line.value));
      }
      return finish(kFailure);
    }
    if (line.kind == KnockLine::Kind::kUserIndex) log::Printf("   → User Index: %d", knock.user_index);
    if (line.kind == KnockLine::Kind::kShell) log::Printf("   → Shell: %s", ClientText(knock.shell));
    // Tested before counting: with a limit of 1024, the 1024th non-blank line is taken and the
    // 1025th ends the knock.
    if (line_count == options.max_knock_lines) {
      log::Printf("❌ Error reading knock from %s: %s", ip,
                  nurv::Sprintf("too many knock lines (max %d)", options.max_knock_lines));
      return finish(kFailure);
    }
    ++line_count;
  }

  // Refusals up to this point come before the verifier runs, so logger receives no report of them.
  if (knock.username.empty()) {
    log::Printf("❌ No username provided from %s", ip);
    return finish(kFailure);
  }
  if (knock.user_index == 0) {
    log::Printf("❌ No user index provided from %s", ip);
    return finish(kFailure);
  }
  // The knock keeps the shell as its lines named it: a fresh knock's proofs cover that text.
  std::string shell = knock.shell;
  if (shell.empty()) {
    log::Printf("   → No shell specified, defaulting to wuzo");
    shell = kDefaultShell;
  }

  DeferredReport report;
  const KnockResult result = knocker.HandleKnockConnection(ip, knock, &report);
  if (result.success) {
    records.setUserDataForIP(ip, knock.user_index, shell);
    Reply(conn, kSuccess, options);
    log::Printf("✅ Valid knock sequence for user %s (index %d) from %s with shell %s", knock.username,
                knock.user_index, ip, ClientText(shell));
  } else {
    Reply(conn, kFailure, options);
    log::Printf("❌ Knock failed for %s: %s", ip, result.detail);
  }
  conn.Close();
  report.Deliver(logger);
}

}  // namespace nurv::access
