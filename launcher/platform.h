// The operating-system seam: everything a port must supply. Declarations only: the bodies
// live in one pair of files per subject, <subject>_posix.cpp and <subject>_windows.cpp
// (system, net, process, requests, desktop; on Windows hide_windows.cpp too), chosen by the
// build. No system header is included here, so the rest of the launcher stays free of
// platform types.
//
// Text is UTF-8 everywhere in the launcher. On Windows it is WTF-8, so that any UTF-16
// string the system hands out (even one with unpaired surrogates) converts back unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenmark {

using Clock = std::chrono::steady_clock;

enum class PathStyle { posix, windows };

namespace platform {

#if defined(_WIN32)
inline constexpr bool kHandleZeroIsInvalid = true;
#else
inline constexpr bool kHandleZeroIsInvalid = false;
#endif

// How paths are written on this platform.
extern const PathStyle kPathStyle;
// Whether environment names are compared without regard to letter case.
extern const bool kEnvIgnoresCase;
// File name of the runtime inside the install folder's "runtime" folder.
extern const std::string_view kRuntimeName;
// Whether the data folder follows macOS conventions.
extern const bool kMacos;

struct FileTag {};
struct SocketTag {};
// Closes a native handle of that kind; defined by each platform.
void closeNative(FileTag, std::intptr_t native);
void closeNative(SocketTag, std::intptr_t native);

// An owned operating-system handle: a descriptor on POSIX; a HANDLE (files, processes) or a
// SOCKET on Windows, which close differently. Closed when the owner goes; move-only.
template <typename Kind>
class Owned {
 public:
  static constexpr std::intptr_t kInvalid = -1;

  Owned() = default;
  explicit Owned(std::intptr_t native)
      : native_(native == 0 && kZeroIsInvalid ? kInvalid : native) {}
  Owned(Owned&& other) noexcept : native_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      Owned old(native_);
      native_ = other.release();
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (valid()) closeNative(Kind{}, native_);
  }

  bool valid() const { return native_ != kInvalid; }
  std::intptr_t native() const { return native_; }
  std::intptr_t release() {
    const std::intptr_t n = native_;
    native_ = kInvalid;
    return n;
  }

 private:
  // Windows calls return 0 as well as -1 for "no handle"; 0 is a valid POSIX descriptor.
  static constexpr bool kZeroIsInvalid = kHandleZeroIsInvalid;
  std::intptr_t native_ = kInvalid;
};

using Handle = Owned<FileTag>;
using Socket = Owned<SocketTag>;

// ---- environment and file system

// The value of one environment variable; nothing when it is unset.
std::optional<std::string> env(const char* name);
// The whole environment, in the order the system keeps it, as "NAME=value" entries.
std::vector<std::string> environment();
// The user's home folder; empty when the system cannot say.
std::string homeDir();
// Whether the path's attributes can be queried, following links.
bool exists(const std::string& path);
// Creates the folder and its missing parents (mode 0700 where modes apply); failures ignored.
void makeDirs(const std::string& path);
// The running executable's path with links resolved; empty on failure.
std::string ownExecutable();
// The process's working folder; empty when the system cannot say.
std::string currentDir();

// ---- the log

// Opens the file for appending (created with mode 0600 where modes apply), never blocking and
// only as a regular file (POSIX: not a FIFO of that name); invalid otherwise. Every write
// through it, and through the copies the server gets as its output, lands at the end. It is
// opened for reading too where the file's permissions allow, so that fileEnd can look.
Handle openAppend(const std::string& path);
struct FileEnd {
  std::uint64_t size = 0;
  std::optional<char> last;  // the last byte; none in an empty file
};
// Where the file ends; nothing when that cannot be read.
std::optional<FileEnd> fileEnd(const Handle& file);
// Writes the bytes with one call: how many were written, -1 when the write failed.
long long writeOnce(const Handle& file, std::string_view bytes);
// The file's size; nothing when it cannot be read.
std::optional<std::uint64_t> fileSize(const Handle& file);
// Cuts the file back to that size; false when it could not be cut.
bool truncateFile(const Handle& file, std::uint64_t size);
// Writes the bytes to standard error with one call, where there is one (a Windows GUI program
// has none unless it was given one).
void writeStandardError(std::string_view bytes);

struct LocalTime {
  int year, month, day, hour, minute, second;
  int offsetSeconds;  // east of UTC
};
LocalTime localNow();

// ---- sockets (IPv4 and IPv6 literals only: the probe never resolves names)

// Connects to the literal address; invalid on refusal, error or the deadline.
Socket connectTcp(const std::string& address, int port, Clock::time_point deadline);
// Sends all bytes before the deadline.
bool sendAll(const Socket& socket, std::string_view bytes, Clock::time_point deadline);
// Receives some bytes before the deadline: the count, 0 at end of stream, -1 on error or time-out.
long receiveSome(const Socket& socket, char* buffer, std::size_t size, Clock::time_point deadline);

// ---- processes

struct Process {
  int pid = 0;    // the server's
  Handle handle;  // what waits go through: the server (Windows), its keeper (POSIX); owns it
  // Ties the server and everything it starts to the launcher's lifetime: the job object on
  // Windows; on POSIX the write end of the keeper's lifeline.
  Handle guard;
  // POSIX: the keeper, the server's parent. It ends only once the server and every process
  // the server started have ended, and it tells how the server ended on this pipe. 0 and
  // invalid when the server is the launcher's own child.
  int keeper = 0;
  Handle news;
};

struct ServerLaunch {
  std::string program;            // full path, never searched for
  std::vector<std::string> args;  // argv[1..]
  std::string workingDir;
  std::vector<std::string> env;    // complete, already merged
  const Handle* output = nullptr;  // stdout and stderr; the null device when invalid
};

struct Spawned {
  std::optional<Process> process;
  std::string error;  // the system's text when process is empty
  // Why the server will not end with the launcher when the launcher is killed outright (no
  // job, no keeper); empty when it will.
  std::string whyUnguarded;
};

// How the server ended: with an exit status, or (POSIX) by a signal.
struct Ending {
  bool bySignal = false;
  std::uint32_t code = 0;  // the exit status, or the signal's number
};

// Starts the server hidden, with stdin the null device and nothing else inherited.
Spawned spawnServer(const ServerLaunch& launch);
// Kills the server and everything it started, at once; harmless when it has ended already.
void kill(const Process& process);
// Waits until the process has ended or the timeout has passed (no timeout: for ever).
// True when it has ended; on POSIX, with everything it started. The process is never reaped
// here, so its id stays ours.
bool waitEnded(const Process& process, std::optional<std::chrono::milliseconds> timeout);
// How a process that has ended ended; nothing when the system cannot say.
std::optional<Ending> howEnded(const Process& process);
// The signal's name ("SIGKILL"); its number where it has no name here.
std::string signalName(std::uint32_t number);

// ---- one supervising launcher per user

enum class LockState { taken, held, unavailable };
struct InstanceLock {
  LockState state = LockState::unavailable;
  Handle handle;  // keeps the lock while taken
};
// Where the system keeps each user's runtime folder, named by the uid: "/run/user" on Linux;
// empty where it keeps none (macOS, Windows).
extern const std::string_view kUserRuntimeFolders;
// The lock that one launcher of this user holds while it starts and supervises the server;
// taking it never waits. The system drops it when its holder ends, however it ends, and the
// server never inherits it. Its place is one per user and machine, whatever the environment
// says, so that a launcher started from a su or sudo shell meets the desktop's. POSIX:
// "quenmark-launcher.lock" in the uid's folder under runtimeFolders ("/run/user/<euid>") when
// that is a folder of ours, not a link, that nobody else may write to; else "launcher.lock" in
// the data folder. XDG_RUNTIME_DIR is not consulted. Only a regular file of this user's, never
// opened through a link. Windows: "launcher.lock" in the data folder, held open with no
// sharing. Unavailable when no lock can be made (no data folder, a file of another user's).
InstanceLock lockInstance(std::string_view runtimeFolders, const std::string& dataFolder);

// ---- the process itself

// Puts right what the launcher was started with that would leak into the programs it starts
// or defeat its waits for them. POSIX: marks inherited descriptors above 2 close-on-exec,
// gives an inherited ignored SIGCHLD back its default, and ignores SIGPIPE and SIGXFSZ, so a
// failed write is only that. Call first, before any thread starts.
void resetInherited();

// ---- stop requests (interrupt and termination)

// From here on, stop requests are held instead of ending the launcher. Call before any thread
// starts. A request stays visible once it has come: the watcher and a failure dialog can
// both see it, and later ones are dropped.
struct SessionEnd;
struct Requests {
  // Windows: the manual-reset event behind the console handler and the watcher window.
  // Linux: a signalfd, readable while a request is pending. Invalid: none could be made
  // (POSIX then takes the signals one at a time and puts the first back).
  Handle queue;
  // Windows: the thread that owns the watcher window (the hidden window that close and
  // end-of-session messages come to) and pumps its messages, from holdRequests on. Invalid
  // elsewhere.
  Handle watcher;
  // Windows: what the watcher window needs at the end of the session (see endAtSessionEnd).
  // Empty elsewhere.
  std::shared_ptr<SessionEnd> sessionEnd;
};
Requests holdRequests();
// Windows may end the launcher as soon as its end-of-session message is handled. So the
// handler ends this server's job itself, at once, and then waits (about 3 s at most) until
// serverEndLogged says that the run has logged how the server ended. Elsewhere the end of the
// session is a request like any other, and both do nothing.
void endAtSessionEnd(const Requests& requests, const Process& server);
void serverEndLogged(const Requests& requests);
// Blocks the calling thread until the first request has come or the timeout has passed (no
// timeout: for ever). True when one has come.
bool awaitRequest(const Requests& requests,
                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);

enum class Waited { ended, timedOut, requested };
// waitEnded that also returns when a request has come: for a launcher without a watcher
// thread.
Waited waitEndedOrRequest(const Process& process, std::optional<std::chrono::milliseconds> timeout,
                          const Requests& requests);

}  // namespace platform

// ---- what the user sees (named as the launcher's own steps, bodies per platform)

// How a browser hand-off went: no failure when the browser program took the address, or was
// still at it when the launcher stopped waiting for it; else why no browser opened, for the
// log ("no xdg-open on PATH", "xdg-open could not be started: …", "xdg-open ended with status
// 3", "xdg-open was killed by SIGKILL").
struct BrowserHandOff {
  std::optional<std::string> failure;
};
// Hands the address to the user's browser, which the launcher never waits for. POSIX: the
// browser program (xdg-open, macOS open) is waited for only until it ends, a stop request
// comes or about 3 s have passed, since it may run the browser itself; one still running then
// counts as done; requests may be empty where none are held yet. Windows: rundll32 is not
// waited for; only a failure to start it is known.
BrowserHandOff openBrowser(std::string_view url, const platform::Requests& requests);
// Shows the error dialog and returns once the user has dismissed it, or at once when a stop
// request comes (the dialog goes with the launcher then). Where no dialog can be shown, the
// message goes to standard error (POSIX) or nowhere (Windows without user32). POSIX: a dialog
// program counts as having shown the message when it exits 0, or exits 1 (a dialog closed
// without its button) after a person could have seen it; any other end (no display, a crash)
// passes the message on to the next program, and in the end to standard error.
void fail(std::string_view message, const platform::Requests& requests);

}  // namespace quenmark
