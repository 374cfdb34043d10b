/* hold-connections COUNT: other established loopback connections on the machine, for the
 * owner check's figure. Makes COUNT connections over 127.0.0.1 (to listeners on ports the
 * kernel picks, never 3900) and holds both ends of each, then prints "ready" and waits for
 * SIGTERM or SIGINT. At most 100000 connections. Two descriptors a connection may be more
 * than one process may open, so the connections are spread over child processes, each as
 * many as its open-file limit holds (raised to the hard limit first). Every socket is closed
 * with a reset, so none is left behind in TIME_WAIT to grow the tables of what is measured
 * next. */
#define _GNU_SOURCE /* accept4 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static void reset_on_close(int s) {
  const struct linger now = {1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

/* One child's share: its own listener, COUNT connections to it, each accepted before the
 * next so that the accept queue never fills. Writes one byte to READY once all are up, then
 * holds them until it is asked to stop. */
static int hold(long count, int ready, const sigset_t* stop) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return 1;
  struct sockaddr_in at = {0};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (bind(listener, (struct sockaddr*)&at, sizeof at) != 0 || listen(listener, 128) != 0 ||
      getsockname(listener, (struct sockaddr*)&at, &length) != 0) {
    perror("hold-connections: listen");
    return 1;
  }
  int* ends = calloc((size_t)(2 * count + 1), sizeof *ends);
  if (ends == NULL) return 1;
  for (long i = 0; i < count; ++i) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, (struct sockaddr*)&at, sizeof at) != 0) {
      perror("hold-connections: connect");
      return 1;
    }
    const int server = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (server < 0) {
      perror("hold-connections: accept");
      return 1;
    }
    reset_on_close(client);
    reset_on_close(server);
    ends[2 * i] = client;
    ends[2 * i + 1] = server;
  }
  close(listener);
  if (write(ready, "", 1) != 1) return 1;
  close(ready);
  int sig;
  sigwait(stop, &sig);
  for (long i = 0; i < 2 * count; ++i) close(ends[i]);
  return 0;
}

int main(int argc, char** argv) {
  const long count = argc == 2 ? strtol(argv[1], NULL, 10) : -1;
  if (count < 0 || count > 100000) {
    fprintf(stderr, "usage: hold-connections COUNT (0 to 100000)\n");
    return 2;
  }
  /* Blocked before any child exists: children inherit it, and a stop request that comes
   * early waits for sigwait. */
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, NULL);

  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 1;
  if (files.rlim_max != RLIM_INFINITY) files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  getrlimit(RLIMIT_NOFILE, &files);
  const long room = files.rlim_cur == RLIM_INFINITY || files.rlim_cur > 200000
                        ? 100000
                        : ((long)files.rlim_cur - 32) / 2;
  if (room < 1) {
    fprintf(stderr, "hold-connections: an open-file limit of %ld is too small\n",
            (long)files.rlim_cur);
    return 1;
  }

  int ready[2];
  if (pipe(ready) != 0) return 1;
  pid_t* children = calloc((size_t)(count / room + 1), sizeof *children);
  if (children == NULL) return 1;
  long started = 0, shared = 0;
  for (long left = count; left > 0; left -= room) {
    const long share = left < room ? left : room;
    const pid_t pid = fork();
    if (pid < 0) {
      perror("hold-connections: fork");
      break;
    }
    if (pid == 0) {
      /* Ends with us, however we end. */
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(ready[0]);
      _exit(hold(share, ready[1], &stop));
    }
    children[started++] = pid;
    shared += share;
  }
  close(ready[1]);
  long up = 0;
  char byte;
  while (up < started && read(ready[0], &byte, 1) == 1) ++up;
  const int all = up == started && shared == count;
  if (all) {
    printf("ready\n");
    fflush(stdout);
    int sig;
    sigwait(&stop, &sig);
  } else {
    fprintf(stderr, "hold-connections: not all %ld connections could be made\n", count);
  }
  for (long i = 0; i < started; ++i) kill(children[i], SIGTERM);
  for (long i = 0; i < started; ++i) waitpid(children[i], NULL, 0);
  return all ? 0 : 1;
}
