// The launcher's own health check as a program of its own.
//   bench-probe            one quenmark::healthy() call; exit 0 when it was true.
//   bench-probe --times N  N calls: how long each took inside the process, in microseconds,
//                          and whether it was healthy (1) or not (0), a line each.
//   bench-probe --owner N  N health GETs, each on a connection of its own; on each answering
//                          connection, while it is open, one platform::connectionOwner call:
//                          its microseconds and the verdict's name, a line each.
//   bench-probe --steps    the already-running hand-off once, as the launcher's run makes it,
//                          and how long each step took, in microseconds: a header and one
//                          row. Each row wants a fresh process, since a library is loaded
//                          only the first time.
// Only the launcher's public functions are used. Under Windows the owner lookup is made here,
// with the same calls as the launcher's, so that its library load, its table and its process
// query can be timed apart.
#if defined(_WIN32)
// winsock2 must come before windows.h, and iphlpapi after both.
#include <winsock2.h>
// clang-format off
#include <windows.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on
#endif

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop.h"
#include "launcher.h"
#include "log.h"
#include "stop_requests.h"

namespace {

using namespace quenmark;
using V = SocketOwner::Verdict;

long long microseconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

const char* verdictName(V verdict) {
  switch (verdict) {
    case V::ours:
      return "ours";
    case V::otherUser:
      return "other";
    case V::unopenable:
      return "unopenable";
    case V::protectedProcess:
      return "protected";
    case V::uncompared:
      return "uncompared";
    case V::gone:
      return "gone";
    case V::undated:
      return "undated";
    case V::closed:
      return "closed";
    case V::missing:
      return "missing";
    case V::unshown:
      return "unshown";
    case V::late:
      return "late";
    case V::unnamed:
      return "unnamed";
  }
  return "?";
}

struct Steps {
  std::vector<const char*> names;
  std::vector<long long> us;
  Clock::time_point last = Clock::now();

  void done(const char* name) {
    const Clock::time_point now = Clock::now();
    names.push_back(name);
    us.push_back(microseconds(now - last));
    last = now;
  }
  // A step the run did not come to: its column stays, at 0.
  void skipped(const char* name) {
    names.push_back(name);
    us.push_back(0);
  }
};

#if defined(_WIN32)
const char* const kOwnerSteps[] = {"owner.load", "owner.table", "owner.process"};

using GetTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

// One family's connections with their owning processes and creation times, in a buffer sized
// as the launcher's: room for 256 IPv6 rows (some 300 IPv4 ones) at once, grown when the call
// says it needs more.
std::optional<std::vector<WindowsRow>> connectionRows(GetTableFn getTable, ULONG family) {
  std::vector<unsigned char> table(offsetof(MIB_TCP6TABLE_OWNER_MODULE, table) +
                                   256 * sizeof(MIB_TCP6ROW_OWNER_MODULE));
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto size = static_cast<DWORD>(table.size());
    const DWORD r =
        getTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_MODULE_CONNECTIONS, 0);
    if (r == NO_ERROR) {
      return windowsRows(std::string_view(reinterpret_cast<const char*>(table.data()),
                                          std::min<std::size_t>(size, table.size())),
                         family == AF_INET6);
    }
    if (r != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    table.resize(size + 16 * sizeof(MIB_TCP6ROW_OWNER_MODULE));
  }
  return std::nullopt;
}

// The user a process runs as, as SID bytes; empty when it cannot be read.
std::vector<unsigned char> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  std::vector<unsigned char> sid;
  if (size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
    const PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(user);
    sid.assign(bytes, bytes + GetLengthSid(user));
  }
  CloseHandle(token);
  return sid;
}

// Whose the process is, against our own user, for a socket made at socketCreated.
V processVerdict(DWORD pid, std::uint64_t socketCreated) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    return GetLastError() == ERROR_INVALID_PARAMETER ? V::gone : V::unopenable;
  }
  V verdict;
  DWORD status = 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  const std::uint64_t processCreated =
      GetProcessTimes(process, &created, &exited, &kernel, &user)
          ? static_cast<std::uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime
          : 0;
  const std::optional<V> reused = creationVerdict(processCreated, socketCreated);
  if (GetExitCodeProcess(process, &status) && status != STILL_ACTIVE) {
    verdict = V::gone;
  } else if (reused) {
    verdict = *reused;
  } else {
    const std::vector<unsigned char> theirs = tokenUser(process);
    const std::vector<unsigned char> ours = tokenUser(GetCurrentProcess());
    verdict = theirs.empty() ? V::protectedProcess
              : ours.empty() ? V::uncompared
              : EqualSid(const_cast<unsigned char*>(theirs.data()),
                         const_cast<unsigned char*>(ours.data()))
                  ? V::ours
                  : V::otherUser;
  }
  CloseHandle(process);
  return verdict;
}

SocketOwner ownerSteps(const platform::Socket& connection, Steps& steps) {
  const HMODULE iphlpapi = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  const auto getTable = iphlpapi == nullptr ? nullptr
                                            : reinterpret_cast<GetTableFn>(reinterpret_cast<void*>(
                                                  GetProcAddress(iphlpapi, "GetExtendedTcpTable")));
  steps.done("owner.load");
  SocketOwner owner = ownerOf(V::missing);
  DWORD pid = 0;
  std::uint64_t socketCreated = 0;
  sockaddr_in ours{};
  int length = sizeof ours;
  const auto s = static_cast<SOCKET>(connection.native());
  if (getTable != nullptr && getsockname(s, reinterpret_cast<sockaddr*>(&ours), &length) == 0 &&
      ours.sin_family == AF_INET) {
    const std::string ourAddress(reinterpret_cast<const char*>(&ours.sin_addr), 4);
    const int ourPort = ntohs(ours.sin_port);
    // Wine names no process for the sockets a server accepted: the launcher reads no table
    // there.
    if (!platform::namesOwners()) {
      owner = ownerOf(V::unnamed);
    } else if (const std::optional<std::vector<WindowsRow>> v4 =
                   connectionRows(getTable, AF_INET)) {
      WindowsConnection found =
          windowsConnection(*v4, std::nullopt, kPort, ourAddress, ourPort, GetCurrentProcessId());
      if (found.needsV6) {
        found = windowsConnection(
            *v4, connectionRows(getTable, AF_INET6).value_or(std::vector<WindowsRow>{}), kPort,
            ourAddress, ourPort, GetCurrentProcessId());
      }
      if (found.verdict) {
        owner = *found.verdict;
      } else {
        pid = found.pid;
        socketCreated = found.created;
      }
    }
  }
  steps.done("owner.table");
  if (pid != 0) owner = ownerOf(processVerdict(pid, socketCreated));
  steps.done("owner.process");
  return owner;
}
#else
const char* const kOwnerSteps[] = {"owner.lookup"};

SocketOwner ownerSteps(const platform::Socket& connection, Steps& steps) {
  SocketOwner owner = platform::connectionOwner(connection, kPort, Clock::now() + kOwnerLimit);
  steps.done("owner.lookup");
  return owner;
}
#endif

// The hand-off's steps in the run's order: the data folder, the log, the health GET up to its
// 200, the owner of the connection that answered, the connection's close, the log line, the
// browser.
int handOffSteps() {
  Steps steps;
  const std::string data = dataDir();
  steps.done("data");
  const platform::Handle log = openLog(data).value_or(platform::Handle{});
  steps.done("log");
  SocketOwner owner;
  bool asked = false;
  const bool answered = probe(kHealthUrl, kProbeLimit, [&](const platform::Socket& connection) {
    steps.done("probe");
    owner = ownerSteps(connection, steps);
    asked = true;
  });
  if (!asked) {
    steps.done("probe");
    for (const char* name : kOwnerSteps) steps.skipped(name);
  }
  steps.done("close");
  const bool ours = answered && trusted(owner);
  if (ours) logf(log, "bench: the hand-off's steps timed");
  steps.done("logline");
  Opener opener;
  if (ours) {
    if (platform::Result<Opener> started = openBrowser(kRootUrl)) opener = std::move(*started);
  }
  steps.done("browser");
  // The launcher's look at a browser program that may fail at once, as its hand-off makes it.
  static_cast<void>(lookAtOpener(opener, Clock::now() + kHandOffLook, platform::StopRequests{}));
  steps.done("look");
  for (const char* name : steps.names) std::printf("%s\t", name);
  std::printf("ours\towner\n");
  for (long long us : steps.us) std::printf("%lld\t", us);
  std::printf("%d\t%s\n", ours ? 1 : 0, answered ? verdictName(owner.verdict) : "unanswered");
  return ours ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--steps") == 0) return handOffSteps();
  if (argc == 3 && std::strcmp(argv[1], "--times") == 0) {
    const int count = std::atoi(argv[2]);
    std::printf("us\tok\n");
    for (int i = 0; i < count; ++i) {
      const Clock::time_point start = Clock::now();
      const bool ok = healthy();
      std::printf("%lld\t%d\n", microseconds(Clock::now() - start), ok ? 1 : 0);
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--owner") == 0) {
    const int count = std::atoi(argv[2]);
    std::printf("us\tverdict\n");
    for (int i = 0; i < count; ++i) {
      long long us = -1;
      SocketOwner owner;
      const bool answered = probe(kHealthUrl, kProbeLimit, [&](const platform::Socket& connection) {
        const Clock::time_point start = Clock::now();
        owner = platform::connectionOwner(connection, kPort, start + kOwnerLimit);
        us = microseconds(Clock::now() - start);
      });
      std::printf("%lld\t%s\n", us, answered ? verdictName(owner.verdict) : "unanswered");
    }
    return 0;
  }
  return healthy() ? 0 : 1;
}
