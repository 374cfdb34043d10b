// Stop requests: an interrupt (Ctrl+C, SIGINT), a termination request (SIGTERM, SIGHUP, a
// close message) or the end of the session. Held from early on, so that each one kills the
// server instead of ending the launcher beside it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform.h"

namespace quenmark {

// What a request of `--stop` carries, so that the stopped launcher can tell it from any other
// termination request: POSIX the signal's queued value, Windows WM_CLOSE's wParam.
inline constexpr int kStopMark = 0x51570;

namespace platform {

struct Process;  // process_tree.h
struct SessionEnd;

// Where held stop requests go, and what hears them.
struct StopRequests {
  // Windows: the manual-reset event behind the console handler and the watcher window.
  // Linux: a signalfd, readable while a request is pending. Invalid: none could be made
  // (POSIX then takes the signals one at a time and puts the first back).
  Handle queue;
  // Windows: the thread that owns the watcher window (the hidden window that close and
  // end-of-session messages come to) and pumps its messages, from holdStopRequests on. Invalid
  // elsewhere.
  Handle watcher;
  // Windows: what the watcher window needs at the end of the session (see endAtSessionEnd).
  // Empty elsewhere.
  std::shared_ptr<SessionEnd> sessionEnd;
};
// From here on, stop requests are held instead of ending the launcher. Call before any thread
// starts. A request stays visible once it has come: the watcher and a failure dialog can
// both see it, and later ones are dropped.
StopRequests holdStopRequests();
// Windows may end the launcher as soon as its end-of-session message is handled. So the
// handler ends this server's job itself, at once, and then waits (about 3 s at most) until
// serverEndLogged says that the run has logged how the server ended. Elsewhere the end of the
// session is a request like any other, and both do nothing.
void endAtSessionEnd(const StopRequests& requests, const Process& server);
void serverEndLogged(const StopRequests& requests);
// What asked for a stop, as far as the system says.
struct StopAsker {
  std::string what;     // the signal's name (SIGTERM); WM_CLOSE, the end of the session, Ctrl+C
  int sender = 0;       // POSIX: the process that sent the signal; 0 where none is named
  std::string program;  // the sender's program, when it could still be read
  // Sent by `quenmark --stop`, which marks its request (see kStopMark); sender is the stopper
  // then, on Windows too (WM_CLOSE's lParam).
  bool byStopArgument = false;
};
// What asked for the request that has come; nothing when none has. The request stays visible
// to every other wait. POSIX: the signal is taken and put back, and the one put back is our
// own, so ask once, right after it came.
std::optional<StopAsker> whoAsked(const StopRequests& requests);
// Blocks the calling thread until the first request has come or the timeout has passed (no
// timeout: for ever). True when one has come.
bool awaitStopRequest(const StopRequests& requests,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace platform
}  // namespace quenmark
