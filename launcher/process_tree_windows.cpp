// The Windows bodies of the platform seam for the server process: its start (hidden, with
// only its standard handles, in a job that ends with the launcher), kill and wait, and how it
// ended.
#include <memory>
#include <string>
#include <vector>

#include "desktop.h"
#include "process_tree.h"
#include "windows_internal.h"

namespace quenmark {
namespace platform {

Process::Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

namespace {

Handle openNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return own(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr));
}

// CreateProcessW wants the entries sorted by name, without regard to case.
std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& e : sortEnvironment(entries)) {
    if (e.empty()) continue;  // an empty string would end the block early
    block += wide(e);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// CreateProcessW refuses a working folder past this, whatever the manifest says.
constexpr std::size_t kMaxWorkingFolder = MAX_PATH - 2;

// The path as it is when it fits the limit, else its short (8.3) form where the volume keeps
// short names and that fits; nothing when it cannot be had that short.
std::optional<std::wstring> shortFormWithin(const std::string& path, std::size_t limit) {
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

// The server's standard handles: input the null device, output and error the log (the null
// device without one). Inheritable duplicates, for the handle list only.
struct StandardHandles {
  Handle input;
  Handle output;
};
StandardHandles standardHandles(const Handle* log) {
  return {openNul(GENERIC_READ),
          log != nullptr && log->valid() ? duplicate(native(*log), true) : openNul(GENERIC_WRITE)};
}

// The attribute list that makes these handles the only ones the child inherits, whatever
// else happens to be inheritable in this process.
class HandleList {
 public:
  explicit HandleList(const StandardHandles& handles)
      : handles_{native(handles.input), native(handles.output)} {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    memory_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                   sizeof handles_, nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~HandleList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;

  // Nothing when it could not be made (GetLastError says why).
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  HANDLE handles_[2];
  std::vector<unsigned char> memory_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The job that ends with our last handle to it: however the launcher ends, the server and
// everything it started end too. A crash ends the server instead of holding it on the
// error-reporting dialog, so the launcher sees it end. Invalid, with the reason, when none.
struct Job {
  Handle handle;
  std::string whyNone;
};
Job makeJob(const std::string& program) {
  Handle job = own(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return {{}, "no job: " + systemMessage(GetLastError(), program)};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!SetInformationJobObject(native(job), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return {{}, "no job: " + systemMessage(GetLastError(), program)};
  }
  return {std::move(job), {}};
}

// Why CreateProcessW refused the program, in the system's words, and for a path past
// MAX_PATH what the system's text leaves out.
std::string refusal(DWORD code, const std::string& program) {
  std::string text = systemMessage(code, program);
  if (const std::size_t length = wide(program).size(); length >= MAX_PATH) {
    text += " " + program + ": " + std::to_string(length) + " characters, more than the " +
            std::to_string(MAX_PATH - 1) + " of a path that every Windows starts programs from";
  }
  return text;
}

}  // namespace

Result<Spawned> spawnServer(const ServerLaunch& launch) {
  const StandardHandles handles = standardHandles(launch.output);
  if (!handles.input.valid() || !handles.output.valid()) {
    return windowsError(GetLastError(), launch.program);
  }
  const HandleList inherited(handles);
  if (inherited.get() == nullptr) return windowsError(GetLastError(), launch.program);

  ProcessDescription process;
  process.startup.StartupInfo.cb = sizeof process.startup;
  process.startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  process.startup.StartupInfo.hStdInput = native(handles.input);
  process.startup.StartupInfo.hStdOutput = native(handles.output);
  process.startup.StartupInfo.hStdError = native(handles.output);
  process.startup.lpAttributeList = inherited.get();
  process.creationFlags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  hideWindow(process);

  std::vector<std::string> argv{launch.program};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::wstring command = wide(commandLine(argv));
  std::wstring block = environmentBlock(launch.env);
  // A program path past MAX_PATH in its short form, which every version takes, else in the
  // extended-length form. The command line keeps the ordinary form as argv[0].
  const std::wstring program =
      shortFormWithin(launch.program, MAX_PATH - 1).value_or(fileApiPath(launch.program));
  const std::optional<std::wstring> folder = shortFormWithin(launch.workingDir, kMaxWorkingFolder);
  if (!folder) {
    return Error{0, launch.workingDir + ": longer than a working folder may be on Windows (" +
                        std::to_string(kMaxWorkingFolder) + " characters)"};
  }

  auto tree = std::make_unique<Process::Tree>();
  // Started suspended, so that it is in the job before it can start anything.
  Job job = makeJob(launch.program);
  PROCESS_INFORMATION created{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                      process.creationFlags | CREATE_SUSPENDED, block.data(), folder->c_str(),
                      &process.startup.StartupInfo, &created)) {
    const DWORD code = GetLastError();
    return Error{static_cast<long>(code), refusal(code, launch.program)};
  }
  // Where jobs cannot nest (before Windows 8, inside a job that forbids it) the server runs
  // without one and a stop request still ends it.
  if (job.handle.valid() && !AssignProcessToJobObject(native(job.handle), created.hProcess)) {
    job = {{}, "not in its job: " + systemMessage(GetLastError(), launch.program)};
  }
  const Handle thread = own(created.hThread);
  ResumeThread(native(thread));
  tree->server = own(created.hProcess);
  tree->job = std::move(job.handle);
  Process server;
  server.pid = static_cast<int>(created.dwProcessId);
  server.tree = std::move(tree);
  return Spawned{std::move(server), std::move(job.whyNone)};
}

Result<void> kill(const Process& process) {
  if (!process.tree) return Error{0, "no server was started"};
  const Process::Tree& tree = *process.tree;
  if (tree.job.valid() && TerminateJobObject(native(tree.job), 1)) return {};
  if (TerminateProcess(native(tree.server), 1)) return {};
  const DWORD code = GetLastError();
  // A process that has ended already refuses to be terminated: that is no failure here.
  if (WaitForSingleObject(native(tree.server), 0) == WAIT_OBJECT_0) return {};
  return windowsError(code);
}

bool waitEnded(const Process& process, std::optional<std::chrono::milliseconds> timeout) {
  if (!process.tree) return true;  // nothing was started
  return WaitForSingleObject(native(process.tree->server), waitMilliseconds(timeout)) !=
         WAIT_TIMEOUT;
}

Waited waitEndedOrStopRequest(const Process& process,
                              std::optional<std::chrono::milliseconds> timeout,
                              const StopRequests& requests) {
  if (!process.tree || !requests.queue.valid()) {
    return waitEnded(process, timeout) ? Waited::ended : Waited::timedOut;
  }
  const HANDLE both[] = {native(process.tree->server), native(requests.queue)};
  const DWORD r = WaitForMultipleObjects(2, both, FALSE, waitMilliseconds(timeout));
  if (r == WAIT_OBJECT_0 + 1) return Waited::requested;
  return r == WAIT_TIMEOUT ? Waited::timedOut : Waited::ended;
}

ServerEnd howEnded(const Process& process) {
  // The job is the kernel's: nothing of ours can be lost between the server and its tree.
  const auto only = [](Result<Ending> ending) { return ServerEnd{std::move(ending), false, {}}; };
  if (!process.tree) return only(Error{0, "no server was started"});
  const HANDLE server = native(process.tree->server);
  if (const DWORD waited = WaitForSingleObject(server, 0); waited != WAIT_OBJECT_0) {
    return only(waited == WAIT_FAILED ? windowsError(GetLastError())
                                      : Error{0, "the server has not ended"});
  }
  // Asked once it has ended, so STILL_ACTIVE (259) is a status like any other here.
  DWORD code = 0;
  if (!GetExitCodeProcess(server, &code)) return only(windowsError(GetLastError()));
  return only(Ending{false, code});
}

std::string signalName(std::uint32_t number) {
  return "signal " + std::to_string(number);
}

}  // namespace platform
}  // namespace quenmark
