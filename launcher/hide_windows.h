// Windows-only pieces shared by the platform code: the hidden start of a process, the
// late-bound user32 functions, and whose a listening process is.
#pragma once

#include <windows.h>

#include "platform.h"

namespace quenmark {

struct ProcessDescription {
  STARTUPINFOEXW startup{};
  DWORD creationFlags = 0;
};

// The server starts with no console and its window hidden.
void hideWindow(ProcessDescription& process);

// user32 is loaded only when first needed (never on the already-running path). Loads it from
// the system folder; false when it cannot be loaded. (Bodies with the other Windows ones.)
bool loadUser32();
// A user32 function by name, once user32 is loaded; nullptr otherwise.
FARPROC user32Proc(const char* name);

template <typename F>
F user32(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(user32Proc(name)));
}

namespace platform {
// A listener of the process's, as the listener table shows it: ours when the process runs as
// our user; else not ours, with what is known in its "who" ("pid 4242, not our user's", an
// elevated process, one that no longer exists); pid 0 (no process named) says nothing.
Listener listenerOwner(DWORD pid);
}  // namespace platform

}  // namespace quenmark
