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

// A hang-up is the end of the session here: a request like any other.
void endAtSessionEnd(const StopRequests&, const Process&) {}
void serverEndLogged(const StopRequests&) {}

}  // namespace platform
}  // namespace quenmark
