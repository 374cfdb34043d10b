/* start-latency [--alone] PROGRAM N: the time from starting a program to the browser program's
 * recorded call, and to the program's end. Starts PROGRAM N times with posix_spawn and prints a
 * table with one start a line below the header "us\twhole_us": the recording browser
 * stand-in's call time minus the time just before the spawn, then the time just after the
 * program was reaped minus the same, in microseconds, both on CLOCK_REALTIME.
 *   start-latency STAND_IN N          the stand-in itself, handed the address as the launcher
 *                                     hands it: its own start (the healthy → browser figure)
 *   start-latency --alone PROGRAM N   a launcher or a floor, started without arguments: what
 *                                     the user feels of a hand-off (start to the browser
 *                                     program's call) beside its whole process
 * BENCH_BROWSER_RECORD names the record file; a run whose call is not recorded within 5 s of
 * its end fails. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  const char* record = getenv("BENCH_BROWSER_RECORD");
  const int alone = argc > 1 && strcmp(argv[1], "--alone") == 0;
  if (argc != 3 + alone || record == NULL) {
    fprintf(stderr, "usage: BENCH_BROWSER_RECORD=FILE start-latency [--alone] PROGRAM N\n");
    return 2;
  }
  char* program = argv[1 + alone];
  const int count = atoi(argv[2 + alone]);
  char* with_address[] = {program, "http://127.0.0.1:3900", NULL};
  char* without[] = {program, NULL};
  printf("us\twhole_us\n");
  for (int i = 0; i < count; ++i) {
    const int truncated = open(record, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (truncated >= 0) close(truncated);
    const double spawned = now_ms();
    pid_t pid;
    if (posix_spawn(&pid, program, NULL, NULL, alone ? without : with_address, environ) != 0) return 1;
    waitpid(pid, NULL, 0);
    const double ended = now_ms();
    // A program that does not wait for its browser program may end before that one records
    // its call: the record is awaited, for 5 s at most.
    double called = 0;
    int got = 0;
    for (int tries = 0; tries < 5000 && !got; ++tries) {
      FILE* f = fopen(record, "r");
      if (f != NULL) {
        got = fscanf(f, "%lf", &called) == 1;
        fclose(f);
      }
      if (!got) usleep(1000);
    }
    if (!got) {
      fprintf(stderr, "start-latency: %s made no browser call within 5 s\n", program);
      return 1;
    }
    printf("%.0f\t%.0f\n", (called - spawned) * 1000, (ended - spawned) * 1000);
  }
  return 0;
}
