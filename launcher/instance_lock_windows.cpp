// The Windows body of the one-launcher lock and the dialog lock: a byte range locked in a
// file of the data folder.
#include <string>

#include "instance_lock.h"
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
// system drops it with the handle, however the holder ends. Without waiting: taken, held by
// someone else, or unavailable.
LockState tryLock(const Handle& file, DWORD kind) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockedByteHigh;
  if (LockFileEx(native(file), kind | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return LockState::taken;
  }
  return GetLastError() == ERROR_LOCK_VIOLATION ? LockState::held : LockState::unavailable;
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

InstanceLock lockInstance(std::string_view, const std::string& dataFolder) {
  // Read access only: the lock needs no more.
  Handle file = openLockFile(dataFolder, "launcher.lock", GENERIC_READ, OPEN_ALWAYS);
  if (!file.valid()) {
    // A program that holds it open without sharing (or an earlier launcher, which did that).
    if (GetLastError() == ERROR_SHARING_VIOLATION) return {LockState::held, {}};
    return {};
  }
  const LockState state = tryLock(file, LOCKFILE_EXCLUSIVE_LOCK);
  if (state == LockState::taken) return {state, std::move(file)};
  return {state, {}};
}

DialogLock holdDialog(std::string_view, const std::string& dataFolder, std::string_view owner) {
  Handle file = openLockFile(dataFolder, "dialog.lock", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!file.valid()) return {};
  LockState state = tryLock(file, LOCKFILE_EXCLUSIVE_LOCK);
  // A launcher that looks (shownDialog) holds the lock shared for no longer than a read.
  for (int tries = 0; state == LockState::held && tries < 10; ++tries) {
    Sleep(5);
    state = tryLock(file, LOCKFILE_EXCLUSIVE_LOCK);
  }
  if (state == LockState::held) return {state, readKey(file), {}};
  if (state != LockState::taken) return {};
  OVERLAPPED at{};
  DWORD written = 0;
  if (SetFilePointer(native(file), 0, nullptr, FILE_BEGIN) != 0 || !SetEndOfFile(native(file)) ||
      !WriteFile(native(file), owner.data(), static_cast<DWORD>(owner.size()), &written, &at) ||
      written != owner.size()) {
    return {};  // a key that is not there whole would name another owner
  }
  return {state, std::string(owner), std::move(file)};
}

std::optional<std::string> shownDialog(std::string_view, const std::string& dataFolder) {
  const Handle file = openLockFile(dataFolder, "dialog.lock", GENERIC_READ, OPEN_EXISTING);
  if (!file.valid() || tryLock(file, 0) != LockState::held) return std::nullopt;
  return readKey(file);
}

}  // namespace platform
}  // namespace quenmark
