#include "shell/bash/piped_command.h"

#include <stop_token>
#include <string_view>

#include "base/encoding.h"
#include "base/log.h"
#include "shell/exec/relay.h"
#include "shell/session_policy.h"

namespace nurv::shell::bash {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPipeBuffer = 65536;
// How long a hung-up command has before its group is killed.
constexpr std::chrono::seconds kHangupGrace{1};

// The command's side of the relay: client bytes are its input until the client's EOF, its output goes
// out as data and its standard error as STDERR records.
class PipedRun : public exec::RelayHandler {
 public:
  PipedRun(channel::StreamSession& stream, const PipedCommand& cmd) : stream_(stream), cmd_(cmd) {}

  size_t out = 0, err = 0;  // the relay's indexes of the two pipes

  void OnInput(exec::Relay& relay, std::string_view bytes) override {
    (void)relay.Idle().Touch(net::Clock::now());
    if (!events_.EofSeen()) {
      relay.Deliver(bytes);
    } else if (!bytes.empty()) {
      if (!late_data_logged_) log::Printf("[SHELL] Data after EOF from %s dropped", cmd_.client);
      late_data_logged_ = true;
    }
    if (events_.EofSeen() && !input_closed_) {
      input_closed_ = true;
      relay.CloseInput();
    }
  }

  bool OnOutput(exec::Relay& relay, size_t index, std::string_view bytes) override {
    // A client that does not read holds the command at the pipe's size.
    const bool sent = index == err ? stream_.WriteControlNow(channel::ControlType::kStderr, AsBytes(bytes)).has_value()
                                   : stream_.WriteNow(AsBytes(bytes)).has_value();
    if (!sent) relay.CloseOutput(index);
    return sent;
  }

  void OnClientEnd(exec::Relay& relay, const Error& e) override {
    if (!e.Is(ErrorKind::kClosed)) log::Printf("[SHELL] Client %s went away while its command ran: %s", cmd_.client, e.Message());
    if (!e.Is(ErrorKind::kClosed)) EndGroup(relay);
  }

  void OnIdle(exec::Relay& relay, IdleClock::Step step) override {
    // No warning: the end follows at once.
    if (step != IdleClock::Step::kEnd) return;
    log::Printf("[TIMEOUT] Command of %s (%s) ended after %s of inactivity", cmd_.username, cmd_.client,
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(cmd_.idle_timeout).count()) + "s");
    const std::string text = "Session terminated due to inactivity\r\n";
    (void)stream_.WriteControl(channel::ControlType::kStderr, AsBytes(text));
    EndGroup(relay);
  }

  ClientEvents& events() { return events_; }

 private:
  // Ends the command's whole group when the client has gone first: a hang-up, then SIGKILL a second
  // later at the latest (and at once for what the command left behind once it has ended).
  void EndGroup(exec::Relay& relay) {
    if (relay.ChildEnded()) return;
    log::Printf("[SHELL] Ending the command's process group for %s (%s)", cmd_.username, cmd_.client);
    relay.HangUp();
  }

  channel::StreamSession& stream_;
  const PipedCommand& cmd_;
  ClientEvents events_{"[SHELL]", cmd_.client, {.eof = [] {}}};
  bool late_data_logged_ = false;
  bool input_closed_ = false;
};

}  // namespace

int RunPipedCommand(channel::StreamSession& stream, const PipedCommand& cmd) {
  exec::ChildSpec spec = cmd.spec;
  spec.in = spec.out = spec.err = exec::Stdio::kPipe;
  spec.terminal = -1;
  auto spawned = exec::Child::Spawn(spec);
  if (!spawned) {
    const std::string text = "Error starting command: " + spawned.error().Message() + "\r\n";
    (void)stream.WriteControl(channel::ControlType::kStderr, AsBytes(text));
    stream.Close();
    return 127;
  }
  exec::Child& child = **spawned;  // unreaped until the relay's end, so its group id stays ours
  PipedRun run(stream, cmd);
  exec::Relay relay(stream, child, run,
                    exec::RelayOptions{.idle = cmd.idle_timeout,
                                       .warning = 0ns,
                                       .output_is_activity = true,
                                       .read_client_after_exit = true,
                                       .exit_drain = cmd.exit_grace,
                                       .kill_group_after_drain = true,
                                       .hangup_grace = kHangupGrace,
                                       .kill_group_at_hung_up_exit = true,
                                       .client_read_size = kPipeBuffer});
  run.out = relay.AddOutput(child.out().get(), [&child] { child.out().reset(); });
  run.err = relay.AddOutput(child.err().get(), [&child] { child.err().reset(); }, kPipeBuffer);
  relay.SetInput(child.in().get(), [&child] { child.in().reset(); });
  stream.SetControlHandler([&run](uint8_t type, std::span<const uint8_t> body) { run.events().OnControl(type, body); });
  // A stopping server ends the command as a client that goes away does.
  std::stop_callback on_stop(cmd.stop, [&relay] { relay.Stop(); });
  relay.Run();
  stream.SetControlHandler({});
  const exec::ExitStatus status = child.Wait();
  stream.Close();
  return status.ShellStatus();
}

}  // namespace nurv::shell::bash
