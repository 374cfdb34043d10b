// The POSIX bodies of the platform seam for stop requests: the signals held from the start,
// a signalfd that shows a pending one to every thread that looks (Linux), sigwait elsewhere.
#include <pthread.h>

#if defined(__linux__)
#include <sys/signalfd.h>
#endif

#include "posix_internal.h"

namespace quenmark {
namespace platform {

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
}  // namespace quenmark
