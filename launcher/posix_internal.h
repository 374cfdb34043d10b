// What the POSIX bodies of the platform seam share: descriptors of owned handles, deadlines
// for poll, the stop-request signals, descriptor hygiene around exec, waits that leave a child
// unreaped, reaping, pidfds, and the server's tree with what its start and its keeper share.
// Included by those bodies only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include "launcher.h"
#include "platform.h"
#include "process_tree.h"
#include "stop_requests.h"

extern char** environ;

namespace quenmark {
namespace platform {

// The error errno names, its text after WHAT when given ("pipe: Too many open files").
inline Error errnoError(int code, std::string_view what = {}) {
  std::string text = what.empty() ? std::string() : std::string(what) + ": ";
  text += std::strerror(code);
  return Error{code, std::move(text)};
}

template <typename Kind>
inline int fd(const Owned<Kind>& h) {
  return static_cast<int>(h.native());
}

// Milliseconds left before the deadline, rounded up; 0 once it has passed.
inline int remainingMs(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Polls one descriptor until it is ready or the deadline passes.
inline bool pollUntil(int descriptor, short events, Clock::time_point deadline) {
  for (;;) {
    const int ms = remainingMs(deadline);
    if (ms == 0) return false;
    pollfd p{descriptor, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) continue;  // woke early; the deadline decides
    if (errno != EINTR) return false;
  }
}

// The bound for marking or closing descriptors one by one where close_range is missing. A
// huge or unlimited soft limit would make that loop, run between fork and exec, take seconds;
// descriptors above 65536 are not ones a launcher is ever started with.
inline int descriptorBound() {
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  return openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;
}

// Marks every descriptor from 3 up close-on-exec. Runs between fork and exec, so only
// async-signal-safe calls; the bound is taken before the fork.
inline void closeOnExecFrom3(int maxFd) {
#if defined(__linux__) && defined(SYS_close_range)
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  for (int f = 3; f < maxFd; ++f) ::fcntl(f, F_SETFD, FD_CLOEXEC);
}

// Whether SIG is one of the stop signals that the launcher was started with ignored. The
// programs it starts keep that: under nohup a hang-up is meant to reach none of them.
inline bool ignoredAtStart(int sig) {
  if (sig != SIGINT && sig != SIGTERM && sig != SIGHUP) return false;
  struct sigaction current {};
  return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The signals that are stop requests: SIGINT, SIGTERM and SIGHUP, but for any that the
// launcher was started with ignored. Under nohup a hang-up is meant to change nothing; and a
// blocked signal is queued even when its action is to ignore it, so it must not be blocked.
// Nothing of ours ever sets their actions, so asking again later gives the same set.
inline sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (!ignoredAtStart(sig)) sigaddset(&set, sig);
  }
  return set;
}

// Whether a stop request is pending.
inline bool stopRequestPending() {
  const sigset_t set = stopSignals();
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&set, sig) && sigismember(&pending, sig)) return true;
  }
  return false;
}

// argv or envp for exec: pointers into the strings, null-terminated.
inline std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Whether the child has ended, leaving it a zombie so that its id cannot be reused.
inline bool endedNoReap(pid_t pid, bool block) {
  for (;;) {
    siginfo_t info{};
    const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, options) == 0) {
      return info.si_pid == pid;
    }
    if (errno == EINTR) continue;
    return true;  // ECHILD: nothing left to wait for
  }
}

// Reaps a child, waiting for its end if need be: its wait status; nothing when there is no
// such child (another wait took it).
inline std::optional<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

// A pidfd names one process and no other, even once another one has its id: a kill or a wait
// through it never reaches a stranger. It closes on exec, as every pidfd does. Invalid where
// the system has none.
#if defined(__linux__) && defined(SYS_pidfd_open)
inline Handle pidfdOpen(pid_t pid) {
  return Handle(::syscall(SYS_pidfd_open, pid, 0));
}
inline int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}
#else
inline Handle pidfdOpen(pid_t) {
  return Handle();
}
inline int pidfdSendSignal(int, int) {
  return -1;
}
#endif

// Sleeps until the child has ended (left unreaped), the deadline has passed or, when REQUESTS
// is given, a stop request has come. With the child's pidfd, and the request queue when
// requests count, one sleep does; without them, a look every 10 ms.
inline Waited awaitChild(pid_t pid, int pidfd, const StopRequests* requests,
                         Clock::time_point deadline) {
  const int queue = requests != nullptr && requests->queue.valid() ? fd(requests->queue) : -1;
  const bool sleepsOnce = pidfd >= 0 && (requests == nullptr || queue >= 0);
  if (pidfd < 0 && requests == nullptr && deadline == Clock::time_point::max()) {
    return endedNoReap(pid, true) ? Waited::ended : Waited::timedOut;
  }
  for (;;) {
    // poll passes over the entries whose descriptor is negative.
    pollfd p[2] = {{pidfd, POLLIN, 0}, {queue, POLLIN, 0}};
    const int ms = remainingMs(deadline);
    if (::poll(p, 2, sleepsOnce ? ms : std::min(ms, 10)) < 0 && errno != EINTR) {
      // Polling cannot fail for long (ENOMEM); looking again later keeps every promise.
      ::poll(nullptr, 0, 10);
    }
    if (endedNoReap(pid, false)) return Waited::ended;
    if (requests != nullptr && stopRequestPending()) return Waited::requested;
    if (Clock::now() >= deadline) return Waited::timedOut;
  }
}

// The server's tree as the POSIX bodies hold it (process_tree_posix.cpp, keeper_posix.cpp).
struct Process::Tree {
  // The server's pidfd: it is killed at once even when its keeper cannot act, and its end is
  // seen without the keeper's word.
  Handle serverPidfd;
  // The keeper, the server's parent. It ends only once the server and every process the
  // server started have ended, and then says how the server ended on the news pipe. 0, and
  // the handles invalid, when the server is the launcher's own child.
  int keeper = 0;
  Handle keeperPidfd;  // what the wait for the keeper sleeps on
  Handle lifeline;     // the write end: once it moves or closes, the keeper ends the tree
  Handle news;         // the read end: the server's pid, later its wait status and what is left
  // The entries of the server's environment that the launcher's own lacks. A process that
  // carries them all was started by the server's tree (its children inherit them), not by the
  // user's browser: so it can be told apart when it comes to us without its keeper.
  std::vector<std::string> marks;
};

// What the child of a start tells the launcher when it cannot become the server.
struct ChildFailure {
  enum Step : int { handles, workingDir, program, process } step;
  int error;
};

// Everything the forks of a start need, made before the fork: after it, they may only make
// async-signal-safe calls.
struct ChildPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* workingDir;
  int input;   // the null device
  int output;  // the log, or the null device
  int maxFd;
};

// Writes the child's failed step on REPORTS and exits.
[[noreturn]] void reportAndExit(int reports, ChildFailure::Step step, int error);
// The child's side of a start: becomes the server, or reports the step that failed on REPORTS
// (closed on exec) and exits. PARENT is the process that forked it, the one whose end the
// server must not outlive.
[[noreturn]] void becomeServer(const ChildPlan& plan, int reports, pid_t parent);

// The pipe ends the keeper keeps.
struct KeeperEnds {
  int reports;   // write end: what its server child reports, and its own failure to fork it
  int lifeline;  // read end: end of file (or a byte) means kill the tree now
  int news;      // write end: the server's pid, later its wait status
};
// The keeper (keeper_posix.cpp): starts the server as its child and ends the server's whole
// tree when the server ends or the launcher lets go of the lifeline; then reports and exits.
[[noreturn]] void runKeeper(const ChildPlan& plan, const KeeperEnds& ends);
// How long the keeper, and the launcher in its place (server_end_posix.cpp), try to end what
// is left of the tree after the server's end: a process of another user's (a setuid program)
// takes no signal of ours, and the server's end must still be told.
inline constexpr std::chrono::milliseconds kLeftoverWait{1500};

// Reads exactly SIZE bytes, the whole of one message on a pipe; false at end of file or on
// an error.
inline bool readWholly(const Handle& from, void* bytes, std::size_t size) {
  ssize_t n;
  while ((n = ::read(fd(from), bytes, size)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(size);
}

// The whole of a file that is read in one go (a table of the kernel's, a small system file);
// nothing when it cannot be opened or read.
inline std::optional<std::string> readWhole(const char* path) {
  const Handle file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string text;
  char buffer[16384];
  ssize_t n;
  while ((n = ::read(fd(file), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  if (n < 0) return std::nullopt;
  return text;
}

// The uid's runtime folder under runtimeFolders, opened, when it may hold the locks and the
// launchers' records: a folder of ours that nobody else may write to (logind makes one for
// every signed-in user, mode 0700). Invalid when there is no such folder
// (instance_lock_posix.cpp).
Handle privateRuntimeFolder(std::string_view runtimeFolders);

}  // namespace platform
}  // namespace quenmark
