// The one server object of a process: its identity, knock verifier, session tracker and mnemonic, the
// users' keys (UserKeys, for the shell-port sessions and, as its UserPreparer, the knock verifier) and
// its key-agreement signatures (KeyAgreementSigner), the two listeners with their accept tasks, the
// background tasks, and the orderly shutdown.
//
// Threads: New runs on start-up's main task and fills the record before any task that reads it starts.
// Afterwards only the listener fields change (under mu_). The two accept tasks and one task per accepted
// connection belong to tasks_, whose stop request ends the accept tasks; the periodic jobs (session
// clean-up, key integrity) run on the timer queue, tagged with this server.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "access/authorization.h"
#include "access/knock_pepper.h"
#include "access/port_knocker.h"
#include "audit/logger.h"
#include "base/error.h"
#include "channel/encrypted_session.h"
#include "config/banner.h"
#include "config/settings.h"
#include "crypto/secure_bytes.h"
#include "identity/server_identity.h"
#include "net/listener.h"
#include "net/task_group.h"
#include "net/timer_queue.h"
#include "server/address_slots.h"
#include "server/connection_handler.h"
#include "server/knock_port_session.h"
#include "server/limiter.h"
#include "server/session_key_cache.h"
#include "server/session_tracker.h"
#include "server/shell_port_session.h"
#include "shell/shell.h"

namespace nurv::server {

struct ServerOptions {
  std::shared_ptr<const config::Settings> settings;
  std::shared_ptr<audit::Logger> audit;
  std::string kvr42_addr;
  bool kvr42_https = false;
  int server_index = 0;
  // Read only by New, on a first start; the caller keeps the bytes (in locked memory) until it returns.
  std::string_view master_secret;
  std::string_view passphrase;
  std::string config_dir;
  // The banner catalogue (relative to the working directory unless absolute; tests move it).
  std::string banner_file{config::banner::kDefaultPath};
  bool auto_approve = false;  // accepted and kept; nothing acts on it
  // Period of the key-integrity check (tests shorten it).
  std::chrono::milliseconds canary_interval = std::chrono::seconds(300);
  // How long the shell port waits for each of the protocol and padding requests (tests shorten it).
  std::chrono::milliseconds negotiation_timeout = std::chrono::seconds(2);
  // Refuse shell-port clients that do not do key agreement (-require-key-agreement).
  bool require_key_agreement = false;
  // From a shell-port connection's acceptance to the end of its ClientHello (tests shorten it).
  std::chrono::milliseconds key_agreement_timeout = std::chrono::seconds(10);
  // How long a shell-port connection may take from accept to its shell (tests shorten it).
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  // How long one write to a client may wait for it to read (tests shorten it).
  std::chrono::milliseconds stream_write_timeout = channel::EncryptedSession::kDefaultWriteTimeout;
};

class Server final : private UserKeys, private KeyAgreementSigner {
 public:
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The orderly stop, run once (a later call, the destructor's included, does nothing): the listeners
  // close, connections without a shell close at once, and every live session is ended in order, all at
  // the same time (CLOSE "server shutting down" and EXIT to its client, SESSION_END in the audit);
  // sessions still there after kOrderlyEndLimit are closed. Waits for the server's tasks until the
  // deadline, then wipes the keys and writes SERVER_SHUTDOWN. Always succeeds.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);
  static constexpr std::chrono::seconds kOrderlyEndLimit{10};
  // The destructor's deadline when Shutdown has not run (start-up's is the same).
  static constexpr std::chrono::seconds kShutdownLimit{30};

  void verifyKeyIntegrity();

  // Where the listeners ended up (tests listen on port 0).
  std::string KnockAddr() const;
  std::string SSHAddr() const;
  int ServerIndex() const { return server_index_; }
  // The master mnemonic, its words joined by single blanks; empty after Shutdown (once every task has
  // returned).
  std::string_view Mnemonic() const { return mnemonic_ ? mnemonic_->view() : std::string_view(); }
  const identity::ServerIdentity& Identity() const { return *identity_; }
  access::AuthorizationRecords& Authorizations() { return authorizations_; }

 private:
  friend Result<std::unique_ptr<Server>> New(ServerOptions options);
  friend Result<std::unique_ptr<Server>> startStatelessServer(ServerOptions options);
  Server() = default;

  // The two session keys of a user index (cached), and the user name it stands for, from the mnemonic.
  Result<SessionKeys> Keys(int user_index) override;
  Result<std::string> Username(int user_index) override;
  // From a knock: derives the user's session keys on a task of their own unless they are cached, being
  // derived, or kMaxKeyPrefetches derivations of knocks are running already.
  void PrepareUser(int user_index) override;
  static constexpr int kMaxKeyPrefetches = 2;
  // The server's Ed25519 and Dilithium5 signatures over a signed key agreement's message, made with
  // the private keys in secure memory; fails once they are wiped.
  Result<Bytes> SignKeyAgreement(std::span<const uint8_t> message) const override;

  // The shells and the services every shell-port session shares; before the listeners start.
  void startShellPort(const ServerOptions& o);
  Status bindPorts();
  // Logs (rate-limited) that a connection from address was closed for its address's bound.
  void noteShed(const std::string& address);
  Status startKnockServer();
  Status startSSHServer();
  // The port's listener, bound by bindPorts or else now, kept in field (under mu_).
  Result<net::Listener*> takeListener(std::unique_ptr<net::Listener>& prebound, const std::string& address,
                                      std::unique_ptr<net::Listener>& field);
  // The port's accept task.
  Status startAccepting(net::Listener& listener, ConnectionHandler& handler, std::string_view port);
  void startSessionCleaner();
  void startCanaryVerification();
  // Idempotent; the first call logs the end of the key-integrity checks.
  void stopPeriodicJobs();
  // Serves one listener's connections through its port's handler; port names it in log lines.
  void acceptLoop(net::Listener& listener, ConnectionHandler& handler, std::string_view port,
                  std::stop_token stop);

  std::shared_ptr<const config::Settings> settings_;
  std::shared_ptr<audit::Logger> audit_;
  std::unique_ptr<identity::ServerIdentity> identity_;
  std::shared_ptr<access::KnockPepper> pepper_;
  std::unique_ptr<access::PortKnocker> knocker_;
  std::unique_ptr<Limiter> rate_limiter_;
  int server_index_ = 0;
  // The one copy of the master mnemonic for the process, in locked memory; the knock verifier shares it.
  // Released (wiped) by Shutdown once every task has returned.
  std::shared_ptr<crypto::LockedRegion> mnemonic_;
  bool auto_approve_ = false;
  // SERVER_INIT was written (only then does a stop write SERVER_SHUTDOWN).
  bool announced_ = false;
  std::atomic<bool> shut_down_{false};  // Shutdown has begun
  std::chrono::milliseconds canary_interval_{std::chrono::seconds(300)};

  mutable std::shared_mutex mu_;  // guards the two listener fields
  std::unique_ptr<net::Listener> knock_listener_;
  std::unique_ptr<net::Listener> ssh_listener_;
  // Bound by bindPorts before the first record is written, taken over by the start functions.
  std::unique_ptr<net::Listener> prebound_knock_, prebound_ssh_;

  // Every session and knock connection being served, for shutdown.
  SessionTracker sessions_;

  // The one timer queue of the process: periodic jobs, knock records, replay entries, shells' timers.
  net::TimerQueue& timers_ = net::TimerQueue::Shared();
  net::TimerQueue::Id canary_timer_ = 0;

  // The per-address knock records are process-wide (both ports of this process share them).
  access::AuthorizationRecords& authorizations_ = access::ProcessAuthorizationRecords();
  SessionKeyCache key_cache_;
  std::atomic<int> key_prefetches_{0};  // PrepareUser tasks running
  // The shells by the name a knock gives; filled before the listeners start.
  shell::ShellRegistry shells_;
  // Connections each address holds before login, on both ports; made with the shell-port services.
  std::unique_ptr<AddressSlots> preauth_slots_;
  // Connections shed for their address's bound: logged at most once a second, with a count.
  std::mutex shed_mu_;
  std::chrono::steady_clock::time_point shed_logged_{};
  uint64_t shed_unlogged_ = 0;
  // What every shell-port and every knock-port session shares, and the two ports' handlers; made once
  // the fields above are set.
  std::unique_ptr<ShellPortServices> shell_port_;
  std::unique_ptr<KnockPortServices> knock_port_;
  std::unique_ptr<ConnectionHandler> shell_handler_;
  std::unique_ptr<ConnectionHandler> knock_handler_;
  // Declared last: destroyed first. The destructor waits for every task before anything above goes.
  net::TaskGroup tasks_;
};

// Creates and starts the server; on success both listeners and all background tasks are running.
Result<std::unique_ptr<Server>> New(ServerOptions options);
Result<std::unique_ptr<Server>> startStatelessServer(ServerOptions options);

// 32 random bytes as 64 lowercase hexadecimal digits.
std::string generateBootstrapToken();

}  // namespace nurv::server
