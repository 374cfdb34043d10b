// Fails each Windows call that Quenmark.exe makes, once, and checks that the run keeps its
// promises: the Windows twin of fault_sweep.py.
//
// Each launcher of the sweep starts suspended and gets fixtures/fault_injector_windows.cpp
// loaded as its first act (an APC queued to its first thread runs once the loader has bound
// the program's imports, before the program's own start). The DLL points the import table at
// counting thunks, and so every call of kernel32, advapi32 and ws2_32, and every function the
// launcher finds with GetProcAddress (user32, iphlpapi, ntdll), can fail at its Nth call. The
// shipped Quenmark.exe runs as it is: only its copy in memory is changed, and only the
// launcher's own calls fail (the runtime, rundll32 and the browser run unharmed).
//
// Each scenario runs once cleanly, which lists the calls it makes; then each listed call with
// a fair error fails once. After every run: it ended within its bound, by itself, with 0 or
// 1; no process of the install is left; the port and the lock are free; every launcher line
// is whole (one that docs/log.md lists) and starts a line; the dialog shows where the
// scenario promises it and nowhere else; and a start that failed was told to the user (the
// dialog, or the log where the dialog itself could not be shown).
//
// Usage: fault_sweep [LOG_MD] [--all] [--scenario=NAME] [--call=NAME]
// Without --all each function is failed once, at its first call, with its first fair error,
// in the cheapest scenario that makes it; with --all in every scenario that makes it, at its
// first, second and last call, with each of its errors.
#include "e2e_harness_windows.h"

#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace quenmark::e2e {
namespace {

using namespace windows;
using Clock = std::chrono::steady_clock;

// ---- which calls fail, how, and with what

// How a function says that it failed: zero (FALSE, NULL, and the last error), ones
// (INVALID_HANDLE_VALUE, INVALID_SOCKET, SOCKET_ERROR, WAIT_FAILED, (DWORD)-1), or the error as
// its result (code).
struct Fault {
  const char* name;
  const char* result;
  std::vector<DWORD> errors;  // fair ones, the first the one the suite's row uses
};

// Errors a real system gives for these calls with the arguments the launcher passes.
const Fault kFaults[] = {
    // files, folders and the lock
    {"CreateFileW",
     "ones",
     {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_NOT_ENOUGH_MEMORY}},
    {"ReOpenFile", "ones", {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED}},
    {"CreateDirectoryW", "zero", {ERROR_ACCESS_DENIED, ERROR_DISK_FULL}},
    {"WriteFile", "zero", {ERROR_DISK_FULL, ERROR_NOT_ENOUGH_MEMORY}},
    {"ReadFile", "zero", {ERROR_IO_DEVICE, ERROR_NOT_ENOUGH_MEMORY}},
    {"GetFileSizeEx", "zero", {ERROR_IO_DEVICE}},
    {"SetFileInformationByHandle", "zero", {ERROR_DISK_FULL, ERROR_ACCESS_DENIED}},
    {"SetEndOfFile", "zero", {ERROR_USER_MAPPED_FILE, ERROR_ACCESS_DENIED}},
    {"LockFileEx", "zero", {ERROR_NOT_ENOUGH_MEMORY, ERROR_LOCK_VIOLATION}},
    {"GetFinalPathNameByHandleW", "zero", {ERROR_PATH_NOT_FOUND, ERROR_NOT_ENOUGH_MEMORY}},
    {"GetShortPathNameW", "zero", {ERROR_ACCESS_DENIED}},
    {"DuplicateHandle", "zero", {ERROR_NOT_ENOUGH_MEMORY}},
    // the program and its environment
    {"GetModuleFileNameW", "zero", {ERROR_NOT_ENOUGH_MEMORY}},
    {"GetCurrentDirectoryW", "zero", {ERROR_NOT_ENOUGH_MEMORY}},
    {"GetEnvironmentVariableW", "zero", {ERROR_NOT_ENOUGH_MEMORY}},
    {"GetEnvironmentStringsW", "zero", {ERROR_NOT_ENOUGH_MEMORY}},
    {"FormatMessageW", "zero", {ERROR_MR_MID_NOT_FOUND, ERROR_NOT_ENOUGH_MEMORY}},
    {"GetModuleHandleW", "zero", {ERROR_MOD_NOT_FOUND}},
    {"LoadLibraryExW", "zero", {ERROR_NOT_ENOUGH_MEMORY, ERROR_MOD_NOT_FOUND}},
    {"LoadLibraryW", "zero", {ERROR_NOT_ENOUGH_MEMORY, ERROR_MOD_NOT_FOUND}},
    {"GetProcAddress", "zero", {ERROR_PROC_NOT_FOUND}},
    {"SetConsoleCtrlHandler", "zero", {ERROR_NOT_ENOUGH_MEMORY}},
    // processes, the job, threads, events
    {"CreateProcessW",
     "zero",
     {ERROR_NOT_ENOUGH_MEMORY, ERROR_ACCESS_DENIED, ERROR_NO_SYSTEM_RESOURCES}},
    {"CreateJobObjectW", "zero", {ERROR_NOT_ENOUGH_MEMORY, ERROR_ACCESS_DENIED}},
    {"SetInformationJobObject", "zero", {ERROR_ACCESS_DENIED}},
    {"AssignProcessToJobObject", "zero", {ERROR_ACCESS_DENIED}},
    {"TerminateJobObject", "zero", {ERROR_ACCESS_DENIED}},
    {"TerminateProcess", "zero", {ERROR_ACCESS_DENIED}},
    {"InitializeProcThreadAttributeList", "zero", {ERROR_NOT_ENOUGH_MEMORY}},
    {"OpenProcess", "zero", {ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER}},
    {"QueryFullProcessImageNameW", "zero", {ERROR_ACCESS_DENIED}},
    {"CreateThread", "zero", {ERROR_NOT_ENOUGH_MEMORY}},
    {"CreateEventW", "zero", {ERROR_NOT_ENOUGH_MEMORY}},
    // the user and whose a process is
    {"OpenProcessToken", "zero", {ERROR_ACCESS_DENIED}},
    {"GetTokenInformation", "zero", {ERROR_ACCESS_DENIED, ERROR_NOT_ENOUGH_MEMORY}},
    // sockets
    {"WSAStartup", "code", {WSASYSNOTREADY, WSAEPROCLIM}},
    {"WSASocketW", "ones", {WSAENOBUFS, WSAEMFILE}},
    {"connect", "ones", {WSAECONNREFUSED, WSAENOBUFS, WSAETIMEDOUT}},
    {"select", "ones", {WSAENOBUFS, WSAENETDOWN}},
    {"send", "ones", {WSAECONNRESET, WSAENOBUFS}},
    {"recv", "ones", {WSAECONNRESET, WSAENOBUFS}},
    {"getsockopt", "ones", {WSAENETDOWN}},
    {"setsockopt", "ones", {WSAENOBUFS}},
    {"getsockname", "ones", {WSAENETDOWN}},
    {"ioctlsocket", "ones", {WSAENETDOWN}},
    {"WSAIoctl", "ones", {WSAEOPNOTSUPP, WSAENOBUFS}},
    {"bind", "ones", {WSAEADDRINUSE, WSAENOBUFS}},
    {"closesocket", "ones", {WSAENETDOWN}},
    // found at run time: the table of connections, the window, the dialog
    {"GetExtendedTcpTable", "code", {ERROR_NOT_ENOUGH_MEMORY, ERROR_INSUFFICIENT_BUFFER}},
    {"RegisterClassW", "zero", {ERROR_NOT_ENOUGH_MEMORY}},
    {"CreateWindowExW", "zero", {ERROR_NOT_ENOUGH_MEMORY, ERROR_ACCESS_DENIED}},
    {"MessageBoxW", "zero", {ERROR_NOT_ENOUGH_MEMORY}},
};

// Calls the launcher makes whose failure is not swept, and why.
const std::map<std::string, const char*> kNotSwept = {
    {"GetCurrentProcess", "a constant pseudo handle"},
    {"GetCurrentProcessId", "cannot fail"},
    {"GetCurrentThread", "a constant pseudo handle"},
    {"GetCurrentThreadId", "cannot fail"},
    {"GetLastError", "cannot fail"},
    {"SetLastError", "returns nothing"},
    {"Sleep", "returns nothing"},
    {"GetSystemTimeAsFileTime", "returns nothing"},
    {"GetStartupInfoW", "returns nothing (the C runtime's start)"},
    {"QueryPerformanceCounter", "cannot fail since Windows XP"},
    {"QueryPerformanceFrequency", "cannot fail since Windows XP"},
    {"GetTickCount64", "cannot fail"},
    {"FileTimeToLocalFileTime", "fails only for times past the year 30827"},
    {"FileTimeToSystemTime", "fails only for times past the year 30827"},
    {"FreeEnvironmentStringsW", "frees the block the system gave; no failure to act on"},
    {"LocalFree", "frees what FormatMessageW gave; no failure to act on"},
    {"DeleteProcThreadAttributeList", "returns nothing"},
    {"UpdateProcThreadAttribute",
     "fills the launcher's own list; fails only for an attribute or size it never passes"},
    {"CloseHandle", "closes a handle of the launcher's own; fails only for an invalid one"},
    {"SetEvent", "on an event of the launcher's own; fails only for an invalid handle"},
    {"ResetEvent", "on an event of the launcher's own; fails only for an invalid handle"},
    {"SetFilePointer",
     "to the start of a lock file of the launcher's own; fails only for an invalid handle"},
    {"ResumeThread",
     "on the suspended server's thread, with full access; fails only for an "
     "invalid handle"},
    {"GetExitCodeThread", "asked of the dialog's thread once it has ended, with full access"},
    {"GetExitCodeProcess", "asked of a process handle of the launcher's own, with full access"},
    {"WaitForSingleObject",
     "WAIT_FAILED needs an invalid handle; every one waited on is the "
     "launcher's own"},
    {"WaitForMultipleObjects",
     "WAIT_FAILED needs an invalid handle; every one waited on is the "
     "launcher's own"},
    {"GetSystemDirectoryW", "cannot fail with a buffer of MAX_PATH"},
    {"GetStdHandle", "reads the process's parameters; cannot fail"},
    {"GetHandleInformation", "the thread library's own, as std::thread uses it"},
    {"GetThreadPriority", "the thread library's own, as std::thread uses it"},
    {"CreateEventA", "the thread library's own, as std::thread uses it"},
    {"SetThreadPriority", "the thread library's own, as std::thread uses it"},
    {"TlsAlloc", "the C++ runtime's thread-local storage: a failure ends the program there"},
    {"TlsGetValue", "the C++ runtime's thread-local storage"},
    {"TlsSetValue", "the C++ runtime's thread-local storage"},
    {"SetUnhandledExceptionFilter", "the C runtime's start; returns the filter before"},
    {"EnterCriticalSection", "returns nothing"},
    {"LeaveCriticalSection", "returns nothing"},
    {"InitializeCriticalSection", "returns nothing"},
    {"DeleteCriticalSection", "returns nothing"},
    {"EqualSid", "a comparison: FALSE says the users differ"},
    {"GetLengthSid", "cannot fail for a valid SID"},
    {"WSAGetLastError", "cannot fail"},
    {"__WSAFDIsSet", "a test of a set in memory"},
    {"htons", "arithmetic"},
    {"ntohs", "arithmetic"},
    {"htonl", "arithmetic"},
    {"inet_pton", "parses a fixed literal; cannot fail"},
    {"DefWindowProcW", "the window's default handling; no failure value"},
    {"DispatchMessageW", "returns the window procedure's value; no failure value"},
    {"GetMessageW", "-1 needs an invalid window or message pointer; the launcher passes neither"},
    {"GetWindowLongPtrW", "reads the launcher's own window; 0 is also its value before it is set"},
    {"SetWindowLongPtrW", "sets the launcher's own window; 0 is also the value before"},
    {"wine_get_version", "Wine's own; asks which Wine it is"},
};

// Occurrences that no launcher could survive, left out as fault_sweep.py leaves out the C
// library's first brk calls: the first DuplicateHandle comes from the thread library (it is
// made before the launcher's first line, where the launcher's own first one would still log),
// which calls abort() when it fails.
const std::set<std::pair<std::string, long>> kUnfair = {{"DuplicateHandle", 1}};

// What the sweep cannot reach, printed with its results.
const char* const kUnreached[] = {
    "the C runtime (msvcrt.dll): its entries hold variables as well as functions, and its own "
    "calls into kernel32 (malloc's heap, _beginthreadex's thread) do not pass through the "
    "program's table; an allocation that fails there is std::bad_alloc, which the C++ runtime "
    "turns into the end of the program",
    "calls made before the injected DLL is loaded: the loader's binding of the imports and the "
    "TLS callbacks of the C runtime",
    "calls that the system DLLs make of each other (MessageBoxW's own window, rundll32, the "
    "runtime)",
};

// ---- the log's lines, as docs/log.md lists them (fault_sweep.py reads them the same way)

std::vector<std::regex> logLinePatterns(const std::string& doc) {
  std::ifstream in(doc);
  std::map<std::string, std::vector<std::string>> sections;
  std::string title, line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex("#{2,3} (.+)"))) {
      title = m[1];
      sections[title];
    } else if (!title.empty()) {
      sections[title].push_back(line);
    }
  }
  const std::regex placeholder("(^|[^A-Za-z0-9_])(N|[A-Z][A-Z_]+)(?=$|[^A-Za-z0-9_])");
  std::vector<std::string> lines;
  for (const std::string& row : sections["Lines"]) {
    std::smatch m;
    if (std::regex_search(row, m, std::regex("^\\|\\s*`([^`]+)`\\s*\\|"))) lines.push_back(m[1]);
  }
  std::map<std::string, std::vector<std::string>> texts;
  for (const auto& [name, body] : sections) {
    if (!std::regex_match(name, std::regex("[A-Z][A-Z_]+"))) continue;
    for (const std::string& row : body) {
      std::smatch m;
      if (std::regex_search(row, m, std::regex("^- `([^`]+)`"))) texts[name].push_back(m[1]);
    }
  }
  const auto escape = [](const std::string& s) {
    return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), "\\$&");
  };
  const auto pattern = [&](const std::string& form) {
    std::string out;
    std::size_t last = 0;
    for (auto it = std::sregex_iterator(form.begin(), form.end(), placeholder);
         it != std::sregex_iterator(); ++it) {
      const std::size_t start = it->position(2);
      out += escape(form.substr(last, start - last));
      const std::string word = (*it)[2];
      out += word == "N"        ? "\\d+"
             : word == "CODE"   ? "(?:\\d+|0x[0-9A-F]{8})"
             : word == "SIGNAL" ? "(?:SIG[A-Z0-9]+|signal \\d+)"
                                : ".+";
      last = start + word.size();
    }
    return out + escape(form.substr(last));
  };
  std::vector<std::regex> out;
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d) )";
  for (const std::string& l : lines) {
    const auto forms = texts.count(l) ? texts[l] : std::vector<std::string>{l};
    for (const std::string& f : forms) out.emplace_back(stamp + pattern(f));
  }
  return out;
}

const std::regex kStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d))");

// ---- one run

struct SweepRun : InstalledLauncher {
  void TestBody() override {}
  fs::path calls() const { return root() / "record" / "calls.txt"; }
  bool faultDelivered() const { return fs::exists(root() / "record" / "calls.txt.failed"); }
};

std::wstring quotedW(const std::wstring& s) {
  return L"\"" + s + L"\"";
}

// Starts the install's launcher suspended, loads the injector into it and lets it go.
Process startInjected(SweepRun& run, const std::string& fault) {
  std::vector<std::string> env = run.launcherEnvironment();
  env.push_back("FAULT_INJECT=" + fault);
  env.push_back("FAULT_RECORD=" + utf8(run.calls()));
  std::wstring block;
  for (const std::string& e : env) block += wide(e) + L'\0';
  block += L'\0';
  const std::wstring program = run.program().wstring();
  std::wstring command = quotedW(program);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, block.data(),
                      run.workingFolder().c_str(), &startup, &created)) {
    ADD_FAILURE() << "cannot start " << utf8(run.program()) << ": "
                  << systemMessage(GetLastError());
    return {};
  }
  // A crash ends the launcher with its code at once, instead of holding it for a debugger.
  // The job goes when the sweep lets go of it; the launcher's own job for the server nests in
  // it.
  static const HANDLE crashes = [] {
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
  }();
  EXPECT_TRUE(AssignProcessToJobObject(crashes, created.hProcess)) << systemMessage(GetLastError());
  const std::wstring dll = fromHost(FAULT_INJECTOR).wstring();
  const std::size_t bytes = (dll.size() + 1) * sizeof(wchar_t);
  void* at =
      VirtualAllocEx(created.hProcess, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  // kernel32 is at the same address in every process of a session.
  const auto load = reinterpret_cast<PAPCFUNC>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
  const bool queued = at != nullptr &&
                      WriteProcessMemory(created.hProcess, at, dll.c_str(), bytes, nullptr) &&
                      QueueUserAPC(load, created.hThread, reinterpret_cast<ULONG_PTR>(at));
  if (!queued) {
    ADD_FAILURE() << "cannot load the injector into the launcher: "
                  << systemMessage(GetLastError());
    TerminateProcess(created.hProcess, 99);
  }
  Process launcher = Process::watch(static_cast<long>(created.dwProcessId));
  ResumeThread(created.hThread);
  CloseHandle(created.hThread);
  CloseHandle(created.hProcess);
  return launcher;
}

// The calls a run made, by name, as the injector recorded them at the launcher's end.
std::map<std::string, long> callsOf(const SweepRun& run) {
  std::map<std::string, long> out;
  std::istringstream in(slurp(run.calls()));
  std::string where;
  long count = 0;
  while (in >> where >> count) out[where.substr(where.find('!') + 1)] = count;
  return out;
}

// Processes whose program lies in the run's install folder: the launcher, the runtime.
std::vector<std::string> leftovers(const SweepRun& run) {
  std::vector<std::string> found;
  const std::wstring install = run.install().wstring();
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    const HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (p == nullptr) continue;
    wchar_t path[32768];
    DWORD size = 32768;
    if (QueryFullProcessImageNameW(p, 0, path, &size) &&
        std::wstring_view(path, size).starts_with(install)) {
      DWORD code = 0;
      if (GetExitCodeProcess(p, &code) && code == STILL_ACTIVE) {
        found.push_back(wtf8(entry.szExeFile) + " (pid " + std::to_string(entry.th32ProcessID) +
                        ")");
      }
    }
    CloseHandle(p);
  }
  CloseHandle(snapshot);
  return found;
}

bool lockFree(const SweepRun& run) {
  const fs::path lock = run.dataFolder() / "launcher.lock";
  const HANDLE h = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;  // never made, or gone
  OVERLAPPED at{};
  const bool free =
      LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
  if (free) UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
  return free;
}

// ---- the scenarios

enum class Promise { browser, missingDialog, couldNotDialog };

struct Scenario {
  const char* name;
  Promise promise;
  // Lays out what the scenario needs before the launcher starts.
  void (*prepare)(SweepRun& run);
};

void nothing(SweepRun&) {}
void ownServer(SweepRun& run) {
  run.startOwnServer("healthy");
}
void noRuntime(SweepRun& run) {
  DeleteFileW(run.runtime().c_str());
}
void serverDies(SweepRun& run) {
  run.setEnv("FIXTURE_MODE", "die");
}

// Cheapest first: without --all each function is swept in the first scenario that makes it.
const Scenario kScenarios[] = {
    {"RuntimeMissing", Promise::missingDialog, noRuntime},
    {"ServerEndsBeforeReady", Promise::couldNotDialog, serverDies},
    {"AlreadyRunning", Promise::browser, ownServer},
    {"FirstStartThenClose", Promise::browser, nothing},
};

constexpr milliseconds kBound{40000};  // the readiness wait's 20 s, a hand-off and slack

struct Outcome {
  std::vector<std::string> broken;
  std::string shown;  // "browser", "dialog", "log", "nothing"
};

// Runs the scenario with the fault ("" for a clean run) and checks the run's promises.
Outcome runOnce(SweepRun& run, const Scenario& scenario, const std::string& fault,
                const std::vector<std::regex>& lines) {
  Outcome out;
  scenario.prepare(run);
  run.firstLauncher = startInjected(run, fault.empty() ? "none:0:0:zero" : fault);
  const Process& launcher = run.firstLauncher;
  std::optional<Dialog> dialog;
  bool closed = false;
  const auto until = Clock::now() + kBound;
  while (Clock::now() < until && !launcher.ended()) {
    Sleep(100);
    if (!dialog && (dialog = run.dialogOf(launcher))) run.dismiss(*dialog);
    // The first start keeps running once the browser opened: the user closes it then.
    if (!closed && scenario.name == std::string("FirstStartThenClose") && run.browserOpened()) {
      run.send(launcher, Request::close);
      closed = true;
    }
  }
  // The harness shows the threads of a launcher that outlives its bound.
  if (!launcher.ended(milliseconds{1})) {
    out.broken.push_back("did not end within " + std::to_string(kBound.count() / 1000) + " s");
  }
  const std::optional<int> status = launcher.exitCode();
  if (status && *status != 0 && *status != 1) {
    char text[32];
    std::snprintf(text, sizeof text, "exit status 0x%08X", static_cast<unsigned>(*status));
    out.broken.push_back(text);
  }
  const bool opened = waitFor([&] { return run.browserOpened(); }, status == 0 ? 3s : 0s);
  const std::string log = run.log();
  const auto failureLine = [&] {
    return log.find(" runtime missing: ") != std::string::npos ||
           log.find(" start failed: ") != std::string::npos;
  };
  const bool noDialogLine = log.find(" no dialog shown: ") != std::string::npos;
  if (dialog) {
    if (dialog->caption != "Quenmark") out.broken.push_back("a dialog titled " + dialog->caption);
    if (dialog->text != kMissingRuntimeText && dialog->text != kCouldNotStartText) {
      out.broken.push_back("a dialog saying " + dialog->text);
    }
  }
  out.shown = dialog ? "dialog" : opened ? "browser" : noDialogLine ? "log" : "nothing";
  if (status == 1 && !dialog && !(noDialogLine && failureLine())) {
    out.broken.push_back("a failed start that told the user nothing");
  }
  if (status == 0 && dialog) out.broken.push_back("exit status 0 after a failure dialog");
  if (status == 0 && scenario.promise != Promise::browser) {
    out.broken.push_back("exit status 0, where the start can only fail");
  }
  if (status == 0 && !opened && log.find(" no browser opened: ") == std::string::npos) {
    out.broken.push_back("exit status 0 without the browser, and the log says nothing of it");
  }
  if (!waitFor([&] { return leftovers(run).empty(); }, 3s)) {
    std::string names;
    for (const std::string& p : leftovers(run)) names += " " + p;
    out.broken.push_back("processes of the install left:" + names);
  }
  if (scenario.prepare != ownServer && !waitFor([] { return !SweepRun::listening(); }, 3s)) {
    out.broken.push_back("port 3900 still answers");
  }
  if (!lockFree(run)) out.broken.push_back("the lock is still held");
  for (const std::string& l : testing::lines(log)) {
    std::smatch m;
    if (!std::regex_search(l, m, kStamp)) continue;
    if (m.position(0) != 0) {
      out.broken.push_back("a launcher line that does not start a line: " + l);
    } else if (std::none_of(lines.begin(), lines.end(),
                            [&](const std::regex& p) { return std::regex_match(l, p); })) {
      out.broken.push_back("a launcher line that is not whole: " + l);
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, const char* with) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : with) + p;
  return out;
}

struct Options {
  std::string logDoc;
  bool all = false;
  std::set<std::string> scenarios, calls;
};

Options options() {
  Options o;
  for (const std::string& a : ::testing::internal::GetArgvs()) {
    if (a == "--all")
      o.all = true;
    else if (a.rfind("--scenario=", 0) == 0)
      o.scenarios.insert(a.substr(11));
    else if (a.rfind("--call=", 0) == 0)
      o.calls.insert(a.substr(7));
    else if (a.size() > 3 && a.ends_with(".md"))
      o.logDoc = a;
  }
  if (o.logDoc.empty()) o.logDoc = utf8(fromHost(LOG_DOC));
  return o;
}

TEST(faults, EveryCallFailsOnce) {
  const Options o = options();
  const std::vector<std::regex> lines = logLinePatterns(o.logDoc);
  ASSERT_GT(lines.size(), 10u) << "no log lines read from " << o.logDoc;
  std::map<std::string, const Fault*> faults;
  for (const Fault& f : kFaults) faults[f.name] = &f;

  const auto started = Clock::now();
  std::set<std::string> swept, notSwept, unlisted;
  std::set<DWORD> errorsUsed;
  int runs = 0, broken = 0, scenarios = 0;
  for (const Scenario& s : kScenarios) {
    if (!o.scenarios.empty() && !o.scenarios.count(s.name)) continue;
    ++scenarios;
    std::map<std::string, long> calls;
    {
      SweepRun clean;
      clean.SetUp();
      const Outcome r = runOnce(clean, s, "", lines);
      const char* wanted = s.promise == Promise::browser ? "browser" : "dialog";
      std::vector<std::string> wrong = r.broken;
      if (r.shown != wanted) wrong.push_back("the user saw " + r.shown + ", not the " + wanted);
      EXPECT_TRUE(wrong.empty()) << s.name << ", clean run: " << joined(wrong, "; ")
                                 << "\n  log: " << clean.log();
      calls = callsOf(clean);
      EXPECT_FALSE(calls.empty()) << s.name << ": the injector recorded no calls";
      clean.TearDown();
    }
    for (const auto& [call, count] : calls) {
      if (!o.calls.empty() && !o.calls.count(call)) continue;
      if (kNotSwept.count(call)) {
        notSwept.insert(call);
        continue;
      }
      if (!faults.count(call)) {
        unlisted.insert(call);
        continue;
      }
      if (!o.all && swept.count(call)) continue;  // swept in a cheaper scenario
      swept.insert(call);
      const Fault& f = *faults[call];
      std::set<long> whens;
      for (const long w : o.all ? std::vector<long>{1, 2, count} : std::vector<long>{1, 2}) {
        if (w <= count && !kUnfair.count({call, w})) whens.insert(w);
        if (!o.all && !whens.empty()) break;  // the first fair one
      }
      const std::vector<DWORD> errors = o.all ? f.errors : std::vector<DWORD>{f.errors.front()};
      for (const long when : whens) {
        for (const DWORD error : errors) {
          errorsUsed.insert(error);
          SweepRun run;
          run.SetUp();
          const std::string fault = std::string(call) + ":" + std::to_string(when) + ":" +
                                    std::to_string(error) + ":" + f.result;
          const auto began = Clock::now();
          const Outcome r = runOnce(run, s, fault, lines);
          ++runs;
          std::printf("%s, %s #%ld error %lu: %s, %.1f s\n", s.name, call.c_str(), when, error,
                      r.shown.c_str(), std::chrono::duration<double>(Clock::now() - began).count());
          std::vector<std::string> wrong = r.broken;
          if (!run.faultDelivered()) wrong.push_back("the fault was never delivered");
          if (!wrong.empty()) {
            ++broken;
            ADD_FAILURE() << s.name << ", " << call << " #" << when << " error " << error << ": "
                          << joined(wrong, "; ") << "\n  log: " << run.log();
          }
          run.TearDown();
        }
      }
    }
  }
  EXPECT_TRUE(unlisted.empty())
      << "calls in neither the sweep's table nor its list of calls "
      << "not swept: " << joined(std::vector<std::string>(unlisted.begin(), unlisted.end()), ", ");
  std::printf("not swept:\n");
  for (const std::string& n : notSwept) std::printf("  %s: %s\n", n.c_str(), kNotSwept.at(n));
  std::printf("not reached:\n");
  for (const char* u : kUnreached) std::printf("  %s\n", u);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  std::printf("covered %d scenarios x %zu calls x %zu errors: %d runs in %lld s, %d broken\n",
              scenarios, swept.size(), errorsUsed.size(), runs, static_cast<long long>(seconds),
              broken);
}

}  // namespace
}  // namespace quenmark::e2e
