// The POSIX body of the one-launcher lock and the dialog lock: flocks on files of this
// user's, in the uid's runtime folder when that is private, else in the data folder.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#if defined(__linux__) || defined(__APPLE__)
#include <sys/file.h>
#endif

#include "instance_lock.h"
#include "posix_internal.h"

namespace quenmark {
namespace platform {

#if defined(__APPLE__)
// macOS has no runtime folder per user: the data folder holds the lock.
const std::string_view kUserRuntimeFolders;
#else
const std::string_view kUserRuntimeFolders = "/run/user";
#endif

namespace {

// The uid's runtime folder, opened, when it may hold the lock: a folder of ours that nobody
// else may write to (logind makes one for every signed-in user, mode 0700). It is the same
// for every launcher of the user on this machine, whatever their environments: a su or sudo
// shell has no XDG_RUNTIME_DIR, or the other user's. A link there is refused, and the folder
// is judged by its own descriptor, so the folder that was checked is the one the lock is made
// in. Invalid when there is no such folder.
Handle privateRuntimeFolder(std::string_view runtimeFolders) {
  if (runtimeFolders.empty()) return {};
  const std::string path =
      joinPath({runtimeFolders, std::to_string(::geteuid())}, PathStyle::posix);
  Handle folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!folder.valid() || ::fstat(fd(folder), &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {};
  }
  return folder;
}

// A lock file of this user's in its place: the runtime folder where there is one, else the
// data folder. The port is one per machine, so the locks are kept per user and machine. A home
// on a network share would otherwise make them one for every machine that mounts it (Linux
// turns flock there into a lock on the file server, which can outlive a crashed client).
// Never through a link and never a device or pipe that someone put there; and only a file of
// this user's, so another user cannot hold (or plant) a lock in a shared folder. Invalid when
// there is no such file (or, with create false, none yet).
Handle openLockFile(std::string_view runtimeFolders, const std::string& dataFolder,
                    const char* runtimeName, const char* dataName, bool create) {
  const int flags = create ? O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                           : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const Handle runtime = privateRuntimeFolder(runtimeFolders);
  Handle file(runtime.valid() ? ::openat(fd(runtime), runtimeName, flags, 0600)
                              : ::open(joinPath({dataFolder, dataName}, PathStyle::posix).c_str(),
                                       flags, 0600));
  if (!file.valid()) return {};
  struct stat st;
  if (::fstat(fd(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  return file;
}

// flock without waiting: taken, held by someone else, or unavailable (a file system without
// locks).
LockState tryLock(const Handle& file, int kind) {
  for (;;) {
    if (::flock(fd(file), kind | LOCK_NB) == 0) return LockState::taken;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockState::held;
    return LockState::unavailable;
  }
}

// What a dialog lock's holder wrote in it: a key is short.
std::string readKey(const Handle& file) {
  char key[512];
  const ssize_t n = ::pread(fd(file), key, sizeof key, 0);
  return n > 0 ? std::string(key, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

InstanceLock lockInstance(std::string_view runtimeFolders, const std::string& dataFolder) {
  Handle file =
      openLockFile(runtimeFolders, dataFolder, "quenmark-launcher.lock", "launcher.lock", true);
  if (!file.valid()) return {};
  // flock belongs to the open file, which the kernel closes however we end. Descriptors are
  // close-on-exec, and the server's keeper (a fork that never executes) closes its copies.
  const LockState state = tryLock(file, LOCK_EX);
  if (state == LockState::taken) return {state, std::move(file)};
  return {state, {}};
}

DialogLock holdDialog(std::string_view runtimeFolders, const std::string& dataFolder,
                      std::string_view owner) {
  Handle file =
      openLockFile(runtimeFolders, dataFolder, "quenmark-dialog.lock", "dialog.lock", true);
  if (!file.valid()) return {};
  LockState state = tryLock(file, LOCK_EX);
  // A launcher that looks (shownDialog) holds the lock shared for no longer than a read.
  for (int tries = 0; state == LockState::held && tries < 10; ++tries) {
    ::usleep(5000);
    state = tryLock(file, LOCK_EX);
  }
  if (state == LockState::held) return {state, readKey(file), {}};
  if (state != LockState::taken) return {};
  if (::ftruncate(fd(file), 0) != 0 ||
      ::pwrite(fd(file), owner.data(), owner.size(), 0) != static_cast<ssize_t>(owner.size())) {
    return {};  // a key that is not there whole would name another owner
  }
  return {state, std::string(owner), std::move(file)};
}

std::optional<std::string> shownDialog(std::string_view runtimeFolders,
                                       const std::string& dataFolder) {
  const Handle file =
      openLockFile(runtimeFolders, dataFolder, "quenmark-dialog.lock", "dialog.lock", false);
  if (!file.valid() || tryLock(file, LOCK_SH) != LockState::held) return std::nullopt;
  return readKey(file);
}

}  // namespace platform
}  // namespace quenmark
