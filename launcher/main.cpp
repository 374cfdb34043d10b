// The launcher's one run, top to bottom: data folder and log, the already-running check, the
// one-launcher-per-user lock, the server launch, the readiness wait, and the wait for the
// server to end.
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "launcher.h"

namespace quenmark {
namespace {

// What the watcher and the main sequence share. The watcher may still be waiting when the run
// ends, so it holds a share of its own.
struct Supervision {
  platform::Requests requests;
  platform::Process server;
  std::atomic<bool> stopRequested{false};
};

// The watcher: the first stop request kills the server at once; later ones change nothing.
void startWatcher(const std::shared_ptr<Supervision>& supervision) {
  try {
    std::thread([supervision] {
      platform::awaitRequest(supervision->requests);
      supervision->stopRequested = true;
      platform::kill(supervision->server);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to watch with: a request then ends the launcher outright, and the server's
    // lifetime guard takes the server with it.
    platform::releaseRequests(supervision->requests);
  }
}

enum class Readiness { healthy, serverEnded, deadline };

// Probes every pause until the deadline. The pause ends early when the server ends: there is
// nothing left to wait for then. Without a server of our own it is a plain pause.
Readiness awaitHealthy(const platform::Process* server) {
  const Clock::time_point deadline = Clock::now() + kReadyDeadline;
  while (Clock::now() < deadline) {
    if (healthy()) return Readiness::healthy;
    if (server == nullptr) {
      std::this_thread::sleep_for(kPollPause);
    } else if (platform::waitEnded(*server, kPollPause)) {
      return Readiness::serverEnded;
    }
  }
  return Readiness::deadline;
}

// Opens the browser on the app. A machine without any browser program gets one log line
// saying what was looked for, since nothing else would tell the user why no page appeared.
void openApp(const platform::Handle& log) {
  if (const std::string missing = openBrowser(kRootUrl); !missing.empty()) {
    logf(log, "no browser opened: %s", missing.c_str());
  }
}

}  // namespace

int run() {
  const std::string data = dataDir();
  const platform::Handle log = openLog(data);

  const Health running = checkHealth();
  if (running.ours()) {
    logf(log, "already running; opening browser");
    openApp(log);
    return 0;
  }
  // Another user's server (or a program squatting the port) is never handed our user's
  // browser: we go on as if nothing answered, and our own start then fails visibly.
  if (running.foreign) {
    logf(log, "port %d is held by another user's process (%s); starting our own server", kPort,
         running.foreign->c_str());
  }

  // One launcher of this user starts and supervises the server. Another one started before
  // that server answers (a double click) starts nothing: a second server could not have the
  // port. It waits for the first one's server instead; failures are the holder's to report.
  const platform::InstanceLock lock = platform::lockInstance(data);
  if (lock.state == platform::LockState::held) {
    if (awaitHealthy(nullptr) == Readiness::healthy) {
      logf(log, "already running; opening browser");
      openApp(log);
    }
    return 0;
  }

  // Held from before the server exists, so no request can end us between its start and the
  // watcher's; and before any dialog, so that a request ends a dialog at once.
  const auto supervision = std::make_shared<Supervision>();
  supervision->requests = platform::holdRequests();
  const platform::Requests& requests = supervision->requests;

  const Layout paths = layout();
  if (!platform::exists(paths.runtime)) {
    logf(log, "runtime missing: %s", paths.runtime.c_str());
    fail(kMissingRuntime, requests);
    return 1;
  }

  platform::Spawned spawned = platform::spawnServer({
      .program = paths.runtime,
      .args = {paths.script},
      .workingDir = paths.app,
      .env = serverEnvironment(platform::environment(), data, platform::kEnvIgnoresCase),
      .output = &log,
  });
  if (!spawned.process) {
    logf(log, "start failed: %s", spawned.error.c_str());
    fail(kCouldNotStart, requests);
    return 1;
  }
  supervision->server = std::move(*spawned.process);
  const platform::Process& server = supervision->server;
  logf(log, "started pid %d", server.pid);
  if (!spawned.unguarded.empty()) {
    logf(log, "the server will not end with the launcher: %s", spawned.unguarded.c_str());
  }
  startWatcher(supervision);

  const Readiness readiness = awaitHealthy(&server);
  if (readiness == Readiness::healthy) openApp(log);

  platform::waitEnded(server, std::nullopt);
  logf(log, "server exited");
  // A server that was never ready and ended by itself failed to start, whenever it ended.
  if (readiness != Readiness::healthy && !supervision->stopRequested) {
    logf(log, "start failed: %s", kEndedBeforeReady.data());
    fail(kCouldNotStart, requests);
    return 1;
  }
  return 0;
}

}  // namespace quenmark
