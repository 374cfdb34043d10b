// What the user sees: the browser that opens on the app, the error dialog, and on Windows
// the server's hidden start. Named as the launcher's own steps; bodies in desktop_posix.cpp,
// desktop_windows.cpp and (hideWindow, fail) hide_windows.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "stop_requests.h"

namespace quenmark {

// Hands the address to the user's browser, which the launcher never waits for. POSIX: the
// browser program (xdg-open, macOS open) is waited for only until it ends, a stop request
// comes or about 3 s have passed, since it may run the browser itself; one still running then
// counts as done; requests may be empty where none are held yet. Windows: rundll32 is not
// waited for; only a failure to start it is known. A failure says why no browser opened, for
// the log ("no xdg-open on PATH", "xdg-open could not be started: …", "xdg-open ended with
// status 3", "xdg-open was killed by SIGKILL"); its code is the system's error where a call
// failed, 0 where the program ended badly.
platform::Result<void> openBrowser(std::string_view url, const platform::StopRequests& requests);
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
