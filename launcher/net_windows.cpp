// The Windows bodies of the platform seam for the network: one loopback connection with a
// deadline on every step, and the system's table of listening sockets with their owners.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "windows_internal.h"

namespace quenmark {
namespace platform {

namespace {

bool isLoopback(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1";
}

// Waits until the socket is ready for the operation or the deadline passes.
bool selectUntil(SOCKET s, bool write, Clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    const int r = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv);
    if (r < 0) return false;
    if (r == 0) continue;
    return !FD_ISSET(s, &failed);
  }
}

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

}  // namespace

Listener listenerOwner(DWORD pid) {
  const std::string id = "pid " + std::to_string(pid);
  // No process has id 0 of its own: such a row means the system does not know the owner.
  if (pid == 0) return {id, std::nullopt};
  const Handle process = own(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) {
    // Gone since the table was read; else one we may not open, which this user's own
    // processes, even elevated ones, never are: another user's.
    if (GetLastError() == ERROR_INVALID_PARAMETER) {
      return {id + ", a process that no longer exists", false};
    }
    return {id + ", not our user's (it may not be opened)", false};
  }
  // An ended process, still held open somewhere, listens no more: the row was stale.
  DWORD status = 0;
  if (GetExitCodeProcess(native(process), &status) && status != STILL_ACTIVE) {
    return {id + ", a process that no longer exists", false};
  }
  std::vector<unsigned char> theirs = tokenUser(native(process));
  if (theirs.empty()) {
    return {id + ", an elevated or protected process (its token may not be read)", false};
  }
  std::vector<unsigned char> ours = tokenUser(GetCurrentProcess());
  if (ours.empty()) return {id + ", whose user cannot be compared with ours", false};
  if (EqualSid(theirs.data(), ours.data()) == FALSE) {
    return {id + ", not our user's", false};
  }
  return {id, true};
}

namespace {

// A table of iphlpapi's, grown until it fits; empty on failure. Asked at once with room for
// far more rows than a machine has listeners: each call reads the whole table again (under
// Wine, milliseconds), so a first call only to learn the size would double the cost.
std::vector<unsigned char> listenerTable(GetExtendedTcpTableFn getTable, ULONG family) {
  std::vector<unsigned char> table(offsetof(MIB_TCP6TABLE_OWNER_PID, table) +
                                   256 * sizeof(MIB_TCP6ROW_OWNER_PID));
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto size = static_cast<DWORD>(table.size());
    const DWORD r = getTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (r == NO_ERROR) return table;
    if (r != ERROR_INSUFFICIENT_BUFFER) return {};
    table.resize(size + 16 * sizeof(MIB_TCP6ROW_OWNER_PID));  // room for a few more
  }
  return {};
}

}  // namespace

GetExtendedTcpTableFn listenerTableCall() {
  // From the system folder, like user32: never a copy planted beside the launcher.
  const HMODULE iphlpapi = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (iphlpapi == nullptr) return nullptr;
  return reinterpret_cast<GetExtendedTcpTableFn>(
      reinterpret_cast<void*>(GetProcAddress(iphlpapi, "GetExtendedTcpTable")));
}

std::optional<std::vector<DWORD>> loopbackListenerPids(GetExtendedTcpTableFn getTable, ULONG family,
                                                       int port) {
  const std::vector<unsigned char> bytes = listenerTable(getTable, family);
  if (bytes.empty()) return std::nullopt;
  std::vector<DWORD> pids;
  if (family == AF_INET) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(bytes.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      const std::string_view address(reinterpret_cast<const char*>(&row.dwLocalAddr), 4);
      if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port && reachesLoopback(address, false)) {
        pids.push_back(row.dwOwningPid);
      }
    }
  } else {
    // The table does not say which IPv6 sockets are IPv6-only: every "::" counts.
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(bytes.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
      const std::string_view address(reinterpret_cast<const char*>(row.ucLocalAddr), 16);
      if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port && reachesLoopback(address, false)) {
        pids.push_back(row.dwOwningPid);
      }
    }
  }
  return pids;
}

std::optional<ListenerTable> loopbackListeners(int port) {
  const GetExtendedTcpTableFn getTable = listenerTableCall();
  if (getTable == nullptr) return std::nullopt;
  const std::optional<std::vector<DWORD>> v4 = loopbackListenerPids(getTable, AF_INET, port);
  if (!v4) return std::nullopt;
  ListenerTable table;  // never complete: Wine's tables may leave sockets out
  for (DWORD pid : *v4) table.listeners.push_back(listenerOwner(pid));
  // Another user's listener decides the verdict whatever the IPv6 table holds: each table
  // read costs milliseconds under Wine, so that one is spared.
  if (std::any_of(table.listeners.begin(), table.listeners.end(),
                  [](const Listener& l) { return l.ours == false; })) {
    return table;
  }
  // A system without IPv6 has no such table; its listeners are all in the IPv4 one.
  if (const auto v6 = loopbackListenerPids(getTable, AF_INET6, port)) {
    for (DWORD pid : *v6) table.listeners.push_back(listenerOwner(pid));
  }
  return table;
}

Socket connectTcp(const std::string& address, int port, Clock::time_point deadline) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return {};  // counted; cheap after the first
  sockaddr_storage storage{};
  int length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<u_short>(port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<u_short>(port));
    length = sizeof *v6;
  } else {
    return {};
  }
  Socket socket(static_cast<std::intptr_t>(
      WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
  if (native(socket) == INVALID_SOCKET) return {};
  if (isLoopback(address)) {
    // Windows retries a refused loopback SYN for about two seconds; ask it not to, where it
    // can (Windows 10 1709 and later). A failure changes nothing.
    TCP_INITIAL_RTO_PARAMETERS rto{};
    rto.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
    rto.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
    DWORD bytes = 0;
    WSAIoctl(native(socket), SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &bytes, nullptr,
             nullptr);
  }
  u_long nonBlocking = 1;
  ioctlsocket(native(socket), FIONBIO, &nonBlocking);
  if (connect(native(socket), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return {};
    if (!selectUntil(native(socket), true, deadline)) return {};
    int error = 0;
    int size = sizeof error;
    if (getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) !=
            0 ||
        error != 0) {
      return {};
    }
  }
  return socket;
}

bool sendAll(const Socket& socket, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const int n = send(native(socket), bytes.data(), static_cast<int>(bytes.size()), 0);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
      if (!selectUntil(native(socket), true, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

long receiveSome(const Socket& socket, char* buffer, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    if (!selectUntil(native(socket), false, deadline)) return -1;
    const int n = recv(native(socket), buffer, static_cast<int>(size), 0);
    if (n >= 0) return n;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
  }
}

}  // namespace platform
}  // namespace quenmark
