// End-to-end cases that only POSIX has: the descriptors and signal state the server inherits,
// the watchdog, the data folder's mode, a log on a full device, and another user's server on
// the shared port. The rest run on every
// platform (e2e_shared_test.cpp).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_harness.h"

namespace quenmark::e2e {
namespace {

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

TEST_F(Launcher, TheServerGetsTheStandardDescriptorsAndACleanSignalStateAndNothingElse) {
  useRecordingRuntime();
  // A descriptor the launcher inherits without close-on-exec, which the server must not get.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(leaked, 2);
  start();
  ::close(leaked);
  ASSERT_TRUE(browserOpenedWithin(patience()));

  const std::string logPath = (dataFolder() / "launcher.log").string();
  const std::string v = view();
  EXPECT_EQ(jsonString(v, "stdin"), "/dev/null");
  EXPECT_EQ(jsonString(v, "stdout"), logPath);
  EXPECT_EQ(jsonString(v, "stderr"), logPath);
  // Node resets its signal mask itself; the wrapper saw what the launcher handed over.
  EXPECT_EQ(record("runtime-signals"), "SigBlk:\t0000000000000000\n");
  // Nothing but the three standard descriptors.
  EXPECT_EQ(record("runtime-fds"), "0 /dev/null\n1 " + logPath + "\n2 " + logPath + "\n");

  // The browser program was not left behind as a zombie: the children are the server and the
  // launcher's own watchdog, both running.
  std::this_thread::sleep_for(200ms);
  const auto children = childrenOf(launcher.pid());
  ASSERT_EQ(children.size(), 2u);
  for (const auto& [pid, state] : children) {
    EXPECT_EQ(state, 'S') << pid;
    if (pid != serverPid()) {
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), program());
    }
  }
  EXPECT_EQ(fs::status(dataFolder()).permissions() & fs::perms::all, fs::perms::owner_all);

  stopServer();
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 0) << launcher.state();
}

TEST_F(Launcher, ALogThatCannotBeWrittenDoesNotStopTheRun) {
  fs::create_directories(dataFolder());
  fs::create_symlink("/dev/full", dataFolder() / "launcher.log");
  start();
  ASSERT_TRUE(browserOpenedWithin(patience()));
  stopServer();
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 0) << launcher.state();
  EXPECT_FALSE(anyDialog());
}

// A machine with no browser program at all: the run goes on as ever, and the log says what was
// looked for, once.
TEST_F(Launcher, NoBrowserProgramAtAllIsLogged) {
  fs::remove(root() / "bin" / "xdg-open");
  setEnv("PATH", (root() / "bin").string());
  start();
  ASSERT_TRUE(
      waitFor([&] { return log().find("no browser opened") != std::string::npos; }, patience()))
      << log();
  stopServer();
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 0) << launcher.state();
  const std::vector<std::string> got = messages();
  ASSERT_EQ(got.size(), 3u) << log();
  EXPECT_EQ(got[1], "no browser opened: no xdg-open on PATH");
  EXPECT_EQ(got[2], "server exited");
  EXPECT_FALSE(anyDialog());
}

// Without a display (or a dialog program) the message goes to standard error as it is: it
// names the app itself.
TEST_F(Launcher, WithoutADialogTheMessageGoesToStandardError) {
  fs::remove(runtime());
  unsetEnv("DISPLAY");
  start();
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 1) << launcher.state();
  EXPECT_FALSE(anyDialog());
  EXPECT_EQ(record("launcher.out"), std::string(kMissingRuntimeText) + "\n");
}

}  // namespace
// Port 3900 is one for the whole machine. A server of another user that answers healthy is
// never taken for ours: no browser on it; our own start then fails (the port is taken) with
// the reason in the log.
constexpr int kOtherUser = 65534;

bool canActAsAnotherUser() {
  return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
}

TEST_F(Launcher, AnotherUsersServerIsNotOurs) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv for another user's server";
  startOwnServer("healthy", kOtherUser);
  start();
  const std::optional<Dialog> dialog = awaitDialog(launcher, patience());
  ASSERT_TRUE(dialog.has_value()) << log();
  EXPECT_EQ(dialog->text, kCouldNotStartText);
  dismiss(*dialog);
  ASSERT_TRUE(launcher.ended(5s)) << log();
  EXPECT_EQ(launcher.exitCode(), 1) << launcher.state();
  const std::vector<std::string> got = messages();
  ASSERT_EQ(got.size(), 4u) << log();
  EXPECT_EQ(got[0], "port 3900 is held by another user's process (uid " +
                        std::to_string(kOtherUser) + "); starting our own server");
  EXPECT_EQ(got[1].rfind("started pid ", 0), 0u);
  EXPECT_EQ(got[2], "server exited");
  EXPECT_EQ(got[3], "start failed: server exited before it was ready");
  EXPECT_FALSE(browserOpened());
}

// Nor while ours is still coming up: another user's server that takes the port during our
// readiness wait answers 200, and still gets no browser.
TEST_F(Launcher, AnotherUsersServerAnsweringDuringTheReadinessWaitGetsNoBrowser) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv for another user's server";
  setEnv("FIXTURE_LISTEN_MS", "3000");  // ours takes the port late, and finds it taken
  start();
  ASSERT_TRUE(waitFor([&] { return serverPid().has_value(); }, 8s)) << log();
  unsetEnv("FIXTURE_LISTEN_MS");
  startOwnServer("healthy", kOtherUser);
  const std::optional<Dialog> dialog = awaitDialog(launcher, patience());
  ASSERT_TRUE(dialog.has_value()) << log();
  dismiss(*dialog);
  ASSERT_TRUE(launcher.ended(5s)) << log();
  EXPECT_EQ(launcher.exitCode(), 1) << launcher.state();
  EXPECT_FALSE(browserOpened());
  EXPECT_EQ(lastMessage(log()), "start failed: server exited before it was ready") << log();
}

}  // namespace quenmark::e2e
