// The waits of a run: each probes, looks and sleeps on the pause of the readiness schedule.
#include "waits.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "log.h"

namespace quenmark {

void startWatcher(const std::shared_ptr<Supervision>& supervision) {
  try {
    std::thread([supervision] {
      platform::awaitStopRequest(supervision->requests);
      supervision->asker = platform::whoAsked(supervision->requests);
      // The order matters: asker is a plain field, to be read from another thread only once this
      // atomic flag shows true, and the kill comes last so that whoever sees the server end by it
      // finds the flag already set.
      supervision->stopRequested = true;
      (void)platform::kill(supervision->server);  // failed or not, the waits go on
    }).detach();
    supervision->watched = true;
  } catch (const std::system_error&) {
    // No thread: the waits take the requests (awaitServerEnd).
  }
}

bool awaitServerEnd(Supervision& supervision, std::optional<std::chrono::milliseconds> timeout) {
  // Once a request has been taken below, later calls only wait for the end and do not kill again.
  if (supervision.watched || supervision.stopRequested) {
    return platform::waitEnded(supervision.server, timeout);
  }
  const platform::Waited waited =
      platform::waitEndedOrStopRequest(supervision.server, timeout, supervision.requests);
  if (waited != platform::Waited::requested) return waited == platform::Waited::ended;
  supervision.asker = platform::whoAsked(supervision.requests);
  supervision.stopRequested = true;
  (void)platform::kill(supervision.server);  // as the watcher does
  // The caller's timeout no longer applies: after the kill the wait for the end has no limit.
  return platform::waitEnded(supervision.server, std::nullopt);
}

// A set refused also marks the line as logged, so later foreign answers, even from another owner,
// are turned down silently.
bool HealthWatch::healthy() {
  const Health health = checkHealth();
  if (health.foreign() && !refused) {
    logf(log, "port %d answered, but from %s; no browser for that answer", kPort,
         ownerText(health.owner).c_str());
    refused = health.owner;
  }
  return health.ours();
}

// The pause between probes is the wait on the server itself, so its end cuts the pause short. With
// a deadline already past there is no probe at all.
Readiness awaitHealthy(HealthWatch& watch, Supervision& supervision, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (watch.healthy()) return Readiness::healthy;
    if (awaitServerEnd(supervision, kPollPause)) return Readiness::serverEnded;
  }
  return Readiness::deadline;
}

Turn awaitTurn(const std::string& data, platform::InstanceLock& lock, HealthWatch& watch,
               const platform::StopRequests& requests) {
  const Clock::time_point deadline = Clock::now() + kReadyDeadline;
  while (Clock::now() < deadline) {
    if (watch.healthy()) return Turn::serverAnswered;
    if (platform::awaitStopRequest(requests, kPollPause)) return Turn::stopRequested;
    // Each try replaces the caller's lock, a failed one with a default value. Any state but held
    // ends the wait, so lock.state tells what the try really gave.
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

Turn awaitOurs(HealthWatch& watch, const platform::StopRequests& requests,
               Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    // The probe comes before the look for a request, so a server that answers wins over a stop
    // already pending.
    if (watch.healthy()) return Turn::serverAnswered;
    if (platform::awaitStopRequest(requests, kPollPause)) return Turn::stopRequested;
  }
  return Turn::gaveUp;
}

// A failure ends here as a log line and a default Opener, so the caller has no error to handle.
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

void awaitServerEndLookingAtApp(Supervision& supervision, Opener& opener,
                                const platform::Handle& log) {
  const Clock::time_point until = Clock::now() + kOpenerLooks;
  while (opener.pending() && Clock::now() < until) {
    // The min keeps the last look from being given a deadline past until.
    lookAtApp(log, opener, std::min(Clock::now() + kPollPause, until), supervision.requests);
    // A zero timeout makes this a look, not a sleep. Without a watcher it is also what takes a
    // stop request that woke the look above, and kills the server.
    if (awaitServerEnd(supervision, std::chrono::milliseconds(0))) return;
  }
  awaitServerEnd(supervision, std::nullopt);
}

}  // namespace quenmark
