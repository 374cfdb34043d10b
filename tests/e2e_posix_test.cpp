// End-to-end runs of the built launcher in temporary install folders. Stand-ins for the
// browser and dialog programs stand first on PATH and record how they were called; the data
// folder is redirected through XDG_DATA_HOME. The environment and PATH are the only seams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "launcher.h"
#include "run_record.h"
#include "temp_dir.h"

namespace quenmark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::launcherMessages;
using testing::lines;
using testing::slurp;
using testing::spit;
using testing::waitFor;

constexpr const char* kBrowserStandIn = R"(#!/bin/sh
printf '%s\n' "$*" >> "$RECORD/browser"
sleep "${BROWSER_SECONDS:-0}"
)";
// Records each argument on its own line and its pid; holds the dialog open while $RECORD/hold
// exists.
constexpr const char* kDialogStandIn = R"(#!/bin/sh
echo $$ >> "$RECORD/dialog-pid"
for a in "$@"; do printf '%s\n' "$a"; done >> "$RECORD/dialog"
echo --- >> "$RECORD/dialog"
while [ -e "$RECORD/hold" ]; do sleep 0.05; done
)";

void makeExecutable(const fs::path& p, const std::string& text) {
  spit(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Running, not merely a zombie waiting for whoever adopted it to reap it.
bool alive(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Children of the process, as "pid state" pairs, found through their parent ids.
std::vector<std::pair<int, char>> childrenOf(pid_t parent) {
  std::vector<std::pair<int, char>> out;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const char state = stat[close + 2];
    if (std::atoi(stat.c_str() + close + 4) == parent) out.emplace_back(std::stoi(name), state);
  }
  return out;
}

bool listening() {
  return platform::connectTcp("127.0.0.1", 3900, Clock::now() + 100ms).valid();
}

// A value from the server's JSON view, read with a small extraction (the fixture writes
// plain strings only).
std::optional<std::string> jsonString(const std::string& json, const std::string& key) {
  const std::string needle = "\"" + key + "\":";
  std::size_t at = json.find(needle);
  if (at == std::string::npos) return std::nullopt;
  at += needle.size();
  if (json.compare(at, 4, "null") == 0) return std::nullopt;
  if (json[at] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = at + 1; i < json.size() && json[i] != '"'; ++i) {
    if (json[i] == '\\' && i + 1 < json.size()) ++i;
    out += json[i];
  }
  return out;
}

struct LauncherRun {
  pid_t pid = 0;
  std::optional<int> status;  // the raw wait status once ended

  bool ended(std::chrono::milliseconds limit) {
    if (status) return true;
    return waitFor(
        [&] {
          int s = 0;
          if (::waitpid(pid, &s, WNOHANG) == pid) status = s;
          return status.has_value();
        },
        limit);
  }
  int exitCode() const { return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1; }
};

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(listening())
        << "port 3900 is in use by something else; the end-to-end tests need it free";
    install = root / "Install dir ü";
    fs::create_directories(install / "runtime");
    fs::create_directories(install / "app" / "src");
    fs::create_directories(root / "bin");
    fs::create_directories(root / "record");
    fs::create_directories(root / "home");
    fs::create_directories(root / "work");
    fs::copy_file(QUENMARK_BINARY, install / "quenmark");
    fs::create_symlink(NODE_EXECUTABLE, install / "runtime" / "node");
    fs::copy_file(FIXTURE_SERVER, install / "app" / "src" / "velthorn-server.mjs");
    makeExecutable(root / "bin" / "xdg-open", kBrowserStandIn);
    makeExecutable(root / "bin" / "zenity", kDialogStandIn);
    env = {
        {"PATH", (root / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
        {"HOME", (root / "home").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"DISPLAY", ":quenmark-test"},
        {"RECORD", (root / "record").string()},
        {"FIXTURE_VIEW", (root / "record" / "view.json").string()},
        {"LANG", "C.UTF-8"},
    };
    // A sanitizer build of the launcher runs with the suite's sanitizer settings.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
  }

  void TearDown() override {
    // Whatever a failed test left behind must not hold port 3900 for the next one.
    for (LauncherRun* run : {&launcher, &other}) {
      if (run->pid > 0 && !run->ended(0ms)) {
        ::kill(run->pid, SIGKILL);
        run->ended(2s);
      }
    }
    if (const std::optional<int> pid = serverPid(); pid && alive(*pid)) ::kill(*pid, SIGKILL);
    for (pid_t p : helpers) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    waitFor([] { return !listening(); }, 3s);
  }

  pid_t spawn(const std::vector<std::string>& argv, const fs::path& output,
              const fs::path& workingDir = {}) {
    std::vector<std::string> entries = rawEnv;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : entries) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&files, workingDir.c_str());
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0].c_str(), &files, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    EXPECT_EQ(error, 0) << argv[0];
    return pid;
  }

  // Starts the launcher in a working folder of its own.
  void start(const fs::path& exe = {}) { start(launcher, exe); }
  // A second launcher beside the first.
  void startOther() { start(other, {}); }
  void start(LauncherRun& run, const fs::path& exe) {
    run.pid = spawn({(exe.empty() ? install / "quenmark" : exe).string()},
                    root / "record" / "launcher.out", root / "work");
    run.status.reset();
  }

  // The runtime as a wrapper that records what the server is started with.
  void recordRuntimeView() {
    fs::remove(install / "runtime" / "node");
    fs::copy_file(RUNTIME_WRAPPER, install / "runtime" / "node");
  }
  std::vector<std::string> runtimeEnv() const {
    std::vector<std::string> out;
    std::string text = record("runtime-env");
    for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos;
         start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }

  // Runs the fixture server directly, as an already-running instance; with a uid, as that
  // user (another one signed in to the same machine).
  void startOwnServer(const std::string& mode, std::optional<int> uid = std::nullopt) {
    env["FIXTURE_MODE"] = mode;
    env["PORT"] = "3900";
    std::vector<std::string> argv{NODE_EXECUTABLE, FIXTURE_SERVER};
    if (uid) {
      const std::string id = std::to_string(*uid);
      argv.insert(argv.begin(),
                  {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
    // Its view would be the launcher's server's, and another user could not write it anyway.
    const std::string view = env["FIXTURE_VIEW"];
    env.erase("FIXTURE_VIEW");
    helpers.push_back(spawn(argv, root / "record" / "own.out"));
    env["FIXTURE_VIEW"] = view;
    env.erase("PORT");
    env.erase("FIXTURE_MODE");
    ASSERT_TRUE(waitFor(listening, 10s)) << "the fixture server did not come up";
  }

  fs::path dataFolder(const char* name = "Quenmark") const { return root / "data" / name; }
  std::string log(const char* name = "Quenmark") const {
    return slurp(dataFolder(name) / "launcher.log");
  }
  std::string record(const char* name) const { return slurp(root / "record" / name); }
  std::string view() const { return record("view.json"); }
  bool exists(const char* name) const { return fs::exists(root / "record" / name); }
  // A record that a stand-in has finished writing (each ends its record with a line feed).
  bool recorded(const char* name) const {
    const std::string text = record(name);
    return !text.empty() && text.back() == '\n';
  }

  std::optional<int> serverPid(const char* folder = "Quenmark") const {
    for (const std::string& m : launcherMessages(log(folder))) {
      if (m.rfind("started pid ", 0) == 0) return std::stoi(m.substr(12));
    }
    return std::nullopt;
  }
  long count(const std::vector<std::string>& messages, const std::string& prefix) const {
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  }
  // Lines of a record, once each stand-in run has finished its own.
  std::vector<std::string> recordLines(const char* name) const { return lines(record(name)); }

  void stopServer() { probe("http://127.0.0.1:3900/exit", 800ms); }

  const testing::TempDir root{"e2e"};
  fs::path install;
  std::map<std::string, std::string> env;
  std::vector<std::string> rawEnv;  // entries put ahead of env, exactly as written
  LauncherRun launcher;
  LauncherRun other;
  std::vector<pid_t> helpers;
};

TEST_F(Launcher, FirstStartHandsTheServerEverythingAndOpensTheBrowserOnceHealthy) {
  env["FIXTURE_MODE"] = "delay=1200";
  env["PORT"] = "1";
  env["VELTHORN_PACKAGED"] = "0";
  recordRuntimeView();
  // Started through a link in another folder: the install folder is the link's target's.
  fs::create_directories(root / "elsewhere");
  fs::create_symlink(install / "quenmark", root / "elsewhere" / "quenmark");
  // A descriptor the launcher inherits without close-on-exec, which the server must not get.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(leaked, 2);
  const auto begun = std::chrono::steady_clock::now();
  start(root / "elsewhere" / "quenmark");
  ::close(leaked);

  ASSERT_TRUE(waitFor([&] { return recorded("browser"); }, 8s)) << log();
  const auto opened = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(opened, 1200ms);
  EXPECT_LT(opened, 1200ms + kPollPause + kProbeLimit + 700ms);
  EXPECT_EQ(record("browser"), "http://127.0.0.1:3900\n");

  const std::string v = view();
  EXPECT_EQ(jsonString(v, "cwd"), (install / "app").string());
  EXPECT_NE(v.find("\"argv\":[\"" + fs::canonical(NODE_EXECUTABLE).string() + "\",\"" +
                   (install / "app" / "src" / "velthorn-server.mjs").string() + "\"]"),
            std::string::npos)
      << v;
  EXPECT_EQ(jsonString(v, "VELTHORN_DATA_DIR"), dataFolder().string());
  EXPECT_EQ(jsonString(v, "PORT"), "3900");
  EXPECT_EQ(jsonString(v, "VELTHORN_PACKAGED"), "1");
  EXPECT_EQ(jsonString(v, "RECORD"), env["RECORD"]);  // the rest is inherited
  EXPECT_EQ(jsonString(v, "stdin"), "/dev/null");
  EXPECT_EQ(jsonString(v, "stdout"), (dataFolder() / "launcher.log").string());
  EXPECT_EQ(jsonString(v, "stderr"), (dataFolder() / "launcher.log").string());
  // Node resets its signal mask itself; the wrapper saw what the launcher handed over.
  EXPECT_EQ(record("runtime-signals"), "SigBlk:\t0000000000000000\n");
  // Nothing but the three standard handles.
  const std::string logPath = (dataFolder() / "launcher.log").string();
  EXPECT_EQ(record("runtime-fds"), "0 /dev/null\n1 " + logPath + "\n2 " + logPath + "\n");

  // The browser program was not left behind as a zombie: the children are the server and the
  // launcher's own watchdog, both running.
  std::this_thread::sleep_for(200ms);
  const auto children = childrenOf(launcher.pid);
  ASSERT_EQ(children.size(), 2u);
  for (const auto& [pid, state] : children) {
    EXPECT_EQ(state, 'S') << pid;
    if (pid != *serverPid()) {
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), install / "quenmark");
    }
  }

  // The launcher stays as long as the server does.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(launcher.ended(0ms));
  stopServer();
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 0);

  const std::string text = log();
  EXPECT_EQ(launcherMessages(text).front().rfind("started pid ", 0), 0u) << text;
  EXPECT_EQ(launcherMessages(text).back(), "server exited");
  EXPECT_EQ(std::to_string(*serverPid()), v.substr(7, v.find(',') - 7));
  EXPECT_NE(text.find("fixture stdout pid"), std::string::npos) << text;
  EXPECT_NE(text.find("fixture stderr pid"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_FALSE(exists("dialog"));
  EXPECT_EQ(fs::status(dataFolder()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Launcher, AlreadyRunningOnlyOpensTheBrowser) {
  startOwnServer("healthy");
  fs::remove(install / "runtime" / "node");  // never looked for on this path
  env["BROWSER_SECONDS"] = "5";              // a browser program that takes its time
  const auto begun = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(launcher.ended(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s) << "waited for the browser program";
  EXPECT_EQ(launcher.exitCode(), 0);
  EXPECT_EQ(launcherMessages(log()), std::vector<std::string>{"already running; opening browser"});
  EXPECT_EQ(lines(log()).size(), 1u);
  ASSERT_TRUE(waitFor([&] { return recorded("browser"); }, 2s));
  EXPECT_EQ(record("browser"), "http://127.0.0.1:3900\n");
  EXPECT_FALSE(exists("dialog"));
}

TEST_F(Launcher, AStatusOtherThan200IsNotRunning) {
  startOwnServer("delay=600000");  // answers 503
  fs::remove(install / "runtime" / "node");
  start();
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcherMessages(log()).front(),
            "runtime missing: " + (install / "runtime" / "node").string());
}

// Port 3900 is one for the whole machine. A server of another user that answers healthy is
// never taken for ours: no browser on it; our own start then fails (the port is taken) with
// the reason in the log.
constexpr int kOtherUser = 65534;

bool canActAsAnotherUser() {
  return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
}

TEST_F(Launcher, AnotherUsersServerIsNotOurs) {
  if (!canActAsAnotherUser())
    GTEST_SKIP() << "needs root and setpriv to run a server as another user";
  startOwnServer("healthy", kOtherUser);
  start();
  ASSERT_TRUE(launcher.ended(15s)) << log();
  EXPECT_EQ(launcher.exitCode(), 1);
  const std::vector<std::string> messages = launcherMessages(log());
  ASSERT_EQ(messages.size(), 4u) << log();
  EXPECT_EQ(messages[0], "port 3900 is held by another user's process (uid " +
                             std::to_string(kOtherUser) + "); starting our own server");
  EXPECT_EQ(messages[1].rfind("started pid ", 0), 0u);
  EXPECT_EQ(messages[2], "server exited");
  EXPECT_EQ(messages[3], "start failed: server exited before it was ready");
  EXPECT_NE(record("dialog").find("--text=Quenmark could not start."), std::string::npos);
  EXPECT_FALSE(exists("browser"));
}

// Nor while ours is still coming up: another user's server that takes the port during our
// readiness wait answers 200, and still gets no browser.
TEST_F(Launcher, AnotherUsersServerAnsweringDuringTheReadinessWaitGetsNoBrowser) {
  if (!canActAsAnotherUser())
    GTEST_SKIP() << "needs root and setpriv to run a server as another user";
  env["FIXTURE_LISTEN_MS"] = "3000";  // ours takes the port late, and finds it taken
  start();
  ASSERT_TRUE(waitFor([&] { return serverPid().has_value(); }, 8s)) << log();
  env.erase("FIXTURE_LISTEN_MS");
  startOwnServer("healthy", kOtherUser);
  ASSERT_TRUE(launcher.ended(15s)) << log();
  EXPECT_EQ(launcher.exitCode(), 1);
  EXPECT_FALSE(exists("browser"));
  EXPECT_EQ(launcherMessages(log()).back(), "start failed: server exited before it was ready")
      << log();
}

struct Failure {
  const char* name;
  void (*breakInstall)(const fs::path& install);
  std::vector<std::string> messages;  // with {install} for the install folder
  const char* dialog;
};

void PrintTo(const Failure& f, std::ostream* os) {
  *os << f.name;
}

class LauncherFailure : public Launcher, public ::testing::WithParamInterface<Failure> {};

TEST_P(LauncherFailure, LogsThenShowsTheDialogAndExitsOnlyOnceDismissed) {
  const Failure& f = GetParam();
  f.breakInstall(install);
  spit(root / "record" / "hold", "");
  start();
  ASSERT_TRUE(waitFor([&] { return exists("dialog"); }, 8s)) << log();
  // The line is in the log before the dialog shows, and the run waits for the dialog.
  std::vector<std::string> expected;
  for (std::string m : f.messages) {
    const std::size_t at = m.find("{install}");
    if (at != std::string::npos) m.replace(at, 9, install.string());
    expected.push_back(m);
  }
  const std::vector<std::string> got = launcherMessages(log());
  ASSERT_EQ(got.size(), expected.size()) << log();
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string& e = expected[i];
    if (e.back() == '*') {
      EXPECT_EQ(got[i].rfind(e.substr(0, e.size() - 1), 0), 0u) << got[i];
    } else {
      EXPECT_EQ(got[i], e);
    }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(launcher.ended(0ms));
  fs::remove(root / "record" / "hold");
  ASSERT_TRUE(launcher.ended(3s));
  EXPECT_EQ(launcher.exitCode(), 1);
  EXPECT_EQ(record("dialog"),
            std::string("--error\n--no-markup\n--title=Quenmark\n--text=") + f.dialog + "\n---\n");
  EXPECT_FALSE(exists("browser"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherFailure,
    ::testing::Values(
        Failure{"RuntimeMissing",
                [](const fs::path& i) { fs::remove(i / "runtime" / "node"); },
                {"runtime missing: {install}/runtime/node"},
                "Quenmark is missing its runtime files. Please re-download the app."},
        Failure{"RuntimeNotExecutable",
                [](const fs::path& i) {
                  fs::remove(i / "runtime" / "node");
                  spit(i / "runtime" / "node", "not a program");
                },
                {"start failed: {install}/runtime/node: Permission denied"},
                "Quenmark could not start. See launcher.log in the Quenmark data folder."},
        // The text names what could not be started: here the server's working folder.
        Failure{"AppFolderMissing",
                [](const fs::path& i) { fs::remove_all(i / "app"); },
                {"start failed: {install}/app: No such file or directory"},
                "Quenmark could not start. See launcher.log in the Quenmark data folder."},
        Failure{
            "ServerDiesAtOnce",
            [](const fs::path& i) {
              spit(i / "app" / "src" / "velthorn-server.mjs", "process.exit(3);\n");
            },
            {"started pid *", "server exited", "start failed: server exited before it was ready"},
            "Quenmark could not start. See launcher.log in the Quenmark data folder."},
        Failure{
            "ScriptMissing",
            [](const fs::path& i) { fs::remove(i / "app" / "src" / "velthorn-server.mjs"); },
            {"started pid *", "server exited", "start failed: server exited before it was ready"},
            "Quenmark could not start. See launcher.log in the Quenmark data folder."}),
    [](const ::testing::TestParamInfo<Failure>& param) { return param.param.name; });

// A stop request once the browser is open: the server dies at once, the launcher follows.
class LauncherSignal : public Launcher, public ::testing::WithParamInterface<int> {};

TEST_P(LauncherSignal, KillsTheServerAndEndsAfterTheBrowserOpened) {
  start();
  ASSERT_TRUE(waitFor([&] { return recorded("browser"); }, 8s)) << log();
  const int server = *serverPid();
  ::kill(launcher.pid, GetParam());
  ::kill(launcher.pid, SIGINT);  // a second request changes nothing
  ASSERT_TRUE(launcher.ended(2s));
  EXPECT_TRUE(WIFEXITED(*launcher.status)) << "ended by a signal instead of by itself";
  EXPECT_EQ(launcher.exitCode(), 0);
  EXPECT_FALSE(alive(server));
  EXPECT_EQ(launcherMessages(log()).back(), "server exited");
  EXPECT_FALSE(exists("dialog"));
}

INSTANTIATE_TEST_SUITE_P(Requests, LauncherSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(sigabbrev_np(param.param));
                         });

// However the launcher ends, the server and what the server started end with it.
class LauncherEnds : public Launcher, public ::testing::WithParamInterface<int> {};

TEST_P(LauncherEnds, TakesTheServerAndItsChildrenAlong) {
  env["FIXTURE_GRANDCHILD"] = "1";
  start();
  ASSERT_TRUE(waitFor([&] { return recorded("browser"); }, 8s)) << log();
  const int server = *serverPid();
  const std::optional<std::string> grandchildText = jsonString(view(), "grandchild");
  ASSERT_TRUE(grandchildText.has_value()) << view();
  const int grandchild = std::stoi(*grandchildText);
  ASSERT_TRUE(alive(grandchild));
  ::kill(launcher.pid, GetParam());
  ASSERT_TRUE(launcher.ended(2s));
  EXPECT_TRUE(waitFor([&] { return !alive(server) && !alive(grandchild) && !listening(); }, 1s))
      << "server " << alive(server) << ", grandchild " << alive(grandchild) << ", port "
      << listening();
}

INSTANTIATE_TEST_SUITE_P(Ways, LauncherEnds, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(sigabbrev_np(param.param));
                         });

TEST_F(Launcher, AnInterruptDuringTheReadinessWaitEndsTheRunAtOnce) {
  env["FIXTURE_MODE"] = "never";
  start();
  ASSERT_TRUE(waitFor([&] { return serverPid().has_value() && exists("view.json"); }, 8s));
  const int server = *serverPid();
  const auto sent = std::chrono::steady_clock::now();
  ::kill(launcher.pid, SIGINT);
  ASSERT_TRUE(launcher.ended(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms);
  EXPECT_EQ(launcher.exitCode(), 0);
  EXPECT_FALSE(alive(server));
  EXPECT_EQ(launcherMessages(log()).back(), "server exited");
  EXPECT_FALSE(exists("browser"));
  EXPECT_FALSE(exists("dialog"));
}

// A stop request while a failure dialog is up ends the launcher at once, and the dialog with
// it: before any server was started, and after the server ended.
struct DialogStop {
  const char* name;
  void (*breakInstall)(const fs::path& install);
  int signal;
};

void PrintTo(const DialogStop& d, std::ostream* os) {
  *os << d.name;
}

class LauncherDialogStop : public Launcher, public ::testing::WithParamInterface<DialogStop> {};

TEST_P(LauncherDialogStop, EndsTheLauncherAndTheDialogAtOnceWithOne) {
  GetParam().breakInstall(install);
  spit(root / "record" / "hold", "");
  start();
  ASSERT_TRUE(waitFor([&] { return recorded("dialog"); }, 8s)) << log();
  const int dialog = std::stoi(record("dialog-pid"));
  ASSERT_TRUE(alive(dialog));
  const auto sent = std::chrono::steady_clock::now();
  ::kill(launcher.pid, GetParam().signal);
  ASSERT_TRUE(launcher.ended(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  EXPECT_TRUE(WIFEXITED(*launcher.status)) << "ended by the signal instead of by itself";
  EXPECT_EQ(launcher.exitCode(), 1);
  EXPECT_FALSE(alive(dialog)) << "the dialog outlived the launcher";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherDialogStop,
    ::testing::Values(
        DialogStop{"RuntimeMissingTERM",
                   [](const fs::path& i) { fs::remove(i / "runtime" / "node"); }, SIGTERM},
        DialogStop{"ServerEndedTERM",
                   [](const fs::path& i) {
                     spit(i / "app" / "src" / "velthorn-server.mjs", "process.exit(3);\n");
                   },
                   SIGTERM},
        DialogStop{"ServerEndedHUP",
                   [](const fs::path& i) {
                     spit(i / "app" / "src" / "velthorn-server.mjs", "process.exit(3);\n");
                   },
                   SIGHUP}),
    [](const ::testing::TestParamInfo<DialogStop>& param) { return param.param.name; });

// A server still running at the deadline is left alone, and nothing is logged there; when it
// ends without ever having been ready, that is a failed start all the same. Meanwhile the
// readiness wait pauses between probes (about four a second).
TEST_F(Launcher, ANeverReadyServerThatEndsAfterTheDeadlineIsAFailedStart) {
  env["FIXTURE_MODE"] = "never";
  env["FIXTURE_EXIT_MS"] = "21500";
  env["FIXTURE_HEALTH_LOG"] = (root / "record" / "health").string();
  const auto begun = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(waitFor([&] { return serverPid().has_value(); }, 8s));
  std::this_thread::sleep_until(begun + kReadyDeadline + kProbeLimit + 200ms);
  EXPECT_FALSE(launcher.ended(0ms));
  EXPECT_TRUE(alive(*serverPid()));
  EXPECT_EQ(launcherMessages(log()).size(), 1u) << log();
  const std::size_t probes = recordLines("health").size();
  EXPECT_GE(probes, 60u);
  EXPECT_LE(probes, 81u) << "the pause between probes did not hold";

  ASSERT_TRUE(launcher.ended(5s)) << log();
  EXPECT_EQ(launcher.exitCode(), 1);
  const std::vector<std::string> messages = launcherMessages(log());
  EXPECT_EQ(messages, (std::vector<std::string>{"started pid " + std::to_string(*serverPid()),
                                                "server exited",
                                                "start failed: server exited before it was "
                                                "ready"}));
  EXPECT_EQ(record("dialog"),
            "--error\n--no-markup\n--title=Quenmark\n--text=Quenmark could not start. See "
            "launcher.log in the Quenmark data folder.\n---\n");
  EXPECT_EQ(recordLines("health").size(), probes) << "probed after the deadline";
  EXPECT_FALSE(exists("browser"));
}

// The deadline holds: a server ready before it gets the browser, one ready after it does not
// (and is left running, as any server past the deadline).
struct Readiness {
  const char* name;
  std::chrono::milliseconds readyAfter;
  bool browser;
};

void PrintTo(const Readiness& r, std::ostream* os) {
  *os << r.name;
}

class LauncherDeadline : public Launcher, public ::testing::WithParamInterface<Readiness> {};

TEST_P(LauncherDeadline, OpensTheBrowserOnlyWhenReadyBeforeIt) {
  const Readiness& r = GetParam();
  env["FIXTURE_MODE"] = "delay=" + std::to_string(r.readyAfter.count());
  const auto begun = std::chrono::steady_clock::now();
  start();
  if (r.browser) {
    ASSERT_TRUE(waitFor([&] { return recorded("browser"); }, r.readyAfter + 3s)) << log();
    const auto opened = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(opened, r.readyAfter);
    EXPECT_LT(opened, r.readyAfter + kPollPause + kProbeLimit + 700ms);
    stopServer();
  } else {
    std::this_thread::sleep_until(begun + r.readyAfter + 1s);
    EXPECT_FALSE(exists("browser"));
    ASSERT_FALSE(launcher.ended(0ms));
    ::kill(launcher.pid, SIGTERM);
  }
  ASSERT_TRUE(launcher.ended(3s));
  EXPECT_EQ(launcher.exitCode(), 0);
  EXPECT_EQ(launcherMessages(log()).back(), "server exited");
  EXPECT_FALSE(exists("dialog"));
}

INSTANTIATE_TEST_SUITE_P(Timings, LauncherDeadline,
                         ::testing::Values(Readiness{"ReadyAt18s", 18s, true},
                                           Readiness{"ReadyAt22s", 22s, false}),
                         [](const ::testing::TestParamInfo<Readiness>& param) {
                           return param.param.name;
                         });

// A double click: the second launcher starts while the first one's server is still coming
// up. It starts nothing and shows nothing; it opens the browser once that server answers.
class LauncherDoubleStart : public Launcher,
                            public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(LauncherDoubleStart, StartsOneServerAndOpensTheBrowserForBoth) {
  env["FIXTURE_MODE"] = "delay=2000";
  start();
  std::this_thread::sleep_for(GetParam());
  startOther();
  ASSERT_TRUE(other.ended(8s)) << log();
  EXPECT_EQ(other.exitCode(), 0);
  ASSERT_TRUE(waitFor([&] { return recordLines("browser").size() == 2; }, 3s)) << log();
  EXPECT_FALSE(launcher.ended(0ms));
  stopServer();
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 0);
  const std::vector<std::string> messages = launcherMessages(log());
  EXPECT_EQ(count(messages, "started pid "), 1) << log();
  EXPECT_EQ(count(messages, "already running; opening browser"), 1) << log();
  EXPECT_EQ(messages.back(), "server exited");
  EXPECT_FALSE(exists("dialog"));
}

INSTANTIATE_TEST_SUITE_P(Gaps, LauncherDoubleStart, ::testing::Values(100ms, 1000ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& param) {
                           return std::to_string(param.param.count()) + "ms";
                         });

// The launcher that holds the lock reports a failed start; one that waits for it does not.
TEST_F(Launcher, AWaitingLauncherLeavesTheFailureToTheOneStarting) {
  spit(install / "app" / "src" / "velthorn-server.mjs", "process.exit(3);\n");
  spit(root / "record" / "hold", "");
  start();
  ASSERT_TRUE(waitFor([&] { return recorded("dialog"); }, 8s)) << log();
  const auto begun = std::chrono::steady_clock::now();
  startOther();
  ASSERT_TRUE(other.ended(kReadyDeadline + kProbeLimit + 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, kReadyDeadline - 500ms);
  EXPECT_EQ(other.exitCode(), 0);
  EXPECT_EQ(recordLines("dialog-pid").size(), 1u) << "a second dialog";
  EXPECT_EQ(count(launcherMessages(log()), "started pid "), 1) << log();
  EXPECT_FALSE(exists("browser"));
  fs::remove(root / "record" / "hold");
  ASSERT_TRUE(launcher.ended(3s));
  EXPECT_EQ(launcher.exitCode(), 1);
}

// The lock goes with a launcher killed outright: the next start supervises a server of its own.
TEST_F(Launcher, AStartAfterTheSupervisorWasKilledOutrightStartsAServer) {
  env["FIXTURE_MODE"] = "never";
  start();
  ASSERT_TRUE(waitFor([&] { return serverPid().has_value() && listening(); }, 8s)) << log();
  const int first = *serverPid();
  ::kill(launcher.pid, SIGKILL);
  ASSERT_TRUE(launcher.ended(2s));
  ASSERT_TRUE(waitFor([&] { return !alive(first) && !listening(); }, 2s));
  env.erase("FIXTURE_MODE");
  start();
  ASSERT_TRUE(waitFor([&] { return recorded("browser"); }, 8s)) << log();
  EXPECT_EQ(count(launcherMessages(log()), "started pid "), 2) << log();
  stopServer();
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 0);
}

TEST_F(Launcher, TheServerSeesTheRightEnvironmentWhateverTheLauncherGot) {
  recordRuntimeView();
  rawEnv = {"NOEQUALS_ENTRY",
            "port=1",
            "Port=2",
            "PORT=5",
            "VELTHORN_DATA_DIR=/elsewhere",
            "HUGE=" + std::string(100000, 'h')};
  for (int i = 0; i < 3000; ++i)
    rawEnv.push_back("BIG_" + std::to_string(i) + "=" + std::string(100, 'b'));
  start();
  ASSERT_TRUE(waitFor([&] { return recorded("browser"); }, 8s)) << log();
  stopServer();
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 0);

  std::map<std::string, int> seen;
  int big = 0;
  for (const std::string& e : runtimeEnv()) {
    if (e.rfind("BIG_", 0) == 0) {
      big += e.size() == e.find('=') + 101;
    } else {
      ++seen[e.size() > 200 ? e.substr(0, 5) + std::to_string(e.size()) : e];
    }
  }
  EXPECT_EQ(big, 3000);
  EXPECT_EQ(seen["PORT=3900"], 1);
  EXPECT_EQ(seen["PORT=5"], 0);
  EXPECT_EQ(seen["port=1"], 1);  // other names, on POSIX
  EXPECT_EQ(seen["Port=2"], 1);
  EXPECT_EQ(seen["NOEQUALS_ENTRY"], 1);
  EXPECT_EQ(seen["HUGE=100005"], 1);
  EXPECT_EQ(seen["VELTHORN_DATA_DIR=" + dataFolder().string()], 1);
  EXPECT_EQ(seen["VELTHORN_DATA_DIR=/elsewhere"], 0);
  EXPECT_EQ(seen["VELTHORN_PACKAGED=1"], 1);
}

TEST_F(Launcher, TheLogKeepsEveryLineOfAFloodingServer) {
  constexpr int kLines = 20000;
  env["FIXTURE_MODE"] = "flood=" + std::to_string(kLines);
  start();
  ASSERT_TRUE(waitFor([&] { return recorded("browser"); }, 20s)) << launcher.pid;
  stopServer();
  ASSERT_TRUE(launcher.ended(5s));
  std::vector<int> out(kLines), err(kLines);
  int foreign = 0;
  for (const std::string& l : lines(log())) {
    int i = 0;
    char tail[128] = {};
    if (std::sscanf(l.c_str(), "flood out %d %127s", &i, tail) >= 1 && i >= 0 && i < kLines) {
      out[i] += l == "flood out " + std::to_string(i) + " " + std::string(i % 97, 'o');
    } else if (std::sscanf(l.c_str(), "flood err %d %127s", &i, tail) >= 1 && i >= 0 &&
               i < kLines) {
      err[i] += l == "flood err " + std::to_string(i) + " " + std::string(i % 89, 'e');
    } else if (l.rfind("fixture ", 0) != 0 && launcherMessages(l).empty()) {
      ++foreign;  // a torn or merged line
    }
  }
  EXPECT_EQ(std::count(out.begin(), out.end(), 1), kLines);
  EXPECT_EQ(std::count(err.begin(), err.end(), 1), kLines);
  EXPECT_EQ(foreign, 0);
  const std::vector<std::string> messages = launcherMessages(log());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages.front().rfind("started pid ", 0), 0u);
  EXPECT_EQ(messages.back(), "server exited");
}

TEST_F(Launcher, ALogThatCannotBeWrittenDoesNotStopTheRun) {
  fs::create_directories(dataFolder());
  fs::create_symlink("/dev/full", dataFolder() / "launcher.log");
  start();
  ASSERT_TRUE(waitFor([&] { return recorded("browser"); }, 8s));
  stopServer();
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 0);
  EXPECT_FALSE(exists("dialog"));
}

TEST_F(Launcher, ASecondRunAppendsToTheLog) {
  fs::create_directories(dataFolder());
  spit(dataFolder() / "launcher.log", "an earlier line\n");
  for (int round = 0; round < 2; ++round) {
    start();
    ASSERT_TRUE(waitFor([&] { return recorded("browser"); }, 8s)) << log();
    stopServer();
    ASSERT_TRUE(launcher.ended(5s));
    fs::remove(root / "record" / "browser");
  }
  const std::string text = log();
  EXPECT_EQ(text.rfind("an earlier line\n", 0), 0u);
  std::vector<std::string> kinds;
  for (const std::string& m : launcherMessages(text)) kinds.push_back(m.substr(0, 11));
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"started pid", "server exit", "started pid", "server exit"}));
}

struct DataChoice {
  const char* name;
  std::vector<const char*> folders;  // made before the run ("file:" for a plain file)
  const char* xdg;                   // nullptr: unset; relative values are ignored
  const char* chosen;             // relative to the data base, to HOME when "~/", to the launcher's
                                  // working folder when "./"
  const char* home = "absolute";  // nullptr: unset; otherwise a relative value
};

void PrintTo(const DataChoice& c, std::ostream* os) {
  *os << c.name;
}

class LauncherDataFolder : public Launcher, public ::testing::WithParamInterface<DataChoice> {};

TEST_P(LauncherDataFolder, ChoosesAndUsesTheRightFolder) {
  const DataChoice& c = GetParam();
  for (const char* f : c.folders) {
    const std::string name(f);
    if (name.rfind("file:", 0) == 0) {
      fs::create_directories(root / "data");
      spit(root / "data" / name.substr(5), "a plain file");
    } else {
      fs::create_directories(root / "data" / name);
    }
  }
  if (c.xdg == nullptr) {
    env.erase("XDG_DATA_HOME");
  } else if (std::string(c.xdg) != "absolute") {
    env["XDG_DATA_HOME"] = c.xdg;
  }
  if (c.home == nullptr) {
    env.erase("HOME");
  } else if (std::string(c.home) != "absolute") {
    env["HOME"] = c.home;
  }
  const std::string chosenText(c.chosen);
  const fs::path chosen = chosenText.rfind("~/", 0) == 0   ? root / "home" / chosenText.substr(2)
                          : chosenText.rfind("./", 0) == 0 ? root / "work" / chosenText.substr(2)
                                                           : root / "data" / chosenText;
  start();
  ASSERT_TRUE(waitFor([&] { return recorded("browser"); }, 8s)) << launcher.pid;
  EXPECT_EQ(jsonString(view(), "VELTHORN_DATA_DIR"), chosen.string());
  const bool loggable = fs::is_directory(chosen);
  EXPECT_EQ(jsonString(view(), "stdout"),
            loggable ? (chosen / "launcher.log").string() : std::string("/dev/null"));
  stopServer();
  ASSERT_TRUE(launcher.ended(5s));
  EXPECT_EQ(launcher.exitCode(), 0);
  if (loggable) {
    EXPECT_EQ(launcherMessages(slurp(chosen / "launcher.log")).back(), "server exited");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, LauncherDataFolder,
    ::testing::Values(
        DataChoice{"Fresh", {}, "absolute", "Quenmark"},
        DataChoice{"LegacyOnly", {"Velthorn"}, "absolute", "Velthorn"},
        DataChoice{"Both", {"Quenmark", "Velthorn"}, "absolute", "Quenmark"},
        DataChoice{"PlainFileNamedLikeTheFolder", {"file:Quenmark"}, "absolute", "Quenmark"},
        DataChoice{"XdgUnset", {}, nullptr, "~/.local/share/Quenmark"},
        DataChoice{"XdgRelative", {}, "relative/data", "~/.local/share/Quenmark"},
        // The server runs in the app folder: a relative folder would be another
        // one for it. Both get the one under the launcher's working folder.
        DataChoice{"HomeUnset", {}, nullptr, "./.local/share/Quenmark", nullptr},
        DataChoice{"HomeRelative", {}, nullptr, "./rel/.local/share/Quenmark", "rel"}),
    [](const ::testing::TestParamInfo<DataChoice>& param) { return param.param.name; });

}  // namespace
}  // namespace quenmark
