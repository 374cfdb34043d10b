// The launcher's own health check as a program of its own: `bench-probe` makes one
// quenmark::healthy() call and exits 0 when it was true; `bench-probe --times N` makes N calls
// and prints a table: how long each took inside the process, in microseconds, and whether it
// was healthy (1) or not (0), one call a line below the header. `bench-probe --owner N` times
// the part of a healthy answer's check that asks whose listener answered, N times: the
// microseconds and the verdict (ours, others, unknown). `bench-probe --steps` makes the
// already-running hand-off once, as the launcher's run makes it, and prints how long each of
// its steps took, in microseconds: a header line and one row. Each row wants a fresh process,
// since a library is loaded only the first time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "launcher.h"
#if defined(_WIN32)
#include "windows_internal.h"
#else
#include <sys/socket.h>
#include <unistd.h>

#include "posix_internal.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Steps {
  std::vector<const char*> names;
  std::vector<long long> us;
  Clock::time_point last = Clock::now();

  void done(const char* name) {
    const Clock::time_point now = Clock::now();
    names.push_back(name);
    us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - last).count());
    last = now;
  }
};

// The hand-off's steps in the run's order, the owner check split into its own: the table
// call's loading, each family's table, and the owner's process and user.
int handOffSteps() {
  using namespace quenmark;
  Steps steps;
  const std::string data = dataDir();
  steps.done("data");
  const platform::Handle log = openLog(data);
  steps.done("log");
  const bool answered = probe(kHealthUrl, kProbeLimit);
  steps.done("probe");
  std::vector<platform::Listener> listeners;
#if defined(_WIN32)
  const platform::GetExtendedTcpTableFn getTable = platform::listenerTableCall();
  steps.done("owner.load");
  std::vector<DWORD> pids;
  if (getTable != nullptr) {
    if (auto v4 = platform::loopbackListenerPids(getTable, AF_INET, kPort)) pids = *v4;
    steps.done("owner.v4");
    if (auto v6 = platform::loopbackListenerPids(getTable, AF_INET6, kPort)) {
      pids.insert(pids.end(), v6->begin(), v6->end());
    }
    steps.done("owner.v6");
  }
  for (DWORD pid : pids) listeners.push_back(platform::listenerOwner(pid));
  steps.done("owner.process");
#elif defined(__linux__)
  steps.done("owner.load");
  std::vector<unsigned> uids;
  if (auto v4 = platform::diagnosedListenerUids(AF_INET, kPort)) uids = *v4;
  steps.done("owner.v4");
  if (auto v6 = platform::diagnosedListenerUids(AF_INET6, kPort)) {
    uids.insert(uids.end(), v6->begin(), v6->end());
  }
  steps.done("owner.v6");
  for (unsigned uid : uids) listeners.push_back({"uid " + std::to_string(uid), uid == geteuid()});
  steps.done("owner.process");
#endif
  const Ownership owner = ownership(platform::ListenerTable{listeners, false});
  // As the run takes it: only another user's listener refuses the answer.
  const bool ours = answered && owner.verdict != Ownership::Verdict::others;
  if (ours) logf(log, "bench: the hand-off's steps timed");
  steps.done("logline");
  if (ours) openBrowser(kRootUrl);
  steps.done("browser");
  for (const char* name : steps.names) std::printf("%s\t", name);
  std::printf("ours\tlisteners\n");
  for (long long us : steps.us) std::printf("%lld\t", us);
  std::printf("%d\t", ours ? 1 : 0);
  for (const platform::Listener& l : listeners) std::printf("%s;", l.who.c_str());
  std::printf("\n");
  return ours ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--steps") == 0) return handOffSteps();
  if (argc == 3 && std::strcmp(argv[1], "--times") == 0) {
    const int count = std::atoi(argv[2]);
    std::printf("us\tok\n");
    for (int i = 0; i < count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const bool ok = quenmark::healthy();
      const auto took = std::chrono::steady_clock::now() - start;
      std::printf("%lld\t%d\n",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::microseconds>(took).count()),
                  ok ? 1 : 0);
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--owner") == 0) {
    const int count = std::atoi(argv[2]);
    std::printf("us\tverdict\n");
    for (int i = 0; i < count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const quenmark::Ownership owner =
          quenmark::ownership(quenmark::platform::loopbackListeners(quenmark::kPort));
      const auto took = std::chrono::steady_clock::now() - start;
      using V = quenmark::Ownership::Verdict;
      std::printf("%lld\t%s\n",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::microseconds>(took).count()),
                  owner.verdict == V::ours     ? "ours"
                  : owner.verdict == V::others ? "others"
                                               : "unknown");
    }
    return 0;
  }
  return quenmark::healthy() ? 0 : 1;
}
