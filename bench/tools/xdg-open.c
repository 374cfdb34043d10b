/* The browser program the benchmarks put first on PATH: it opens nothing and appends one
 * line to the file BENCH_BROWSER_RECORD names: the wall-clock time it was called, in
 * milliseconds on CLOCK_REALTIME, then its arguments. One write, so concurrent callers never
 * interleave. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const char* record = getenv("BENCH_BROWSER_RECORD");
  if (record == NULL || record[0] == '\0') return 0;
  char line[4096];
  int n = snprintf(line, sizeof line, "%lld.%06ld", (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000,
                   now.tv_nsec % 1000000);
  for (int i = 1; i < argc && n < (int)sizeof line - 2; ++i) {
    n += snprintf(line + n, sizeof line - (size_t)n, " %s", argv[i]);
  }
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  const int fd = open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  (void)!write(fd, line, (size_t)n);
  close(fd);
  return 0;
}
