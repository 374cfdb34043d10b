// What the Windows bodies of the platform seam share: text between WTF-8 and UTF-16, owned
// handles as native ones, the system's error texts, the path forms file calls need, the
// late-bound user32 functions, and whose a listening process is. Included by those bodies
// (and their tests) only.
#pragma once

// winsock2 must come before windows.h, and mstcpip and iphlpapi after both.
#include <winsock2.h>
// clang-format off
#include <windows.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <string>
#include <string_view>
#include <vector>

#include "launcher.h"
#include "platform.h"

namespace quenmark {

// user32 is loaded only when first needed (never on the already-running path). Loads it from
// the system folder; false when it cannot be loaded.
bool loadUser32();
// A user32 function by name, once user32 is loaded; nullptr otherwise.
FARPROC user32Proc(const char* name);

template <typename F>
F user32(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(user32Proc(name)));
}

namespace platform {

std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);
HANDLE native(const Handle& h);
SOCKET native(const Socket& s);
// Takes ownership of a handle that a call returned (invalid for 0 and INVALID_HANDLE_VALUE).
Handle own(HANDLE h);

// The system's own text for an error code, on one line; its "%1" (as in "%1 is not a valid
// Win32 application") names the program concerned, whose path may hold "%1" itself.
std::string systemMessage(DWORD code, std::string_view program);

// CreateDirectoryW takes an ordinary path only this short, leaving room for an 8.3 name in it.
constexpr std::size_t kMaxFolderPath = MAX_PATH - 12;

// The form of a path that file calls take at any length: from the call's limit on (MAX_PATH
// for most, kMaxFolderPath for CreateDirectoryW), the extended-length \\?\ form, which no
// manifest or registry setting is needed for. Paths here are clean (backslashes, no "." or
// ".."), as that form requires.
std::wstring fileApiPath(std::string_view path, std::size_t limit = MAX_PATH);
// Turns the \\?\ forms that GetFinalPathNameByHandleW returns back into ordinary paths.
std::wstring withoutVerbatimPrefix(std::wstring path);

// A listener of the process's, as the listener table shows it: ours when the process runs as
// our user; else not ours, with what is known in its "who" ("pid 4242, not our user's", an
// elevated process, one that no longer exists); pid 0 (no process named) says nothing.
Listener listenerOwner(DWORD pid);

// The steps of loopbackListeners, each on its own so the bench can time them: the table call
// from iphlpapi in the system folder (nullptr when it cannot be had), and the owners' pids of
// one family's listeners that take connections to 127.0.0.1 on the port (nothing when the
// table cannot be read).
using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);
GetExtendedTcpTableFn listenerTableCall();
std::optional<std::vector<DWORD>> loopbackListenerPids(GetExtendedTcpTableFn getTable, ULONG family,
                                                       int port);

}  // namespace platform
}  // namespace quenmark
