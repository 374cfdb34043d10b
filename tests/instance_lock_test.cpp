// The launcher's locks (instance_lock.h), taken from inside one process on every system: held
// until released, and on POSIX in the runtime folder only when that folder is ours alone.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <filesystem>
#include <optional>
#include <string>

#include "environment_variable.h"
#include "instance_lock.h"
#include "launcher.h"
#include "system.h"
#include "temp_dir.h"

namespace quenmark {
namespace {

namespace fs = std::filesystem;

// One launcher holds the lock; another meets it held, and takes it once the first lets go.
TEST(PlatformLock, HeldUntilReleased) {
  const testing::TempDir root("lock");
  const std::string data = wtf8FromUtf16((root.path() / fs::path(u8"Zoë data")).u16string());
  platform::makeDirs(data);
  // No runtime folder of ours there: the lock goes into the data folder.
  const std::string runtimeFolders = wtf8FromUtf16((root.path() / "run-user").u16string());
  std::optional<platform::InstanceLock> first = platform::lockInstance(runtimeFolders, data);
  EXPECT_EQ(first->state, platform::LockState::taken);
  EXPECT_TRUE(first->handle.valid());
  EXPECT_TRUE(fs::exists(root.path() / fs::path(u8"Zoë data") / "launcher.lock"));

  const platform::InstanceLock second = platform::lockInstance(runtimeFolders, data);
  EXPECT_EQ(second.state, platform::LockState::held);
  EXPECT_FALSE(second.handle.valid());

  first.reset();
  const platform::InstanceLock third = platform::lockInstance(runtimeFolders, data);
  EXPECT_EQ(third.state, platform::LockState::taken);

  // No data folder to keep it in: no lock, and no folder made for one either.
  const std::string missing = wtf8FromUtf16((root.path() / "missing").u16string());
  EXPECT_EQ(platform::lockInstance(runtimeFolders, missing).state,
            platform::LockState::unavailable);
  EXPECT_FALSE(fs::exists(root.path() / "missing"));
}

// The dialog lock: what its holder wrote counts only while it holds it. A look creates
// nothing and leaves the lock to be taken; a holder that ends (here: closes) leaves nothing
// that says a dialog is up.
TEST(PlatformLock, DialogLockSaysWhoseDialogIsUp) {
  const testing::TempDir root("lock");
  const std::string data = wtf8FromUtf16((root.path() / fs::path(u8"Zoë data")).u16string());
  platform::makeDirs(data);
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
  EXPECT_EQ(platform::lockInstance(runtimeFolders, data).state, platform::LockState::taken);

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
    const platform::InstanceLock lock = platform::lockInstance(folders.string(), data.string());
    EXPECT_EQ(lock.state, platform::LockState::taken) << c.name;
    // In the runtime folder it is one lock whatever the data folder (a home shared between
    // machines is one folder; here it is two).
    EXPECT_EQ(platform::lockInstance(folders.string(), otherData.string()).state,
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
#endif

}  // namespace
}  // namespace quenmark
