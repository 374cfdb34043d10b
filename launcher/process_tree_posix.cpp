// The POSIX bodies of the platform seam for the server process: its start under a keeper
// (keeper_posix.cpp), else as the launcher's own child, with its own process group, a
// parent-death signal and only the three standard descriptors; kill and wait without reaping,
// and how the server ended.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "posix_internal.h"
#include "process_tree.h"

namespace quenmark {
namespace platform {

Process::Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

void reportAndExit(int reports, ChildFailure::Step step, int error) {
  const ChildFailure failure{step, error};
  while (::write(reports, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

void becomeServer(const ChildPlan& plan, int reports, pid_t parent) {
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
    reportAndExit(reports, ChildFailure::handles, errno);
  }
  if (::chdir(plan.workingDir) != 0) reportAndExit(reports, ChildFailure::workingDir, errno);
  // Descriptors the launcher inherited without close-on-exec stay out of the server.
  closeOnExecFrom3(plan.maxFd);
  ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  reportAndExit(reports, ChildFailure::program, errno);
}

namespace {

struct Pipe {
  Handle read;
  Handle write;
};

// A pipe whose ends both close on exec. macOS has no pipe2, and no thread of ours can fork
// between the two calls there: pipes are made before the watcher starts.
Result<Pipe> closeOnExecPipe() {
  int ends[2];
#if defined(__linux__)
  if (::pipe2(ends, O_CLOEXEC) != 0) return errnoError(errno);
#else
  if (::pipe(ends) != 0) return errnoError(errno);
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
#endif
  return Pipe{Handle(ends[0]), Handle(ends[1])};
}

// Forks a child that runs BECOME, which never returns. In the parent the ends that are the
// child's alone are closed, whatever the fork gave. The child's pid, else the fork's error.
template <typename Become>
Result<pid_t> forkChild(Become become, std::initializer_list<Handle*> childsEnds) {
  const pid_t pid = ::fork();
  if (pid == 0) become();
  const int error = errno;
  for (Handle* end : childsEnds) *end = Handle();
  if (pid < 0) return errnoError(error);
  return pid;
}

// The parent's side: the child's report of a failed step, or nothing once exec has closed
// the pipe.
std::optional<ChildFailure> awaitExec(const Handle& reports) {
  ChildFailure failure{};
  if (!readWholly(reports, &failure, sizeof failure)) return std::nullopt;
  return failure;
}

// A failed start, naming what could not be started, as the system's own texts do on Windows.
Error startError(const ServerLaunch& launch, int error,
                 ChildFailure::Step step = ChildFailure::program) {
  return errnoError(error, step == ChildFailure::workingDir ? launch.workingDir : launch.program);
}

// A start under a keeper: the keeper's pid and the server's, or, where no keeper could start
// it, no keeper (0) and why.
struct KeeperStart {
  pid_t keeper = 0;
  pid_t server = 0;
  std::string whyNone;
};

// Starts the server under a keeper. An error when the server cannot be started at all: then
// no other start could do better.
Result<KeeperStart> startUnderKeeper(const ChildPlan& plan, const ServerLaunch& launch,
                                     Process::Tree& tree) {
  Result<Pipe> reports = closeOnExecPipe();
  if (!reports) return startError(launch, reports.error().code);
  Result<Pipe> news = closeOnExecPipe();
  if (!news) return startError(launch, news.error().code);
  Result<Pipe> lifeline = closeOnExecPipe();
  if (!lifeline) return startError(launch, lifeline.error().code);
#if defined(__linux__)
  // Should the keeper be lost (killed outright, by the OOM killer or a killall), what it
  // reaped comes to us, the server's zombie with its group's id among it: its place can be
  // taken. What else comes to us (what the browser program leaves behind) is never ended.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  const KeeperEnds ends{fd(reports->write), fd(lifeline->read), fd(news->write)};
  const Result<pid_t> keeper =
      forkChild([&] { runKeeper(plan, ends); }, {&lifeline->read, &news->write, &reports->write});
  if (!keeper) return KeeperStart{0, 0, keeper.error().text};
  pid_t server = 0;
  const bool told = readWholly(news->read, &server, sizeof server);
  const std::optional<ChildFailure> failure = awaitExec(reports->read);
  if (told && !failure) {
    tree.lifeline = std::move(lifeline->write);
    tree.news = std::move(news->read);
    return KeeperStart{*keeper, server, {}};
  }
  // Let go of the lifeline first: a keeper whose news we could not read still runs a server.
  lifeline->write = Handle();
  reap(*keeper);
  if (failure && failure->step != ChildFailure::process) {
    return startError(launch, failure->error, failure->step);
  }
  // The keeper could not start the server (a process limit).
  return KeeperStart{0, 0, failure ? std::strerror(failure->error) : "it ended at once"};
}

// Starts the server as our own child, where it has no keeper. Its parent-death signal still
// ends it with us, but nothing reaches what it started once we are killed outright.
Result<pid_t> startOwnChild(const ChildPlan& plan, const ServerLaunch& launch) {
  Result<Pipe> reports = closeOnExecPipe();
  if (!reports) return startError(launch, reports.error().code);
  const pid_t self = ::getpid();
  const Result<pid_t> pid =
      forkChild([&] { becomeServer(plan, fd(reports->write), self); }, {&reports->write});
  if (!pid) return startError(launch, pid.error().code);
  ::setpgid(*pid, *pid);  // also from here, so the group exists whichever side runs first
  if (const std::optional<ChildFailure> failure = awaitExec(reports->read)) {
    reap(*pid);
    return startError(launch, failure->error, failure->step);
  }
  return *pid;
}

// The entries of ENV that the launcher's own environment lacks.
std::vector<std::string> marksOf(const std::vector<std::string>& env) {
  std::vector<std::string> marks;
  for (const std::string& entry : env) {
    bool ours = false;
    for (char** e = environ; *e != nullptr && !ours; ++e) ours = entry == *e;
    if (!ours) marks.push_back(entry);
  }
  return marks;
}

}  // namespace

Result<Spawned> spawnServer(const ServerLaunch& launch) {
  std::vector<std::string> argv{launch.program};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  const Handle devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) return startError(launch, errno);
  const ChildPlan plan{
      pointers(argv),
      pointers(launch.env),
      launch.workingDir.c_str(),
      fd(devNull),
      launch.output != nullptr && launch.output->valid() ? fd(*launch.output) : fd(devNull),
      descriptorBound(),
  };
  auto tree = std::make_unique<Process::Tree>();
  const Result<KeeperStart> kept = startUnderKeeper(plan, launch, *tree);
  if (!kept) return kept.error();
  pid_t server = kept->server;
  std::string whyUnguarded;
  if (kept->keeper != 0) {
    tree->keeper = kept->keeper;
    tree->keeperPidfd = pidfdOpen(kept->keeper);
    tree->marks = marksOf(launch.env);
  } else {
    whyUnguarded = "no keeper for its tree: " + kept->whyNone;
    const Result<pid_t> child = startOwnChild(plan, launch);
    if (!child) return child.error();
    server = *child;
  }
  // A keeper reaps the server only once it has ended: until then its id is the server's.
  tree->serverPidfd = pidfdOpen(server);
  Process process;
  process.pid = server;
  process.tree = std::move(tree);
  return Spawned{std::move(process), std::move(whyUnguarded)};
}

Result<void> kill(const Process& process) {
  if (!process.tree) return Error{0, "no server was started"};
  const Process::Tree& tree = *process.tree;
  // ESRCH: it has ended already, and is reaped (by its keeper).
  const auto killed = [](int result) { return result == 0 || errno == ESRCH; };
  if (tree.keeper != 0) {
    // The keeper kills the whole tree once the lifeline moves, as it would at our end.
    const char stop = 0;
    ssize_t told;
    while ((told = ::write(fd(tree.lifeline), &stop, 1)) < 0 && errno == EINTR) {
    }
    const int toldError = errno;
    // The server itself goes at once, even when its keeper is stopped or hung. Its group is
    // the keeper's to kill, or ours once we have taken the keeper's place (howEnded): only the
    // server's parent knows that the group's id is still the server's.
    if (tree.serverPidfd.valid()) {
      if (killed(pidfdSendSignal(fd(tree.serverPidfd), SIGKILL))) return {};
      return errnoError(errno, "pidfd_send_signal");
    }
    if (told == 1) return {};
    return errnoError(toldError, "the keeper's lifeline");
  }
  // The group first: the server and whatever it started. The group's id cannot be reused
  // while the unreaped server holds it.
  ::kill(-process.pid, SIGKILL);
  if (tree.serverPidfd.valid() && pidfdSendSignal(fd(tree.serverPidfd), SIGKILL) == 0) return {};
  if (killed(::kill(process.pid, SIGKILL))) return {};
  return errnoError(errno, "kill");
}

namespace {

// How long the launcher waits for the keeper after the server's end before it takes the
// keeper for stopped or hung: the keeper's own wait and a loaded machine's delay.
constexpr std::chrono::milliseconds kKeeperGrace{3000};

// The keeper's end, which comes after the server's whole tree. Once the server has ended the
// keeper gets kKeeperGrace, whatever the caller's timeout, and is then killed: a stopped or
// hung keeper must not keep the run, and the server's zombie, from ending.
Waited awaitKeeper(const Process::Tree& tree, Clock::time_point deadline,
                   const StopRequests* requests) {
  const int keeper = tree.keeperPidfd.valid() ? fd(tree.keeperPidfd) : -1;
  const int server = tree.serverPidfd.valid() ? fd(tree.serverPidfd) : -1;
  const int queue = requests != nullptr && requests->queue.valid() ? fd(requests->queue) : -1;
  const bool sleepsOnce = keeper >= 0 && server >= 0 && (requests == nullptr || queue >= 0);
  std::optional<Clock::time_point> grace;  // set once the server has ended
  for (;;) {
    if (endedNoReap(tree.keeper, false)) return Waited::ended;
    if (!grace && server >= 0) {
      pollfd p{server, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) grace = Clock::now() + kKeeperGrace;
    }
    if (grace && Clock::now() >= *grace) {
      // Our own child, not reaped: its id is still its own.
      ::kill(tree.keeper, SIGKILL);
      endedNoReap(tree.keeper, true);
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
  if (!process.tree) return Waited::ended;  // nothing was started
  const Process::Tree& tree = *process.tree;
  const Clock::time_point deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  if (tree.keeper != 0) return awaitKeeper(tree, deadline, requests);
  const Waited waited = awaitChild(
      process.pid, tree.serverPidfd.valid() ? fd(tree.serverPidfd) : -1, requests, deadline);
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

}  // namespace platform
}  // namespace quenmark
