// The two listeners with their accept tasks, the periodic jobs (session clean-up, key integrity) and
// the orderly shutdown.
#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "net/addr.h"
#include "net/error_rules.h"
#include "server/server.h"

namespace nurv::server {

Server::~Server() {
  // The same stop as Shutdown's (it does nothing more when Shutdown has run). When initialisation
  // failed part-way, or a Shutdown gave up at its deadline, tasks may still run here: every counted
  // task uses this record, so each is waited for, however long it takes, before the record goes. A
  // knock handler ends at its own deadlines; a shell-port handler once its session is closed.
  (void)Shutdown(std::chrono::steady_clock::now() + kShutdownLimit);
  tasks_.Wait();
  if (mnemonic_) mnemonic_->Release();
}

Status Server::bindPorts() {
  auto k = net::Listener::Listen(settings_->server.knock_port);
  if (!k) return Wrap("failed to start knock server", k.error());
  auto s = net::Listener::Listen(settings_->server.ssh_port);
  if (!s) return Wrap("failed to start SSH server", Error::Wrap("failed to start SSH server", s.error()));
  prebound_knock_ = std::move(*k);
  prebound_ssh_ = std::move(*s);
  return Ok();
}

Status Server::startKnockServer() {
  auto listener = takeListener(prebound_knock_, settings_->server.knock_port, knock_listener_);
  if (!listener) return Wrap("failed to start knock server", listener.error());
  log::Printf("📡 Knock server listening on %s", settings_->server.knock_port);
  log::Printf("🔓 SSH port %s is ALWAYS OPEN - access controlled by user index", settings_->server.ssh_port);
  if (auto st = startAccepting(**listener, *knock_handler_, "Knock"); !st)
    return Wrap("failed to start knock server", st.error());
  if (auto st = startSSHServer(); !st) return Wrap("failed to start SSH server", st.error());
  return Ok();
}

Status Server::startSSHServer() {
  auto listener = takeListener(prebound_ssh_, settings_->server.ssh_port, ssh_listener_);
  if (!listener) return Wrap("failed to start SSH server", listener.error());
  log::Printf("🔓 SSH server listening on %s (always open)", settings_->server.ssh_port);
  return startAccepting(**listener, *shell_handler_, "SSH");
}

Result<net::Listener*> Server::takeListener(std::unique_ptr<net::Listener>& prebound, const std::string& address,
                                            std::unique_ptr<net::Listener>& field) {
  Result<std::unique_ptr<net::Listener>> l = prebound ? std::move(prebound) : net::Listener::Listen(address);
  if (!l) return Fail(l.error());
  net::Listener* listener = l->get();
  std::unique_lock lock(mu_);
  field = std::move(*l);
  return listener;
}

Status Server::startAccepting(net::Listener& listener, ConnectionHandler& handler, std::string_view port) {
  return tasks_.Spawn([this, &listener, &handler, port](std::stop_token stop) {
    acceptLoop(listener, handler, port, stop);
  });
}

// One accept task per port. Every connection gets a task of its own in tasks_, where the port's handler
// serves it; Shutdown waits for them. The task group's stop request (Shutdown, or the destructor) ends
// the loop; closing the listener wakes it.
void Server::acceptLoop(net::Listener& listener, ConnectionHandler& handler, std::string_view port,
                        std::stop_token stop) {
  for (;;) {
    auto c = listener.Accept();
    if (!c) {
      if (stop.stop_requested() || net::IsClosedError(c.error())) break;
      log::Printf("⚠️  %s accept error: %s", port, c.error().Message());
      continue;
    }
    std::shared_ptr<net::Conn> conn(std::move(*c));
    // Before login an address holds a bounded number of connections; beyond it they are closed at
    // once, so that one address's idle connections cannot take the descriptors and tasks of others.
    std::shared_ptr<AddressSlots::Slot> slot;
    if (preauth_slots_) {
      const std::string address = net::ExtractClientIP(conn->RemoteAddr());
      slot = preauth_slots_->Take(address);
      if (!slot) {
        noteShed(address);
        conn->Close();
        continue;
      }
    }
    Status started = tasks_.Spawn([&handler, conn, slot](std::stop_token task_stop) mutable {
      handler.Serve(AcceptedConnection{std::move(conn), std::move(slot)}, std::move(task_stop));
    });
    if (!started) {
      conn->Close();
      if (stop.stop_requested()) break;
      // No task for this connection (the process is at its thread limit): drop it and go on serving.
      log::Printf("⚠️  %s accept error: %s", port, started.error().Message());
    }
  }
}

void Server::noteShed(const std::string& address) {
  std::lock_guard lock(shed_mu_);
  ++shed_unlogged_;
  const auto now = std::chrono::steady_clock::now();
  if (now - shed_logged_ < std::chrono::seconds(1)) return;
  log::Printf("⚠️  Closed %d connection(s) from addresses over their bound of %d connections before login "
              "(the last from %s)",
              shed_unlogged_, preauth_slots_->per_address(), address);
  shed_logged_ = now;
  shed_unlogged_ = 0;
}

void Server::startSessionCleaner() {
  timers_.Every(
      std::chrono::seconds(60), [this] { sessions_.registry().Cleanup(); }, this);
}

void Server::startCanaryVerification() {
  canary_timer_ = timers_.Every(
      canary_interval_, [this] { verifyKeyIntegrity(); }, this);
}

void Server::stopPeriodicJobs() {
  if (canary_timer_ != 0 && timers_.Cancel(canary_timer_)) log::Line("Stopping canary verification");
  canary_timer_ = 0;
  timers_.CancelAll(this);  // the session clean-up too, and waits for a job of ours that is running
}

void Server::verifyKeyIntegrity() {
  if (!identity_) return;
  log::Line("🔍 Performing periodic key integrity check...");
  if (auto st = identity_->VerifyCanaries(); !st) {
    log::Printf("❌ CRITICAL: Key integrity check failed: %s", st.error().Message());
    audit_->LogKeyIntegrity(&st.error());
    return;
  }
  log::Line("✅ Key integrity check passed - canaries intact");
  audit_->LogKeyIntegrity(nullptr);
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  if (shut_down_.exchange(true)) return Ok();  // one stop per server; the destructor's is then a no-op
  // A server that never started serving (its initialisation failed) stops without a word.
  const bool announced = announced_;
  if (announced) log::Line("🛑 Shutting down server...");
  stopPeriodicJobs();
  tasks_.RequestStop();  // the accept tasks end, and no task starts from now on
  {
    std::unique_lock lock(mu_);
    if (knock_listener_) knock_listener_->Close();
    if (ssh_listener_) ssh_listener_->Close();
  }
  if (rate_limiter_) rate_limiter_->Stop();
  if (pepper_) {
    if (auto st = pepper_->Close(); !st)
      log::Printf("⚠️  Failed to wipe the knock pepper: %s", st.error().Message());
  }
  // Connections without a shell (knocks, handshakes, idle ones before login) close now; every session
  // in its shell is asked to end in order, all of them at once: its program ends, the client gets
  // CLOSE and EXIT, and SESSION_END is written. None can be added from now on.
  if (const size_t stopping = sessions_.StopAll(); stopping > 0)
    log::Printf("🛑 Ending %d live session(s)", static_cast<int64_t>(stopping));
  // Sessions that have not ended in order by then (a shell that does not answer) are closed.
  const auto close_at = std::min(deadline, Clock::now() + kOrderlyEndLimit);
  if (!tasks_.WaitFor(close_at - Clock::now())) {
    log::Printf("⚠️  %d task(s) still running after %ds: closing their connections",
                static_cast<int64_t>(tasks_.Running()),
                std::chrono::duration_cast<std::chrono::seconds>(kOrderlyEndLimit).count());
  }
  sessions_.CloseAll();
  const bool finished = tasks_.WaitFor(deadline - Clock::now());
  if (announced) log::Line(finished ? "✅ All server tasks finished" : "⚠️  Shutdown timeout reached");
  // A session held past the deadline still has its end in the audit (its own task would write it too
  // late, or never).
  if (!finished) {
    if (const size_t ended = sessions_.EndUnfinished(); ended > 0)
      log::Printf("⚠️  %d session(s) still running at the deadline: their SESSION_END written now",
                  static_cast<int64_t>(ended));
  }
  key_cache_.Clear();
  if (identity_) {
    identity_->ZeroPrivateKeys();
    if (announced) audit_->LogServerShutdown();
  }
  // The mnemonic goes once nothing can derive from it any more; else the destructor releases it.
  if (finished && mnemonic_) mnemonic_->Release();
  return Ok();
}

std::string Server::KnockAddr() const {
  std::shared_lock lock(mu_);
  return knock_listener_ ? knock_listener_->Addr() : std::string();
}

std::string Server::SSHAddr() const {
  std::shared_lock lock(mu_);
  return ssh_listener_ ? ssh_listener_->Addr() : std::string();
}

}  // namespace nurv::server
