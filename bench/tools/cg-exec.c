/* cg-exec CGROUP PROGRAM [ARG...]: moves itself into the cgroup folder, then becomes the
 * program. Everything the program starts stays in that cgroup unless it moves itself, so the
 * cgroup's CPU account covers the program and all its helpers. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int enter(const char* cgroup) {
  char path[4096];
  snprintf(path, sizeof path, "%s/cgroup.procs", cgroup);
  FILE* procs = fopen(path, "w");
  if (procs == NULL) return -1;
  const int bad = fprintf(procs, "0\n") < 0;
  return fclose(procs) != 0 || bad ? -1 : 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: cg-exec CGROUP PROGRAM [ARG...]\n");
    return 2;
  }
  if (enter(argv[1]) != 0) {
    perror("cg-exec: cannot enter the cgroup");
    return 2;
  }
  execvp(argv[2], argv + 2);
  perror("cg-exec: cannot run the program");
  return 127;
}
