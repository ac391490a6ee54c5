// Test doubles for the client: a scratch directory, a loopback server that runs a handler per
// connection, the knock port and shell port as the client expects them, and running a built program.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "channel/encrypted_session.h"
#include "channel/key_agreement.h"
#include "channel/session_control.h"
#include "client/credentials.h"
#include "crypto/dilithium5.h"
#include "crypto/ed25519.h"
#include "net/conn.h"
#include "net/listener.h"
#include "testutil/programs.h"
#include "testutil/temp_dir.h"
#include "testutil/vectors.h"

namespace nurv::client::testing {

using TempDir = nurv::testutil::TempDir;

using nurv::testutil::LoadVectors;

inline Bytes Hex(const std::string& s) { return nurv::testutil::HexBytes(s); }

// A server's signing keys: those of the signed key agreement vectors, or others made from a seed of
// our choosing (an impostor's).
struct ServerKeysFixture {
  crypto::Ed25519KeyPair ed25519;
  crypto::Dilithium5KeyPair dilithium5;

  Bytes Ed25519Public() const { return Bytes(ed25519.public_key.begin(), ed25519.public_key.end()); }
  channel::ServerSigner Signer() const {
    return [this](std::span<const uint8_t> message) {
      return channel::SignServerMessage(ed25519.private_key.span(), dilithium5.private_key, message);
    };
  }
};
inline ServerKeysFixture MakeServerKeys(std::span<const uint8_t> ed25519_seed,
                                        std::span<const uint8_t> dilithium5_seed) {
  ServerKeysFixture k;
  k.ed25519 = crypto::Ed25519FromSeed(ed25519_seed).value();
  k.dilithium5 = crypto::GenerateDilithium5(dilithium5_seed.first<crypto::kDilithium5SeedBytes>());
  return k;
}
inline const ServerKeysFixture& VectorServerKeys() {
  static const ServerKeysFixture keys = [] {
    auto v = LoadVectors("kex2.json");
    return MakeServerKeys(Hex(v["server_ed25519_seed"]), Hex(v["server_dilithium5_seed"]));
  }();
  return keys;
}
inline const ServerKeysFixture& ImpostorServerKeys() {
  static const ServerKeysFixture keys = MakeServerKeys(Bytes(32, 0x17), Bytes(32, 0x71));
  return keys;
}

// The credentials of the derivation vectors (server 1234, user 7), with a username of our choosing, as
// an earlier nurv-keys wrote them: without the server's keys.
inline Credentials UnpinnedVectorCredentials() {
  auto d = LoadVectors("derivation.json")["derived"];
  Credentials c;
  c.server_index = 1234;
  c.fingerprint = "silver-warm-start-mystery";
  c.username = "test.user:oyster-hand.orvi";
  c.user_index = 7;
  for (const auto& p : d["knock_proofs"]) c.knock_proofs.push_back(p.get<std::string>());
  c.client_to_server_key = crypto::SecureBytes(Hex(d["session_key_client_to_server_hex"]));
  c.server_to_client_key = crypto::SecureBytes(Hex(d["session_key_server_to_client_hex"]));
  return c;
}

// The same with the vector server's keys pinned, as nurv-keys writes them now.
inline Credentials VectorCredentials() {
  Credentials c = UnpinnedVectorCredentials();
  c.server_ed25519_public = VectorServerKeys().Ed25519Public();
  c.server_dilithium5_public = VectorServerKeys().dilithium5.public_key;
  return c;
}

// The same with the fresh-knock keys of user 7 in the fresh-knock vectors, as nurv-keys writes files now.
inline Credentials FreshVectorCredentials() {
  Credentials c = VectorCredentials();
  c.knock_keys = LoadVectors("knock_fresh2.json").at("knock_keys").get<std::vector<std::string>>();
  return c;
}

// Listens on 127.0.0.1 (any port) and runs handler for each accepted connection, one at a time, on a
// thread of its own, until destroyed.
class FakeServer {
 public:
  using Handler = std::function<void(net::Conn&)>;
  explicit FakeServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = net::Listener::Listen("127.0.0.1", 0).value();
    thread_ = std::jthread([this] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn) return;
        handler_(**conn);
        (*conn)->Close();
        ++handled_;
      }
    });
  }
  ~FakeServer() {
    listener_->Close();
    thread_.join();
  }
  uint16_t port() const { return listener_->Port(); }
  int handled() const { return handled_.load(); }

 private:
  Handler handler_;
  std::unique_ptr<net::Listener> listener_;
  std::atomic<int> handled_{0};
  std::jthread thread_;
};

// The knock port: reads to the end of the stream, then answers `reply`.
struct KnockFake {
  std::mutex mu;
  std::string reply = "Authorization successful\n";  // guarded by mu
  std::string received;                              // guarded by mu
  bool saw_end = false;                              // guarded by mu
  std::string remote_host;                           // guarded by mu

  void Handle(net::Conn& conn) {
    conn.SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    std::string got;
    bool end = false;
    uint8_t buf[512];
    for (;;) {
      auto n = conn.Read(buf);
      if (!n) {
        end = n.error().Is(ErrorKind::kEndOfStream);
        break;
      }
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    std::string answer;
    {
      std::lock_guard lock(mu);
      received = got;
      saw_end = end;
      remote_host = conn.RemoteAddr();
      answer = reply;
    }
    (void)conn.WriteAll(answer);
  }
};

// The shell port as the client sees it, with the session keys of VectorCredentials().
struct ShellFake {
  enum class Behaviour {
    kNormal,
    kRefuseLogin,
    kSilentClose,
    kGarbageAfterHandshake,
    kWaitForClose,
    kCloseAfterClientHello,  // a server of the base protocol reading "KEX1" as a frame length
    kTruncatedServerHello,
    kAlteredServerHello,  // the server keeps its own keys and carries on, so its first frame does not open
    // After "welcome\n", flood_bytes of output with nothing read meanwhile and a small receive buffer;
    // then the input is read (not echoed) up to "exit\n".
    kFloodBeforeReading,
    kModeLineInPieces,        // the mode line in three writes a little apart
    kLoginReplyWithModeLine,  // (base protocol) the login reply in the same write as the mode line
    // Signed key agreement: the ServerHello is signed with other keys than the pinned ones (a server
    // that holds the user's credentials but not the server's keys), then whatever the client sends
    // after ClientHello is recorded in after_hello.
    kImpostorKeys,
    kFlippedSignature,   // one bit of the signatures flipped at flip_offset (from their start)
    kUnsignedReply,      // a ServerHello without signatures, and the connection left open
    kOverlongReply,      // the signed ServerHello with one byte more
  };
  size_t flip_offset = 0;  // with kFlippedSignature; set before the server starts
  std::string after_hello; // what the client sent after ClientHello (the refusal cases), guarded by mu
  size_t flood_bytes = 0;  // set before the server starts
  std::mutex mu;
  // Set before the server starts, or under mu.
  Behaviour behaviour = Behaviour::kNormal;
  std::string expected_username = "test.user:oyster-hand.orvi";
  std::string mode_line = "SERVER_MODE:NURV/2.0-PQ-HYBRID\n";

  std::vector<std::string> messages;  // the four handshake messages, guarded by mu
  int64_t accepted_padding = -1;      // guarded by mu
  std::string stream_in;              // what arrived in stream mode, guarded by mu
  bool saw_client_close = false;      // guarded by mu
  bool did_key_agreement = false;     // guarded by mu
  std::string session_options;        // the "SESSION:" message, guarded by mu
  bool saw_eof_record = false;        // guarded by mu
  int exit_status = 0;                // sent in the EXIT record after key agreement; set before start
  // How a session with key agreement ends after "bye\n"; guarded by mu.
  // kExitThenHold: EXIT, then the connection stays open until the client closes it (10 seconds at most).
  enum class Ending { kExit, kCloseRecordThenExit, kNoExit, kReset, kExitThenHold };
  Ending ending = Ending::kExit;
  bool client_closed_after_exit = false;  // kExitThenHold: the client closed first; guarded by mu

  void Handle(net::Conn& conn) {
    Behaviour behaviour;
    std::string expected_username, mode_line;
    {
      std::lock_guard lock(mu);
      behaviour = this->behaviour;
      expected_username = this->expected_username;
      mode_line = this->mode_line;
    }
    if (behaviour == Behaviour::kSilentClose) return;
    auto creds = VectorCredentials();
    auto session =
        channel::EncryptedSession::NewWithKeys(conn, creds.client_to_server_key.span(),
                                               creds.server_to_client_key.span(), 0, "NURV/2.0-PQ-HYBRID")
            .value();
    conn.SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
    bool login_reply_sent = false;
    if (behaviour == Behaviour::kModeLineInPieces) {
      const size_t third = mode_line.size() / 3;
      for (std::string_view piece :
           {std::string_view(mode_line).substr(0, third), std::string_view(mode_line).substr(third, third),
            std::string_view(mode_line).substr(2 * third)}) {
        if (!conn.WriteAll(piece)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // likely read apart, not required
      }
    } else if (behaviour == Behaviour::kLoginReplyWithModeLine) {
      Bytes both(mode_line.begin(), mode_line.end());
      auto frame = session->Encrypt(AsBytes("Authentication successful!\n")).value();
      both.insert(both.end(), frame.begin(), frame.end());
      if (!conn.WriteAll(both)) return;
      login_reply_sent = true;
    } else if (!conn.WriteAll(mode_line)) {
      return;
    }
    // A client that does key agreement opens with "KEX1" or "KEX2"; any other four bytes start its first
    // frame.
    Bytes hello(channel::kHelloBytes);
    if (!conn.ReadFull(std::span(hello).first(4))) return;
    bool agreed = false;
    if (channel::IsKeyAgreementStart(std::span(hello).first(4))) {
      if (behaviour == Behaviour::kCloseAfterClientHello) return;
      if (!conn.ReadFull(std::span(hello).subspan(4))) return;
      const bool impostor = behaviour == Behaviour::kImpostorKeys;
      auto reply = channel::RespondToClientHello(
          mode_line, hello, creds.client_to_server_key, creds.server_to_client_key,
          (impostor ? ImpostorServerKeys() : VectorServerKeys()).Signer());
      if (!reply) return;
      Bytes sent = reply->server_hello;
      if (behaviour == Behaviour::kTruncatedServerHello) sent.resize(1000);
      if (behaviour == Behaviour::kAlteredServerHello) sent[100] ^= 1;  // inside the ciphertext
      if (behaviour == Behaviour::kFlippedSignature) sent.at(channel::kHelloBytes + flip_offset) ^= 0x10;
      if (behaviour == Behaviour::kUnsignedReply) sent.resize(channel::kHelloBytes);
      if (behaviour == Behaviour::kOverlongReply) sent.push_back(0);
      if (!conn.WriteAll(sent)) return;
      if (behaviour == Behaviour::kTruncatedServerHello) return;
      if (impostor || behaviour == Behaviour::kFlippedSignature || behaviour == Behaviour::kUnsignedReply ||
          behaviour == Behaviour::kOverlongReply) {
        // Carry on as a server would, and keep what the client still sends until it closes.
        (void)session->ReplaceKeys(reply->keys.client_to_server, reply->keys.server_to_client);
        if (behaviour == Behaviour::kUnsignedReply)
          (void)conn.CloseWrite();  // the client reads no more than it was sent
        else
          (void)session->WriteEncrypted(std::string_view("Authentication successful!\n"));
        std::string rest;
        uint8_t b[4096];
        while (auto n = conn.Read(b)) rest.append(reinterpret_cast<const char*>(b), *n);
        std::lock_guard lock(mu);
        after_hello = rest;
        return;
      }
      if (!session->ReplaceKeys(reply->keys.client_to_server, reply->keys.server_to_client)) return;
      agreed = true;
      {
        std::lock_guard lock(mu);
        did_key_agreement = true;
      }
      if (behaviour == Behaviour::kAlteredServerHello) {
        (void)session->WriteEncrypted(std::string_view("Authentication successful!\n"));
        uint8_t b[256];
        while (conn.Read(b)) {  // until the client gives up and closes
        }
        return;
      }
    } else {
      session->UnreadInput(std::span(hello).first(4));
    }
    auto user = session->ReadEncrypted();
    auto pass = session->ReadEncrypted();
    if (!user || !pass) return;
    Record(std::string(AsText(*user)));
    Record(std::string(AsText(*pass)));
    if (behaviour == Behaviour::kRefuseLogin || AsText(*user) != expected_username) return;
    // With the static keys, the first server frame is the conformance vector's, byte for byte.
    if (!login_reply_sent) {
      auto frame = session->Encrypt(AsBytes("Authentication successful!\n")).value();
      if (!agreed && frame != Hex(LoadVectors("channel.json")["message_frame"]["frame_hex"])) return;
      if (!conn.WriteAll(frame)) return;
    }
    auto proto = session->ReadEncrypted();
    auto pad = session->ReadEncrypted();
    if (!proto || !pad) return;
    std::string p(AsText(*proto)), q(AsText(*pad));
    Record(p);
    Record(q);
    std::string mode = p.find("PQ-ONLY") != std::string::npos ? "NURV/2.0-PQ-ONLY" : "NURV/2.0-PQ-HYBRID";
    int64_t padding = 1024;
    std::string rest = q.substr(q.find(':') + 1);
    if (rest == "0" || rest == "LEGACY") {
      padding = 0;
    } else {
      padding = std::stoll(rest);
      if (padding % 16) padding += 16 - padding % 16;
    }
    {
      std::lock_guard lock(mu);
      accepted_padding = padding;
    }
    if (agreed) {
      // Our client sends its options with the other requests, so they are there at once if at all.
      session->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(300));
      if (auto opts = session->ReadEncrypted()) {
        std::lock_guard lock(mu);
        session_options = std::string(AsText(*opts));
      }
      session->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
    }
    (void)session->WriteEncrypted("PROTOCOL_ACCEPTED:" + mode +
                                  "\nPADDING_ACCEPTED:" + std::to_string(padding) + "\nREADY_FOR_SHELL\n");
    if (!session->SetPaddingSize(padding)) return;
    if (agreed) {
      session->EnableControlRecords();
      session->SetControlHandler([this](uint8_t type, std::span<const uint8_t>) {
        std::lock_guard lock(mu);
        if (type == static_cast<uint8_t>(channel::ControlType::kEof)) saw_eof_record = true;
      });
    }
    if (behaviour == Behaviour::kGarbageAfterHandshake) {
      std::string junk(padding ? padding + 16 : 40, 'x');
      if (!padding) junk[0] = 0, junk[1] = 38;
      (void)conn.WriteAll(junk);
      uint8_t b[256];
      while (conn.Read(b)) {  // until the client gives up and closes
      }
      return;
    }
    (void)session->Write(AsBytes(std::string_view("welcome\n")));
    if (behaviour == Behaviour::kFloodBeforeReading) {
      const int small = 65536;  // a fixed size also stops the kernel from growing it
      ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      if (!session->Write(Bytes(flood_bytes, 'f'))) return;
    }
    // Echo each piece until "exit\n" has arrived (or, in kWaitForClose, until the client hangs up).
    const bool echoes = behaviour == Behaviour::kNormal || behaviour == Behaviour::kModeLineInPieces ||
                        behaviour == Behaviour::kLoginReplyWithModeLine;
    std::string in;
    uint8_t buf[70000];
    for (;;) {
      auto n = session->Read(buf);
      if (!n) {
        std::lock_guard lock(mu);
        saw_client_close = n.error().Is(ErrorKind::kEndOfStream) || n.error().Is(ErrorKind::kClosed);
        stream_in = in;
        return;
      }
      std::string piece(reinterpret_cast<const char*>(buf), *n);
      in += piece;
      if (behaviour != Behaviour::kFloodBeforeReading) (void)session->Write(AsBytes("echo:" + piece));
      if (echoes && in.find("exit\n") != std::string::npos) break;
      if (behaviour == Behaviour::kFloodBeforeReading && in.ends_with("exit\n")) break;
      std::lock_guard lock(mu);
      if (echoes && saw_eof_record) break;
    }
    (void)session->Write(AsBytes(std::string_view("bye\n")));
    if (agreed) {
      int status;
      Ending how;
      {
        std::lock_guard lock(mu);
        status = exit_status;
        how = ending;
      }
      if (how == Ending::kReset) {
        // Close with a reset instead of an orderly end: with no linger time, the last close of the
        // socket resets it. Conn::Close would shut it down (a FIN) first, so the descriptor is swapped
        // for an unconnected socket, which Conn closes later.
        linger hard{1, 0};
        ::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::dup2(spare, conn.fd());
        ::close(spare);
        return;
      }
      if (how == Ending::kCloseRecordThenExit)
        (void)session->WriteControl(channel::ControlType::kClose, AsBytes("idle timeout\x1b[2J"));
      if (how != Ending::kNoExit)
        (void)session->WriteControl(channel::ControlType::kExit, channel::ExitBody(status));
      if (how == Ending::kExitThenHold) {
        conn.SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
        uint8_t b[256];
        Result<size_t> n = 0;
        while ((n = conn.Read(b))) {
        }
        std::lock_guard lock(mu);
        client_closed_after_exit = !n.error().Is(ErrorKind::kTimeout);
      }
    }
    std::lock_guard lock(mu);
    stream_in = in;
  }

  void Record(std::string m) {
    std::lock_guard lock(mu);
    messages.push_back(std::move(m));
  }
};

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs a built program with args, feeding `input` on its standard input and then closing it.
inline ProgramResult RunProgram(const std::string& name, const std::vector<std::string>& args,
                                const std::string& input = "") {
  std::string path = std::string(NURV_BIN_DIR) + "/" + name;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::ExecProgram(std::move(argv));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  ProgramResult r;
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  int in_fd = in[1];
  size_t fed = 0;
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(p, 3, 30000) <= 0) break;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !p[i].revents) continue;
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
    if (in_fd >= 0 && p[2].revents) {
      ssize_t n = ::write(in_fd, input.data() + fed, input.size() - fed);
      if (n > 0) fed += static_cast<size_t>(n);
      if (n < 0 || fed == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  for (int fd : {fds[0], fds[1], in_fd}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace nurv::client::testing
