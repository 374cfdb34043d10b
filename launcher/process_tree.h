// The server's process tree: started hidden, tied to the launcher's lifetime, killed whole,
// and waited for without being reaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "stop_requests.h"

namespace quenmark {
namespace platform {

// The server as the launcher holds it: its pid, and its tree as each system keeps it (the job
// on Windows; the keeper and its pipes on POSIX), which only that system's bodies see:
// Process::Tree is defined in windows_internal.h and posix_internal.h.
struct Process {
  struct Tree;
  int pid = 0;                 // the server's
  std::unique_ptr<Tree> tree;  // none before a start

  Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();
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

// A process of the server's tree that could not be ended: one that runs as another user (a
// setuid program, as sudo is), which the user's own processes may not signal.
struct Leftover {
  int pid = 0;
  std::string program;  // empty when it cannot be read
  std::string user;     // its user's name, else "uid N"
};

// How the server ended, and what became of its tree.
struct ServerEnd {
  Result<Ending> ending;  // an error when the system cannot say
  // POSIX: the keeper ended without its report (killed, or hung past its time after the
  // server's end); the launcher then ended the server's group and what it had started itself.
  bool keeperLost = false;
  std::vector<Leftover> leftovers;  // still running, after a bounded while of trying
};

// Starts the server hidden, with stdin the null device and nothing else inherited.
// A failure's text names what could not be started (the program, or its working folder).
Result<Spawned> spawnServer(const ServerLaunch& launch);
// Kills the server and everything it started, at once; harmless when it has ended already,
// which is no error. Safe from any thread.
Result<void> kill(const Process& process);
// Waits until the process has ended or the timeout has passed (no timeout: for ever).
// True when it has ended; on POSIX, with everything it started (or its keeper lost: see
// howEnded). Once the server has ended, the wait for its keeper is bounded whatever the
// timeout: a keeper that does not end then is stopped or hung, and is killed. The process is
// never reaped here, so its id stays ours.
bool waitEnded(const Process& process, std::optional<std::chrono::milliseconds> timeout);
// How a process that has ended ended, once waitEnded said so; where its keeper was lost, its
// place is taken first. Call once.
ServerEnd howEnded(const Process& process);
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
