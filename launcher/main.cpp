// The launcher's one run, top to bottom: data folder and log, the already-running check, the
// one-launcher-per-user lock (or the wait for the launcher that holds it), the server launch,
// the readiness wait, and the wait for the server to end.
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "desktop.h"
#include "instance_lock.h"
#include "launcher.h"
#include "log.h"
#include "process_tree.h"
#include "stop_requests.h"
#include "system.h"

namespace quenmark {
namespace {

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
void startWatcher(const std::shared_ptr<Supervision>& supervision) {
  try {
    std::thread([supervision] {
      platform::awaitStopRequest(supervision->requests);
      supervision->asker = platform::whoAsked(supervision->requests);
      supervision->stopRequested = true;
      platform::kill(supervision->server);
    }).detach();
    supervision->watched = true;
  } catch (const std::system_error&) {
    // No thread to watch with (a process limit, a small address space): the waits for the
    // server take the requests themselves.
  }
}

// Waits for the server's end, as waitEnded does. Without a watcher thread a request that comes
// meanwhile kills the server here, and the wait goes on until it has ended.
bool awaitServerEnd(Supervision& supervision, std::optional<std::chrono::milliseconds> timeout) {
  if (supervision.watched || supervision.stopRequested) {
    return platform::waitEnded(supervision.server, timeout);
  }
  const platform::Waited waited =
      platform::waitEndedOrStopRequest(supervision.server, timeout, supervision.requests);
  if (waited != platform::Waited::requested) return waited == platform::Waited::ended;
  supervision.asker = platform::whoAsked(supervision.requests);
  supervision.stopRequested = true;
  platform::kill(supervision.server);
  return platform::waitEnded(supervision.server, std::nullopt);
}

// The health check of a wait: a 200 counts only from a socket of our own user's. One from
// anyone else's is refused, and the log says so the first time, since no browser opens then.
struct HealthWatch {
  const platform::Handle& log;
  bool told = false;  // a refused answer is in the log already

  bool healthy() {
    const Health health = checkHealth();
    if (health.foreign() && !told) {
      logf(log, "port %d answered, but from %s; not opening the browser", kPort,
           ownerText(health.owner).c_str());
      told = true;
    }
    return health.ours();
  }
};

enum class Readiness { healthy, serverEnded, deadline };

// Probes every pause until the deadline, and ends early when the server does: there is
// nothing left to wait for then.
Readiness awaitHealthy(HealthWatch& watch, Supervision& supervision, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (watch.healthy()) return Readiness::healthy;
    if (awaitServerEnd(supervision, kPollPause)) return Readiness::serverEnded;
  }
  return Readiness::deadline;
}

enum class Turn { serverAnswered, lockTaken, gaveUp, stopRequested };

// Another launcher of this user holds the lock: it is starting the server. Wait for that
// server on the readiness schedule, and try the lock again at every pause, so that a holder
// that gave up (it lets go before its failure dialog) or was killed hands over at once.
Turn awaitTurn(const std::string& data, platform::InstanceLock& lock, HealthWatch& watch,
               const platform::StopRequests& requests) {
  const Clock::time_point deadline = Clock::now() + kReadyDeadline;
  while (Clock::now() < deadline) {
    if (watch.healthy()) return Turn::serverAnswered;
    if (platform::awaitStopRequest(requests, kPollPause)) return Turn::stopRequested;
    lock = platform::lockInstance(platform::kUserRuntimeFolders, data);
    if (lock.state != platform::LockState::held) return Turn::lockTaken;
  }
  return Turn::gaveUp;
}

// Opens the browser on the app. A hand-off that failed (no browser program, one that could
// not be started or ended with a failure) gets one log line saying why, since nothing else
// would tell the user why no page appeared.
void openApp(const platform::Handle& log, const platform::StopRequests& requests) {
  if (const platform::Result<void> opened = openBrowser(kRootUrl, requests); !opened) {
    logf(log, "no browser opened: %s", opened.error().text.c_str());
  }
}

// Before the lock no requests are held (an empty set): a request then ends the launcher
// outright. A launcher that waited holds them, and a request ends the wait for the opener.
void handOff(const platform::Handle& log, const platform::StopRequests& requests) {
  logf(log, "already running; opening browser");
  openApp(log, requests);
}

// A start that failed: nothing is supervised any more, so the lock goes before the dialog,
// and a launcher waiting for it takes over while the dialog is up.
int failStart(std::string_view message, platform::InstanceLock& lock,
              const platform::StopRequests& requests) {
  lock = {};
  fail(message, requests);
  return 1;
}

}  // namespace

int run() {
  platform::resetInherited();
  const std::string data = dataDir();
  const platform::Handle log = openLog(data);

  Health running = checkHealth();
  if (running.ours()) {
    handOff(log, platform::StopRequests{});
    return 0;
  }

  // Held from before the lock, so that a request ends a waiting launcher as it does the one
  // it waits for; from before the server exists, so that no request can end us between its
  // start and the watcher's; and before any dialog, so that a request ends a dialog at once.
  const auto supervision = std::make_shared<Supervision>();
  supervision->requests = platform::holdStopRequests();
  const platform::StopRequests& requests = supervision->requests;

  // One launcher of this user starts and supervises the server. Another one started before
  // that server answers (a double click) starts nothing while it waits: a second server could
  // not have the port. Failures are the holder's to report.
  platform::InstanceLock lock = platform::lockInstance(platform::kUserRuntimeFolders, data);
  if (lock.state == platform::LockState::held) {
    logf(log, "another launcher of this user is starting the server; waiting for it");
    HealthWatch watch{log};
    switch (awaitTurn(data, lock, watch, requests)) {
      case Turn::serverAnswered:
        handOff(log, requests);
        return 0;
      case Turn::gaveUp:
        // Whatever holds the lock never started a server: a launcher that hangs, or another
        // program that opened the file without sharing it.
        logf(log, "no server answered while the lock stayed held for %lld s; giving up",
             static_cast<long long>(kReadyDeadline.count()));
        return 0;
      case Turn::stopRequested:
        logf(log, "stopped while waiting for the other launcher's server");
        return 0;
      case Turn::lockTaken:
        logf(log, "the launcher that held the lock has let go of it; taking over");
        // The supervisor now: its server may have answered meanwhile.
        running = checkHealth();
        if (running.ours()) {
          handOff(log, requests);
          return 0;
        }
        // The holder gave up beside someone else's server, and told the user so. A start of
        // ours could only fail the same way: one double click, one dialog.
        if (watch.told && running.foreign()) {
          logf(log, "port %d still answers from %s; not starting a second server", kPort,
               ownerText(running.owner).c_str());
          return 0;
        }
    }
  }

  const std::optional<Layout> found = layout();
  if (!found) {
    // A layout relative to the working folder would start whatever lies there.
    logf(log, "start failed: the launcher's own path is unknown, so its runtime cannot be found");
    return failStart(kCouldNotStart, lock, requests);
  }
  const Layout& paths = *found;
  if (!platform::exists(paths.runtime)) {
    logf(log, "runtime missing: %s", paths.runtime.c_str());
    return failStart(kMissingRuntime, lock, requests);
  }

  // Another user's server (or a program squatting the port) is never handed our user's
  // browser: we go on as if nothing answered, and our own start then fails visibly.
  if (running.foreign()) {
    logf(log, "port %d is held by %s; starting our own server", kPort,
         ownerText(running.owner).c_str());
  }
  platform::Result<platform::Spawned> spawned = platform::spawnServer({
      .program = paths.runtime,
      .args = {paths.script},
      .workingDir = paths.app,
      .env = serverEnvironment(platform::environment(), data, platform::kEnvIgnoresCase),
      .output = &log,
  });
  if (!spawned) {
    logf(log, "start failed: %s", spawned.error().text.c_str());
    return failStart(kCouldNotStart, lock, requests);
  }
  supervision->server = std::move(spawned->process);
  const platform::Process& server = supervision->server;
  logf(log, "started pid %d", server.pid);
  if (!spawned->whyUnguarded.empty()) {
    logf(log, "the server will not end with the launcher: %s", spawned->whyUnguarded.c_str());
  }
  startWatcher(supervision);
  platform::endAtSessionEnd(requests, server);

  // Another user's server that answered before ours started is in the log already.
  HealthWatch watch{log, running.foreign()};
  const Readiness readiness = awaitHealthy(watch, *supervision, Clock::now() + kReadyDeadline);
  bool answered = readiness == Readiness::healthy;
  if (answered) {
    openApp(log, requests);
  } else if (readiness == Readiness::deadline) {
    // Past the deadline the browser stays shut, but a server that answers late is a server
    // that started: probing goes on, on the same schedule, until it answers or ends.
    answered = awaitHealthy(watch, *supervision, Clock::time_point::max()) == Readiness::healthy;
    if (answered) logf(log, "the server answered after the deadline; the browser was not opened");
  }

  awaitServerEnd(*supervision, std::nullopt);
  const platform::ServerEnd end = platform::howEnded(server);
  // Written here, not by the watcher: the lines of a run come in its order.
  if (supervision->stopRequested) {
    const std::optional<platform::StopAsker>& asker = supervision->asker;
    logf(log, "stop requested: %s",
         asker ? stopText(*asker).c_str() : "a request that the system does not name");
  }
  if (end.keeperLost) {
    logf(log, "the server's keeper was lost; the launcher ended the server's tree itself");
  }
  for (const platform::Leftover& left : end.leftovers) {
    logf(log, "could not end %s, which the server started; left running",
         leftoverText(left).c_str());
  }
  logf(log, "server exited");
  if (end.ending) {
    const std::string signal = end.ending->bySignal ? platform::signalName(end.ending->code) : "";
    logf(log, "%s", endingText(*end.ending, signal).c_str());
  }
  platform::serverEndLogged(requests);
  // A server that never answered and ended by itself failed to start, whenever it ended.
  if (!answered && !supervision->stopRequested) {
    // Most often the port was taken: say by what, looked up only now that it matters.
    if (const std::optional<std::string> holder = holderLine(platform::portHolders(kPort), kPort)) {
      logf(log, "%s", holder->c_str());
    }
    logf(log, "start failed: %s", kEndedBeforeReady.data());
    return failStart(kCouldNotStart, lock, requests);
  }
  return 0;
}

}  // namespace quenmark
