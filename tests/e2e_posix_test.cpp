// End-to-end cases that only POSIX has: the server's keeper and its whole tree, the data folder's
// mode, a log on a full device, descriptors kept from the browser and dialog programs, and another
// user's server on the shared port. The rest run on every platform (e2e_shared_test.cpp).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_harness.h"

namespace quenmark::e2e {
namespace {

using e2e::PrintTo;
using std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// Children of the process, as "pid state" pairs, found through their parent ids.
std::vector<std::pair<long, char>> childrenOf(long parent) {
  std::vector<std::pair<long, char>> out;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const char state = stat[close + 2];
    if (std::atol(stat.c_str() + close + 4) == parent) out.emplace_back(std::stol(name), state);
  }
  return out;
}

// The browser program is not left behind as a zombie, and the data folder is the user's alone.
TEST_F(InstalledLauncher, ReapsTheBrowserProgramAndKeepsTheDataFolderPrivate) {
  start();
  ASSERT_TRUE(browserOpenedWithin(patience()));

  // The one child is the keeper, the launcher's own program, running; its one child is the
  // server.
  std::this_thread::sleep_for(200ms);
  const auto children = childrenOf(firstLauncher.pid());
  ASSERT_EQ(children.size(), 1u);
  const auto [keeper, state] = children.front();
  EXPECT_EQ(state, 'S');
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(keeper) + "/exe"), program());
  const auto served = childrenOf(keeper);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served.front().first, serverPid());
  EXPECT_EQ(fs::status(dataFolder()).permissions() & fs::perms::all, fs::perms::owner_all);

  stopServer();
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
}

TEST_F(InstalledLauncher, ALogThatCannotBeWrittenDoesNotStopTheRun) {
  fs::create_directories(dataFolder());
  fs::create_symlink("/dev/full", dataFolder() / "launcher.log");
  start();
  ASSERT_TRUE(browserOpenedWithin(patience()));
  stopServer();
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_FALSE(anyDialog());
}

// Whatever the launcher is started with stays out of the programs it starts: a descriptor
// left open without close-on-exec reaches neither the browser nor a dialog program (a
// browser may live on for hours).
TEST_F(InstalledLauncher, InheritedDescriptorsReachNoProgramItStarts) {
  const fs::path marker = root() / "record" / "inherited-by-the-launcher";
  spit(marker, "");
  const int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GT(leaked, 2);
  start();
  const bool opened = browserOpenedWithin(patience());
  stopServer();
  ASSERT_TRUE(firstLauncher.ended(5s));
  setEnv("FIXTURE_MODE", "die");
  start();
  ::close(leaked);
  ASSERT_TRUE(opened) << log();
  const std::optional<Dialog> dialog = awaitDialog(firstLauncher, patience());
  ASSERT_TRUE(dialog) << log();
  dismiss(*dialog);
  ASSERT_TRUE(firstLauncher.ended(5s));

  const std::string browserFds = record("browser-fds");
  const std::string dialogFds = record(("dialog-fds-" + std::to_string(dialog->id)).c_str());
  ASSERT_NE(browserFds, "");
  ASSERT_NE(dialogFds, "");
  EXPECT_EQ(browserFds.find(marker.string()), std::string::npos) << browserFds;
  EXPECT_EQ(dialogFds.find(marker.string()), std::string::npos) << dialogFds;
}

// The signal state a shell hands over. Under nohup a hang-up is meant to change nothing, so it
// is no stop request; a SIGCHLD inherited as ignored would let the kernel reap the dialog
// program before the launcher could see it end, and the message would be shown again.
class SignalIgnoredAtStart {
 public:
  explicit SignalIgnoredAtStart(int signal) : signal_(signal) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(signal_, &ignore, &before_);
  }
  ~SignalIgnoredAtStart() { ::sigaction(signal_, &before_, nullptr); }
  SignalIgnoredAtStart(const SignalIgnoredAtStart&) = delete;
  SignalIgnoredAtStart& operator=(const SignalIgnoredAtStart&) = delete;

 private:
  int signal_;
  struct sigaction before_ {};
};

// Whether a kernel SigIgn line ("SigIgn:\t<hex mask>") has SIG in it.
bool ignores(const std::string& sigIgnLine, int sig) {
  const std::size_t tab = sigIgnLine.find('\t');
  if (sigIgnLine.rfind("SigIgn:", 0) != 0 || tab == std::string::npos) return false;
  return (std::stoull(sigIgnLine.substr(tab + 1), nullptr, 16) >> (sig - 1) & 1) != 0;
}

TEST_F(InstalledLauncher, AHangUpInheritedAsIgnoredChangesNothing) {
  useRecordingRuntime();
  {
    const SignalIgnoredAtStart nohup(SIGHUP);
    start();
  }
  ASSERT_TRUE(browserOpenedWithin(patience()));
  // What it starts keeps the hang-up ignored, as under nohup any program does; nothing else.
  for (const char* seen : {"runtime-ignored", "browser-ignored"}) {
    const std::string line = record(seen);
    EXPECT_TRUE(ignores(line, SIGHUP)) << seen << ": " << line;
    EXPECT_FALSE(ignores(line, SIGTERM)) << seen << ": " << line;
  }
  const Process running = server();
  ASSERT_TRUE(running.valid());
  send(firstLauncher, Request::hangUp);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(running.ended()) << "the hang-up killed the server";
  EXPECT_FALSE(firstLauncher.ended());
  send(firstLauncher, Request::termination);
  ASSERT_TRUE(firstLauncher.ended(3s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_TRUE(running.ended(1s));
}

TEST_F(InstalledLauncher, ADialogIsShownOnceWithSigchldInheritedAsIgnored) {
  setEnv("FIXTURE_MODE", "die");
  {
    const SignalIgnoredAtStart ignored(SIGCHLD);
    start();
  }
  const std::optional<Dialog> dialog = awaitDialog(firstLauncher, patience());
  ASSERT_TRUE(dialog) << log();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(firstLauncher.ended()) << "did not wait for the dialog";
  dismiss(*dialog);
  ASSERT_TRUE(firstLauncher.ended(3s));
  EXPECT_EQ(firstLauncher.exitCode(), 1) << firstLauncher.state();
  EXPECT_EQ(lines(record("dialogs")).size(), 1u);
  EXPECT_EQ(record("launcher.out").find(kCouldNotStartText), std::string::npos)
      << "the message was shown again on standard error:\n"
      << record("launcher.out");
}

// The lock lives where the port does: per user and machine, whatever the environment says.
// The uid's runtime folder is both when it is a folder of ours that nobody else may write to;
// a home (and with it the data folder) may be shared between machines. XDG_RUNTIME_DIR, here
// always a private folder of ours, holds no lock: a su or sudo shell goes without it, and its
// launcher must still meet the one started from the desktop.
struct LockPlace {
  const char* name;
  // Made in a private /run/user of the launcher's own (needs root); nullptr: the machine's
  // /run/user as it is, and a second launcher without XDG_RUNTIME_DIR beside the first.
  const char* runtimeFolder;
  bool inRuntimeFolder;
};

class LauncherLockPlace : public InstalledLauncher,
                          public ::testing::WithParamInterface<LockPlace> {};

TEST_P(LauncherLockPlace, TheLockIsPerUserAndMachine) {
  const LockPlace& p = GetParam();
  if (p.runtimeFolder != nullptr && (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)) {
    GTEST_SKIP() << "needs root and unshare for a /run/user of the launcher's own";
  }
  const fs::path xdg = root() / "run";
  fs::create_directories(xdg);
  fs::permissions(xdg, fs::perms::owner_all);
  setEnv("XDG_RUNTIME_DIR", xdg.string());
  if (p.runtimeFolder != nullptr) {
    startThrough(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
         std::string("mount -t tmpfs none /run/user && ") + p.runtimeFolder + " && exec \"$0\""});
  } else {
    // Slow to answer, so that the second launcher comes while the first waits.
    setEnv("FIXTURE_MODE", "delay=2000");
    start();
  }
  ASSERT_TRUE(waitFor([&] { return serverPid().has_value(); }, patience())) << log();
  EXPECT_FALSE(fs::exists(xdg / "quenmark-launcher.lock"));
  if (p.runtimeFolder != nullptr) {
    const fs::path seen = "/proc/" + std::to_string(firstLauncher.pid()) + "/root/run/user/0";
    EXPECT_EQ(fs::exists(seen / "quenmark-launcher.lock"), p.inRuntimeFolder);
    EXPECT_EQ(fs::exists(dataFolder() / "launcher.lock"), !p.inRuntimeFolder);
  } else {
    // Same user, machine and data folder: the second launcher waits for the first's server.
    unsetEnv("XDG_RUNTIME_DIR");
    startSecondLauncher();
    ASSERT_TRUE(secondLauncher.ended(patience())) << log();
    EXPECT_EQ(secondLauncher.exitCode(), 0) << secondLauncher.state();
    EXPECT_TRUE(
        matchLines(messages(), joined({logged::serverStarted(), logged::waitedThenHandedOff()})))
        << log();
    EXPECT_FALSE(anyDialog());
  }
  // Every hand-off before the server goes: one that ended before the first launcher saw it
  // answer would be a failed start for it.
  const std::size_t handOffs = p.runtimeFolder != nullptr ? 1 : 2;
  ASSERT_TRUE(waitFor([&] { return lines(browser()).size() == handOffs; }, patience()))
      << browser();
  stopServer();
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
}

INSTANTIATE_TEST_SUITE_P(
    Places, LauncherLockPlace,
    ::testing::Values(LockPlace{"RuntimeFolder", "mkdir -m 700 /run/user/0", true},
                      LockPlace{"RuntimeFolderOthersMayWrite", "mkdir -m 777 /run/user/0", false},
                      LockPlace{"StartedWithAndWithoutXdgRuntimeDir", nullptr, false}),
    ByName());

// Without HOME, or with a relative one, and started from a folder that no longer exists (a
// service, cron, su), the home comes from the password database: the server is never handed
// a relative data folder, which it would resolve inside the install folder. Run as another
// user, so that the home is one the test knows and writes nothing to.
struct HomeCase {
  const char* name;
  const char* home;  // nullptr: unset
};

class LauncherWithoutHome : public InstalledLauncher,
                            public ::testing::WithParamInterface<HomeCase> {};

TEST_P(LauncherWithoutHome, TakesTheHomeFromThePasswordDatabase) {
  constexpr uid_t kNobody = 65534;
  const passwd* entry = ::getpwuid(kNobody);
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || entry == nullptr) {
    GTEST_SKIP() << "needs root, setpriv and a password entry for uid 65534";
  }
  const std::string expected = std::string(entry->pw_dir) + "/.local/share/Quenmark";
  if (GetParam().home == nullptr) {
    unsetEnv("HOME");
  } else {
    setEnv("HOME", GetParam().home);
  }
  unsetEnv("XDG_DATA_HOME");
  fs::permissions(root() / "record", fs::perms::all);
  fs::permissions(root() / "bin" / "xdg-open", fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  const fs::path gone = root() / "gone";
  const fs::path asNobody = root() / "as-nobody";
  spit(asNobody, "#!/bin/sh\nmkdir '" + gone.string() + "' && cd '" + gone.string() +
                     "' && rmdir '" + gone.string() +
                     "' || exit 9\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 "
                     "--clear-groups -- '" +
                     program().string() + "'\n");
  fs::permissions(asNobody, fs::perms::owner_all);
  start(asNobody);
  ASSERT_TRUE(browserOpenedWithin(patience())) << record("launcher.out");
  EXPECT_EQ(jsonString(view(), "VELTHORN_DATA_DIR"), expected) << view();
  stopServer();
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_FALSE(fs::exists(app() / ".local"));
  EXPECT_FALSE(fs::exists(app() / "rel"));
}

INSTANTIATE_TEST_SUITE_P(Homes, LauncherWithoutHome,
                         ::testing::Values(HomeCase{"HomeUnset", nullptr},
                                           HomeCase{"HomeRelative", "rel"}),
                         ByName());

// Puts a stand-in of that name first on PATH, in place of the harness's.
void standIn(const fs::path& bin, const char* name, const char* script) {
  spit(bin / name, script);
  fs::permissions(bin / name, fs::perms::owner_all);
}

// A hand-off that fails, on the way to a server of ours that answers already or after our own
// server became ready: the run goes on as ever, and the log says why no page appeared, once.
struct FailedHandOff {
  const char* name;
  const char* opener;   // the xdg-open stand-in; nullptr: none on PATH
  bool alreadyRunning;  // a server of ours answers before the start
  std::string line;
};

class LauncherWhoseHandOffFails : public InstalledLauncher,
                                  public ::testing::WithParamInterface<FailedHandOff> {};

TEST_P(LauncherWhoseHandOffFails, SaysWhyNoBrowserOpened) {
  const FailedHandOff& h = GetParam();
  fs::remove(root() / "bin" / "xdg-open");
  if (h.opener != nullptr) standIn(root() / "bin", "xdg-open", h.opener);
  setEnv("PATH", (root() / "bin").string());  // nor the machine's own xdg-open
  if (h.alreadyRunning) startOwnServer("healthy");
  start();
  Lines wanted;
  if (h.alreadyRunning) {
    ASSERT_TRUE(firstLauncher.ended(5s)) << log();
    wanted = logged::handOff({h.line});
  } else {
    ASSERT_TRUE(
        waitFor([&] { return countStartingWith(messages(), "no browser opened") > 0; }, patience()))
        << log();
    stopServer();
    ASSERT_TRUE(firstLauncher.ended(5s)) << log();
    wanted = logged::firstStart(std::to_string(serverPid().value_or(0)), endedWith(0), {h.line});
  }
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_TRUE(matchLines(messages(), wanted)) << log();
  EXPECT_FALSE(anyDialog());
  // The opener's own messages reach neither the terminal nor the log.
  EXPECT_EQ(record("launcher.out").find("no method"), std::string::npos) << record("launcher.out");
  EXPECT_EQ(log().find("no method"), std::string::npos) << log();
}

// xdg-open exits 3 when it finds no way to open the address, after saying so on both outputs.
constexpr const char* kFindsNoMethod =
    "#!/bin/sh\necho 'xdg-open: no method available'\necho 'xdg-open: no method' >&2\nexit 3\n";

INSTANTIATE_TEST_SUITE_P(
    HandOffs, LauncherWhoseHandOffFails,
    ::testing::Values(
        FailedHandOff{"NoOpenerOnPath", nullptr, false, "no browser opened: no xdg-open on PATH"},
        FailedHandOff{"OpenerFindsNoMethod", kFindsNoMethod, false,
                      "no browser opened: xdg-open ended with status 3"},
        FailedHandOff{"OpenerFindsNoMethodOnTheHandOff", kFindsNoMethod, true,
                      "no browser opened: xdg-open ended with status 3"},
        // Executable, but its interpreter is missing: the spawn itself fails.
        FailedHandOff{"OpenerCannotBeStarted", "#!/nowhere/sh\n", false,
                      "no browser opened: xdg-open could not be started: " + errorText(ENOENT)},
        FailedHandOff{"OpenerKilledOnTheHandOff", "#!/bin/sh\nkill -KILL $$\n", true,
                      "no browser opened: xdg-open was killed by SIGKILL"}),
    ByName());

// A browser program that runs on (one that keeps the browser in the foreground) holds up
// nothing: the supervising launcher goes on to its wait for the server at once, and a server
// that ends right after the hand-off ends the launcher then, not once the browser program has
// been looked at for its while.
TEST_F(InstalledLauncher, ABrowserProgramThatRunsOnHoldsUpNothing) {
  slowBrowser(5s);
  start();
  ASSERT_TRUE(browserOpenedWithin(patience())) << log();
  const auto stopped = steady_clock::now();
  stopServer();
  ASSERT_TRUE(firstLauncher.ended(5s)) << log();
  EXPECT_LT(steady_clock::now() - stopped, 2s) << log();
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_EQ(countStartingWith(messages(), "no browser opened"), 0) << log();
}

// Without a log (a data folder that cannot be made) the launcher's lines go to standard
// error, where a desktop session keeps them, instead of nowhere.
TEST_F(InstalledLauncher, WithoutALogTheLinesGoToStandardError) {
  spit(root() / "not-a-folder", "a plain file");
  useDataBase(root() / "not-a-folder");
  startOwnServer("healthy");
  start();
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_TRUE(matchLines(launcherMessages(record("launcher.out")), logged::handOff()))
      << record("launcher.out");
}

// Without a display (or a dialog program) the message goes to standard error as it is: it
// names the app itself.
TEST_F(InstalledLauncher, WithoutADialogTheMessageGoesToStandardError) {
  fs::remove(runtime());
  unsetEnv("DISPLAY");
  start();
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 1) << firstLauncher.state();
  EXPECT_FALSE(anyDialog());
  EXPECT_EQ(record("launcher.out"), std::string(kMissingRuntimeText) + "\n");
}

// A dialog program that exits 1 at once could not reach the display (a stale DISPLAY in tmux
// or over ssh): the message goes on to the next program, and in the end to standard error.
// zenity also exits 1 when a person closes the dialog without its button, which takes longer.
struct DialogEnding {
  const char* name;
  const char* zenity;
  const char* kdialog;
  Lines shownBy;  // the programs that showed the message, in order
  bool onStandardError;
};

class LauncherWhoseDialogEnds : public InstalledLauncher,
                                public ::testing::WithParamInterface<DialogEnding> {};

TEST_P(LauncherWhoseDialogEnds, ShowsTheMessageOnce) {
  const DialogEnding& d = GetParam();
  standIn(root() / "bin", "zenity", d.zenity);
  standIn(root() / "bin", "kdialog", d.kdialog);
  fs::remove(runtime());
  start();
  ASSERT_TRUE(firstLauncher.ended(5s)) << log();
  EXPECT_EQ(firstLauncher.exitCode(), 1) << firstLauncher.state();
  EXPECT_EQ(lines(record("shown")), d.shownBy);
  EXPECT_EQ(record("launcher.out"),
            d.onStandardError ? std::string(kMissingRuntimeText) + "\n" : "");
}

// Stand-ins: one that ends as a dialog program without a display does, one that a signal
// ends, one that a person closes after a second, one that a person dismisses with OK.
constexpr const char* kNoDisplay = "#!/bin/sh\nexit 1\n";
constexpr const char* kKilled = "#!/bin/sh\nkill -KILL $$\n";
constexpr const char* kClosedAfterASecond =
    "#!/bin/sh\necho \"${0##*/}\" >> \"$RECORD/shown\"\nsleep 1\nexit 1\n";
constexpr const char* kDismissed = "#!/bin/sh\necho \"${0##*/}\" >> \"$RECORD/shown\"\n";

INSTANTIATE_TEST_SUITE_P(
    Endings, LauncherWhoseDialogEnds,
    ::testing::Values(
        DialogEnding{
            "ZenityWithoutADisplayThenKdialog", kNoDisplay, kDismissed, {"kdialog"}, false},
        DialogEnding{"NeitherReachesADisplay", kNoDisplay, kKilled, {}, true},
        DialogEnding{
            "ZenityClosedAfterASecond", kClosedAfterASecond, kDismissed, {"zenity"}, false}),
    ByName());

}  // namespace
// Port 3900 is one for the whole machine. A server of another user that answers healthy is
// never taken for ours: no browser on it; our own start then fails (the port is taken) with
// the reason in the log.
constexpr int kOtherUser = 65534;

bool canActAsAnotherUser() {
  return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
}

// The line of a failed start that names the other user's program on the port: by the user's
// name where the password database has one.
std::string otherUserHolds() {
  const passwd* entry = ::getpwuid(kOtherUser);
  const std::string who = entry != nullptr ? entry->pw_name : "uid " + std::to_string(kOtherUser);
  return "port 3900 is in use by another user's process (" + who + ")";
}
// The other user's server as a start names it when it answers first: by uid.
std::string otherUserByUid() {
  return "another user's process (uid " + std::to_string(kOtherUser) + ")";
}

// Bound to 127.0.0.1, or to ::ffff:0.0.0.0, which takes IPv4 connections to any address.
class LauncherBesideAnotherUsersServer : public InstalledLauncher,
                                         public ::testing::WithParamInterface<const char*> {};

TEST_P(LauncherBesideAnotherUsersServer, ItIsNotOurs) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv for another user's server";
  setEnv("FIXTURE_HOST", GetParam());
  startOwnServer("healthy", kOtherUser);
  unsetEnv("FIXTURE_HOST");
  start();
  const std::optional<Dialog> dialog = awaitDialog(firstLauncher, patience());
  ASSERT_TRUE(dialog.has_value()) << log();
  EXPECT_EQ(dialog->text, kCouldNotStartText);
  dismiss(*dialog);
  ASSERT_TRUE(firstLauncher.ended(5s)) << log();
  EXPECT_EQ(firstLauncher.exitCode(), 1) << firstLauncher.state();
  EXPECT_TRUE(matchLines(
      messages(), logged::failedBeforeReady(endedWith(1), otherUserHolds(), otherUserByUid())))
      << log();
  EXPECT_FALSE(browserOpened());
}

INSTANTIATE_TEST_SUITE_P(Bound, LauncherBesideAnotherUsersServer,
                         ::testing::Values("127.0.0.1", "::ffff:0.0.0.0"),
                         [](const ::testing::TestParamInfo<const char*>& bound) {
                           return std::string(bound.index == 0 ? "Loopback" : "V4MappedAny");
                         });

// Another user's IPv6-only "::" listener takes no connection to 127.0.0.1: beside it, ours
// binds 127.0.0.1:3900, answers, and gets our browser.
TEST_F(InstalledLauncher, AnotherUsersIpv6OnlyListenerIsNotInTheWay) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv for another user's server";
  setEnv("FIXTURE_HOST", "::");
  setEnv("FIXTURE_IPV6_ONLY", "1");
  startOwnServer("healthy", kOtherUser);
  unsetEnv("FIXTURE_HOST");
  unsetEnv("FIXTURE_IPV6_ONLY");
  start();
  ASSERT_TRUE(browserOpenedWithin(patience())) << log();
  EXPECT_EQ(browser(), browserLine());
  const std::optional<long> pid = serverPid();
  ASSERT_TRUE(pid.has_value()) << log();
  stopServer();  // ours: the only one on 127.0.0.1
  ASSERT_TRUE(firstLauncher.ended(5s)) << log();
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_TRUE(matchLines(messages(), logged::firstStart(std::to_string(*pid)))) << log();
  EXPECT_FALSE(anyDialog());
}

// Nor while ours is still coming up: another user's server that takes the port during our
// readiness wait answers 200, and still gets no browser.
TEST_F(InstalledLauncher, AnotherUsersServerAnsweringDuringTheReadinessWaitGetsNoBrowser) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv for another user's server";
  setEnv("FIXTURE_LISTEN_MS", "3000");  // ours takes the port late, and finds it taken
  start();
  ASSERT_TRUE(waitFor([&] { return serverPid().has_value(); }, 8s)) << log();
  unsetEnv("FIXTURE_LISTEN_MS");
  startOwnServer("healthy", kOtherUser);
  const std::optional<Dialog> dialog = awaitDialog(firstLauncher, patience());
  ASSERT_TRUE(dialog.has_value()) << log();
  dismiss(*dialog);
  ASSERT_TRUE(firstLauncher.ended(5s)) << log();
  EXPECT_EQ(firstLauncher.exitCode(), 1) << firstLauncher.state();
  EXPECT_FALSE(browserOpened());
  EXPECT_EQ(lastMessage(log()), "start failed: server exited before it was ready") << log();
  // Why no browser opened, said once however many answers were refused.
  const std::string who = "another user's process (uid " + std::to_string(kOtherUser) + ")";
  EXPECT_EQ(countStartingWith(messages(), logged::refused(who).front()), 1) << log();
}

// The browser and the dialog are the user's: each runs in a session of its own (its pid is
// its process group and its session), so a Ctrl+C or a hang-up to the launcher's terminal
// never reaches them. A stop request still ends a dialog, as the dialog-stop rows show.
TEST_F(InstalledLauncher, TheBrowserAndTheDialogRunInASessionOfTheirOwn) {
  const auto leadsItsOwnSession = [](const std::string& record) {
    long pid = 0, group = 0, session = 0;
    return std::sscanf(record.c_str(), "%ld %ld %ld", &pid, &group, &session) == 3 &&
           pid == group && pid == session;
  };
  startOwnServer("healthy");
  start();
  ASSERT_TRUE(browserOpenedWithin(patience()));
  EXPECT_TRUE(waitFor([&] { return leadsItsOwnSession(record("browser-session")); }, 2s))
      << record("browser-session");
  stopServer();
  ASSERT_TRUE(waitFor([] { return !listening(); }, 5s));

  fs::remove(runtime());
  start();
  const std::optional<Dialog> dialog = awaitDialog(firstLauncher, patience());
  ASSERT_TRUE(dialog.has_value()) << log();
  const std::string session = record(("dialog-session-" + std::to_string(dialog->id)).c_str());
  EXPECT_TRUE(leadsItsOwnSession(session)) << session;
  dismiss(*dialog);
  ASSERT_TRUE(firstLauncher.ended(5s));
}

// Without /proc (a mount namespace whose /proc is empty) the launcher cannot tell where its
// own program is. That is a failed start that says so; never a layout relative to the
// working folder, where a program planted as runtime/node would have been started.
TEST_F(InstalledLauncher, WithoutItsOwnPathTheStartFailsAndRunsNothingPlanted) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare for a mount namespace without /proc";
  }
  fs::create_directories(workingFolder() / "runtime");
  const fs::path planted = workingFolder() / "runtime" / "node";
  spit(planted, "#!/bin/sh\ntouch \"$RECORD/planted-ran\"\n");
  fs::permissions(planted, fs::perms::owner_all);
  startThrough({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                "mount -t tmpfs none /proc && exec \"$0\""});
  const std::optional<Dialog> dialog = awaitDialog(firstLauncher, patience());
  ASSERT_TRUE(dialog.has_value()) << log();
  EXPECT_EQ(dialog->text, kCouldNotStartText);
  dismiss(*dialog);
  ASSERT_TRUE(firstLauncher.ended(5s)) << log();
  EXPECT_EQ(firstLauncher.exitCode(), 1) << firstLauncher.state();
  EXPECT_TRUE(matchLines(messages(), logged::failedBeforeTheServer(
                                         "start failed: the launcher's own path is unknown, so "
                                         "its runtime cannot be found")))
      << log();
  EXPECT_FALSE(exists("planted-ran"));
}

// A failed write is a failed write: standard error on a pipe whose reader has gone (the
// message of a dialog that cannot be shown), and a log already past the file-size limit (on
// the hand-off), end the launcher by no signal; the run goes on as it would. A line that the
// limit takes part of or none of goes whole to standard error, and the log only grows: the
// fragment stays where it is, as the server's output beside it would.
struct FailedWrite {
  const char* name;
  std::vector<std::string> wrapper;
  // The size of the log earlier runs left (whole lines) when a server of ours already
  // answers; 0: the runtime is missing.
  std::size_t handOffAfter;
  int status;
  std::size_t fragment = 0;  // bytes of the hand-off's line the log takes
};

class LauncherWhoseWritesFail : public InstalledLauncher,
                                public ::testing::WithParamInterface<FailedWrite> {};

TEST_P(LauncherWhoseWritesFail, EndsAsItWouldHaveOtherwise) {
  const FailedWrite& w = GetParam();
  const std::string earlier = std::string(w.handOffAfter > 0 ? w.handOffAfter - 1 : 0, 'x') + "\n";
  if (w.handOffAfter > 0) {
    fs::create_directories(dataFolder());
    spit(dataFolder() / "launcher.log", earlier);
    startOwnServer("healthy");
  } else {
    fs::remove(runtime());
    unsetEnv("DISPLAY");  // the message goes to standard error
  }
  startThrough(w.wrapper);
  ASSERT_TRUE(firstLauncher.ended(5s)) << log();
  EXPECT_EQ(firstLauncher.exitCode(), w.status) << firstLauncher.state();
  if (w.handOffAfter > 0) {
    EXPECT_TRUE(browserOpenedWithin(2s));
    const std::string now = log();
    EXPECT_EQ(now.size(), earlier.size() + w.fragment)
        << "ending " << now.substr(now.size() > 16 ? now.size() - 16 : 0);
    EXPECT_EQ(now.substr(0, earlier.size()), earlier);
    EXPECT_EQ(launcherMessages(record("launcher.out")), Lines{"already running; opening browser"})
        << record("launcher.out");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, LauncherWhoseWritesFail,
    ::testing::Values(
        // The pipe's read end is closed before the launcher starts; SIGPIPE at its default,
        // which Python itself ignores and an exec would pass on.
        FailedWrite{"StandardErrorOnAPipeWithoutReader",
                    {"/usr/bin/python3", "-c",
                     "import os, signal, sys\nsignal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
                     "r, w = os.pipe()\nos.close(r)\nos.dup2(w, 2)\n"
                     "os.execv(sys.argv[1], sys.argv[1:])"},
                    0,
                    1},
        FailedWrite{"ALogPastTheFileSizeLimit", {"/usr/bin/prlimit", "--fsize=4096"}, 8193, 0},
        // Room for 6 bytes of the hand-off's line.
        FailedWrite{"ALogThatReachesTheFileSizeLimitMidLine",
                    {"/usr/bin/prlimit", "--fsize=4096"},
                    4090,
                    0,
                    6}),
    ByName());

// A launcher.log that is a FIFO is no log: the launcher neither waits for a reader in open nor
// writes to one, on the hand-off and through a whole run.
TEST_F(InstalledLauncher, ALogThatIsAFifoIsNotUsed) {
  fs::create_directories(dataFolder());
  const fs::path fifo = dataFolder() / "launcher.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  startOwnServer("healthy");
  start();
  ASSERT_TRUE(firstLauncher.ended(5s)) << "blocked on the FIFO";
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_TRUE(browserOpenedWithin(2s));
  stopServer();
  ASSERT_TRUE(waitFor([] { return !listening(); }, 5s));

  // A reader on it, and a whole run: nothing reaches the reader, the run ends as usual.
  const fs::path got = root() / "record" / "fifo.out";
  const pid_t reader = ::fork();
  if (reader == 0) {
    const int in = ::open(fifo.c_str(), O_RDONLY);
    const int out = ::open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char buffer[4096];
    for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) (void)!::write(out, buffer, n);
    ::_exit(0);
  }
  forgetBrowser();
  start();
  ASSERT_TRUE(browserOpenedWithin(patience()));
  stopServer();
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  ::kill(reader, SIGKILL);
  ::waitpid(reader, nullptr, 0);
  EXPECT_EQ(slurp(got), "");
}

// Another user's server that stops listening as soon as our probe's request comes, answers
// 200 on the connection it accepted and listens again 200 ms later: no listener is there when
// one is looked for, yet the socket that answered is another user's, with the kernel's socket
// diagnostics and without them (a sandbox that refuses them: the launcher reads /proc).
struct Vanishing {
  const char* name;
  bool diagnosticsRefused;
};

class LauncherBesideAVanishingListener : public InstalledLauncher,
                                         public ::testing::WithParamInterface<Vanishing> {};

TEST_P(LauncherBesideAVanishingListener, TakesTheAnswerForAnotherUsers) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv for another user's server";
  startOwnServer("vanish", kOtherUser);
  setEnv("FIXTURE_MODE", "die");  // ours ends at once: the start fails either way
  if (GetParam().diagnosticsRefused) {
    startThrough({NO_NETLINK});
  } else {
    start();
  }
  const std::optional<Dialog> dialog = awaitDialog(firstLauncher, patience());
  ASSERT_TRUE(dialog.has_value()) << log();
  dismiss(*dialog);
  ASSERT_TRUE(firstLauncher.ended(5s)) << log();
  EXPECT_EQ(firstLauncher.exitCode(), 1) << firstLauncher.state();
  const std::vector<std::string> got = messages();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(matchFirstLines(got, logged::serverStarted("*", otherUserByUid()))) << log();
  EXPECT_EQ(countStartingWith(got, "already running"), 0) << log();
  EXPECT_FALSE(browserOpened());
}

INSTANTIATE_TEST_SUITE_P(Owners, LauncherBesideAVanishingListener,
                         ::testing::Values(Vanishing{"FromTheDiagnostics", false},
                                           Vanishing{"FromProcWithTheDiagnosticsRefused", true}),
                         ByName());

// Another user's server that answers 200 and then resets the connection (SO_LINGER {1, 0}):
// the reset takes both sides out of the kernel's tables, often before the launcher looks, so
// that no table shows whose the answer was. It is never ours, whichever way the neighbour
// listens (any user may bind to the loopback device), with the diagnostics and without: no
// browser in any of a few runs. The launcher runs as an ordinary user too, since to root a
// closed socket of uid 0 would look like its own.
enum class Listen { plain, onDevice, dualStackOnDevice, closedAroundTheAnswer };
struct Resetting {
  const char* name;
  Listen listen;
  bool diagnosticsRefused;
};

constexpr int kOurUser = 65533;

// The neighbour, forked from the test and running as kOtherUser until it is killed. Only
// system calls after the fork.
[[noreturn]] void resetEveryAnswer(Listen form) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) {
    ::_exit(2);
  }
  const bool v6 = form == Listen::dualStackOnDevice;
  const auto listenAgain = [&] {
    const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int yes = 1, no = 0;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (form == Listen::onDevice || v6) {
      if (::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) ::_exit(3);
    }
    sockaddr_in a4{};
    sockaddr_in6 a6{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(3900);
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(3900);
    a6.sin6_addr = in6addr_any;
    if (v6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    const int bound = v6 ? ::bind(s, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                         : ::bind(s, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
    if (bound != 0 || ::listen(s, 16) != 0) ::_exit(4);
    return s;
  };
  int listener = listenAgain();
  static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (;;) {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    if (form == Listen::closedAroundTheAnswer) ::close(listener);
    char request[4096];
    if (::recv(c, request, sizeof request, 0) > 0) {
      (void)!::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
      const linger reset{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(c);
    if (form == Listen::closedAroundTheAnswer) listener = listenAgain();
  }
}

class LauncherBesideAResettingNeighbour : public InstalledLauncher,
                                          public ::testing::WithParamInterface<Resetting> {};

TEST_P(LauncherBesideAResettingNeighbour, NeverTakesItsAnswerForOurs) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv for two users";
  // What the launcher's user may use of the test's folders.
  for (const fs::path& own : {dataBase(), home()}) {
    fs::create_directories(own);
    ASSERT_EQ(::chown(own.c_str(), kOurUser, kOurUser), 0) << own;
  }
  fs::permissions(root() / "record", fs::perms::all);
  for (const char* standIn : {"xdg-open", "zenity"}) {
    fs::permissions(root() / "bin" / standIn, fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
  }
  setEnv("FIXTURE_MODE", "die");  // ours ends at once: the start fails without a wait
  std::vector<std::string> asOurUser = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOurUser),
                                        "--regid=" + std::to_string(kOurUser), "--clear-groups",
                                        "--"};
  if (GetParam().diagnosticsRefused) asOurUser.push_back(NO_NETLINK);

  const pid_t neighbour = ::fork();
  if (neighbour == 0) resetEveryAnswer(GetParam().listen);
  ASSERT_GT(neighbour, 0);
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaped{neighbour};
  ASSERT_TRUE(waitFor([] { return listening(); }, 5s)) << "the neighbour did not listen";

  constexpr int kRuns = 5;
  for (int run = 0; run < kRuns; ++run) {
    startThrough(asOurUser);
    const std::optional<Dialog> dialog = awaitDialog(firstLauncher, patience());
    ASSERT_TRUE(dialog.has_value()) << "run " << run << ": " << log();
    dismiss(*dialog);
    ASSERT_TRUE(firstLauncher.ended(5s)) << log();
    EXPECT_EQ(firstLauncher.exitCode(), 1) << "run " << run << ": " << firstLauncher.state();
  }
  const std::vector<std::string> got = messages();
  EXPECT_EQ(countStartingWith(got, "already running"), 0) << log();
  EXPECT_EQ(countStartingWith(got, "port 3900 is held by "), kRuns) << log();
  EXPECT_EQ(countStartingWith(got, "start failed: server exited before it was ready"), kRuns)
      << log();
  EXPECT_FALSE(browserOpened()) << browser();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LauncherBesideAResettingNeighbour,
    ::testing::Values(Resetting{"Plain", Listen::plain, false},
                      Resetting{"PlainWithTheDiagnosticsRefused", Listen::plain, true},
                      Resetting{"OnTheDevice", Listen::onDevice, false},
                      Resetting{"OnTheDeviceWithTheDiagnosticsRefused", Listen::onDevice, true},
                      Resetting{"DualStackOnTheDevice", Listen::dualStackOnDevice, false},
                      Resetting{"DualStackOnTheDeviceWithTheDiagnosticsRefused",
                                Listen::dualStackOnDevice, true},
                      Resetting{"ClosedAroundTheAnswer", Listen::closedAroundTheAnswer, false},
                      Resetting{"ClosedAroundTheAnswerWithTheDiagnosticsRefused",
                                Listen::closedAroundTheAnswer, true}),
    ByName());

// Our own server is still ours when the socket diagnostics are refused: read from /proc.
TEST_F(InstalledLauncher, WithTheDiagnosticsRefusedOurOwnServerIsStillOurs) {
  startOwnServer("healthy");
  startThrough({NO_NETLINK});
  ASSERT_TRUE(firstLauncher.ended(5s)) << log();
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_TRUE(matchLines(messages(), logged::handOff())) << log();
  ASSERT_TRUE(browserOpenedWithin(2s));
}

// Another user's program that holds the port without answering 200 is named when our start
// fails for it.
TEST_F(InstalledLauncher, AnotherUsersProgramHoldingThePortIsNamed) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv for another user's server";
  startOwnServer("never", kOtherUser);
  start();
  const std::optional<Dialog> dialog = awaitDialog(firstLauncher, patience());
  ASSERT_TRUE(dialog.has_value()) << log();
  dismiss(*dialog);
  ASSERT_TRUE(firstLauncher.ended(5s)) << log();
  EXPECT_TRUE(matchLines(messages(), logged::failedBeforeReady(endedWith(1), otherUserHolds())))
      << log();
}

// A double click beside another user's server: the first launcher's start fails and shows the
// dialog; the second, which waited and saw the other user's answer, starts nothing once the
// lock is its own. One click, one dialog.
TEST_F(InstalledLauncher, ADoubleClickBesideAnotherUsersServerShowsOneDialog) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv for another user's server";
  startOwnServer("healthy", kOtherUser);
  setEnv("FIXTURE_LISTEN_MS", "1500");  // ours fails a little later, while the second waits
  start();
  ASSERT_TRUE(waitFor([&] { return serverPid().has_value(); }, patience())) << log();
  startSecondLauncher();
  const std::optional<Dialog> dialog = awaitDialog(firstLauncher, patience());
  ASSERT_TRUE(dialog.has_value()) << log();
  ASSERT_TRUE(secondLauncher.ended(patience())) << log();
  EXPECT_EQ(secondLauncher.exitCode(), 0) << secondLauncher.state();
  const std::vector<std::string> got = messages();
  const std::string who = "another user's process (uid " + std::to_string(kOtherUser) + ")";
  EXPECT_EQ(countStartingWith(got, "started pid "), 1) << log();
  EXPECT_EQ(countStartingWith(got, "another launcher of this user is starting the server"), 1)
      << log();
  EXPECT_EQ(countStartingWith(got, logged::refused(who).front()), 1) << log();
  EXPECT_EQ(countStartingWith(got, logged::tookOverBesideAnotherUsersServer(who, true).back()), 1)
      << log();
  EXPECT_EQ(lines(record("dialogs")).size(), 1u) << record("dialogs");
  dismiss(*dialog);
  ASSERT_TRUE(firstLauncher.ended(5s)) << log();
  EXPECT_EQ(firstLauncher.exitCode(), 1) << firstLauncher.state();
  EXPECT_FALSE(browserOpened());
}

// A double click on a menu entry or a taskbar pin, beside another user's server, with the
// second launcher that many milliseconds after the first: whichever comes first, and whether
// the second finds the lock held or a dialog up, the user sees one dialog.
class LauncherDoubleClickedBesideAnotherUsersServer
    : public InstalledLauncher,
      public ::testing::WithParamInterface<milliseconds> {};

TEST_P(LauncherDoubleClickedBesideAnotherUsersServer, ShowsOneDialog) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv for another user's server";
  startOwnServer("healthy", kOtherUser);
  start();
  std::this_thread::sleep_for(GetParam());
  startSecondLauncher();
  // Settled: one launcher shows the dialog, and the other has ended without one.
  const auto settled = [&](const Process& shows, const Process& quiet) {
    return dialogOf(shows).has_value() && quiet.ended();
  };
  ASSERT_TRUE(waitFor(
      [&] {
        return settled(firstLauncher, secondLauncher) || settled(secondLauncher, firstLauncher);
      },
      patience()))
      << log() << "\ndialogs:\n"
      << record("dialogs");
  const bool firstShows = dialogOf(firstLauncher).has_value();
  const Process& shows = firstShows ? firstLauncher : secondLauncher;
  const Process& quiet = firstShows ? secondLauncher : firstLauncher;
  EXPECT_EQ(quiet.exitCode(), 0) << quiet.state() << "\n" << log();
  EXPECT_EQ(lines(record("dialogs")).size(), 1u) << record("dialogs") << "\n" << log();
  const Lines m = messages();
  EXPECT_EQ(countStartingWith(m, "started pid "), 1) << log();
  // The quiet one says why: it found the dialog up at once, or once it had the lock.
  const std::string who = "another user's process (uid " + std::to_string(kOtherUser) + ")";
  EXPECT_EQ(countStartingWith(m, logged::dialogAlreadyUp(who).back()) +
                countStartingWith(m, logged::tookOverBesideAnotherUsersServer(who, true).back()),
            1)
      << log();
  dismiss(*dialogOf(shows));
  ASSERT_TRUE(shows.ended(5s)) << log();
  EXPECT_EQ(shows.exitCode(), 1) << shows.state();
  EXPECT_FALSE(browserOpened());
}

INSTANTIATE_TEST_SUITE_P(Gaps, LauncherDoubleClickedBesideAnotherUsersServer,
                         ::testing::Values(0ms, 50ms, 150ms, 300ms, 1000ms),
                         [](const ::testing::TestParamInfo<milliseconds>& gap) {
                           return std::to_string(gap.param.count()) + "ms";
                         });

// A launcher that waits for a holder which is killed outright (it never failed, so it shows
// nothing), and then finds another user's server on the port: it tells the user itself.
TEST_F(InstalledLauncher, AWaiterWhoseHolderWasKilledBesideAnotherUsersServerShowsTheDialog) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv for another user's server";
  startOwnServer("healthy", kOtherUser);
  setEnv("FIXTURE_LISTEN_MS", "10000");  // ours would fail only long after the kill
  start();
  ASSERT_TRUE(waitFor([&] { return serverPid().has_value(); }, patience())) << log();
  startSecondLauncher();
  ASSERT_TRUE(waitFor(
      [&] {
        return countStartingWith(messages(), "another launcher of this user is starting") == 1;
      },
      patience()))
      << log();
  firstLauncher.kill();
  const std::optional<Dialog> dialog = awaitDialog(secondLauncher, patience());
  ASSERT_TRUE(dialog.has_value()) << log();
  EXPECT_EQ(dialog->text, kCouldNotStartText);
  EXPECT_EQ(lines(record("dialogs")).size(), 1u) << record("dialogs");
  dismiss(*dialog);
  ASSERT_TRUE(secondLauncher.ended(5s)) << log();
  EXPECT_EQ(secondLauncher.exitCode(), 1) << secondLauncher.state();
  // The holder was killed right after its start; the waiter's lines follow its.
  const std::string who = "another user's process (uid " + std::to_string(kOtherUser) + ")";
  EXPECT_TRUE(
      matchLines(messages(), joined({logged::serverStarted("*", who),
                                     logged::tookOverBesideAnotherUsersServer(who, false)})))
      << log();
  EXPECT_FALSE(browserOpened());
}

// Where no lock can be had (no runtime folder of ours, and a file where the data folder would
// be, so no log either: the lines go to standard error), a double click starts two servers,
// and one of them cannot have the port. Its launcher hands off to the other's server: one
// server runs, no dialog, and each click opens the browser once, as with the lock.
TEST_F(InstalledLauncher, ADoubleClickWithoutALockRunsOneServer) {
  const bool runtimeFolder = fs::exists("/run/user/" + std::to_string(::geteuid()));
  if (runtimeFolder && (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)) {
    GTEST_SKIP() << "needs root and unshare to hide /run/user/<uid>";
  }
  fs::path launcher = program();
  if (runtimeFolder) {
    launcher = root() / "without-run-user";
    spit(launcher,
         "#!/bin/sh\nexec /usr/bin/unshare --mount --propagation private /bin/sh -c "
         "'mount -t tmpfs none /run/user && exec \"$0\"' '" +
             program().string() + "'\n");
    fs::permissions(launcher, fs::perms::owner_all);
  }
  makeFolders(dataBase());
  spit(dataFolder(), "");
  setEnv("FIXTURE_MODE", "delay=1500");  // both start before either answers
  start(launcher);
  std::this_thread::sleep_for(100ms);
  startSecondLauncher(launcher);
  const auto out = [&] { return launcherMessages(record("launcher.out")); };
  ASSERT_TRUE(waitFor([&] { return firstLauncher.ended() || secondLauncher.ended(); }, patience()))
      << record("launcher.out");
  const bool firstHandedOff = firstLauncher.ended();
  const Process& handedOff = firstHandedOff ? firstLauncher : secondLauncher;
  const Process& runs = firstHandedOff ? secondLauncher : firstLauncher;
  EXPECT_EQ(handedOff.exitCode(), 0) << handedOff.state() << "\n" << record("launcher.out");
  ASSERT_TRUE(waitFor([&] { return lines(browser()).size() == 2; }, patience()))
      << browser() << "\n"
      << record("launcher.out");
  EXPECT_FALSE(runs.ended());
  EXPECT_FALSE(anyDialog());
  stopServer();
  ASSERT_TRUE(runs.ended(5s)) << record("launcher.out");
  EXPECT_EQ(runs.exitCode(), 0) << runs.state();
  // The two launchers' lines interleave: each one's own, and nothing else.
  const Lines m = out();
  const Lines handedOffLines =
      logged::failedThenHandedOff(endedWith(1), "port 3900 is in use by *");
  EXPECT_EQ(m.size(), handedOffLines.size() + logged::firstStart().size())
      << record("launcher.out");
  EXPECT_EQ(countStartingWith(m, "started pid "), 2) << record("launcher.out");
  EXPECT_EQ(countStartingWith(m, "port 3900 is in use by "), 1) << record("launcher.out");
  EXPECT_EQ(countStartingWith(m, logged::handOff().front()), 1) << record("launcher.out");
  EXPECT_EQ(countStartingWith(m, "start failed"), 0) << record("launcher.out");
}

// Text from outside never splits a line: a newline in the install folder's name, or in the
// name of a program of our own user's that holds the port (one that names itself so, as any
// program may), is written as \x0A, and the log has exactly the lines the run wrote.
struct ControlByteCase {
  const char* name;
  const char* folder;  // the install folder's name
  const char* title;   // the name of our own program on the port; nullptr: none
  // The run's lines; {folder} stands for the install folder's path, escaped, and {pid} for
  // our own program's pid.
  Lines lines;
};

class LauncherWithControlBytesInItsTexts : public InstalledLauncher,
                                           public ::testing::WithParamInterface<ControlByteCase> {};

TEST_P(LauncherWithControlBytesInItsTexts, WritesOneLineForOne) {
  const ControlByteCase& c = GetParam();
  layOut(root() / c.folder);
  if (c.title != nullptr) {
    setEnv("FIXTURE_TITLE", c.title);
    startOwnServer("never");
    unsetEnv("FIXTURE_TITLE");
  } else {
    fs::remove(runtime());
  }
  start();
  const std::optional<Dialog> dialog = awaitDialog(firstLauncher, patience());
  ASSERT_TRUE(dialog.has_value()) << log();
  dismiss(*dialog);
  ASSERT_TRUE(firstLauncher.ended(5s)) << log();
  std::string folder;
  for (const char ch : utf8(install()))
    folder += ch == '\n' ? std::string("\\x0A") : std::string(1, ch);
  Lines wanted = c.lines;
  for (std::string& line : wanted) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{folder}", folder},
                                   {"{pid}", std::to_string(ownServerPid())}}) {
      if (const std::size_t at = line.find(from); at != std::string::npos) {
        line.replace(at, from.size(), to);
      }
    }
  }
  EXPECT_TRUE(matchLines(messages(), wanted)) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LauncherWithControlBytesInItsTexts,
    ::testing::Values(
        ControlByteCase{"InstallFolder",
                        "in\n2026-12-15T08:00:00Z already running; opening browser\nstall", nullptr,
                        logged::failedBeforeTheServer("runtime missing: {folder}/runtime/node")},
        ControlByteCase{
            "ProgramName", "install", "evil\n2026-12-15T08:00:00Z already running",
            logged::failedBeforeReady(endedWith(1),
                                      "port 3900 is in use by evil\\x0A2026-12-15 (pid {pid})")}),
    ByName());

// ---- the server's whole tree, however the run ends

// The process group and session of a process, from its stat line.
std::pair<long, long> groupAndSession(long pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  long parent = 0, group = 0, session = 0;
  char state = 0;
  if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state,
                                                &parent, &group, &session) != 4) {
    return {0, 0};
  }
  return {group, session};
}

enum class End { groupKill, groupQuit, stopRequest, serversOwnEnd, launcherKilled };

struct TreeEnd {
  const char* name;
  const char* grandchild;  // FIXTURE_GRANDCHILD: "1" in the server's group, or "detached"
  End end;
  std::optional<int> status;  // the launcher's exit status, where it lives to give one
  std::optional<Lines> last;  // its last lines, where it lives to write them
};

class LauncherTree : public InstalledLauncher, public ::testing::WithParamInterface<TreeEnd> {};

// After the run, nothing of the server's is left: not the server, not the child it started
// (in its group or in a session of its own), whether the run ended by a stop, by the server's
// own end, or with the launcher killed outright, alone or with its whole process group (Ctrl+\,
// timeout -s KILL). The keeper that reaps the tree is in neither the launcher's group nor its
// session.
TEST_P(LauncherTree, LeavesNothingOfTheServer) {
  const TreeEnd& t = GetParam();
  setEnv("FIXTURE_GRANDCHILD", t.grandchild);
  // A group of its own, as a terminal gives each job, so that a group signal reaches only it.
  startThrough({"/usr/bin/setsid"});
  ASSERT_TRUE(browserOpenedWithin(patience())) << log();
  const Process running = server();
  const Process child = grandchild();
  ASSERT_TRUE(running.valid() && child.valid()) << log();
  const auto [launcherGroup, launcherSession] = groupAndSession(firstLauncher.pid());
  ASSERT_EQ(launcherGroup, firstLauncher.pid());
  for (const auto& [pid, state] : childrenOf(firstLauncher.pid())) {
    const auto [group, session] = groupAndSession(pid);
    EXPECT_NE(group, launcherGroup) << pid;
    EXPECT_NE(session, launcherSession) << pid;
  }

  switch (t.end) {
    case End::groupKill:
      ::kill(-static_cast<pid_t>(launcherGroup), SIGKILL);
      break;
    case End::groupQuit:
      ::kill(-static_cast<pid_t>(launcherGroup), SIGQUIT);
      break;
    case End::stopRequest:
      send(firstLauncher, Request::termination);
      break;
    case End::serversOwnEnd:
      stopServer();
      break;
    case End::launcherKilled:
      firstLauncher.kill();
      break;
  }
  ASSERT_TRUE(firstLauncher.ended(3s));
  EXPECT_TRUE(running.ended(2s)) << "the server outlived the run";
  EXPECT_TRUE(child.ended(2s)) << "the server's child outlived the run";
  EXPECT_TRUE(waitFor([] { return !listening(); }, 2s));
  if (t.status) {
    EXPECT_EQ(firstLauncher.exitCode(), *t.status) << firstLauncher.state();
  }
  if (t.last) {
    EXPECT_TRUE(matchLastLines(messages(), *t.last)) << log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LauncherTree,
    ::testing::Values(TreeEnd{"GroupKilled", "1", End::groupKill, std::nullopt, std::nullopt},
                      TreeEnd{"GroupQuit", "1", End::groupQuit, std::nullopt, std::nullopt},
                      TreeEnd{"DetachedChildAfterAStop", "detached", End::stopRequest, 0,
                              logged::serverStopped(Request::termination)},
                      TreeEnd{"DetachedChildAfterTheServersOwnEnd", "detached", End::serversOwnEnd,
                              0, logged::serverEnded()},
                      TreeEnd{"DetachedChildWithTheLauncherKilled", "detached", End::launcherKilled,
                              std::nullopt, std::nullopt}),
    ByName());

// ---- the keeper itself lost, stopped or held up

// The parent of a process, from its stat line; 0 when it cannot be read.
long parentOf(long pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 4 >= stat.size()
             ? 0
             : std::atol(stat.c_str() + close + 4);
}

// The three kinds of children that the server starts with FIXTURE_GRANDCHILD=tree: in its
// group ignoring SIGTERM, double-forked into a session of its own, and holding the log.
std::vector<Process> treeOf(const InstalledLauncher& l) {
  std::vector<Process> tree;
  for (const std::string& pid : jsonStrings(l.view(), "tree")) {
    tree.push_back(Process::watch(std::atol(pid.c_str())));
  }
  return tree;
}

enum class KeeperFate { killedBeforeReady, killedAfterReady, killedDuringTheStop, stoppedAtAStop };

struct KeeperCase {
  const char* name;
  KeeperFate fate;
};

class LauncherWhoseKeeperFails : public InstalledLauncher,
                                 public ::testing::WithParamInterface<KeeperCase> {};

// The keeper killed outright (the OOM killer, kill -9) or stopped: the launcher takes its
// place. Nothing of the tree is left, the loss has its line, and the server's own dying socket
// is never named as what holds the port. A stopped keeper holds a stop up only for its grace
// (3 s): the server itself goes at once.
TEST_P(LauncherWhoseKeeperFails, TakesItsPlaceAndLeavesNothing) {
  const KeeperFate fate = GetParam().fate;
  const bool beforeReady = fate == KeeperFate::killedBeforeReady;
  setEnv("FIXTURE_GRANDCHILD", "tree");
  if (beforeReady) setEnv("FIXTURE_MODE", "never");
  start();
  if (beforeReady) {
    ASSERT_TRUE(
        waitFor([&] { return listening() && !jsonStrings(view(), "tree").empty(); }, patience()))
        << log();
  } else {
    ASSERT_TRUE(browserOpenedWithin(patience())) << log();
  }
  const Process running = server();
  ASSERT_TRUE(running.valid()) << log();
  const std::vector<Process> tree = treeOf(*this);
  ASSERT_EQ(tree.size(), 3u) << view();
  const long keeper = parentOf(running.pid());
  ASSERT_GT(keeper, 1);
  ASSERT_EQ(parentOf(keeper), firstLauncher.pid());

  const auto sent = std::chrono::steady_clock::now();
  switch (fate) {
    case KeeperFate::killedBeforeReady:
    case KeeperFate::killedAfterReady:
      ::kill(pid_t(keeper), SIGKILL);
      break;
    case KeeperFate::killedDuringTheStop:
    case KeeperFate::stoppedAtAStop:
      ::kill(pid_t(keeper), SIGSTOP);
      send(firstLauncher, Request::termination);
      EXPECT_TRUE(running.ended(1s)) << "a stopped keeper kept the server running";
      if (fate == KeeperFate::killedDuringTheStop) ::kill(pid_t(keeper), SIGKILL);
      break;
  }
  EXPECT_TRUE(running.ended(2s)) << "the server outlived its keeper";
  for (const Process& child : tree) {
    EXPECT_TRUE(child.ended(4s)) << "the server's child " << child.pid() << " was left";
  }
  EXPECT_TRUE(waitFor([] { return !listening(); }, 2s));
  if (beforeReady) {
    const std::optional<Dialog> dialog = awaitDialog(firstLauncher, 5s);
    ASSERT_TRUE(dialog.has_value()) << log();
    EXPECT_EQ(dialog->text, kCouldNotStartText);
    dismiss(*dialog);
  }
  ASSERT_TRUE(firstLauncher.ended(5s)) << log();
  if (fate == KeeperFate::stoppedAtAStop) {
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 4500ms);
  }
  EXPECT_EQ(firstLauncher.exitCode(), beforeReady ? 1 : 0) << firstLauncher.state();
  const bool stopped = !beforeReady && fate != KeeperFate::killedAfterReady;
  // Before ready: no holder line, so our own dying server is not named as the port's holder.
  const Lines ended = logged::serverEndedWithoutItsKeeper(
      stopped ? std::optional<Request>(Request::termination) : std::nullopt);
  EXPECT_TRUE(matchLines(messages(),
                         beforeReady ? joined({logged::serverStarted(),
                                               ended,
                                               {"start failed: server exited before it was ready"}})
                                     : joined({logged::serverStarted(), ended})))
      << log();
}

INSTANTIATE_TEST_SUITE_P(
    Keepers, LauncherWhoseKeeperFails,
    ::testing::Values(KeeperCase{"KilledBeforeReady", KeeperFate::killedBeforeReady},
                      KeeperCase{"KilledAfterReady", KeeperFate::killedAfterReady},
                      KeeperCase{"KilledDuringTheStop", KeeperFate::killedDuringTheStop},
                      KeeperCase{"StoppedAtAStop", KeeperFate::stoppedAtAStop}),
    ByName());

// A child that the launcher's user may not signal (a setuid-root program, as sudo is) neither
// holds the run up nor goes unnamed: after the server's end the keeper tries for a bounded
// while, then tells how the server ended, and the launcher names the child.
#if defined(SETUID_CHILD)
TEST_F(InstalledLauncher, AChildThatCannotBeEndedIsNamedAndTheRunEnds) {
  constexpr uid_t kUser = 65534;
  if (!canActAsAnotherUser()) {
    GTEST_SKIP() << "needs root (for a setuid-root child) and setpriv (for an ordinary user)";
  }
  const fs::path setuid = root() / "setuid_child";
  copyFile(SETUID_CHILD, setuid);
  ASSERT_EQ(::chown(setuid.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(setuid.c_str(), 04755), 0);
  // The run as the ordinary user: its data folder its own, the test's folders open to it.
  const fs::path base = root() / "user-data";
  makeFolders(base);
  ASSERT_EQ(::chown(base.c_str(), kUser, kUser), 0);
  useDataBase(base);
  for (fs::path p = root(); p != p.root_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  fs::permissions(root() / "record", fs::perms::all);
  fs::permissions(root() / "bin" / "xdg-open", fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  setEnv("FIXTURE_SETUID_CHILD", setuid.string());
  const fs::path asUser = root() / "as-user";
  spit(asUser, "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- '" +
                   program().string() + "'\n");
  fs::permissions(asUser, fs::perms::owner_all);
  start(asUser);
  ASSERT_TRUE(browserOpenedWithin(patience())) << record("launcher.out") << log();
  const std::optional<std::string> pid = jsonString(view(), "setuid");
  ASSERT_TRUE(pid.has_value()) << view();
  const Process child = Process::watch(std::atol(pid->c_str()));
  // Root once it has run: where the file system ignores the set-user-id bit, it is not.
  const bool becameRoot = waitFor(
      [&] {
        return slurp("/proc/" + *pid + "/status").find("\nUid:\t0\t0\t0\t0\n") != std::string::npos;
      },
      2s);
  if (!becameRoot) {
    child.kill();
    stopServer();
    GTEST_SKIP() << "the file system of " << setuid << " does not honour setuid";
  }
  const passwd* rootEntry = ::getpwuid(0);
  const std::string rootName = rootEntry != nullptr ? rootEntry->pw_name : "uid 0";
  const auto sent = std::chrono::steady_clock::now();
  stopServer();
  const bool ended = firstLauncher.ended(5s);
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_FALSE(child.ended()) << "the setuid child ended after all";
  child.kill();
  ASSERT_TRUE(ended) << "the launcher waited for what it cannot end; " << log();
  EXPECT_GE(took, 1s);  // the keeper tried first
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_TRUE(matchLines(
      messages(), joined({logged::serverStarted(),
                          logged::leftRunning("pid " + *pid + " (setuid_child, " + rootName + ")"),
                          logged::serverEnded()})))
      << log();
}
#endif

// A full file system (a small tmpfs over the data folder, in a mount namespace of the run's
// own) loses no launcher line: what the log cannot take goes to standard error, whole.
TEST_F(InstalledLauncher, AFullFileSystemLosesNoLine) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare for a file system of the run's own";
  }
  makeFolders(dataFolder());
  setEnv("FIXTURE_MODE", "flood=1500");
  startThrough({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                "mount -t tmpfs -o size=64k none '" + dataFolder().string() + "' && exec \"$0\""});
  ASSERT_TRUE(browserOpenedWithin(patience())) << record("launcher.out");
  stopServer();
  ASSERT_TRUE(firstLauncher.ended(5s)) << record("launcher.out");
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  // The log is gone with the namespace; standard error has what the full log did not take.
  const std::vector<std::string> got = launcherMessages(record("launcher.out"));
  ASSERT_GE(got.size(), 2u) << record("launcher.out");
  EXPECT_EQ(got[got.size() - 2], "server exited") << record("launcher.out");
  EXPECT_EQ(got.back(), endedWith(0));
}

// A server that daemonizes (it exits 0 while its detached copy goes on to take the port) has
// ended: its copy goes with it, and the start failed, rather than a dialog that says so beside
// a server that answers.
TEST_F(InstalledLauncher, AServerThatDaemonizesEndsWhole) {
  setEnv("FIXTURE_MODE", "daemon");
  start();
  const std::optional<Dialog> dialog = awaitDialog(firstLauncher, patience());
  ASSERT_TRUE(dialog.has_value()) << log();
  const Process daemon = grandchild();
  ASSERT_TRUE(daemon.valid()) << view();
  EXPECT_TRUE(daemon.ended(1s)) << "the daemon outlived the server";
  EXPECT_FALSE(listening());
  EXPECT_TRUE(matchLines(messages(), logged::failedBeforeReady(endedWith(0)))) << log();
  dismiss(*dialog);
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 1) << firstLauncher.state();
}

// Without a thread for the watcher (here an address space too small for its stack; a process
// limit does the same) a stop request still ends the server, the end is logged, and the
// launcher ends with 0: its waits take the request themselves. The runtime takes back the
// limit, which Node could not start under.
enum class Stage { afterTheBrowserOpened, duringTheReadinessWait };

class LauncherWithoutAWatcherThread : public InstalledLauncher,
                                      public ::testing::WithParamInterface<Stage> {};

TEST_P(LauncherWithoutAWatcherThread, StillEndsTheServerAtAStopRequest) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory needs far more address space than the limit";
#endif
  const bool beforeReady = GetParam() == Stage::duringTheReadinessWait;
  fs::remove(runtime());
  spit(runtime(),
       "#!/bin/sh\nulimit -v unlimited\nexec '" + std::string(NODE_EXECUTABLE) + "' \"$@\"\n");
  fs::permissions(runtime(), fs::perms::owner_all);
  if (beforeReady) setEnv("FIXTURE_MODE", "never");
  startThrough({"/usr/bin/prlimit", "--as=" + std::to_string(6 << 20) + ":unlimited"});
  if (beforeReady) {
    ASSERT_TRUE(waitFor([&] { return listening(); }, patience())) << log();
  } else {
    ASSERT_TRUE(browserOpenedWithin(patience())) << log();
  }
  const Process running = server();
  ASSERT_TRUE(running.valid()) << log();
  send(firstLauncher, Request::termination);
  ASSERT_TRUE(firstLauncher.ended(2s)) << log();
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_TRUE(running.ended());
  const std::vector<std::string> got = messages();
  ASSERT_GE(got.size(), 2u) << log();
  EXPECT_TRUE(matchLastLines(got, logged::serverStopped(Request::termination))) << log();
}

INSTANTIATE_TEST_SUITE_P(Moments, LauncherWithoutAWatcherThread,
                         ::testing::Values(Stage::afterTheBrowserOpened,
                                           Stage::duringTheReadinessWait),
                         [](const ::testing::TestParamInfo<Stage>& m) {
                           return std::string(m.param == Stage::afterTheBrowserOpened
                                                  ? "AfterTheBrowserOpened"
                                                  : "DuringTheReadinessWait");
                         });

// ---- --stop and whose launcher it stops

namespace {

// A record as the launcher writes it (docs/one-launcher-lock.md): pid, start time, boot, then
// the executable.
std::string recordOf(long pid, unsigned long long started, const std::string& executable) {
  std::string boot = slurp("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  return std::to_string(pid) + " " + std::to_string(started) + " " + boot + "\n" + executable +
         "\n";
}
// The process's start time, the 22nd field of its stat line.
unsigned long long startTimeOf(long pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return std::stoull(field);
}
fs::path recordPath(const fs::path& dataFolder, long pid) {
  return dataFolder / ("launcher-" + std::to_string(pid) + ".record");
}

}  // namespace

// Another user's launcher is never stopped: not when its record lies where ours would (the
// same data folder, as from a root shell with that user's environment), nor when a record of
// ours names it exactly, pid, start time, boot and program; that record is stale and goes.
TEST_F(InstalledLauncher, StopLeavesAnotherUsersLauncherAlone) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv for another user's launcher";
  if (fs::exists("/run/user/" + std::to_string(kOtherUser))) {
    GTEST_SKIP() << "uid " << kOtherUser << " has a runtime folder here";
  }
  const fs::path shared = root() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all);
  useDataBase(shared);
  fs::permissions(root() / "record", fs::perms::all);
  fs::permissions(root() / "bin" / "xdg-open", fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  startThrough({"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUser),
                "--regid=" + std::to_string(kOtherUser), "--clear-groups", "--"});
  ASSERT_TRUE(browserOpenedWithin(patience())) << log() << record("launcher.out");
  const fs::path theirs = recordPath(dataFolder(), firstLauncher.pid());
  ASSERT_TRUE(fs::exists(theirs)) << "the other user's launcher left no record";
  const std::string recorded = slurp(theirs);
  EXPECT_EQ(recorded, recordOf(firstLauncher.pid(), startTimeOf(firstLauncher.pid()),
                               fs::canonical(program()).string()));

  for (const bool ourRecord : {false, true}) {
    if (ourRecord) {
      fs::remove(theirs);
      spit(theirs, recorded);  // the same record, now a file of ours
    }
    const Process stopper = startWith({"--stop"});
    ASSERT_TRUE(stopper.ended(patience())) << log();
    EXPECT_EQ(stopper.exitCode(), 0) << stopper.state() << "\n" << stopperOutput();
    EXPECT_EQ(lastMessage(log()), "--stop: no launcher of this user is running") << log();
    EXPECT_FALSE(firstLauncher.ended(300ms)) << "the other user's launcher was stopped";
    EXPECT_TRUE(listening());
    EXPECT_EQ(fs::exists(theirs), !ourRecord) << "a record of theirs went, or a stale one stayed";
  }
  EXPECT_EQ(countStartingWith(messages(), "server exited"), 0) << log();
  send(firstLauncher, Request::termination);
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
}

// A record whose pid another program has now (the launcher was killed outright and the pid came
// round) is stale: nobody is signalled, and it goes. Another program under the recorded pid and
// start time; the recorded program, or the one there now, under another start time.
TEST_F(InstalledLauncher, StopLeavesAProgramThatReusedARecordedPidAlone) {
  startOwnServer("healthy");  // a program of ours that a SIGTERM would end
  const long pid = ownServerPid();
  ASSERT_TRUE(waitFor([] { return listening(); }, patience()));
  makeFolders(dataFolder());
  const std::string launcher = fs::canonical(program()).string();
  const std::string there = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
  const unsigned long long started = startTimeOf(pid);
  for (const std::string& record :
       {recordOf(pid, started, launcher), recordOf(pid, started + 1, launcher),
        recordOf(pid, started + 1, there)}) {
    spit(recordPath(dataFolder(), pid), record);
    const Process stopper = startWith({"--stop"});
    ASSERT_TRUE(stopper.ended(patience())) << log();
    EXPECT_EQ(stopper.exitCode(), 0) << stopper.state() << "\n" << stopperOutput();
    EXPECT_EQ(lastMessage(log()), "--stop: no launcher of this user is running") << log();
    EXPECT_FALSE(fs::exists(recordPath(dataFolder(), pid))) << "the stale record stayed";
    EXPECT_FALSE(waitFor([] { return !listening(); }, 300ms))
        << "the program with the recorded pid was signalled: " << record;
  }
}

// Where no launcher of this user could keep a record (no runtime folder of ours, and a file in
// the data folder's place), --stop cannot look for one: it says so on standard error and in a
// dialog of its own, and exits 1.
TEST_F(InstalledLauncher, StopThatCannotLookSaysSoAndExits1) {
  std::vector<std::string> wrapper;
  if (fs::exists("/run/user/" + std::to_string(::geteuid()))) {
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
      GTEST_SKIP() << "needs root and unshare to hide this user's runtime folder";
    }
    wrapper = {"/usr/bin/unshare",
               "--mount",
               "--propagation",
               "private",
               "/bin/sh",
               "-c",
               "mount -t tmpfs none /run/user && exec \"$0\" \"$@\""};
  }
  makeFolders(dataBase());
  spit(dataFolder(), "");
  const Process stopper = startWith({"--stop"}, wrapper);
  const std::optional<Dialog> dialog = awaitDialog(stopper, patience());
  ASSERT_TRUE(dialog) << stopperOutput();
  EXPECT_EQ(dialog->text, kCouldNotStopText);
  EXPECT_EQ(dialog->caption, "Quenmark");
  dismiss(*dialog);
  ASSERT_TRUE(stopper.ended(patience()));
  EXPECT_EQ(stopper.exitCode(), 1) << stopper.state();
  const std::string out = stopperOutput();
  EXPECT_NE(out.find("quenmark --stop: cannot look for a running launcher: " +
                     dataFolder().string() + ": "),
            std::string::npos)
      << out;
  // Without a log, the log's line goes to standard error too.
  EXPECT_NE(out.find(" --stop failed: cannot look for a running launcher: "), std::string::npos)
      << out;

  // As a setup runs it: said on standard error only, and no dialog holds the run.
  setEnv("QUENMARK_STOP_NO_DIALOG", "1");
  const Process quiet = startWith({"--stop"}, wrapper);
  ASSERT_TRUE(quiet.ended(patience())) << "a dialog held --stop: " << stopperOutput();
  EXPECT_EQ(quiet.exitCode(), 1) << quiet.state();
  const std::string both = stopperOutput();
  EXPECT_GT(both.size(), out.size());
  EXPECT_NE(both.find("quenmark --stop: cannot look", out.size()), std::string::npos) << both;
  EXPECT_FALSE(listening());
}

}  // namespace quenmark::e2e
