// The top-level windows of one class that a process owns, as a test finds the launcher's
// watcher window.
#pragma once

#include <windows.h>

#include <cwchar>
#include <vector>

namespace quenmark::testing {

inline std::vector<HWND> windowsOfClass(DWORD pid, const wchar_t* className) {
  struct Search {
    DWORD pid;
    const wchar_t* className;
    std::vector<HWND> found;
  } search{pid, className, {}};
  EnumWindows(
      [](HWND h, LPARAM param) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        wchar_t name[64] = {};
        GetClassNameW(h, name, 64);
        if (owner == s.pid && std::wcscmp(name, s.className) == 0) s.found.push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace quenmark::testing
