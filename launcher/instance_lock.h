// One supervising launcher per user: the lock that the launcher starting and supervising the
// server holds, which a second launcher (a double click) finds held and waits on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace quenmark {
namespace platform {

enum class LockState { taken, held, unavailable };
struct InstanceLock {
  LockState state = LockState::unavailable;  // unavailable: no lock (none could be made, or let go)
  Handle handle;                             // keeps the lock while taken
};
// Where the system keeps each user's runtime folder, named by the uid: "/run/user" on Linux;
// empty where it keeps none (macOS, Windows).
extern const std::string_view kUserRuntimeFolders;
// The lock that one launcher of this user holds while it starts and supervises the server;
// taking it never waits. The system drops it when its holder ends, however it ends, and the
// server never inherits it. Its place is one per user and machine, whatever the environment
// says, so that a launcher started from a su or sudo shell meets the desktop's. POSIX:
// "quenmark-launcher.lock" in the uid's folder under runtimeFolders ("/run/user/<euid>") when
// that is a folder of ours, not a link, that nobody else may write to; else "launcher.lock" in
// the data folder. XDG_RUNTIME_DIR is not consulted. Only a regular file of this user's, never
// opened through a link. Windows: "launcher.lock" in the data folder, held open with no
// sharing. Taken or held; an error, saying why, when no lock can be made (no data folder, a
// file of another user's, a file system without locks).
Result<InstanceLock> lockInstance(std::string_view runtimeFolders, const std::string& dataFolder);

// The "could not start" dialog that a launcher of this user shows beside another user's
// server, and whose server that is: a second lock beside the one above ("quenmark-dialog.lock"
// in the runtime folder, else "dialog.lock" in the data folder), held exclusively while the
// dialog is up, with the server owner's key (ownerKey) written in it. The system drops the
// lock however its holder ends, and what is written counts only while the lock is held: a
// killed launcher leaves nothing that says a dialog is up.
struct DialogLock {
  LockState state = LockState::unavailable;
  std::string owner;  // held: the key its holder wrote
  Handle handle;      // keeps the lock while taken
};
// Takes the dialog lock and writes the key in it. It does not wait, but for a few tries over
// some milliseconds, since a launcher that only looks holds the lock shared for a moment:
// taken; held by another launcher's dialog, with the key it wrote; or unavailable.
DialogLock holdDialog(std::string_view runtimeFolders, const std::string& dataFolder,
                      std::string_view owner);
// The key of the dialog that a launcher of this user shows now; nothing when none does (no
// such lock, a free one, one that cannot be read). Creates nothing.
std::optional<std::string> shownDialog(std::string_view runtimeFolders,
                                       const std::string& dataFolder);

// What a launcher that holds stop requests leaves where the lock lives, so that `--stop` can
// find it, whether it supervises or waits. POSIX: "quenmark-launcher-<pid>.record" in the
// runtime folder the lock would use, else "launcher-<pid>.record" in the data folder: the
// launcher's pid, start time, boot and executable (launcherRecordText), put there whole in one
// rename and removed when the owner goes. Windows: nothing; the watcher window of a process
// whose token names our user is the record there. Making it may fail: the launcher runs on,
// and only `--stop` cannot find it.
struct LauncherRecord {
  Handle folder;
  std::string name;
  LauncherRecord() = default;
  LauncherRecord(Handle folder, std::string name);
  LauncherRecord(LauncherRecord&&) noexcept = default;
  LauncherRecord& operator=(LauncherRecord&&) noexcept = default;
  ~LauncherRecord();
};
LauncherRecord recordLauncher(std::string_view runtimeFolders, const std::string& dataFolder);

// What stopping this user's running launchers came to: the pids asked to stop that ended in
// time, and those still running at the bound.
struct Stopped {
  std::vector<long> ended;
  std::vector<long> running;
};
// Asks every running launcher of this user to stop, as a termination request does, marked as
// a request of `--stop`, and waits for them to end, up to BOUND in all. Only a launcher this
// user's launchers recorded, and only when the process checks out as the very one that
// recorded itself: POSIX: its pid, start time and boot match, its real and effective user are
// ours and its executable is the recorded one (a record that fails is stale and goes);
// Windows: a watcher window whose process's token names our user. An error when the places
// cannot be looked at (no runtime folder and no data folder that could be read).
Result<Stopped> stopLaunchers(std::string_view runtimeFolders, const std::string& dataFolder,
                              std::chrono::milliseconds bound);

}  // namespace platform
}  // namespace quenmark
