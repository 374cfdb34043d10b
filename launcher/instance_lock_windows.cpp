// The Windows body of the one-launcher lock: a byte range locked in a file of the data
// folder.
#include <string>

#include "instance_lock.h"
#include "windows_internal.h"

namespace quenmark {
namespace platform {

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

}  // namespace platform
}  // namespace quenmark
