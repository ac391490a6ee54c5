// The one relay between a client's stream and a program the server started: its terminal, or its
// output, error and input pipes.
//
// One task, the session's own, waits in a single poll over the stream, every output of the program,
// its input while bytes wait for it, its end (Child::ExitFd) and a stop event; the poll's timeout is
// the nearest deadline that is actually due (the idle clock, a grace period, one of the shell's own
// timers), so a quiet session costs nothing and a keystroke costs a read and a write each way.
//
// Nothing the program wrote is lost at its end: once it has ended its outputs are read until they end
// (end of file, or EIO for a terminal) or the exit drain has passed. Input the program does not take
// yet waits here, and the client is not read again until it has gone. A session that has been quiet for
// a second gives back what it holds only for traffic (its buffers, the stream's, free heap pages and
// the task stack's unused pages).
//
// What the bytes mean is the shell's: a RelayHandler gets the client's bytes (and passes what the
// program should see to Deliver), the program's output (and writes it to the client as it must), the
// client's end and the idle clock's steps, and keeps its own texts and decisions.
//
// Threads: everything runs on the task that calls Run, the handler's calls included; Stop alone may
// be called from any task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/wake_event.h"
#include "channel/stream_session.h"
#include "net/conn.h"
#include "shell/exec/child.h"
#include "shell/session_policy.h"

namespace nurv::shell::exec {

class Relay;

// How long a session is quiet before it gives back the memory it holds only for traffic; a shell that
// waits for its client elsewhere keeps the same rule.
inline constexpr std::chrono::seconds kRestAfter{1};

// A shell's part of a relay. Every call runs inside Relay::Run.
class RelayHandler {
 public:
  virtual ~RelayHandler() = default;
  // Every read of the client: its bytes, none when the read carried only a control record (handled
  // inside the read). What the program should get goes to relay.Deliver.
  virtual void OnInput(Relay& relay, std::string_view bytes) = 0;
  // Output read from the relay's output `index`; false when the client cannot take it any more (the
  // relay goes on draining the output, dropping it, so the program never blocks on it). It is written
  // with the stream's calls that never wait (WriteNow, WriteControlNow): what the connection cannot
  // take now is kept by the stream, and no output is read until it has gone, so a client that stops
  // reading holds the program at its pipe's or terminal's size while the relay still sees the
  // client's input and its end. Kept bytes that outlive the stream's write deadline end the client.
  virtual bool OnOutput(Relay& relay, size_t index, std::string_view bytes) = 0;
  // The output `index` ended (end of file, EIO of a terminal whose programs have all gone, an error).
  virtual void OnOutputEnd(Relay& relay, size_t index) {
    (void)relay;
    (void)index;
  }
  // The client's side ended or failed (error says how); the relay reads it no more.
  virtual void OnClientEnd(Relay& relay, const Error& error) = 0;
  // The idle clock's next step fell due (only with RelayOptions::idle).
  virtual void OnIdle(Relay& relay, IdleClock::Step step) {
    (void)relay;
    (void)step;
  }
  // A program that outlived its output is about to be killed (RelayOptions::orphan_grace).
  virtual void OnKillingOrphan(Relay& relay) { (void)relay; }
  // The program has ended (it is not reaped: its group id stays its own).
  virtual void OnExit(Relay& relay) { (void)relay; }
  // Once before every wait: whether the client is read this turn (false keeps its bytes in the
  // stream, as while input waits for a reason of the shell's own). It may deliver held bytes.
  virtual bool WantInput(Relay& relay) {
    (void)relay;
    return true;
  }
  // The shell's own nearest timer (time_point{} for none) and its turn once it has passed.
  virtual net::Clock::time_point NextTimer() { return {}; }
  virtual void OnTimer(Relay& relay, net::Clock::time_point now) {
    (void)relay;
    (void)now;
  }
  // The session has gone quiet: buffers of the shell's own that traffic makes again may go.
  virtual void OnRest() {}
};

struct RelayOptions {
  // The idle clock: the warning after `idle` without client input, the end after `warning` more.
  // Zero idle: none.
  std::chrono::nanoseconds idle{0}, warning{0};
  // Program output restarts the idle count too (a command on pipes is busy while it writes).
  bool output_is_activity = false;
  // Whether the client is still read once the program has ended (false leaves what it sends after
  // that in the stream, for the shell's next line).
  bool read_client_after_exit = true;
  // How long output is still drained once the program has ended (time spent waiting for the client
  // to take output not counted); then the outputs are closed.
  std::chrono::nanoseconds exit_drain{std::chrono::seconds(2)};
  // At the end of the exit drain, the program's group is killed as well (what it left running).
  bool kill_group_after_drain = false;
  // A program that outlives its output (every output ended, itself still running): after this the
  // outputs are closed, and after this again its group is killed. None: it is waited for.
  std::optional<std::chrono::nanoseconds> orphan_grace{};
  // After HangUp (SIGHUP and SIGCONT to the program's group), how long before SIGKILL.
  std::chrono::nanoseconds hangup_grace{std::chrono::seconds(1)};
  // After a hang-up, the group is killed at once when the program ends (what it left behind).
  bool kill_group_at_hung_up_exit = false;
  // The most the client is read at once.
  size_t client_read_size = 4096;
};

class Relay {
 public:
  // The child is the program whose end the relay waits for and whose group HangUp reaches.
  Relay(channel::StreamSession& stream, Child& child, RelayHandler& handler, RelayOptions options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Before Run. An output of the program, read up to max_read at a time (0: what the stream sends as
  // whole chunks, up to 64 KiB); close ends it on our side, once, when the relay drops it. An output
  // that does not count for the end (a terminal's echo) is read while the relay runs and left alone
  // afterwards. Returns the output's index.
  size_t AddOutput(int fd, std::function<void()> close, size_t max_read = 0, bool counts_for_end = true);
  // The program's input: a terminal (its controller side, taken as keys) or a pipe; close ends it.
  // Non-blocking afterwards.
  void SetInput(int fd, std::function<void()> close);

  // Runs until the program has ended and every output that counts has ended (or been closed).
  void Run();

  // Stops the relay from any task: the client is read no more and the program is hung up.
  void Stop() const noexcept { stop_.Signal(); }

  // --- for the handler
  // Bytes for the program's input, in order, without waiting; dropped once its input has gone.
  void Deliver(std::string_view bytes);
  // Ends the program's input once what waits for it has gone (a pipe: the program reads its end).
  void CloseInput();
  // Closes one output, or all of them (a terminal: its programs get their hang-up).
  void CloseOutput(size_t index);
  void CloseOutputs();
  // The client is read no more.
  void EndClient() { client_open_ = false; }
  // SIGHUP and SIGCONT to the program's group now, SIGKILL after the hang-up grace (once).
  void HangUp();
  // SIGKILL at `at` unless the program has ended by then (an earlier time stays).
  void KillAt(net::Clock::time_point at);

  bool ChildEnded() const { return child_ended_; }
  bool HungUp() const { return hung_up_; }
  bool ClientOpen() const { return client_open_; }
  bool InputWaiting() const { return !to_input_.empty(); }
  bool OutputOpen(size_t index) const { return outputs_[index].open; }
  IdleClock& Idle() { return idle_; }
  Child& child() { return child_; }

 private:
  struct Output {
    int fd;
    std::function<void()> close;
    size_t max_read;
    bool counts;
    bool open = true;
    bool client_ok = true;  // the handler still takes its bytes
  };
  struct PollSet;

  bool Finished() const;
  void RunTimers(net::Clock::time_point now);
  bool WantInput();
  void Flush();
  void ClientEnded(const Error& error);
  net::Clock::time_point NextDeadline(net::Clock::time_point now, bool want) const;
  void ReadOutput(size_t index);
  void ReadClient();
  void FlushInput();
  void DropInput();
  void ChildHasEnded(net::Clock::time_point now);
  void Rest();
  std::span<uint8_t> OutBuffer();
  std::span<uint8_t> InBuffer();

  channel::StreamSession& stream_;
  Child& child_;
  RelayHandler& handler_;
  const RelayOptions options_;
  WakeEvent stop_;
  IdleClock idle_;

  std::vector<Output> outputs_;
  int input_fd_ = -1;
  std::function<void()> close_input_;
  std::string to_input_;       // client bytes the program's input has not taken yet
  bool input_closing_ = false;  // CloseInput came: the input ends once to_input_ has gone

  bool client_open_ = true;
  bool client_end_told_ = false;
  bool child_ended_ = false;
  bool hung_up_ = false;
  bool stopped_ = false;
  std::optional<net::Clock::time_point> kill_at_;
  std::optional<net::Clock::time_point> drain_until_;   // the program has ended; output drained until then
  net::Clock::time_point turn_at_{};                    // when the last turn began
  bool waited_on_client_ = false;                       // it waited for the client to take output
  std::optional<net::Clock::time_point> orphan_until_;  // output ended before the program: next step then
  int orphan_step_ = 0;                                 // 0: outputs not closed yet, 1: closed, 2: killed

  net::Clock::time_point quiet_since_{};
  bool rested_ = false;
  size_t out_size_ = 0, coalesced_ = 0;
  std::unique_ptr<uint8_t[]> out_storage_, in_storage_;  // made when traffic comes, freed by Rest
};

}  // namespace nurv::shell::exec
