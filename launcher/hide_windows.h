// The Windows-only pieces named as the launcher's own steps: the hidden start of a process
// (hideWindow) and the error dialog (fail, declared in platform.h).
#pragma once

#include "windows_internal.h"

namespace quenmark {

struct ProcessDescription {
  STARTUPINFOEXW startup{};
  DWORD creationFlags = 0;
};

// The server starts with no console and its window hidden.
void hideWindow(ProcessDescription& process);

}  // namespace quenmark
