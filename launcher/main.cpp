// The launcher's one run, top to bottom: data folder and log, the already-running check, the
// one-launcher-per-user lock (or the wait for the launcher that holds it), the server launch,
// the readiness wait, and the wait for the server to end. With `--stop`, instead, the stop of
// this user's running launcher. run() at the end is the steps in order; each step above it
// ends the run with its exit status, or lets it go on.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop.h"
#include "instance_lock.h"
#include "launcher.h"
#include "log.h"
#include "process_tree.h"
#include "stop_requests.h"
#include "system.h"
#include "waits.h"

namespace quenmark {
namespace {

// Before the lock no requests are held (an empty set): a request then ends the launcher
// outright. A launcher that waited holds them, and a request ends its look at the opener.
void handOff(const platform::Handle& log, const platform::StopRequests& requests) {
  logf(log, "already running; opening browser");
  Opener opener = openApp(log);
  lookAtApp(log, opener, Clock::now() + kHandOffLook, requests);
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

// What the steps of a run share.
struct Run {
  std::string data;
  platform::Handle log;
  Health running;  // what answered: at the first probe, or once this launcher took over
  // The stop requests, held from before the lock, then the server.
  std::shared_ptr<Supervision> supervision = std::make_shared<Supervision>();
  // Where `--stop` finds this launcher, waiting or supervising, until the run ends.
  platform::LauncherRecord record;
  platform::InstanceLock lock;
  HealthWatch watch{log, std::nullopt};
  Clock::time_point deadline;  // of the readiness wait, once the server started
};

// The end of the run, with its exit status; nothing: the run goes on.
using Ended = std::optional<int>;

// Another user's server that a dialog of ours is up about is the same click again, or a
// second click on the same answer: the dialog is the answer.
Ended answerFirstProbe(Run& run) {
  run.running = checkHealth();
  const Decision first = decide({
      .at = Fork::At::firstProbe,
      .port = answerHolder(run.running),
      .dialog = run.running.foreign() ? dialogShown(run.data, ownerKey(run.running.owner))
                                      : DialogUp::none,
  });
  if (first.step == Decision::Step::handOff) {
    handOff(run.log, platform::StopRequests{});
    return first.status;
  }
  if (first.step == Decision::Step::quiet) return quietBesideTheDialog(run.log, run.running, first);
  return {};
}

// The lock came free while this launcher waited: the supervisor now. Its server may have
// answered meanwhile, or another user's may.
Ended takeOver(Run& run) {
  const platform::StopRequests& requests = run.supervision->requests;
  logf(run.log, "the launcher that held the lock has let go of it; taking over");
  run.running = checkHealth();
  const std::string key = ownerKey(run.running.owner);
  const Decision next = decide({
      .at = Fork::At::tookOver,
      .locked = true,
      .port = answerHolder(run.running),
      .dialog = run.running.foreign() ? dialogShown(run.data, key) : DialogUp::none,
  });
  if (next.step == Decision::Step::handOff) {
    handOff(run.log, requests);
    return next.status;
  }
  if (next.step == Decision::Step::quiet) {
    // The holder gave up beside someone else's server, and tells the user so.
    logf(run.log, "port %d still answers from %s; not starting a second server", kPort,
         ownerText(run.running.owner).c_str());
    return next.status;
  }
  if (next.step == Decision::Step::dialog) {
    // The holder let go without a word (it was killed): the user hears it from us.
    logf(run.log,
         "start failed: port %d answers from %s, and the launcher that held the lock ended "
         "without saying so",
         kPort, ownerText(run.running.owner).c_str());
    return failStart(run.log, kCouldNotStart, run.lock, takeDialog(run.data, key), requests);
  }
  return {};
}

// One launcher of this user starts and supervises the server. Another one started before
// that server answers (a double click) starts nothing while it waits: a second server could
// not have the port. Failures are the holder's to report. Without a lock (none could be
// made) this launcher supervises as the one that took it.
Ended takeTheLock(Run& run) {
  const platform::StopRequests& requests = run.supervision->requests;
  run.lock = platform::lockInstance(platform::kUserRuntimeFolders, run.data).value_or({});
  // A launcher that failed beside another user's server takes the dialog lock before it lets
  // go of this one, so a dialog that went up since the first probe shows here.
  if (run.lock.state == platform::LockState::taken && run.running.foreign()) {
    const Decision locked = decide({
        .at = Fork::At::firstProbe,
        .locked = true,
        .port = PortHolder::foreign,
        .dialog = dialogShown(run.data, ownerKey(run.running.owner)),
    });
    if (locked.step == Decision::Step::quiet) {
      return quietBesideTheDialog(run.log, run.running, locked);
    }
  }
  if (run.lock.state != platform::LockState::held) return {};
  logf(run.log, "another launcher of this user is starting the server; waiting for it");
  switch (awaitTurn(run.data, run.lock, run.watch, requests)) {
    case Turn::serverAnswered:
      handOff(run.log, requests);
      return 0;
    case Turn::gaveUp:
      // Whatever holds the lock never started a server: a launcher that hangs, or another
      // program that opened the file without sharing it.
      logf(run.log, "no server answered while the lock stayed held for %lld s; giving up",
           static_cast<long long>(kReadyDeadline.count()));
      return 0;
    case Turn::stopRequested:
      logf(run.log, "stopped while waiting for the other launcher's server");
      return 0;
    case Turn::lockTaken:
      break;
  }
  return takeOver(run);
}

// The supervisor's start of the server, once the install and the environment allow it; the
// watcher takes the stop requests from then on.
Ended startServer(Run& run) {
  const platform::StopRequests& requests = run.supervision->requests;
  // The supervisor from here on: its log says once which launcher runs.
  logf(run.log, "quenmark %s (%s)", QUENMARK_VERSION, QUENMARK_PLATFORM);
  const std::optional<Layout> found = layout();
  if (!found) {
    // A layout relative to the working folder would start whatever lies there.
    logf(run.log,
         "start failed: the launcher's own path is unknown, so its runtime cannot be found");
    return failStart(run.log, kCouldNotStart, run.lock, takeDialog(run.data, ""), requests);
  }
  const Layout& paths = *found;
  if (!platform::exists(paths.runtime)) {
    logf(run.log, "runtime missing: %s", paths.runtime.c_str());
    return failStart(run.log, kMissingRuntime, run.lock, takeDialog(run.data, ""), requests);
  }

  // Another user's server (or a program squatting the port) is never handed our user's
  // browser: we go on as if nothing answered, and our own start then fails visibly.
  if (run.running.foreign()) {
    logf(run.log, "port %d is held by %s; starting our own server", kPort,
         ownerText(run.running.owner).c_str());
    run.watch.refused = run.running.owner;  // named in the log already
  }
  // A server started without the user's environment (no PATH, no SystemRoot) would fail
  // in ways that name nothing: the start fails here, saying why.
  const platform::Result<std::vector<std::string>> inherited = platform::environment();
  if (!inherited) {
    logf(run.log, "start failed: the environment could not be read: %s",
         inherited.error().text.c_str());
    return failStart(run.log, kCouldNotStart, run.lock, takeDialog(run.data, ""), requests);
  }
  platform::Result<platform::Spawned> spawned = platform::spawnServer({
      .program = paths.runtime,
      .args = {paths.script},
      .workingDir = paths.app,
      .env = serverEnvironment(*inherited, run.data, platform::kEnvIgnoresCase),
      .output = &run.log,
  });
  if (!spawned) {
    logf(run.log, "start failed: %s", spawned.error().text.c_str());
    return failStart(run.log, kCouldNotStart, run.lock, takeDialog(run.data, ""), requests);
  }
  run.supervision->server = std::move(spawned->process);
  const platform::Process& server = run.supervision->server;
  logf(run.log, "started pid %d", server.pid);
  if (!spawned->whyUnguarded.empty()) {
    logf(run.log, "the server will not end with the launcher: %s", spawned->whyUnguarded.c_str());
  }
  startWatcher(run.supervision);
  platform::endAtSessionEnd(requests, server);
  return {};
}

// How the server ended, in the run's order: the request that stopped it, the keeper's loss,
// what could not be ended, then the end itself. Written here, not by the watcher.
void logServerEnd(const Run& run) {
  const Supervision& supervision = *run.supervision;
  const platform::ServerEnd end = platform::howEnded(supervision.server);
  if (supervision.stopRequested) {
    const std::optional<platform::StopAsker>& asker = supervision.asker;
    logf(run.log, "stop requested: %s",
         asker ? stopText(*asker).c_str() : "a request that the system does not name");
  }
  if (end.keeperLost) {
    logf(run.log, "the server's keeper was lost; the launcher ended the server's tree itself");
  }
  for (const platform::Leftover& left : end.leftovers) {
    logf(run.log, "could not end %s, which the server started; left running",
         leftoverText(left).c_str());
  }
  logf(run.log, "server exited");
  if (end.ending) {
    const std::string signal = end.ending->bySignal ? platform::signalName(end.ending->code) : "";
    logf(run.log, "%s", endingText(*end.ending, signal).c_str());
  }
  platform::serverEndLogged(supervision.requests);
}

// The readiness wait, the browser once the server answers, and the wait for the server's end.
// True when it answered or a stop request ended it; false: it ended by itself without ever
// having answered, a failed start.
bool superviseServer(Run& run) {
  Supervision& supervision = *run.supervision;
  run.deadline = Clock::now() + kReadyDeadline;
  const Readiness readiness = awaitHealthy(run.watch, supervision, run.deadline);
  bool answered = readiness == Readiness::healthy;
  Opener opener;
  if (answered) {
    opener = openApp(run.log);
  } else if (readiness == Readiness::deadline) {
    // Past the deadline the browser stays shut, but a server that answers late is a server
    // that started: probing goes on, on the same schedule, until it answers or ends.
    answered = awaitHealthy(run.watch, supervision, Clock::time_point::max()) == Readiness::healthy;
    if (answered) {
      logf(run.log, "the server answered after the deadline; the browser was not opened");
    }
  }
  awaitServerEndLookingAtApp(supervision, opener, run.log);
  logServerEnd(run);
  return answered || supervision.stopRequested;
}

// A server that never answered and ended by itself failed to start, whenever it ended. Most
// often the port was taken: say by what, looked up only now that it matters.
int afterAFailedStart(Run& run) {
  const platform::StopRequests& requests = run.supervision->requests;
  const PortHolders holders = platform::portHolders(kPort);
  if (const std::optional<std::string> holder = holderLine(holders, kPort)) {
    logf(run.log, "%s", holder->c_str());
  }
  const PortHolder port = portHolder(holders, run.watch.refused.has_value());
  // The owner that a dialog would be about: the one whose answer the log named, else the
  // first listener that is not ours.
  std::optional<SocketOwner> other = run.watch.refused;
  for (const SocketOwner& listener : holders.listeners) {
    if (!other && !trusted(listener)) other = listener;
  }
  const std::string key = port == PortHolder::foreign && other ? ownerKey(*other) : "";
  DialogTurn dialog = takeDialog(run.data, key);
  const Decision last = decide({
      .at = Fork::At::startFailed,
      .locked = run.lock.state == platform::LockState::taken,
      .port = port,
      .dialog = port == PortHolder::foreign ? dialog.up : DialogUp::none,
  });
  if (last.step == Decision::Step::awaitOurs) {
    dialog = {};
    switch (awaitOurs(run.watch, requests, run.deadline)) {
      case Turn::serverAnswered:
        handOff(run.log, requests);
        return 0;
      case Turn::stopRequested:
        logf(run.log, "stopped while waiting for the other launcher's server");
        return 0;
      default:
        dialog = takeDialog(run.data, "");
        break;
    }
  }
  logf(run.log, "start failed: %s", kEndedBeforeReady.data());
  if (last.step == Decision::Step::quiet) {
    // A dialog about this same owner is up: this start was the same click's.
    logf(run.log,
         "another launcher of this user shows the dialog about %s; not showing a second one",
         ownerText(other.value_or(SocketOwner{})).c_str());
    return last.status;
  }
  return failStart(run.log, kCouldNotStart, run.lock, std::move(dialog), requests);
}

}  // namespace

int run(const std::vector<std::string>& arguments) {
  platform::resetInherited();
  if (asksToStop(arguments)) return stopRunning();
  Run run;
  run.data = dataDir();
  // Without a log the lines go to standard error instead (logf): the run goes on.
  run.log = openLog(run.data).value_or(platform::Handle{});
  if (const Ended ended = answerFirstProbe(run)) return *ended;

  // Held from before the lock, so that a request ends a waiting launcher as it does the one
  // it waits for; from before the server exists, so that no request can end us between its
  // start and the watcher's; and before any dialog, so that a request ends a dialog at once.
  run.supervision->requests = platform::holdStopRequests();
  run.record = platform::recordLauncher(platform::kUserRuntimeFolders, run.data);

  if (const Ended ended = takeTheLock(run)) return *ended;
  if (const Ended ended = startServer(run)) return *ended;
  if (superviseServer(run)) return 0;
  return afterAFailedStart(run);
}

}  // namespace quenmark
