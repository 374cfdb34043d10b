// The POSIX bodies of the platform seam for stop requests: the signals held from the start,
// a signalfd that shows a pending one to every thread that looks (Linux), sigwait elsewhere.
#include <pthread.h>

#include <thread>

#if defined(__linux__)
#include <sys/signalfd.h>
#endif

#include "posix_internal.h"
#include "stop_requests.h"

namespace quenmark {
namespace platform {

StopRequests holdStopRequests() {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  StopRequests requests;
#if defined(__linux__)
  // A blocked signal that is pending is exactly a queue with room for one; a signalfd that
  // nobody reads shows it to every thread that looks, for as long as the launcher runs.
  requests.queue = Handle(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
#endif
  return requests;
}

bool awaitStopRequest(const StopRequests& requests,
                      std::optional<std::chrono::milliseconds> timeout) {
  const Clock::time_point deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  if (requests.queue.valid()) {
    for (;;) {
      pollfd p{fd(requests.queue), POLLIN, 0};
      const int r = ::poll(&p, 1, timeout ? remainingMs(deadline) : -1);
      if (r > 0) return true;
      if (r == 0 && remainingMs(deadline) == 0) return false;
      if (r < 0 && errno != EINTR) break;  // the signals themselves still tell
    }
  }
  if (!timeout) {
    // Taking the signal empties the queue: put it back, so a failure dialog still sees it.
    const sigset_t set = stopSignals();
    int received = 0;
    while (::sigwait(&set, &received) != 0) {
    }
    ::kill(::getpid(), received);
    return true;
  }
  // Nothing here sleeps on pending signals with a timeout and leaves them pending: look every
  // 20 ms, only while a launcher waits for another one's server.
  for (;;) {
    if (stopRequestPending()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<StopAsker> whoAsked(const StopRequests& requests) {
  int number = 0;
  pid_t sender = 0;
  bool sent = false;    // by a process (kill, sigqueue), not by the terminal or the kernel
  bool marked = false;  // queued by `--stop`, with its mark
#if defined(__linux__)
  if (requests.queue.valid()) {
    signalfd_siginfo info{};
    ssize_t n;
    while ((n = ::read(fd(requests.queue), &info, sizeof info)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof info)) {
      number = static_cast<int>(info.ssi_signo);
      sender = static_cast<pid_t>(info.ssi_pid);
      sent = info.ssi_code == SI_USER || info.ssi_code == SI_QUEUE || info.ssi_code == SI_TKILL;
      marked = info.ssi_code == SI_QUEUE && info.ssi_int == kStopMark;
    }
  }
  if (number == 0) {
    const sigset_t set = stopSignals();
    siginfo_t info{};
    const timespec now{};
    if (::sigtimedwait(&set, &info, &now) > 0) {
      number = info.si_signo;
      sender = info.si_pid;
      sent = info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL;
      marked = info.si_code == SI_QUEUE && info.si_value.sival_int == kStopMark;
    }
  }
#else
  if (stopRequestPending()) {
    const sigset_t set = stopSignals();
    while (::sigwait(&set, &number) != 0) {
    }
  }
#endif
  if (number == 0) return std::nullopt;
  // Back, for every other wait; from ourselves now, hence the asking only once.
  ::kill(::getpid(), number);
  StopAsker asker{signalName(static_cast<std::uint32_t>(number)), 0, {}};
  if (sent && sender > 0) {
    asker.sender = sender;
    asker.byStopArgument = marked;
    if (marked) return asker;  // its name is known: the line says --stop
#if defined(__linux__)
    const std::string comm = "/proc/" + std::to_string(sender) + "/comm";
    if (std::optional<std::string> name = readWhole(comm.c_str())) {
      while (!name->empty() && name->back() == '\n') name->pop_back();
      asker.program = *name;
    }
#endif
  }
  return asker;
}

// A hang-up is the end of the session here: a request like any other.
void endAtSessionEnd(const StopRequests&, const Process&) {}
void serverEndLogged(const StopRequests&) {}

}  // namespace platform
}  // namespace quenmark
