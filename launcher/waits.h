// The waits of a run (launcher/main.cpp): for the server's health, for its end, for the turn of
// a launcher that found the lock held, and for our user's server after a failed start; the
// watcher that takes stop requests while the server runs; and the browser program, looked at
// during them.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "desktop.h"
#include "instance_lock.h"
#include "launcher.h"
#include "process_tree.h"
#include "stop_requests.h"

namespace quenmark {

// What the watcher and the main sequence share. The watcher may still be waiting when the run
// ends, so it holds a share of its own.
struct Supervision {
  platform::StopRequests requests;
  platform::Process server;
  std::atomic<bool> stopRequested{false};
  // What asked, for the log: set before stopRequested, by whoever sets that.
  std::optional<platform::StopAsker> asker;
  bool watched = false;  // a watcher thread takes the requests; else the waits below do
};

// The watcher: the first stop request kills the server at once; later ones change nothing.
// Without a thread to watch with (a process limit, a small address space) the waits for the
// server take the requests themselves.
void startWatcher(const std::shared_ptr<Supervision>& supervision);

// Waits for the server's end, as waitEnded does. Without a watcher thread a request that comes
// meanwhile kills the server here, and the wait goes on until it has ended.
bool awaitServerEnd(Supervision& supervision, std::optional<std::chrono::milliseconds> timeout);

// The health check of a wait: a 200 counts only from a socket of our own user's. One from
// anyone else's is refused, and the log says so the first time.
struct HealthWatch {
  const platform::Handle& log;
  std::optional<SocketOwner> refused;  // the first refused answer's owner, in the log already

  bool healthy();
};

enum class Readiness { healthy, serverEnded, deadline };

// Probes every pause until the deadline, and ends early when the server does: there is
// nothing left to wait for then.
Readiness awaitHealthy(HealthWatch& watch, Supervision& supervision, Clock::time_point deadline);

enum class Turn { serverAnswered, lockTaken, gaveUp, stopRequested };

// Another launcher of this user holds the lock: it is starting the server. Wait for that
// server on the readiness schedule, and try the lock again at every pause, so that a holder
// that gave up (it lets go before its failure dialog) or was killed hands over at once.
Turn awaitTurn(const std::string& data, platform::InstanceLock& lock, HealthWatch& watch,
               const platform::StopRequests& requests);

// Our start failed beside a server of our own user's, with no lock to say whose launcher
// starts it: probe on the readiness schedule until it answers, a request comes or the
// deadline passes.
Turn awaitOurs(HealthWatch& watch, const platform::StopRequests& requests,
               Clock::time_point deadline);

// Opens the browser on the app, without waiting for the browser program. A hand-off that
// failed (no browser program, one that could not be started, or, once looked at, one that
// ended with a failure) gets one log line saying why, since nothing else would tell the user
// why no page appeared.
Opener openApp(const platform::Handle& log);
void lookAtApp(const platform::Handle& log, Opener& opener, Clock::time_point deadline,
               const platform::StopRequests& requests);

// Waits for the server's end. While the browser program may still fail, the wait sleeps on
// the opener a pause at a time (a stop request wakes it too) and looks at the server between
// pauses, so the opener is reaped and its failure logged the moment it ends, and the server's
// end is seen within a pause, as in the readiness wait.
void awaitServerEndLookingAtApp(Supervision& supervision, Opener& opener,
                                const platform::Handle& log);

}  // namespace quenmark
