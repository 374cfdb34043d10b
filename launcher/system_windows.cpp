// The Windows bodies of the platform seam for the system itself: environment, files, the
// own path, the log file, the clock, and the one-launcher lock. Wide (W) calls only; text
// crosses as WTF-8.
#include <algorithm>
#include <string>
#include <vector>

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

void closeNative(FileTag, std::intptr_t native) {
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
  std::string text = n > 0 ? narrow(std::wstring_view(buffer, n)) : "";
  LocalFree(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  text = fillInsert(text, program);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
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

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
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

void makeDirs(const std::string& path) {
  // Every prefix that ends before a separator, then the whole path; a drive or share root
  // fails harmlessly.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      CreateDirectoryW(fileApiPath(path.substr(0, i), kMaxFolderPath).c_str(), nullptr);
    }
  }
}

std::string ownExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);  // truncated: long paths go up to 32767 characters
    if (path.size() > 65536) return {};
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

std::string currentDir() {
  std::wstring here(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(here.size()), here.data());
    if (n == 0) return {};
    if (n < here.size()) {
      here.resize(n);
      return narrow(here);
    }
    here.resize(n);
  }
}

// Windows keeps no runtime folder per user: the data folder holds the lock.
const std::string_view kUserRuntimeFolders;

// The locked byte's offset, in units of 4 GiB: at 4 TiB.
constexpr DWORD kLockedByteHigh = 0x400;

InstanceLock lockInstance(std::string_view, const std::string& dataFolder) {
  // A file in the data folder, not a named object: any process of the session could create
  // a Local name first (every launcher would then wait), an elevated launcher's object cannot
  // be opened fully by a normal one, and two sessions of one user share the port, as they
  // share the data folder. Never through a link someone put there; never inherited.
  const std::string path = joinPath({dataFolder, "launcher.lock"}, PathStyle::windows);
  // Read access only, shared for reading and writing: a backup or sync tool that has the file
  // open, or opens it now, neither makes a start wait nor is refused. Never shared for
  // deletion, so nobody can remove it while it is held and let a second supervisor in.
  Handle file = own(CreateFileW(fileApiPath(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    // A program that holds it open without sharing (or an earlier launcher, which did that).
    if (GetLastError() == ERROR_SHARING_VIOLATION) return {LockState::held, {}};
    return {};
  }
  // The lock is one byte far past the end of the empty file, where no reader ever reads; the
  // system drops it with the handle, however the holder ends.
  OVERLAPPED at{};
  at.OffsetHigh = kLockedByteHigh;
  if (LockFileEx(native(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return {LockState::taken, std::move(file)};
  }
  if (GetLastError() == ERROR_LOCK_VIOLATION) return {LockState::held, {}};
  return {};
}

void resetInherited() {
  // Nothing to put right: the server gets only the handles in its list, and the browser
  // and dialogs are started without inheritance.
}

Handle openAppend(const std::string& path) {
  // Append only: without FILE_WRITE_DATA every write, through every duplicate, lands at the end.
  // Readable, so that a line can see where the file ends; a log that may only be written is
  // still a log.
  const std::wstring name = fileApiPath(path);
  const auto open = [&](DWORD access) {
    return own(CreateFileW(name.c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  constexpr DWORD kAppend = FILE_GENERIC_WRITE & ~FILE_WRITE_DATA;
  Handle file = open(kAppend | FILE_READ_DATA);
  if (!file.valid() && GetLastError() == ERROR_ACCESS_DENIED) file = open(kAppend);
  return file;
}

std::optional<FileEnd> fileEnd(const Handle& file) {
  const std::optional<std::uint64_t> size = fileSize(file);
  if (!size) return std::nullopt;
  if (*size == 0) return FileEnd{};
  // A read at an offset; the file pointer it moves is no matter to append-only writes.
  const std::uint64_t at = *size - 1;
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  char last;
  DWORD read = 0;
  if (!ReadFile(native(file), &last, 1, &read, &where) || read != 1) return std::nullopt;
  return FileEnd{*size, last};
}

long long writeOnce(const Handle& file, std::string_view bytes) {
  DWORD written = 0;
  if (!WriteFile(native(file), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
    return written > 0 ? static_cast<long long>(written) : -1;
  }
  return written;
}

std::optional<std::uint64_t> fileSize(const Handle& file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(native(file), &size)) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool truncateFile(const Handle& file, std::uint64_t size) {
  // The log's own handle may only append: cutting needs FILE_WRITE_DATA, on a handle of its
  // own for just this.
  const Handle writable = own(ReOpenFile(
      native(file), FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
  if (!writable.valid()) return false;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(native(writable), FileEndOfFileInfo, &end, sizeof end) != 0;
}

void writeStandardError(std::string_view bytes) {
  // A GUI program has a standard error only when whoever started it gave it one.
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(error, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

LocalTime localNow() {
  FILETIME utc, local;
  GetSystemTimeAsFileTime(&utc);
  FileTimeToLocalFileTime(&utc, &local);
  const auto ticks = [](const FILETIME& t) {
    return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                  t.dwLowDateTime);
  };
  SYSTEMTIME fields;
  FileTimeToSystemTime(&local, &fields);
  const long long offsetTicks = ticks(local) - ticks(utc);
  // Round to whole seconds: both stamps come from one reading, so the difference is exact.
  const int offsetSeconds =
      static_cast<int>((offsetTicks + (offsetTicks >= 0 ? 5000000 : -5000000)) / 10000000);
  return {fields.wYear,   fields.wMonth,  fields.wDay,  fields.wHour,
          fields.wMinute, fields.wSecond, offsetSeconds};
}

}  // namespace platform
}  // namespace quenmark
