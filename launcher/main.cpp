// The launcher's one run, top to bottom: data folder and log, the already-running check, the
// one-launcher-per-user lock (or the wait for the launcher that holds it), the server launch,
// the readiness wait, and the wait for the server to end. With `--stop`, instead, the stop of
// this user's running launcher.
#include <algorithm>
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
// anyone else's is refused, and the log says so the first time.
struct HealthWatch {
  const platform::Handle& log;
  std::optional<SocketOwner> refused;  // the first refused answer's owner, in the log already

  bool healthy() {
    const Health health = checkHealth();
    if (health.foreign() && !refused) {
      logf(log, "port %d answered, but from %s; no browser for that answer", kPort,
           ownerText(health.owner).c_str());
      refused = health.owner;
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
    lock = platform::lockInstance(platform::kUserRuntimeFolders, data).value_or({});
    if (lock.state != platform::LockState::held) {
      // A stop that came for both launchers at once ends this one too, before it takes over.
      return platform::awaitStopRequest(requests, std::chrono::milliseconds(0))
                 ? Turn::stopRequested
                 : Turn::lockTaken;
    }
  }
  return Turn::gaveUp;
}

// Our start failed beside a server of our own user's, with no lock to say whose launcher
// starts it: probe on the readiness schedule until it answers, a request comes or the
// deadline passes.
Turn awaitOurs(HealthWatch& watch, const platform::StopRequests& requests,
               Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (watch.healthy()) return Turn::serverAnswered;
    if (platform::awaitStopRequest(requests, kPollPause)) return Turn::stopRequested;
  }
  return Turn::gaveUp;
}

// Opens the browser on the app, without waiting for the browser program. A hand-off that
// failed (no browser program, one that could not be started, or, once looked at, one that
// ended with a failure) gets one log line saying why, since nothing else would tell the user
// why no page appeared.
Opener openApp(const platform::Handle& log) {
  platform::Result<Opener> opener = openBrowser(kRootUrl);
  if (!opener) {
    logf(log, "no browser opened: %s", opener.error().text.c_str());
    return {};
  }
  return std::move(*opener);
}

void lookAtApp(const platform::Handle& log, Opener& opener, Clock::time_point deadline,
               const platform::StopRequests& requests) {
  if (const platform::Result<void> ended = lookAtOpener(opener, deadline, requests); !ended) {
    logf(log, "no browser opened: %s", ended.error().text.c_str());
  }
}

// Before the lock no requests are held (an empty set): a request then ends the launcher
// outright. A launcher that waited holds them, and a request ends its look at the opener.
void handOff(const platform::Handle& log, const platform::StopRequests& requests) {
  logf(log, "already running; opening browser");
  Opener opener = openApp(log);
  lookAtApp(log, opener, Clock::now() + kHandOffLook, requests);
}

// Waits for the server's end. While the browser program may still fail, the wait sleeps on
// the opener a pause at a time (a stop request wakes it too) and looks at the server between
// pauses, so the opener is reaped and its failure logged the moment it ends, and the server's
// end is seen within a pause, as in the readiness wait.
void awaitServerEndLookingAtApp(Supervision& supervision, Opener& opener,
                                const platform::Handle& log) {
  const Clock::time_point until = Clock::now() + kOpenerLooks;
  while (opener.pending() && Clock::now() < until) {
    lookAtApp(log, opener, std::min(Clock::now() + kPollPause, until), supervision.requests);
    if (awaitServerEnd(supervision, std::chrono::milliseconds(0))) return;
  }
  awaitServerEnd(supervision, std::nullopt);
}

// Whether a dialog is up, from the dialog lock, and whether it is about this owner.
DialogUp dialogShown(const std::string& data, std::string_view key) {
  return dialogUp(platform::shownDialog(platform::kUserRuntimeFolders, data), key);
}

// The dialog lock for a dialog about the owner with that key ("" when the port is not
// another's), and what it says of a dialog that another launcher shows already.
struct DialogTurn {
  platform::DialogLock lock;
  DialogUp up = DialogUp::none;
};
DialogTurn takeDialog(const std::string& data, std::string_view key) {
  DialogTurn turn{platform::holdDialog(platform::kUserRuntimeFolders, data, key)};
  if (turn.lock.state == platform::LockState::held) turn.up = dialogUp(turn.lock.owner, key);
  return turn;
}

// The port answers from the owner that another launcher of this user shows the dialog about:
// this start is the same click's, and the dialog that is up is the user's answer.
int quietBesideTheDialog(const platform::Handle& log, const Health& running,
                         const Decision& decision) {
  logf(log,
       "port %d answers from %s, and another launcher of this user shows the dialog about it; "
       "starting nothing",
       kPort, ownerText(running.owner).c_str());
  return decision.status;
}

// A start that failed: nothing is supervised any more, so the lock goes before the dialog,
// and a launcher waiting for it takes over while the dialog is up. The dialog lock, taken
// before, tells that launcher a dialog is up; it goes when this call returns. A dialog that
// could not be shown leaves the log as the one place that says what happened.
int failStart(const platform::Handle& log, std::string_view message, platform::InstanceLock& lock,
              [[maybe_unused]] DialogTurn dialog, const platform::StopRequests& requests) {
  lock = {};
  if (const platform::Result<void> shown = fail(message, requests); !shown) {
    logf(log, "no dialog shown: %s", shown.error().text.c_str());
  }
  return 1;
}

// `--stop` could not stop the launcher, or not look for one: said in the log, on standard error
// and, since the menu entry that runs it has no terminal, in a dialog.
int failStop(const platform::Handle& log, const std::string& why) {
  logf(log, "--stop failed: %s", why.c_str());
  platform::writeOutsideLog("quenmark --stop: " + why + "\n");
  // A program that runs --stop and says the failure itself (the setup, silent or not) would
  // be held by a dialog that nobody may be there to close.
  const std::optional<std::string> noDialog = platform::env(kStopNoDialog);
  if (noDialog && !noDialog->empty()) return 1;
  if (const platform::Result<void> shown = fail(kCouldNotStop, platform::StopRequests{}); !shown) {
    logf(log, "no dialog shown: %s", shown.error().text.c_str());
  }
  return 1;
}

// Asks this user's running launchers, the supervising one and any that wait for it, to stop
// as a termination request would, and waits for them to end. Starts nothing.
int stopRunning() {
  const std::string data = dataDir();
  const platform::Handle log = openLog(data).value_or(platform::Handle{});
  const platform::Result<platform::Stopped> stopped =
      platform::stopLaunchers(platform::kUserRuntimeFolders, data, kStopWait);
  if (!stopped) {
    return failStop(log, "cannot look for a running launcher: " + stopped.error().text);
  }
  if (!stopped->running.empty()) {
    return failStop(log, launchersText(stopped->running) + " did not stop within " +
                             std::to_string(kStopWait.count()) + " s");
  }
  if (stopped->ended.empty()) {
    logf(log, "--stop: no launcher of this user is running");
  } else {
    logf(log, "--stop: %s stopped", launchersText(stopped->ended).c_str());
  }
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& arguments) {
  platform::resetInherited();
  if (asksToStop(arguments)) return stopRunning();
  const std::string data = dataDir();
  // Without a log the lines go to standard error instead (logf): the run goes on.
  const platform::Handle log = openLog(data).value_or(platform::Handle{});

  // Another user's server that a dialog of ours is up about is the same click again, or a
  // second click on the same answer: the dialog is the answer.
  Health running = checkHealth();
  const Decision first = decide({
      .at = Fork::At::firstProbe,
      .port = answerHolder(running),
      .dialog = running.foreign() ? dialogShown(data, ownerKey(running.owner)) : DialogUp::none,
  });
  if (first.step == Decision::Step::handOff) {
    handOff(log, platform::StopRequests{});
    return first.status;
  }
  if (first.step == Decision::Step::quiet) return quietBesideTheDialog(log, running, first);

  // Held from before the lock, so that a request ends a waiting launcher as it does the one
  // it waits for; from before the server exists, so that no request can end us between its
  // start and the watcher's; and before any dialog, so that a request ends a dialog at once.
  const auto supervision = std::make_shared<Supervision>();
  supervision->requests = platform::holdStopRequests();
  const platform::StopRequests& requests = supervision->requests;
  // Where `--stop` finds this launcher, waiting or supervising, until the run ends.
  const platform::LauncherRecord record =
      platform::recordLauncher(platform::kUserRuntimeFolders, data);

  // One launcher of this user starts and supervises the server. Another one started before
  // that server answers (a double click) starts nothing while it waits: a second server could
  // not have the port. Failures are the holder's to report.
  // Without a lock (none could be made) this launcher supervises as the one that took it.
  platform::InstanceLock lock =
      platform::lockInstance(platform::kUserRuntimeFolders, data).value_or({});
  HealthWatch watch{log, std::nullopt};
  // A launcher that failed beside another user's server takes the dialog lock before it lets
  // go of this one, so a dialog that went up since the first probe shows here.
  if (lock.state == platform::LockState::taken && running.foreign()) {
    const Decision locked = decide({
        .at = Fork::At::firstProbe,
        .locked = true,
        .port = PortHolder::foreign,
        .dialog = dialogShown(data, ownerKey(running.owner)),
    });
    if (locked.step == Decision::Step::quiet) return quietBesideTheDialog(log, running, locked);
  }
  if (lock.state == platform::LockState::held) {
    logf(log, "another launcher of this user is starting the server; waiting for it");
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
      case Turn::lockTaken: {
        logf(log, "the launcher that held the lock has let go of it; taking over");
        // The supervisor now: its server may have answered meanwhile, or another user's may.
        running = checkHealth();
        const std::string key = ownerKey(running.owner);
        const Decision next = decide({
            .at = Fork::At::tookOver,
            .locked = true,
            .port = answerHolder(running),
            .dialog = running.foreign() ? dialogShown(data, key) : DialogUp::none,
        });
        if (next.step == Decision::Step::handOff) {
          handOff(log, requests);
          return next.status;
        }
        if (next.step == Decision::Step::quiet) {
          // The holder gave up beside someone else's server, and tells the user so.
          logf(log, "port %d still answers from %s; not starting a second server", kPort,
               ownerText(running.owner).c_str());
          return next.status;
        }
        if (next.step == Decision::Step::dialog) {
          // The holder let go without a word (it was killed): the user hears it from us.
          logf(log,
               "start failed: port %d answers from %s, and the launcher that held the lock ended "
               "without saying so",
               kPort, ownerText(running.owner).c_str());
          return failStart(log, kCouldNotStart, lock, takeDialog(data, key), requests);
        }
      }
    }
  }

  // The supervisor from here on: its log says once which launcher runs.
  logf(log, "quenmark %s (%s)", QUENMARK_VERSION, QUENMARK_PLATFORM);
  const std::optional<Layout> found = layout();
  if (!found) {
    // A layout relative to the working folder would start whatever lies there.
    logf(log, "start failed: the launcher's own path is unknown, so its runtime cannot be found");
    return failStart(log, kCouldNotStart, lock, takeDialog(data, ""), requests);
  }
  const Layout& paths = *found;
  if (!platform::exists(paths.runtime)) {
    logf(log, "runtime missing: %s", paths.runtime.c_str());
    return failStart(log, kMissingRuntime, lock, takeDialog(data, ""), requests);
  }

  // Another user's server (or a program squatting the port) is never handed our user's
  // browser: we go on as if nothing answered, and our own start then fails visibly.
  if (running.foreign()) {
    logf(log, "port %d is held by %s; starting our own server", kPort,
         ownerText(running.owner).c_str());
    watch.refused = running.owner;  // named in the log already
  }
  // A server started without the user's environment (no PATH, no SystemRoot) would fail
  // in ways that name nothing: the start fails here, saying why.
  const platform::Result<std::vector<std::string>> inherited = platform::environment();
  if (!inherited) {
    logf(log, "start failed: the environment could not be read: %s",
         inherited.error().text.c_str());
    return failStart(log, kCouldNotStart, lock, takeDialog(data, ""), requests);
  }
  platform::Result<platform::Spawned> spawned = platform::spawnServer({
      .program = paths.runtime,
      .args = {paths.script},
      .workingDir = paths.app,
      .env = serverEnvironment(*inherited, data, platform::kEnvIgnoresCase),
      .output = &log,
  });
  if (!spawned) {
    logf(log, "start failed: %s", spawned.error().text.c_str());
    return failStart(log, kCouldNotStart, lock, takeDialog(data, ""), requests);
  }
  supervision->server = std::move(spawned->process);
  const platform::Process& server = supervision->server;
  logf(log, "started pid %d", server.pid);
  if (!spawned->whyUnguarded.empty()) {
    logf(log, "the server will not end with the launcher: %s", spawned->whyUnguarded.c_str());
  }
  startWatcher(supervision);
  platform::endAtSessionEnd(requests, server);

  const Clock::time_point deadline = Clock::now() + kReadyDeadline;
  const Readiness readiness = awaitHealthy(watch, *supervision, deadline);
  bool answered = readiness == Readiness::healthy;
  Opener opener;
  if (answered) {
    opener = openApp(log);
  } else if (readiness == Readiness::deadline) {
    // Past the deadline the browser stays shut, but a server that answers late is a server
    // that started: probing goes on, on the same schedule, until it answers or ends.
    answered = awaitHealthy(watch, *supervision, Clock::time_point::max()) == Readiness::healthy;
    if (answered) logf(log, "the server answered after the deadline; the browser was not opened");
  }

  awaitServerEndLookingAtApp(*supervision, opener, log);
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
  if (answered || supervision->stopRequested) return 0;

  // A server that never answered and ended by itself failed to start, whenever it ended. Most
  // often the port was taken: say by what, looked up only now that it matters.
  const PortHolders holders = platform::portHolders(kPort);
  if (const std::optional<std::string> holder = holderLine(holders, kPort)) {
    logf(log, "%s", holder->c_str());
  }
  const PortHolder port = portHolder(holders, watch.refused.has_value());
  // The owner that a dialog would be about: the one whose answer the log named, else the
  // first listener that is not ours.
  std::optional<SocketOwner> other = watch.refused;
  for (const SocketOwner& listener : holders.listeners) {
    if (!other && !trusted(listener)) other = listener;
  }
  const std::string key = port == PortHolder::foreign && other ? ownerKey(*other) : "";
  DialogTurn dialog = takeDialog(data, key);
  const Decision last = decide({
      .at = Fork::At::startFailed,
      .locked = lock.state == platform::LockState::taken,
      .port = port,
      .dialog = port == PortHolder::foreign ? dialog.up : DialogUp::none,
  });
  if (last.step == Decision::Step::awaitOurs) {
    dialog = {};
    switch (awaitOurs(watch, requests, deadline)) {
      case Turn::serverAnswered:
        handOff(log, requests);
        return 0;
      case Turn::stopRequested:
        logf(log, "stopped while waiting for the other launcher's server");
        return 0;
      default:
        dialog = takeDialog(data, "");
        break;
    }
  }
  logf(log, "start failed: %s", kEndedBeforeReady.data());
  if (last.step == Decision::Step::quiet) {
    // A dialog about this same owner is up: this start was the same click's.
    logf(log, "another launcher of this user shows the dialog about %s; not showing a second one",
         ownerText(other.value_or(SocketOwner{})).c_str());
    return last.status;
  }
  return failStart(log, kCouldNotStart, lock, std::move(dialog), requests);
}

}  // namespace quenmark
