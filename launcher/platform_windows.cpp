// The Windows bodies of the platform seam. Wide (W) calls only; text crosses as WTF-8.
// winsock2 must come before windows.h, and mstcpip and iphlpapi after both.
#include <winsock2.h>
// clang-format off
#include <windows.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <string>
#include <vector>

#include "hide_windows.h"
#include "launcher.h"
#include "platform.h"

namespace quenmark {
namespace platform {

const PathStyle kPathStyle = PathStyle::windows;
const bool kEnvIgnoresCase = true;
const std::string_view kRuntimeName = "node.exe";
const bool kMacos = false;

}  // namespace platform

bool loadUser32() {
  return LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) != nullptr;
}

FARPROC user32Proc(const char* name) {
  const HMODULE module = GetModuleHandleW(L"user32.dll");
  return module == nullptr ? nullptr : GetProcAddress(module, name);
}

namespace platform {

void closeNative(FileTag, std::intptr_t native) {
  CloseHandle(reinterpret_cast<HANDLE>(native));
}
void closeNative(SocketTag, std::intptr_t native) {
  closesocket(static_cast<SOCKET>(native));
}

namespace {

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

// The system's own text for an error code, on one line; its "%1" (as in "%1 is not a valid
// Win32 application") names the program concerned.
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
  for (std::size_t at; (at = text.find("%1")) != std::string::npos;) text.replace(at, 2, program);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

// The form of a path that file calls take at any length: past MAX_PATH, the extended-length
// \\?\ form, which no manifest or registry setting is needed for. Paths here are clean
// (backslashes, no "." or ".."), as that form requires.
std::wstring fileApiPath(std::string_view path) {
  std::wstring w = wide(path);
  if (w.size() < MAX_PATH) return w;
  if (w.size() > 2 && w[1] == L':' && w[2] == L'\\') return L"\\\\?\\" + w;
  if (w.rfind(L"\\\\", 0) == 0 && w.rfind(L"\\\\?\\", 0) != 0 && w.rfind(L"\\\\.\\", 0) != 0) {
    return L"\\\\?\\UNC\\" + w.substr(2);
  }
  return w;
}

// Turns the \\?\ forms that GetFinalPathNameByHandleW returns back into ordinary paths.
std::wstring withoutVerbatimPrefix(std::wstring path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() >= 6 && path[5] == L':') return path.substr(4);
  return path;
}

Handle openNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return own(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr));
}

// An inheritable duplicate, for the child's handle list only.
Handle inheritable(const Handle& h) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), native(h), GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return own(copy);
}

std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& e : entries) {
    if (e.empty()) continue;  // an empty string would end the block early
    block += wide(e);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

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

// Console control events and the watcher's window both put requests here. The queue is a
// manual-reset event, named after our process so the console handler (which gets no context
// of its own) can find it: set by the first request, it stays set for everyone who looks (the
// watcher, a failure dialog), and later requests change nothing.
std::wstring queueName(DWORD pid) {
  return L"Local\\quenmark-stop-requests-" + std::to_wstring(pid);
}

void putRequest() {
  const HANDLE queue =
      OpenEventW(EVENT_MODIFY_STATE, FALSE, queueName(GetCurrentProcessId()).c_str());
  if (queue == nullptr) return;
  SetEvent(queue);
  CloseHandle(queue);
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  putRequest();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Returning lets Windows end us before the server is killed; it ends us anyway soon.
    Sleep(INFINITE);
  }
  return TRUE;
}

constexpr wchar_t kWatcherClass[] = L"QuenmarkWatcher";

LRESULT CALLBACK watcherProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  using DefWindowProcWFn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
  switch (message) {
    case WM_CLOSE:  // what taskkill without /F sends
      putRequest();
      return 0;
    case WM_QUERYENDSESSION:
      // Only a question: another program may still veto the log-off, and the app must then
      // go on. Answered at once; the stop comes with the end itself.
      return TRUE;
    case WM_ENDSESSION:
      if (wParam) putRequest();  // FALSE: the session goes on after all
      return 0;
    default:
      return user32<DefWindowProcWFn>("DefWindowProcW")(window, message, wParam, lParam);
  }
}

// A hidden top-level window that turns close and end-of-session messages into requests. A
// GUI-subsystem process gets no console events, so this is how a polite stop reaches us.
HWND createWatcherWindow() {
  if (!loadUser32()) return nullptr;
  using RegisterClassWFn = ATOM(WINAPI*)(const WNDCLASSW*);
  using CreateWindowExWFn = HWND(WINAPI*)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND,
                                          HMENU, HINSTANCE, LPVOID);
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = watcherProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kWatcherClass;
  user32<RegisterClassWFn>("RegisterClassW")(&windowClass);
  return user32<CreateWindowExWFn>("CreateWindowExW")(0, kWatcherClass, L"Quenmark", WS_OVERLAPPED,
                                                      0, 0, 0, 0, nullptr, nullptr,
                                                      windowClass.hInstance, nullptr);
}

}  // namespace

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
      CreateDirectoryW(fileApiPath(path.substr(0, i)).c_str(), nullptr);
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

InstanceLock lockInstance(const std::string&) {
  // The Local namespace is the session's own. A same-named object that another user made is
  // refused (access denied): no lock then, as when none can be made at all.
  Handle mutex = own(CreateMutexW(nullptr, FALSE, L"Local\\Quenmark-launcher"));
  if (!mutex.valid()) return {};
  // Owned by this, the main, thread until it ends; a holder that ended without releasing it
  // leaves it abandoned, which hands it to the next waiter like a release.
  switch (WaitForSingleObject(native(mutex), 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
      return {LockState::taken, std::move(mutex)};
    case WAIT_TIMEOUT:
      return {LockState::held, {}};
    default:
      return {};
  }
}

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

// Whether the process runs as the same user as we do. One we may not open is not ours.
bool sameUser(DWORD pid, const std::vector<unsigned char>& ours) {
  if (ours.empty()) return false;
  const Handle process = own(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  std::vector<unsigned char> theirs = tokenUser(native(process));
  if (theirs.empty()) return false;
  return EqualSid(theirs.data(), const_cast<unsigned char*>(ours.data())) != FALSE;
}

// A table of iphlpapi's, grown until it fits; empty on failure.
template <typename Fn>
std::vector<unsigned char> listenerTable(Fn getTable, ULONG family) {
  std::vector<unsigned char> table;
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD r = getTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                             TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (r == NO_ERROR && !table.empty()) return table;
    if (r != ERROR_INSUFFICIENT_BUFFER && r != NO_ERROR) return {};
    table.resize(size + 16 * sizeof(MIB_TCP6ROW_OWNER_PID));  // room for a few more
    size = static_cast<DWORD>(table.size());
  }
  return {};
}

}  // namespace

std::optional<std::vector<Listener>> loopbackListeners(int port) {
  // From the system folder, like user32: never a copy planted beside the launcher.
  const HMODULE iphlpapi = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (iphlpapi == nullptr) return std::nullopt;
  using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);
  const auto getTable = reinterpret_cast<GetExtendedTcpTableFn>(
      reinterpret_cast<void*>(GetProcAddress(iphlpapi, "GetExtendedTcpTable")));
  if (getTable == nullptr) return std::nullopt;

  std::vector<DWORD> pids;
  const std::vector<unsigned char> v4 = listenerTable(getTable, AF_INET);
  if (v4.empty()) return std::nullopt;
  const auto* rows4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
  for (DWORD i = 0; i < rows4->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows4->table[i];
    const bool reachable = row.dwLocalAddr == htonl(INADDR_LOOPBACK) || row.dwLocalAddr == 0;
    if (reachable && ntohs(static_cast<u_short>(row.dwLocalPort)) == port) {
      pids.push_back(row.dwOwningPid);
    }
  }
  // A dual-stack listener on "::" takes IPv4 connections too; so does "::ffff:127.0.0.1".
  const std::vector<unsigned char> v6 = listenerTable(getTable, AF_INET6);
  if (!v6.empty()) {
    const auto* rows6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    static constexpr unsigned char kAny[16] = {};
    static constexpr unsigned char kMapped[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                                  0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    for (DWORD i = 0; i < rows6->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = rows6->table[i];
      const bool reachable = std::equal(row.ucLocalAddr, row.ucLocalAddr + 16, kAny) ||
                             std::equal(row.ucLocalAddr, row.ucLocalAddr + 16, kMapped);
      if (reachable && ntohs(static_cast<u_short>(row.dwLocalPort)) == port) {
        pids.push_back(row.dwOwningPid);
      }
    }
  }

  const std::vector<unsigned char> ours = tokenUser(GetCurrentProcess());
  std::vector<Listener> listeners;
  for (DWORD pid : pids) {
    // No process has id 0 of its own: such a row means the system does not know the owner.
    listeners.push_back({"pid " + std::to_string(pid),
                         pid == 0 ? std::nullopt : std::optional<bool>(sameUser(pid, ours))});
  }
  return listeners;
}

Handle openAppend(const std::string& path) {
  // Append only: without FILE_WRITE_DATA every write, through every duplicate, lands at the end.
  return own(CreateFileW(fileApiPath(path).c_str(), FILE_GENERIC_WRITE & ~FILE_WRITE_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

void writeOnce(const Handle& file, std::string_view bytes) {
  DWORD written = 0;
  WriteFile(native(file), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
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

namespace {

// CreateProcessW refuses a working folder past this, whatever the manifest says.
constexpr std::size_t kMaxWorkingFolder = MAX_PATH - 2;

// The path, or its short (8.3) form where it is longer than the limit and the volume keeps
// short names; nothing when it cannot be had that short.
std::optional<std::wstring> within(const std::string& path, std::size_t limit) {
  std::wstring w = wide(path);
  if (w.size() <= limit) return w;
  const std::wstring verbatim = fileApiPath(path);
  std::wstring shortPath(verbatim.size() + 1, L'\0');
  const DWORD n =
      GetShortPathNameW(verbatim.c_str(), shortPath.data(), static_cast<DWORD>(shortPath.size()));
  if (n == 0 || n >= shortPath.size()) return std::nullopt;
  shortPath.resize(n);
  shortPath = withoutVerbatimPrefix(shortPath);
  if (shortPath.size() > limit) return std::nullopt;
  return shortPath;
}

}  // namespace

Spawned spawnServer(const ServerLaunch& launch) {
  const auto failed = [&](DWORD code) {
    return Spawned{std::nullopt, systemMessage(code, launch.program), {}};
  };
  const Handle input = openNul(GENERIC_READ);
  const Handle output = launch.output != nullptr && launch.output->valid()
                            ? inheritable(*launch.output)
                            : openNul(GENERIC_WRITE);
  if (!input.valid() || !output.valid()) return failed(GetLastError());

  // Only these two are inherited, whatever else happens to be inheritable in this process.
  HANDLE inherited[] = {native(input), native(output)};
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<unsigned char> listMemory(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
    return failed(GetLastError());
  }
  struct ListOwner {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListOwner() { DeleteProcThreadAttributeList(list); }
  } listOwner{list};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    return failed(GetLastError());
  }

  ProcessDescription process;
  process.startup.StartupInfo.cb = sizeof process.startup;
  process.startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  process.startup.StartupInfo.hStdInput = native(input);
  process.startup.StartupInfo.hStdOutput = native(output);
  process.startup.StartupInfo.hStdError = native(output);
  process.startup.lpAttributeList = list;
  process.creationFlags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  hideWindow(process);

  std::vector<std::string> argv{launch.program};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::wstring command = wide(commandLine(argv));
  std::wstring block = environmentBlock(launch.env);
  // A program path past MAX_PATH in its short form, which every version takes, else in the
  // extended-length form. The command line keeps the ordinary form as argv[0].
  const std::wstring program =
      within(launch.program, MAX_PATH - 1).value_or(fileApiPath(launch.program));
  const std::optional<std::wstring> folder = within(launch.workingDir, kMaxWorkingFolder);
  if (!folder) {
    return {std::nullopt,
            launch.workingDir + ": longer than a working folder may be on Windows (" +
                std::to_string(kMaxWorkingFolder) + " characters)",
            {}};
  }

  // The server runs in a job that ends with our last handle to it: however the launcher
  // ends, the server and everything it started end too. A crash ends the server instead of
  // holding it on the error-reporting dialog, so the launcher sees it end. It starts
  // suspended so that it is in the job before it can start anything.
  std::string unguarded;
  Handle job = own(CreateJobObjectW(nullptr, nullptr));
  if (job.valid()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!SetInformationJobObject(native(job), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
      unguarded = "no job: " + systemMessage(GetLastError(), launch.program);
      job = Handle();
    }
  } else {
    unguarded = "no job: " + systemMessage(GetLastError(), launch.program);
  }

  PROCESS_INFORMATION created{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                      process.creationFlags | CREATE_SUSPENDED, block.data(), folder->c_str(),
                      &process.startup.StartupInfo, &created)) {
    Spawned refused = failed(GetLastError());
    // The system's text says nothing of why such a path fails where others work.
    if (const std::size_t length = wide(launch.program).size(); length >= MAX_PATH) {
      refused.error += " " + launch.program + ": " + std::to_string(length) +
                       " characters, more than the " + std::to_string(MAX_PATH - 1) +
                       " of a path that every Windows starts programs from";
    }
    return refused;
  }
  // Where jobs cannot nest (before Windows 8, inside a job that forbids it) the server runs
  // without one and a stop request still ends it.
  if (job.valid() && !AssignProcessToJobObject(native(job), created.hProcess)) {
    unguarded = "not in its job: " + systemMessage(GetLastError(), launch.program);
    job = Handle();
  }
  ResumeThread(created.hThread);
  CloseHandle(created.hThread);
  Process server;
  server.pid = static_cast<int>(created.dwProcessId);
  server.handle = own(created.hProcess);
  server.guard = std::move(job);
  return {std::move(server), {}, std::move(unguarded)};
}

void kill(const Process& process) {
  if (process.guard.valid() && TerminateJobObject(native(process.guard), 1)) return;
  TerminateProcess(native(process.handle), 1);
}

bool waitEnded(const Process& process, std::optional<std::chrono::milliseconds> timeout) {
  const DWORD ms =
      timeout ? static_cast<DWORD>(std::max<long long>(0, timeout->count())) : INFINITE;
  return WaitForSingleObject(native(process.handle), ms) != WAIT_TIMEOUT;
}

Requests holdRequests() {
  // user32 is slow to load (half a second under Wine); loading it here, before the server
  // exists, lets the watcher's window appear right after the server starts, so a close
  // request is not refused for want of a window.
  loadUser32();
  Requests requests;
  requests.queue =
      own(CreateEventW(nullptr, TRUE, FALSE, queueName(GetCurrentProcessId()).c_str()));
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  return requests;
}

void releaseRequests(Requests& requests) {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  requests.queue = Handle();
}

void awaitRequest(const Requests& requests) {
  // Without a queue nothing can deliver a request; a failed wait must never read as one.
  if (!requests.queue.valid()) Sleep(INFINITE);
  const HANDLE queue = native(requests.queue);
  const HWND window = createWatcherWindow();
  if (window == nullptr) {
    WaitForSingleObject(queue, INFINITE);
    return;
  }
  using MsgWaitFn = DWORD(WINAPI*)(DWORD, const HANDLE*, BOOL, DWORD, DWORD);
  using PeekMessageWFn = BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT, UINT);
  using DispatchMessageWFn = LRESULT(WINAPI*)(const MSG*);
  const auto msgWait = user32<MsgWaitFn>("MsgWaitForMultipleObjects");
  const auto peekMessage = user32<PeekMessageWFn>("PeekMessageW");
  const auto dispatchMessage = user32<DispatchMessageWFn>("DispatchMessageW");
  // One wait on the queue and on the window's messages together: still one task of our own.
  for (;;) {
    const DWORD woke = msgWait(1, &queue, FALSE, INFINITE, QS_ALLINPUT);
    if (woke == WAIT_OBJECT_0) return;
    if (woke != WAIT_OBJECT_0 + 1) {
      WaitForSingleObject(queue, INFINITE);
      return;
    }
    MSG message;
    while (peekMessage(&message, nullptr, 0, 0, PM_REMOVE)) dispatchMessage(&message);
  }
}

}  // namespace platform

std::string openBrowser(std::string_view url) {
  // From the system folder: a search that includes the current folder could run a planted copy.
  // rundll32 is always there, so a hand-off that fails is silent, as it is everywhere.
  std::wstring system(MAX_PATH, L'\0');
  const UINT n = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (n == 0 || n >= system.size()) return "";
  system.resize(n);
  const std::string rundll32 =
      joinPath({platform::narrow(system), "rundll32.exe"}, PathStyle::windows);
  std::wstring command =
      platform::wide(commandLine({rundll32, "url.dll,FileProtocolHandler", std::string(url)}));
  const std::wstring program = platform::wide(rundll32);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  // Started in the system folder: a browser it starts fresh keeps rundll32's working folder,
  // and would otherwise hold the install folder, which then cannot be deleted or uninstalled.
  if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     system.c_str(), &startup, &created)) {
    CloseHandle(created.hThread);
    CloseHandle(created.hProcess);
  }
  return "";
}

}  // namespace quenmark
