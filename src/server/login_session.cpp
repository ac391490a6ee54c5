#include "server/login_session.h"

#include <security/pam_appl.h>
#include <shadow.h>
#include <sys/time.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <ctime>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quiet_thread.h"

namespace nurv::server {
namespace {

constexpr const char* kService = "nurv";

// PAM modules and the utmp functions keep state of their own; one session at a time.
std::mutex& LoginMutex() {
  static std::mutex mu;
  return mu;
}

// Nobody is there to answer: prompts fail the stage, texts go to the log.
int Converse(int n, const struct pam_message** msg, struct pam_response** resp, void* /*data*/) {
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  for (int i = 0; i < n; ++i) {
    const int style = msg[i]->msg_style;
    if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) return PAM_CONV_ERR;
  }
  auto* r = static_cast<struct pam_response*>(std::calloc(static_cast<size_t>(n), sizeof(struct pam_response)));
  if (r == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i)
    if (msg[i]->msg != nullptr) log::Printf("[LOGIN] PAM: %s", msg[i]->msg);
  *resp = r;
  return PAM_SUCCESS;
}

// PAM loads the modules a service names at pam_start and unloads them at pam_end, so each login paid
// for loading and relocating pam_unix and the libraries it pulls in (libcrypt, libselinux, ...): about
// half a millisecond. A handle that is started once and never used keeps them loaded, and later logins'
// handles find them there; the service's file is still read afresh for each login. (A module
// replaced on disk takes effect when the server restarts, as libpam itself does.) Under LoginMutex.
void KeepModulesLoaded() {
  static pam_handle_t* resident = nullptr;
  static bool tried = false;
  if (tried) return;
  tried = true;
  static struct pam_conv conv {Converse, nullptr};
  if (::pam_start(kService, nullptr, &conv, &resident) != PAM_SUCCESS) resident = nullptr;
}

std::string ReasonOf(int rc) {
  switch (rc) {
    case PAM_ACCT_EXPIRED:
      return "account_expired";
    case PAM_NEW_AUTHTOK_REQD:
      return "password_expired";
    case PAM_USER_UNKNOWN:
      return "account_unknown";
    case PAM_PERM_DENIED:
    case PAM_AUTH_ERR:
      return "account_denied";
    default:
      return "account_refused";
  }
}

void CopyField(char* dst, size_t size, const std::string& src) {
  std::memset(dst, 0, size);
  std::memcpy(dst, src.data(), std::min(size, src.size()));
}

// One utmp entry for the session, written to utmp and appended to wtmp.
void WriteRecord(short type, const std::string& line, const std::string& id, const std::string& user,
                 const std::string& host, pid_t pid) {
  struct utmpx ut {};
  ut.ut_type = type;
  ut.ut_pid = pid;
  CopyField(ut.ut_line, sizeof ut.ut_line, line);
  CopyField(ut.ut_id, sizeof ut.ut_id, id);
  if (type == USER_PROCESS) {
    CopyField(ut.ut_user, sizeof ut.ut_user, user);
    CopyField(ut.ut_host, sizeof ut.ut_host, host);
  }
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  ut.ut_tv.tv_sec = static_cast<decltype(ut.ut_tv.tv_sec)>(tv.tv_sec);
  ut.ut_tv.tv_usec = static_cast<decltype(ut.ut_tv.tv_usec)>(tv.tv_usec);
  ::setutxent();
  if (::pututxline(&ut) == nullptr)
    log::Printf("⚠️  Could not write the login record of %s on %s: %s", user, line, std::strerror(errno));
  ::endutxent();
  ::updwtmpx(_PATH_WTMP, &ut);
}

// Four letters and digits from the line (FNV-1a), so that lines that share their end (pts/13 and
// pts/113) get ids of their own.
std::string RecordId(const std::string& line) {
  uint32_t h = 2166136261u;
  for (unsigned char c : line) h = (h ^ c) * 16777619u;
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string id;
  for (int i = 0; i < 4; ++i) {
    id.push_back(kDigits[h % 36]);
    h /= 36;
  }
  return id;
}

}  // namespace

std::optional<ShadowState> ReadShadowState(const std::string& account) {
  std::vector<char> buf(4096);
  struct spwd sp {};
  struct spwd* found = nullptr;
  std::lock_guard lock(LoginMutex());
  int rc = ::getspnam_r(account.c_str(), &sp, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) return std::nullopt;
  ShadowState st;
  st.locked = sp.sp_pwdp != nullptr && sp.sp_pwdp[0] == '!';
  const long today = static_cast<long>(::time(nullptr) / 86400);
  st.expired = sp.sp_expire >= 0 && today >= sp.sp_expire;
  return st;
}

Result<std::unique_ptr<LoginSession>> LoginSession::Open(const passwd::Account& account, const std::string& host,
                                                          bool privileged, std::string* reason) {
  auto refuse = [&](const std::string& code, const std::string& why) -> Result<std::unique_ptr<LoginSession>> {
    if (reason) *reason = code;
    return Fail(Error(why, ErrorKind::kDenied));
  };
  if (privileged) {
    // PAM's account stage checks expiry, not the lock mark, so a locked password is refused here, as
    // other remote-shell servers do; an expired account is named as such here too (PAM refuses it
    // as well, but the usual stacks report only a denial).
    if (auto shadow = ReadShadowState(account.name)) {
      if (shadow->locked) return refuse("account_locked", "account " + account.name + " is locked");
      if (shadow->expired) return refuse("account_expired", "account " + account.name + " has expired");
    }
  }
  std::unique_ptr<LoginSession> s(new LoginSession());
  s->account_ = account;
  s->host_ = host;
  s->privileged_ = privileged;
  std::lock_guard lock(LoginMutex());
  KeepModulesLoaded();
  struct pam_conv conv {Converse, nullptr};
  pam_handle_t* pamh = nullptr;
  int rc = ::pam_start(kService, account.name.c_str(), &conv, &pamh);
  if (rc != PAM_SUCCESS) {
    if (pamh != nullptr) ::pam_end(pamh, rc);
    return refuse("pam_failed", fmt::format("PAM start for {}: {}", account.name, ::pam_strerror(nullptr, rc)));
  }
  s->pam_ = pamh;
  (void)::pam_set_item(pamh, PAM_RHOST, host.c_str());
  (void)::pam_set_item(pamh, PAM_RUSER, account.name.c_str());
  (void)::pam_set_item(pamh, PAM_TTY, "nurv");
  rc = ::pam_acct_mgmt(pamh, PAM_SILENT);
  if (rc != PAM_SUCCESS)
    return refuse(ReasonOf(rc), fmt::format("PAM account stage for {}: {}", account.name, ::pam_strerror(pamh, rc)));
  rc = ::pam_open_session(pamh, PAM_SILENT);
  if (rc != PAM_SUCCESS)
    return refuse("session_refused",
                  fmt::format("PAM session for {}: {}", account.name, ::pam_strerror(pamh, rc)));
  s->session_open_ = true;
  return s;
}

std::string LoginSession::NoTerminalLine(uint64_t slot) {
  // The server's process id keeps the lines of two servers on one machine apart.
  return fmt::format("nurv/{}.{}", ::getpid(), slot);
}

namespace {

// The numbers of RecordWithoutTerminal's lines that live sessions hold (under LoginMutex).
std::set<int>& HeldSlots() {
  static std::set<int>* slots = new std::set<int>();
  return *slots;
}

}  // namespace

void LoginSession::RecordWithoutTerminal() {
  if (recorded_ || !privileged_) return;
  {
    std::lock_guard lock(LoginMutex());
    std::set<int>& held = HeldSlots();
    int slot = 0;
    for (int n : held) {
      if (n != slot) break;
      ++slot;
    }
    held.insert(slot);
    slot_ = slot;
  }
  Record(NoTerminalLine(static_cast<uint64_t>(slot_)), 0);
}

void LoginSession::Record(const std::string& line, pid_t pid) {
  if (recorded_ || !privileged_) return;
  recorded_ = true;
  line_ = line;
  // The id ties the logout to the login (utmp replaces an entry by it): four characters from the line,
  // which is unique while the session lasts.
  id_ = RecordId(line);
  pid_ = pid > 0 ? pid : ::getpid();
  // Writing the record means reading utmp entry by entry for the one it replaces, which on a system
  // with a long utmp takes milliseconds: it is written on a task of its own, so that the session's
  // start does not wait for it. The logout record waits for it (see the destructor). The task takes no
  // signals: they stay with the tasks that expect them.
  try {
    record_writer_ = StartWithoutSignals([this] {
      std::lock_guard lock(LoginMutex());
      WriteRecord(USER_PROCESS, line_, id_, account_.name, host_, pid_);
    });
  } catch (const std::system_error&) {
    std::lock_guard lock(LoginMutex());
    WriteRecord(USER_PROCESS, line_, id_, account_.name, host_, pid_);
  }
}

LoginSession::~LoginSession() {
  if (record_writer_.joinable()) record_writer_.join();
  std::lock_guard lock(LoginMutex());
  if (recorded_) WriteRecord(DEAD_PROCESS, line_, id_, account_.name, host_, pid_);
  if (slot_ >= 0) HeldSlots().erase(slot_);
  auto* pamh = static_cast<pam_handle_t*>(pam_);
  if (pamh != nullptr) {
    int rc = PAM_SUCCESS;
    if (session_open_) rc = ::pam_close_session(pamh, PAM_SILENT);
    ::pam_end(pamh, rc);
  }
}

}  // namespace nurv::server
