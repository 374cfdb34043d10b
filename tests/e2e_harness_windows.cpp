// The harness on Windows: the built Quenmark.exe under Wine, in temporary install folders,
// with the real Windows Node runtime. The harness builds the launcher's environment block
// itself: LOCALAPPDATA points into the test's folder (Wine would otherwise set it from its own
// profile). Dialogs are read from the launcher's real windows and dismissed through them.
// The browser hand-off goes rundll32 -> winebrowser -> the host's xdg-open, which CTest puts
// first on the host PATH as a recording stand-in (fixtures/host-bin/xdg-open) that appends
// the address to the host file BROWSER_RECORD names. Wine hands its programs' host
// environment down unchanged, whatever their Windows environment, so that file is one per
// CTest run, not per test folder: the tests run one at a time and clear it.
#include "e2e_harness_windows.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <utility>

namespace quenmark::e2e {

using namespace windows;

namespace windows {

std::wstring wide(std::string_view s) {
  std::wstring out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += n;
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

std::string wtf8(std::wstring_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = static_cast<unsigned short>(text[i]);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<unsigned short>(text[++i]) - 0xDC00);
    }
    appendWtf8(out, c);
  }
  return out;
}

bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::wstring t(buffer, n);
  LocalFree(buffer);
  while (!t.empty() && std::iswspace(t.back())) t.pop_back();
  return wtf8(t);
}

fs::path fromHost(const char* path) {
  std::wstring p = L"Z:" + wide(path);
  std::replace(p.begin(), p.end(), L'/', L'\\');
  return p;
}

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

HWND watcherWindow(const Process& launcher) {
  std::vector<HWND> found;
  const DWORD pid = static_cast<DWORD>(launcher.pid());
  waitFor([&] { return !(found = windowsOf(pid, L"QuenmarkWatcher")).empty(); }, 10s);
  EXPECT_EQ(found.size(), 1u) << "watcher windows of the launcher";
  if (found.empty()) return nullptr;
  EXPECT_FALSE(IsWindowVisible(found.front()));
  return found.front();
}

}  // namespace windows

std::string errorText(unsigned long code) {
  return systemMessage(code);
}

namespace {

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

// A variable of the host environment, which Wine copies into the Windows one at its start.
std::optional<std::string> hostVariable(const char* name) {
  wchar_t buffer[4096];
  const DWORD n = GetEnvironmentVariableW(wide(name).c_str(), buffer, 4096);
  if (n == 0 || n >= 4096) return std::nullopt;
  return wtf8({buffer, n});
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) out.push_back(wtf8(p));
  FreeEnvironmentStringsW(block);
  return out;
}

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

// The ids of the dialog's buttons, as labelled.
std::vector<std::string> buttonsOf(HWND dialog) {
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
  std::vector<std::string> out;
  for (int id : ids) {
    out.push_back(id == IDOK       ? "OK"
                  : id == IDCANCEL ? "Cancel"
                  : id == IDYES    ? "Yes"
                  : id == IDNO     ? "No"
                                   : "button " + std::to_string(id));
  }
  return out;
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
  ~Frozen() {
    if (thread_ == nullptr) return;
    ResumeThread(thread_);
    CloseHandle(thread_);
  }
  bool holding() const { return thread_ != nullptr; }

 private:
  HANDLE thread_;
};

std::wstring quoted(const std::wstring& argument) {
  return L"\"" + argument + L"\"";
}

}  // namespace

// ---- processes

struct Process::Native {
  HANDLE handle = nullptr;
  DWORD pid = 0;
  DWORD mainThread = 0;  // the thread it started with, when the test started it
  ~Native() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

Process::Process() = default;
Process::Process(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Process Process::watch(long pid) {
  const HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION,
                               FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return {};
  auto n = std::make_unique<Native>();
  n->handle = h;
  n->pid = static_cast<DWORD>(pid);
  return Process(std::move(n));
}

bool Process::valid() const {
  return native_ != nullptr;
}

long Process::pid() const {
  return native_ ? static_cast<long>(native_->pid) : 0;
}

bool Process::ended(milliseconds limit) const {
  return !native_ ||
         WaitForSingleObject(native_->handle, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

std::optional<int> Process::exitCode() const {
  DWORD code = 0;
  if (!native_ || !ended() || !GetExitCodeProcess(native_->handle, &code)) return std::nullopt;
  return static_cast<int>(code);
}

std::string Process::state() const {
  if (!native_) return "not started";
  if (!ended()) return "running";
  return "exited with " + std::to_string(exitCode().value_or(-1));
}

void Process::kill() const {
  if (!native_ || ended()) return;
  TerminateProcess(native_->handle, 99);
  ended(3s);
}

namespace windows {

HANDLE handleOf(const Process& process) {
  return process.valid() ? process.native().handle : nullptr;
}

}  // namespace windows

namespace {

// Starts the program with exactly this environment; standard output and error go to the
// file when one is named. A console program gets no console window. With inheritAll the
// program inherits every inheritable handle of ours, at the same values.
Process spawn(const fs::path& program, const std::vector<std::wstring>& args,
              const std::vector<std::string>& env, const fs::path& workingDir,
              const fs::path& output = {}, bool inheritAll = false) {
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
  std::wstring block;
  for (const std::string& e : env) block += wide(e) + L'\0';
  block += L'\0';
  PROCESS_INFORMATION info{};
  const BOOL ok = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                                 inheritAll || out != INVALID_HANDLE_VALUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                                 workingDir.c_str(), &startup, &info);
  const DWORD error = GetLastError();
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  EXPECT_TRUE(ok) << text(program) << ": " << systemMessage(error);
  if (!ok) return {};
  CloseHandle(info.hThread);
  auto n = std::make_unique<Process::Native>();
  n->handle = info.hProcess;
  n->pid = info.dwProcessId;
  n->mainThread = info.dwThreadId;
  return Process(std::move(n));
}

void postClose(const Process& launcher) {
  PostMessageW(watcherWindow(launcher), WM_CLOSE, 0, 0);
}

// What the system does at log-off: asks, then tells that the session ends. The process may
// be ended as soon as WM_ENDSESSION returns. Waited for longer than the launcher's own bound
// on its handling (about 5 s), so that a handling without one shows.
void endSession(const Process& launcher) {
  const HWND w = watcherWindow(launcher);
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer);
  SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000, &answer);
}

// taskkill without /F, as a user or a script would stop it.
void taskkill(const Process& launcher) {
  watcherWindow(launcher);
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  const Process p = spawn(fs::path(system) / "taskkill.exe",
                          {L"/pid", std::to_wstring(launcher.pid())}, currentEnvironment(), system);
  EXPECT_TRUE(p.ended(10s));
  EXPECT_EQ(p.exitCode(), 0) << "taskkill refused: the launcher has no top-level window";
}

struct Kind {
  Request request;
  const char* name;
  void (*send)(const Process& launcher);
};
const Kind kKinds[] = {{Request::close, "Close", postClose},
                       {Request::sessionEnd, "SessionEnd", endSession},
                       {Request::taskkill, "Taskkill", taskkill}};

// What Wine 8 does otherwise than Windows itself, by the case that shows it: skipped under
// Wine, run on Windows.
struct WineDifference {
  const char* suite;  // the end of the test suite's name
  const char* row;    // the parameter's name
  const char* why;
};
constexpr WineDifference kWineDifferences[] = {
    {"LauncherFailure", "RuntimeCrashes",
     "Wine starts its own debugger on any unhandled exception, whatever the job says"},
    {"LauncherFirstStart", "LongerThanMaxPath",
     "Wine 8 starts no program from a folder past MAX_PATH in any form"},
};

const char* wineDifference() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string suite = info->test_suite_name(), name = info->name();
  for (const WineDifference& d : kWineDifferences) {
    if (suite.ends_with(d.suite) && name.ends_with(std::string("/") + d.row)) return d.why;
  }
  return nullptr;
}

}  // namespace

bool offered(Request request) {
  return std::any_of(std::begin(kKinds), std::end(kKinds),
                     [&](const Kind& k) { return k.request == request; });
}

std::string nameOf(Request request) {
  for (const Kind& k : kKinds) {
    if (k.request == request) return k.name;
  }
  return "none";
}

// ---- the fixture

struct Launcher::Native {
  fs::path browserFile;
  std::vector<Process> helpers;
  std::optional<Frozen> frozen;
  bool inheritOurHandles = false;
};

Launcher::Launcher() : native_(std::make_unique<Native>()) {}
Launcher::~Launcher() = default;

void Launcher::SetUp() {
  if (const char* why = wineDifference(); why != nullptr && underWine()) {
    GTEST_SKIP() << "only Windows itself shows this: " << why;
  }
  ASSERT_FALSE(listening())
      << "port 3900 is in use by something else; the end-to-end tests need it free";
  const std::optional<std::string> browserRecord = hostVariable("BROWSER_RECORD");
  ASSERT_TRUE(browserRecord) << "BROWSER_RECORD is unset: run these tests through CTest, which "
                                "also puts a copy of fixtures/host-bin first on the host PATH";
  ASSERT_TRUE(fs::exists(fromHost(NODE_EXECUTABLE)))
      << NODE_EXECUTABLE << " is missing: scripts/fetch-node-win puts it there, or configure "
      << "with -DQUENMARK_NODE_WIN_EXE=<path of a Windows node.exe>";
  native_->browserFile = fromHost(browserRecord->c_str());
  for (const wchar_t* suffix : {L"", L".cwd", L".seconds"}) {
    fs::remove(native_->browserFile.wstring() + suffix);
  }
  for (const char* folder : {"record", "profile", "work"}) fs::create_directories(root() / folder);
  layOut(root() / pathFrom("Quen mark Zoë"));
  env_ = currentEnvironment();
  for (const char* name : {"FIXTURE_MODE", "PORT", "VELTHORN_DATA_DIR", "VELTHORN_PACKAGED"}) {
    unsetEnv(name);
  }
  useDataBase(root() / pathFrom("Local Zoë"));
  setEnv("USERPROFILE", text(home()));
  setEnv("FIXTURE_VIEW", text(root() / "record" / "view.json"));
}

void Launcher::TearDown() {
  // Whatever a failed test left behind must not hold port 3900 for the next one.
  native_->frozen.reset();
  launcher.kill();
  other.kill();
  if (const std::optional<long> pid = serverPid()) Process::watch(*pid).kill();
  if (const std::optional<long> pid = jsonNumber(view(), "pid")) Process::watch(*pid).kill();
  grandchild().kill();
  for (const Process& p : native_->helpers) p.kill();
  waitFor([] { return !listening(); }, 3s);
}

fs::path Launcher::program() const {
  return install_ / "Quenmark.exe";
}

fs::path Launcher::runtime() const {
  return install_ / "runtime" / "node.exe";
}

void Launcher::layOut(const fs::path& folder) {
  if (!install_.empty()) fs::remove_all(install_);
  install_ = folder;
  fs::create_directories(install_ / "runtime");
  fs::create_directories(install_ / "app" / "src");
  fs::copy_file(fromHost(QUENMARK_BINARY), program());
  std::error_code linked;  // the runtime is large: link it where the file system allows
  fs::create_hard_link(fromHost(NODE_EXECUTABLE), runtime(), linked);
  if (linked) fs::copy_file(fromHost(NODE_EXECUTABLE), runtime());
  fs::copy_file(fromHost(FIXTURE_SERVER), script());
}

void Launcher::useRecordingRuntime() {
  fs::rename(runtime(), install_ / "runtime" / "real-node.exe");
  fs::copy_file(fromHost(RUNTIME_WRAPPER), runtime());
  setEnv("RUNTIME_RECORD", text(root() / "record"));
}

std::string Launcher::runtimeSeenByTheServer() const {
  return text(runtime());
}

std::string Launcher::link(const fs::path& link, const fs::path& target, bool folder) const {
  const DWORD flags =
      (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
    return "this system makes no symbolic links: " + systemMessage(GetLastError());
  }
  if (GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    // Wine 8 reports success and makes nothing.
    return "the symbolic link that this system made does not lead anywhere";
  }
  return "";
}

fs::path Launcher::home() const {
  return root() / "profile";
}

fs::path Launcher::workingFolder() const {
  return root() / "work";
}

void Launcher::useDataBase(const fs::path& base) {
  dataBase_ = base;
  setEnv("LOCALAPPDATA", text(base));
}

bool Launcher::named(std::string_view entry, std::string_view name) {
  const std::wstring a = wide(entry.substr(0, entry.find('=', 1))), b = wide(name);
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

void Launcher::spawnLauncher(Process& into, const fs::path& exe) {
  into = spawn(startable(exe.empty() ? program() : exe), {}, env_, workingFolder(), {},
               native_->inheritOurHandles);
}

void Launcher::start(const fs::path& exe) {
  spawnLauncher(launcher, exe);
}

void Launcher::startOther() {
  spawnLauncher(other, {});
}

void Launcher::startOwnServer(const std::string& mode, std::optional<int> uid) {
  ASSERT_FALSE(uid.has_value()) << "a server as another user needs a second account here";
  std::vector<std::string> own = env_;
  std::erase_if(own, [](const std::string& e) { return named(e, "FIXTURE_VIEW"); });
  own.push_back("FIXTURE_MODE=" + mode);
  own.push_back("PORT=3900");
  native_->helpers.push_back(spawn(fromHost(NODE_EXECUTABLE), {fromHost(FIXTURE_SERVER).wstring()},
                                   own, root(), root() / "record" / "own.out"));
  ASSERT_TRUE(waitFor(listening, 15s)) << "the fixture server did not come up";
}

bool Launcher::listening() {
  const SOCKET s = connectPort3900();
  if (s == INVALID_SOCKET) return false;
  closesocket(s);
  return true;
}

std::string Launcher::get(const std::string& target) {
  const SOCKET s = connectPort3900();
  if (s == INVALID_SOCKET) return {};
  const DWORD limit = 2000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:3900\r\nConnection: close\r\n\r\n";
  ::send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string response;
  char buffer[4096];
  for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
  closesocket(s);
  return response;
}

void Launcher::send(const Process& to, Request request) {
  // A launcher that has ended has no window left to send to: a second request right after
  // the first can come after the first one has ended it.
  if (to.ended()) return;
  for (const Kind& k : kKinds) {
    if (k.request == request) return k.send(to);
  }
  ADD_FAILURE() << "no such request here: " << static_cast<int>(request);
}

bool Launcher::canHoldMainThread() {
  return true;
}

bool Launcher::holdMainThread(const Process& of) {
  if (!of.valid()) return false;
  native_->frozen.emplace(of.native().mainThread);
  return native_->frozen->holding();
}

void Launcher::releaseMainThread() {
  native_->frozen.reset();
}

// ---- browser and dialogs

std::string Launcher::browser() const {
  return slurp(native_->browserFile);
}

bool Launcher::browserOpened() const {
  const std::string t = browser();
  return !t.empty() && t.back() == '\n';
}

void Launcher::forgetBrowser() {
  fs::remove(native_->browserFile);
}

// winebrowser hands the address on with a '/' appended.
std::string Launcher::browserLine() {
  return "http://127.0.0.1:3900/\n";
}

void Launcher::slowBrowser(std::chrono::seconds seconds) {
  spit(native_->browserFile.wstring() + L".seconds", std::to_string(seconds.count()));
}

std::optional<Dialog> Launcher::dialogOf(const Process& of) const {
  if (!of.valid()) return std::nullopt;
  for (HWND h : windowsOf(static_cast<DWORD>(of.pid()), L"#32770")) {
    if (!IsWindowVisible(h)) continue;
    wchar_t buffer[1024] = {};
    GetWindowTextW(h, buffer, 1024);
    Dialog d{reinterpret_cast<std::intptr_t>(h), wtf8(buffer), {}, "none", buttonsOf(h), {}};
    buffer[0] = L'\0';
    GetDlgItemTextW(h, 0xFFFF, buffer, 1024);  // the message box's static text
    d.text = wtf8(buffer);
    // The icon may be drawn a little after the window shows.
    waitFor([&] { return (d.icon = iconOf(h)) != "none"; }, 3s);
    return d;
  }
  return std::nullopt;
}

bool Launcher::shown(const Dialog& dialog) const {
  return IsWindow(reinterpret_cast<HWND>(dialog.id));
}

void Launcher::dismiss(const Dialog& dialog) {
  PostMessageW(reinterpret_cast<HWND>(dialog.id), WM_COMMAND, IDOK, 0);
}

bool Launcher::anyDialog() const {
  for (const Process* p : {&launcher, &other}) {
    if (p->valid() && !windowsOf(static_cast<DWORD>(p->pid()), L"#32770").empty()) return true;
  }
  return false;
}

milliseconds Launcher::patience() {
  return 20s;
}

// Under Wine the runtime takes a second or two to start, and the hand-off runs through
// rundll32, winebrowser and the host's xdg-open: 1.7 to 3.4 s past one pause and one probe on
// the two-core development machine.
milliseconds Launcher::browserLag() {
  return 5s;
}

std::string Launcher::fullPath(const std::string& reported) {
  std::wstring out(32768, L'\0');
  const DWORD n = GetLongPathNameW(verbatim(fs::path(wide(reported))).c_str(), out.data(), 32768);
  if (n == 0 || n >= 32768) return reported;
  out.resize(n);
  return wtf8(withoutVerbatim(out));
}

namespace windows {

void startInheritingOurHandles(Launcher& fixture) {
  fixture.native().inheritOurHandles = true;
  fixture.start();
  fixture.native().inheritOurHandles = false;
}

std::string browserWorkingFolders(const Launcher& fixture) {
  return slurp(fixture.native().browserFile.wstring() + L".cwd");
}

}  // namespace windows

}  // namespace quenmark::e2e
