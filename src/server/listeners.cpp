// The two listeners with their accept tasks, the session cleaner, the key-integrity task and the
// orderly shutdown.
#include <chrono>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "server/server.h"

namespace nurv::server {

Server::~Server() {
  // Normally Shutdown has run. When initialisation failed part-way an accept task (and a knock handler
  // it started) may still run, and after a Shutdown that gave up at its deadline a handler may: every
  // counted task uses this record, so stop them all and wait for each before the record goes away. A
  // knock handler ends at its own deadlines; a shell-port handler ends once its session is closed.
  stop_canary_->Cancel();
  ctx_->Cancel();
  {
    std::unique_lock lock(mu_);
    if (knock_listener_) knock_listener_->Close();
    if (ssh_listener_) ssh_listener_->Close();
  }
  if (session_mgr_) session_mgr_->CloseAll();
  closeLiveSessions();
  wg_.Wait();
  if (canary_task_.joinable()) canary_task_.join();
  crypto::Wipe(mnemonic_);
  for (auto& w : mnemonic_words_) crypto::Wipe(w);
}

bool Server::trackSession(const std::shared_ptr<channel::EncryptedSession>& session) {
  std::lock_guard lock(live_mu_);
  if (closing_) return false;
  live_.insert(session);
  return true;
}

void Server::untrackSession(const std::shared_ptr<channel::EncryptedSession>& session) {
  std::lock_guard lock(live_mu_);
  live_.erase(session);
}

void Server::closeLiveSessions() {
  // Closing under the lock keeps a handler that is leaving from closing (and then destroying) its
  // connection while it is being closed here.
  std::lock_guard lock(live_mu_);
  closing_ = true;
  for (const auto& session : live_) session->Close();
  live_.clear();
}

Status Server::startKnockServer() {
  auto l = net::Listener::Listen(settings_->server.knock_port);
  if (!l) return Wrap("failed to start knock server", l.error());
  net::Listener* listener = l->get();
  {
    std::unique_lock lock(mu_);
    knock_listener_ = std::move(*l);
  }
  log::Printf("📡 Knock server listening on %s", settings_->server.knock_port);
  log::Printf("🔓 SSH port %s is ALWAYS OPEN - access controlled by user index", settings_->server.ssh_port);
  wg_.Add(1);
  std::thread([this, listener] { acceptLoop(*listener, true); }).detach();
  if (auto st = startSSHServer(); !st) return Wrap("failed to start SSH server", st.error());
  return Ok();
}

Status Server::startSSHServer() {
  auto l = net::Listener::Listen(settings_->server.ssh_port);
  if (!l) return Wrap("failed to start SSH server", l.error());
  net::Listener* listener = l->get();
  {
    std::unique_lock lock(mu_);
    ssh_listener_ = std::move(*l);
  }
  log::Printf("🔓 SSH server listening on %s (always open)", settings_->server.ssh_port);
  wg_.Add(1);
  std::thread([this, listener] { acceptLoop(*listener, false); }).detach();
  return Ok();
}

// One accept task. Connection handlers are detached threads counted in wg_; Shutdown waits for them.
void Server::acceptLoop(net::Listener& listener, bool knock) {
  for (;;) {
    auto c = listener.Accept();
    if (!c) {
      if (ctx_->IsCancelled()) break;
      if (c.error().Is(ErrorKind::kClosed) ||
          c.error().Message().find("use of closed network connection") != std::string::npos)
        break;
      log::Printf(knock ? "⚠️  Knock accept error: %s" : "⚠️  SSH accept error: %s",
                  c.error().Message());
      continue;
    }
    wg_.Add(1);
    std::shared_ptr<net::Conn> conn(std::move(*c));
    try {
      if (knock) {
        std::thread([this, conn]() mutable {
          access::handleKnockConnection(*conn, *knocker_, knock_logger_.get(), authorizations_);
          conn->Close();
          wg_.Done();
        }).detach();
      } else {
        std::thread([this, conn]() mutable {
          ShellPortSession(*shell_port_, std::move(conn)).Run();
          wg_.Done();
        }).detach();
      }
    } catch (const std::system_error& e) {
      // No task for this connection (the process is at its thread limit): drop it and go on serving.
      log::Printf(knock ? "⚠️  Knock accept error: %s" : "⚠️  SSH accept error: %s", e.what());
      conn->Close();
      wg_.Done();
    }
  }
  wg_.Done();
}

void Server::startSessionCleaner() {
  wg_.Add(1);
  std::thread([this] {
    while (!ctx_->WaitFor(std::chrono::seconds(60))) session_mgr_->Cleanup();
    wg_.Done();
  }).detach();
}

void Server::startCanaryVerification() {
  canary_task_ = std::jthread([this] {
    while (!stop_canary_->WaitFor(canary_interval_)) verifyKeyIntegrity();
    log::Line("Stopping canary verification");
  });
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
  log::Line("🛑 Shutting down server...");
  stop_canary_->Cancel();
  ctx_->Cancel();
  {
    std::unique_lock lock(mu_);
    if (knock_listener_) knock_listener_->Close();
    if (ssh_listener_) ssh_listener_->Close();
  }
  if (rate_limiter_) rate_limiter_->Stop();
  if (pepper_) pepper_->Close();
  session_mgr_->CloseAll();
  closeLiveSessions();  // also the sessions the registry lost track of, and none can be added now
  if (wg_.WaitFor(deadline - std::chrono::steady_clock::now())) {
    log::Line("✅ All server tasks finished");
  } else {
    log::Line("⚠️  Shutdown timeout reached");
  }
  if (canary_task_.joinable()) canary_task_.join();
  key_cache_.Clear();
  if (identity_) {
    identity_->ZeroPrivateKeys();
    audit_->LogServerShutdown();
  }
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
