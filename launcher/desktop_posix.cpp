// The POSIX bodies of what the user sees: the browser hand-off (xdg-open, macOS open) and the
// error dialog (zenity, kdialog, macOS osascript, else standard error).
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "desktop.h"
#include "posix_internal.h"
#include "process_tree.h"
#include "system.h"

namespace quenmark {
namespace {

using platform::fd;
using platform::Handle;
using platform::reap;
using platform::StopRequests;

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

// Whether this thread holds stop requests back, so that one can be pending at all; before they
// are held (the hand-off to a running server) a request ends the launcher outright.
bool stopRequestsHeld() {
  sigset_t blocked;
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) return true;
  const sigset_t set = platform::stopSignals();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&set, sig) && sigismember(&blocked, sig)) return true;
  }
  return false;
}

// Sleeps until the program ends, a stop request comes (only while requests are held; else
// one ends the launcher outright) or the deadline passes.
platform::Waited awaitHelper(pid_t pid, const StopRequests& requests, Clock::time_point deadline) {
  const Handle ends = platform::pidfdOpen(pid);
  return platform::awaitChild(pid, ends.valid() ? fd(ends) : -1,
                              stopRequestsHeld() ? &requests : nullptr, deadline);
}

// How a helper program's run ended: by itself (with its exit status, -1 when a signal ended
// it or the status could not be had, and how long it ran), by a stop request (which ends the
// program too), or not at all, when it could not be started.
struct HelperRun {
  enum class Ended { byItself, byStopRequest, notStarted } ended;
  int status = -1;
  Clock::duration ran{};
};

// Runs a helper program and waits until it ends or a stop request comes.
HelperRun runAndWait(const std::string& program, const std::vector<std::string>& args,
                     const StopRequests& requests) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argvp = platform::pointers(argv);
  CleanSignals signals;
  const Clock::time_point started = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, &signals.attr, argvp.data(), environ) != 0) {
    return {HelperRun::Ended::notStarted};
  }
  const platform::Waited wake = awaitHelper(pid, requests, Clock::time_point::max());
  const Clock::duration ran = Clock::now() - started;
  if (wake == platform::Waited::requested) {
    ::kill(pid, SIGKILL);
    reap(pid);
    return {HelperRun::Ended::byStopRequest};
  }
  const std::optional<int> status = reap(pid);
  return {HelperRun::Ended::byItself, status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1,
          ran};
}

// A dialog program that cannot reach the display (a stale DISPLAY in tmux or over ssh) exits 1
// within milliseconds; so does zenity when the user closes its window without the button. No
// person sees a dialog and closes it faster than this, so only a run this long counts as shown.
constexpr std::chrono::milliseconds kShortestDismissal{700};

}  // namespace

Opener::Opener(Opener&& other) noexcept
    : pid(std::exchange(other.pid, -1)), name(std::move(other.name)) {}

Opener& Opener::operator=(Opener&& other) noexcept {
  if (this != &other) {
    Opener gone(std::move(*this));
    pid = std::exchange(other.pid, -1);
    name = std::move(other.name);
  }
  return *this;
}

Opener::~Opener() {
  if (pid < 0) return;
  // Still running: it is reaped the moment it ends, so it is never left a zombie. The thread
  // sleeps until then; if the launcher ends first, whoever adopts the opener reaps it.
  const pid_t running = static_cast<pid_t>(pid);
  try {
    std::thread([running] { reap(running); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the opener stays a zombie until the launcher ends, nothing worse.
  }
}

platform::Result<Opener> openBrowser(std::string_view url) {
  using platform::Error;
  const char* name = platform::kMacos ? "open" : "xdg-open";
  const std::string opener = findOnPath(name);
  if (opener.empty()) return Error{ENOENT, std::string("no ") + name + " on PATH"};
  const std::string address(url);
  char* argv[] = {const_cast<char*>(opener.c_str()), const_cast<char*>(address.c_str()), nullptr};
  // One spawn: unlike fork it copies nothing of the launcher, which makes it the faster of the
  // two. What the opener prints goes nowhere: a failure is the one line of ours that says why,
  // not the opener's own messages in the user's terminal.
  CleanSignals signals;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&quiet, 1, 2);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[0], &quiet, &signals.attr, argv, environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (error != 0) {
    return Error{error, std::string(name) + " could not be started: " + std::strerror(error)};
  }
  return Opener(pid, name);
}

platform::Result<void> lookAtOpener(Opener& opener, Clock::time_point deadline,
                                    const StopRequests& requests) {
  using platform::Error;
  if (!opener.pending()) return {};
  const pid_t pid = static_cast<pid_t>(opener.pid);
  if (awaitHelper(pid, requests, deadline) != platform::Waited::ended) return {};
  opener.pid = -1;
  const std::optional<int> status = reap(pid);
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
    return Error{0, opener.name + " ended with status " + std::to_string(WEXITSTATUS(*status))};
  }
  if (status && WIFSIGNALED(*status)) {
    return Error{0, opener.name + " was killed by " +
                        platform::signalName(std::uint32_t(WTERMSIG(*status)))};
  }
  return {};
}

platform::Result<void> fail(std::string_view message, const platform::StopRequests& requests) {
  const std::string text(message);
  // Dialog programs need a display; without one the message goes to standard error.
  const bool display = platform::kMacos || platform::env("DISPLAY").value_or("") != "" ||
                       platform::env("WAYLAND_DISPLAY").value_or("") != "";
  // A program that could not be run, or ended otherwise than a dismissed dialog does, passes
  // the message on to the next; one that a stop request ended does not: it was shown.
  auto shown = [](const HelperRun& run) {
    if (run.ended == HelperRun::Ended::byStopRequest) return true;
    if (run.ended != HelperRun::Ended::byItself) return false;
    return run.status == 0 || (run.status == 1 && run.ran >= kShortestDismissal);
  };
  if (const std::string zenity = findOnPath("zenity"); display && !zenity.empty()) {
    if (shown(runAndWait(zenity, {"--error", "--no-markup", "--title=Quenmark", "--text=" + text},
                         requests))) {
      return {};
    }
  }
  if (const std::string kdialog = findOnPath("kdialog"); display && !kdialog.empty()) {
    if (shown(runAndWait(kdialog, {"--title", "Quenmark", "--error", text}, requests))) return {};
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
        return {};
      }
    }
  }
  // The messages name the app themselves.
  platform::writeOutsideLog(text + "\n");
  return {};
}

}  // namespace quenmark
