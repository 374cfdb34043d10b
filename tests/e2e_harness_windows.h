// What the Windows-only end-to-end cases use of the harness's Windows body beyond the shared
// interface: text conversions, Wine, process handles and the launcher's windows.
#pragma once

#include <winsock2.h>
// clang-format off
#include <windows.h>
// clang-format on

#include <string>
#include <string_view>
#include <vector>

#include "e2e_harness.h"

namespace quenmark::e2e::windows {

// UTF-16 from WTF-8 and back: a lone surrogate survives both ways.
std::wstring wide(std::string_view wtf8);
std::string wtf8(std::wstring_view utf16);

// The system's text for an error code, without the line end.
std::string systemMessage(DWORD code);
// A path handed over by the build: under Wine a host path (/work/...), which Wine maps to Z:;
// built on Windows itself, a Windows path.
fs::path fromHost(const char* path);

HANDLE handleOf(const Process& process);
// The launcher's watcher window, which must be there, one and never shown, from the time it
// holds stop requests (before the runtime is looked for).
HWND watcherWindow(const Process& launcher);

// The working folders the browser program was started in, one a line.
std::string browserWorkingFolders(const InstalledLauncher& fixture);

}  // namespace quenmark::e2e::windows
