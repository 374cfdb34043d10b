// The Windows body of the one-launcher lock and the dialog lock: a byte range locked in a
// file of the data folder; and the stop of the running launchers, found by their watcher
// windows.
#include <algorithm>
#include <string>
#include <vector>

#include "instance_lock.h"
#include "launcher.h"
#include "windows_internal.h"

namespace quenmark {
namespace platform {

// Windows keeps no runtime folder per user: the data folder holds the lock.
const std::string_view kUserRuntimeFolders;

// The locked byte's offset, in units of 4 GiB: at 4 TiB.
constexpr DWORD kLockedByteHigh = 0x400;

namespace {

// A lock file in the data folder, not a named object: any process of the session could create
// a Local name first (every launcher would then wait), an elevated launcher's object cannot be
// opened fully by a normal one, and two sessions of one user share the port, as they share the
// data folder. Never through a link someone put there; never inherited. Shared for reading
// and writing: a backup or sync tool that has the file open, or opens it now, neither makes a
// start wait nor is refused. Never shared for deletion, so nobody can remove it while it is
// held and let a second holder in.
Handle openLockFile(const std::string& dataFolder, const char* name, DWORD access,
                    DWORD disposition) {
  const std::string path = joinPath({dataFolder, name}, PathStyle::windows);
  return own(CreateFileW(fileApiPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
}

// The lock is one byte far past the end of the small file, where no reader ever reads; the
// system drops it with the handle, however the holder ends. Without waiting: taken or held by
// someone else; an error where the file cannot be locked.
Result<LockState> tryLock(const Handle& file, DWORD kind) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockedByteHigh;
  if (LockFileEx(native(file), kind | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return LockState::taken;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION) return LockState::held;
  return windowsError(error);
}

// What a dialog lock's holder wrote in it: a key is short.
std::string readKey(const Handle& file) {
  char key[512];
  OVERLAPPED at{};
  DWORD n = 0;
  if (!ReadFile(native(file), key, sizeof key, &n, &at)) return {};
  return std::string(key, n);
}

}  // namespace

Result<InstanceLock> lockInstance(std::string_view, const std::string& dataFolder) {
  // Read access only: the lock needs no more.
  Handle file = openLockFile(dataFolder, "launcher.lock", GENERIC_READ, OPEN_ALWAYS);
  if (!file.valid()) {
    const DWORD error = GetLastError();
    // A program that holds it open without sharing (or an earlier launcher, which did that).
    if (error == ERROR_SHARING_VIOLATION) return InstanceLock{LockState::held, {}};
    return windowsError(error);
  }
  const Result<LockState> state = tryLock(file, LOCKFILE_EXCLUSIVE_LOCK);
  if (!state) return state.error();
  if (*state == LockState::taken) return InstanceLock{*state, std::move(file)};
  return InstanceLock{*state, {}};
}

DialogLock holdDialog(std::string_view, const std::string& dataFolder, std::string_view owner) {
  Handle file = openLockFile(dataFolder, "dialog.lock", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!file.valid()) return {};
  Result<LockState> state = tryLock(file, LOCKFILE_EXCLUSIVE_LOCK);
  // A launcher that looks (shownDialog) holds the lock shared for no longer than a read.
  for (int tries = 0; state && *state == LockState::held && tries < 10; ++tries) {
    Sleep(5);
    state = tryLock(file, LOCKFILE_EXCLUSIVE_LOCK);
  }
  if (!state) return {};
  if (*state == LockState::held) return {*state, readKey(file), {}};
  OVERLAPPED at{};
  DWORD written = 0;
  if (SetFilePointer(native(file), 0, nullptr, FILE_BEGIN) != 0 || !SetEndOfFile(native(file)) ||
      !WriteFile(native(file), owner.data(), static_cast<DWORD>(owner.size()), &written, &at) ||
      written != owner.size()) {
    return {};  // a key that is not there whole would name another owner
  }
  return {*state, std::string(owner), std::move(file)};
}

std::optional<std::string> shownDialog(std::string_view, const std::string& dataFolder) {
  const Handle file = openLockFile(dataFolder, "dialog.lock", GENERIC_READ, OPEN_EXISTING);
  if (!file.valid()) return std::nullopt;
  const Result<LockState> state = tryLock(file, 0);
  if (!state || *state != LockState::held) return std::nullopt;
  return readKey(file);
}

LauncherRecord::LauncherRecord(Handle f, std::string n)
    : folder(std::move(f)), name(std::move(n)) {}
LauncherRecord::~LauncherRecord() = default;

// The watcher window is the record: the system keeps it exactly as long as the launcher runs.
LauncherRecord recordLauncher(std::string_view, const std::string&) {
  return {};
}

namespace {

struct Watcher {
  HWND window;
  DWORD pid;
};

// Every watcher window of another process on this desktop.
std::vector<Watcher> watcherWindows() {
  using EnumWindowsFn = BOOL(WINAPI*)(WNDENUMPROC, LPARAM);
  std::vector<Watcher> found;
  user32<EnumWindowsFn>("EnumWindows")(
      [](HWND window, LPARAM param) -> BOOL {
        using GetClassNameWFn = int(WINAPI*)(HWND, LPWSTR, int);
        using GetWindowThreadProcessIdFn = DWORD(WINAPI*)(HWND, LPDWORD);
        wchar_t name[64] = {};
        user32<GetClassNameWFn>("GetClassNameW")(window, name, 64);
        DWORD pid = 0;
        user32<GetWindowThreadProcessIdFn>("GetWindowThreadProcessId")(window, &pid);
        if (std::wstring_view(name) == kWatcherClass && pid != GetCurrentProcessId()) {
          reinterpret_cast<std::vector<Watcher>*>(param)->push_back({window, pid});
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

bool stillRunning(const Handle& process) {
  DWORD status = 0;
  return GetExitCodeProcess(native(process), &status) && status == STILL_ACTIVE;
}

// A watcher of ours that was asked to stop.
struct Asked {
  DWORD pid;
  Handle process;
  bool waitable;
};

}  // namespace

Result<Stopped> stopLaunchers(std::string_view, const std::string&,
                              std::chrono::milliseconds bound) {
  if (!loadUser32()) return windowsError(GetLastError(), "user32.dll");
  using GetWindowThreadProcessIdFn = DWORD(WINAPI*)(HWND, LPDWORD);
  using PostMessageWFn = BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
  Stopped stopped;
  std::vector<Asked> asked;
  for (const Watcher& w : watcherWindows()) {
    // The handle pins the process: its pid is not given to another while we hold it.
    bool waitable = true;
    Handle process =
        own(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, w.pid));
    if (!process.valid()) {
      waitable = false;
      process = own(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, w.pid));
    }
    // One we may not open is another user's; one whose token names someone else is too. No
    // later moment bounds its start: our handle, not a time, keeps the pid its own.
    if (!process.valid() || !stillRunning(process) ||
        processOwner(w.pid, UINT64_MAX, false).verdict != SocketOwner::Verdict::ours) {
      continue;
    }
    DWORD owner = 0;
    user32<GetWindowThreadProcessIdFn>("GetWindowThreadProcessId")(w.window, &owner);
    if (owner != w.pid) continue;  // the window went, and its handle names another now
    // A close message, as taskkill sends, that says it came from --stop and from whom. A
    // launcher that runs elevated refuses it from a normal one (the system drops messages
    // to a process of higher integrity).
    if (!user32<PostMessageWFn>("PostMessageW")(w.window, WM_CLOSE, WPARAM(kStopMark),
                                                LPARAM(GetCurrentProcessId()))) {
      stopped.running.push_back(long(w.pid));
      continue;
    }
    asked.push_back({w.pid, std::move(process), waitable});
  }
  const Clock::time_point deadline = Clock::now() + bound;
  for (const Asked& a : asked) {
    bool ended = false;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      const DWORD ms = waitMilliseconds(left);
      if (a.waitable) {
        ended = WaitForSingleObject(native(a.process), ms) == WAIT_OBJECT_0;
        break;
      }
      ended = !stillRunning(a.process);
      if (ended || ms == 0) break;
      Sleep(std::min<DWORD>(ms, 20));
    }
    (ended ? stopped.ended : stopped.running).push_back(long(a.pid));
  }
  return stopped;
}

}  // namespace platform
}  // namespace quenmark
