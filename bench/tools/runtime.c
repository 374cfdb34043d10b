/* The runtime/node of the benchmark install folders. It moves itself into the cgroup folder
 * BENCH_SERVER_CGROUP names (when set), so that the server's CPU is accounted apart from the
 * supervisor that started it, then becomes the real Node, BENCH_NODE, with the same
 * arguments. Linked statically: what it costs before it has moved is a few system calls. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  const char* cgroup = getenv("BENCH_SERVER_CGROUP");
  if (cgroup != NULL && cgroup[0] != '\0') {
    char path[4096];
    snprintf(path, sizeof path, "%s/cgroup.procs", cgroup);
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!write(fd, "0\n", 2);
      close(fd);
    }
  }
  const char* node = getenv("BENCH_NODE");
  if (node == NULL || node[0] == '\0') node = "/usr/bin/node";
  argv[0] = (char*)node;
  execv(node, argv);
  perror("bench runtime: cannot run node");
  return 127;
}
