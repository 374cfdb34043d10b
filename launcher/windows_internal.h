// What the Windows bodies of the platform seam share: text between WTF-8 and UTF-16, owned
// handles as native ones, timeouts as waits take them, the server's tree, the system's error
// texts, the path forms file calls need, the late-bound user32 functions, and whose a
// listening process is. Included by those bodies (and their tests) only.
#pragma once

// winsock2 must come before windows.h, and mstcpip and iphlpapi after both.
#include <winsock2.h>
// clang-format off
#include <windows.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher.h"
#include "owner.h"
#include "platform.h"
#include "process_tree.h"
#include "stop_requests.h"

namespace quenmark {

// How a process is to be started, as hideWindow shapes it.
struct ProcessDescription {
  STARTUPINFOEXW startup{};
  DWORD creationFlags = 0;
};

// user32 is loaded only when first needed (never on the already-running path). Loads it from
// the system folder; false when it cannot be loaded.
bool loadUser32();
// A user32 function by name, once user32 is loaded; nullptr otherwise.
FARPROC user32Proc(const char* name);

template <typename F>
F user32(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(user32Proc(name)));
}

// The class of the hidden window that takes a launcher's stop requests: also how `--stop`
// finds this user's running launchers.
inline constexpr wchar_t kWatcherClass[] = L"QuenmarkWatcher";

namespace platform {

std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);
HANDLE native(const Handle& h);
SOCKET native(const Socket& s);
// Takes ownership of a handle that a call returned (invalid for 0 and INVALID_HANDLE_VALUE).
Handle own(HANDLE h);
// A handle of our own to the same object, inheritable or not; invalid when none could be made.
Handle duplicate(HANDLE h, bool inheritable);

// A timeout as the waits take it: never negative, and INFINITE for none.
inline DWORD waitMilliseconds(std::optional<std::chrono::milliseconds> timeout) {
  return timeout ? static_cast<DWORD>(std::max<long long>(0, timeout->count())) : INFINITE;
}

// The server's tree as the Windows bodies hold it (process_tree_windows.cpp, and the end of the
// session in stop_requests_windows.cpp).
struct Process::Tree {
  Handle server;  // the server's process: what the waits and its exit code go through
  // The job that ends with our last handle to it: however the launcher ends, the server and
  // everything it started end too. Invalid where the server runs without one.
  Handle job;
};

// The system's own text for an error code, on one line; its "%1" (as in "%1 is not a valid
// Win32 application") names the program concerned, whose path may hold "%1" itself.
std::string systemMessage(DWORD code, std::string_view program);
// That error as a result's error: its code and the system's text.
Error windowsError(DWORD code, std::string_view program = {});

// CreateDirectoryW takes an ordinary path only this short, leaving room for an 8.3 name in it.
constexpr std::size_t kMaxFolderPath = MAX_PATH - 12;

// The form of a path that file calls take at any length: from the call's limit on (MAX_PATH
// for most, kMaxFolderPath for CreateDirectoryW), the extended-length \\?\ form, which no
// manifest or registry setting is needed for. Paths here are clean (backslashes, no "." or
// ".."), as that form requires.
std::wstring fileApiPath(std::string_view path, std::size_t limit = MAX_PATH);
// Turns the \\?\ forms that GetFinalPathNameByHandleW returns back into ordinary paths.
std::wstring withoutVerbatimPrefix(std::wstring path);

// The process's user against ours, as the owner of a socket made at socketCreated (a FILETIME
// count): gone, unopenable, a later process with that pid, protected, ours, another user's;
// with its program's name when named is set.
SocketOwner processOwner(DWORD pid, std::uint64_t socketCreated, bool named);

// GetExtendedTcpTable from iphlpapi in the system folder; nullptr when it cannot be had.
using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);
GetExtendedTcpTableFn tcpTableCall();
// One of its tables as bytes, grown until it fits; empty when it cannot be read.
std::vector<unsigned char> tcpTable(GetExtendedTcpTableFn getTable, ULONG family,
                                    TCP_TABLE_CLASS kind);

}  // namespace platform
}  // namespace quenmark
