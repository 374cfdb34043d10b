// The POSIX bodies of the platform seam for the system itself: environment, files, the own
// path, the log file, the clock, the one-launcher lock and what the process was started with
// (Linux first; macOS where the calls differ).
#include <sys/stat.h>
#if !defined(QUENMARK_STATIC_LIBC)
#include <pwd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#if defined(__linux__) || defined(__APPLE__)
#include <sys/file.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "posix_internal.h"

namespace quenmark {
namespace platform {

const PathStyle kPathStyle = PathStyle::posix;
const bool kEnvIgnoresCase = false;
const std::string_view kRuntimeName = "node";
#if defined(__APPLE__)
const bool kMacos = true;
// macOS has no runtime folder per user: the data folder holds the lock.
const std::string_view kUserRuntimeFolders;
#else
const bool kMacos = false;
const std::string_view kUserRuntimeFolders = "/run/user";
#endif

void closeNative(FileTag, std::intptr_t native) {
  ::close(static_cast<int>(native));
}
void closeNative(SocketTag, std::intptr_t native) {
  ::close(static_cast<int>(native));
}

std::optional<std::string> env(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

std::string homeDir() {
  const std::optional<std::string> home = env("HOME");
  if (home && isAbsolute(*home, PathStyle::posix)) return *home;
  // The password database's home where HOME is missing or relative, as desktop libraries do:
  // the data folder and the lock then stay the same whatever folder we are started from.
  std::string entry;
#if defined(QUENMARK_STATIC_LIBC)
  // A static program cannot load the system's name-service modules (they belong to the C
  // library it was built with, not the one installed): the local database it can read.
  if (const std::optional<std::string> database = readWhole("/etc/passwd")) {
    entry = passwdHome(*database, ::geteuid());
  }
#else
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
  passwd record{};
  passwd* found = nullptr;
  int error;
  while ((error = ::getpwuid_r(::geteuid(), &record, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (error == 0 && found != nullptr && found->pw_dir != nullptr) entry = found->pw_dir;
#endif
  return chooseHome(home, entry);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string& path) {
  // Create each missing ancestor in turn, outermost first.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string prefix = path.substr(0, i);
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
        // A missing permission on an ancestor that exists is no failure of its own.
        if (errno != EACCES && errno != EPERM && errno != EROFS) return;
      }
    }
  }
}

std::string ownExecutable() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) return {};
  raw.resize(std::strlen(raw.c_str()));
#else
  const std::string raw = "/proc/self/exe";
#endif
  char* resolved = ::realpath(raw.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string path(resolved);
  std::free(resolved);
  return path;
}

std::string currentDir() {
  char* here = ::getcwd(nullptr, 0);
  if (here == nullptr) return {};
  std::string path(here);
  std::free(here);
  return path;
}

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

void resetInherited() {
  // Descriptors that whoever started us left open without close-on-exec would reach every
  // program we start (a dialog, a long-lived browser).
  closeOnExecFrom3(descriptorBound());
  // An ignored SIGCHLD makes the kernel reap our children itself, so no wait for a dialog
  // program could see it end; children get the default back at exec anyway.
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &standard, nullptr);
  }
  // A failed write is a failed write: standard error on a pipe whose reader has gone, or a
  // log past the file-size limit, must not end the launcher (and its promises) by a signal.
  // The programs it starts get both back at their defaults.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

Handle openAppend(const std::string& path) {
  // Without blocking: a FIFO of that name would hold the open until a reader came. Only a
  // regular file is kept; anything else means running without a log. Readable, so that a line
  // can see where the file ends; a log that may only be written is still a log.
  constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
  Handle file(::open(path.c_str(), O_RDWR | kFlags, 0600));
  if (!file.valid() && errno == EACCES) {
    file = Handle(::open(path.c_str(), O_WRONLY | kFlags, 0600));
  }
  struct stat st;
  if (!file.valid() || ::fstat(fd(file), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // The server writes to it as well, and expects ordinary writes.
  ::fcntl(fd(file), F_SETFL, ::fcntl(fd(file), F_GETFL) & ~O_NONBLOCK);
  return file;
}

std::optional<FileEnd> fileEnd(const Handle& file) {
  const std::optional<std::uint64_t> size = fileSize(file);
  if (!size) return std::nullopt;
  if (*size == 0) return FileEnd{};
  char last;
  ssize_t n;
  while ((n = ::pread(fd(file), &last, 1, static_cast<off_t>(*size - 1))) < 0 && errno == EINTR) {
  }
  if (n != 1) return std::nullopt;
  return FileEnd{*size, last};
}

long long writeOnce(const Handle& file, std::string_view bytes) {
  ssize_t n;
  while ((n = ::write(fd(file), bytes.data(), bytes.size())) < 0 && errno == EINTR) {
  }
  return n;
}

std::optional<std::uint64_t> fileSize(const Handle& file) {
  struct stat st;
  if (::fstat(fd(file), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool truncateFile(const Handle& file, std::uint64_t size) {
  int r;
  while ((r = ::ftruncate(fd(file), static_cast<off_t>(size))) != 0 && errno == EINTR) {
  }
  return r == 0;
}

void writeStandardError(std::string_view bytes) {
  while (::write(2, bytes.data(), bytes.size()) < 0 && errno == EINTR) {
  }
}

LocalTime localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return {local.tm_year + 1900,
          local.tm_mon + 1,
          local.tm_mday,
          local.tm_hour,
          local.tm_min,
          local.tm_sec,
          static_cast<int>(local.tm_gmtoff)};
}

}  // namespace platform
}  // namespace quenmark
