// End-to-end runs of the built Quenmark.exe under Wine, in temporary install folders, with
// the real Windows Node runtime. The test builds the launcher's environment block itself:
// LOCALAPPDATA points into the test's folder (Wine would otherwise set it from its own
// profile). Dialogs are read from the launcher's real windows and dismissed through them.
// The browser hand-off goes rundll32 -> winebrowser -> the host's xdg-open, which CTest puts
// first on the host PATH as a recording stand-in (fixtures/host-bin/xdg-open) that appends
// the address to the host file BROWSER_RECORD names. Wine hands its programs' host
// environment down unchanged, whatever their Windows environment, so that file is one per
// CTest run, not per test folder: the tests run one at a time and clear it.
#include <winsock2.h>
// clang-format off
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "run_record.h"
#include "temp_dir.h"

namespace quenmark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::launcherMessages;
using testing::lines;
using testing::slurp;
using testing::spit;
using testing::waitFor;

constexpr const char* kMissingRuntimeText =
    "Quenmark is missing its runtime files. Please re-download the app.";
constexpr const char* kCouldNotStartText =
    "Quenmark could not start. See launcher.log in the Quenmark data folder.";
// winebrowser hands the address on with a '/' appended.
constexpr const char* kBrowserRecord = "http://127.0.0.1:3900/\n";

// ---- text and paths

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// A path as the launcher and the server write it: UTF-8, backslashes.
std::string utf8(const fs::path& p) {
  return narrow(p.wstring());
}

bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A path in the form file calls take at any length.
std::wstring verbatim(const fs::path& p) {
  const std::wstring w = p.wstring();
  return w.size() < MAX_PATH ? w : L"\\\\?\\" + w;
}

std::wstring withoutVerbatim(std::wstring w) {
  return w.rfind(L"\\\\?\\", 0) == 0 ? w.substr(4) : w;
}

// The path's short (8.3) form where it is longer than MAX_PATH: what a program that long can
// be started by.
fs::path startable(const fs::path& p) {
  if (p.wstring().size() < MAX_PATH) return p;
  std::wstring out(32768, L'\0');
  out.resize(GetShortPathNameW(verbatim(p).c_str(), out.data(), 32768));
  return withoutVerbatim(out);
}

// The long form of a path the server reports, as UTF-8.
std::string longForm(const std::string& path) {
  std::wstring out(32768, L'\0');
  const DWORD n = GetLongPathNameW(verbatim(fs::path(wide(path))).c_str(), out.data(), 32768);
  if (n == 0 || n >= 32768) return path;
  out.resize(n);
  return narrow(withoutVerbatim(out));
}

// A host path handed over by the build (/work/...): Wine maps the host's root to Z:.
fs::path fromHost(const char* path) {
  std::wstring p = L"Z:" + wide(path);
  std::replace(p.begin(), p.end(), L'/', L'\\');
  return p;
}

std::string lastMessage(const std::string& log) {
  const std::vector<std::string> messages = launcherMessages(log);
  return messages.empty() ? std::string() : messages.back();
}

// The system's text for an error code, as FormatMessageW gives it, without the line end.
std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::wstring text(buffer, n);
  LocalFree(buffer);
  while (!text.empty() && std::iswspace(text.back())) text.pop_back();
  return narrow(text);
}

// ---- the server's view (JSON.stringify output: strings, numbers, arrays, objects)

// Reads the JSON string starting at the quote at `at`; nothing when there is none.
std::optional<std::string> jsonStringAt(const std::string& json, std::size_t& at) {
  if (at >= json.size() || json[at] != '"') return std::nullopt;
  std::wstring out;
  for (++at; at < json.size() && json[at] != '"'; ++at) {
    if (json[at] != '\\') {
      const std::size_t end = std::min(json.find_first_of("\"\\", at), json.size());
      out += wide(json.substr(at, end - at));
      at = end - 1;
      continue;
    }
    const char e = json[++at];
    if (e == 'u') {
      out += static_cast<wchar_t>(std::stoi(json.substr(at + 1, 4), nullptr, 16));
      at += 4;
    } else {
      constexpr std::string_view kFrom = "nrtbf", kTo = "\n\r\t\b\f";
      const std::size_t k = kFrom.find(e);
      out += static_cast<wchar_t>(k == std::string_view::npos ? e : kTo[k]);
    }
  }
  ++at;
  return narrow(out);
}

// The first string value under the key; nothing when absent or not a string.
std::optional<std::string> jsonString(const std::string& json, const std::string& key) {
  std::size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  at += key.size() + 3;
  return jsonStringAt(json, at);
}

// The array of strings under the key.
std::vector<std::string> jsonStrings(const std::string& json, const std::string& key) {
  std::vector<std::string> out;
  std::size_t at = json.find("\"" + key + "\":[");
  if (at == std::string::npos) return out;
  at += key.size() + 4;
  while (std::optional<std::string> s = jsonStringAt(json, at)) {
    out.push_back(*s);
    if (at < json.size() && json[at] == ',') ++at;
  }
  return out;
}

std::optional<int> jsonNumber(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  return std::atoi(json.c_str() + at + key.size() + 3);
}

// A variable of the host environment, which Wine copies into the Windows one at its start.
std::optional<std::string> hostVariable(const char* name) {
  wchar_t buffer[4096];
  const DWORD n = GetEnvironmentVariableW(wide(name).c_str(), buffer, 4096);
  if (n == 0 || n >= 4096) return std::nullopt;
  return narrow({buffer, n});
}

// ---- waiting, sockets and windows

SOCKET connectPort3900() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return INVALID_SOCKET;
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3900);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval limit{0, 300 * 1000};
  if (select(0, nullptr, &writable, &failed, &limit) != 1 || !FD_ISSET(s, &writable)) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  nonBlocking = 0;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  return s;
}

bool listening() {
  const SOCKET s = connectPort3900();
  if (s == INVALID_SOCKET) return false;
  closesocket(s);
  return true;
}

// One GET on port 3900; the whole response, empty when nothing answered.
std::string get(const std::string& target) {
  const SOCKET s = connectPort3900();
  if (s == INVALID_SOCKET) return {};
  const DWORD limit = 2000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:3900\r\nConnection: close\r\n\r\n";
  send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string response;
  char buffer[4096];
  for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
  closesocket(s);
  return response;
}

// The process's top-level windows of the class, shown or not.
std::vector<HWND> windowsOf(DWORD pid, const wchar_t* className) {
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

struct Dialog {
  HWND window = nullptr;
  std::string caption;
  std::string text;
};

// The process's message box once it is on screen.
std::optional<Dialog> shownDialog(DWORD pid) {
  for (HWND h : windowsOf(pid, L"#32770")) {
    if (!IsWindowVisible(h)) continue;
    wchar_t buffer[1024] = {};
    GetWindowTextW(h, buffer, 1024);
    Dialog d{h, narrow(buffer), {}};
    buffer[0] = L'\0';
    GetDlgItemTextW(h, 0xFFFF, buffer, 1024);  // the message box's static text
    d.text = narrow(buffer);
    return d;
  }
  return std::nullopt;
}

// The ids of the dialog's buttons.
std::vector<int> buttonsOf(HWND dialog) {
  std::vector<int> ids;
  EnumChildWindows(
      dialog,
      [](HWND h, LPARAM param) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(h, name, 64);
        if (std::wcscmp(name, L"Button") == 0) {
          reinterpret_cast<std::vector<int>*>(param)->push_back(GetDlgCtrlID(h));
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ids));
  return ids;
}

// The pixels of a screen rectangle, or of a drawing of the same size.
std::vector<COLORREF> pixels(HDC source, const RECT& r, HICON drawn = nullptr) {
  const int w = r.right - r.left, h = r.bottom - r.top;
  const HDC memory = CreateCompatibleDC(source);
  const HBITMAP bitmap = CreateCompatibleBitmap(source, w, h);
  const HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, w, h, source, r.left, r.top, SRCCOPY);
  if (drawn != nullptr) {
    // On the background the screen shows at the corner, as the dialog draws it.
    const HBRUSH background = CreateSolidBrush(GetPixel(memory, 0, 0));
    const RECT all{0, 0, w, h};
    FillRect(memory, &all, background);
    DeleteObject(background);
    DrawIconEx(memory, 0, 0, drawn, w, h, 0, nullptr, DI_NORMAL);
  }
  std::vector<COLORREF> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out.push_back(GetPixel(memory, x, y));
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  return out;
}

// Which of the system's message-box icons the dialog shows, read off the screen: the one whose
// drawing matches its icon control pixel for pixel ("none" when none does). Another process's
// icon handle cannot be read, its pixels can.
std::string iconOf(HWND dialog) {
  HWND control = nullptr;
  EnumChildWindows(
      dialog,
      [](HWND h, LPARAM param) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(h, name, 64);
        if (std::wcscmp(name, L"Static") == 0 &&
            (GetWindowLongW(h, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
          *reinterpret_cast<HWND*>(param) = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&control));
  if (control == nullptr) return "none";
  RECT r;
  GetWindowRect(control, &r);
  const HDC screen = GetDC(nullptr);
  const std::vector<COLORREF> shown = pixels(screen, r);
  std::string found = "none";
  const auto id = [](LPCSTR resource) {
    return MAKEINTRESOURCEW(static_cast<WORD>(reinterpret_cast<ULONG_PTR>(resource)));
  };
  for (const auto& [name, icon] :
       {std::pair{"error", id(IDI_ERROR)}, std::pair{"warning", id(IDI_WARNING)},
        std::pair{"information", id(IDI_INFORMATION)}, std::pair{"question", id(IDI_QUESTION)}}) {
    if (pixels(screen, r, LoadIconW(nullptr, icon)) == shown) found = name;
  }
  ReleaseDC(nullptr, screen);
  return found;
}

// The host path that Wine maps a Windows path to.
std::string unixPath(const fs::path& p) {
  using Fn = char*(CDECL*)(LPCWSTR);
  const auto toUnix = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (toUnix == nullptr) return {};
  char* path = toUnix(p.c_str());
  const std::string out = path != nullptr ? path : "";
  HeapFree(GetProcessHeap(), 0, path);
  return out;
}

// ---- processes

// An owned process handle.
class Process {
 public:
  Process() = default;
  Process(HANDLE handle, DWORD pid, DWORD mainThread = 0)
      : handle_(handle), pid_(pid), mainThread_(mainThread) {}
  Process(Process&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)),
        pid_(other.pid_),
        mainThread_(other.mainThread_) {}
  Process& operator=(Process&& other) noexcept {
    std::swap(handle_, other.handle_);
    pid_ = other.pid_;
    mainThread_ = other.mainThread_;
    return *this;
  }
  ~Process() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }

  // Opens a running process by id (to watch and, if need be, kill it).
  static Process open(DWORD pid) {
    return {OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                        pid),
            pid};
  }

  bool valid() const { return handle_ != nullptr; }
  HANDLE handle() const { return handle_; }
  DWORD pid() const { return pid_; }
  // The id of the thread it started with, when we started it.
  DWORD mainThread() const { return mainThread_; }
  bool ended(std::chrono::milliseconds limit) const {
    return handle_ == nullptr ||
           WaitForSingleObject(handle_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  }
  std::optional<DWORD> exitCode() const {
    DWORD code = 0;
    if (!ended(0ms) || !GetExitCodeProcess(handle_, &code)) return std::nullopt;
    return code;
  }
  void kill() const {
    if (handle_ != nullptr && !ended(0ms)) {
      TerminateProcess(handle_, 99);
      ended(3s);
    }
  }

 private:
  HANDLE handle_ = nullptr;
  DWORD pid_ = 0;
  DWORD mainThread_ = 0;
};

// Holds a thread of another process still until thawed or gone out of scope.
class Frozen {
 public:
  explicit Frozen(DWORD thread) : thread_(OpenThread(THREAD_SUSPEND_RESUME, FALSE, thread)) {
    if (thread_ != nullptr && SuspendThread(thread_) == static_cast<DWORD>(-1)) {
      CloseHandle(std::exchange(thread_, nullptr));
    }
  }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  ~Frozen() { thaw(); }

  bool holding() const { return thread_ != nullptr; }
  void thaw() {
    if (thread_ == nullptr) return;
    ResumeThread(thread_);
    CloseHandle(std::exchange(thread_, nullptr));
  }

 private:
  HANDLE thread_;
};

// An environment block under construction; names compare without regard to case.
class Environment {
 public:
  static Environment current() {
    Environment e;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) e.entries_.push_back(p);
    FreeEnvironmentStringsW(block);
    return e;
  }
  void erase(std::wstring_view name) {
    std::erase_if(entries_, [&](const std::wstring& entry) {
      const std::size_t eq = entry.find(L'=', 1);
      return eq == name.size() &&
             CompareStringOrdinal(entry.data(), static_cast<int>(eq), name.data(),
                                  static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
    });
  }
  void set(std::wstring_view name, std::wstring_view value) {
    erase(name);
    add(std::wstring(name) + L"=" + std::wstring(value));
  }
  // Appends the entry as it is, even when its name is there already.
  void add(std::wstring entry) { entries_.push_back(std::move(entry)); }
  const std::vector<std::wstring>& entries() const { return entries_; }
  std::wstring block() const {
    std::wstring out;
    for (const std::wstring& e : entries_) out += e + L'\0';
    out += L'\0';
    return out;
  }

 private:
  std::vector<std::wstring> entries_;
};

std::wstring quoted(const std::wstring& argument) {
  return L"\"" + argument + L"\"";
}

// Starts the program with exactly this environment; standard output and error go to the
// file when one is named. A console program gets no console window. With inheritAll the
// program inherits every inheritable handle of ours, at the same values.
Process spawn(const fs::path& program, const std::vector<std::wstring>& args,
              const Environment& env, const fs::path& workingDir, const fs::path& output = {},
              bool inheritAll = false) {
  std::wstring commandLine = quoted(program.wstring());
  for (const std::wstring& a : args) commandLine += L" " + quoted(a);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  HANDLE out = INVALID_HANDLE_VALUE;
  if (!output.empty()) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    out = CreateFileW(output.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = out;
    startup.hStdError = out;
  }
  std::wstring block = env.block();
  PROCESS_INFORMATION info{};
  const BOOL ok = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                                 inheritAll || out != INVALID_HANDLE_VALUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                                 workingDir.c_str(), &startup, &info);
  const DWORD error = GetLastError();
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  EXPECT_TRUE(ok) << utf8(program) << ": " << systemMessage(error);
  if (!ok) return {};
  CloseHandle(info.hThread);
  return {info.hProcess, info.dwProcessId, info.dwThreadId};
}

// ---- the install and the run

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(listening())
        << "port 3900 is in use by something else; the end-to-end tests need it free";
    const std::optional<std::string> browserRecord = hostVariable("BROWSER_RECORD");
    ASSERT_TRUE(browserRecord) << "BROWSER_RECORD is unset: run these tests through CTest, which "
                                  "also puts a copy of fixtures/host-bin first on the host PATH";
    ASSERT_TRUE(fs::exists(fromHost(NODE_EXECUTABLE)))
        << NODE_EXECUTABLE << " is missing: scripts/fetch-node-win puts it there, or configure "
        << "with -DQUENMARK_NODE_WIN_EXE=<path of a Windows node.exe>";
    browserFile = fromHost(browserRecord->c_str());
    fs::remove(browserFile);
    fs::remove(browserFile.wstring() + L".cwd");
    fs::create_directories(root / "record");
    fs::create_directories(root / "profile");
    layOut(root.path() / L"Quen mark Zoë");
    localAppData = root.path() / L"Local Zoë";
    env = Environment::current();
    env.set(L"LOCALAPPDATA", localAppData.wstring());
    env.set(L"USERPROFILE", (root / "profile").wstring());
    env.set(L"FIXTURE_VIEW", (root / "record" / "view.json").wstring());
    for (const wchar_t* name :
         {L"FIXTURE_MODE", L"PORT", L"VELTHORN_DATA_DIR", L"VELTHORN_PACKAGED"}) {
      env.erase(name);
    }
  }

  void TearDown() override {
    // Whatever a failed test left behind must not hold port 3900 for the next one.
    launcher.kill();
    other.kill();
    if (const std::optional<DWORD> pid = serverPid()) Process::open(*pid).kill();
    if (const std::optional<int> pid = jsonNumber(view(), "pid")) Process::open(*pid).kill();
    grandchild().kill();
    for (const Process& p : helpers) p.kill();
    waitFor([] { return !listening(); }, 3s);
  }

  // The install folder: Quenmark.exe, runtime\node.exe and the fixture as the server script.
  void layOut(const fs::path& folder) {
    install = folder;
    fs::create_directories(install / "runtime");
    fs::create_directories(install / "app" / "src");
    fs::copy_file(fromHost(QUENMARK_BINARY), install / "Quenmark.exe");
    std::error_code linked;  // the runtime is large: link it where the file system allows
    fs::create_hard_link(fromHost(NODE_EXECUTABLE), install / "runtime" / "node.exe", linked);
    if (linked) fs::copy_file(fromHost(NODE_EXECUTABLE), install / "runtime" / "node.exe");
    fs::copy_file(fromHost(FIXTURE_SERVER), install / "app" / "src" / "velthorn-server.mjs");
  }

  // Starts the launcher from a folder other than its own; with inheritAll it inherits every
  // inheritable handle of ours.
  void start(bool inheritAll = false) {
    launcher = spawn(startable(install / "Quenmark.exe"), {}, env, root.path(), {}, inheritAll);
  }
  // A second launcher beside the first.
  void startOther() { other = spawn(install / "Quenmark.exe", {}, env, root.path()); }

  // The runtime as the stand-in that records what the server is started with
  // (fixtures/runtime_wrapper_windows.cpp), the real one beside it.
  void installRuntimeWrapper() {
    fs::rename(install / "runtime" / "node.exe", install / "runtime" / "real-node.exe");
    fs::copy_file(fromHost(RUNTIME_WRAPPER), install / "runtime" / "node.exe");
    env.set(L"RUNTIME_RECORD", (root / "record").wstring());
  }

  // Runs the fixture server directly, as an already-running instance.
  void startOwnServer(const std::string& mode) {
    Environment own = env;
    own.set(L"FIXTURE_MODE", wide(mode));
    own.set(L"PORT", L"3900");
    own.erase(L"FIXTURE_VIEW");
    helpers.push_back(spawn(fromHost(NODE_EXECUTABLE), {fromHost(FIXTURE_SERVER).wstring()}, own,
                            root.path(), root / "record" / "own.out"));
    ASSERT_TRUE(waitFor(listening, 15s)) << "the fixture server did not come up";
  }

  fs::path dataFolder() const { return localAppData / "Quenmark"; }
  std::string log() const { return slurp(dataFolder() / "launcher.log"); }
  std::string view() const { return slurp(root / "record" / "view.json"); }
  std::string record(const char* name) const { return slurp(root / "record" / name); }
  bool exists(const char* name) const { return fs::exists(root / "record" / name); }
  // A browser record that the stand-in has finished writing.
  std::string browser() const { return slurp(browserFile); }
  bool browserOpened() const {
    const std::string text = browser();
    return !text.empty() && text.back() == '\n';
  }
  // Waits for the browser hand-off; a failure message that says where to look.
  ::testing::AssertionResult browserOpenedWithin(std::chrono::milliseconds limit) const {
    if (waitFor([&] { return browserOpened(); }, limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "no browser hand-off recorded (its stand-in is fixtures/host-bin/xdg-open, first "
              "on the host PATH under CTest); log:\n"
           << log();
  }

  std::optional<DWORD> serverPid() const {
    for (const std::string& m : launcherMessages(log())) {
      if (m.rfind("started pid ", 0) == 0) return std::stoul(m.substr(12));
    }
    return std::nullopt;
  }
  // The server the launcher started, once its pid is in the log.
  Process server() const {
    Process p;
    waitFor(
        [&] {
          if (const std::optional<DWORD> pid = serverPid()) p = Process::open(*pid);
          return p.valid();
        },
        15s);
    return p;
  }

  // The server's own child (FIXTURE_GRANDCHILD=1), once the server has reported it.
  Process grandchild() const {
    const std::optional<std::string> pid = jsonString(view(), "grandchild");
    return pid ? Process::open(std::stoul(*pid)) : Process();
  }

  void stopServer() { get("/exit"); }

  const testing::TempDir root{"e2e"};
  fs::path install;
  fs::path localAppData;
  fs::path browserFile;
  Environment env;
  Process launcher;
  Process other;
  std::vector<Process> helpers;
};

long count(const std::vector<std::string>& messages, const std::string& prefix) {
  return std::count_if(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
}

// ---- first start

struct Folders {
  const char* name;
  const wchar_t* install;
  const wchar_t* localAppData;
  bool windowsOnly = false;
};

// With the test's own folder in front, longer than MAX_PATH.
constexpr const wchar_t* kLongFolder =
    L"An install folder with a long name, one of several\\"
    L"that together make a path longer than MAX_PATH allows\\"
    L"which real Windows profiles and deep unpacked zips reach\\"
    L"so every call on it has to take the long form or fail\\"
    L"Quenmark";

void PrintTo(const Folders& f, std::ostream* os) {
  *os << f.name;
}

class LauncherFirstStart : public Launcher, public ::testing::WithParamInterface<Folders> {};

TEST_P(LauncherFirstStart, HandsTheServerEverythingAndOpensTheBrowserOnceHealthy) {
  if (GetParam().windowsOnly && underWine()) GTEST_SKIP() << "only Windows itself shows this";
  fs::remove_all(install);
  layOut(root.path() / GetParam().install);
  localAppData = root.path() / GetParam().localAppData;
  env.set(L"LOCALAPPDATA", localAppData.wstring());
  env.set(L"FIXTURE_MODE", L"delay=4000");  // well past the browser hand-off's own lag
  env.add(L"port=1");  // inherited under another spelling: the server must see one PORT
  env.add(L"velthorn_packaged=0");
  env.set(L"QUENMARK_E2E_KEPT", L"kept Zoë ✓ 𝄞");
  const auto begun = std::chrono::steady_clock::now();
  start();

  ASSERT_TRUE(waitFor([&] { return exists("view.json"); }, 20s)) << "no server view; log:\n"
                                                                 << log();

  const std::string v = view();
  // Past MAX_PATH the runtime and its working folder come in their short forms.
  std::vector<std::string> argv = jsonStrings(v, "argv");
  if (!argv.empty()) argv.front() = longForm(argv.front());
  EXPECT_EQ(argv, (std::vector<std::string>{utf8(install / "runtime" / "node.exe"),
                                            utf8(install / "app" / "src" / "velthorn-server.mjs")}))
      << v;
  EXPECT_EQ(longForm(jsonString(v, "cwd").value_or("")), utf8(install / "app"));
  // The server's settings, each once, whatever the spelling of what was inherited.
  std::vector<std::string> settings;
  for (const std::string& e : jsonStrings(v, "envEntries")) {
    const std::wstring name = wide(e.substr(0, e.find('=', 1)));
    for (const wchar_t* wanted :
         {L"PORT", L"VELTHORN_DATA_DIR", L"VELTHORN_PACKAGED", L"QUENMARK_E2E_KEPT"}) {
      if (CompareStringOrdinal(name.c_str(), -1, wanted, -1, TRUE) == CSTR_EQUAL) {
        settings.push_back(e);
      }
    }
  }
  std::sort(settings.begin(), settings.end());
  EXPECT_EQ(settings, (std::vector<std::string>{"PORT=3900", "QUENMARK_E2E_KEPT=kept Zoë ✓ 𝄞",
                                                "VELTHORN_DATA_DIR=" + utf8(dataFolder()),
                                                "VELTHORN_PACKAGED=1"}))
      << v;
  EXPECT_EQ(jsonString(v, "stdinKind"), "character device");  // NUL

  ASSERT_TRUE(browserOpenedWithin(20s));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 4000ms) << "opened before healthy";
  EXPECT_EQ(browser(), kBrowserRecord);

  // The launcher stays as long as the server does.
  const Process running = server();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(launcher.ended(0ms)) << log();
  EXPECT_TRUE(windowsOf(launcher.pid(), L"#32770").empty());
  stopServer();
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 0u);
  EXPECT_TRUE(running.ended(0ms));

  const std::string text = log();
  const int pid = jsonNumber(v, "pid").value_or(-1);
  EXPECT_EQ(launcherMessages(text),
            (std::vector<std::string>{"started pid " + std::to_string(pid), "server exited"}))
      << text;
  EXPECT_NE(text.find("\nfixture stdout pid " + std::to_string(pid) + " mode delay=4000\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nfixture stderr pid " + std::to_string(pid) + "\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << "a CR in the log:\n" << text;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LauncherFirstStart,
    ::testing::Values(Folders{"Plain", L"Quenmark", L"Local"},
                      Folders{"SpacesAndNonAscii", L"Quen mark Zoë", L"App Data Zoë ✓"},
                      // Characters outside the BMP: surrogate pairs in UTF-16.
                      Folders{"EmojiUserName", L"Quenmark 😀 𝄞", L"Users 🎉 Zoë"},
                      // Past MAX_PATH: file calls take the extended-length form, the program
                      // and its working folder their short forms (CreateProcessW refuses a
                      // longer working folder whatever the manifest says). Wine 8 starts no
                      // program from such a folder in any form: only Windows itself shows it.
                      Folders{"LongerThanMaxPath", kLongFolder, L"Local", true}),
    [](const ::testing::TestParamInfo<Folders>& param) { return param.param.name; });

// What Wine shows of an install past MAX_PATH: the launcher, started by its short path, finds
// its runtime and reports the start that Wine refuses as a failed start.
TEST_F(Launcher, AnInstallPastMaxPathFindsItsRuntime) {
  if (!underWine()) GTEST_SKIP() << "Windows itself starts it: Folders/*LongerThanMaxPath";
  fs::remove_all(install);
  layOut(root.path() / kLongFolder);
  ASSERT_GE(install.wstring().size(), static_cast<std::size_t>(MAX_PATH));
  start();
  std::optional<Dialog> dialog;
  ASSERT_TRUE(waitFor([&] { return (dialog = shownDialog(launcher.pid())).has_value(); }, 20s))
      << "no dialog; log:\n"
      << log();
  EXPECT_EQ(dialog->text, kCouldNotStartText);
  // Found (no "runtime missing"), then refused by Wine.
  const std::vector<std::string> messages = launcherMessages(log());
  ASSERT_EQ(messages.size(), 1u) << log();
  EXPECT_EQ(messages.front().rfind("start failed: ", 0), 0u) << messages.front();
  PostMessageW(dialog->window, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 1u);
}

// ---- what the server inherits, seen from inside it by the runtime stand-in

// UTF-16 to UTF-8 with an unpaired surrogate kept as itself (WTF-8), as the stand-in records.
std::string wtf8(std::wstring_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned long c = static_cast<unsigned short>(text[i]);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<unsigned short>(text[++i]) - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
  }
  return out;
}

// The file's identity as the stand-in records it: volume serial and file index.
std::string fileIdentity(const fs::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!known) return "unknown";
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) +
         ":" + std::to_string(info.nFileIndexLow);
}

// Whether the environment entry's name is `name`, without regard to case; a leading '=' is
// part of the name.
bool named(std::string_view entry, std::string_view name) {
  const std::size_t eq = entry.find('=', 1);
  const std::wstring a = wide(entry.substr(0, eq)), b = wide(name);
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::vector<std::string> entriesNamed(const std::vector<std::string>& entries,
                                      std::string_view name) {
  std::vector<std::string> out;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(out),
               [&](const std::string& e) { return named(e, name); });
  return out;
}

// What one multiset of entries lacks and has beyond another, with long entries shortened.
std::string difference(std::vector<std::string> got, std::vector<std::string> wanted) {
  std::sort(got.begin(), got.end());
  std::sort(wanted.begin(), wanted.end());
  std::vector<std::string> missing, extra;
  std::set_difference(wanted.begin(), wanted.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), wanted.begin(), wanted.end(),
                      std::back_inserter(extra));
  std::string out;
  const auto show = [&](const char* what, const std::vector<std::string>& list) {
    for (std::size_t i = 0; i < list.size() && i < 20; ++i) {
      const std::string& e = list[i];
      out +=
          std::string(what) + " " +
          (e.size() > 100 ? e.substr(0, 100) + "... (" + std::to_string(e.size()) + " bytes)" : e) +
          "\n";
    }
    if (list.size() > 20) out += std::to_string(list.size() - 20) + " more " + what + "\n";
  };
  show("missing", missing);
  show("extra", extra);
  return out;
}

TEST_F(Launcher, TheServerGetsItsStandardHandlesAndTheMergedEnvironmentAndNothingElse) {
  installRuntimeWrapper();
  // A handle the launcher inherits from us at the same value, which the server must not get.
  // It is made at a value far above what a starting process opens by itself, so that in the
  // server only inheritance could fill it.
  std::vector<HANDLE> filler(1000);
  for (HANDLE& h : filler) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const HANDLE leaked = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  for (HANDLE h : filler) CloseHandle(h);
  ASSERT_NE(leaked, nullptr);
  env.set(L"RUNTIME_LEAK_PROBE", std::to_wstring(reinterpret_cast<std::uintptr_t>(leaked)));

  // An environment at the edges of what the system allows.
  for (int i = 0; i < 3000; ++i) {
    env.add(L"QUENMARK_E2E_MANY_" + std::to_wstring(i) + L"=" +
            std::wstring(40 + i % 50, static_cast<wchar_t>(L'a' + i % 26)));
  }
  std::wstring huge;
  for (int i = 0; huge.size() < 30000; ++i) huge += std::to_wstring(i) + L",";
  env.set(L"QUENMARK_E2E_HUGE", huge);
  env.add(L"QUENMARK_E2E_NO_EQUALS");  // an entry without '=': passed on as it is
  env.add(L"quenmark e2e no equals ✓");
  env.set(L"=C:", L"C:\\Quen mark Zoë");  // the per-drive current folders that cmd.exe keeps
  env.set(L"=D:", L"D:\\other");
  env.set(L"QUENMARK_E2E_EQUALS", L"a=b==c=");
  env.set(L"QUENMARK_E2E_EMPTY", L"");
  env.set(L"QUENMARK_E2E_TEXT", std::wstring(L"Zoë ✓ 𝄞 lone ") + L'\xD800' + L" end");
  env.add(L"port=1");  // the server's settings, inherited in other spellings
  env.add(L"Port=2");
  env.add(L"pOrT=3");
  env.add(L"velthorn_data_dir=C:\\elsewhere");
  env.add(L"Velthorn_Packaged=0");
  start(/*inheritAll=*/true);
  // The stand-in records before it starts the runtime, which then writes its view.
  ASSERT_TRUE(waitFor([&] { return exists("view.json"); }, 30s)) << "no server view; log:\n"
                                                                 << log();

  // The launcher does hold our event at that value: what the server lacks was there to leak.
  // (CompareObjectHandles is not in mingw's import library.)
  using CompareFn = BOOL(WINAPI*)(HANDLE, HANDLE);
  const auto sameObject = reinterpret_cast<CompareFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
  ASSERT_NE(sameObject, nullptr);
  HANDLE copy = nullptr;
  EXPECT_TRUE(DuplicateHandle(launcher.handle(), leaked, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS) &&
              sameObject(copy, leaked))
      << "the launcher did not inherit the event";
  if (copy != nullptr) CloseHandle(copy);
  CloseHandle(leaked);

  // Standard input is NUL; output and error both the log; no other handle of the launcher's.
  const std::string logFile = fileIdentity(dataFolder() / "launcher.log");
  EXPECT_EQ(record("runtime-handles"),
            "stdin char\nstdout disk " + logFile + "\nstderr disk " + logFile + "\nprobe closed\n");
  // Started hidden: asked to show its window as SW_HIDE, and with no console window at all.
  EXPECT_EQ(record("runtime-startup"), "show-window set 0\nconsole none\n");

  std::vector<std::string> got;
  const std::string raw = record("runtime-env");
  for (std::size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos;
       start = end + 1) {
    got.push_back(raw.substr(start, end - start));
  }
  ASSERT_FALSE(got.empty()) << "no environment recorded";
  // The server's settings once each, whatever the spelling of what was inherited.
  EXPECT_EQ(entriesNamed(got, "PORT"), std::vector<std::string>{"PORT=3900"});
  EXPECT_EQ(entriesNamed(got, "VELTHORN_DATA_DIR"),
            std::vector<std::string>{"VELTHORN_DATA_DIR=" + utf8(dataFolder())});
  EXPECT_EQ(entriesNamed(got, "VELTHORN_PACKAGED"),
            std::vector<std::string>{"VELTHORN_PACKAGED=1"});
  EXPECT_EQ(entriesNamed(got, "=C:"), std::vector<std::string>{"=C:=C:\\Quen mark Zoë"});
  // Everything else inherited exactly once and unchanged, nothing added.
  std::vector<std::string> wanted{"PORT=3900", "VELTHORN_DATA_DIR=" + utf8(dataFolder()),
                                  "VELTHORN_PACKAGED=1"};
  for (const std::wstring& e : env.entries()) {
    const std::string entry = wtf8(e);
    if (!named(entry, "PORT") && !named(entry, "VELTHORN_DATA_DIR") &&
        !named(entry, "VELTHORN_PACKAGED")) {
      wanted.push_back(entry);
    }
  }
  EXPECT_EQ(got.size(), wanted.size());
  EXPECT_EQ(difference(got, wanted), "");

  // And the run goes on as usual.
  ASSERT_TRUE(browserOpenedWithin(20s));
  stopServer();
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 0u);
  EXPECT_EQ(lastMessage(log()), "server exited");
}

// ---- started through a link

struct Link {
  const char* name;
  bool folder;  // a link to the install folder, else one to Quenmark.exe
};

void PrintTo(const Link& l, std::ostream* os) {
  *os << l.name;
}

class LauncherThroughALink : public Launcher, public ::testing::WithParamInterface<Link> {};

TEST_P(LauncherThroughALink, FindsTheRuntimeBesideTheTarget) {
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path link =
      GetParam().folder ? elsewhere / "Linked install" : elsewhere / "Quenmark.exe";
  const fs::path target = GetParam().folder ? install : install / "Quenmark.exe";
  const DWORD flags = (GetParam().folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
    GTEST_SKIP() << "this system makes no symbolic links: " << systemMessage(GetLastError());
  }
  if (GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    // Wine 8 reports success and makes nothing.
    GTEST_SKIP() << "the symbolic link that this system made does not lead anywhere";
  }
  launcher = spawn(GetParam().folder ? link / "Quenmark.exe" : link, {}, env, root.path());
  ASSERT_TRUE(waitFor([&] { return exists("view.json"); }, 20s)) << "no server view; log:\n"
                                                                 << log();
  EXPECT_EQ(jsonStrings(view(), "argv"),
            (std::vector<std::string>{utf8(install / "runtime" / "node.exe"),
                                      utf8(install / "app" / "src" / "velthorn-server.mjs")}));
  EXPECT_EQ(jsonString(view(), "cwd"), utf8(install / "app"));
  ASSERT_TRUE(browserOpenedWithin(20s));
  stopServer();
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Links, LauncherThroughALink,
                         ::testing::Values(Link{"ToTheProgram", false},
                                           Link{"ToTheInstallFolder", true}),
                         [](const ::testing::TestParamInfo<Link>& param) {
                           return param.param.name;
                         });

// ---- already running

TEST_F(Launcher, AlreadyRunningOnlyOpensTheBrowser) {
  // Never looked for on this path. (Removed first: Wine refuses to remove a file that a running
  // program was started from, which the runtime is when it is a link.)
  fs::remove(install / "runtime" / "node.exe");
  startOwnServer("healthy");
  start();
  ASSERT_TRUE(launcher.ended(6s));
  EXPECT_EQ(launcher.exitCode(), 0u);
  EXPECT_EQ(launcherMessages(log()), std::vector<std::string>{"already running; opening browser"});
  EXPECT_EQ(lines(log()).size(), 1u) << log();
  ASSERT_TRUE(browserOpenedWithin(10s));
  EXPECT_EQ(browser(), kBrowserRecord);
  EXPECT_TRUE(windowsOf(launcher.pid(), L"#32770").empty());
  // The browser program runs in the system folder, not in the launcher's (which a browser
  // started fresh would otherwise keep, so that it could not be deleted).
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  const std::string cwd = slurp(browserFile.wstring() + L".cwd");
  EXPECT_TRUE(cwd.ends_with("/windows/system32\n")) << cwd << " is not " << unixPath(system);
}

// ---- failures: a line in the log, then the dialog, then exit status 1

struct Failure {
  const char* name;
  const char* ownServer;  // the mode of a server already on the port, or nullptr
  void (*breakInstall)(const fs::path& install, Environment& env);
  // The launcher's log lines; "{install}" stands for the install folder, "{error N}" for the
  // system's text of error N (its "%1" the runtime's path), a trailing '*' for anything.
  std::vector<std::string> messages;
  const char* dialog;
  bool windowsOnly = false;  // what Wine does differently
};

void PrintTo(const Failure& f, std::ostream* os) {
  *os << f.name;
}

std::string expand(std::string message, const fs::path& install) {
  if (const std::size_t at = message.find("{install}"); at != std::string::npos) {
    message.replace(at, 9, utf8(install));
  }
  if (const std::size_t at = message.find("{error "); at != std::string::npos) {
    const std::size_t end = message.find('}', at);
    const DWORD code = std::stoul(message.substr(at + 7, end - at - 7));
    // The system's "%1" stands for the program the launcher tried to start.
    std::string text = systemMessage(code);
    for (std::size_t p; (p = text.find("%1")) != std::string::npos;) {
      text.replace(p, 2, utf8(install / "runtime" / "node.exe"));
    }
    message.replace(at, end + 1 - at, text);
  }
  return message;
}

class LauncherFailure : public Launcher, public ::testing::WithParamInterface<Failure> {};

TEST_P(LauncherFailure, LogsThenShowsTheDialogAndExitsWithOneOnlyOnceDismissed) {
  const Failure& f = GetParam();
  if (f.windowsOnly && underWine()) GTEST_SKIP() << "only Windows itself shows this";
  f.breakInstall(install, env);
  if (f.ownServer != nullptr) startOwnServer(f.ownServer);
  start();
  std::optional<Dialog> dialog;
  ASSERT_TRUE(waitFor([&] { return (dialog = shownDialog(launcher.pid())).has_value(); }, 20s))
      << "no dialog; log:\n"
      << log();
  EXPECT_EQ(dialog->caption, "Quenmark");
  EXPECT_EQ(dialog->text, f.dialog);
  EXPECT_EQ(buttonsOf(dialog->window), std::vector<int>{IDOK});
  std::string icon;
  EXPECT_TRUE(waitFor([&] { return (icon = iconOf(dialog->window)) == "error"; }, 3s)) << icon;

  // The line is in the log before the dialog shows.
  const std::vector<std::string> got = launcherMessages(log());
  ASSERT_EQ(got.size(), f.messages.size()) << log();
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string expected = expand(f.messages[i], install);
    if (expected.back() == '*') {
      EXPECT_EQ(got[i].rfind(expected.substr(0, expected.size() - 1), 0), 0u) << got[i];
    } else {
      EXPECT_EQ(got[i], expected);
    }
  }
  EXPECT_EQ(log().find('\r'), std::string::npos) << "a CR in the log";

  // The run waits for the dialog.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(launcher.ended(0ms));
  PostMessageW(dialog->window, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 1u);
  EXPECT_FALSE(fs::exists(browserFile));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherFailure,
    ::testing::Values(
        Failure{"RuntimeMissing",
                nullptr,
                [](const fs::path& i, Environment&) { fs::remove(i / "runtime" / "node.exe"); },
                {"runtime missing: {install}\\runtime\\node.exe"},
                kMissingRuntimeText},
        // A server that answers, but not 200, is not one already running.
        Failure{"RuntimeMissingWhileThePortAnswers503",
                "never",
                [](const fs::path& i, Environment&) { fs::remove(i / "runtime" / "node.exe"); },
                {"runtime missing: {install}\\runtime\\node.exe"},
                kMissingRuntimeText},
        Failure{"RuntimeNotAProgram",
                nullptr,
                [](const fs::path& i, Environment&) {
                  fs::remove(i / "runtime" / "node.exe");
                  spit(i / "runtime" / "node.exe", "not a program\n");
                },
                {"start failed: {error 193}"},  // ERROR_BAD_EXE_FORMAT
                kCouldNotStartText},
        Failure{"AppFolderMissing",
                nullptr,
                [](const fs::path& i, Environment&) { fs::remove_all(i / "app"); },
                {"start failed: {error 267}"},  // ERROR_DIRECTORY: no working folder
                kCouldNotStartText},
        Failure{
            "ServerDiesAtOnce",
            nullptr,
            [](const fs::path&, Environment& env) { env.set(L"FIXTURE_MODE", L"die"); },
            {"started pid *", "server exited", "start failed: server exited before it was ready"},
            kCouldNotStartText},
        // A native crash ends the runtime, instead of holding it on the error-reporting
        // dialog. Wine starts its own debugger on any unhandled exception, whatever the job
        // says, so this row can only pass on Windows itself.
        Failure{
            "RuntimeCrashes",
            nullptr,
            [](const fs::path& i, Environment& env) {
              fs::rename(i / "runtime" / "node.exe", i / "runtime" / "real-node.exe");
              fs::copy_file(fromHost(RUNTIME_WRAPPER), i / "runtime" / "node.exe");
              env.set(L"RUNTIME_CRASH", L"1");
            },
            {"started pid *", "server exited", "start failed: server exited before it was ready"},
            kCouldNotStartText,
            /*windowsOnly=*/true}),
    [](const ::testing::TestParamInfo<Failure>& param) { return param.param.name; });

// ---- stop requests

struct Request {
  const char* name;
  bool beforeReady;  // sent while the launcher still waits for the server to answer
  void (*send)(const Process& launcher);
};

void PrintTo(const Request& r, std::ostream* os) {
  *os << r.name;
}

// The launcher's watcher window: top-level, never shown. It may come a little after the
// server's start (the watcher thread loads user32 first).
HWND watcherWindow(const Process& launcher) {
  std::vector<HWND> found;
  waitFor([&] { return !(found = windowsOf(launcher.pid(), L"QuenmarkWatcher")).empty(); }, 10s);
  EXPECT_EQ(found.size(), 1u) << "watcher windows of the launcher";
  if (found.empty()) return nullptr;
  EXPECT_FALSE(IsWindowVisible(found.front()));
  return found.front();
}

void postClose(const Process& launcher) {
  const HWND w = watcherWindow(launcher);
  PostMessageW(w, WM_CLOSE, 0, 0);
  PostMessageW(w, WM_CLOSE, 0, 0);  // a second request changes nothing
}

// What the system does at log-off: asks, then tells that the session ends. The process may
// be ended as soon as WM_ENDSESSION returns.
void endSession(const Process& launcher) {
  const HWND w = watcherWindow(launcher);
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer);
  SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer);
}

// taskkill without /F, as a user or a script would stop it.
void taskkill(const Process& launcher) {
  watcherWindow(launcher);
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  Process p = spawn(fs::path(system) / "taskkill.exe", {L"/pid", std::to_wstring(launcher.pid())},
                    Environment::current(), system);
  EXPECT_TRUE(p.ended(10s));
  EXPECT_EQ(p.exitCode(), 0u) << "taskkill refused: the launcher has no top-level window";
}

class LauncherStop : public Launcher, public ::testing::WithParamInterface<Request> {};

TEST_P(LauncherStop, KillsTheServerAndItsChildAndEndsWithZero) {
  const Request& r = GetParam();
  if (r.beforeReady) env.set(L"FIXTURE_MODE", L"never");
  env.set(L"FIXTURE_GRANDCHILD", L"1");
  start();
  if (r.beforeReady) {
    ASSERT_TRUE(waitFor([&] { return exists("view.json"); }, 20s)) << log();
  } else {
    ASSERT_TRUE(browserOpenedWithin(20s));
  }
  const Process running = server();
  ASSERT_TRUE(running.valid()) << log();
  const Process child = grandchild();
  ASSERT_TRUE(child.valid()) << view();
  ASSERT_FALSE(child.ended(0ms));
  // Once the browser is open, the launcher's main thread only waits for the server to end.
  // Held still there, it cannot end the launcher, whose end would close the job and so end
  // everything anyway: the request alone must end the server and its child.
  std::optional<Frozen> frozen;
  if (!r.beforeReady) {
    frozen.emplace(launcher.mainThread());
    ASSERT_TRUE(frozen->holding());
  }
  const auto sent = std::chrono::steady_clock::now();
  r.send(launcher);
  ASSERT_TRUE(running.ended(3s)) << "the server outlived the request";
  EXPECT_TRUE(child.ended(1s)) << "the server's child outlived the request";
  if (frozen) {
    EXPECT_FALSE(launcher.ended(0ms));
    frozen->thaw();
  }
  ASSERT_TRUE(launcher.ended(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
  EXPECT_EQ(launcher.exitCode(), 0u);
  EXPECT_EQ(lastMessage(log()), "server exited");
  if (r.beforeReady) {
    EXPECT_FALSE(fs::exists(browserFile));
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, LauncherStop,
                         ::testing::Values(Request{"CloseAfterTheBrowserOpened", false, postClose},
                                           Request{"CloseDuringTheReadinessWait", true, postClose},
                                           Request{"SessionEnd", false, endSession},
                                           Request{"Taskkill", false, taskkill}),
                         [](const ::testing::TestParamInfo<Request>& param) {
                           return param.param.name;
                         });

// A log-off that another program vetoes, after which the user goes on working: the system
// asks, then says the session does not end after all. The app must still be there.
TEST_F(Launcher, ACancelledLogOffLeavesTheAppRunning) {
  start();
  ASSERT_TRUE(browserOpenedWithin(20s));
  const Process running = server();
  ASSERT_TRUE(running.valid()) << log();
  const HWND w = watcherWindow(launcher);
  DWORD_PTR answer = 0;
  ASSERT_TRUE(SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG,
                                  5000, &answer));
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE)) << "the launcher must not veto a log-off";
  SendMessageTimeoutW(w, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(running.ended(0ms)) << "the server did not survive the cancelled log-off";
  EXPECT_FALSE(launcher.ended(0ms));
  EXPECT_EQ(get("/api/health").rfind("HTTP/1.1 200", 0), 0u);
  // A later stop request works as ever.
  postClose(launcher);
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 0u);
  EXPECT_TRUE(running.ended(0ms));
  EXPECT_EQ(lastMessage(log()), "server exited");
}

// A stop request while the failure dialog is up (the server ended before it was ever ready)
// ends the launcher at once, with the dialog.
class LauncherDialogStop : public Launcher, public ::testing::WithParamInterface<Request> {};

TEST_P(LauncherDialogStop, EndsTheLauncherAndTheDialogAtOnceWithOne) {
  env.set(L"FIXTURE_MODE", L"die");
  start();
  std::optional<Dialog> dialog;
  ASSERT_TRUE(waitFor([&] { return (dialog = shownDialog(launcher.pid())).has_value(); }, 20s))
      << "no dialog; log:\n"
      << log();
  const auto sent = std::chrono::steady_clock::now();
  GetParam().send(launcher);
  ASSERT_TRUE(launcher.ended(3s)) << "the launcher waited for the dialog";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms);
  EXPECT_EQ(launcher.exitCode(), 1u);
  EXPECT_FALSE(IsWindow(dialog->window));
}

INSTANTIATE_TEST_SUITE_P(Requests, LauncherDialogStop,
                         ::testing::Values(Request{"Close", false, postClose},
                                           Request{"SessionEnd", false, endSession}),
                         [](const ::testing::TestParamInfo<Request>& param) {
                           return param.param.name;
                         });

// ---- a double click

// The second launcher starts while the first one's server is still coming up. It starts
// nothing and shows nothing; it opens the browser once that server answers.
class LauncherDoubleStart : public Launcher,
                            public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(LauncherDoubleStart, StartsOneServerAndOpensTheBrowserForBoth) {
  env.set(L"FIXTURE_MODE", L"delay=2000");
  start();
  std::this_thread::sleep_for(GetParam());
  startOther();
  ASSERT_TRUE(other.ended(20s)) << log();
  EXPECT_EQ(other.exitCode(), 0u);
  ASSERT_TRUE(waitFor([&] { return lines(browser()).size() == 2; }, 10s)) << browser() << "\nlog:\n"
                                                                          << log();
  EXPECT_FALSE(launcher.ended(0ms));
  EXPECT_TRUE(windowsOf(launcher.pid(), L"#32770").empty());
  EXPECT_TRUE(windowsOf(other.pid(), L"#32770").empty());
  stopServer();
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 0u);
  const std::vector<std::string> messages = launcherMessages(log());
  EXPECT_EQ(count(messages, "started pid "), 1) << log();
  EXPECT_EQ(count(messages, "already running; opening browser"), 1) << log();
  EXPECT_EQ(lastMessage(log()), "server exited");
}

INSTANTIATE_TEST_SUITE_P(Gaps, LauncherDoubleStart, ::testing::Values(100ms, 1000ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& param) {
                           return std::to_string(param.param.count()) + "ms";
                         });

// Nothing of ours runs once the launcher is gone: the server, what it started and the port
// all go with it.
TEST_F(Launcher, KilledOutrightTakesTheServerWithIt) {
  env.set(L"FIXTURE_GRANDCHILD", L"1");
  start();
  ASSERT_TRUE(browserOpenedWithin(20s));
  const Process running = server();
  ASSERT_TRUE(running.valid());
  const Process child = grandchild();
  ASSERT_TRUE(child.valid()) << view();
  ASSERT_FALSE(child.ended(0ms));
  const auto killed = std::chrono::steady_clock::now();
  launcher.kill();
  const bool gone = waitFor([&] { return running.ended(0ms) && child.ended(0ms) && !listening(); },
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                killed + 1s - std::chrono::steady_clock::now()));
  EXPECT_TRUE(gone) << "a second after the launcher was killed: server "
                    << (running.ended(0ms) ? "gone" : "running") << ", its child "
                    << (child.ended(0ms) ? "gone" : "running") << ", port 3900 "
                    << (listening() ? "answering" : "free");

  // The one-launcher lock went with it: the next start supervises a server of its own.
  ASSERT_TRUE(waitFor([] { return !listening(); }, 3s));
  fs::remove(browserFile);
  start();
  ASSERT_TRUE(browserOpenedWithin(20s));
  EXPECT_EQ(count(launcherMessages(log()), "started pid "), 2) << log();
}

// ---- the log across runs

TEST_F(Launcher, ASecondStartAppendsToTheLog) {
  fs::create_directories(dataFolder());
  spit(dataFolder() / "launcher.log", "an earlier line\n");
  std::string before;
  for (int round = 0; round < 2; ++round) {
    start();
    ASSERT_TRUE(browserOpenedWithin(20s));
    stopServer();
    ASSERT_TRUE(launcher.ended(5s));
    fs::remove(browserFile);
    const std::string now = log();
    EXPECT_EQ(now.rfind(before, 0), 0u) << "the log was rewritten:\n" << now;
    before = now;
  }
  std::vector<std::string> kinds;
  for (const std::string& m : launcherMessages(before)) kinds.push_back(m.substr(0, 11));
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"started pid", "server exit", "started pid", "server exit"}));
  EXPECT_EQ(before.rfind("an earlier line\n", 0), 0u);
}

// ---- the data folder

struct DataChoice {
  const char* name;
  std::vector<const wchar_t*> folders;  // made under the base before the run
  const wchar_t* localAppData;          // nullptr: unset; L"": empty; L"base": the test's base
  const wchar_t* chosen;                // under the base, under the profile when "~\...", under the
                                        // launcher's working folder when ".\..."
  bool profile = true;                  // false: USERPROFILE unset too
};

void PrintTo(const DataChoice& c, std::ostream* os) {
  *os << c.name;
}

class LauncherDataFolder : public Launcher, public ::testing::WithParamInterface<DataChoice> {};

TEST_P(LauncherDataFolder, ChoosesAndUsesTheRightFolder) {
  const DataChoice& c = GetParam();
  for (const wchar_t* f : c.folders) fs::create_directories(localAppData / f);
  if (c.localAppData == nullptr) {
    env.erase(L"LOCALAPPDATA");
  } else if (std::wstring_view(c.localAppData) != L"base") {
    env.set(L"LOCALAPPDATA", c.localAppData);
  }
  if (!c.profile) env.erase(L"USERPROFILE");
  const std::wstring chosenText(c.chosen);
  const fs::path chosen =
      chosenText.rfind(L"~\\", 0) == 0   ? root / "profile" / fs::path(chosenText.substr(2))
      : chosenText.rfind(L".\\", 0) == 0 ? root.path() / fs::path(chosenText.substr(2))
                                         : localAppData / chosenText;
  start();
  ASSERT_TRUE(waitFor([&] { return browserOpened(); }, 20s)) << utf8(chosen);
  EXPECT_EQ(jsonString(view(), "VELTHORN_DATA_DIR"), utf8(chosen));
  stopServer();
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 0u);
  EXPECT_EQ(lastMessage(slurp(chosen / "launcher.log")), "server exited");
  // Nothing is made under the base but the chosen folder.
  for (const wchar_t* name : {L"Quenmark", L"Velthorn"}) {
    const bool made = std::any_of(c.folders.begin(), c.folders.end(),
                                  [&](const wchar_t* f) { return std::wstring_view(f) == name; });
    EXPECT_EQ(fs::exists(localAppData / name), made || localAppData / name == chosen)
        << utf8(localAppData / name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, LauncherDataFolder,
    ::testing::Values(DataChoice{"Fresh", {}, L"base", L"Quenmark"},
                      DataChoice{"LegacyOnly", {L"Velthorn"}, L"base", L"Velthorn"},
                      DataChoice{"Both", {L"Quenmark", L"Velthorn"}, L"base", L"Quenmark"},
                      DataChoice{"LocalAppDataUnset", {}, nullptr, L"~\\AppData\\Local\\Quenmark"},
                      DataChoice{"LocalAppDataEmpty", {}, L"", L"~\\AppData\\Local\\Quenmark"},
                      // The server runs in the app folder: a relative folder would be another
                      // one for it. Both get the one under the launcher's working folder.
                      DataChoice{
                          "NoProfileAtAll", {}, nullptr, L".\\AppData\\Local\\Quenmark", false}),
    [](const ::testing::TestParamInfo<DataChoice>& param) { return param.param.name; });

}  // namespace
}  // namespace quenmark
