// The Windows bodies of whose socket it is: the system's TCP table with owning processes and
// creation times (iphlpapi from the system folder), and that process's creation time and
// token user.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "owner.h"
#include "windows_internal.h"

namespace quenmark {
namespace platform {
namespace {

// The user a token runs as, as SID bytes; empty when it cannot be read.
std::vector<unsigned char> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  const Handle owned = own(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, info.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  const unsigned char* bytes = static_cast<const unsigned char*>(sid);
  return {bytes, bytes + GetLengthSid(sid)};
}

// The file name of the process's program; empty when it cannot be read.
std::string imageName(HANDLE process) {
  std::wstring path(32768, L'\0');
  auto size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) return {};
  path.resize(size);
  const std::size_t slash = path.find_last_of(L"\\/");
  return narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

// The layouts that windowsRows reads.
static_assert(offsetof(MIB_TCPTABLE_OWNER_MODULE, table) == 8);
static_assert(offsetof(MIB_TCP6TABLE_OWNER_MODULE, table) == 8);
static_assert(sizeof(MIB_TCPROW_OWNER_MODULE) == 160);
static_assert(sizeof(MIB_TCP6ROW_OWNER_MODULE) == 192);
static_assert(offsetof(MIB_TCPROW_OWNER_MODULE, liCreateTimestamp) == 24);
static_assert(offsetof(MIB_TCP6ROW_OWNER_MODULE, liCreateTimestamp) == 56);

std::optional<std::vector<WindowsRow>> rowsOf(GetExtendedTcpTableFn getTable, ULONG family,
                                              TCP_TABLE_CLASS kind) {
  const std::vector<unsigned char> bytes = tcpTable(getTable, family, kind);
  if (bytes.empty()) return std::nullopt;
  return windowsRows(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                     family == AF_INET6);
}

std::uint64_t count(const FILETIME& time) {
  return static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

}  // namespace

bool namesOwners() {
  // Wine's ntdll has this export, which no Windows has.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

GetExtendedTcpTableFn tcpTableCall() {
  // From the system folder, like user32: never a copy planted beside the launcher.
  const HMODULE iphlpapi = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (iphlpapi == nullptr) return nullptr;
  return reinterpret_cast<GetExtendedTcpTableFn>(
      reinterpret_cast<void*>(GetProcAddress(iphlpapi, "GetExtendedTcpTable")));
}

std::vector<unsigned char> tcpTable(GetExtendedTcpTableFn getTable, ULONG family,
                                    TCP_TABLE_CLASS kind) {
  // Asked at once with room for far more rows than a machine usually has: each call reads the
  // whole table again (under Wine, milliseconds), so a first call only to learn the size would
  // double the cost.
  std::vector<unsigned char> table(offsetof(MIB_TCP6TABLE_OWNER_MODULE, table) +
                                   256 * sizeof(MIB_TCP6ROW_OWNER_MODULE));
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto size = static_cast<DWORD>(table.size());
    const DWORD r = getTable(table.data(), &size, FALSE, family, kind, 0);
    if (r == NO_ERROR) {
      table.resize(std::min<std::size_t>(size, table.size()));
      return table;
    }
    if (r != ERROR_INSUFFICIENT_BUFFER) return {};
    table.resize(size + 16 * sizeof(MIB_TCP6ROW_OWNER_MODULE));  // room for a few more
  }
  return {};
}

SocketOwner processOwner(DWORD pid, std::uint64_t socketCreated, bool named) {
  using V = SocketOwner::Verdict;
  SocketOwner owner;
  owner.pid = pid;
  const Handle process = own(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) {
    // Gone since the table was read; else one we may not open, which this user's own
    // processes, even elevated ones, never are: another user's.
    owner.verdict = GetLastError() == ERROR_INVALID_PARAMETER ? V::gone : V::unopenable;
    return owner;
  }
  // An ended process, still held open somewhere, holds no socket any more.
  DWORD status = 0;
  if (GetExitCodeProcess(native(process), &status) && status != STILL_ACTIVE) {
    owner.verdict = V::gone;
    return owner;
  }
  // The handle holds the pid from here on; the process it names must be the socket's own.
  FILETIME created{}, exited{}, kernel{}, user{};
  const std::uint64_t processCreated =
      GetProcessTimes(native(process), &created, &exited, &kernel, &user) ? count(created) : 0;
  if (const std::optional<V> reused = creationVerdict(processCreated, socketCreated)) {
    owner.verdict = *reused;
    return owner;
  }
  if (named) owner.program = imageName(native(process));
  std::vector<unsigned char> theirs = tokenUser(native(process));
  std::vector<unsigned char> ours = tokenUser(GetCurrentProcess());
  if (theirs.empty()) {
    owner.verdict = V::protectedProcess;
  } else if (ours.empty()) {
    owner.verdict = V::uncompared;
  } else {
    owner.verdict = EqualSid(theirs.data(), ours.data()) ? V::ours : V::otherUser;
  }
  return owner;
}

SocketOwner connectionOwner(const Socket& connection, int port, Clock::time_point deadline) {
  using V = SocketOwner::Verdict;
  // Under Wine the table would tell nothing, and reading it takes milliseconds for each
  // connection the machine has.
  if (!namesOwners()) return ownerOf(V::unnamed);
  sockaddr_in ours{};
  int length = sizeof ours;
  if (getsockname(native(connection), reinterpret_cast<sockaddr*>(&ours), &length) != 0 ||
      ours.sin_family != AF_INET) {
    return ownerOf(V::missing);
  }
  const std::string ourAddress(reinterpret_cast<const char*>(&ours.sin_addr), 4);
  const int ourPort = ntohs(ours.sin_port);
  const GetExtendedTcpTableFn getTable = tcpTableCall();
  if (getTable == nullptr) return ownerOf(V::missing);
  const std::optional<std::vector<WindowsRow>> v4 =
      rowsOf(getTable, AF_INET, TCP_TABLE_OWNER_MODULE_CONNECTIONS);
  if (!v4) return ownerOf(V::missing);
  WindowsConnection found =
      windowsConnection(*v4, std::nullopt, port, ourAddress, ourPort, GetCurrentProcessId());
  if (found.needsV6) {
    if (Clock::now() > deadline) return ownerOf(V::late);
    // A dual-stack listener's connection is in the IPv6 table, v4-mapped. A system without
    // IPv6 has no such table: nothing accepted our connection then.
    found = windowsConnection(*v4,
                              rowsOf(getTable, AF_INET6, TCP_TABLE_OWNER_MODULE_CONNECTIONS)
                                  .value_or(std::vector<WindowsRow>{}),
                              port, ourAddress, ourPort, GetCurrentProcessId());
  }
  if (found.verdict) return *found.verdict;
  if (Clock::now() > deadline) return ownerOf(V::late);
  return processOwner(found.pid, found.created, false);
}

PortHolders portHolders(int port) {
  using V = SocketOwner::Verdict;
  PortHolders holders;
  if (const GetExtendedTcpTableFn getTable = tcpTableCall()) {
    for (const ULONG family : {AF_INET, AF_INET6}) {
      const std::optional<std::vector<WindowsRow>> rows =
          rowsOf(getTable, family, TCP_TABLE_OWNER_MODULE_LISTENER);
      if (!rows) continue;
      // The table does not say which IPv6 sockets are IPv6-only: every "::" counts.
      for (const WindowsRow& row : *rows) {
        if (row.state != kWindowsListen || row.localPort != port ||
            !reachesLoopback(row.local, false)) {
          continue;
        }
        // No process has id 0 of its own: such a row names no owner.
        holders.listeners.push_back(row.pid == 0 ? ownerOf(V::unnamed)
                                                 : processOwner(row.pid, row.created, true));
      }
    }
  }
  if (!holders.listeners.empty()) return holders;
  // Nothing listens, yet the port may not be had: the system reserves ranges of ports (for
  // Hyper-V and WinNAT), and a bind there fails with WSAEACCES.
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return holders;
  const Socket probe(static_cast<std::intptr_t>(
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
  if (native(probe) == INVALID_SOCKET) return holders;
  BOOL exclusive = TRUE;
  setsockopt(native(probe), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(native(probe), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    holders.reserved = WSAGetLastError() == WSAEACCES;
  }
  return holders;
}

}  // namespace platform
}  // namespace quenmark
