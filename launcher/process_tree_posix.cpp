// The POSIX bodies of the platform seam for the server process: its start under a keeper
// (the server's parent, in a session of its own; on Linux the reaper of all the server
// starts), with its own process group, a parent-death signal and only the three standard
// descriptors; kill and wait without reaping, and how the server ended.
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

// Closes every descriptor but those kept, given in ascending order. Runs in a fork that may
// not allocate: async-signal-safe calls only.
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

// What the child tells the launcher when it cannot become the server.
struct ChildFailure {
  enum Step : int { handles, workingDir, program, process } step;
  int error;
};

[[noreturn]] void reportAndExit(int pipeFd, ChildFailure::Step step, int error) {
  const ChildFailure failure{step, error};
  while (::write(pipeFd, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Everything the children need, made before the fork: after it, they may only make
// async-signal-safe calls.
struct ChildPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* workingDir;
  int input;     // the null device
  int output;    // the log, or the null device
  int reportTo;  // the write end of the failure pipe, closed on exec
  int maxFd;
};

// The child's side: becomes the server, or reports the step that failed and exits. PARENT is
// the process that forked it, the one whose end the server must not outlive.
[[noreturn]] void becomeServer(const ChildPlan& plan, pid_t parent) {
  // The server leads a process group of its own, so one kill takes its children too.
  ::setpgid(0, 0);
#if defined(__linux__)
  // Killed with its parent, even when the parent itself is killed outright; the parent may
  // have died before this line took effect, hence the check after it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
#else
  (void)parent;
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

// Writes the few bytes of a message on a pipe in one call: true when all of them went.
bool writeWhole(int to, const void* bytes, std::size_t size) {
  ssize_t n;
  while ((n = ::write(to, bytes, size)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(size);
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

// Calls EACH with every child of the calling process, as the kernel lists them, else as
// /proc's parent ids show them. Runs in the keeper, a fork that may not allocate.
template <typename Each>
void eachChild(Each each) {
#if defined(__linux__)
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/children", int(::getpid()));
  const int list = ::open(path, O_RDONLY | O_CLOEXEC);
  if (list >= 0) {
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
      pid_t pid = 0;
      const char* name = entry->d_name;
      for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
      if (*name != '\0' || pid == 0) continue;
      char statPath[64];
      std::snprintf(statPath, sizeof statPath, "/proc/%d/stat", int(pid));
      const int statFile = ::open(statPath, O_RDONLY | O_CLOEXEC);
      if (statFile < 0) continue;
      char stat[512];
      const ssize_t len = ::read(statFile, stat, sizeof stat - 1);
      ::close(statFile);
      if (len <= 0) continue;
      stat[len] = '\0';
      // "pid (name) state ppid ...": the name may hold anything, so from its last ')'.
      const char* close = std::strrchr(stat, ')');
      if (close == nullptr || close[1] == '\0' || close[2] == '\0') continue;
      pid_t parent = 0;
      for (const char* c = close + 4; *c >= '0' && *c <= '9'; ++c)
        parent = parent * 10 + (*c - '0');
      if (parent == ::getpid()) each(pid);
    }
  }
  ::close(proc);
#else
  (void)each;
#endif
}

// How long the keeper, and the launcher in its place, try to end what is left of the tree
// after the server's end: a process of another user's (a setuid program) takes no signal of
// ours, and the server's end must still be told.
constexpr std::chrono::milliseconds kLeftoverWait{1500};
// How long the launcher waits for the keeper after the server's end before it takes the
// keeper for stopped or hung: the keeper's own wait and a loaded machine's delay.
constexpr std::chrono::milliseconds kKeeperGrace{3000};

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

struct KeeperEnds {
  int lifeline;  // read end: end of file (or a byte) means kill the tree now
  int news;      // write end: the server's pid, later its wait status
};

// The keeper: the server's parent, in a session of its own, so that no signal for the
// launcher's terminal or process group reaches it (Ctrl+\, a SIGKILL to the group). It ends
// when the server's tree has: once the server ends, or once the launcher lets go of the
// lifeline (a stop, or the launcher's own end, however it came), it kills everything the
// server started, tells the launcher how the server ended, and exits.
[[noreturn]] void runKeeper(const ChildPlan& plan, const KeeperEnds& ends) {
  ::setsid();
#if defined(__linux__)
  // Whatever the server starts, even in a session of its own, becomes our child once its
  // parent is gone: nothing of the tree can get away.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  // Nothing of the launcher's stays open here but what the server needs and the two pipes:
  // not the instance lock, nor the launcher's end of the lifeline.
  int keep[] = {plan.input, plan.output, plan.reportTo, ends.lifeline, ends.news};
  std::sort(std::begin(keep), std::end(keep));
  closeAllBut({keep[0], keep[1], keep[2], keep[3], keep[4]}, plan.maxFd);
  // Only SIGKILL ends the keeper. SIGCHLD gets an action that does nothing, so that it can
  // interrupt the sleep below (ignored, it would reap the children itself).
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction onChild {};
  onChild.sa_handler = [](int) {};
  onChild.sa_flags = SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &onChild, nullptr);

  const pid_t self = ::getpid();
  const pid_t server = ::fork();
  if (server == 0) becomeServer(plan, self);
  if (server < 0) reportAndExit(plan.reportTo, ChildFailure::process, errno);
  ::setpgid(server, server);  // also from here, so the group exists whichever side runs first
  ::close(plan.reportTo);
  // A launcher that cannot learn the server's pid cannot supervise it: no server then.
  const bool told = writeWhole(ends.news, &server, sizeof server);

  sigset_t onlyChild = all;
  sigdelset(&onlyChild, SIGCHLD);
  for (;;) {
    siginfo_t info{};
    const int looked = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    if (looked < 0 && errno == EINTR) continue;  // the child that ended may be the server
    if (looked == 0 && info.si_pid != 0) {
      if (info.si_pid == server) break;
      // An orphan of the tree that ended while the server runs: reaped now, not left a zombie.
      while (::waitpid(info.si_pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      continue;
    }
    if (!told || pollOrSignal(ends.lifeline, onlyChild) > 0) break;
  }
  // The group while the unreaped server still holds its id, then the server; then every
  // process that came to us, until none is left (their own children come to us as they go).
  ::kill(-server, SIGKILL);
  ::kill(server, SIGKILL);
  int status = 0;
  while (::waitpid(server, &status, 0) < 0 && errno == EINTR) {
  }
  const timespec deadline = monotonicIn(kLeftoverWait);
  const timespec pause{0, 20000000};
  for (;;) {
    const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped > 0 || (reaped < 0 && errno == EINTR)) continue;
    if (reaped < 0 || passed(deadline)) break;  // none left, or none that we may end
    eachChild([](pid_t child) { ::kill(child, SIGKILL); });
    ::ppoll(nullptr, 0, &pause, &onlyChild);  // until a child ends, or a while
  }
  // Only after the pid: the launcher takes the first message for it. Then what could not be
  // ended, one pid each, if anything.
  if (told && writeWhole(ends.news, &status, sizeof status)) {
    eachChild([&](pid_t child) { writeWhole(ends.news, &child, sizeof child); });
  }
  ::_exit(0);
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

// Reads exactly SIZE bytes; false at end of file or on an error.
bool readWholly(const Handle& from, void* bytes, std::size_t size) {
  ssize_t n;
  while ((n = ::read(fd(from), bytes, size)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(size);
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<Spawned> spawnServer(const ServerLaunch& launch) {
  // The text names what could not be started, as the system's own texts do on Windows.
  const auto failed = [&](const std::string& what, int error) -> Result<Spawned> {
    return errnoError(error, what);
  };
  const auto failedAt = [&](const ChildFailure& failure) {
    return failed(failure.step == ChildFailure::workingDir ? launch.workingDir : launch.program,
                  failure.error);
  };
  std::vector<std::string> argv{launch.program};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  const Handle devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) return failed(launch.program, errno);
  int reports[2], news[2], lifeline[2];
  if (!closeOnExecPipe(reports)) return failed(launch.program, errno);
  Handle reportRead(reports[0]), reportWrite(reports[1]);
  if (!closeOnExecPipe(news)) return failed(launch.program, errno);
  Handle newsRead(news[0]), newsWrite(news[1]);
  if (!closeOnExecPipe(lifeline)) return failed(launch.program, errno);
  Handle lifelineRead(lifeline[0]), lifelineWrite(lifeline[1]);
  const ChildPlan plan{
      pointers(argv),
      pointers(launch.env),
      launch.workingDir.c_str(),
      fd(devNull),
      launch.output != nullptr && launch.output->valid() ? fd(*launch.output) : fd(devNull),
      reports[1],
      descriptorBound(),
  };

  std::string whyUnguarded;
#if defined(__linux__)
  // Should the keeper be lost (killed outright, by the OOM killer or a killall), what it
  // reaped comes to us, the server's zombie with its group's id among it: its place can be
  // taken. What else comes to us (what the browser program leaves behind) is never ended.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  const pid_t keeper = ::fork();
  if (keeper == 0) runKeeper(plan, {lifeline[0], news[1]});
  const int keeperError = errno;
  lifelineRead = Handle();
  newsWrite = Handle();
  if (keeper > 0) {
    reportWrite = Handle();
    pid_t server = 0;
    const bool started = readWholly(newsRead, &server, sizeof server);
    const std::optional<ChildFailure> failure = awaitExec(reportRead);
    if (started && !failure) {
      Process process;
      process.pid = server;
      process.keeper = keeper;
      // A pidfd names this process and no other, even if another one later gets its id.
      if (const int pidfd = pidfdOpen(keeper); pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        process.handle = Handle(pidfd);
      }
      process.guard = std::move(lifelineWrite);
      process.news = std::move(newsRead);
      for (const std::string& entry : launch.env) {
        bool ours = false;
        for (char** e = environ; *e != nullptr && !ours; ++e) ours = entry == *e;
        if (!ours) process.marks.push_back(entry);
      }
      // The keeper reaps the server only once it has ended: until then its id is the server's.
      if (const int pidfd = pidfdOpen(server); pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        process.own = Handle(pidfd);
      }
      return Spawned{std::move(process), {}};
    }
    // Let go of the lifeline first: a keeper whose news we could not read still runs a server.
    lifelineWrite = Handle();
    reap(keeper);
    if (failure && failure->step != ChildFailure::process) return failedAt(*failure);
    // The keeper could not start the server (a process limit): start it ourselves below.
    whyUnguarded =
        "no keeper for its tree: " +
        (failure ? std::string(std::strerror(failure->error)) : std::string("it ended at once"));
    if (!closeOnExecPipe(reports)) return failed(launch.program, errno);
    reportRead = Handle(reports[0]);
    reportWrite = Handle(reports[1]);
  } else {
    whyUnguarded = std::string("no keeper for its tree: ") + std::strerror(keeperError);
  }

  // Without a keeper the server is our own child. Its parent-death signal still ends it with
  // us, but nothing reaches what it started once we are killed outright.
  ChildPlan direct = plan;
  direct.reportTo = fd(reportWrite);
  const pid_t self = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) becomeServer(direct, self);
  const int forkError = errno;
  reportWrite = Handle();
  if (pid < 0) return failed(launch.program, forkError);
  ::setpgid(pid, pid);  // also from here, so the group exists whichever side runs first
  if (const std::optional<ChildFailure> failure = awaitExec(reportRead)) {
    reap(pid);
    return failedAt(*failure);
  }
  Process process;
  process.pid = pid;
  if (const int pidfd = pidfdOpen(pid); pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    process.handle = Handle(pidfd);
  }
  return Spawned{std::move(process), std::move(whyUnguarded)};
}

void kill(const Process& process) {
  if (process.keeper != 0) {
    // The keeper kills the whole tree once the lifeline moves, as it would at our end.
    const char stop = 0;
    while (::write(fd(process.guard), &stop, 1) < 0 && errno == EINTR) {
    }
    // The server itself goes at once, even when its keeper is stopped or hung. Its group is
    // the keeper's to kill, or ours once we have taken the keeper's place (howEnded): only the
    // server's parent knows that the group's id is still the server's.
    if (process.own.valid()) pidfdSendSignal(fd(process.own), SIGKILL);
    return;
  }
  // The group first: the server and whatever it started. The group's id cannot be reused
  // while the unreaped server holds it.
  ::kill(-process.pid, SIGKILL);
  if (process.handle.valid() && pidfdSendSignal(fd(process.handle), SIGKILL) == 0) return;
  ::kill(process.pid, SIGKILL);
}

namespace {

// The keeper's end, which comes after the server's whole tree. Once the server has ended the
// keeper gets kKeeperGrace, whatever the caller's timeout, and is then killed: a stopped or
// hung keeper must not keep the run, and the server's zombie, from ending.
Waited awaitKeeper(const Process& process, Clock::time_point deadline,
                   const StopRequests* requests) {
  const int keeper = process.handle.valid() ? fd(process.handle) : -1;
  const int server = process.own.valid() ? fd(process.own) : -1;
  const int queue = requests != nullptr && requests->queue.valid() ? fd(requests->queue) : -1;
  const bool sleepsOnce = keeper >= 0 && server >= 0 && (requests == nullptr || queue >= 0);
  std::optional<Clock::time_point> grace;  // set once the server has ended
  for (;;) {
    if (endedNoReap(process.keeper, false)) return Waited::ended;
    if (!grace && server >= 0) {
      pollfd p{server, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) grace = Clock::now() + kKeeperGrace;
    }
    if (grace && Clock::now() >= *grace) {
      // Our own child, not reaped: its id is still its own.
      ::kill(process.keeper, SIGKILL);
      endedNoReap(process.keeper, true);
      return Waited::ended;
    }
    if (!grace) {
      if (requests != nullptr && stopRequestPending()) return Waited::requested;
      if (Clock::now() >= deadline) return Waited::timedOut;
    }
    pollfd p[3] = {
        {keeper, POLLIN, 0}, {grace ? -1 : server, POLLIN, 0}, {grace ? -1 : queue, POLLIN, 0}};
    const int ms = remainingMs(grace ? *grace : deadline);
    if (::poll(p, 3, sleepsOnce ? ms : std::min(ms, 10)) < 0 && errno != EINTR) {
      ::poll(nullptr, 0, 10);
    }
  }
}

Waited await(const Process& process, std::optional<std::chrono::milliseconds> timeout,
             const StopRequests* requests) {
  const Clock::time_point deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  if (process.keeper != 0) return awaitKeeper(process, deadline, requests);
  const Waited waited =
      awaitChild(process.pid, process.handle.valid() ? fd(process.handle) : -1, requests, deadline);
  // Without a keeper nothing else ends what the server started: its group goes with it, while
  // its zombie, which nothing reaps before the launcher's end, still holds the group's id.
  if (waited == Waited::ended) ::kill(-process.pid, SIGKILL);
  return waited;
}

}  // namespace

bool waitEnded(const Process& process, std::optional<std::chrono::milliseconds> timeout) {
  return await(process, timeout, nullptr) == Waited::ended;
}

Waited waitEndedOrStopRequest(const Process& process,
                              std::optional<std::chrono::milliseconds> timeout,
                              const StopRequests& requests) {
  return await(process, timeout, &requests);
}

namespace {

std::optional<Ending> endingOf(int status) {
  if (WIFEXITED(status)) return Ending{false, std::uint32_t(WEXITSTATUS(status))};
  if (WIFSIGNALED(status)) return Ending{true, std::uint32_t(WTERMSIG(status))};
  return std::nullopt;
}

// A process that could not be ended: its program and its user, as /proc tells them.
Leftover describe(pid_t pid) {
  Leftover left;
  left.pid = pid;
  const std::string folder = "/proc/" + std::to_string(pid);
  if (std::optional<std::string> comm = readWhole((folder + "/comm").c_str())) {
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    left.program = *comm;
  }
  // "Uid:\treal\teffective\t...": the user it acts as is the effective one.
  if (const std::optional<std::string> status = readWhole((folder + "/status").c_str())) {
    const std::size_t at = status->find("\nUid:");
    if (at != std::string::npos) {
      unsigned real = 0, effective = 0;
      if (std::sscanf(status->c_str() + at + 5, "%u %u", &real, &effective) == 2) {
        const std::optional<std::string> database = readWhole("/etc/passwd");
        const std::string name = database ? passwdName(*database, effective) : std::string();
        left.user = name.empty() ? "uid " + std::to_string(effective) : name;
      }
    }
  }
  return left;
}

// The process group and session of a child of ours (whose id no other process can have
// until we reap it); nothing when /proc cannot say.
std::optional<std::pair<pid_t, pid_t>> groupAndSession(pid_t pid) {
  const std::optional<std::string> stat =
      readWhole(("/proc/" + std::to_string(pid) + "/stat").c_str());
  if (!stat) return std::nullopt;
  // "pid (name) state ppid pgrp session ...": the name may hold anything.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  int parent = 0, group = 0, session = 0;
  if (std::sscanf(stat->c_str() + close + 1, " %c %d %d %d", &state, &parent, &group, &session) !=
      4) {
    return std::nullopt;
  }
  return std::pair<pid_t, pid_t>{group, session};
}

// Every child of ours, of every thread of ours: an orphan comes to whichever one the kernel
// picks.
std::vector<pid_t> ourChildren() {
  std::vector<pid_t> children;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return children;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
    if (const std::optional<std::string> list = readWhole(path.c_str())) {
      const char* at = list->c_str();
      for (int pid = 0, used = 0; std::sscanf(at, "%d%n", &pid, &used) == 1; at += used) {
        children.push_back(pid);
      }
    }
  }
  ::closedir(tasks);
  return children;
}

// Whether the process's environment holds every one of the marks; false when there are none
// or the environment cannot be read (another user's, a setuid program's).
bool carries(pid_t pid, const std::vector<std::string>& marks) {
  if (marks.empty()) return false;
  const std::optional<std::string> environment =
      readWhole(("/proc/" + std::to_string(pid) + "/environ").c_str());
  if (!environment) return false;
  return std::all_of(marks.begin(), marks.end(), [&](const std::string& mark) {
    const std::string entry = std::string(1, '\0') + mark + '\0';
    return ('\0' + *environment).find(entry) != std::string::npos;
  });
}

// The keeper ended without its report. What it had reaped came to us (spawnServer made us a
// subreaper for this): the server, if the keeper had not reaped it yet, and the orphans of the
// tree. The server's group is killed only while the server is our child, whose zombie then
// holds the group's id; the rest only as far as it is the tree's: in the server's group, in
// the keeper's session (whose id stays the keeper's while any member lives), or carrying the
// server's own environment (a daemon in a session of its own). The user's own programs that
// came to us (a browser the opener left) are none of these, and are never touched; nor is a
// program of the tree that left all three (one that cleared its environment).
void takeKeepersPlace(const Process& process, ServerEnd& end) {
  const pid_t server = process.pid;
  siginfo_t info{};
  const bool ours = ::waitid(P_PID, id_t(server), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  if (ours) {
    ::kill(-server, SIGKILL);
    ::kill(server, SIGKILL);
  }
  const auto tree = [&](pid_t pid) {
    if (pid == server || pid == process.keeper) return false;
    const auto ids = groupAndSession(pid);
    return (ids && (ids->first == server || ids->second == process.keeper)) ||
           carries(pid, process.marks);
  };
  const Clock::time_point deadline = Clock::now() + kLeftoverWait;
  for (;;) {
    bool left = false;
    for (const pid_t child : ourChildren()) {
      if (!tree(child)) continue;
      if (endedNoReap(child, false)) {
        reap(child);
      } else {
        ::kill(child, SIGKILL);
        left = true;
      }
    }
    if (!left || Clock::now() >= deadline) break;
    ::poll(nullptr, 0, 10);
  }
  for (const pid_t child : ourChildren()) {
    if (tree(child) && !endedNoReap(child, false)) end.leftovers.push_back(describe(child));
  }
  if (!ours) return;  // reaped by the keeper: how it ended went with the keeper
  siginfo_t ended{};
  while (::waitid(P_PID, id_t(server), &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  if (ended.si_pid == server) {
    end.ending = ended.si_code == CLD_EXITED ? Ending{false, std::uint32_t(ended.si_status)}
                                             : Ending{true, std::uint32_t(ended.si_status)};
  }
  reap(server);
}

}  // namespace

ServerEnd howEnded(const Process& process) {
  ServerEnd end;
  if (process.keeper != 0) {
    // The keeper's last word, written before it ended, and then what it could not end.
    int status = 0;
    if (!readWholly(process.news, &status, sizeof status)) {
      end.keeperLost = true;
      takeKeepersPlace(process, end);
      return end;
    }
    end.ending = endingOf(status);
    // They came to us with the keeper's end; one that has ended since is reaped instead.
    for (pid_t left = 0; readWholly(process.news, &left, sizeof left);) {
      if (endedNoReap(left, false)) {
        reap(left);
      } else {
        end.leftovers.push_back(describe(left));
      }
    }
    return end;
  }
  siginfo_t info{};
  if (::waitid(P_PID, id_t(process.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != process.pid) {
    return end;
  }
  if (info.si_code == CLD_EXITED) {
    end.ending = Ending{false, std::uint32_t(info.si_status)};
  } else {
    end.ending = Ending{true, std::uint32_t(info.si_status)};
  }
  return end;
}

std::string signalName(std::uint32_t number) {
  static constexpr struct {
    int number;
    const char* name;
  } kNames[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"}, {SIGSYS, "SIGSYS"},
  };
  for (const auto& n : kNames) {
    if (std::uint32_t(n.number) == number) return n.name;
  }
  return "signal " + std::to_string(number);
}

}  // namespace platform
}  // namespace quenmark
