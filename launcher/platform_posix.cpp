// The POSIX bodies of the platform seam (Linux first; macOS where the calls differ).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/file.h>
#endif

#include "launcher.h"
#include "platform.h"

extern char** environ;

namespace quenmark {
namespace platform {

const PathStyle kPathStyle = PathStyle::posix;
const bool kEnvIgnoresCase = false;
const std::string_view kRuntimeName = "node";
#if defined(__APPLE__)
const bool kMacos = true;
#else
const bool kMacos = false;
#endif

void closeNative(FileTag, std::intptr_t native) {
  ::close(static_cast<int>(native));
}
void closeNative(SocketTag, std::intptr_t native) {
  ::close(static_cast<int>(native));
}

namespace {

template <typename Kind>
int fd(const Owned<Kind>& h) {
  return static_cast<int>(h.native());
}

// Milliseconds left before the deadline, rounded up; 0 once it has passed.
int remainingMs(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Polls one descriptor until it is ready or the deadline passes.
bool pollUntil(int descriptor, short events, Clock::time_point deadline) {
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

void setCloexecNonblock(int descriptor) {
  ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}

sigset_t requestSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Spawn attributes that give a child the signal state of a fresh process, whatever we block.
struct CleanSignals {
  posix_spawnattr_t attr;
  CleanSignals() {
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~CleanSignals() { posix_spawnattr_destroy(&attr); }
  CleanSignals(const CleanSignals&) = delete;
  CleanSignals& operator=(const CleanSignals&) = delete;
};

// argv or envp for exec: pointers into the strings, null-terminated.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The first executable of that name in a PATH folder. Relative folders (including the empty
// one, which means the current folder) are skipped, so a program planted in whatever folder
// the launcher was started from is never run.
std::string findOnPath(std::string_view name) {
  const std::optional<std::string> path = env("PATH");
  const std::string folders = path ? *path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder[0] != '/') continue;
    const std::string candidate = joinPath({folder, name}, PathStyle::posix);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Whether a stop request is pending.
bool requestPending() {
  const sigset_t set = requestSignals();
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&set, sig) && sigismember(&pending, sig)) return true;
  }
  return false;
}

#if defined(__linux__) && defined(SYS_pidfd_open)
int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}
#else
int pidfdOpen(pid_t) {
  return -1;
}
int pidfdSendSignal(int, int) {
  return -1;
}
#endif

// Whether the process has ended, leaving it a zombie so that its id cannot be reused.
bool endedNoReap(pid_t pid, bool block) {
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

// What runAndWait gives when a stop request ended the wait.
constexpr int kStopped = -2;

// Runs a helper program and waits until it ends or a stop request comes, which ends it too.
// Its exit status, -1 when it could not run, or kStopped.
int runAndWait(const std::string& program, const std::vector<std::string>& args,
               const Requests& requests) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argvp = pointers(argv);
  CleanSignals signals;
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, &signals.attr, argvp.data(), environ) != 0) {
    return -1;
  }
  bool stopped = false;
  const Handle ends(pidfdOpen(pid));
  if (ends.valid() && requests.queue.valid()) {
    // One sleep until the program ends or a request comes; the request stays pending.
    for (;;) {
      pollfd p[2] = {{fd(ends), POLLIN, 0}, {fd(requests.queue), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      stopped = (p[1].revents & POLLIN) != 0;
      break;
    }
  } else {
    // Without descriptors to sleep on, look every 20 ms: only while a dialog is up.
    for (int status = 0;;) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (r < 0 && errno != EINTR) return -1;
      if ((stopped = requestPending())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (stopped) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (stopped) return kStopped;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<std::string> env(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

std::string homeDir() {
  return env("HOME").value_or("");
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string& path) {
  // Create each missing ancestor in turn, outermost first.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string prefix = path.substr(0, i);
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
        // A missing permission on an ancestor that exists is no failure of its own.
        if (errno != EACCES && errno != EPERM && errno != EROFS) return;
      }
    }
  }
}

std::string ownExecutable() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) return {};
  raw.resize(std::strlen(raw.c_str()));
#else
  const std::string raw = "/proc/self/exe";
#endif
  char* resolved = ::realpath(raw.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string path(resolved);
  std::free(resolved);
  return path;
}

std::string currentDir() {
  char* here = ::getcwd(nullptr, 0);
  if (here == nullptr) return {};
  std::string path(here);
  std::free(here);
  return path;
}

InstanceLock lockInstance(const std::string& dataFolder) {
  const std::string path = joinPath({dataFolder, "launcher.lock"}, PathStyle::posix);
  // Never through a link and never a device or pipe that someone put there; and only a file
  // of this user's, so another user cannot hold (or plant) the lock of a shared folder.
  Handle file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file.valid()) return {};
  struct stat st;
  if (::fstat(fd(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  // flock belongs to the open file, which the kernel closes however we end. Descriptors are
  // close-on-exec, and the watchdog (a fork that never executes) closes its copies.
  for (;;) {
    if (::flock(fd(file), LOCK_EX | LOCK_NB) == 0) return {LockState::taken, std::move(file)};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return {LockState::held, {}};
    return {};  // a file system without locks
  }
}

#if defined(__linux__)
namespace {

// The uids of one family's listening TCP sockets that take connections to 127.0.0.1 on the
// port, from the kernel's socket diagnostics. Only the table of listening sockets is walked:
// microseconds, where reading /proc/net/tcp walks every bucket of the connection table and
// costs about a millisecond even on an idle machine. Nothing when it cannot be asked.
std::optional<std::vector<unsigned>> diagnosedListenerUids(int family, int port) {
  const Handle s(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!s.valid()) return std::nullopt;
  const timeval limit{0, 200 * 1000};  // the kernel answers at once; never hang on it
  ::setsockopt(fd(s), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << 10;  // TCP_LISTEN
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd(s), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return std::nullopt;
  }
  std::vector<unsigned> uids;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t n = ::recv(fd(s), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return uids;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(socket->id.idiag_sport) != port) continue;
      const std::string_view address(reinterpret_cast<const char*>(socket->id.idiag_src),
                                     family == AF_INET ? 4 : 16);
      if (reachesLoopback(address)) uids.push_back(socket->idiag_uid);
    }
  }
}

}  // namespace
#endif

std::optional<std::vector<Listener>> loopbackListeners(int port) {
#if defined(__linux__)
  std::vector<Listener> listeners;
  const auto add = [&](const std::vector<unsigned>& uids) {
    for (unsigned uid : uids)
      listeners.push_back({"uid " + std::to_string(uid), uid == ::geteuid()});
  };
  if (const auto v4 = diagnosedListenerUids(AF_INET, port)) {
    add(*v4);
    if (const auto v6 = diagnosedListenerUids(AF_INET6, port)) add(*v6);  // none without IPv6
    return listeners;
  }
  // Where the diagnostics are not to be had, the kernel's tables as text, for this network
  // namespace: fixed paths nobody else controls.
  bool read = false;
  for (const auto& [path, ipv6] : {std::pair{"/proc/net/tcp", false}, {"/proc/net/tcp6", true}}) {
    const Handle table(::open(path, O_RDONLY | O_CLOEXEC));
    if (!table.valid()) continue;
    std::string text;
    char buffer[16384];
    ssize_t n;
    while ((n = ::read(fd(table), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    if (n < 0) continue;
    read = true;
    add(listenerUids(text, ipv6, port));
  }
  if (!read) return std::nullopt;
  return listeners;
#else
  (void)port;  // no table to tell a listener's owner by
  return std::nullopt;
#endif
}

Handle openAppend(const std::string& path) {
  const int f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  return f < 0 ? Handle() : Handle(f);
}

void writeOnce(const Handle& file, std::string_view bytes) {
  while (::write(fd(file), bytes.data(), bytes.size()) < 0 && errno == EINTR) {
  }
}

LocalTime localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return {local.tm_year + 1900,
          local.tm_mon + 1,
          local.tm_mday,
          local.tm_hour,
          local.tm_min,
          local.tm_sec,
          static_cast<int>(local.tm_gmtoff)};
}

Socket connectTcp(const std::string& address, int port, Clock::time_point deadline) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    return {};
  }
  Socket socket(::socket(family, SOCK_STREAM, 0));
  if (fd(socket) < 0) return {};
  setCloexecNonblock(fd(socket));
#if defined(SO_NOSIGPIPE)
  int on = 1;
  ::setsockopt(fd(socket), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  if (::connect(fd(socket), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return {};
    if (!pollUntil(fd(socket), POLLOUT, deadline)) return {};
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return {};
    }
  }
  return socket;
}

bool sendAll(const Socket& socket, std::string_view bytes, Clock::time_point deadline) {
#if defined(MSG_NOSIGNAL)
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;
#endif
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd(socket), bytes.data(), bytes.size(), kFlags);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!pollUntil(fd(socket), POLLOUT, deadline)) return false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

long receiveSome(const Socket& socket, char* buffer, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    if (!pollUntil(fd(socket), POLLIN, deadline)) return -1;
    const ssize_t n = ::recv(fd(socket), buffer, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  }
}

namespace {

// Marks every descriptor from 3 up close-on-exec. Runs between fork and exec, so only
// async-signal-safe calls; the bound is taken before the fork.
void closeOnExecFrom3(int maxFd) {
#if defined(__linux__) && defined(SYS_close_range)
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  for (int f = 3; f < maxFd; ++f) ::fcntl(f, F_SETFD, FD_CLOEXEC);
}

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
// own children, which no parent-death signal reaches, go with it.
// On failure, why there is none.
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

}  // namespace

Spawned spawnServer(const ServerLaunch& launch) {
  // Everything the child needs is prepared here: after fork it may only make
  // async-signal-safe calls.
  std::vector<std::string> argv{launch.program};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argvp = pointers(argv);
  std::vector<char*> envp = pointers(launch.env);
  // The text names what could not be started, as the system's own texts do on Windows.
  const auto failed = [&](const std::string& what, int error) {
    return Spawned{std::nullopt, what + ": " + std::strerror(error), {}};
  };
  const Handle devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) return failed(launch.program, errno);
  const int output =
      launch.output != nullptr && launch.output->valid() ? fd(*launch.output) : fd(devNull);
  int errors[2];
  if (!closeOnExecPipe(errors)) return failed(launch.program, errno);
  const Handle errorRead(errors[0]);
  const pid_t parent = ::getpid();
  // The bound for marking descriptors one by one where close_range is missing. A huge or
  // unlimited soft limit would make that loop, run between fork and exec, take seconds;
  // descriptors above 65536 are not ones a launcher is ever started with.
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  const int maxFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;
  sigset_t none;
  sigemptyset(&none);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The server leads a process group of its own, so one kill takes its children too.
    ::setpgid(0, 0);
#if defined(__linux__)
    // Killed with the launcher, even when the launcher itself is killed outright; the
    // launcher may have died before this line took effect, hence the check after it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
#endif
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Move the sources above 2 first, so no dup2 below overwrites one still to be read.
    const int in = ::fcntl(fd(devNull), F_DUPFD_CLOEXEC, 3);
    const int out = ::fcntl(output, F_DUPFD_CLOEXEC, 3);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
      reportAndExit(errors[1], ChildFailure::handles, errno);
    }
    if (::chdir(launch.workingDir.c_str()) != 0) {
      reportAndExit(errors[1], ChildFailure::workingDir, errno);
    }
    // Descriptors the launcher inherited without close-on-exec stay out of the server.
    closeOnExecFrom3(maxFd);
    ::execve(argvp[0], argvp.data(), envp.data());
    reportAndExit(errors[1], ChildFailure::program, errno);
  }
  ::close(errors[1]);
  if (pid < 0) return failed(launch.program, errno);
  ::setpgid(pid, pid);  // also from here, so the group exists whichever side runs first

  ChildFailure childFailure{};
  ssize_t n;
  while ((n = ::read(fd(errorRead), &childFailure, sizeof childFailure)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof childFailure)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failed(
        childFailure.step == ChildFailure::workingDir ? launch.workingDir : launch.program,
        childFailure.error);
  }

  Process process;
  process.pid = pid;
  // A pidfd names this process and no other, even if another one later gets its id.
  const int pidfd = pidfdOpen(pid);
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    process.handle = Handle(pidfd);
  }
  std::string unguarded;
  process.guard = startWatchdog(pid, maxFd, unguarded);
  return {std::move(process), {}, std::move(unguarded)};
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

Requests holdRequests() {
  const sigset_t set = requestSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Requests requests;
#if defined(__linux__)
  // A blocked signal that is pending is exactly a queue with room for one; a signalfd that
  // nobody reads shows it to every thread that looks, for as long as the launcher runs.
  requests.queue = Handle(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
#endif
  return requests;
}

void releaseRequests(Requests& requests) {
  requests.queue = Handle();
  const sigset_t set = requestSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void awaitRequest(const Requests& requests) {
  if (requests.queue.valid()) {
    pollfd p{fd(requests.queue), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  // Taking the signal empties the queue: put it back, so a failure dialog still sees it.
  const sigset_t set = requestSignals();
  int received = 0;
  while (::sigwait(&set, &received) != 0) {
  }
  ::kill(::getpid(), received);
}

}  // namespace platform

std::string openBrowser(std::string_view url) {
  const char* name = platform::kMacos ? "open" : "xdg-open";
  const std::string opener = platform::findOnPath(name);
  if (opener.empty()) return std::string("no ") + name + " on PATH";
  const std::string address(url);
  char* argv[] = {const_cast<char*>(opener.c_str()), const_cast<char*>(address.c_str()), nullptr};
  // One spawn, which returns once the opener runs: the launcher never waits for the browser.
  // Unlike fork it copies nothing of the launcher, which makes it the faster of the two.
  platform::CleanSignals signals;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, &signals.attr, argv, environ) != 0) return "";
  // The opener is reaped the moment it ends, so it is never left a zombie. The thread sleeps
  // until then; if the launcher ends first, whoever adopts the opener reaps it.
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the opener stays a zombie until the launcher ends, nothing worse.
  }
  return "";
}

void fail(std::string_view message, const platform::Requests& requests) {
  const std::string text(message);
  // Dialog programs need a display; without one the message goes to standard error.
  const bool display = platform::kMacos || platform::env("DISPLAY").value_or("") != "" ||
                       platform::env("WAYLAND_DISPLAY").value_or("") != "";
  // A program that could not be run at all passes the message on to the next; one that a stop
  // request ended does not (kStopped counts as shown).
  auto shown = [](int status) { return status != -1 && status != 127; };
  if (const std::string zenity = platform::findOnPath("zenity"); display && !zenity.empty()) {
    if (shown(platform::runAndWait(
            zenity, {"--error", "--no-markup", "--title=Quenmark", "--text=" + text}, requests))) {
      return;
    }
  }
  if (const std::string kdialog = platform::findOnPath("kdialog"); display && !kdialog.empty()) {
    if (shown(platform::runAndWait(kdialog, {"--title", "Quenmark", "--error", text}, requests)))
      return;
  }
  if (platform::kMacos) {
    if (const std::string osascript = platform::findOnPath("osascript"); !osascript.empty()) {
      // The message travels as an argument, never as script text.
      if (shown(platform::runAndWait(
              osascript,
              {"-e", "on run argv", "-e",
               "display dialog (item 1 of argv) with title \"Quenmark\" buttons "
               "{\"OK\"} default button 1 with icon stop",
               "-e", "end run", text},
              requests))) {
        return;
      }
    }
  }
  // The messages name the app themselves.
  const std::string line = text + "\n";
  while (::write(2, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace quenmark
