// The harness on Windows: the built Quenmark.exe under Wine, in temporary install folders,
// with the real Windows Node runtime. The harness builds the launcher's environment block
// itself: LOCALAPPDATA points into the test's folder (Wine would otherwise set it from its own
// profile).
// The browser hand-off goes rundll32 -> the handler of the http scheme, which CTest makes the
// recording stand-in (fixtures/browser_windows.cpp) for the run, as a per-user handler on
// Windows itself: it records into the test's own folder, which BROWSER_RECORD in the
// launcher's environment names, and it runs the same on Windows and under Wine.
#include "e2e_harness_windows.h"
#include "windows_of_class.h"

#include <shlwapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
  return testing::wtf8Of({reinterpret_cast<const char16_t*>(text.data()), text.size()});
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
  // Built on Windows itself, the build's paths are Windows paths already.
  const bool windowsPath = path[0] != '\0' && path[1] == ':';
  std::wstring p = (windowsPath ? L"" : L"Z:") + wide(path);
  std::replace(p.begin(), p.end(), L'/', L'\\');
  return p;
}

HWND watcherWindow(const Process& launcher) {
  std::vector<HWND> found;
  const DWORD pid = static_cast<DWORD>(launcher.pid());
  waitFor(
      [&] {
        return !(found = testing::windowsOfClass(pid, L"QuenmarkWatcher")).empty() ||
               launcher.ended();
      },
      10s);
  // A launcher that ended meanwhile (a second request right after the first that ended it)
  // has no window left, and none is missing.
  if (found.empty() && launcher.ended()) return nullptr;
  EXPECT_EQ(found.size(), 1u) << "watcher windows of the launcher";
  if (found.empty()) return nullptr;
  EXPECT_FALSE(IsWindowVisible(found.front()));
  return found.front();
}

}  // namespace windows

namespace {

// A path in the form file calls take at any length: a test program has no long-path manifest,
// and a folder's path may be no longer than MAX_PATH less room for an 8.3 file name.
std::wstring verbatim(const fs::path& p) {
  const std::wstring w = p.wstring();
  return w.size() < MAX_PATH - 12 ? w : L"\\\\?\\" + w;
}

std::wstring withoutVerbatim(std::wstring w) {
  return w.rfind(L"\\\\?\\", 0) == 0 ? w.substr(4) : w;
}

}  // namespace

void makeFolders(const fs::path& p) {
  if (GetFileAttributesW(verbatim(p).c_str()) != INVALID_FILE_ATTRIBUTES) return;
  makeFolders(p.parent_path());
  if (!CreateDirectoryW(verbatim(p).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    ADD_FAILURE() << "cannot make " << utf8(p) << ": " << systemMessage(GetLastError());
  }
}

void copyFile(const fs::path& from, const fs::path& to) {
  if (!CopyFileW(verbatim(from).c_str(), verbatim(to).c_str(), TRUE)) {
    ADD_FAILURE() << "cannot copy " << utf8(from) << " to " << utf8(to) << ": "
                  << systemMessage(GetLastError());
  }
}

void removeTree(const fs::path& p) {
  const std::wstring at = verbatim(p);
  const DWORD attributes = GetFileAttributesW(at.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW entry;
    const HANDLE found = FindFirstFileW((at + L"\\*").c_str(), &entry);
    if (found != INVALID_HANDLE_VALUE) {
      do {
        if (std::wcscmp(entry.cFileName, L".") != 0 && std::wcscmp(entry.cFileName, L"..") != 0) {
          removeTree(p / entry.cFileName);
        }
      } while (FindNextFileW(found, &entry));
      FindClose(found);
    }
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(at.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if (folder) {
    RemoveDirectoryW(at.c_str());
  } else {
    DeleteFileW(at.c_str());
  }
}

fs::path buildFile(const char* path) {
  return fromHost(path);
}

// Wine's ntdll has a function of its own that says which Wine it is; Windows' has none.
bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

fs::path temporaryRoot() {
  const fs::path temp = fs::temp_directory_path();
  std::wstring out(32768, L'\0');
  const DWORD n = GetLongPathNameW(temp.c_str(), out.data(), 32768);
  if (n == 0 || n >= 32768) return temp;
  out.resize(n);
  return out;
}

std::string errorText(unsigned long code) {
  return systemMessage(code);
}

std::string fileIdentity(const fs::path& path) {
  const HANDLE file = CreateFileW(verbatim(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!known) return "unknown";
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) +
         ":" + std::to_string(info.nFileIndexLow);
}

namespace {

// The path's short (8.3) form where it is longer than MAX_PATH: what a program that long can
// be started by.
fs::path startable(const fs::path& p) {
  if (p.wstring().size() < MAX_PATH) return p;
  std::wstring out(32768, L'\0');
  out.resize(GetShortPathNameW(verbatim(p).c_str(), out.data(), 32768));
  return withoutVerbatim(out);
}

// The command that a hand-off of an http address starts, as the shell resolves it (on Windows
// a default browser the user chose comes before any handler of the scheme).
std::string httpCommand() {
  wchar_t command[4096];
  DWORD size = 4096;
  if (AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_COMMAND, L"http", L"open", command, &size) != S_OK) {
    return {};
  }
  return wtf8(command);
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

// Defined below, once a process can be started.
void showThreads(HANDLE process, DWORD pid);

}  // namespace

// ---- processes

struct Process::Native {
  HANDLE handle = nullptr;
  DWORD pid = 0;
  DWORD mainThread = 0;  // the thread it started with, when the test started it
  bool threadsShown = false;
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
  if (!native_) return true;
  const bool ended =
      WaitForSingleObject(native_->handle, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  // A launcher that outlives the wait that bounds it shows why, once.
  if (!ended && limit.count() > 0 && !native_->threadsShown) {
    native_->threadsShown = true;
    showThreads(native_->handle, native_->pid);
  }
  return ended;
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
  EXPECT_TRUE(ok) << utf8(program) << ": " << systemMessage(error);
  if (!ok) return {};
  CloseHandle(info.hThread);
  auto n = std::make_unique<Process::Native>();
  n->handle = info.hProcess;
  n->pid = info.dwProcessId;
  n->mainThread = info.dwThreadId;
  return Process(std::move(n));
}

// The threads of a Quenmark.exe that outlived its bound, into the test's output: winedbg's
// backtrace of each ("bt all", kept to this process) and, under Wine, each one's kernel stack
// from the host's /proc, where a Windows process is a host process whose command line is its
// own. Nothing for other programs, which the tests end on purpose.
void showThreads(HANDLE process, DWORD pid) {
  wchar_t image[32768];
  DWORD size = 32768;
  if (!QueryFullProcessImageNameW(process, 0, image, &size) ||
      !std::wstring_view(image, size).ends_with(L"\\Quenmark.exe")) {
    return;
  }
  std::printf("Quenmark.exe (pid %lu) outlived its bound; its threads:\n", pid);
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  const fs::path out = temporaryRoot() / ("threads-" + std::to_string(pid) + ".txt");
  const Process debugger = spawn(fs::path(system) / "winedbg.exe", {L"--command", L"bt all"},
                                 currentEnvironment(), system, out);
  if (!debugger.ended(90s)) debugger.kill();
  char header[64];
  std::snprintf(header, sizeof header, " in process %04lx ", pid);
  bool ours = false;
  for (const std::string& line : lines(slurp(out))) {
    if (line.rfind("Backtracing for thread ", 0) == 0)
      ours = line.find(header) != std::string::npos;
    if (ours) std::printf("%s\n", line.c_str());
  }
  std::error_code error;
  fs::remove(out, error);  // winedbg may hold it a moment longer
  if (!underWine()) return;
  const std::string program = wtf8(std::wstring_view(image, size));
  for (const auto& entry : fs::directory_iterator(L"Z:\\proc", error)) {
    const std::string commandLine = slurp(entry.path() / "cmdline");
    if (commandLine.rfind(program, 0) != 0 && commandLine.rfind("\"" + program, 0) != 0) continue;
    for (const auto& task : fs::directory_iterator(entry.path() / "task", error)) {
      std::printf("kernel stack of host thread %s:\n%s", utf8(task.path().filename()).c_str(),
                  slurp(task.path() / "stack").c_str());
    }
  }
  std::fflush(stdout);
}

void postClose(const Process& launcher) {
  if (const HWND w = watcherWindow(launcher)) PostMessageW(w, WM_CLOSE, 0, 0);
}

// What the system does at log-off: asks, then tells that the session ends. The process may
// be ended as soon as WM_ENDSESSION returns. Waited for longer than the launcher's own bound
// on its handling (about 5 s), so that a handling without one shows.
void endSession(const Process& launcher) {
  const HWND w = watcherWindow(launcher);
  if (w == nullptr) return;
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer);
  SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000, &answer);
}

// taskkill without /F, as a user or a script would stop it.
void taskkill(const Process& launcher) {
  if (watcherWindow(launcher) == nullptr) return;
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

std::string stopLine(Request request) {
  if (request == Request::stopArgument) return "stop requested: WM_CLOSE from --stop (pid *";
  // taskkill without /F sends WM_CLOSE; no message names its sender.
  return request == Request::sessionEnd ? "stop requested: the end of the session"
                                        : "stop requested: WM_CLOSE";
}

// ---- the fixture

struct InstalledLauncher::Native {
  fs::path browserFile;
  std::optional<Frozen> frozen;
  bool inheritOurHandles = false;  // for the next launcher started
  HANDLE leaked = nullptr;         // inheritable; the launcher holds it at the same value
};

InstalledLauncher::InstalledLauncher() : native_(std::make_unique<Native>()) {}
// The test's folder may hold an install past MAX_PATH, which std::filesystem cannot remove.
InstalledLauncher::~InstalledLauncher() {
  removeTree(root());
}

void InstalledLauncher::SetUp() {
  ASSERT_FALSE(listening())
      << "port 3900 is in use by something else; the end-to-end tests need it free";
  const std::string handler = httpCommand();
  ASSERT_NE(handler.find(utf8(fromHost(BROWSER_STAND_IN).filename())), std::string::npos)
      << "a hand-off of an http address starts " << handler << ", not the browser stand-in: run "
      << "these tests through CTest, which registers it for the run (on Windows, a default "
      << "browser chosen in the settings comes first: the suite needs a profile without one)";
  ASSERT_TRUE(fs::exists(fromHost(NODE_EXECUTABLE)))
      << NODE_EXECUTABLE << " is missing: scripts/fetch-node win puts it there, or configure "
      << "with -DQUENMARK_NODE_WIN_EXE=<path of a Windows node.exe>";
  for (const char* folder : {"record", "profile", "work"}) fs::create_directories(root() / folder);
  layOut(root() / pathFrom("Quen mark Zoë"));
  env_ = currentEnvironment();
  for (const char* name : {"FIXTURE_MODE", "PORT", "VELTHORN_DATA_DIR", "VELTHORN_PACKAGED"}) {
    unsetEnv(name);
  }
  useDataBase(root() / pathFrom("Local Zoë"));
  native_->browserFile = root() / "record" / "browser";
  setEnv("BROWSER_RECORD", utf8(native_->browserFile));
  unsetEnv("BROWSER_SECONDS");
  setEnv("USERPROFILE", utf8(home()));
  setEnv("FIXTURE_VIEW", utf8(root() / "record" / "view.json"));
}

void InstalledLauncher::releaseHeld() {
  if (native_->leaked != nullptr) CloseHandle(std::exchange(native_->leaked, nullptr));
  native_->frozen.reset();
}

fs::path InstalledLauncher::program() const {
  return install_ / "Quenmark.exe";
}

fs::path InstalledLauncher::runtime() const {
  return install_ / "runtime" / "node.exe";
}

void InstalledLauncher::placeRuntime(const fs::path& at) {
  // The runtime is large: linked where the file system allows.
  if (!CreateHardLinkW(verbatim(at).c_str(), verbatim(fromHost(NODE_EXECUTABLE)).c_str(),
                       nullptr)) {
    copyFile(fromHost(NODE_EXECUTABLE), at);
  }
}

void InstalledLauncher::useRecordingRuntime() {
  const fs::path real = runtime().parent_path() / "real-node.exe";
  if (!MoveFileW(verbatim(runtime()).c_str(), verbatim(real).c_str())) {
    ADD_FAILURE() << "cannot rename " << utf8(runtime()) << ": " << systemMessage(GetLastError());
  }
  copyFile(fromHost(RUNTIME_WRAPPER), runtime());
  setEnv("RUNTIME_RECORD", utf8(root() / "record"));
}

std::string InstalledLauncher::runtimeSeenByTheServer() const {
  return utf8(runtime());
}

std::string InstalledLauncher::link(const fs::path& link, const fs::path& target,
                                    bool folder) const {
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

fs::path InstalledLauncher::home() const {
  return root() / "profile";
}

fs::path InstalledLauncher::workingFolder() const {
  return root() / "work";
}

void InstalledLauncher::useDataBase(const fs::path& base) {
  dataBase_ = base;
  setEnv("LOCALAPPDATA", utf8(base));
}

bool InstalledLauncher::named(std::string_view entry, std::string_view name) {
  const std::wstring a = wide(entry.substr(0, entry.find('=', 1))), b = wide(name);
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

void InstalledLauncher::spawnLauncher(Process& into, const fs::path& exe) {
  into = spawn(startable(exe.empty() ? program() : exe), {}, env_, workingFolder(), {},
               native_->inheritOurHandles);
  native_->inheritOurHandles = false;
}

void InstalledLauncher::start(const fs::path& exe) {
  spawnLauncher(firstLauncher, exe);
}

Process InstalledLauncher::startWith(const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& wrapper) {
  EXPECT_TRUE(wrapper.empty()) << "no program is started through a wrapper here";
  std::vector<std::wstring> args;
  for (const std::string& a : arguments) args.push_back(wide(a));
  return spawn(startable(program()), args, env_, workingFolder(),
               root() / "record" / "stopper.out");
}

void InstalledLauncher::startSecondLauncher(const fs::path& program) {
  spawnLauncher(secondLauncher, program);
}

void InstalledLauncher::leakIntoTheNextLauncher() {
  // Made at a value far above what a starting process opens by itself, so that in the server
  // only inheritance could fill it.
  std::vector<HANDLE> filler(1000);
  for (HANDLE& h : filler) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  native_->leaked = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  for (HANDLE h : filler) CloseHandle(h);
  ASSERT_NE(native_->leaked, nullptr) << systemMessage(GetLastError());
  setEnv("RUNTIME_LEAK_PROBE", std::to_string(reinterpret_cast<std::uintptr_t>(native_->leaked)));
  native_->inheritOurHandles = true;
}

::testing::AssertionResult InstalledLauncher::launcherHoldsTheLeak() const {
  // CompareObjectHandles is not in mingw's import library.
  using CompareFn = BOOL(WINAPI*)(HANDLE, HANDLE);
  const auto sameObject = reinterpret_cast<CompareFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
  if (sameObject == nullptr) return ::testing::AssertionFailure() << "no CompareObjectHandles";
  HANDLE copy = nullptr;
  const bool held = native_->leaked != nullptr &&
                    DuplicateHandle(handleOf(firstLauncher), native_->leaked, GetCurrentProcess(),
                                    &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) &&
                    sameObject(copy, native_->leaked);
  if (copy != nullptr) CloseHandle(copy);
  if (held) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the launcher did not inherit the leaked event";
}

void InstalledLauncher::startOwnServer(const std::string& mode, std::optional<int> uid) {
  ASSERT_FALSE(uid.has_value()) << "a server as another user needs a second account here";
  std::vector<std::string> own = env_;
  std::erase_if(own, [](const std::string& e) { return named(e, "FIXTURE_VIEW"); });
  own.push_back("FIXTURE_MODE=" + mode);
  own.push_back("PORT=3900");
  ownServers_.push_back(spawn(fromHost(NODE_EXECUTABLE), {fromHost(FIXTURE_SERVER).wstring()}, own,
                              root(), root() / "record" / "own.out"));
  ASSERT_TRUE(waitFor(listening, 15s)) << "the fixture server did not come up";
}

void InstalledLauncher::startThrough(const std::vector<std::string>&) {
  FAIL() << "no launcher is started through a wrapper here";
}

bool InstalledLauncher::listening() {
  const SOCKET s = connectPort3900();
  if (s == INVALID_SOCKET) return false;
  closesocket(s);
  return true;
}

std::string InstalledLauncher::get(const std::string& target) {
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

void InstalledLauncher::send(const Process& to, Request request) {
  // A launcher that has ended has no window left to send to: a second request right after
  // the first can come after the first one has ended it.
  if (to.ended()) return;
  for (const Kind& k : kKinds) {
    if (k.request == request) return k.send(to);
  }
  ADD_FAILURE() << "no such request here: " << static_cast<int>(request);
}

bool InstalledLauncher::canHoldMainThread() {
  return true;
}

bool InstalledLauncher::holdMainThread(const Process& of) {
  if (!of.valid()) return false;
  native_->frozen.emplace(of.native().mainThread);
  return native_->frozen->holding();
}

void InstalledLauncher::releaseMainThread() {
  native_->frozen.reset();
}

// ---- the browser

std::string InstalledLauncher::browser() const {
  return slurp(native_->browserFile);
}

bool InstalledLauncher::browserOpened() const {
  const std::string t = browser();
  return !t.empty() && t.back() == '\n';
}

void InstalledLauncher::forgetBrowser() {
  fs::remove(native_->browserFile);
}

// The handler gets the address as the launcher hands it over.
std::string InstalledLauncher::browserLine() {
  return "http://127.0.0.1:3900\n";
}

void InstalledLauncher::slowBrowser(std::chrono::seconds seconds) {
  setEnv("BROWSER_SECONDS", std::to_string(seconds.count()));
}

milliseconds InstalledLauncher::patience() {
  return 20s;
}

// Under Wine the runtime takes a second or two to start, and the hand-off runs through
// rundll32 and the shell to the handler: up to about 3.4 s past one pause and one probe on the
// two-core development machine.
milliseconds InstalledLauncher::browserLag() {
  return 5s;
}

std::string InstalledLauncher::fullPath(const std::string& reported) {
  std::wstring out(32768, L'\0');
  const DWORD n = GetLongPathNameW(verbatim(fs::path(wide(reported))).c_str(), out.data(), 32768);
  if (n == 0 || n >= 32768) return reported;
  out.resize(n);
  return wtf8(withoutVerbatim(out));
}

namespace windows {

std::string browserWorkingFolders(const InstalledLauncher& fixture) {
  return slurp(fixture.native().browserFile.wstring() + L".cwd");
}

}  // namespace windows

}  // namespace quenmark::e2e
