// The launcher's own health check as a program of its own: `bench-probe` makes one
// quenmark::healthy() call and exits 0 when it was true; `bench-probe --times N` makes N calls
// and prints a table: how long each took inside the process, in microseconds, and whether it
// was healthy (1) or not (0), one call a line below the header. `bench-probe --owner N` times
// the part of a healthy answer's check that asks whose listener answered, N times: the
// microseconds and the verdict (ours, others, unknown).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher.h"

int main(int argc, char** argv) {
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
