// The POSIX body of the one-launcher lock: a flock on a file of this user's, in the uid's
// runtime folder when that is private, else in the data folder.
#include <sys/stat.h>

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

}  // namespace

InstanceLock lockInstance(std::string_view runtimeFolders, const std::string& dataFolder) {
  // The port is one per machine, so the lock is kept per user and machine: the runtime folder
  // where there is one, else the data folder. A home on a network share would otherwise make
  // the lock one for every machine that mounts it (Linux turns flock there into a lock on the
  // file server, which can outlive a crashed client).
  // Never through a link and never a device or pipe that someone put there; and only a file
  // of this user's, so another user cannot hold (or plant) the lock of a shared folder.
  constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const Handle runtime = privateRuntimeFolder(runtimeFolders);
  Handle file(runtime.valid()
                  ? ::openat(fd(runtime), "quenmark-launcher.lock", kFlags, 0600)
                  : ::open(joinPath({dataFolder, "launcher.lock"}, PathStyle::posix).c_str(),
                           kFlags, 0600));
  if (!file.valid()) return {};
  struct stat st;
  if (::fstat(fd(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  // flock belongs to the open file, which the kernel closes however we end. Descriptors are
  // close-on-exec, and the server's keeper (a fork that never executes) closes its copies.
  for (;;) {
    if (::flock(fd(file), LOCK_EX | LOCK_NB) == 0) return {LockState::taken, std::move(file)};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return {LockState::held, {}};
    return {};  // a file system without locks
  }
}

}  // namespace platform
}  // namespace quenmark
