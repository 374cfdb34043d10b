// The end-to-end cases that every platform runs, written against the harness alone: each table
// once, with what differs between the platforms as data in its rows.
// The recorder first: on Windows its socket headers must come before windows.h.
#include "fake_server.h"
// clang-format off
#include <algorithm>
// clang-format on
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"

namespace quenmark::e2e {
namespace {

using e2e::PrintTo;
using std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// ---- ways to break an install

void removeRuntime(InstalledLauncher& l) {
  fs::remove(l.runtime());
}
void runtimeNotAProgram(InstalledLauncher& l) {
  fs::remove(l.runtime());
  spit(l.runtime(), "not a program\n");
}
void removeApp(InstalledLauncher& l) {
  fs::remove_all(l.app());
}
void removeScript(InstalledLauncher& l) {
  fs::remove(l.script());
}
void serverDies(InstalledLauncher& l) {
  l.setEnv("FIXTURE_MODE", "die");
}
void serverDiesMidLine(InstalledLauncher& l) {
  l.setEnv("FIXTURE_MODE", "die-mid-line");
}
void runtimeCrashes(InstalledLauncher& l) {
  l.useRecordingRuntime();
  l.setEnv("RUNTIME_CRASH", "1");
}

// ---- the first start

struct Folders {
  const char* name;
  Where where;
  const char* install;   // under the test's folder
  const char* dataBase;  // likewise
  // Where Wine may refuse to start the server from there: the lines that the refused start
  // logs before its dialog. When Wine takes the start, the row checks what it checks elsewhere.
  Lines refusedUnderWine = {};
};

class LauncherFirstStart : public InstalledLauncher,
                           public ::testing::WithParamInterface<Folders> {};

TEST_P(LauncherFirstStart, HandsTheServerEverythingAndOpensTheBrowserOnceHealthy) {
  const Lines& refused = GetParam().refusedUnderWine;
  layOut(root() / pathFrom(GetParam().install));
  useDataBase(root() / pathFrom(GetParam().dataBase));
  // Longer than the runtime takes to come up (Wine's takes longest), so that a browser opened
  // after it shows the wait for healthy.
  const milliseconds delay = pick(1200ms, 4000ms);
  setEnv("FIXTURE_MODE", "delay=" + std::to_string(delay.count()));
  // The server's settings inherited, also in other spellings (other names on POSIX): the
  // server must see each once, with the launcher's value.
  setEnv("PORT", "1");
  setEnv("VELTHORN_PACKAGED", "0");
  addEnv("port=1");
  addEnv("velthorn_packaged=0");
  setEnv("QUENMARK_E2E_KEPT", "kept Zoë ✓ 𝄞");
  const auto begun = steady_clock::now();
  start();

  if (!refused.empty() && underWine()) {
    std::optional<Dialog> dialog;
    ASSERT_TRUE(waitFor([&] { return exists("view.json") || (dialog = dialogOf(firstLauncher)); },
                        patience()))
        << "neither a server view nor a dialog; log:\n"
        << log();
    if (dialog) {
      EXPECT_EQ(dialog->text, kCouldNotStartText);
      EXPECT_TRUE(matchLines(messages(), refused)) << log();
      dismiss(*dialog);
      ASSERT_TRUE(firstLauncher.ended(5s));
      EXPECT_EQ(firstLauncher.exitCode(), 1) << firstLauncher.state();
      return;
    }
  }
  ASSERT_TRUE(waitFor([&] { return exists("view.json"); }, patience())) << "no server view; log:\n"
                                                                        << log();
  const std::string v = view();
  // Past MAX_PATH the runtime and its working folder come in their short forms.
  Lines argv = jsonStrings(v, "argv");
  if (!argv.empty()) argv.front() = fullPath(argv.front());
  EXPECT_EQ(argv, (Lines{runtimeSeenByTheServer(), utf8(script())})) << v;
  EXPECT_EQ(fullPath(jsonString(v, "cwd").value_or("")), utf8(app()));
  Lines settings;
  for (const std::string& e : jsonStrings(v, "envEntries")) {
    for (const char* wanted :
         {"PORT", "VELTHORN_DATA_DIR", "VELTHORN_PACKAGED", "QUENMARK_E2E_KEPT"}) {
      if (named(e, wanted)) settings.push_back(e);
    }
  }
  std::sort(settings.begin(), settings.end());
  EXPECT_EQ(settings, (Lines{"PORT=3900", "QUENMARK_E2E_KEPT=kept Zoë ✓ 𝄞",
                             "VELTHORN_DATA_DIR=" + utf8(dataFolder()), "VELTHORN_PACKAGED=1"}))
      << v;
  EXPECT_EQ(jsonString(v, "stdinKind"), "character device");  // the null device

  ASSERT_TRUE(browserOpenedWithin(delay + patience()));
  const auto opened = steady_clock::now() - begun;
  EXPECT_GE(opened, delay) << "opened before healthy";
  EXPECT_LT(opened, delay + kPollPause + kProbeLimit + browserLag());
  EXPECT_EQ(browser(), browserLine());

  // The launcher stays as long as the server does.
  const Process running = server();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(firstLauncher.ended()) << log();
  EXPECT_FALSE(anyDialog());
  stopServer();
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_TRUE(running.ended());

  const std::string t = log();
  const std::string pid = std::to_string(jsonNumber(v, "pid").value_or(-1));
  EXPECT_TRUE(matchLines(launcherMessages(t), logged::firstStart(pid))) << t;
  EXPECT_NE(
      t.find("\nfixture stdout pid " + pid + " mode delay=" + std::to_string(delay.count()) + "\n"),
      std::string::npos)
      << t;
  EXPECT_NE(t.find("\nfixture stderr pid " + pid + "\n"), std::string::npos) << t;
  EXPECT_EQ(t.find('\r'), std::string::npos) << "a CR in the log:\n" << t;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LauncherFirstStart,
    ::testing::ValuesIn(rowsHere<Folders>({
        {"Plain", Where::both, "Quenmark", "Local"},
        {"SpacesAndNonAscii", Where::both, "Quen mark Zoë", "App Data Zoë ✓"},
        // Characters outside the BMP: surrogate pairs in UTF-16.
        {"EmojiUserName", Where::both, "Quenmark 😀 𝄞", "Users 🎉 Zoë"},
        // Past MAX_PATH: file calls take the extended-length form, the program
        // and its working folder their short forms (CreateProcessW refuses a
        // longer working folder whatever the manifest says). Wine 8 finds the
        // runtime there, and takes its start by those short forms on some runs
        // and refuses it on others, as a file not found.
        {"LongerThanMaxPath", Where::windows, kLongFolder, "Local",
         logged::failedBeforeTheServer("start failed: {error 2}")},  // ERROR_FILE_NOT_FOUND
    })),
    ByName());

// ---- started through a link

struct Link {
  const char* name;
  bool folder;  // a link to the install folder, else one to the program
};

class LauncherThroughALink : public InstalledLauncher,
                             public ::testing::WithParamInterface<Link> {};

TEST_P(LauncherThroughALink, FindsTheRuntimeBesideTheTarget) {
  const bool folder = GetParam().folder;
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path made = folder ? elsewhere / "Linked install" : elsewhere / program().filename();
  if (const std::string why = link(made, folder ? install() : program(), folder); !why.empty()) {
    GTEST_SKIP() << why;
  }
  start(folder ? made / program().filename() : made);
  ASSERT_TRUE(waitFor([&] { return exists("view.json"); }, patience())) << "no server view; log:\n"
                                                                        << log();
  EXPECT_EQ(jsonStrings(view(), "argv"), (Lines{runtimeSeenByTheServer(), utf8(script())}));
  EXPECT_EQ(jsonString(view(), "cwd"), utf8(app()));
  ASSERT_TRUE(browserOpenedWithin(patience()));
  stopServer();
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
}

INSTANTIATE_TEST_SUITE_P(Links, LauncherThroughALink,
                         ::testing::Values(Link{"ToTheProgram", false},
                                           Link{"ToTheInstallFolder", true}),
                         ByName());

// ---- what the server inherits, seen from inside it by the runtime stand-in

TEST_F(InstalledLauncher, TheServerGetsTheStandardHandlesAndACleanStartAndNothingElse) {
  useRecordingRuntime();
  // A handle (descriptor) that the launcher inherits from us, which the server must not get.
  leakIntoTheNextLauncher();
  start();
  // The stand-in records before it starts the runtime, which then writes its view.
  ASSERT_TRUE(waitFor([&] { return exists("view.json"); }, patience() + 10s))
      << "no server view; log:\n"
      << log();
  EXPECT_TRUE(launcherHoldsTheLeak());

  // Standard input is the null device; output and error both the log; nothing inherited.
  const std::string logFile = fileIdentity(dataFolder() / "launcher.log");
  EXPECT_EQ(record("runtime-handles"),
            "stdin null\nstdout file " + logFile + "\nstderr file " + logFile + "\n");
  // POSIX: no signal blocked (Node resets its mask itself; the stand-in sees what the launcher
  // handed over). Windows: started hidden, asked to show its window as SW_HIDE and with no
  // console window at all.
  EXPECT_EQ(record("runtime-startup"),
            pick<std::string>("SigBlk:\t0000000000000000\n", "show-window set 0\nconsole none\n"));

  // And the run goes on as usual.
  ASSERT_TRUE(browserOpenedWithin(patience()));
  stopServer();
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_TRUE(matchLastLines(messages(), logged::serverEnded())) << log();
}

// The entries that one multiset has beyond another and lacks, long ones shortened.
std::string difference(Lines got, Lines wanted) {
  std::sort(got.begin(), got.end());
  std::sort(wanted.begin(), wanted.end());
  Lines missing, extra;
  std::set_difference(wanted.begin(), wanted.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), wanted.begin(), wanted.end(),
                      std::back_inserter(extra));
  std::string out;
  const auto show = [&](const char* what, const Lines& list) {
    for (std::size_t i = 0; i < list.size() && i < 20; ++i) {
      const std::string& e = list[i];
      out +=
          std::string(what) + " " +
          (e.size() > 100 ? e.substr(0, 100) + "... (" + std::to_string(e.size()) + " bytes)" : e) +
          "\n";
    }
    if (list.size() > 20) out += std::to_string(list.size() - 20) + " more " + what + "\n";
  };
  show("missing", missing);
  show("extra", extra);
  return out;
}

Lines entriesNamed(const Lines& entries, std::string_view name) {
  Lines out;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(out),
               [&](const std::string& e) { return InstalledLauncher::named(e, name); });
  return out;
}

TEST_F(InstalledLauncher, TheServerSeesTheRightEnvironmentWhateverTheLauncherGot) {
  useRecordingRuntime();
  // An environment at the edges of what the systems allow: thousands of entries, one value
  // near the largest a variable may have (Windows: 32,767 characters; Linux: 128 KiB).
  for (int i = 0; i < 3000; ++i) {
    addEnv("QUENMARK_E2E_MANY_" + std::to_string(i) + "=" +
           std::string(100 + i % 50, static_cast<char>('a' + i % 26)));
  }
  std::string huge;
  for (int i = 0; huge.size() < pick<std::size_t>(100000, 30000); ++i) {
    huge += std::to_string(i) + ",";
  }
  setEnv("QUENMARK_E2E_HUGE", huge);
  addEnv("QUENMARK_E2E_NO_EQUALS");  // entries without '=': passed on as they are
  addEnv("quenmark e2e no equals ✓");
  setEnv("=C:", "C:\\Quen mark Zoë");  // the per-drive current folders that cmd.exe keeps
  setEnv("=D:", "D:\\other");
  setEnv("QUENMARK_E2E_EQUALS", "a=b==c=");
  setEnv("QUENMARK_E2E_EMPTY", "");
  setEnv("QUENMARK_E2E_TEXT", "Zoë ✓ 𝄞 lone \xED\xA0\x80 end");  // a lone surrogate
  // The server's settings inherited in other spellings, and stale.
  for (const char* e : {"port=1", "Port=2", "pOrT=3", "PORT=5", "VELTHORN_DATA_DIR=/elsewhere",
                        "velthorn_data_dir=C:\\elsewhere", "Velthorn_Packaged=0"}) {
    addEnv(e);
  }
  start();
  // The stand-in records before it starts the runtime, which then writes its view.
  ASSERT_TRUE(waitFor([&] { return exists("view.json"); }, patience() + 10s))
      << "no server view; log:\n"
      << log();

  const Lines got = runtimeEnvironment();
  ASSERT_FALSE(got.empty()) << "no environment recorded";
  // The server's settings once each, whatever the spelling of what was inherited.
  EXPECT_EQ(entriesNamed(got, "PORT"), Lines{"PORT=3900"});
  EXPECT_EQ(entriesNamed(got, "VELTHORN_DATA_DIR"),
            Lines{"VELTHORN_DATA_DIR=" + utf8(dataFolder())});
  EXPECT_EQ(entriesNamed(got, "VELTHORN_PACKAGED"), Lines{"VELTHORN_PACKAGED=1"});
  EXPECT_EQ(entriesNamed(got, "=C:"), Lines{"=C:=C:\\Quen mark Zoë"});
  // Everything else inherited exactly once and unchanged, nothing added.
  Lines wanted{"PORT=3900", "VELTHORN_DATA_DIR=" + utf8(dataFolder()), "VELTHORN_PACKAGED=1"};
  for (const std::string& e : launcherEnvironment()) {
    if (!named(e, "PORT") && !named(e, "VELTHORN_DATA_DIR") && !named(e, "VELTHORN_PACKAGED")) {
      wanted.push_back(e);
    }
  }
  EXPECT_EQ(got.size(), wanted.size());
  EXPECT_EQ(difference(got, wanted), "");

  // And the run goes on as usual.
  ASSERT_TRUE(browserOpenedWithin(patience()));
  stopServer();
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_TRUE(matchLastLines(messages(), logged::serverEnded())) << log();
}

// ---- already running

TEST_F(InstalledLauncher, AlreadyRunningOnlyOpensTheBrowser) {
  // Never looked for on this path. (Removed first: Wine refuses to remove a file that a running
  // program was started from, which the runtime is when it is a link.)
  fs::remove(runtime());
  startOwnServer("healthy");
  slowBrowser(5s);  // a browser program that takes its time, longer than it is looked at
  const auto begun = steady_clock::now();
  start();
  ASSERT_TRUE(firstLauncher.ended(kHandOffLook + pick(3s, 6s)));
  EXPECT_LT(steady_clock::now() - begun, kHandOffLook + pick(1s, 4s))
      << "waited for the browser program";
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_TRUE(matchLines(messages(), logged::handOff())) << log();
  EXPECT_EQ(lines(log()).size(), logged::handOff().size()) << log();
  ASSERT_TRUE(browserOpenedWithin(pick(2s, 10s)));
  EXPECT_EQ(browser(), browserLine());
  EXPECT_FALSE(anyDialog());
}

// ---- failed starts: a line in the log, then the dialog, then exit status 1

// What a failed start shows: the launcher's log lines (as InstalledLauncher::matchLines takes
// them), then the dialog's text; no dialog: the launcher shows nothing and waits on.
struct Shown {
  Lines messages;
  const char* dialog;
};

struct Failure {
  const char* name;
  const char* ownServer;  // the mode of a server already on the port, or nullptr
  // What breaks the install; nullptr: nothing does.
  void (*breakInstall)(InstalledLauncher&);
  Shown shown;
  std::optional<Shown> underWine = std::nullopt;  // where Wine shows otherwise
};

class LauncherFailure : public InstalledLauncher, public ::testing::WithParamInterface<Failure> {};

TEST_P(LauncherFailure, LogsThenShowsTheDialogAndExitsWithOneOnlyOnceDismissed) {
  const Failure& f = GetParam();
  const Shown& wanted = f.underWine && underWine() ? *f.underWine : f.shown;
  if (f.breakInstall != nullptr) f.breakInstall(*this);
  if (f.ownServer != nullptr) startOwnServer(f.ownServer);
  start();
  if (wanted.dialog == nullptr) {
    // Nothing shown, nothing ended: the launcher waits on for a server that is still there.
    ASSERT_TRUE(waitFor([&] { return serverPid().has_value(); }, patience())) << log();
    EXPECT_FALSE(awaitDialog(firstLauncher, 5s).has_value());
    EXPECT_FALSE(firstLauncher.ended()) << firstLauncher.state();
    EXPECT_FALSE(server().ended()) << "the server ended";
    EXPECT_TRUE(matchLines(messages(), wanted.messages)) << log();
    return;
  }
  const std::optional<Dialog> dialog = awaitDialog(firstLauncher, patience());
  ASSERT_TRUE(dialog) << "no dialog; log:\n" << log();
  EXPECT_EQ(dialog->caption, "Quenmark");
  EXPECT_EQ(dialog->text, wanted.dialog);
  EXPECT_EQ(dialog->icon, "error");
  EXPECT_EQ(dialog->buttons, Lines{"OK"});
  EXPECT_EQ(dialog->unexpected, Lines{});

  // The line is in the log before the dialog shows.
  EXPECT_TRUE(matchLines(messages(), wanted.messages)) << log();
  // The launcher's own lines end in a bare line feed (what the server prints is its own).
  for (const std::string& l : lines(log())) {
    if (std::regex_search(l, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) {
      EXPECT_EQ(l.find('\r'), std::string::npos) << "a CR in the launcher's line " << l;
    }
  }

  // The run waits for the dialog.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(firstLauncher.ended());
  dismiss(*dialog);
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 1) << firstLauncher.state();
  EXPECT_EQ(browser(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherFailure,
    ::testing::Values(
        Failure{"RuntimeMissing",
                nullptr,
                removeRuntime,
                {logged::failedBeforeTheServer("runtime missing: {runtime}"), kMissingRuntimeText}},
        // A server that answers, but not 200, is not one already running.
        Failure{"RuntimeMissingWhileThePortAnswers503",
                "never",
                removeRuntime,
                {logged::failedBeforeTheServer("runtime missing: {runtime}"), kMissingRuntimeText}},
        Failure{"RuntimeNotAProgram",
                nullptr,
                runtimeNotAProgram,
                {logged::failedBeforeTheServer(
                     pick<std::string>("start failed: {runtime}: Permission denied",
                                       "start failed: {error 193}")),  // ERROR_BAD_EXE_FORMAT
                 kCouldNotStartText}},
        // The text names what could not be started: here the server's working folder.
        Failure{"AppFolderMissing",
                nullptr,
                removeApp,
                {logged::failedBeforeTheServer(
                     pick<std::string>("start failed: {app}: No such file or directory",
                                       "start failed: {error 267}")),  // ERROR_DIRECTORY
                 kCouldNotStartText}},
        Failure{"ServerDiesAtOnce",
                nullptr,
                serverDies,
                {logged::failedBeforeReady(endedWith(3)), kCouldNotStartText}},
        // Its last output has no line feed: the launcher's next line still starts a line.
        Failure{"ServerDiesMidLine",
                nullptr,
                serverDiesMidLine,
                {logged::failedBeforeReady(endedWith(3)), kCouldNotStartText}},
        Failure{"ScriptMissing",
                nullptr,
                removeScript,
                {logged::failedBeforeReady(endedWith(1)), kCouldNotStartText}},
        // A native crash ends the runtime (on Windows instead of holding it on the
        // error-reporting dialog). Wine starts its own debugger on any unhandled exception,
        // whatever the job says, which holds the runtime: the launcher waits on it.
        Failure{
            "RuntimeCrashes",
            nullptr,
            runtimeCrashes,
            {logged::failedBeforeReady(pick<std::string>(
                 "the server was killed by SIGSEGV", "the server ended with status 0xC0000005")),
             kCouldNotStartText},
            Shown{logged::serverStarted(), nullptr}}),
    ByName());

// ---- something of our own user's on the port that is not a healthy server

// The line that names our own fixture server holding the port: its program and pid where the
// system names them.
std::string ownServerHolder(const InstalledLauncher& l) {
  if (underWine()) return "port 3900 is in use by a program that the system does not name";
  // The kernel keeps a program's name to 15 bytes.
  const std::string program =
      pick(fs::path(NODE_EXECUTABLE).filename().string().substr(0, 15), std::string("node.exe"));
  return "port 3900 is in use by " + program + " (pid " + std::to_string(l.ownServerPid()) + ")";
}

struct PortUse {
  const char* name;
  const char* ownServer;  // its mode
  bool handsOff;          // the launcher only opens the browser
};

class LauncherBesideOurOwnProgram : public InstalledLauncher,
                                    public ::testing::WithParamInterface<PortUse> {};

// A redirect is followed only within http://127.0.0.1:3900: one that points anywhere else (here
// another loopback address and port, where a recorder listens) ends the probe unconnected, so
// whoever answers on the port never chooses where our user's launcher connects. A program
// that holds the port without answering 200 is named when our own start fails for it.
TEST_P(LauncherBesideOurOwnProgram, IsNamedWhenItHoldsThePortAndNeverSendsTheProbeElsewhere) {
  const PortUse& u = GetParam();
  testing::FakeServer recorder(
      8080,
      [](const std::string&, testing::FakeServer::Conn& c) { c.send("HTTP/1.1 200 OK\r\n\r\n"); },
      "127.0.0.2");
  ASSERT_TRUE(recorder.ok());
  startOwnServer(u.ownServer);
  start();
  if (u.handsOff) {
    ASSERT_TRUE(firstLauncher.ended(patience())) << log();
    EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
    EXPECT_TRUE(matchLines(messages(), logged::handOff())) << log();
    ASSERT_TRUE(browserOpenedWithin(pick(2s, 10s)));
    EXPECT_EQ(browser(), browserLine());
  } else {
    const std::optional<Dialog> dialog = awaitDialog(firstLauncher, patience());
    ASSERT_TRUE(dialog) << "no dialog; log:\n" << log();
    EXPECT_EQ(dialog->text, kCouldNotStartText);
    dismiss(*dialog);
    ASSERT_TRUE(firstLauncher.ended(5s));
    EXPECT_EQ(firstLauncher.exitCode(), 1) << firstLauncher.state();
    EXPECT_TRUE(
        matchLines(messages(), logged::failedBeforeReady(endedWith(1), ownServerHolder(*this))))
        << log();
    EXPECT_FALSE(browserOpened());
  }
  EXPECT_EQ(recorder.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LauncherBesideOurOwnProgram,
    ::testing::Values(PortUse{"ARedirectToAnotherAddressAndPort",
                              "redirect=http://127.0.0.2:8080/internal/admin?delete=all", false},
                      PortUse{"ARedirectWithinTheOrigin", "redirect=/elsewhere", true},
                      PortUse{"503", "never", false}),
    ByName());

// ---- stop requests

enum class Moment { afterTheBrowserOpened, duringTheReadinessWait };

// The launcher's server and the server's own child, both running at the moment: once the
// browser has opened, or during the readiness wait (a server that is never ready, listening).
struct Started {
  Process server;
  Process child;
};
void startWithAChild(InstalledLauncher& l, Moment moment, Started& out) {
  const bool beforeReady = moment == Moment::duringTheReadinessWait;
  if (beforeReady) l.setEnv("FIXTURE_MODE", "never");
  l.setEnv("FIXTURE_GRANDCHILD", "1");
  l.start();
  if (beforeReady) {
    ASSERT_TRUE(waitFor([&] { return l.serverPid() && l.exists("view.json") && l.listening(); },
                        l.patience()))
        << l.log();
  } else {
    ASSERT_TRUE(l.browserOpenedWithin(l.patience()));
  }
  out.server = l.server();
  ASSERT_TRUE(out.server.valid()) << l.log();
  out.child = l.grandchild();
  ASSERT_TRUE(out.child.valid()) << l.view();
  ASSERT_FALSE(out.child.ended());
}

struct Stop {
  Request request;
  std::optional<Request> again;  // a second request right after, which changes nothing
  Moment moment;
  milliseconds within;  // for the server, and then for the launcher, to end
  std::string name =
      nameOf(request) + (moment == Moment::afterTheBrowserOpened ? "AfterTheBrowserOpened"
                                                                 : "DuringTheReadinessWait");
};

// The rows of the platform's own kinds of request.
template <typename Row>
std::vector<Row> requestsHere(std::vector<Row> rows) {
  std::erase_if(rows, [](const Row& r) { return !offered(r.request); });
  return rows;
}

class LauncherStop : public InstalledLauncher, public ::testing::WithParamInterface<Stop> {};

TEST_P(LauncherStop, KillsTheServerAndItsChildAndEndsWithZero) {
  const Stop& r = GetParam();
  const bool beforeReady = r.moment == Moment::duringTheReadinessWait;
  Started started;
  ASSERT_NO_FATAL_FAILURE(startWithAChild(*this, r.moment, started));
  const Process& running = started.server;
  const Process& child = started.child;
  // Once the browser is open, the launcher's main thread only waits for the server to end.
  // Held still there, it cannot end the launcher, whose end would take everything with it
  // anyway: the request alone must end the server and its child.
  const bool held = !beforeReady && canHoldMainThread();
  if (held) {
    ASSERT_TRUE(holdMainThread(firstLauncher));
  }
  const auto sent = steady_clock::now();
  send(firstLauncher, r.request);
  if (r.again) send(firstLauncher, *r.again);
  ASSERT_TRUE(running.ended(r.within)) << "the server outlived the request";
  EXPECT_TRUE(child.ended(1s)) << "the server's child outlived the request";
  EXPECT_TRUE(waitFor([] { return !listening(); }, 1s)) << "port 3900 still answers";
  if (held) {
    EXPECT_FALSE(firstLauncher.ended());
    releaseMainThread();
  }
  ASSERT_TRUE(firstLauncher.ended(r.within));
  EXPECT_LT(steady_clock::now() - sent, r.within);
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  // Of two signals at once Linux hands over the lower-numbered first, so either may be named.
  const std::vector<std::string> got = messages();
  EXPECT_TRUE(matchLastLines(got, logged::serverStopped(r.request)) ||
              (r.again && matchLastLines(got, logged::serverStopped(*r.again))))
      << log();
  if (beforeReady) {
    EXPECT_EQ(browser(), "");
  }
  EXPECT_FALSE(anyDialog());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LauncherStop,
    ::testing::ValuesIn(requestsHere<Stop>({
        {Request::termination, Request::interrupt, Moment::afterTheBrowserOpened, 2s},
        {Request::interrupt, Request::interrupt, Moment::afterTheBrowserOpened, 2s},
        {Request::hangUp, Request::interrupt, Moment::afterTheBrowserOpened, 2s},
        {Request::interrupt, std::nullopt, Moment::duringTheReadinessWait, 1500ms},
        {Request::close, Request::close, Moment::afterTheBrowserOpened, 3s},
        {Request::close, Request::close, Moment::duringTheReadinessWait, 3s},
        // The log-off waits, bounded, for the end to be logged, which the held main thread
        // cannot do: the request is handled after about 3 s, well before Windows would end
        // the launcher (about 5 s).
        {Request::sessionEnd, std::nullopt, Moment::afterTheBrowserOpened, 4800ms},
        {Request::taskkill, std::nullopt, Moment::afterTheBrowserOpened, 3s},
    })),
    ByName());

// A stop request while a failure dialog is up ends the launcher at once, and the dialog with
// it: before any server was started, and after the server ended before it was ever ready.
struct DialogStop {
  const char* failure;
  void (*breakInstall)(InstalledLauncher&);
  Request request;
  std::optional<Request> again = std::nullopt;
  std::string name = failure + nameOf(request);
};

class LauncherDialogStop : public InstalledLauncher,
                           public ::testing::WithParamInterface<DialogStop> {};

TEST_P(LauncherDialogStop, EndsTheLauncherAndTheDialogAtOnceWithOne) {
  const DialogStop& r = GetParam();
  r.breakInstall(*this);
  start();
  const std::optional<Dialog> dialog = awaitDialog(firstLauncher, patience());
  ASSERT_TRUE(dialog) << "no dialog; log:\n" << log();
  ASSERT_TRUE(shown(*dialog));
  const auto sent = steady_clock::now();
  send(firstLauncher, r.request);
  if (r.again) send(firstLauncher, *r.again);
  ASSERT_TRUE(firstLauncher.ended(3s)) << "the launcher waited for the dialog";
  EXPECT_LT(steady_clock::now() - sent, pick(1000ms, 1500ms));
  EXPECT_EQ(firstLauncher.exitCode(), 1) << firstLauncher.state();
  EXPECT_FALSE(shown(*dialog)) << "the dialog outlived the launcher";
}

INSTANTIATE_TEST_SUITE_P(Requests, LauncherDialogStop,
                         ::testing::ValuesIn(requestsHere<DialogStop>({
                             {"RuntimeMissing", removeRuntime, Request::termination},
                             {"RuntimeMissing", removeRuntime, Request::taskkill},
                             {"RuntimeMissing", removeRuntime, Request::sessionEnd},
                             {"ServerEnded", serverDies, Request::termination},
                             {"ServerEnded", serverDies, Request::hangUp},
                             {"ServerEnded", serverDies, Request::close, Request::close},
                             {"ServerEnded", serverDies, Request::sessionEnd},
                         })),
                         ByName());

// ---- killed outright

struct Kill {
  const char* name;
  Moment moment;
};

class LauncherKilledOutright : public InstalledLauncher,
                               public ::testing::WithParamInterface<Kill> {};

// Nothing of ours runs once the launcher is gone: the server, what it started and the port all
// go with it, and so does the one-launcher lock.
TEST_P(LauncherKilledOutright, TakesTheServerItsChildAndTheLockAlong) {
  Started started;
  ASSERT_NO_FATAL_FAILURE(startWithAChild(*this, GetParam().moment, started));
  const Process& running = started.server;
  const Process& child = started.child;
  const auto killed = steady_clock::now();
  firstLauncher.kill();
  const bool gone =
      waitFor([&] { return running.ended() && child.ended() && !listening(); },
              std::chrono::duration_cast<milliseconds>(killed + 1s - steady_clock::now()));
  EXPECT_TRUE(gone) << "a second after the launcher was killed: server "
                    << (running.ended() ? "gone" : "running") << ", its child "
                    << (child.ended() ? "gone" : "running") << ", port 3900 "
                    << (listening() ? "answering" : "free");

  // The next start supervises a server of its own.
  ASSERT_TRUE(waitFor([] { return !listening(); }, 3s));
  unsetEnv("FIXTURE_MODE");
  forgetBrowser();
  start();
  ASSERT_TRUE(browserOpenedWithin(patience()));
  // The killed run logged nothing after its server's start.
  EXPECT_TRUE(matchLines(messages(), joined({logged::serverStarted(), logged::serverStarted()})))
      << log();
  stopServer();
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
}

INSTANTIATE_TEST_SUITE_P(
    Moments, LauncherKilledOutright,
    ::testing::Values(Kill{"AfterTheBrowserOpened", Moment::afterTheBrowserOpened},
                      Kill{"DuringTheReadinessWait", Moment::duringTheReadinessWait}),
    ByName());

// ---- the readiness deadline

// A server still running at the deadline is left alone, and nothing is logged there; when it
// ends without ever having been ready, that is a failed start all the same. Meanwhile the
// readiness wait pauses between probes (about four a second).
TEST_F(InstalledLauncher, ANeverReadyServerThatEndsAfterTheDeadlineIsAFailedStart) {
  setEnv("FIXTURE_MODE", "never");
  setEnv("FIXTURE_EXIT_MS", "22500");
  setEnv("FIXTURE_HEALTH_LOG", utf8(root() / "record" / "health"));
  const auto begun = steady_clock::now();
  start();
  const Process running = server();
  ASSERT_TRUE(running.valid()) << log();
  std::this_thread::sleep_until(begun + kReadyDeadline + kProbeLimit + 200ms);
  EXPECT_FALSE(firstLauncher.ended());
  EXPECT_FALSE(running.ended());
  const std::string pid = std::to_string(running.pid());
  EXPECT_TRUE(matchLines(messages(), logged::serverStarted(pid))) << log();
  const std::size_t probes = lines(record("health")).size();
  // About four a second, and on after the deadline.
  EXPECT_GE(probes, 63u);
  EXPECT_LE(probes, 85u) << "the pause between probes did not hold";

  const std::optional<Dialog> dialog = awaitDialog(firstLauncher, patience());
  ASSERT_TRUE(dialog) << "no dialog; log:\n" << log();
  EXPECT_EQ(dialog->caption, "Quenmark");
  EXPECT_EQ(dialog->text, kCouldNotStartText);
  EXPECT_EQ(dialog->icon, "error");
  EXPECT_EQ(dialog->unexpected, Lines{});
  EXPECT_TRUE(matchLines(
      messages(), joined({logged::serverStarted(pid), logged::endedBeforeReady(endedWith(4))})))
      << log();
  // Past the deadline probing goes on at the same pace, for a server that answers late.
  EXPECT_GE(lines(record("health")).size(), probes + 2) << "no probes after the deadline";
  EXPECT_EQ(browser(), "");
  dismiss(*dialog);
  ASSERT_TRUE(firstLauncher.ended(3s));
  EXPECT_EQ(firstLauncher.exitCode(), 1) << firstLauncher.state();
}

// The deadline holds: a server ready before it gets the browser, one ready after it does not.
// Both have started: when they later end by themselves, that is a normal end.
struct Readiness {
  const char* name;
  milliseconds readyAfter;
  bool browser;
};

class LauncherDeadline : public InstalledLauncher,
                         public ::testing::WithParamInterface<Readiness> {};

TEST_P(LauncherDeadline, OpensTheBrowserOnlyWhenReadyBeforeIt) {
  const Readiness& r = GetParam();
  setEnv("FIXTURE_MODE", "delay=" + std::to_string(r.readyAfter.count()));
  const auto begun = steady_clock::now();
  start();
  if (r.browser) {
    ASSERT_TRUE(browserOpenedWithin(r.readyAfter + pick(3s, 10s)));
    const auto opened = steady_clock::now() - begun;
    EXPECT_GE(opened, r.readyAfter);
    EXPECT_LT(opened, r.readyAfter + kPollPause + kProbeLimit + browserLag());
  } else {
    const std::string late = "the server answered after the deadline; the browser was not opened";
    ASSERT_TRUE(waitFor([&] { return countStartingWith(messages(), late) == 1; },
                        r.readyAfter + pick(3s, 10s) -
                            std::chrono::duration_cast<milliseconds>(steady_clock::now() - begun)))
        << log();
    EXPECT_GE(steady_clock::now() - begun, r.readyAfter);
    std::this_thread::sleep_for(kPollPause + kProbeLimit);
    EXPECT_EQ(browser(), "");
    ASSERT_FALSE(firstLauncher.ended());
    EXPECT_EQ(countStartingWith(messages(), late), 1) << log();
  }
  stopServer();
  ASSERT_TRUE(firstLauncher.ended(3s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_TRUE(matchLastLines(messages(), logged::serverEnded())) << log();
  EXPECT_FALSE(anyDialog());
}

INSTANTIATE_TEST_SUITE_P(Timings, LauncherDeadline,
                         ::testing::Values(Readiness{"ReadyAt18s", 18s, true},
                                           Readiness{"ReadyAt22s", 22s, false}),
                         ByName());

// ---- two launchers

// A launcher that waits for another one's server is stopped as any launcher is: with 0 and a
// line that says so, and the other one's run goes on.
TEST_F(InstalledLauncher, AWaitingLauncherStopsWithZeroAtAStopRequest) {
  setEnv("FIXTURE_MODE", "delay=4000");
  start();
  ASSERT_TRUE(waitFor([&] { return serverPid().has_value(); }, patience())) << log();
  startSecondLauncher();
  const std::string waiting =
      "another launcher of this user is starting the server; waiting for it";
  ASSERT_TRUE(waitFor([&] { return countStartingWith(messages(), waiting) == 1; }, patience()))
      << log();
  send(secondLauncher, pick(Request::termination, Request::close));
  ASSERT_TRUE(secondLauncher.ended(pick(2s, 5s))) << log();
  EXPECT_EQ(secondLauncher.exitCode(), 0) << secondLauncher.state();
  EXPECT_TRUE(matchLines(messages(), joined({logged::serverStarted(), logged::waitedAndStopped()})))
      << log();
  EXPECT_FALSE(firstLauncher.ended());
  send(firstLauncher, pick(Request::termination, Request::close));
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_EQ(lines(browser()).size(), 0u);
}

// A double click: the second launcher starts while the first one's server is still coming
// up. It starts nothing and shows nothing; it opens the browser once that server answers.
class LauncherDoubleStart : public InstalledLauncher,
                            public ::testing::WithParamInterface<milliseconds> {};

TEST_P(LauncherDoubleStart, StartsOneServerAndOpensTheBrowserForBoth) {
  setEnv("FIXTURE_MODE", "delay=2000");
  start();
  std::this_thread::sleep_for(GetParam());
  startSecondLauncher();
  ASSERT_TRUE(secondLauncher.ended(pick(8s, 20s))) << log();
  EXPECT_EQ(secondLauncher.exitCode(), 0) << secondLauncher.state();
  ASSERT_TRUE(waitFor([&] { return lines(browser()).size() == 2; }, pick(3s, 10s)))
      << browser() << "\nlog:\n"
      << log();
  EXPECT_FALSE(firstLauncher.ended());
  EXPECT_FALSE(anyDialog());
  stopServer();
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  const Lines m = messages();
  EXPECT_EQ(countStartingWith(m, "started pid "), 1) << log();
  EXPECT_EQ(countStartingWith(m, "already running; opening browser"), 1) << log();
  EXPECT_EQ(
      countStartingWith(m, "another launcher of this user is starting the server; waiting for it"),
      1)
      << log();
  EXPECT_TRUE(matchLastLines(m, logged::serverEnded())) << log();
}

INSTANTIATE_TEST_SUITE_P(Gaps, LauncherDoubleStart, ::testing::Values(100ms, 1000ms),
                         [](const ::testing::TestParamInfo<milliseconds>& param) {
                           return std::to_string(param.param.count()) + "ms";
                         });

// A launcher that waits for the lock takes over as soon as the holder stops supervising:
// the holder lets go before its failure dialog, and a holder killed outright loses it then.
// The new supervisor starts a server of its own and opens the browser on it.
enum class HolderGoes { intoItsFailureDialog, killedOutright };
struct Handover {
  const char* name;
  HolderGoes how;
};

class LauncherHandover : public InstalledLauncher,
                         public ::testing::WithParamInterface<Handover> {};

TEST_P(LauncherHandover, TheWaitingLauncherTakesOverAndStartsTheServer) {
  const bool killed = GetParam().how == HolderGoes::killedOutright;
  setEnv("FIXTURE_MODE", killed ? "never" : "die");
  start();
  std::optional<Dialog> dialog;
  if (killed) {
    ASSERT_TRUE(waitFor([&] { return serverPid() && listening(); }, patience())) << log();
  } else {
    dialog = awaitDialog(firstLauncher, patience());
    ASSERT_TRUE(dialog) << "no dialog; log:\n" << log();
  }
  unsetEnv("FIXTURE_MODE");
  startSecondLauncher();
  if (killed) {
    ASSERT_TRUE(waitFor(
        [&] {
          return countStartingWith(messages(),
                                   "another launcher of this user is starting the server") == 1;
        },
        patience()))
        << log();
    std::this_thread::sleep_for(1s);
    firstLauncher.kill();
  }
  const auto handedOver = steady_clock::now();
  ASSERT_TRUE(browserOpenedWithin(patience())) << log();
  EXPECT_LT(steady_clock::now() - handedOver, kReadyDeadline / 2) << "waited for the deadline";
  EXPECT_EQ(browser(), browserLine());
  EXPECT_FALSE(secondLauncher.ended());
  // The holder's run, then the new supervisor's; a waiting launcher says that it took over.
  const Lines started =
      killed ? joined({logged::serverStarted(), logged::tookOver(), logged::serverStarted()})
             : joined({logged::failedBeforeReady(endedWith(3)), logged::serverStarted()});
  EXPECT_TRUE(matchLines(messages(), started)) << log();
  if (dialog) {
    EXPECT_TRUE(shown(*dialog)) << "the holder's dialog went before it was dismissed";
    dismiss(*dialog);
    ASSERT_TRUE(firstLauncher.ended(3s));
    EXPECT_EQ(firstLauncher.exitCode(), 1) << firstLauncher.state();
  }
  stopServer();
  ASSERT_TRUE(secondLauncher.ended(5s)) << log();
  EXPECT_EQ(secondLauncher.exitCode(), 0) << secondLauncher.state();
  EXPECT_TRUE(matchLines(messages(), joined({started, logged::serverEnded()}))) << log();
}

INSTANTIATE_TEST_SUITE_P(Holders, LauncherHandover,
                         ::testing::Values(Handover{"InItsFailureDialog",
                                                    HolderGoes::intoItsFailureDialog},
                                           Handover{"KilledOutright", HolderGoes::killedOutright}),
                         ByName());

// ---- the log

TEST_F(InstalledLauncher, ASecondRunAppendsToTheLog) {
  fs::create_directories(dataFolder());
  spit(dataFolder() / "launcher.log", "an earlier line\n");
  std::string before;
  for (int round = 0; round < 2; ++round) {
    start();
    ASSERT_TRUE(browserOpenedWithin(patience()));
    stopServer();
    ASSERT_TRUE(firstLauncher.ended(5s));
    forgetBrowser();
    const std::string now = log();
    EXPECT_EQ(now.rfind(before, 0), 0u) << "the log was rewritten:\n" << now;
    before = now;
  }
  EXPECT_TRUE(
      matchLines(launcherMessages(before), joined({logged::firstStart(), logged::firstStart()})))
      << before;
  EXPECT_EQ(before.rfind("an earlier line\n", 0), 0u);
}

TEST_F(InstalledLauncher, TheLogKeepsEveryLineOfAFloodingServer) {
  constexpr int kLines = 20000;
  setEnv("FIXTURE_MODE", "flood=" + std::to_string(kLines));
  start();
  ASSERT_TRUE(browserOpenedWithin(pick(20s, 60s)));
  stopServer();
  ASSERT_TRUE(firstLauncher.ended(5s));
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
  EXPECT_TRUE(matchLines(messages(), logged::firstStart()));
}

// ---- the data folder

struct DataChoice {
  const char* name;
  Where where;
  Lines folders;  // made under the base before the run ("file:" for a plain file)
  // Variables set before the run; nullptr unsets one.
  std::vector<std::pair<const char*, const char*>> env;
  // Under the base; under the home folder when "~/...", under the launcher's working folder
  // when "./...".
  const char* chosen;
};

class LauncherDataFolder : public InstalledLauncher,
                           public ::testing::WithParamInterface<DataChoice> {};

TEST_P(LauncherDataFolder, ChoosesAndUsesTheRightFolder) {
  const DataChoice& c = GetParam();
  for (const std::string& f : c.folders) {
    if (f.rfind("file:", 0) == 0) {
      fs::create_directories(dataBase());
      spit(dataBase() / f.substr(5), "a plain file");
    } else {
      fs::create_directories(dataBase() / f);
    }
  }
  for (const auto& [name, value] : c.env) {
    if (value == nullptr) {
      unsetEnv(name);
    } else {
      setEnv(name, value);
    }
  }
  const std::string written(c.chosen);
  const fs::path chosen = written.rfind("~/", 0) == 0 ? home() / pathFrom(written.substr(2))
                          : written.rfind("./", 0) == 0
                              ? workingFolder() / pathFrom(written.substr(2))
                              : dataBase() / pathFrom(written);
  start();
  ASSERT_TRUE(browserOpenedWithin(patience())) << utf8(chosen);
  EXPECT_EQ(jsonString(view(), "VELTHORN_DATA_DIR"), utf8(chosen));
  const bool loggable = fs::is_directory(chosen);
  // Where the system names a handle's target (Linux), the server's output is the log.
  if (const std::optional<std::string> out = jsonString(view(), "stdout")) {
    EXPECT_EQ(*out, loggable ? utf8(chosen / "launcher.log") : std::string("/dev/null"));
  }
  stopServer();
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  if (loggable) {
    EXPECT_TRUE(
        matchLastLines(launcherMessages(slurp(chosen / "launcher.log")), logged::serverEnded()));
  }
  // Nothing is made under the base but the chosen folder.
  for (const char* name : {"Quenmark", "Velthorn"}) {
    const bool made = std::any_of(c.folders.begin(), c.folders.end(), [&](const std::string& f) {
      return f == name || f == std::string("file:") + name;
    });
    EXPECT_EQ(fs::exists(dataBase() / name), made || dataBase() / name == chosen)
        << utf8(dataBase() / name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, LauncherDataFolder,
    ::testing::ValuesIn(rowsHere<DataChoice>({
        {"Fresh", Where::both, {}, {}, "Quenmark"},
        {"LegacyOnly", Where::both, {"Velthorn"}, {}, "Velthorn"},
        {"Both", Where::both, {"Quenmark", "Velthorn"}, {}, "Quenmark"},
        // No log then; the run goes on.
        {"PlainFileNamedLikeTheFolder", Where::both, {"file:Quenmark"}, {}, "Quenmark"},
        {"XdgUnset", Where::posix, {}, {{"XDG_DATA_HOME", nullptr}}, "~/.local/share/Quenmark"},
        {"XdgRelative",
         Where::posix,
         {},
         {{"XDG_DATA_HOME", "relative/data"}},
         "~/.local/share/Quenmark"},
        {"LocalAppDataUnset",
         Where::windows,
         {},
         {{"LOCALAPPDATA", nullptr}},
         "~/AppData/Local/Quenmark"},
        {"LocalAppDataEmpty",
         Where::windows,
         {},
         {{"LOCALAPPDATA", ""}},
         "~/AppData/Local/Quenmark"},
        // The server runs in the app folder: a relative folder would be another one for it.
        // It gets the one under the launcher's working folder. (POSIX takes the home from
        // the password database then: e2e_posix_test.cpp.)
        {"NoProfileAtAll",
         Where::windows,
         {},
         {{"LOCALAPPDATA", nullptr}, {"USERPROFILE", nullptr}},
         "./AppData/Local/Quenmark"},
    })),
    ByName());

// ---- --stop: the stop that the menus and the installers run

// How long --stop may take: its own bound (30 s) and a little.
constexpr milliseconds kStopperLimit = 35s;

std::string stoppedLine(long pid) {
  return "--stop: the launcher (pid " + std::to_string(pid) + ") stopped";
}

// --stop ends this user's supervising launcher as a termination request does, after the
// browser opened or while the server is still coming up: the server and what it started are
// gone, the launcher exits 0, and the stopper exits 0 only once all that has happened (its
// line comes last). Its other arguments are ignored; it starts nothing, opens no browser.
struct StopMoment {
  const char* name;
  Moment moment;
};

class LauncherStoppedByTheArgument : public InstalledLauncher,
                                     public ::testing::WithParamInterface<StopMoment> {};

TEST_P(LauncherStoppedByTheArgument, EndsItsTreeAndThenItself) {
  Started started;
  startWithAChild(*this, GetParam().moment, started);
  if (HasFatalFailure()) return;
  const std::size_t browsed = lines(browser()).size();
  const Process stopper = startWith({"--stop", "--ignored", "arguments"});
  ASSERT_TRUE(stopper.ended(kStopperLimit)) << log();
  EXPECT_EQ(stopper.exitCode(), 0) << stopper.state() << "\n" << stopperOutput();
  EXPECT_TRUE(firstLauncher.ended()) << "the stopper ended before the launcher did";
  ASSERT_TRUE(firstLauncher.ended(1s)) << log();
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_TRUE(started.server.ended(1s));
  EXPECT_TRUE(started.child.ended(1s)) << "the server's child outlived the stop";
  EXPECT_FALSE(listening());
  EXPECT_TRUE(matchLines(messages(), joined({logged::serverStarted(),
                                             logged::serverStopped(Request::stopArgument),
                                             {stoppedLine(firstLauncher.pid())}})));
  EXPECT_EQ(lines(browser()).size(), browsed);
  EXPECT_FALSE(anyDialog());
  EXPECT_EQ(stopperOutput(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Moments, LauncherStoppedByTheArgument,
    ::testing::Values(StopMoment{"AfterTheBrowserOpened", Moment::afterTheBrowserOpened},
                      StopMoment{"DuringTheReadinessWait", Moment::duringTheReadinessWait}),
    ByName());

// A launcher that waits for the supervising one's server ends too, without taking over: the
// stop is for both, and the stopper names both.
TEST_F(InstalledLauncher, StopEndsAWaitingLauncherToo) {
  setEnv("FIXTURE_MODE", "delay=4000");
  start();
  ASSERT_TRUE(waitFor([&] { return serverPid().has_value(); }, patience())) << log();
  startSecondLauncher();
  const std::string waiting =
      "another launcher of this user is starting the server; waiting for it";
  ASSERT_TRUE(waitFor([&] { return countStartingWith(messages(), waiting) == 1; }, patience()))
      << log();
  const Process stopper = startWith({"--stop"});
  ASSERT_TRUE(stopper.ended(kStopperLimit)) << log();
  EXPECT_EQ(stopper.exitCode(), 0) << stopper.state() << "\n" << stopperOutput();
  for (const Process* launcher : {&firstLauncher, &secondLauncher}) {
    ASSERT_TRUE(launcher->ended(1s)) << log();
    EXPECT_EQ(launcher->exitCode(), 0) << launcher->state();
  }
  const Lines got = messages();
  EXPECT_EQ(countStartingWith(got, "stopped while waiting for the other launcher's server"), 1)
      << log();
  EXPECT_EQ(countStartingWith(got, "the launcher that held the lock has let go"), 0) << log();
  EXPECT_EQ(countStartingWith(got, "started pid "), 1) << log();
  EXPECT_EQ(countStartingWith(got, "server exited"), 1) << log();
  const std::string first = std::to_string(firstLauncher.pid());
  const std::string second = std::to_string(secondLauncher.pid());
  EXPECT_TRUE(
      lastMessage(log()) == "--stop: the launchers (pids " + first + ", " + second + ") stopped" ||
      lastMessage(log()) == "--stop: the launchers (pids " + second + ", " + first + ") stopped")
      << log();
  EXPECT_FALSE(listening());
  EXPECT_EQ(lines(browser()).size(), 0u);
}

// With no launcher running, --stop ends at once with 0 and one line. Beside this user's own
// server that no launcher supervises it still starts nothing and hands nothing to the browser,
// as a start would.
TEST_F(InstalledLauncher, StopWithNoLauncherRunningStartsNothing) {
  for (const bool serverAnswers : {false, true}) {
    if (serverAnswers) startOwnServer("healthy");
    const Process stopper = startWith({"--stop"});
    ASSERT_TRUE(stopper.ended(patience())) << log();
    EXPECT_EQ(stopper.exitCode(), 0) << stopper.state() << "\n" << stopperOutput();
    EXPECT_EQ(lastMessage(log()), "--stop: no launcher of this user is running") << log();
    EXPECT_EQ(countStartingWith(messages(), "--stop: "), serverAnswers ? 2 : 1) << log();
    EXPECT_EQ(listening(), serverAnswers);
  }
  EXPECT_EQ(lines(browser()).size(), 0u);
  EXPECT_FALSE(anyDialog());
}

// ---- the harness

// Each row's lines are copied for comparing two builds' runs: what each run makes anew is named,
// every other word and number stays.
TEST(Harness, ComparableLinesNameTheRunsFolderAndPidsOnly) {
  const std::string root = "/tmp/e2e-1a2B";
  EXPECT_EQ(
      comparableLines({"started pid 4242", "runtime missing: " + root + "/runtime/node",
                       "could not end pid 77 (setuid_child, root); left running",
                       "port 3900 is held by node (pid 12); starting our own server",
                       "the server ended with status 1", "two: " + root + " and " + root + "2",
                       "the launchers (pids 41, 42) did not stop within 30 s"},
                      root),
      (Lines{"started pid N", "runtime missing: {root}/runtime/node",
             "could not end pid N (setuid_child, root); left running",
             "port 3900 is held by node (pid N); starting our own server",
             "the server ended with status 1", "two: {root} and {root}2",
             "the launchers (pids N) did not stop within 30 s"}));
}

}  // namespace
}  // namespace quenmark::e2e
