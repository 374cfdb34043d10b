// What the user sees: the browser that opens on the app, the error dialog, and on Windows
// the server's hidden start. Named as the launcher's own steps; bodies in desktop_posix.cpp,
// desktop_windows.cpp and (hideWindow, fail) hide_windows.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "stop_requests.h"

namespace quenmark {

// The browser program once started, for as long as it may still be looked at. POSIX: the
// opener's process, reaped once it is known to have ended; one let go of while it runs is
// reaped by a thread of its own when it ends. Windows: nothing to look at (rundll32 is not
// waited for; only a failure to start it is known).
struct Opener {
  long pid = -1;  // -1: nothing (more) to look at
  std::string name;

  Opener() = default;
  Opener(long id, std::string program) : pid(id), name(std::move(program)) {}
  Opener(Opener&& other) noexcept;
  Opener& operator=(Opener&& other) noexcept;
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
  ~Opener();

  bool pending() const { return pid >= 0; }
};

// Hands the address to the user's browser: starts the browser program (xdg-open, macOS open;
// Windows: rundll32) and returns at once, never waiting for it. A failure says why no browser
// opened, for the log ("no xdg-open on PATH", "xdg-open could not be started: …"); its code is
// the system's error.
platform::Result<Opener> openBrowser(std::string_view url);
// Looks whether the browser program has ended, waiting until the deadline at most (one that
// has passed: a look without waiting), or until a stop request comes where requests are held.
// An end with a failure says why ("xdg-open ended with status 3", "xdg-open was killed by
// SIGKILL"; code 0). Once it has ended, the opener is no longer pending.
platform::Result<void> lookAtOpener(Opener& opener, Clock::time_point deadline,
                                    const platform::StopRequests& requests);
// Shows the error dialog and returns once the user has dismissed it, or at once when a stop
// request comes (the dialog goes with the launcher then). Where no dialog can be shown, the
// message goes to standard error (POSIX), and the failure says why, for the log (Windows:
// "user32.dll could not be loaded: …", "the dialog could not be shown: …"). POSIX: a dialog
// program counts as having shown the message when it exits 0, or exits 1 (a dialog closed
// without its button) after a person could have seen it; any other end (no display, a crash)
// passes the message on to the next program, and in the end to standard error.
platform::Result<void> fail(std::string_view message, const platform::StopRequests& requests);

#if defined(_WIN32)
// How a process is to be started: its STARTUPINFOEXW and creation flags (windows_internal.h).
struct ProcessDescription;
// The server starts with no console and its window hidden.
void hideWindow(ProcessDescription& process);
#endif

}  // namespace quenmark
