/* The floor of the already-running hand-off: the work that no launcher can skip, and nothing
 * more. One GET of http://127.0.0.1:3900/api/health over loopback, the connection kept open
 * (no "Connection: close"); when it answered 200, while it is still open, one lookup of whose
 * socket accepted that connection (port 3900 is every user's, so a 200 counts only from a
 * socket of this user's, and only the accepting socket of this very connection says who
 * answered):
 *   Linux:   one exact socket-diagnostics request for that socket (local 127.0.0.1:3900,
 *            remote our own end), and its one reply, which names the socket's uid;
 *   Windows: one GetExtendedTcpTable call for the IPv4 connections with their owning
 *            processes, from iphlpapi.dll in the system folder, in a buffer that fits any
 *            usual table; the IPv6 table only when the IPv4 one shows no accepting side (a
 *            dual-stack listener's connection); then, for the accepting row's process, its
 *            token user against our own (OpenProcess, OpenProcessToken, GetTokenInformation,
 *            each once per process, then EqualSid): a pid says nothing of its user. A row
 *            that names no process (pid 0: Wine names none for accepted sockets) leaves
 *            nothing to ask;
 * then the connection's close and one start of the browser program on http://127.0.0.1:3900,
 * found and started as the launcher finds and starts it:
 *   Linux:   the first executable xdg-open on PATH, started with posix_spawn and not waited for;
 *   Windows: rundll32.exe url.dll,FileProtocolHandler from the system folder, in that folder.
 * No data folder, no log, no deadline, no parsing past the status code, no second call to
 * learn a size, no check that the process is still running. Exit status 0 when the browser
 * program was started. Built statically for both, like the launcher. */
#include <string.h>
#include <wchar.h>

static const char kRequest[] = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:3900\r\n\r\n";

/* "HTTP/1.x 200": the first twelve bytes of the answer say whether the server is healthy. */
static int is_ok(const char* head, long length) {
  return length >= 12 && memcmp(head, "HTTP/1.", 7) == 0 && memcmp(head + 8, " 200", 4) == 0;
}

#ifdef _WIN32
#include <winsock2.h>
/* clang-format off */
#include <windows.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
/* clang-format on */

/* The connection of a 200 from the health address, still open; INVALID_SOCKET otherwise. */
static SOCKET healthy(void) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return INVALID_SOCKET;
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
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
  if (is_ok(head, got)) return s;
  closesocket(s);
  return INVALID_SOCKET;
}

typedef DWORD(WINAPI* get_table_fn)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

/* The user a process runs as: one GetTokenInformation into room for any SID. */
static int token_user(HANDLE process, char* info, DWORD size) {
  HANDLE token;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return 0;
  const BOOL read = GetTokenInformation(token, TokenUser, info, size, &size);
  CloseHandle(token);
  return read;
}

static int ours(DWORD pid) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == NULL) return 0;
  static char theirs[256], mine[256];
  const int same = token_user(process, theirs, sizeof theirs) &&
                   token_user(GetCurrentProcess(), mine, sizeof mine) &&
                   EqualSid(((TOKEN_USER*)theirs)->User.Sid, ((TOKEN_USER*)mine)->User.Sid);
  CloseHandle(process);
  return same;
}

/* Whose socket accepted the connection: its row in the table of connections, then its
 * process's user. */
static int owner_is_us(SOCKET s) {
  struct sockaddr_in mine;
  int length = sizeof mine;
  if (getsockname(s, (struct sockaddr*)&mine, &length) != 0) return 0;
  const HMODULE iphlpapi = LoadLibraryExW(L"iphlpapi.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (iphlpapi == NULL) return 0;
  const get_table_fn get_table =
      (get_table_fn)(void*)GetProcAddress(iphlpapi, "GetExtendedTcpTable");
  if (get_table == NULL) return 0;
  static union {
    MIB_TCPTABLE_OWNER_PID v4;
    MIB_TCP6TABLE_OWNER_PID v6;
    char bytes[1 << 20];
  } table;
  DWORD size = sizeof table;
  if (get_table(&table, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) != NO_ERROR)
    return 0;
  for (DWORD i = 0; i < table.v4.dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID* row = &table.v4.table[i];
    if (row->dwState == MIB_TCP_STATE_ESTAB && row->dwLocalAddr == htonl(INADDR_LOOPBACK) &&
        row->dwLocalPort == htons(3900) && row->dwRemoteAddr == mine.sin_addr.s_addr &&
        row->dwRemotePort == mine.sin_port) {
      return row->dwOwningPid == 0 || ours(row->dwOwningPid);
    }
  }
  /* A dual-stack listener's connection, v4-mapped in the IPv6 table. */
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  size = sizeof table;
  if (get_table(&table, &size, FALSE, AF_INET6, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) != NO_ERROR)
    return 0;
  const ULONG loopback = htonl(INADDR_LOOPBACK);
  for (DWORD i = 0; i < table.v6.dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID* row = &table.v6.table[i];
    if (row->dwState == MIB_TCP_STATE_ESTAB && memcmp(row->ucLocalAddr, mapped, 12) == 0 &&
        memcmp(row->ucLocalAddr + 12, &loopback, 4) == 0 && row->dwLocalPort == htons(3900) &&
        memcmp(row->ucRemoteAddr, mapped, 12) == 0 &&
        memcmp(row->ucRemoteAddr + 12, &mine.sin_addr, 4) == 0 &&
        row->dwRemotePort == mine.sin_port) {
      return row->dwOwningPid == 0 || ours(row->dwOwningPid);
    }
  }
  return 0;
}

static void close_connection(SOCKET s) {
  closesocket(s);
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

/* The connection of a 200 from the health address, still open; -1 otherwise. */
static int healthy(void) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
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
  if (is_ok(head, got)) return s;
  close(s);
  return -1;
}

/* Whose socket accepted the connection: the kernel's socket diagnostics for exactly that
 * socket, one request and its one reply, an established socket of our uid. */
static int owner_is_us(int s) {
  struct sockaddr_in mine;
  socklen_t length = sizeof mine;
  if (getsockname(s, (struct sockaddr*)&mine, &length) != 0) return 0;
  const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return 0;
  struct {
    struct nlmsghdr header;
    struct inet_diag_req_v2 request;
  } message = {0};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(3900);
  message.request.id.idiag_dport = mine.sin_port;
  message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  message.request.id.idiag_dst[0] = mine.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  struct sockaddr_nl kernel = {0};
  kernel.nl_family = AF_NETLINK;
  int ours = 0;
  if (sendto(diag, &message, sizeof message, 0, (struct sockaddr*)&kernel, sizeof kernel) >= 0) {
    static char reply[1024] __attribute__((aligned(8)));
    const long n = recv(diag, reply, sizeof reply, 0);
    const struct nlmsghdr* h = (const struct nlmsghdr*)reply;
    if (n > 0 && NLMSG_OK(h, (unsigned long)n) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
      const struct inet_diag_msg* socket = NLMSG_DATA(h);
      ours = socket->idiag_state == 1 /* TCP_ESTABLISHED */ && socket->idiag_uid == geteuid();
    }
  }
  close(diag);
  return ours;
}

static void close_connection(int s) {
  close(s);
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
#ifdef _WIN32
  const SOCKET s = healthy();
  if (s == INVALID_SOCKET) return 1;
#else
  const int s = healthy();
  if (s < 0) return 1;
#endif
  const int ours = owner_is_us(s);
  close_connection(s);
  return ours && open_browser() ? 0 : 1;
}
