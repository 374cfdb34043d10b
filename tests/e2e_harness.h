// The end-to-end harness: the built launcher laid out in a fresh install folder for each test,
// the environment it is started with, its runs, and what a run leaves to read (the log, the
// server's view of itself, browser hand-offs, dialogs). This interface is the same on every
// platform; e2e_harness.cpp holds what is the same everywhere, e2e_harness_posix.cpp and
// e2e_harness_windows.cpp the rest, e2e_shared_test.cpp the cases that run on both.
//
// The end-to-end programs watch the launcher from outside only and link none of its code: a
// test tool that shared the launcher's sockets or text conversions would share their bugs (a
// connect that never succeeds would make every "port 3900 is free" check pass), and the
// launcher's texts and timings are written down here as what it is expected to show.
//
// The launcher's lines are written down once, for each kind of run (namespace logged, below):
// a first start, a hand-off, a failed start of each kind, the server's end by itself or at a
// stop request, a launcher that waits for another one. A test builds its expectation from the
// kind of run it makes, joining the parts in the order the run logs them, and gives only what it
// is about: a pid, an ending, the line that its case adds (logged::firstStart(pid),
// joined({logged::serverStarted(), {line}, logged::serverEnded()})). matchLines compares a whole
// log with it; matchFirstLines and matchLastLines how a run began or ended, where the rest
// depends on timing. A new launcher line goes into the one part that logs it, here, and every
// test of that kind then expects it in its place.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "run_record.h"
#include "temp_dir.h"
#include "wtf8.h"

namespace quenmark::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::appendWtf8;
using testing::launcherMessages;
using testing::lines;
using testing::slurp;
using testing::spit;
using testing::waitFor;

// ---- the platform, as data for the shared tables

enum class System { posix, windows };
#if defined(_WIN32)
inline constexpr System kSystem = System::windows;
#else
inline constexpr System kSystem = System::posix;
#endif

// A value that one platform has otherwise than the other: this platform's.
template <typename T>
T pick(T posix, T windows) {
  return kSystem == System::windows ? windows : posix;
}

// Where a row of a shared table applies.
enum class Where { both, posix, windows };
inline bool appliesHere(Where w) {
  return w == Where::both || (w == Where::windows) == (kSystem == System::windows);
}
// The rows of a table that apply on this platform.
template <typename Row>
std::vector<Row> rowsHere(std::vector<Row> rows) {
  std::erase_if(rows, [](const Row& r) { return !appliesHere(r.where); });
  return rows;
}

// Whether the tests run under Wine, which does a few things otherwise than Windows itself
// (asked of Wine's ntdll, never assumed); false on POSIX. A row where Wine differs says what
// Wine shows, and that is what it checks there.
bool underWine();

// Rows print as their names, and name their test cases.
template <typename Row>
requires requires(const Row& r) {
  std::string(r.name);
}
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}
struct ByName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return std::string(info.param.name);
  }
};

// ---- what the launcher is expected to show, as its README states it

inline constexpr milliseconds kProbeLimit{800};
inline constexpr milliseconds kPollPause{250};
inline constexpr milliseconds kReadyDeadline{20000};
// How long a launcher that only hands off looks at the browser program, to hear of one that
// fails at once; the Windows launcher does not look at it.
inline constexpr milliseconds kHandOffLook = kSystem == System::windows ? 0ms : 100ms;
inline constexpr const char* kMissingRuntimeText =
    "Quenmark is missing its runtime files. Please re-download the app.";
inline constexpr const char* kCouldNotStartText =
    "Quenmark could not start. See launcher.log in the Quenmark data folder.";
inline constexpr const char* kCouldNotStopText =
    "Quenmark could not be stopped. See launcher.log in the Quenmark data folder.";

// How the server ended, as the line after "server exited" says: by its own exit (the fixture's
// GET /exit gives 0, "die" 3, a taken port 1), or killed by the launcher at a stop request.
inline std::string endedWith(int status) {
  return "the server ended with status " + std::to_string(status);
}
inline std::string killedAtTheRequest() {
  return pick<std::string>("the server was killed by SIGKILL", endedWith(1));
}

// A relative folder that makes an install path longer than Windows' MAX_PATH (260).
inline constexpr const char* kLongFolder =
    "An install folder with a long name, one of several/"
    "that together make a path longer than MAX_PATH allows/"
    "which real Windows profiles and deep unpacked zips reach/"
    "so every call on it has to take the long form or fail/"
    "Quenmark";

// Where the tests' own folders go: the system's temporary folder, on Windows in its long form
// (the launcher reports its paths in long names, and a TEMP of short 8.3 names, as hosted
// runners have, would make every path that a test compares differ).
fs::path temporaryRoot();

// ---- text

// A path as the launcher and the server write it, in UTF-8.
std::string utf8(const fs::path& p);
// A path from UTF-8 ('/' separates on every platform).
fs::path pathFrom(std::string_view utf8);
// The system's text for an error code, as the launcher logs it.
std::string errorText(unsigned long code);

// ---- the harness's own file operations, at any length (on Windows past MAX_PATH too)

void makeFolders(const fs::path& p);
void copyFile(const fs::path& from, const fs::path& to);
// Everything under the path and the path itself; a link goes, never what it leads to.
void removeTree(const fs::path& p);
// A file that the build hands over (QUENMARK_BINARY, ...) as this system names it.
fs::path buildFile(const char* path);

// The server's view (JSON.stringify output: strings, numbers, arrays, objects). The first
// string value under the key; nothing when absent or not a string.
std::optional<std::string> jsonString(const std::string& json, const std::string& key);
std::vector<std::string> jsonStrings(const std::string& json, const std::string& key);
std::optional<long> jsonNumber(const std::string& json, const std::string& key);

// A file's identity as the runtime stand-in records it: device and inode (POSIX), volume serial
// and file index (Windows); "unknown" when it cannot be read.
std::string fileIdentity(const fs::path& path);

// How many of the launcher's messages start with the prefix.
long countStartingWith(const std::vector<std::string>& messages, const std::string& prefix);
std::string lastMessage(const std::string& log);

// ---- processes

// A process that a test started or watches: a launcher, the server, the server's child.
class Process {
 public:
  struct Native;

  Process();
  explicit Process(std::unique_ptr<Native> native);
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  // Watches a running process that the test did not start.
  static Process watch(long pid);

  bool valid() const;
  long pid() const;
  // Whether it has ended, waiting up to the limit.
  bool ended(milliseconds limit = {}) const;
  // The status it exited with by itself; nothing while it runs, or when a signal ended it.
  std::optional<int> exitCode() const;
  // How it stands, for failure messages: "running", "exited with 1", "ended by signal 9".
  std::string state() const;
  // Ends it outright (SIGKILL, TerminateProcess), as a crash or a task manager would.
  void kill() const;

  Native& native() const { return *native_; }

 private:
  std::unique_ptr<Native> native_;
};

// ---- stop requests: the kinds each platform's users and system send

enum class Request {
  interrupt,     // POSIX SIGINT: Ctrl+C in a terminal
  termination,   // POSIX SIGTERM: kill, a service manager, a shutdown
  hangUp,        // POSIX SIGHUP: the terminal went away
  close,         // Windows WM_CLOSE to the launcher's top-level window
  sessionEnd,    // Windows log-off: WM_QUERYENDSESSION, then WM_ENDSESSION
  taskkill,      // Windows taskkill without /F
  stopArgument,  // both: `quenmark --stop`, another run of the launcher (startWith), not sent
};
// Whether this platform has that kind of request, and its name in test names.
bool offered(Request request);
std::string nameOf(Request request);
// The line that names the request, right before "server exited", when send() made it: POSIX
// names the signal and the sender (this test program), Windows what came; for stopArgument,
// the request and "from --stop" with the stopper's pid.
std::string stopLine(Request request);

// ---- what each kind of run logs: the launcher's lines in order, as matchLines takes them

using Lines = std::vector<std::string>;

// The parts, one after the other.
Lines joined(std::initializer_list<Lines> parts);

namespace logged {

// A launcher that supervises, before it looks for its runtime: every start that is no hand-off,
// and a waiting launcher once it takes over. It names its version and platform once, as the
// build's project() line and target give them.
inline Lines supervising() {
  return {"quenmark " QUENMARK_VERSION " (" QUENMARK_PLATFORM ")"};
}
// A start that failed before any server ran, with the line that says why.
inline Lines failedBeforeTheServer(const std::string& why) {
  return joined({supervising(), {why}});
}
// A supervising start up to its server's start ("*": any pid). `heldBy`: the owner of the
// server not this user's that answered first.
inline Lines serverStarted(const std::string& pid = "*", const std::string& heldBy = "") {
  Lines held;
  if (!heldBy.empty())
    held.push_back("port 3900 is held by " + heldBy + "; starting our own server");
  return joined({supervising(), held, {"started pid " + pid}});
}
// The server's end by itself, which `ending` says.
inline Lines serverEnded(const std::string& ending = endedWith(0)) {
  return {"server exited", ending};
}
// The server's end at a stop request of that kind, which the line before "server exited" names.
inline Lines serverStopped(Request by) {
  return {stopLine(by), "server exited", killedAtTheRequest()};
}
// The server's end without its keeper (POSIX): killed outright, or stopped past its time at a
// stop request `by`, whose line comes first. The launcher ends the tree itself.
inline Lines serverEndedWithoutItsKeeper(std::optional<Request> by = std::nullopt) {
  Lines asked;
  if (by) asked.push_back(stopLine(*by));
  return joined({asked,
                 {"the server's keeper was lost; the launcher ended the server's tree itself",
                  "server exited", killedAtTheRequest()}});
}
// What the server started and its user may not end (POSIX), named before the server's end.
inline Lines leftRunning(const std::string& leftover) {
  return {"could not end " + leftover + ", which the server started; left running"};
}
// The end of a server that never answered: `holder` names what holds the port, if anything.
inline Lines endedBeforeReady(const std::string& ending, const std::string& holder = "") {
  Lines held;
  if (!holder.empty()) held.push_back(holder);
  return joined({serverEnded(ending), held, {"start failed: server exited before it was ready"}});
}
// A start whose server ended before it was ready.
inline Lines failedBeforeReady(const std::string& ending, const std::string& holder = "",
                               const std::string& heldBy = "") {
  return joined({serverStarted("*", heldBy), endedBeforeReady(ending, holder)});
}
// A first start: the server answered in time and got the browser, and ended by itself.
// `browser`: what a failed hand-off logged.
inline Lines firstStart(const std::string& pid = "*", const std::string& ending = endedWith(0),
                        const Lines& browser = {}) {
  return joined({serverStarted(pid), browser, serverEnded(ending)});
}
// A server of this user's answered first: the launcher only opens the browser.
inline Lines handOff(const Lines& browser = {}) {
  return joined({{"already running; opening browser"}, browser});
}

// A server not this user's answered 200 during a wait: named once, and no browser for it.
inline Lines refused(const std::string& owner) {
  return {"port 3900 answered, but from " + owner + "; no browser for that answer"};
}
// A first probe that found a server not this user's, about which another launcher of this
// user shows its dialog: nothing started, nothing shown.
inline Lines dialogAlreadyUp(const std::string& owner) {
  return {"port 3900 answers from " + owner +
          ", and another launcher of this user shows the dialog about it; starting nothing"};
}
// A start that failed beside this user's own server when no lock could be had: the holder
// named, then the hand-off once that server answers.
inline Lines failedThenHandedOff(const std::string& ending, const std::string& holder) {
  return joined({serverStarted(), serverEnded(ending), {holder}, handOff()});
}

// A launcher that found the lock held waits for the other one's server, and then...
inline Lines waiting() {
  return {"another launcher of this user is starting the server; waiting for it"};
}
// ...hands off once that server answers,
inline Lines waitedThenHandedOff() {
  return joined({waiting(), handOff()});
}
// ...or takes over once the lock is free: a supervising start follows,
inline Lines tookOver() {
  return joined({waiting(), {"the launcher that held the lock has let go of it; taking over"}});
}
// ...or takes over beside a server not this user's, which the wait saw, and starts nothing:
// quiet while the holder shows its dialog, else it shows the dialog itself.
inline Lines tookOverBesideAnotherUsersServer(const std::string& owner, bool dialogUp) {
  return joined(
      {waiting(),
       refused(owner),
       {"the launcher that held the lock has let go of it; taking over",
        dialogUp ? "port 3900 still answers from " + owner + "; not starting a second server"
                 : "start failed: port 3900 answers from " + owner +
                       ", and the launcher that held the lock ended without saying so"}});
}
// ...or is stopped,
inline Lines waitedAndStopped() {
  return joined({waiting(), {"stopped while waiting for the other launcher's server"}});
}
// ...or gives up on a lock that stays held.
inline Lines waitedAndGaveUp() {
  return joined({waiting(), {"no server answered while the lock stayed held for 20 s; giving up"}});
}

}  // namespace logged

// The launcher's lines with what is new in each run of the same row put as names: the test's
// folder as {root}, each process id (or list of them) as N. Two builds' copies of a row then
// compare line by line.
Lines comparableLines(const std::vector<std::string>& messages, const std::string& root);

// ---- dialogs

struct Dialog {
  std::intptr_t id = 0;  // the dialog program's pid, or the dialog window
  std::string caption;
  std::string text;
  std::string icon;  // "error", "warning", "information", "question", or "none"
  std::vector<std::string> buttons;
  // Anything else the dialog was asked for, which a user would see differently.
  std::vector<std::string> unexpected;
};

// ---- the fixture: a fresh install of the launcher, the user's environment for it, its runs

class InstalledLauncher : public ::testing::Test {
 public:
  struct Native;

  InstalledLauncher();
  ~InstalledLauncher() override;
  void SetUp() override;
  void TearDown() override;

  // The test's own folder, removed with everything in it when the test ends.
  const fs::path& root() const { return root_.path(); }

  // ---- the install: the launcher, the runtime and the fixture server as the app's script

  const fs::path& install() const { return install_; }
  fs::path program() const;  // quenmark, Quenmark.exe
  fs::path runtime() const;  // runtime/node, runtime\node.exe
  fs::path app() const { return install_ / "app"; }
  fs::path script() const { return install_ / "app" / "src" / "velthorn-server.mjs"; }
  // A fresh install in that folder, in place of the one SetUp made.
  void layOut(const fs::path& folder);
  // The runtime as the stand-in that records what the server is started with
  // (fixtures/runtime_wrapper*.cpp), then runs the real one; RUNTIME_CRASH=1 makes it crash.
  void useRecordingRuntime();
  // The runtime's path as the server reports it in its argv.
  std::string runtimeSeenByTheServer() const;
  // Makes a symbolic link; "" once made, else why this system makes none.
  std::string link(const fs::path& link, const fs::path& target, bool folder) const;

  // ---- the user's folders

  fs::path home() const;                                  // HOME, USERPROFILE
  fs::path workingFolder() const;                         // where the launchers are started
  const fs::path& dataBase() const { return dataBase_; }  // XDG_DATA_HOME, LOCALAPPDATA
  void useDataBase(const fs::path& base);
  fs::path dataFolder(const char* name = "Quenmark") const { return dataBase_ / name; }

  // ---- the launcher's environment, in UTF-8 (WTF-8 for a lone surrogate)

  void setEnv(std::string_view name, std::string_view value);
  void unsetEnv(std::string_view name);
  // Appends the entry as it is, even when its name is there already.
  void addEnv(std::string entry);
  const std::vector<std::string>& launcherEnvironment() const { return env_; }
  // Whether the entry's name is `name` by this platform's rule (without regard to case on
  // Windows); a leading '=' is part of the name, an entry without '=' is its own name.
  static bool named(std::string_view entry, std::string_view name);

  // ---- runs

  // The launcher that start() started, and one started beside it while it runs.
  Process firstLauncher;
  Process secondLauncher;
  // Starts the first launcher, or the second, (the install's, or the one at that path) in the
  // working folder.
  void start(const fs::path& program = {});
  void startSecondLauncher(const fs::path& program = {});
  // A handle (POSIX: a descriptor) of the test's, open and inheritable, that the next start
  // hands to the launcher at the same value; should it reach the server, the recording runtime
  // reports it as "inherited".
  void leakIntoTheNextLauncher();
  // Whether the launcher holds the leaked handle: then what the server lacks was there to leak.
  ::testing::AssertionResult launcherHoldsTheLeak() const;
  // Runs the fixture server directly, as an already-running instance; with a uid (POSIX, as
  // root), as that user: another one signed in to the same machine.
  void startOwnServer(const std::string& mode, std::optional<int> uid = std::nullopt);
  // The pid of the server that startOwnServer started last; 0 before one.
  long ownServerPid() const;
  // POSIX: starts the first launcher through a wrapper command, which runs the launcher named
  // in its last argument (fixtures/no_netlink_posix.cpp; prlimit; a shell).
  void startThrough(const std::vector<std::string>& wrapper);
  void stopServer() { get("/exit"); }
  // Starts the install's program with these arguments (`--stop`, as the menus and the
  // installers run it), in the same environment as the launchers; POSIX: through a wrapper
  // command too, as startThrough. Its standard output and error go to stopperOutput().
  Process startWith(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& wrapper = {});
  std::string stopperOutput() const { return record("stopper.out"); }
  static bool listening();
  // One GET on port 3900: the whole response, empty when nothing answered.
  static std::string get(const std::string& target);
  void send(const Process& to, Request request);
  // Holds the launcher's main thread still, so that only its stop-request watcher can act;
  // false where the platform has no way to (canHoldMainThread).
  static bool canHoldMainThread();
  bool holdMainThread(const Process& of);
  void releaseMainThread();

  // ---- what a run leaves

  std::string log() const { return slurp(dataFolder() / "launcher.log"); }
  std::vector<std::string> messages() const { return launcherMessages(log()); }
  std::optional<long> serverPid() const;
  // The server the launcher started, once its pid is in the log.
  Process server() const;
  // The server's own child (FIXTURE_GRANDCHILD=1), once the server has reported it.
  Process grandchild() const;
  // What the server reported of itself (fixtures/server.mjs).
  std::string view() const { return record("view.json"); }
  // A file that a stand-in wrote into the test's record folder.
  std::string record(const char* name) const { return slurp(root() / "record" / name); }
  bool exists(const char* name) const { return fs::exists(root() / "record" / name); }
  // The environment the recording runtime was started with, entry by entry.
  std::vector<std::string> runtimeEnvironment() const;
  // Whether the lines are the wanted ones, one for one. A wanted line has {install}, {runtime}
  // and {app} filled in and {error N} as the system's text for error N; one that ends in '*'
  // takes any line that starts with what comes before the '*'.
  ::testing::AssertionResult matchLines(const std::vector<std::string>& got,
                                        const std::vector<std::string>& wanted) const;
  // The same for the first lines, and for the last: how a run began, how it ended.
  ::testing::AssertionResult matchFirstLines(const std::vector<std::string>& got,
                                             const std::vector<std::string>& wanted) const;
  ::testing::AssertionResult matchLastLines(const std::vector<std::string>& got,
                                            const std::vector<std::string>& wanted) const;

  // ---- browser hand-offs, one line each

  std::string browser() const;
  bool browserOpened() const;
  ::testing::AssertionResult browserOpenedWithin(milliseconds limit) const;
  void forgetBrowser();
  // The line one hand-off of the root address records.
  static std::string browserLine();
  // The browser program takes that long before it ends.
  void slowBrowser(std::chrono::seconds seconds);

  // ---- dialogs

  // The launcher's dialog once it is on screen.
  std::optional<Dialog> dialogOf(const Process& launcher) const;
  std::optional<Dialog> awaitDialog(const Process& launcher, milliseconds limit) const;
  bool shown(const Dialog& dialog) const;
  void dismiss(const Dialog& dialog);
  // Whether any launcher of the test shows a dialog (POSIX: has shown one).
  bool anyDialog() const;

  // ---- how long things take on this platform

  // A launcher and its server coming up.
  static milliseconds patience();
  // The most a browser hand-off may be recorded after a server's readiness beyond one pause
  // and one probe: the runtime's own start (a readiness delay counts from it) and the browser
  // program's.
  static milliseconds browserLag();
  // The long form of a path that the server reports (Windows may give a short one).
  static std::string fullPath(const std::string& reported);

  Native& native() const { return *native_; }

 private:
  void spawnLauncher(Process& into, const fs::path& program);
  std::string expand(std::string wanted) const;
  // Per platform: the runtime at that path, linked to the build's where the system allows.
  static void placeRuntime(const fs::path& at);
  // Per platform, first thing in TearDown: lets go of what the test holds of the launcher's
  // (a leaked handle, a held main thread) and of the stand-ins it holds open.
  void releaseHeld();
  // With QUENMARK_E2E_LOGS set to a folder (CTest sets it for every row), the row's launcher
  // lines go there as comparableLines, one file a row, named after it.
  void copyLogForComparison() const;

  const testing::TempDir root_{"e2e", temporaryRoot()};
  fs::path install_;
  fs::path dataBase_;
  std::vector<std::string> env_;
  std::vector<Process> ownServers_;
  std::unique_ptr<Native> native_;
};

}  // namespace quenmark::e2e
