// The Windows bodies of the system itself: environment, files, the own path, standard error,
// and what the Windows bodies share (text between WTF-8 and UTF-16, owned handles, the
// system's error texts, long paths, user32). Wide (W) calls only; text crosses as WTF-8.
#include <string>
#include <vector>

#include "system.h"
#include "windows_internal.h"

namespace quenmark {

bool loadUser32() {
  return LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) != nullptr;
}

FARPROC user32Proc(const char* name) {
  const HMODULE module = GetModuleHandleW(L"user32.dll");
  return module == nullptr ? nullptr : GetProcAddress(module, name);
}

namespace platform {

const PathStyle kPathStyle = PathStyle::windows;
const bool kEnvIgnoresCase = true;
const std::string_view kRuntimeName = "node.exe";
const bool kMacos = false;

std::wstring wide(std::string_view text) {
  const std::u16string u = utf16FromWtf8(text);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view text) {
  return wtf8FromUtf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

HANDLE native(const Handle& h) {
  return reinterpret_cast<HANDLE>(h.native());
}
SOCKET native(const Socket& s) {
  return static_cast<SOCKET>(s.native());
}
Handle own(HANDLE h) {
  return Handle(reinterpret_cast<std::intptr_t>(h));
}
Handle duplicate(HANDLE h, bool inheritable) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, inheritable,
                       DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return own(copy);
}

void closeNative(HandleTag, std::intptr_t native) {
  CloseHandle(reinterpret_cast<HANDLE>(native));
}
void closeNative(SocketTag, std::intptr_t native) {
  closesocket(static_cast<SOCKET>(native));
}

std::string systemMessage(DWORD code, std::string_view program) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = systemMessageText(n > 0 ? narrow(std::wstring_view(buffer, n)) : "");
  LocalFree(buffer);
  text = fillInsert(text, program);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

Error windowsError(DWORD code, std::string_view program) {
  return Error{static_cast<long>(code), systemMessage(code, program)};
}

std::wstring fileApiPath(std::string_view path, std::size_t limit) {
  std::wstring w = wide(path);
  if (w.size() < limit) return w;
  if (w.size() > 2 && w[1] == L':' && w[2] == L'\\') return L"\\\\?\\" + w;
  if (w.rfind(L"\\\\", 0) == 0 && w.rfind(L"\\\\?\\", 0) != 0 && w.rfind(L"\\\\.\\", 0) != 0) {
    return L"\\\\?\\UNC\\" + w.substr(2);
  }
  return w;
}

std::wstring withoutVerbatimPrefix(std::wstring path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() >= 6 && path[5] == L':') return path.substr(4);
  return path;
}

std::optional<std::string> env(const char* name) {
  const std::wstring wname = wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);
  }
}

Result<std::vector<std::string>> environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return windowsError(GetLastError());
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    entries.push_back(narrow(entry));
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

std::string homeDir() {
  return env("USERPROFILE").value_or("");
}

bool exists(const std::string& path) {
  // Opening follows links and junctions, as a query of the target's attributes should.
  const Handle h = own(CreateFileW(fileApiPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return h.valid();
}

Result<void> makeDirs(const std::string& path) {
  // Every prefix that ends before a separator, then the whole path. A prefix fails harmlessly
  // (a drive or share root, a parent that may not be written to); the whole path's call says
  // whether the folder is there.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (!CreateDirectoryW(fileApiPath(path.substr(0, i), kMaxFolderPath).c_str(), nullptr) &&
          i == path.size()) {
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS) return windowsError(error);
      }
    }
  }
  return {};
}

Result<std::string> ownExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return windowsError(GetLastError());
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);  // truncated: long paths go up to 32767 characters
    if (path.size() > 65536) return windowsError(ERROR_INSUFFICIENT_BUFFER);
  }
  // Where links cannot be resolved (a volume without a drive letter, such as a RAM disk or
  // some mounted images, has no DOS name), the path we were started by still finds the
  // install: never an empty one, which would make the layout relative.
  const std::string started = narrow(withoutVerbatimPrefix(path));
  const Handle file = own(CreateFileW(fileApiPath(started).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return started;
  std::wstring resolved(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(native(file), resolved.data(),
                                              static_cast<DWORD>(resolved.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return started;
    if (n < resolved.size()) {
      resolved.resize(n);
      break;
    }
    resolved.resize(n + 1);
  }
  return narrow(withoutVerbatimPrefix(resolved));
}

Result<std::string> currentDir() {
  std::wstring here(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(here.size()), here.data());
    if (n == 0) return windowsError(GetLastError());
    if (n < here.size()) {
      here.resize(n);
      return narrow(here);
    }
    here.resize(n);
  }
}

void resetInherited() {
  // Nothing to put right: the server gets only the handles in its list, and the browser
  // and dialogs are started without inheritance.
}

void writeOutsideLog(std::string_view bytes) {
  // A GUI program has a standard error only when whoever started it gave it one. The debugger
  // output always exists: a debugger or a viewer of it (one needs no rights to run) shows the
  // line, and without either it costs next to nothing. The event log would want a registered
  // source, which a per-user install does not have.
  OutputDebugStringW(wide(bytes).c_str());
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(error, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace platform
}  // namespace quenmark
