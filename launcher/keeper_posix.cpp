// The keeper: the server's parent, in a session of its own (on Linux the reaper of all the
// server starts). It ends the server's whole tree once the server ends or the launcher lets go
// of the lifeline, and then says how the server ended. Its report is read in
// server_end_posix.cpp.
#include <dirent.h>
#include <sys/select.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "posix_internal.h"
#include "process_tree.h"

namespace quenmark {
namespace platform {

namespace {

// Everything here runs in the keeper, a fork that may not allocate: async-signal-safe calls
// only.

// Closes every descriptor but those kept, given in ascending order.
void closeAllBut(std::initializer_list<int> keep, int maxFd) {
  int from = 0;
  bool ranges = true;
  const auto closeRange = [&](int first, int last) {  // inclusive; last < 0: to the end
#if defined(__linux__) && defined(SYS_close_range)
    if (ranges && first <= (last < 0 ? INT_MAX : last) &&
        ::syscall(SYS_close_range, unsigned(first), last < 0 ? ~0u : unsigned(last), 0u) == 0) {
      return;
    }
    ranges = false;
#endif
    for (int f = first; f <= (last < 0 ? maxFd - 1 : last); ++f) ::close(f);
  };
  for (int k : keep) {
    if (k > from) closeRange(from, k - 1);
    from = k + 1;
  }
  closeRange(from, -1);
}

// Writes the few bytes of a message on a pipe in one call: true when all of them went.
bool writeWhole(int to, const void* bytes, std::size_t size) {
  ssize_t n;
  while ((n = ::write(to, bytes, size)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(size);
}

// Every signal but SIGCHLD: the mask the keeper's sleeps let SIGCHLD through with.
sigset_t allButChild() {
  sigset_t set;
  sigfillset(&set);
  sigdelset(&set, SIGCHLD);
  return set;
}

// Sleeps until the descriptor is readable or a signal that MASK lets through arrives.
int pollOrSignal(int descriptor, const sigset_t& mask) {
#if defined(__linux__)
  pollfd p{descriptor, POLLIN, 0};
  return ::ppoll(&p, 1, nullptr, &mask);
#else
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(descriptor, &readable);
  return ::pselect(descriptor + 1, &readable, nullptr, nullptr, nullptr, &mask);
#endif
}

timespec monotonicIn(std::chrono::milliseconds from) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ns = now.tv_nsec + (from.count() % 1000) * 1000000LL;
  return {now.tv_sec + time_t(from.count() / 1000) + time_t(ns / 1000000000),
          long(ns % 1000000000)};
}

bool passed(const timespec& deadline) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

#if defined(__linux__)
// The decimal number at AT, which moves past its digits; 0 where there are none.
pid_t numberAt(const char*& at) {
  pid_t number = 0;
  for (; *at >= '0' && *at <= '9'; ++at) number = number * 10 + (*at - '0');
  return number;
}

// Calls EACH with every pid of a list of them ("12 345 6789 "), read from LIST as it comes.
template <typename Each>
void eachListed(int list, Each each) {
  char buffer[4096];
  long pid = 0;
  bool digits = false;
  ssize_t n;
  while ((n = ::read(list, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
        digits = true;
      } else {
        if (digits) each(pid_t(pid));
        pid = 0;
        digits = false;
      }
    }
  }
  if (digits) each(pid_t(pid));
}

// A process's parent, from its /proc stat line; 0 when that cannot be read.
pid_t parentOf(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return 0;
  char stat[512];
  const ssize_t length = ::read(file, stat, sizeof stat - 1);
  ::close(file);
  if (length <= 0) return 0;
  stat[length] = '\0';
  // "pid (name) state ppid ...": the name may hold anything, so from its last ')'.
  const char* close = std::strrchr(stat, ')');
  if (close == nullptr || close[1] == '\0' || close[2] == '\0' || close[3] == '\0') return 0;
  const char* parent = close + 4;
  return numberAt(parent);
}
#endif

// Calls EACH with every child of the calling process, as the kernel lists them, else as
// /proc's parent ids show them.
template <typename Each>
void eachChild(Each each) {
#if defined(__linux__)
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/children", int(::getpid()));
  if (const int list = ::open(path, O_RDONLY | O_CLOEXEC); list >= 0) {
    eachListed(list, each);
    ::close(list);
    return;
  }
  // A kernel without the children list: every process whose parent we are.
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  char entries[8192];
  ssize_t got;
  while ((got = ::getdents64(proc, entries, sizeof entries)) > 0) {
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      const pid_t pid = numberAt(name);
      if (*name != '\0' || pid == 0) continue;  // not a process's folder
      if (parentOf(pid) == ::getpid()) each(pid);
    }
  }
  ::close(proc);
#else
  (void)each;
#endif
}

// The keeper's own footing: a session of its own, so that no signal for the launcher's
// terminal or process group reaches it (Ctrl+\, a SIGKILL to the group); on Linux the reaper
// of whatever the server starts; nothing of the launcher's open but what the server needs and
// the pipes; and only SIGKILL to end it.
void standApart(const ChildPlan& plan, const KeeperEnds& ends) {
  ::setsid();
#if defined(__linux__)
  // Whatever the server starts, even in a session of its own, becomes our child once its
  // parent is gone: nothing of the tree can get away.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  // Not the instance lock, nor the launcher's end of the lifeline.
  int keep[] = {plan.input, plan.output, ends.reports, ends.lifeline, ends.news};
  std::sort(std::begin(keep), std::end(keep));
  closeAllBut({keep[0], keep[1], keep[2], keep[3], keep[4]}, plan.maxFd);
  // SIGCHLD gets an action that does nothing, so that it can interrupt the sleeps (ignored,
  // it would reap the children itself).
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction onChild {};
  onChild.sa_handler = [](int) {};
  onChild.sa_flags = SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &onChild, nullptr);
}

// Sleeps until the server has ended or the launcher lets go of the lifeline; the orphans of
// the tree that end meanwhile are reaped as they go. Without TOLD (the launcher could not
// learn the server's pid) nothing is supervised, and it returns at once.
void awaitServerOrLetGo(pid_t server, bool told, int lifeline) {
  const sigset_t onlyChild = allButChild();
  for (;;) {
    siginfo_t info{};
    const int looked = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    if (looked < 0 && errno == EINTR) continue;  // the child that ended may be the server
    if (looked == 0 && info.si_pid != 0) {
      if (info.si_pid == server) return;
      // An orphan of the tree that ended while the server runs: reaped now, not left a zombie.
      reap(info.si_pid);
      continue;
    }
    if (!told || pollOrSignal(lifeline, onlyChild) > 0) return;
  }
}

// Ends the tree: the group while the unreaped server still holds its id, then the server;
// then every process that came to us, until none is left (their own children come to us as
// they go) or the leftover wait has passed. The server's wait status.
int endTree(pid_t server) {
  ::kill(-server, SIGKILL);
  ::kill(server, SIGKILL);
  const int status = reap(server).value_or(0);
  const sigset_t onlyChild = allButChild();
  const timespec deadline = monotonicIn(kLeftoverWait);
  const timespec pause{0, 20000000};
  for (;;) {
    const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped > 0 || (reaped < 0 && errno == EINTR)) continue;
    if (reaped < 0 || passed(deadline)) break;  // none left, or none that we may end
    eachChild([](pid_t child) { ::kill(child, SIGKILL); });
    ::ppoll(nullptr, 0, &pause, &onlyChild);  // until a child ends, or a while
  }
  return status;
}

}  // namespace

void runKeeper(const ChildPlan& plan, const KeeperEnds& ends) {
  standApart(plan, ends);
  const pid_t self = ::getpid();
  const pid_t server = ::fork();
  if (server == 0) becomeServer(plan, ends.reports, self);
  if (server < 0) reportAndExit(ends.reports, ChildFailure::process, errno);
  ::setpgid(server, server);  // also from here, so the group exists whichever side runs first
  ::close(ends.reports);
  // A launcher that cannot learn the server's pid cannot supervise it: no server then.
  const bool told = writeWhole(ends.news, &server, sizeof server);
  awaitServerOrLetGo(server, told, ends.lifeline);
  const int status = endTree(server);
  // Only after the pid: the launcher takes the first message for it. Then what could not be
  // ended, one pid each, if anything.
  if (told && writeWhole(ends.news, &status, sizeof status)) {
    eachChild([&](pid_t child) { writeWhole(ends.news, &child, sizeof child); });
  }
  ::_exit(0);
}

}  // namespace platform
}  // namespace quenmark
