/* The floor of the already-running hand-off: the work that no launcher can skip, and nothing
 * more. One GET of http://127.0.0.1:3900/api/health over loopback; when it answered 200, one
 * read of the system's tables of listening TCP sockets with their owners, for IPv4 and for
 * IPv6 (a launcher on a machine shared by several users must know whose listener answered,
 * and a connection to 127.0.0.1 can reach a listener of either table), as the launcher reads
 * them:
 *   Linux:   the kernel's socket diagnostics, one dump of listeners per family;
 *   Windows: GetExtendedTcpTable from iphlpapi.dll in the system folder, per family;
 * then one start of the browser program on http://127.0.0.1:3900, found and started as the
 * launcher finds and starts it:
 *   Linux:   the first executable xdg-open on PATH, started with posix_spawn and not waited for;
 *   Windows: rundll32.exe url.dll,FileProtocolHandler from the system folder, in that folder.
 * No data folder, no log, no deadline, no parsing past the status code, no reading of the
 * tables' rows and no question about their owners' processes. Exit status 0 when the browser
 * program was started. Built statically for both, like the launcher. */
#include <string.h>
#include <wchar.h>

static const char kRequest[] =
    "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:3900\r\nConnection: close\r\n\r\n";

/* "HTTP/1.x 200": the first twelve bytes of the answer say whether the server is healthy. */
static int is_ok(const char* head, long length) {
  return length >= 12 && memcmp(head, "HTTP/1.", 7) == 0 && memcmp(head + 8, " 200", 4) == 0;
}

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>

static int healthy(void) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  struct sockaddr_in at = {0};
  at.sin_family = AF_INET;
  at.sin_port = htons(3900);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char head[512];
  long got = 0;
  if (connect(s, (struct sockaddr*)&at, sizeof at) == 0 &&
      send(s, kRequest, (int)sizeof kRequest - 1, 0) == (int)sizeof kRequest - 1) {
    while (got < 12) {
      const int n = recv(s, head + got, (int)(sizeof head - got), 0);
      if (n <= 0) break;
      got += n;
    }
  }
  closesocket(s);
  return is_ok(head, got);
}

typedef DWORD(WINAPI* get_table_fn)(PVOID, PDWORD, BOOL, ULONG, int, ULONG);

/* One family's table of listeners with their owners' pids (TCP_TABLE_OWNER_PID_LISTENER), in
 * one buffer that holds some thousand rows: the call is made whatever the answer. */
static int read_table(get_table_fn get_table, ULONG family) {
  static char table[1 << 16];
  DWORD size = sizeof table;
  return get_table(table, &size, FALSE, family, 3, 0) == NO_ERROR;
}

static int listener_tables(void) {
  const HMODULE iphlpapi = LoadLibraryExW(L"iphlpapi.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (iphlpapi == NULL) return 0;
  const get_table_fn get_table =
      (get_table_fn)(void*)GetProcAddress(iphlpapi, "GetExtendedTcpTable");
  if (get_table == NULL) return 0;
  return read_table(get_table, AF_INET) + read_table(get_table, AF_INET6) > 0;
}

static int open_browser(void) {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 0;
  /* Put together with the C library, not wsprintfW: that one would load user32, which the
   * launcher's hand-off never does. */
  wchar_t program[MAX_PATH + 16];
  wchar_t command[2 * MAX_PATH + 64];
  wcscpy(program, system);
  wcscat(program, L"\\rundll32.exe");
  /* Quoted only when it has to be, as the launcher's command line is. */
  const int quoted = wcschr(program, L' ') != NULL;
  wcscpy(command, quoted ? L"\"" : L"");
  wcscat(command, program);
  wcscat(command, quoted ? L"\" " : L" ");
  wcscat(command, L"url.dll,FileProtocolHandler http://127.0.0.1:3900");
  STARTUPINFOW startup = {0};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created;
  if (!CreateProcessW(program, command, NULL, NULL, FALSE, 0, NULL, system, &startup, &created))
    return 0;
  CloseHandle(created.hThread);
  CloseHandle(created.hProcess);
  return 1;
}

#else
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

static const char kAddress[] = "http://127.0.0.1:3900";

static int healthy(void) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  struct sockaddr_in at = {0};
  at.sin_family = AF_INET;
  at.sin_port = htons(3900);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char head[512];
  long got = 0;
  if (connect(s, (struct sockaddr*)&at, sizeof at) == 0 &&
      send(s, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == (long)sizeof kRequest - 1) {
    while (got < 12) {
      const long n = recv(s, head + got, sizeof head - (size_t)got, 0);
      if (n <= 0) break;
      got += n;
    }
  }
  close(s);
  return is_ok(head, got);
}

/* One family's dump of listening TCP sockets (their uids among the fields), read to its end. */
static int dump_listeners(int family) {
  const int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (s < 0) return 0;
  struct {
    struct nlmsghdr header;
    struct inet_diag_req_v2 request;
  } message = {0};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = (unsigned char)family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << 10; /* TCP_LISTEN */
  struct sockaddr_nl kernel = {0};
  kernel.nl_family = AF_NETLINK;
  int done = 0;
  if (sendto(s, &message, sizeof message, 0, (struct sockaddr*)&kernel, sizeof kernel) >= 0) {
    static char buffer[32768] __attribute__((aligned(8)));
    while (!done) {
      int n = (int)recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      for (const struct nlmsghdr* h = (const struct nlmsghdr*)buffer; NLMSG_OK(h, n);
           h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) done = 1;
      }
    }
  }
  close(s);
  return done;
}

static int listener_tables(void) {
  return dump_listeners(AF_INET) + dump_listeners(AF_INET6) > 0;
}

/* The launcher's search: the absolute folders of PATH (a default when it is unset), the first
 * regular file there that may be executed. */
static int find_on_path(const char* name, char* found, size_t size) {
  const char* folders = getenv("PATH");
  if (folders == NULL) folders = "/usr/local/bin:/usr/bin:/bin";
  for (const char* start = folders;; ++start) {
    const char* end = strchr(start, ':');
    const size_t length = end != NULL ? (size_t)(end - start) : strlen(start);
    if (length > 0 && start[0] == '/' && length + strlen(name) + 2 <= size) {
      memcpy(found, start, length);
      found[length] = '/';
      strcpy(found + length + 1, name);
      struct stat st;
      if (stat(found, &st) == 0 && S_ISREG(st.st_mode) && access(found, X_OK) == 0) return 1;
    }
    if (end == NULL) return 0;
    start = end;
  }
}

static int open_browser(void) {
  char opener[4096];
  if (!find_on_path("xdg-open", opener, sizeof opener)) return 0;
  char* argv[] = {opener, (char*)kAddress, NULL};
  pid_t pid;
  return posix_spawn(&pid, opener, NULL, NULL, argv, environ) == 0;
}
#endif

int main(void) {
  return healthy() && listener_tables() && open_browser() ? 0 : 1;
}
