// What the pieces of the launcher share: the fixed address, limits and dialog texts, and the
// functions of each step of the run, from the pure ones that the tables test (text, paths,
// the HTTP grammar, the forks, the server's command line) to those that ask the system
// (dataDir, layout, probe, checkHealth, healthy) and run itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owner.h"
#include "platform.h"
#include "process_tree.h"
#include "stop_requests.h"

namespace quenmark {

inline constexpr int kPort = 3900;
inline constexpr std::string_view kRootUrl = "http://127.0.0.1:3900";
inline constexpr std::string_view kHealthUrl = "http://127.0.0.1:3900/api/health";
inline constexpr std::string_view kPortEntry = "PORT=3900";
inline constexpr std::chrono::milliseconds kProbeLimit{800};
inline constexpr std::chrono::seconds kReadyDeadline{20};
inline constexpr std::chrono::milliseconds kPollPause{250};
// A browser program that fails does so at once (xdg-open exits 3 when it finds no way to open
// the address), but one may also run the browser in the foreground, which is never ours to
// wait for. A supervising launcher looks at it, at each pause of its wait for the server, for
// kOpenerLooks; a launcher that only hands off ends after one look of kHandOffLook at most.
// The browser program has been called before either: a look delays the launcher's own end,
// never the page.
inline constexpr std::chrono::seconds kOpenerLooks{3};
inline constexpr std::chrono::milliseconds kHandOffLook{100};
inline constexpr int kMaxRedirects = 10;
// A response head longer than this is refused; the body is never read.
inline constexpr std::size_t kMaxHead = 16 * 1024;

inline constexpr std::string_view kMissingRuntime =
    "Quenmark is missing its runtime files. Please re-download the app.";
inline constexpr std::string_view kCouldNotStart =
    "Quenmark could not start. See launcher.log in the Quenmark data folder.";
inline constexpr std::string_view kEndedBeforeReady = "server exited before it was ready";

// ---- text

// UTF-16 to WTF-8 and back: unpaired surrogates survive; bytes that are not WTF-8 become U+FFFD.
std::string wtf8FromUtf16(std::u16string_view text);
std::u16string utf16FromWtf8(std::string_view text);
// A system message with each of its "%1" inserts replaced by the value, in one pass: what was
// put in is never searched again, so a value holding "%1" itself (a path: '%' is legal in
// folder and user names) comes out as it is. "%10" to "%19" are other inserts and are left.
std::string fillInsert(std::string_view message, std::string_view value);
// Text as it goes into a launcher line, so that one line stays one line whatever it holds:
// each control byte (C0 and DEL) as "\xNN" in upper-case hex, every other byte (backslashes,
// UTF-8, bytes that are not UTF-8) as it is.
std::string escapeControls(std::string_view text);
// A system's message as one line: its trailing line breaks and spaces dropped, and each line
// break within it (CR LF, CR or LF) one space. FormatMessage ends its texts with CR LF.
std::string systemMessageText(std::string_view message);

// ---- paths

// Collapses repeated separators, drops "." elements and lets ".." remove the element before
// it. Windows style takes both separators, writes '\' and keeps a drive ("C:") or UNC
// ("\\server\share") prefix intact. An empty result is ".".
std::string cleanPath(std::string_view path, PathStyle style);
// One separator between the non-empty elements, then cleaned; "" when all are empty.
std::string joinPath(std::initializer_list<std::string_view> elements, PathStyle style);
// The folder holding the path's last element; "." for an empty path.
std::string parentDir(std::string_view path, PathStyle style);
bool isAbsolute(std::string_view path, PathStyle style);
// The path resolved against the working folder, the way the system resolves a relative path
// (on Windows also "\\dir" on the working folder's volume and "C:dir" on its drive); cleaned.
// Only cleaned when it is absolute already or the working folder is not absolute.
std::string absoluteFrom(std::string_view path, std::string_view workingDir, PathStyle style);

// ---- the data folder

// Linux: XDG_DATA_HOME when set and absolute, else HOME/.local/share.
// macOS: HOME/Library/Application Support.
std::string posixBaseFolder(const std::optional<std::string>& xdgDataHome, std::string_view home,
                            bool macos);
// The POSIX home folder: HOME when it is absolute, else the password database's entry when
// that is, else HOME as it stands (or nothing).
std::string chooseHome(const std::optional<std::string>& home, std::string_view passwdHome);
// The home folder of the uid in a password database in the /etc/passwd format; empty when
// no entry has that uid.
std::string passwdHome(std::string_view database, unsigned uid);
// The name of the uid's entry in such a database; empty when no entry has that uid.
std::string passwdName(std::string_view database, unsigned uid);
// LOCALAPPDATA when non-empty, else the profile folder joined with AppData and Local.
std::string windowsBaseFolder(const std::optional<std::string>& localAppData,
                              std::string_view userProfile);
// "Quenmark" under the base, or the legacy "Velthorn" when only that one exists.
std::string chooseDataDir(std::string_view base, PathStyle style,
                          const std::function<bool(const std::string&)>& exists);
// The per-user data folder of this platform. Never fails, creates nothing.
std::string dataDir();

// ---- the probe

struct Url {
  std::string host;  // an address literal, IPv6 without brackets
  int port = 80;
  std::string target;  // path and query, beginning with '/'
};
// Plain http:// addresses only; host names other than "localhost" are refused because the
// probe never waits on a name look-up.
std::optional<Url> parseHttpUrl(std::string_view text);
// Where a Location header points, seen from the request that got it.
std::optional<Url> resolveLocation(const Url& base, std::string_view location);

struct ResponseHead {
  enum class State { incomplete, complete, malformed } state = State::incomplete;
  int status = 0;
  std::optional<std::string> location;
  std::size_t length = 0;  // bytes up to and including the blank line, once complete
};
// Parses a status line and headers from the bytes received so far. Never reads past the
// blank line that ends the head.
ResponseHead parseHead(std::string_view bytes);
bool isRedirect(int status);

// One GET of the address with an overall time limit, following up to ten redirects within its
// origin (a Location naming another host or port ends the probe, unconnected); true exactly
// for a final status 200. onAnswer, when given, gets that answer's connection while it is
// still open, before the probe closes it.
bool probe(std::string_view url, std::chrono::milliseconds limit,
           const std::function<void(const platform::Socket&)>& onAnswer = {});
// ---- the health check

// The health address probed, and whose socket accepted the connection that answered.
struct Health {
  bool answered = false;  // a final 200 from the health address
  SocketOwner owner;      // the owner of the socket that sent it, asked while it was open
  bool ours() const { return answered && trusted(owner); }
  // It answered, but not from a process of ours: our browser never goes there.
  bool foreign() const { return answered && !trusted(owner); }
};
// One probe of the health address within kProbeLimit, and the owner of the connection that
// answered, asked while it is open.
Health checkHealth();
// The launcher's health check of its fixed loopback address: a 200 from our own server.
bool healthy();

// ---- where the run forks: a start that cannot go on as planned

// What tells two answers' owners apart across launchers: the uid and the pid, as far as each
// is known ("uid 1001", "pid 4242", "uid 1001 pid 4242"). Empty when neither is, and then no
// other owner counts as the same.
std::string ownerKey(const SocketOwner& owner);

// What answers on the port, or holds it.
enum class PortHolder { none, ours, foreign };
// An answer: ours, foreign (another user's, or one whose owner is not known to be ours), or
// none when nothing answered 200.
PortHolder answerHolder(const Health& answer);
// After a failed start: the listeners the system names (ours when one of them is ours or on a
// system that names no owners, since a 200 of ours can then come), else another's when a
// refused answer was seen, else none.
PortHolder portHolder(const PortHolders& holders, bool refusedAnswer);

// A "could not start" dialog that another launcher of this user shows now (the dialog lock).
enum class DialogUp { none, sameOwner, otherOwner };
// From the key that the dialog lock's holder wrote (nothing: no dialog is up) and the key of
// the owner that this launcher sees.
DialogUp dialogUp(const std::optional<std::string>& shownKey, std::string_view ourKey);

// The facts at a fork of the run.
struct Fork {
  enum class At {
    firstProbe,   // the first health check, before the lock
    tookOver,     // the lock came free while this launcher waited for its holder's server
    startFailed,  // our server ended without ever having answered, and nobody asked it to stop
  } at = At::firstProbe;
  bool locked = false;  // this launcher holds the one-launcher lock
  PortHolder port = PortHolder::none;
  DialogUp dialog = DialogUp::none;
};
struct Decision {
  enum class Step {
    start,      // start our own server
    handOff,    // our user's server answers: the browser
    awaitOurs,  // wait on the readiness schedule for our user's 200 and hand off; else the dialog
    quiet,      // one line and no dialog: the dialog that is up is the user's answer
    dialog,     // the "could not start" dialog
  } step = Step::start;
  int status = 0;  // the exit status, once the step is the run's last
};
// What the run does at a fork. One click is one dialog: beside another user's server a
// launcher is quiet while a dialog about the port is up, and else tells the user itself.
// Without the lock, a failed start beside our user's own server is a hand-off.
Decision decide(const Fork& fork);

// ---- the server

struct Layout {
  std::string runtime;
  std::string app;
  std::string script;
};
Layout layoutFrom(std::string_view executable, PathStyle style, std::string_view runtimeName);
// The install layout around the running executable; nothing when the system cannot say where
// that is (Linux without /proc), never a layout relative to the working folder.
std::optional<Layout> layout();

// Keeps only the last occurrence of each name, in the order of those last occurrences.
// A name may begin with '=' ("=C:=C:\dir" names "=C:"); an entry without '=' is its own name.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& entries, bool ignoreCase);
// The entries in the order a Windows environment block must have: by name, without regard
// to case, comparing the names upper-cased (ASCII letters, as the merge folds them) code unit
// by code unit of their UTF-16 forms, a name before every longer one it begins. Entries are
// kept whole and unchanged; equal names keep their order. "=C:" and the like come before
// the letters, where the system keeps them.
std::vector<std::string> sortEnvironment(std::vector<std::string> entries);
// One argument as the standard Windows rules split it back out of a command line: quoted
// when empty or holding a space, tab or '"'; backslashes doubled only before a '"'.
std::string quoteArgument(std::string_view argument);
// The arguments quoted and joined by single spaces.
std::string commandLine(const std::vector<std::string>& arguments);

// The launcher's environment with the server's three settings last, merged.
std::vector<std::string> serverEnvironment(std::vector<std::string> inherited,
                                           std::string_view dataFolder, bool ignoreCase);

// How the server ended, for the line after "server exited": "the server ended with status 3",
// "the server was killed by SIGKILL". A status past 0xFFFF (a Windows crash code) is written
// in hex. SIGNAL is the signal's name, used when a signal ended it.
std::string endingText(const platform::Ending& ending, std::string_view signal);

// What asked for a stop, for its log line: "SIGTERM from kill (pid 4242)", "SIGTERM from pid
// 4242" (a sender that has gone), "SIGINT" (from the terminal or the kernel, which no pid
// names), "WM_CLOSE", "SIGTERM from --stop (pid 4242)" (`quenmark --stop`, on Windows too). A
// program's name may hold anything: control characters come out as '?', so the line stays one
// line.
std::string stopText(const platform::StopAsker& asker);

// A process that could not be ended, for its log line: "pid 4242 (sudo, root)", "pid 4242
// (root)" when its program cannot be read; control characters as '?'.
std::string leftoverText(const platform::Leftover& left);

// ---- stopping the running launcher (`--stop`)

// How long `--stop` waits, in all, for the launchers it asked to stop. A stopped launcher ends
// once its server's tree has and its end is logged; this outlasts every bounded wait of that
// shutdown (the keeper's for what the server left, the launcher's for the keeper).
inline constexpr std::chrono::seconds kStopWait{30};
// Set and not empty: `--stop` says a failure on standard error and in the log only, no dialog.
inline constexpr const char* kStopNoDialog = "QUENMARK_STOP_NO_DIALOG";
inline constexpr std::string_view kCouldNotStop =
    "Quenmark could not be stopped. See launcher.log in the Quenmark data folder.";

// Whether the arguments (the program's name not among them) ask to stop: one of them is
// exactly "--stop". Every other argument is ignored.
bool asksToStop(const std::vector<std::string>& arguments);

// The launchers by their pids, for a log line: "the launcher (pid 41)", "the launchers (pids
// 41, 42)".
std::string launchersText(const std::vector<long>& pids);

// What a launcher records of itself where the lock lives: enough to tell it from any process
// that reuses its pid later.
struct RecordedLauncher {
  long pid = 0;
  unsigned long long started = 0;  // Linux: clock ticks from boot to its start (/proc stat)
  std::string boot;                // the boot it started in (Linux: the kernel's boot id)
  std::string executable;
  bool operator==(const RecordedLauncher&) const = default;
};
// "<pid> <started> <boot>\n<executable>\n"; the executable may hold anything, even a line
// feed, so it is the rest of the file but its last byte.
std::string launcherRecordText(const RecordedLauncher& record);
std::optional<RecordedLauncher> parseLauncherRecord(std::string_view text);
// The start time in a Linux /proc/<pid>/stat line (its 22nd field): read from after the last
// ')', since the program's name may hold anything.
std::optional<unsigned long long> startTimeInStat(std::string_view stat);
// Whether the executable a process has now (a /proc/<pid>/exe link) is the recorded one. The
// kernel adds " (deleted)" once the file is gone (an upgrade that moved on): still the same.
bool sameExecutable(std::string_view recorded, std::string_view now);

// The whole run; the process exit status. The arguments come without the program's name.
int run(const std::vector<std::string>& arguments);

}  // namespace quenmark
