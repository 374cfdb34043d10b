// The POSIX bodies of the platform seam for the server process: its start (its own process
// group, a parent-death signal, only the three standard descriptors, a watchdog for its
// children), kill and wait without reaping.
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "posix_internal.h"

namespace quenmark {
namespace platform {

namespace {

// A pipe whose ends both close on exec. macOS has no pipe2, and no thread of ours can fork
// between the two calls there: pipes are made before the watcher starts.
bool closeOnExecPipe(int ends[2]) {
#if defined(__linux__)
  return ::pipe2(ends, O_CLOEXEC) == 0;
#else
  if (::pipe(ends) != 0) return false;
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

// Closes every descriptor but one. Runs between fork and exec: async-signal-safe calls only.
void closeAllBut(int keep, int maxFd) {
#if defined(__linux__) && defined(SYS_close_range)
  const bool low = keep == 0 || ::syscall(SYS_close_range, 0u, unsigned(keep - 1), 0u) == 0;
  if (low && ::syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u) == 0) return;
#endif
  for (int f = 0; f < maxFd; ++f) {
    if (f != keep) ::close(f);
  }
}

// What the child tells the launcher when it cannot become the server.
struct ChildFailure {
  enum Step : int { handles, workingDir, program } step;
  int error;
};

[[noreturn]] void reportAndExit(int pipeFd, ChildFailure::Step step, int error) {
  const ChildFailure failure{step, error};
  while (::write(pipeFd, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// A process that outlives the launcher just long enough to kill the server's process group:
// it waits for end-of-file on a pipe whose write end only the launcher holds. The server's
// own children, which no parent-death signal reaches, go with it. On failure, why there is
// none.
Handle startWatchdog(pid_t serverGroup, int maxFd, std::string& failure) {
  int lifeline[2];
  if (!closeOnExecPipe(lifeline)) {
    failure = std::string("no watchdog for its children: ") + std::strerror(errno);
    return {};
  }
  const pid_t dog = ::fork();
  if (dog == 0) {
    // Nothing of the launcher's stays open here but the lifeline: not the instance lock,
    // which would otherwise outlive a launcher killed outright by as long as the watchdog.
    closeAllBut(lifeline[0], maxFd);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
    char byte;
    while (::read(lifeline[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::kill(-serverGroup, SIGKILL);
    ::_exit(0);
  }
  const int forkError = errno;
  ::close(lifeline[0]);
  if (dog < 0) {
    ::close(lifeline[1]);
    failure = std::string("no watchdog for its children: ") + std::strerror(forkError);
    return {};
  }
  return Handle(lifeline[1]);
}

// Everything the child needs, made before the fork: after it, the child may only make
// async-signal-safe calls.
struct ChildPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* workingDir;
  int input;     // the null device
  int output;    // the log, or the null device
  int reportTo;  // the write end of the failure pipe, closed on exec
  pid_t parent;  // to tell whether the launcher died before the parent-death signal
  int maxFd;
};

// The child's side: becomes the server, or reports the step that failed and exits.
[[noreturn]] void becomeServer(const ChildPlan& plan) {
  // The server leads a process group of its own, so one kill takes its children too.
  ::setpgid(0, 0);
#if defined(__linux__)
  // Killed with the launcher, even when the launcher itself is killed outright; the launcher
  // may have died before this line took effect, hence the check after it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != plan.parent) ::_exit(127);
#endif
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!ignoredAtStart(sig)) ::sigaction(sig, &standard, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Move the sources above 2 first, so no dup2 below overwrites one still to be read.
  const int in = ::fcntl(plan.input, F_DUPFD_CLOEXEC, 3);
  const int out = ::fcntl(plan.output, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
    reportAndExit(plan.reportTo, ChildFailure::handles, errno);
  }
  if (::chdir(plan.workingDir) != 0) reportAndExit(plan.reportTo, ChildFailure::workingDir, errno);
  // Descriptors the launcher inherited without close-on-exec stay out of the server.
  closeOnExecFrom3(plan.maxFd);
  ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  reportAndExit(plan.reportTo, ChildFailure::program, errno);
}

// The parent's side: the child's report of a failed step, or nothing once exec has closed
// the pipe.
std::optional<ChildFailure> awaitExec(const Handle& reports) {
  ChildFailure failure{};
  ssize_t n;
  while ((n = ::read(fd(reports), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof failure)) return std::nullopt;
  return failure;
}

}  // namespace

Spawned spawnServer(const ServerLaunch& launch) {
  // The text names what could not be started, as the system's own texts do on Windows.
  const auto failed = [&](const std::string& what, int error) {
    return Spawned{std::nullopt, what + ": " + std::strerror(error), {}};
  };
  std::vector<std::string> argv{launch.program};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  const Handle devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) return failed(launch.program, errno);
  int reports[2];
  if (!closeOnExecPipe(reports)) return failed(launch.program, errno);
  const Handle reportRead(reports[0]);
  const ChildPlan plan{
      pointers(argv),
      pointers(launch.env),
      launch.workingDir.c_str(),
      fd(devNull),
      launch.output != nullptr && launch.output->valid() ? fd(*launch.output) : fd(devNull),
      reports[1],
      ::getpid(),
      descriptorBound(),
  };

  const pid_t pid = ::fork();
  if (pid == 0) becomeServer(plan);
  ::close(reports[1]);
  if (pid < 0) return failed(launch.program, errno);
  ::setpgid(pid, pid);  // also from here, so the group exists whichever side runs first
  if (const std::optional<ChildFailure> failure = awaitExec(reportRead)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failed(failure->step == ChildFailure::workingDir ? launch.workingDir : launch.program,
                  failure->error);
  }

  Process process;
  process.pid = pid;
  // A pidfd names this process and no other, even if another one later gets its id.
  const int pidfd = pidfdOpen(pid);
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    process.handle = Handle(pidfd);
  }
  std::string whyUnguarded;
  process.guard = startWatchdog(pid, plan.maxFd, whyUnguarded);
  return {std::move(process), {}, std::move(whyUnguarded)};
}

void kill(const Process& process) {
  // The group first: the server and whatever it started. The group's id cannot be reused
  // while the unreaped server holds it.
  ::kill(-process.pid, SIGKILL);
  if (process.handle.valid() && pidfdSendSignal(fd(process.handle), SIGKILL) == 0) return;
  ::kill(process.pid, SIGKILL);
}

bool waitEnded(const Process& process, std::optional<std::chrono::milliseconds> timeout) {
  if (process.handle.valid()) {
    // The pidfd turns readable when the process ends: one sleep, no polling.
    const Clock::time_point deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
      pollfd p{fd(process.handle), POLLIN, 0};
      const int ms = timeout ? remainingMs(deadline) : -1;
      const int r = ::poll(&p, 1, ms);
      if (r > 0) return true;
      if (r == 0) {
        if (remainingMs(deadline) == 0) return false;
        continue;
      }
      if (errno != EINTR) break;
    }
  }
  if (!timeout) return endedNoReap(process.pid, true);
  // Without a pidfd (macOS, kernels before 5.3) nothing with a timeout waits for a child
  // without reaping it, so the pause looks every 10 ms; it only runs during the readiness
  // wait, never once the browser is open.
  const Clock::time_point deadline = Clock::now() + *timeout;
  for (;;) {
    if (endedNoReap(process.pid, false)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace platform
}  // namespace quenmark
