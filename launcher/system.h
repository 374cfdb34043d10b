// The system itself: its conventions, the environment, files and folders, the launcher's own
// path, standard error, and what the process was started with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace quenmark {
namespace platform {

// How paths are written on this platform.
extern const PathStyle kPathStyle;
// Whether environment names are compared without regard to letter case.
extern const bool kEnvIgnoresCase;
// File name of the runtime inside the install folder's "runtime" folder.
extern const std::string_view kRuntimeName;
// Whether the data folder follows macOS conventions.
extern const bool kMacos;

// The value of one environment variable; nothing when it is unset.
std::optional<std::string> env(const char* name);
// The whole environment, in the order the system keeps it, as "NAME=value" entries. Windows:
// an error when the system cannot give it (out of memory), which no server should be
// started without.
Result<std::vector<std::string>> environment();
// The user's home folder; empty when the system cannot say.
std::string homeDir();
// Whether the path's attributes can be queried, following links.
bool exists(const std::string& path);
// Creates the folder and its missing parents (mode 0700 where modes apply). A name that is
// there already counts as made (a file of that name shows when it is opened as a folder); a
// parent that may not be written to but exists is no failure.
Result<void> makeDirs(const std::string& path);
// The running executable's path with links resolved.
Result<std::string> ownExecutable();
// The process's working folder.
Result<std::string> currentDir();

// Where a line goes that the log did not take (and, on POSIX, a failure's message that no
// dialog could show): standard error, with one call, where there is one (a Windows GUI program
// has none unless it was given one); on Windows also the debugger output, which tools read
// without a console.
void writeOutsideLog(std::string_view line);

// Puts right what the launcher was started with that would leak into the programs it starts
// or defeat its waits for them. POSIX: marks inherited descriptors above 2 close-on-exec,
// gives an inherited ignored SIGCHLD back its default, and ignores SIGPIPE and SIGXFSZ, so a
// failed write is only that. Call first, before any thread starts.
void resetInherited();

}  // namespace platform
}  // namespace quenmark
