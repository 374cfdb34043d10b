// Windows-only pieces shared by the platform code: the hidden start of a process and the
// late-bound user32 functions.
#pragma once

#include <windows.h>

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

}  // namespace quenmark
