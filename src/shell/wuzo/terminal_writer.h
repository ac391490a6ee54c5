// Every byte an embedded-shell session sends to its client goes through one TerminalWriter: the shell's
// echo and command output, the relays of running programs and the live clock. Its lock keeps each of
// those updates whole on the screen (a clock tick can never land inside a command's output or a redraw).
//
// Every write has the stream's own write deadline: a client that stops reading would otherwise block the
// session (and with it the idle timeout) for ever. When a write outlives it the stream ends itself, the
// write fails and the client counts as gone from then on.
//
// Threads: any task. Lock() is for compound updates that must check state and write under the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "channel/stream_session.h"

namespace nurv::shell::wuzo {

// The shell's own text for a client without a terminal: escape sequences removed and "\r\n" as "\n".
std::string PlainText(std::string_view text);
// The shell's own text for a terminal: a line feed not already after a carriage return gets one, so
// every new line starts in the first column whatever the client's terminal does with a line feed.
std::string TerminalLines(std::string_view text);

class TerminalWriter {
 public:
  static constexpr size_t kPiece = 1024;

  explicit TerminalWriter(channel::StreamSession& stream) : stream_(stream) {}
  TerminalWriter(const TerminalWriter&) = delete;
  TerminalWriter& operator=(const TerminalWriter&) = delete;

  // One stream write of bytes under the lock. False when the client is gone.
  bool Write(std::string_view bytes);
  // The lock, for a caller that checks state and then writes with WriteLocked.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }
  // The lock only when it is free now (the clock never waits for it).
  std::unique_lock<std::mutex> TryLock() { return std::unique_lock(mu_, std::try_to_lock); }
  bool WriteLocked(std::string_view bytes);

  // A write that never waits, for the live clock on the queue every session shares: what the client
  // cannot take now is kept by the stream and sent ahead of the next write. While bytes are kept, it
  // only tries to send them and writes nothing new (false then only when the kept bytes have outlived
  // the stream's write deadline, which ends the session). Expects the lock held.
  bool WriteNowLocked(std::string_view bytes);

  // Standard error of a command run without a terminal: STDERR records where the client can tell them
  // apart, data otherwise. Same lock as Write.
  bool WriteError(std::string_view bytes);
  bool WriteErrorLocked(std::string_view bytes);
  // WriteErrorLocked that never waits, as WriteNowLocked (a running program's relay, which writes only
  // once nothing is kept).
  bool WriteErrorNowLocked(std::string_view bytes);

  // A command's result: "\r\x1b[2K", text in pieces of at most kPiece bytes, "\r\n" when the text does
  // not end with "\n", then the prompt (when not empty), all under one hold of the lock.
  void CommandOutput(std::string_view text, std::string_view prompt);

  // Output processing, as a terminal's line discipline does it for a program writing to it: while on,
  // every line feed goes out as CR LF. On while a program without a terminal of its own writes to the
  // client's terminal, whose bytes the client passes on unchanged.
  void SetOutputProcessing(bool on) { onlcr_.store(on); }

  // True once a write failed or timed out.
  bool Broken() const { return broken_.load(); }

  // Set while a command runs (from its start until the closing prompt): the clock draws nothing then.
  std::atomic<bool> busy{false};

 private:
  // The result of one stream operation: once one failed, the client counts as gone.
  bool Done(bool ok);

  std::mutex mu_;
  std::atomic<bool> onlcr_{false};
  std::atomic<bool> broken_{false};
  channel::StreamSession& stream_;
};

}  // namespace nurv::shell::wuzo
