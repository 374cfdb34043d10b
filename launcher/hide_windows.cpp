// hideWindow and fail: how the server starts unseen, and the error dialog.
#include "hide_windows.h"

#include <string>

#include "launcher.h"

namespace quenmark {

void hideWindow(ProcessDescription& process) {
  process.startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
  process.startup.StartupInfo.wShowWindow = SW_HIDE;
  process.creationFlags |= CREATE_NO_WINDOW;
}

bool loadUser32() {
  return LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) != nullptr;
}

FARPROC user32Proc(const char* name) {
  const HMODULE module = GetModuleHandleW(L"user32.dll");
  return module == nullptr ? nullptr : GetProcAddress(module, name);
}

void fail(std::string_view message) {
  if (!loadUser32()) return;
  using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  const auto messageBox = user32<MessageBoxWFn>("MessageBoxW");
  if (messageBox == nullptr) return;
  const std::u16string text = utf16FromWtf8(message);
  messageBox(nullptr, reinterpret_cast<LPCWSTR>(text.c_str()), L"Quenmark", MB_OK | MB_ICONERROR);
}

}  // namespace quenmark
