// The POSIX bodies of the system itself: environment, files, the own path, standard error and
// what the process was started with (Linux first; macOS where the calls differ).
#include <sys/stat.h>
#if !defined(QUENMARK_STATIC_LIBC)
#include <pwd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "posix_internal.h"
#include "system.h"

namespace quenmark {
namespace platform {

const PathStyle kPathStyle = PathStyle::posix;
const bool kEnvIgnoresCase = false;
const std::string_view kRuntimeName = "node";
#if defined(__APPLE__)
const bool kMacos = true;
#else
const bool kMacos = false;
#endif

void closeNative(HandleTag, std::intptr_t native) {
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

Result<std::vector<std::string>> environment() {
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

Result<void> makeDirs(const std::string& path) {
  // Create each missing ancestor in turn, outermost first.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string prefix = path.substr(0, i);
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
        // A missing permission on an ancestor that exists is no failure of its own.
        const bool permission = errno == EACCES || errno == EPERM || errno == EROFS;
        if (i == path.size() || !permission) return errnoError(errno, prefix);
      }
    }
  }
  return {};
}

Result<std::string> ownExecutable() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) return errnoError(ENAMETOOLONG);
  raw.resize(std::strlen(raw.c_str()));
#else
  const std::string raw = "/proc/self/exe";
#endif
  char* resolved = ::realpath(raw.c_str(), nullptr);
  if (resolved == nullptr) return errnoError(errno, raw);
  std::string path(resolved);
  std::free(resolved);
  return path;
}

Result<std::string> currentDir() {
  char* here = ::getcwd(nullptr, 0);
  if (here == nullptr) return errnoError(errno);
  std::string path(here);
  std::free(here);
  return path;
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

void writeOutsideLog(std::string_view bytes) {
  while (::write(2, bytes.data(), bytes.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace platform
}  // namespace quenmark
