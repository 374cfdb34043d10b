// The POSIX bodies of what the user sees: the browser hand-off (xdg-open, macOS open) and the
// error dialog (zenity, kdialog, macOS osascript, else standard error).
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "posix_internal.h"

namespace quenmark {
namespace {

using platform::fd;
using platform::Handle;
using platform::Requests;

// Spawn attributes that give a child the signal state of a fresh process, whatever we block,
// but for the stop signals the launcher was started with ignored, which stay ignored; and a
// session of its own: the browser and the dialogs are the user's, and a Ctrl+C or a hang-up
// meant for the launcher's terminal must not reach them.
struct CleanSignals {
  posix_spawnattr_t attr;
  CleanSignals() {
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      if (platform::ignoredAtStart(sig)) sigdelset(&all, sig);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
#if defined(POSIX_SPAWN_SETSID)
    constexpr short kOwnSession = POSIX_SPAWN_SETSID;
#else
    constexpr short kOwnSession = 0;
#endif
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | kOwnSession);
  }
  ~CleanSignals() {
    posix_spawnattr_destroy(&attr);
  }
  CleanSignals(const CleanSignals&) = delete;
  CleanSignals& operator=(const CleanSignals&) = delete;
};

// The first executable of that name in a PATH folder. Relative folders (including the empty
// one, which means the current folder) are skipped, so a program planted in whatever folder
// the launcher was started from is never run.
std::string findOnPath(std::string_view name) {
  const std::optional<std::string> path = platform::env("PATH");
  const std::string folders = path ? *path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder[0] != '/') continue;
    const std::string candidate = joinPath({folder, name}, PathStyle::posix);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// How a helper program's run ended: by itself (with its exit status, -1 when a signal ended
// it or the status could not be had), by a stop request (which ends the program too), or
// not at all, when it could not be started.
struct HelperRun {
  enum class Ended { byItself, byStopRequest, notStarted } ended;
  int status = -1;
};

// Runs a helper program and waits until it ends or a stop request comes.
HelperRun runAndWait(const std::string& program, const std::vector<std::string>& args,
                     const Requests& requests) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argvp = platform::pointers(argv);
  CleanSignals signals;
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, &signals.attr, argvp.data(), environ) != 0) {
    return {HelperRun::Ended::notStarted};
  }
  bool stopped = false;
  const Handle ends(platform::pidfdOpen(pid));
  if (ends.valid() && requests.queue.valid()) {
    // One sleep until the program ends or a request comes; the request stays pending.
    for (;;) {
      pollfd p[2] = {{fd(ends), POLLIN, 0}, {fd(requests.queue), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      stopped = (p[1].revents & POLLIN) != 0;
      break;
    }
  } else {
    // Without descriptors to sleep on, look every 20 ms: only while a dialog is up.
    for (int status = 0;;) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid)
        return {HelperRun::Ended::byItself, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
      if (r < 0 && errno != EINTR) return {HelperRun::Ended::byItself};
      if ((stopped = platform::requestPending())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (stopped) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return {stopped ? HelperRun::Ended::byStopRequest : HelperRun::Ended::byItself};
  }
  if (stopped) return {HelperRun::Ended::byStopRequest};
  return {HelperRun::Ended::byItself, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

std::string openBrowser(std::string_view url) {
  const char* name = platform::kMacos ? "open" : "xdg-open";
  const std::string opener = findOnPath(name);
  if (opener.empty()) return std::string("no ") + name + " on PATH";
  const std::string address(url);
  char* argv[] = {const_cast<char*>(opener.c_str()), const_cast<char*>(address.c_str()), nullptr};
  // One spawn, which returns once the opener runs: the launcher never waits for the browser.
  // Unlike fork it copies nothing of the launcher, which makes it the faster of the two.
  CleanSignals signals;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, &signals.attr, argv, environ) != 0) return "";
  // The opener is reaped the moment it ends, so it is never left a zombie. The thread sleeps
  // until then; if the launcher ends first, whoever adopts the opener reaps it.
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the opener stays a zombie until the launcher ends, nothing worse.
  }
  return "";
}

void fail(std::string_view message, const platform::Requests& requests) {
  const std::string text(message);
  // Dialog programs need a display; without one the message goes to standard error.
  const bool display = platform::kMacos || platform::env("DISPLAY").value_or("") != "" ||
                       platform::env("WAYLAND_DISPLAY").value_or("") != "";
  // A program that could not be run at all passes the message on to the next; one that a stop
  // request ended does not: it was shown.
  auto shown = [](const HelperRun& run) {
    return run.ended == HelperRun::Ended::byStopRequest ||
           (run.ended == HelperRun::Ended::byItself && run.status != -1 && run.status != 127);
  };
  if (const std::string zenity = findOnPath("zenity"); display && !zenity.empty()) {
    if (shown(runAndWait(zenity, {"--error", "--no-markup", "--title=Quenmark", "--text=" + text},
                         requests))) {
      return;
    }
  }
  if (const std::string kdialog = findOnPath("kdialog"); display && !kdialog.empty()) {
    if (shown(runAndWait(kdialog, {"--title", "Quenmark", "--error", text}, requests))) return;
  }
  if (platform::kMacos) {
    if (const std::string osascript = findOnPath("osascript"); !osascript.empty()) {
      // The message travels as an argument, never as script text.
      if (shown(runAndWait(osascript,
                           {"-e", "on run argv", "-e",
                            "display dialog (item 1 of argv) with title \"Quenmark\" buttons "
                            "{\"OK\"} default button 1 with icon stop",
                            "-e", "end run", text},
                           requests))) {
        return;
      }
    }
  }
  // The messages name the app themselves.
  const std::string line = text + "\n";
  while (::write(2, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace quenmark
