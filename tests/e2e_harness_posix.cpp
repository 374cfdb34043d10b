// The harness on POSIX: the built quenmark in a temporary install folder, with node linked in
// as its runtime. Stand-ins for the browser and dialog programs stand first on PATH and record
// how they were called; the data folder is redirected through XDG_DATA_HOME. The environment
// and PATH are the only seams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "e2e_harness.h"

namespace quenmark::e2e {

namespace {

// Records the address (and, in "browser-fds", what it holds open; in "browser-session" its
// pid, process group and session) and holds the browser program for BROWSER_SECONDS.
constexpr const char* kBrowserStandIn = R"(#!/bin/sh
ls -l /proc/$$/fd/ >> "$RECORD/browser-fds" 2>&1
grep '^SigIgn:' /proc/$$/status >> "$RECORD/browser-ignored"
printf '%s\n' "$*" >> "$RECORD/browser"
set -- $(sed 's/.*) //' /proc/$$/stat)
echo "$$ $3 $4" >> "$RECORD/browser-session"
sleep "${BROWSER_SECONDS:-0}"
)";
// Records its arguments, one a line, what it holds open, and its pid, process group and
// session, then itself with its parent in "dialogs"; stays open while $RECORD/hold exists,
// until $RECORD/dismiss-<its pid> does.
constexpr const char* kDialogStandIn = R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done > "$RECORD/dialog-$$"
ls -l /proc/$$/fd/ > "$RECORD/dialog-fds-$$" 2>&1
set -- $(sed 's/.*) //' /proc/$$/stat)
echo "$$ $3 $4" > "$RECORD/dialog-session-$$"
echo "$$ $PPID" >> "$RECORD/dialogs"
while [ -e "$RECORD/hold" ] && [ ! -e "$RECORD/dismiss-$$" ]; do sleep 0.05; done
)";

void makeExecutable(const fs::path& p, const std::string& content) {
  spit(p, content);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Running, not merely a zombie waiting for whoever adopted it to reap it.
bool alive(long pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold spaces and parentheses, so only the last ')' ends it,
  // and the state letter stands two characters on. In "41 (a) b) S 1" the last ')' is at 8 and
  // stat[10] is 'S', so the process runs. Text without a ')' counts as not alive.
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A connected socket to port 3900, or -1.
int connectPort3900() {
  // Non-blocking so that the poll below can bound the connect, and close-on-exec so that no
  // program started meanwhile inherits the socket.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3900);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    pollfd p{s, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // A connect under way sets EINPROGRESS; errno is tested before poll can change it. Poll then
    // waits at most 300 ms. A refused connection makes the socket writable too, so only SO_ERROR
    // tells success from failure.
    if (errno != EINPROGRESS || ::poll(&p, 1, 300) != 1 ||
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      ::close(s);
      return -1;
    }
  }
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
  // Handed over in blocking mode again: get() waits in recv under a receive timeout, and a
  // non-blocking recv would return before the answer came.
  return s;
}

// Something listens on [::1]:3900: an IPv6-only server, which takes no connection to 127.0.0.1.
bool listeningOnIpv6Loopback() {
  const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(3900);
  addr.sin6_addr = in6addr_loopback;
  const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return connected;
}

// offered(), nameOf() and send() all go by this table, so a request added here works in the three
// at once. Request::stopArgument has no entry; stopLine() handles it by itself.
const std::vector<std::pair<Request, int>> kSignals = {
    {Request::interrupt, SIGINT}, {Request::termination, SIGTERM}, {Request::hangUp, SIGHUP}};

}  // namespace

bool underWine() {
  return false;
}

fs::path temporaryRoot() {
  return fs::temp_directory_path();
}

std::string errorText(unsigned long code) {
  return std::strerror(static_cast<int>(code));
}

// Device and inode number, so two paths to one file compare equal. stat follows links, which lets
// launcherHoldsTheLeak() pass a /proc/<pid>/fd entry and get the identity of the open file behind
// it.
std::string fileIdentity(const fs::path& path) {
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0) return "unknown";
  return std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino);
}

void makeFolders(const fs::path& p) {
  fs::create_directories(p);
}

// Throws when the target exists already, as no overwrite option is given.
void copyFile(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to);
}

void removeTree(const fs::path& p) {
  fs::remove_all(p);
}

fs::path buildFile(const char* path) {
  return path;
}

// ---- processes

struct Process::Native {
  pid_t pid = 0;
  bool child = false;                 // ours to reap, which gives its exit status
  // Mutable because the const ended() fills it. A child can be reaped only once, so every later
  // question must be answered from this kept value.
  mutable std::optional<int> status;  // the raw wait status once reaped
};

// The special members are defaulted here and not in the class, since destroying the unique_ptr
// needs Native to be a complete type.
Process::Process() = default;
Process::Process(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

// For a process that is not our child: ended() looks it up in /proc, and its exit status stays
// unknown. Zero and negative numbers give an empty Process, because kill(2) would take them for
// process groups.
Process Process::watch(long pid) {
  if (pid <= 0) return {};
  return Process(std::make_unique<Native>(Native{static_cast<pid_t>(pid), false, {}}));
}

bool Process::valid() const {
  return native_ != nullptr;
}

long Process::pid() const {
  return native_ ? native_->pid : 0;
}

// An empty Process counts as ended. For a child this call also does the reaping, so exitCode() and
// state() call it before they read the status.
bool Process::ended(milliseconds limit) const {
  if (!native_) return true;
  const Native& n = *native_;
  return waitFor(
      [&] {
        if (!n.child) return !alive(n.pid);
        int s = 0;
        // With WNOHANG, waitpid returns 0 while the child runs. Once a status is kept it is not
        // called again: the number is no longer our child's and may be given to another process.
        if (!n.status && ::waitpid(n.pid, &s, WNOHANG) == n.pid) n.status = s;
        return n.status.has_value();
      },
      limit);
}

// Empty for a process not started, still running, only watched, or ended by a signal. A child that
// calls exit(3) leaves the raw status 768, which gives 3; one ended by SIGKILL leaves 9 and gives
// no code.
std::optional<int> Process::exitCode() const {
  if (!native_ || !ended() || !native_->status || !WIFEXITED(*native_->status)) return {};
  return WEXITSTATUS(*native_->status);
}

std::string Process::state() const {
  if (!native_) return "not started";
  if (!ended()) return "running";
  // Only a watched process gets here, as a child that has ended always has its status kept.
  if (!native_->status) return "ended";
  const int s = *native_->status;
  return WIFEXITED(s) ? "exited with " + std::to_string(WEXITSTATUS(s))
                      : "ended by signal " + std::to_string(WTERMSIG(s));
}

void Process::kill() const {
  // The check comes first so that a reaped pid, which the system may have given to another
  // process, gets no signal.
  if (!native_ || ended()) return;
  ::kill(native_->pid, SIGKILL);
  // Waits for the end and reaps a child, so that no zombie is left behind.
  ended(2s);
}

// ---- requests

bool offered(Request request) {
  return std::any_of(kSignals.begin(), kSignals.end(),
                     [&](const auto& s) { return s.first == request; });
}

std::string nameOf(Request request) {
  for (const auto& [r, signal] : kSignals) {
    // The abbreviation comes without its prefix, "INT" for SIGINT; stopLine() puts "SIG" in front.
    if (r == request) return sigabbrev_np(signal);
  }
  return "none";
}

std::string stopLine(Request request) {
  // The signal comes from the separate --stop process, whose pid is not known here, so a '*'
  // stands in its place.
  if (request == Request::stopArgument) return "stop requested: SIGTERM from --stop (pid *";
  // send() signals from this very process, so the sender named is ourselves. The kernel cuts the
  // name in comm to 15 characters and ends it with a newline, which is removed. In a test program
  // "suite" with pid 77, interrupt gives "stop requested: SIGINT from suite (pid 77)".
  std::string program = slurp("/proc/self/comm");
  while (!program.empty() && program.back() == '\n') program.pop_back();
  return "stop requested: SIG" + nameOf(request) + " from " + program + " (pid " +
         std::to_string(::getpid()) + ")";
}

// ---- the fixture

struct InstalledLauncher::Native {
  int leaked = -1;       // ours, until the launcher that inherits it is started
  // Stays set after leaked goes back to -1, since launcherHoldsTheLeak() needs the number once our
  // own copy is closed.
  int leakedValue = -1;  // the descriptor's number, in the launcher too
};

InstalledLauncher::InstalledLauncher() : native_(std::make_unique<Native>()) {}
InstalledLauncher::~InstalledLauncher() = default;

void InstalledLauncher::SetUp() {
  ASSERT_FALSE(listening())
      << "port 3900 is in use by something else; the end-to-end tests need it free";
  for (const char* folder : {"bin", "record", "home", "work"}) {
    fs::create_directories(root() / folder);
  }
  // The space and the non-ASCII letter put both into every path the launcher builds from its own
  // folder.
  layOut(root() / "Quen mark Zoë");
  makeExecutable(root() / "bin" / "xdg-open", kBrowserStandIn);
  makeExecutable(root() / "bin" / "zenity", kDialogStandIn);
  spit(root() / "record" / "hold", "");
  // Built from nothing, so the variables of the test run do not reach the launcher. This
  // assignment replaces the whole list, so useDataBase() and setEnv() have to come after it.
  env_ = {
      "PATH=" + (root() / "bin").string() + ":/usr/local/bin:/usr/bin:/bin",
      "HOME=" + home().string(),
      "DISPLAY=:quenmark-test",
      "RECORD=" + (root() / "record").string(),
      "FIXTURE_VIEW=" + (root() / "record" / "view.json").string(),
      "LANG=C.UTF-8",
  };
  useDataBase(root() / "Local Zoë");
  // A sanitizer build of the launcher runs with the suite's sanitizer settings.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) setEnv(name, value);
  }
}

void InstalledLauncher::releaseHeld() {
  // The exchange leaves -1 behind, so a second call closes nothing.
  if (native_->leaked >= 0) ::close(std::exchange(native_->leaked, -1));
  fs::remove(root() / "record" / "hold");  // the dialog stand-ins end
}

fs::path InstalledLauncher::program() const {
  return install_ / "quenmark";
}

fs::path InstalledLauncher::runtime() const {
  return install_ / "runtime" / "node";
}

void InstalledLauncher::placeRuntime(const fs::path& at) {
  fs::create_symlink(NODE_EXECUTABLE, at);
}

// The rename has to come first, as copy_file refuses an existing target. It moves the symbolic
// link itself, so the real node stays where it is and is reached as real-node beside the wrapper.
void InstalledLauncher::useRecordingRuntime() {
  fs::rename(runtime(), runtime().parent_path() / "real-node");
  fs::copy_file(RUNTIME_WRAPPER, runtime());
  setEnv("RUNTIME_RECORD", (root() / "record").string());
}

std::string InstalledLauncher::runtimeSeenByTheServer() const {
  // Node reports its own executable with links resolved.
  return fs::canonical(NODE_EXECUTABLE).string();
}

// Returns an empty string on success and the system's message otherwise. The error_code overloads
// keep a failure from throwing, which leaves the decision to the caller.
std::string InstalledLauncher::link(const fs::path& link, const fs::path& target,
                                    bool folder) const {
  std::error_code error;
  if (folder) {
    fs::create_directory_symlink(target, link, error);
  } else {
    fs::create_symlink(target, link, error);
  }
  return error ? error.message() : "";
}

fs::path InstalledLauncher::home() const {
  return root() / "home";
}

fs::path InstalledLauncher::workingFolder() const {
  return root() / "work";
}

// Keeps the fixture's idea of the data folder and the launcher's in step. A launcher already
// running keeps its old environment.
void InstalledLauncher::useDataBase(const fs::path& base) {
  dataBase_ = base;
  setEnv("XDG_DATA_HOME", base.string());
}

// The search starts at 1, so an '=' in front belongs to the name: "PORT=3900" gives "PORT" and
// "=C:=x" gives "=C:". An entry without '=' is compared whole. Upper and lower case differ here.
bool InstalledLauncher::named(std::string_view entry, std::string_view name) {
  return entry.substr(0, entry.find('=', 1)) == name;
}

namespace {

// Starts the program with exactly this environment; standard output and error appended to the
// file.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& output, const fs::path& workingDir = {}) {
  // The pointers borrow the strings of argv and env, which outlive the call; both arrays need the
  // closing null.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // The actions run in this order in the child: 1 is opened, then 2 becomes a copy of it, then the
  // folder changes. A relative output path is therefore taken from the test's folder. Appending
  // keeps what an earlier launcher wrote to the same file.
  posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&files, workingDir.c_str());
  pid_t pid = 0;
  // Does not search PATH, so argv[0] must be a path, also when it is a wrapper. The error is
  // returned, not left in errno.
  const int error = posix_spawn(&pid, argv[0].c_str(), &files, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  EXPECT_EQ(error, 0) << argv[0];
  return error == 0 ? pid : 0;
}

// The process that spawn started, ours to reap.
Process child(pid_t pid) {
  return pid > 0 ? Process(std::make_unique<Process::Native>(Process::Native{pid, true, {}}))
                 : Process();
}

}  // namespace

void InstalledLauncher::spawnLauncher(Process& into, const fs::path& exe) {
  into = child(spawn({(exe.empty() ? program() : exe).string()}, env_,
                     root() / "record" / "launcher.out", workingFolder()));
  // Closed only after the spawn, or there would be nothing to inherit, and closed at once so that
  // programs started later do not get it as well.
  if (native_->leaked >= 0) {
    ::close(native_->leaked);  // the launcher has its own copy now, at the same number
    native_->leaked = -1;
  }
}

void InstalledLauncher::start(const fs::path& exe) {
  spawnLauncher(firstLauncher, exe);
}

// The process kept is the wrapper's, which is the launcher's too only if the wrapper replaces
// itself by exec. This way does not pass through spawnLauncher(), so a leaked descriptor stays
// open on our side.
void InstalledLauncher::startThrough(const std::vector<std::string>& wrapper) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(program().string());
  firstLauncher = child(spawn(argv, env_, root() / "record" / "launcher.out", workingFolder()));
}

// The caller owns the process returned; the fixture keeps no hold on it. Its output goes to a file
// of its own, apart from the launchers'.
Process InstalledLauncher::startWith(const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& wrapper) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(program().string());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return child(spawn(argv, env_, root() / "record" / "stopper.out", workingFolder()));
}

void InstalledLauncher::startSecondLauncher(const fs::path& program) {
  spawnLauncher(secondLauncher, program);
}

void InstalledLauncher::leakIntoTheNextLauncher() {
  const fs::path marker = root() / "record" / "leaked-to-the-launcher";
  spit(marker, "");
  native_->leaked = ::open(marker.c_str(), O_RDONLY);  // without O_CLOEXEC: inherited
  native_->leakedValue = native_->leaked;
  // Rules out a failed open, which gives -1, and the standard numbers: spawn() puts the output
  // file on 1 and 2, which would cover the leak.
  ASSERT_GT(native_->leaked, 2) << marker;
}

::testing::AssertionResult InstalledLauncher::launcherHoldsTheLeak() const {
  // Having the number open is not enough, since the launcher may have opened something of its own
  // there. The file behind it must be the marker.
  const std::string held = "/proc/" + std::to_string(firstLauncher.pid()) + "/fd/" +
                           std::to_string(native_->leakedValue);
  const std::string got = fileIdentity(held);
  const std::string wanted = fileIdentity(root() / "record" / "leaked-to-the-launcher");
  if (native_->leakedValue > 2 && got == wanted) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the launcher holds " << got << " at " << held << ", not the leaked file " << wanted;
}

void InstalledLauncher::startOwnServer(const std::string& mode, std::optional<int> uid) {
  // A copy, so that the mode, the port and the missing FIXTURE_VIEW concern this server and not
  // the launchers started later.
  std::vector<std::string> own = env_;
  std::erase_if(own, [](const std::string& e) { return named(e, "FIXTURE_VIEW"); });
  own.push_back("FIXTURE_MODE=" + mode);
  own.push_back("PORT=3900");
  std::vector<std::string> argv{NODE_EXECUTABLE, FIXTURE_SERVER};
  if (uid) {
    const std::string id = std::to_string(*uid);
    // setpriv changes the user and group and then becomes node by exec, so the pid we reap is the
    // server's own. The "--" ends setpriv's options. Taking another uid needs the privilege to do
    // so.
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  ownServers_.push_back(child(spawn(argv, own, root() / "record" / "own.out")));
  // Either address will do: a server on IPv6 alone never answers listening(), and the wait would
  // run out.
  const auto up = [] { return listening() || listeningOnIpv6Loopback(); };
  ASSERT_TRUE(waitFor(up, 10s)) << "the fixture server did not come up";
}

bool InstalledLauncher::listening() {
  const int s = connectPort3900();
  if (s < 0) return false;
  ::close(s);
  return true;
}

// Gives the raw response, status line and headers included, or nothing when no connection was
// made.
std::string InstalledLauncher::get(const std::string& target) {
  const int s = connectPort3900();
  if (s < 0) return {};
  // Two seconds for each recv, not for the whole answer.
  const timeval limit{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:3900\r\nConnection: close\r\n\r\n";
  ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buffer[4096];
  // "Connection: close" makes the end of the answer the end of the stream, where recv returns 0. A
  // timeout or an error returns -1 and keeps what has come so far.
  for (ssize_t n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
  ::close(s);
  return response;
}

void InstalledLauncher::send(const Process& to, Request request) {
  for (const auto& [r, signal] : kSignals) {
    if (r == request) {
      ::kill(static_cast<pid_t>(to.pid()), signal);
      return;
    }
  }
  ADD_FAILURE() << "no such request here: " << static_cast<int>(request);
}

bool InstalledLauncher::canHoldMainThread() {
  return false;
}

bool InstalledLauncher::holdMainThread(const Process&) {
  return false;
}

void InstalledLauncher::releaseMainThread() {}

// ---- browser and dialogs

std::string InstalledLauncher::browser() const {
  return record("browser");
}

bool InstalledLauncher::browserOpened() const {
  const std::string t = browser();
  return !t.empty() && t.back() == '\n';
}

void InstalledLauncher::forgetBrowser() {
  fs::remove(root() / "record" / "browser");
}

std::string InstalledLauncher::browserLine() {
  return "http://127.0.0.1:3900\n";
}

void InstalledLauncher::slowBrowser(std::chrono::seconds seconds) {
  setEnv("BROWSER_SECONDS", std::to_string(seconds.count()));
}

std::optional<Dialog> InstalledLauncher::dialogOf(const Process& of) const {
  for (const std::string& line : lines(record("dialogs"))) {
    long pid = 0, parent = 0;
    if (std::sscanf(line.c_str(), "%ld %ld", &pid, &parent) != 2 || parent != of.pid()) continue;
    // zenity --error shows the error icon and one button, OK; --no-markup shows the text as
    // it is.
    Dialog d{pid, {}, {}, "none", {}, {}};
    bool plain = false;
    for (const std::string& a : lines(record(("dialog-" + std::to_string(pid)).c_str()))) {
      if (a == "--error") {
        d.icon = "error";
        d.buttons = {"OK"};
      } else if (a == "--no-markup") {
        plain = true;
      } else if (a.rfind("--title=", 0) == 0) {
        // 8 is the length of "--title=", as 7 is that of "--text=" below.
        d.caption = a.substr(8);
      } else if (a.rfind("--text=", 0) == 0) {
        d.text = a.substr(7);
      } else {
        // Kept rather than dropped, so that a test can see an argument it did not count on.
        d.unexpected.push_back(a);
      }
    }
    if (!plain) d.unexpected.push_back("the text read as markup (no --no-markup)");
    return d;
  }
  return std::nullopt;
}

bool InstalledLauncher::shown(const Dialog& dialog) const {
  return alive(static_cast<long>(dialog.id));
}

void InstalledLauncher::dismiss(const Dialog& dialog) {
  spit(root() / "record" / ("dismiss-" + std::to_string(dialog.id)), "");
}

// The record outlives the dialogs, so this stays true after they are closed.
bool InstalledLauncher::anyDialog() const {
  return exists("dialogs");
}

milliseconds InstalledLauncher::patience() {
  return 8s;
}

milliseconds InstalledLauncher::browserLag() {
  return 700ms;
}

std::string InstalledLauncher::fullPath(const std::string& reported) {
  return reported;
}

}  // namespace quenmark::e2e
