#include "shell/exec/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace nurv::shell::exec {
namespace {

// The steps the child takes between the clone and the program, in order; a failed one is reported.
enum Step : int {
  kStepSignals,
  kStepSession,
  kStepStdio,
  kStepTerminal,
  kStepGroups,
  kStepGid,
  kStepUid,
  kStepRegain,
  kStepDir,
  kStepDescriptors,
  kStepExec,
};

struct Report {
  int step = 0;
  int err = 0;
};

// Everything the child needs, made before the clone: between the clone and the exec the child shares
// the parent's memory and may call nothing that allocates or takes a lock.
struct Launch {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: stay
  int stdio[3] = {-1, -1, -1};
  int terminal = -1;
  int fd3 = -1;
  int report = -1;  // the report pipe's writing end (close-on-exec: the exec closes it)
  const RunAs* run_as = nullptr;
};

// Code that runs in the child before its exec, on a stack of its own: left out of sanitizer checks,
// whose bookkeeping belongs to the parent.
#define NURV_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] NURV_CHILD_CODE void ChildFailed(int report, int step, int err) {
  Report r{step, err};
  [[maybe_unused]] ssize_t n = ::write(report, &r, sizeof r);
  ::_exit(127);
}

// Credentials through the system calls themselves: the C library's wrappers would try to change the
// credentials of every thread of the parent, whose memory the child still shares.
NURV_CHILD_CODE void DropTo(const RunAs& who, int report) {
  const long n = static_cast<long>(who.groups.size());
  if (::syscall(SYS_setgroups, n, n > 0 ? who.groups.data() : nullptr) != 0)
    ChildFailed(report, kStepGroups, errno);
  if (::syscall(SYS_setresgid, who.gid, who.gid, who.gid) != 0) ChildFailed(report, kStepGid, errno);
  if (::syscall(SYS_setresuid, who.uid, who.uid, who.uid) != 0) ChildFailed(report, kStepUid, errno);
  if (::getuid() != who.uid || ::geteuid() != who.uid || ::getgid() != who.gid || ::getegid() != who.gid)
    ChildFailed(report, kStepRegain, EPERM);
  // An account other than root must not be able to become root again.
  if (who.uid != 0 && ::syscall(SYS_setresuid, 0, 0, 0) == 0) ChildFailed(report, kStepRegain, EPERM);
}

// Closes every descriptor from `from` up, except keep.
NURV_CHILD_CODE bool CloseFrom(int from, int keep) {
  auto range = [](unsigned lo, unsigned hi) {
    if (lo > hi) return true;
    if (::syscall(SYS_close_range, lo, hi, 0) == 0) return true;
    if (errno != ENOSYS) return false;
    struct rlimit rl {};
    unsigned top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 1u << 20
                       ? static_cast<unsigned>(rl.rlim_cur)
                       : 1u << 20;
    for (unsigned fd = lo; fd <= hi && fd < top; ++fd) ::syscall(SYS_close, fd);
    return true;
  };
  const unsigned k = static_cast<unsigned>(keep);
  return range(static_cast<unsigned>(from), k - 1) && range(k + 1, ~0u);
}

// The standard streams: each source is first copied above 2, so that a source that already is 0, 1 or
// 2 (a server started with a standard stream closed) is neither overwritten nor left close-on-exec.
NURV_CHILD_CODE void SetUpStdio(const Launch& l, int report) {
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = ::fcntl(l.stdio[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) ChildFailed(report, kStepStdio, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(moved[i], i) < 0) ChildFailed(report, kStepStdio, errno);
  }
}

NURV_CHILD_CODE int ChildMain(void* arg) {
  const Launch& l = *static_cast<const Launch*>(arg);
  // Above 3 when descriptor 3 is the child's, and its source too, so that neither the standard streams
  // nor descriptor 3 land on it.
  const int lowest = l.fd3 >= 0 ? 4 : 3;
  int report = ::fcntl(l.report, F_DUPFD_CLOEXEC, lowest);
  if (report < 0) ::_exit(127);
  const int fd3 = l.fd3 >= 0 ? ::fcntl(l.fd3, F_DUPFD_CLOEXEC, lowest) : -1;
  if (l.fd3 >= 0 && fd3 < 0) ChildFailed(report, kStepDescriptors, errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  if (::setsid() < 0) ChildFailed(report, kStepSession, errno);
  SetUpStdio(l, report);
  if (fd3 >= 0 && ::dup2(fd3, 3) < 0) ChildFailed(report, kStepDescriptors, errno);
  if (l.terminal >= 0 && ::ioctl(l.terminal, TIOCSCTTY, 0) != 0) ChildFailed(report, kStepTerminal, errno);
  if (l.run_as != nullptr) DropTo(*l.run_as, report);
  if (l.dir != nullptr && ::chdir(l.dir) != 0) ChildFailed(report, kStepDir, errno);
  if (!CloseFrom(lowest, report)) ChildFailed(report, kStepDescriptors, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(l.path, l.argv, l.envp);
  ChildFailed(report, kStepExec, errno);
}

Error StepError(const ChildSpec& spec, const Report& r) {
  switch (r.step) {
    case kStepSignals: return ErrnoError("reset signals", r.err);
    case kStepSession: return ErrnoError("setsid", r.err);
    case kStepStdio: return ErrnoError("standard streams", r.err);
    case kStepTerminal: return ErrnoError("controlling terminal", r.err);
    case kStepGroups: return ErrnoError("setgroups", r.err);
    case kStepGid: return ErrnoError("setgid " + std::to_string(spec.run_as->gid), r.err);
    case kStepUid: return ErrnoError("setuid " + std::to_string(spec.run_as->uid), r.err);
    case kStepRegain:
      return Error("setuid " + std::to_string(spec.run_as->uid) + ": the old user id can be taken back",
                   ErrorKind::kDenied);
    case kStepDir: return ErrnoError("chdir " + spec.dir, r.err);
    case kStepDescriptors: return ErrnoError("close descriptors", r.err);
    default: return ErrnoError("fork/exec " + spec.path, r.err);
  }
}

// The argument vector and environment as the exec wants them; the strings stay owned here.
struct Vectors {
  std::vector<std::string> argv, env;
  std::vector<char*> argvp, envp;
  explicit Vectors(const ChildSpec& spec)
      : argv(spec.argv.empty() ? std::vector<std::string>{spec.path} : spec.argv), env(DedupEnv(spec.env)) {
    for (auto& a : argv) argvp.push_back(a.data());
    argvp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// The child's side of each standard stream, and the parent's side of each pipe.
struct Streams {
  UniqueFd null;
  PipeFds pipes[3];
  int child[3] = {-1, -1, -1};
};

Status OpenStreams(const ChildSpec& spec, Streams& s) {
  const Stdio kinds[3] = {spec.in, spec.out, spec.err};
  for (int i = 0; i < 3; ++i) {
    switch (kinds[i]) {
      case Stdio::kNull:
        if (!s.null) {
          auto null = OpenFd("/dev/null", O_RDWR);
          if (!null) return Fail(null.error());
          s.null = std::move(*null);
        }
        s.child[i] = s.null.get();
        break;
      case Stdio::kPipe: {
        auto pipe = MakePipe();
        if (!pipe) return Fail(pipe.error());
        s.pipes[i] = std::move(*pipe);
        s.child[i] = i == 0 ? s.pipes[i].read.get() : s.pipes[i].write.get();
        break;
      }
      case Stdio::kTerminal:
        if (spec.terminal < 0) return Fail("spawn: a terminal stream without a terminal");
        s.child[i] = spec.terminal;
        break;
    }
  }
  return Ok();
}

// Clones a child that shares our memory until its exec (as posix_spawn does, and unlike fork no copy of
// the page tables), with every signal blocked around it so no handler of ours runs in the child.
Result<pid_t> CloneChild(Launch& launch) {
  constexpr size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Fail(ErrnoError("spawn stack", errno));
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  pid_t pid = ::clone(ChildMain, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return Fail(ErrnoError("fork/exec " + std::string(launch.path), err));
  return pid;
}

void ReapNow(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool ExitStatus::Exited() const { return WIFEXITED(raw); }
int ExitStatus::Code() const { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }
bool ExitStatus::Signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::TermSignal() const { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }
int ExitStatus::ShellStatus() const { return Signaled() ? 128 + TermSignal() : Exited() ? Code() : 1; }
std::string ExitStatus::String() const {
  if (Exited()) return "exit status " + std::to_string(Code());
  if (Signaled()) {
    std::string name = ::strsignal(TermSignal());
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  return "status " + std::to_string(raw);
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view entry(*it);
    std::string_view name = entry.substr(0, entry.find('='));
    if (seen.insert(name).second) out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

Result<std::unique_ptr<Child>> Child::Spawn(const ChildSpec& spec) {
  if (spec.path.empty()) return Fail("spawn: no program given");
  Vectors vectors(spec);
  Streams streams;
  if (auto st = OpenStreams(spec, streams); !st) return Fail(st.error());
  auto report = MakePipe();
  if (!report) return Fail(report.error());

  Launch launch;
  launch.path = spec.path.c_str();
  launch.argv = vectors.argvp.data();
  launch.envp = vectors.envp.data();
  launch.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  for (int i = 0; i < 3; ++i) launch.stdio[i] = streams.child[i];
  launch.terminal = spec.terminal;
  launch.fd3 = spec.fd3;
  launch.report = report->write.get();
  launch.run_as = spec.run_as ? &*spec.run_as : nullptr;
  auto pid = CloneChild(launch);
  if (!pid) return Fail(pid.error());
  report->write.reset();

  Report r;
  ssize_t n;
  while ((n = ::read(report->read.get(), &r, sizeof r)) < 0 && errno == EINTR) {
  }
  if (n != 0) {
    ReapNow(*pid);
    if (n != static_cast<ssize_t>(sizeof r)) return Fail("fork/exec " + spec.path + ": the child ended early");
    return Fail(StepError(spec, r));
  }

  std::unique_ptr<Child> child(new Child());
  child->pid_ = *pid;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    const int err = errno;
    ::kill(-*pid, SIGKILL);
    ReapNow(*pid);
    return Fail(ErrnoError("pidfd_open", err));
  }
  child->exit_fd_.reset(pidfd);
  child->in_ = std::move(streams.pipes[0].write);
  child->out_ = std::move(streams.pipes[1].read);
  child->err_ = std::move(streams.pipes[2].read);
  return child;
}

Child::~Child() {
  if (pid_ > 0 && !Exited()) {
    (void)SignalGroup(SIGKILL);  // the wait below reaps it either way
    Wait();
  }
}

Status Child::SignalGroup(int sig) {
  std::lock_guard lock(mu_);
  // Unreaped, the child keeps its id (a zombie at worst), so the group id names our group alone.
  if (status_) return Fail("process already finished");
  if (::kill(-pid_, sig) < 0) return Fail(ErrnoError("kill", errno));
  return Ok();
}

bool Child::Ended() const { return AwaitEnd(std::chrono::nanoseconds(0)); }

bool Child::AwaitEnd(std::chrono::nanoseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{exit_fd_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

std::optional<ExitStatus> Child::Exited() {
  std::lock_guard lock(mu_);
  if (status_) return status_;
  int raw = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &raw, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid_) status_ = ExitStatus{raw};
  return status_;
}

std::optional<ExitStatus> Child::WaitFor(std::chrono::nanoseconds timeout) {
  if (!AwaitEnd(timeout)) return std::nullopt;
  return Exited();
}

ExitStatus Child::Wait() {
  for (;;) {
    if (auto st = Exited()) return *st;
    (void)AwaitEnd(std::chrono::hours(24));
  }
}

}  // namespace nurv::shell::exec
