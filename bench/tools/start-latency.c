/* start-latency PROGRAM N: the time from handing an address to a program to that program
 * running, as the healthy → browser figure sees it. Starts PROGRAM (the recording browser
 * stand-in) N times with posix_spawn, as the launcher starts its browser program, and prints
 * a table with one start a line below the header "us": the stand-in's recorded call time minus
 * the time just before the spawn, in microseconds, both on CLOCK_REALTIME.
 * BENCH_BROWSER_RECORD names the record file. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  const char* record = getenv("BENCH_BROWSER_RECORD");
  if (argc != 3 || record == NULL) {
    fprintf(stderr, "usage: BENCH_BROWSER_RECORD=FILE start-latency PROGRAM N\n");
    return 2;
  }
  const int count = atoi(argv[2]);
  char* args[] = {argv[1], "http://127.0.0.1:3900", NULL};
  printf("us\n");
  for (int i = 0; i < count; ++i) {
    const int truncated = open(record, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (truncated >= 0) close(truncated);
    struct timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    pid_t pid;
    if (posix_spawn(&pid, argv[1], NULL, NULL, args, environ) != 0) return 1;
    waitpid(pid, NULL, 0);
    FILE* f = fopen(record, "r");
    double called = 0;
    if (f == NULL || fscanf(f, "%lf", &called) != 1) return 1;
    fclose(f);
    const double spawned = before.tv_sec * 1e3 + before.tv_nsec / 1e6;
    printf("%.0f\n", (called - spawned) * 1000);
  }
  return 0;
}
