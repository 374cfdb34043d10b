// End-to-end cases that only Windows has: a log-off that is called off and one that goes
// through, the browser program's working folder, a "%1" in the install path, the lock file
// beside other programs that open it, and the harness's own folders where profiles differ. The rest
// run on every platform (e2e_shared_test.cpp).
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_harness_windows.h"

namespace quenmark::e2e {
namespace {

using namespace windows;
using Lines = std::vector<std::string>;

// A log-off that another program vetoes, after which the user goes on working: the system
// asks, then says the session does not end after all. The app must still be there.
TEST_F(InstalledLauncher, ACancelledLogOffLeavesTheAppRunning) {
  start();
  ASSERT_TRUE(browserOpenedWithin(patience()));
  const Process running = server();
  ASSERT_TRUE(running.valid()) << log();
  const HWND w = watcherWindow(firstLauncher);
  DWORD_PTR answer = 0;
  ASSERT_TRUE(SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG,
                                  5000, &answer));
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE)) << "the launcher must not veto a log-off";
  SendMessageTimeoutW(w, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(running.ended()) << "the server did not survive the cancelled log-off";
  EXPECT_FALSE(firstLauncher.ended());
  EXPECT_EQ(get("/api/health").rfind("HTTP/1.1 200", 0), 0u);
  // A later stop request works as ever.
  send(firstLauncher, Request::close);
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_TRUE(running.ended());
  EXPECT_TRUE(matchLastLines(messages(), logged::serverStopped(Request::close))) << log();
}

// At a real log-off Windows may end the launcher as soon as WM_ENDSESSION has been handled:
// by then the server has ended and its end is in the log.
TEST_F(InstalledLauncher, ALogOffIsHandledOnlyOnceTheServersEndIsLogged) {
  start();
  ASSERT_TRUE(browserOpenedWithin(patience()));
  const Process running = server();
  ASSERT_TRUE(running.valid()) << log();
  send(firstLauncher, Request::sessionEnd);
  // What Windows may do right then: nothing of the launcher's runs any more.
  const bool serverEnded = running.ended();
  const std::string seen = log();
  firstLauncher.kill();
  EXPECT_TRUE(serverEnded) << "the server was still running when the log-off was handled";
  EXPECT_TRUE(matchLastLines(launcherMessages(seen), logged::serverStopped(Request::sessionEnd)))
      << seen;
}

// '%' is legal in folder names. The system's message for a runtime that is not a program
// names it where its "%1" stands, once: the "%1" of the path is not taken for another insert.
TEST_F(InstalledLauncher, APercentOneInTheInstallFolderIsPartOfItsName) {
  layOut(root() / "q%1");
  fs::remove(runtime());
  spit(runtime(), "not a program\n");
  start();
  const std::optional<Dialog> dialog = awaitDialog(firstLauncher, patience());
  ASSERT_TRUE(dialog) << "no dialog; log:\n" << log();
  EXPECT_EQ(dialog->text, kCouldNotStartText);
  const std::vector<std::string> m = messages();
  const Lines wanted =
      logged::failedBeforeTheServer("start failed: {error 193}");  // ERROR_BAD_EXE_FORMAT
  EXPECT_TRUE(matchLines(m, wanted)) << log();
  ASSERT_EQ(m.size(), wanted.size()) << log();
  EXPECT_NE(m.back().find(utf8(runtime())), std::string::npos) << m.back();
  dismiss(*dialog);
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 1) << firstLauncher.state();
}

// The browser program runs in the system folder, not in the launcher's (which a browser
// started fresh would otherwise keep, so that it could not be deleted).
TEST_F(InstalledLauncher, TheBrowserProgramRunsInTheSystemFolder) {
  fs::remove(runtime());
  startOwnServer("healthy");
  start();
  ASSERT_TRUE(firstLauncher.ended(6s));
  ASSERT_TRUE(browserOpenedWithin(10s));
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  const std::string cwd = browserWorkingFolders(*this);
  EXPECT_TRUE(CompareStringOrdinal(wide(cwd).c_str(), -1, (std::wstring(system) + L"\n").c_str(),
                                   -1, TRUE) == CSTR_EQUAL)
      << cwd << " is not " << wtf8(system);
}

// The one-launcher lock is a file of the user's own: a named object that another program of
// the session made first (any program may create a Local name) holds nothing; while the lock
// is held nobody can delete the file, and the lock goes with the launcher.
TEST_F(InstalledLauncher, TheLockIsAFileInTheDataFolderThatNoOtherProgramCanTake) {
  const HANDLE squatter = CreateMutexW(nullptr, TRUE, L"Local\\Quenmark-launcher");
  ASSERT_NE(squatter, nullptr);
  start();
  const bool opened = browserOpenedWithin(patience());
  CloseHandle(squatter);
  ASSERT_TRUE(opened) << "waited on a name another program holds; log:\n" << log();
  const fs::path lock = dataFolder() / "launcher.lock";
  EXPECT_FALSE(DeleteFileW(lock.c_str())) << "the held lock could be deleted";
  EXPECT_TRUE(fs::exists(lock));
  stopServer();
  ASSERT_TRUE(firstLauncher.ended(5s));
  EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
  EXPECT_TRUE(DeleteFileW(lock.c_str())) << "the lock outlived the launcher: " << GetLastError();
}

// Other programs and the lock file: a backup or sync tool that reads it, even one that opened
// it first and shares it only for reading, changes nothing for a start and is never refused.
// One that holds it without sharing it is waited for as a launcher would be, and the log says
// why nothing started.
struct LockTool {
  const char* name;
  DWORD share;
  bool starts;
};

class LauncherBesideALockTool : public InstalledLauncher,
                                public ::testing::WithParamInterface<LockTool> {};

TEST_P(LauncherBesideALockTool, StartsOrSaysWhyNot) {
  const LockTool& tool = GetParam();
  fs::create_directories(dataFolder());
  const fs::path lock = dataFolder() / "launcher.lock";
  const HANDLE held = CreateFileW(lock.c_str(), GENERIC_READ, tool.share, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  start();
  if (tool.starts) {
    EXPECT_TRUE(browserOpenedWithin(patience())) << log();
    // The tool reads it as any file, and opens it again, while the launcher holds it.
    char byte;
    DWORD read = 1;
    EXPECT_TRUE(ReadFile(held, &byte, 1, &read, nullptr)) << GetLastError();
    EXPECT_EQ(read, 0u);
    const HANDLE again = CreateFileW(lock.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
    stopServer();
    ASSERT_TRUE(firstLauncher.ended(5s));
    EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
    EXPECT_EQ(countStartingWith(messages(), "another launcher of this user"), 0) << log();
  } else {
    ASSERT_TRUE(firstLauncher.ended(kReadyDeadline + 10s)) << log();
    EXPECT_EQ(firstLauncher.exitCode(), 0) << firstLauncher.state();
    EXPECT_TRUE(matchLines(messages(), logged::waitedAndGaveUp())) << log();
    EXPECT_EQ(lines(browser()).size(), 0u);
  }
  CloseHandle(held);
}

INSTANTIATE_TEST_SUITE_P(Tools, LauncherBesideALockTool,
                         ::testing::Values(LockTool{"SharingReading", FILE_SHARE_READ, true},
                                           LockTool{"SharingReadingAndWriting",
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, true},
                                           LockTool{"SharingNothing", 0, false}),
                         [](const ::testing::TestParamInfo<LockTool>& param) {
                           return std::string(param.param.name);
                         });

// ---- the harness itself where Windows profiles differ

// The fixture made and ended around no test of its own.
struct BareFixture : InstalledLauncher {
  void TestBody() override {}
};

// Hosted runners name TEMP in short (8.3) names; the launcher reports its paths in long ones,
// so the test's folder must be in its long form for any of them to compare.
TEST(Harness, TheTestFolderIsInItsLongFormUnderAShortTemp) {
  const testing::TempDir named("a folder with a long name");
  std::wstring shortForm(32768, L'\0');
  shortForm.resize(GetShortPathNameW(named.path().c_str(), shortForm.data(), 32768));
  if (shortForm.empty() || InstalledLauncher::fullPath(wtf8(shortForm)) == wtf8(shortForm)) {
    GTEST_SKIP() << "this volume gives no short names";
  }
  std::optional<BareFixture> fixture;
  {
    std::vector<std::pair<const wchar_t*, std::optional<std::wstring>>> kept;
    for (const wchar_t* name : {L"TEMP", L"TMP"}) {
      std::wstring value(32768, L'\0');
      const DWORD n = GetEnvironmentVariableW(name, value.data(), 32768);
      kept.emplace_back(name, n == 0 ? std::nullopt : std::optional(value.substr(0, n)));
      SetEnvironmentVariableW(name, shortForm.c_str());
    }
    fixture.emplace();
    for (const auto& [name, value] : kept) {
      SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
  }
  const std::string root = utf8(fixture->root());
  EXPECT_EQ(root.rfind(wtf8(shortForm), 0), std::string::npos) << root;
  EXPECT_EQ(root, InstalledLauncher::fullPath(root));
}

// The install past MAX_PATH is laid out and removed by the harness, in a test program that has
// no long-path manifest: std::filesystem and the plain file calls stop short of it.
TEST(Harness, LaysOutAndRemovesAnInstallPastMaxPath) {
  fs::path root;
  {
    BareFixture fixture;
    root = fixture.root();
    fixture.layOut(root / pathFrom(kLongFolder));
    fixture.useRecordingRuntime();
    ASSERT_GT(fixture.runtime().wstring().size(), static_cast<std::size_t>(MAX_PATH));
    for (const fs::path& file : {fixture.program(), fixture.runtime(), fixture.script(),
                                 fixture.runtime().parent_path() / "real-node.exe"}) {
      EXPECT_NE(fileIdentity(file), "unknown") << utf8(file);
    }
  }
  EXPECT_FALSE(fs::exists(root)) << "left behind: " << utf8(root);
}

}  // namespace
}  // namespace quenmark::e2e
