// The launcher's locks (instance_lock.h), taken from inside one process on every system: held
// until released, and on POSIX in the runtime folder only when that folder is ours alone.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "environment_variable.h"
#include "instance_lock.h"
#include "launcher.h"
#include "system.h"
#include "temp_dir.h"

namespace quenmark {
namespace {

namespace fs = std::filesystem;

// What a try at the lock came to; unavailable when it gave an error.
platform::LockState stateOf(const platform::Result<platform::InstanceLock>& lock) {
  return lock ? lock->state : platform::LockState::unavailable;
}

// One launcher holds the lock; another meets it held, and takes it once the first lets go.
TEST(PlatformLock, HeldUntilReleased) {
  const testing::TempDir root("lock");
  const std::string data = wtf8FromUtf16((root.path() / fs::path(u8"Zoë data")).u16string());
  ASSERT_TRUE(platform::makeDirs(data).ok());
  // No runtime folder of ours there: the lock goes into the data folder.
  const std::string runtimeFolders = wtf8FromUtf16((root.path() / "run-user").u16string());
  std::optional<platform::Result<platform::InstanceLock>> first =
      platform::lockInstance(runtimeFolders, data);
  ASSERT_TRUE(*first) << first->error().text;
  EXPECT_EQ((*first)->state, platform::LockState::taken);
  EXPECT_TRUE((*first)->handle.valid());
  EXPECT_TRUE(fs::exists(root.path() / fs::path(u8"Zoë data") / "launcher.lock"));

  const platform::Result<platform::InstanceLock> second =
      platform::lockInstance(runtimeFolders, data);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->state, platform::LockState::held);
  EXPECT_FALSE(second->handle.valid());

  first.reset();
  EXPECT_EQ(stateOf(platform::lockInstance(runtimeFolders, data)), platform::LockState::taken);

  // No data folder to keep it in: no lock, and no folder made for one either; the error says
  // why.
  const std::string missing = wtf8FromUtf16((root.path() / "missing").u16string());
  const platform::Result<platform::InstanceLock> none =
      platform::lockInstance(runtimeFolders, missing);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().code, 0);
  EXPECT_FALSE(none.error().text.empty());
  EXPECT_FALSE(fs::exists(root.path() / "missing"));
}

// The dialog lock: what its holder wrote counts only while it holds it. A look creates
// nothing and leaves the lock to be taken; a holder that ends (here: closes) leaves nothing
// that says a dialog is up.
TEST(PlatformLock, DialogLockSaysWhoseDialogIsUp) {
  const testing::TempDir root("lock");
  const std::string data = wtf8FromUtf16((root.path() / fs::path(u8"Zoë data")).u16string());
  ASSERT_TRUE(platform::makeDirs(data).ok());
  const std::string runtimeFolders = wtf8FromUtf16((root.path() / "run-user").u16string());
  EXPECT_EQ(platform::shownDialog(runtimeFolders, data), std::nullopt);
  EXPECT_FALSE(fs::exists(root.path() / fs::path(u8"Zoë data") / "dialog.lock"));

  std::optional<platform::DialogLock> first =
      platform::holdDialog(runtimeFolders, data, "uid 1001");
  EXPECT_EQ(first->state, platform::LockState::taken);
  EXPECT_EQ(platform::shownDialog(runtimeFolders, data), "uid 1001");
  EXPECT_EQ(platform::shownDialog(runtimeFolders, data), "uid 1001");  // a look takes nothing
  const platform::DialogLock second = platform::holdDialog(runtimeFolders, data, "pid 7");
  EXPECT_EQ(second.state, platform::LockState::held);
  EXPECT_EQ(second.owner, "uid 1001");
  EXPECT_FALSE(second.handle.valid());

  first.reset();
  EXPECT_EQ(platform::shownDialog(runtimeFolders, data), std::nullopt);
  // A shorter key replaces the longer one whole.
  const platform::DialogLock third = platform::holdDialog(runtimeFolders, data, "pid 7");
  EXPECT_EQ(third.state, platform::LockState::taken);
  EXPECT_EQ(platform::shownDialog(runtimeFolders, data), "pid 7");
  // The one-launcher lock is another lock.
  EXPECT_EQ(stateOf(platform::lockInstance(runtimeFolders, data)), platform::LockState::taken);

  const std::string missing = wtf8FromUtf16((root.path() / "missing").u16string());
  EXPECT_EQ(platform::holdDialog(runtimeFolders, missing, "pid 7").state,
            platform::LockState::unavailable);
  EXPECT_EQ(platform::shownDialog(runtimeFolders, missing), std::nullopt);
}

#if !defined(_WIN32)
// The uid's runtime folder holds the lock when it is a folder of ours alone; anything else in
// its place leaves the lock to the data folder. XDG_RUNTIME_DIR, naming a folder that would
// do, changes nothing.
TEST(PlatformLock, InTheRuntimeFolderOnlyWhenItIsOursAlone) {
  const testing::TempDir root("lock");
  const fs::path data = root.path() / "data";
  const fs::path otherData = root.path() / "other data";
  const fs::path folders = root.path() / "run-user";
  const fs::path ours = folders / std::to_string(::geteuid());
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(data);
  fs::create_directories(otherData);
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  const std::optional<std::string> saved = platform::env("XDG_RUNTIME_DIR");
  testing::setVariable("XDG_RUNTIME_DIR", elsewhere.string());
  enum class Made { folder, link, file, nothing };
  constexpr fs::perms kPrivate = fs::perms::owner_all;
  struct Case {
    const char* name;
    Made made;
    fs::perms mode;
    bool anotherUsers;
    bool inRuntimeFolder;
  } cases[] = {
      {"ours alone", Made::folder, kPrivate, false, true},
      {"readable by all", Made::folder, kPrivate | fs::perms::group_read | fs::perms::others_read,
       false, true},
      {"writable by the group", Made::folder, kPrivate | fs::perms::group_all, false, false},
      {"writable by others", Made::folder, kPrivate | fs::perms::others_write, false, false},
      {"a link to a folder of ours", Made::link, kPrivate, false, false},
      {"a file", Made::file, fs::perms::owner_read | fs::perms::owner_write, false, false},
      {"missing", Made::nothing, kPrivate, false, false},
      {"another user's", Made::folder, kPrivate, true, false},
  };
  for (const Case& c : cases) {
    if (c.anotherUsers && ::geteuid() != 0) continue;  // only root can give a folder away
    fs::remove_all(folders);
    fs::remove(data / "launcher.lock");
    fs::remove(otherData / "launcher.lock");
    fs::remove(elsewhere / "quenmark-launcher.lock");
    fs::remove(data / "dialog.lock");
    fs::create_directories(folders);
    switch (c.made) {
      case Made::folder:
        fs::create_directory(ours);
        fs::permissions(ours, c.mode);
        break;
      case Made::link:
        fs::create_directory_symlink(elsewhere, ours);
        break;
      case Made::file:
        testing::spit(ours, "");
        fs::permissions(ours, c.mode);
        break;
      case Made::nothing:
        break;
    }
    if (c.anotherUsers) {
      ASSERT_EQ(::chown(ours.c_str(), 65534, 65534), 0);
    }
    const platform::Result<platform::InstanceLock> lock =
        platform::lockInstance(folders.string(), data.string());
    EXPECT_EQ(stateOf(lock), platform::LockState::taken) << c.name;
    // In the runtime folder it is one lock whatever the data folder (a home shared between
    // machines is one folder; here it is two).
    EXPECT_EQ(stateOf(platform::lockInstance(folders.string(), otherData.string())),
              c.inRuntimeFolder ? platform::LockState::held : platform::LockState::taken)
        << c.name;
    std::error_code error;
    EXPECT_EQ(fs::exists(ours / "quenmark-launcher.lock", error), c.inRuntimeFolder) << c.name;
    EXPECT_EQ(fs::exists(data / "launcher.lock"), !c.inRuntimeFolder) << c.name;
    EXPECT_FALSE(fs::exists(elsewhere / "quenmark-launcher.lock")) << c.name;
    // The dialog lock goes where the one-launcher lock does.
    {
      const platform::DialogLock dialog =
          platform::holdDialog(folders.string(), data.string(), "uid 1");
      EXPECT_EQ(dialog.state, platform::LockState::taken) << c.name;
      EXPECT_EQ(platform::shownDialog(folders.string(), otherData.string()),
                c.inRuntimeFolder ? std::optional<std::string>("uid 1") : std::nullopt)
          << c.name;
      EXPECT_EQ(fs::exists(ours / "quenmark-dialog.lock", error), c.inRuntimeFolder) << c.name;
      EXPECT_EQ(fs::exists(data / "dialog.lock"), !c.inRuntimeFolder) << c.name;
    }
  }
  if (saved) {
    testing::setVariable("XDG_RUNTIME_DIR", *saved);
  } else {
    testing::unsetVariable("XDG_RUNTIME_DIR");
  }
}

// A launcher that holds stop requests, as a child of the test: it records itself, says so on
// the pipe, and then either takes the first request and reports the value it carried, or (a
// hung launcher) leaves it pending for ever.
struct RecordingChild {
  pid_t pid = -1;
  int news = -1;  // the read end: "r" once recorded, then the request's value

  RecordingChild(const fs::path& folders, const fs::path& data, bool hangs) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pid = ::fork();
    if (pid == 0) {
      ::close(ends[0]);
      ::sigprocmask(SIG_BLOCK, &term, nullptr);
      const platform::LauncherRecord record =
          platform::recordLauncher(folders.string(), data.string());
      (void)!::write(ends[1], "r", 1);
      if (hangs) ::pause();
      siginfo_t info{};
      while (::sigwaitinfo(&term, &info) < 0) {
      }
      const int value = info.si_code == SI_QUEUE ? info.si_value.sival_int : -1;
      (void)!::write(ends[1], &value, sizeof value);
      ::_exit(0);  // the record stays, as it would after a crash
    }
    ::close(ends[1]);
    news = ends[0];
    char recorded = 0;
    if (::read(news, &recorded, 1) != 1) pid = -1;
  }
  ~RecordingChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (news >= 0) ::close(news);
  }
};

// Whether a SIGTERM waits in the process's shared queue (its status's ShdPnd mask).
bool terminationPending(pid_t pid) {
  const std::string status = testing::slurp("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("ShdPnd:");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
  return (mask >> (SIGTERM - 1)) & 1;
}

// A recorded launcher is asked to stop, marked as `--stop`'s request, and waited for; one that
// does not end is reported once the bound has passed. A record whose process is gone, or was
// never the recorded one, is stale: nobody is signalled for it, and it goes.
TEST(PlatformLock, StopsTheRecordedLaunchersAndOnlyThem) {
  const testing::TempDir root("stop");
  const fs::path data = root.path() / "data";
  const fs::path folders = root.path() / "run-user";  // no runtime folder: the data folder
  fs::create_directories(data);
  using std::chrono::milliseconds;

  const platform::Result<platform::Stopped> none =
      platform::stopLaunchers(folders.string(), data.string(), milliseconds(100));
  ASSERT_TRUE(none.ok()) << none.error().text;
  EXPECT_TRUE(none->ended.empty() && none->running.empty());

  {
    RecordingChild child(folders, data, false);
    ASSERT_GT(child.pid, 0);
    const fs::path record = data / ("launcher-" + std::to_string(child.pid) + ".record");
    ASSERT_TRUE(fs::exists(record));
    const platform::Result<platform::Stopped> stopped =
        platform::stopLaunchers(folders.string(), data.string(), std::chrono::seconds(10));
    ASSERT_TRUE(stopped.ok()) << stopped.error().text;
    EXPECT_EQ(stopped->ended, std::vector<long>{child.pid});
    EXPECT_TRUE(stopped->running.empty());
    int value = 0;
    ASSERT_EQ(::read(child.news, &value, sizeof value), static_cast<ssize_t>(sizeof value));
    EXPECT_EQ(value, kStopMark) << "the request does not say it came from --stop";
    // The child is gone (a zombie of ours): its record is stale now, and goes.
    const platform::Result<platform::Stopped> again =
        platform::stopLaunchers(folders.string(), data.string(), milliseconds(100));
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->ended.empty() && again->running.empty());
    EXPECT_FALSE(fs::exists(record));
  }
  {
    RecordingChild hung(folders, data, true);
    ASSERT_GT(hung.pid, 0);
    const auto began = std::chrono::steady_clock::now();
    const platform::Result<platform::Stopped> stopped =
        platform::stopLaunchers(folders.string(), data.string(), milliseconds(300));
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->running, std::vector<long>{hung.pid});
    EXPECT_TRUE(stopped->ended.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - began, milliseconds(300));
    EXPECT_TRUE(terminationPending(hung.pid));
  }
  {
    // Records of a live process of ours that is not the recorded launcher: another start
    // time, another boot, another program; and a record that is not whole.
    RecordingChild other(folders, data, true);
    ASSERT_GT(other.pid, 0);
    const fs::path record = data / ("launcher-" + std::to_string(other.pid) + ".record");
    std::optional<RecordedLauncher> real = parseLauncherRecord(testing::slurp(record));
    ASSERT_TRUE(real);
    RecordedLauncher laterStart = *real, otherBoot = *real, otherProgram = *real;
    laterStart.started += 1;
    otherBoot.boot = "another-boot";
    otherProgram.executable = "/usr/bin/sleep";
    for (const std::string& text :
         {launcherRecordText(laterStart), launcherRecordText(otherBoot),
          launcherRecordText(otherProgram), launcherRecordText(*real).substr(0, 12)}) {
      testing::spit(record, text);
      const platform::Result<platform::Stopped> stopped =
          platform::stopLaunchers(folders.string(), data.string(), milliseconds(100));
      ASSERT_TRUE(stopped.ok());
      EXPECT_TRUE(stopped->ended.empty() && stopped->running.empty()) << text;
      EXPECT_FALSE(fs::exists(record)) << "a stale record stayed: " << text;
      EXPECT_FALSE(terminationPending(other.pid)) << "signalled for: " << text;
    }
  }

  // No place to look: the data folder is a file, and there is no runtime folder.
  const fs::path file = root.path() / "a file";
  testing::spit(file, "");
  EXPECT_FALSE(platform::stopLaunchers(folders.string(), file.string(), milliseconds(100)).ok());
}
#endif

}  // namespace
}  // namespace quenmark
