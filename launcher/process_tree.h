// The server's process tree: started hidden, tied to the launcher's lifetime, killed whole,
// and waited for without being reaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "stop_requests.h"

namespace quenmark {
namespace platform {

struct Process {
  int pid = 0;    // the server's
  Handle handle;  // what waits go through: the server (Windows), its keeper (POSIX); owns it
  // Ties the server and everything it starts to the launcher's lifetime: the job object on
  // Windows; on POSIX the write end of the keeper's lifeline.
  Handle guard;
  // POSIX: the keeper, the server's parent. It ends only once the server and every process
  // the server started have ended, and it tells how the server ended on this pipe. 0 and
  // invalid when the server is the launcher's own child.
  int keeper = 0;
  Handle news;
};

struct ServerLaunch {
  std::string program;            // full path, never searched for
  std::vector<std::string> args;  // argv[1..]
  std::string workingDir;
  std::vector<std::string> env;    // complete, already merged
  const Handle* output = nullptr;  // stdout and stderr; the null device when invalid
};

struct Spawned {
  Process process;
  // Why the server will not end with the launcher when the launcher is killed outright (no
  // job, no keeper); empty when it will.
  std::string whyUnguarded;
};

// How the server ended: with an exit status, or (POSIX) by a signal.
struct Ending {
  bool bySignal = false;
  std::uint32_t code = 0;  // the exit status, or the signal's number
};

// Starts the server hidden, with stdin the null device and nothing else inherited.
// A failure's text names what could not be started (the program, or its working folder).
Result<Spawned> spawnServer(const ServerLaunch& launch);
// Kills the server and everything it started, at once; harmless when it has ended already.
void kill(const Process& process);
// Waits until the process has ended or the timeout has passed (no timeout: for ever).
// True when it has ended; on POSIX, with everything it started. The process is never reaped
// here, so its id stays ours.
bool waitEnded(const Process& process, std::optional<std::chrono::milliseconds> timeout);
// How a process that has ended ended; nothing when the system cannot say.
std::optional<Ending> howEnded(const Process& process);
// The signal's name ("SIGKILL"); its number where it has no name here.
std::string signalName(std::uint32_t number);

enum class Waited { ended, timedOut, requested };
// waitEnded that also returns when a request has come: for a launcher without a watcher
// thread.
Waited waitEndedOrStopRequest(const Process& process,
                              std::optional<std::chrono::milliseconds> timeout,
                              const StopRequests& requests);

}  // namespace platform
}  // namespace quenmark
