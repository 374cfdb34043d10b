// The POSIX body of the one-launcher lock and the dialog lock: flocks on files of this
// user's, in the uid's runtime folder when that is private, else in the data folder. The
// records beside them, which `--stop` finds the running launchers by, are in
// launcher_records_posix.cpp.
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

// It is the same for every launcher of the user on this machine, whatever their environments:
// a su or sudo shell has no XDG_RUNTIME_DIR, or the other user's. A link there is refused, and
// the folder is judged by its own descriptor, so the folder that was checked is the one the
// lock is made in.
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

namespace {

// A lock file of this user's in its place: the runtime folder where there is one, else the
// data folder. The port is one per machine, so the locks are kept per user and machine. A home
// on a network share would otherwise make them one for every machine that mounts it (Linux
// turns flock there into a lock on the file server, which can outlive a crashed client).
// Never through a link and never a device or pipe that someone put there; and only a file of
// this user's, so another user cannot hold (or plant) a lock in a shared folder. An error when
// there is no such file (or, with create false, none yet).
Result<Handle> openLockFile(std::string_view runtimeFolders, const std::string& dataFolder,
                            const char* runtimeName, const char* dataName, bool create) {
  const int flags = create ? O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                           : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const Handle runtime = privateRuntimeFolder(runtimeFolders);
  const std::string path =
      runtime.valid()
          ? joinPath({runtimeFolders, std::to_string(::geteuid()), runtimeName}, PathStyle::posix)
          : joinPath({dataFolder, dataName}, PathStyle::posix);
  Handle file(runtime.valid() ? ::openat(fd(runtime), runtimeName, flags, 0600)
                              : ::open(path.c_str(), flags, 0600));
  if (!file.valid()) return errnoError(errno, path);
  struct stat st;
  if (::fstat(fd(file), &st) != 0) return errnoError(errno, path);
  if (!S_ISREG(st.st_mode)) return Error{0, path + ": not a regular file"};
  if (st.st_uid != ::geteuid()) return Error{0, path + ": another user's file"};
  return file;
}

// flock without waiting: taken or held by someone else; an error where the file system has no
// locks.
Result<LockState> tryLock(const Handle& file, int kind) {
  for (;;) {
    if (::flock(fd(file), kind | LOCK_NB) == 0) return LockState::taken;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockState::held;
    return errnoError(errno, "flock");
  }
}

// What a dialog lock's holder wrote in it: a key is short.
std::string readKey(const Handle& file) {
  char key[512];
  const ssize_t n = ::pread(fd(file), key, sizeof key, 0);
  return n > 0 ? std::string(key, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

Result<InstanceLock> lockInstance(std::string_view runtimeFolders, const std::string& dataFolder) {
  Result<Handle> file =
      openLockFile(runtimeFolders, dataFolder, "quenmark-launcher.lock", "launcher.lock", true);
  if (!file) return file.error();
  // flock belongs to the open file, which the kernel closes however we end. Descriptors are
  // close-on-exec, and the server's keeper (a fork that never executes) closes its copies.
  const Result<LockState> state = tryLock(*file, LOCK_EX);
  if (!state) return state.error();
  if (*state == LockState::taken) return InstanceLock{*state, std::move(*file)};
  return InstanceLock{*state, {}};
}

DialogLock holdDialog(std::string_view runtimeFolders, const std::string& dataFolder,
                      std::string_view owner) {
  Result<Handle> opened =
      openLockFile(runtimeFolders, dataFolder, "quenmark-dialog.lock", "dialog.lock", true);
  if (!opened) return {};
  Handle file = std::move(*opened);
  Result<LockState> state = tryLock(file, LOCK_EX);
  // A launcher that looks (shownDialog) holds the lock shared for no longer than a read.
  for (int tries = 0; state && *state == LockState::held && tries < 10; ++tries) {
    ::usleep(5000);
    state = tryLock(file, LOCK_EX);
  }
  if (!state) return {};
  if (*state == LockState::held) return {*state, readKey(file), {}};
  if (::ftruncate(fd(file), 0) != 0 ||
      ::pwrite(fd(file), owner.data(), owner.size(), 0) != static_cast<ssize_t>(owner.size())) {
    return {};  // a key that is not there whole would name another owner
  }
  return {*state, std::string(owner), std::move(file)};
}

std::optional<std::string> shownDialog(std::string_view runtimeFolders,
                                       const std::string& dataFolder) {
  const Result<Handle> file =
      openLockFile(runtimeFolders, dataFolder, "quenmark-dialog.lock", "dialog.lock", false);
  if (!file) return std::nullopt;
  const Result<LockState> state = tryLock(*file, LOCK_SH);
  if (!state || *state != LockState::held) return std::nullopt;
  return readKey(*file);
}

}  // namespace platform
}  // namespace quenmark
