// The launcher's one run, top to bottom: data folder and log, the already-running check,
// the server launch, the readiness wait, and the wait for the server to end.
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "launcher.h"

namespace quenmark {

int run() {
  const std::string data = dataDir();
  const platform::Handle log = openLog(data);

  if (healthy()) {
    logf(log, "already running; opening browser");
    openBrowser(kRootUrl);
    return 0;
  }

  const Layout paths = layout();
  if (!platform::exists(paths.runtime)) {
    logf(log, "runtime missing: %s", paths.runtime.c_str());
    fail(kMissingRuntime);
    return 1;
  }

  // Held from before the server exists, so no request can end us between its start and the
  // watcher's.
  platform::Requests requests = platform::holdRequests();
  platform::Spawned spawned = platform::spawnServer({
      .program = paths.runtime,
      .args = {paths.script},
      .workingDir = paths.app,
      .env = serverEnvironment(platform::environment(), data, platform::kEnvIgnoresCase),
      .output = &log,
  });
  if (!spawned.process) {
    platform::releaseRequests(requests);
    logf(log, "start failed: %s", spawned.error.c_str());
    fail(kCouldNotStart);
    return 1;
  }

  // Shared with the watcher, which may still be waiting when the run ends.
  struct Supervised {
    platform::Process server;
    std::atomic<bool> stopRequested{false};
  };
  const auto supervised = std::make_shared<Supervised>();
  supervised->server = std::move(*spawned.process);
  const platform::Process& server = supervised->server;
  logf(log, "started pid %d", server.pid);

  // The watcher: the first stop request kills the server at once; later ones find no reader.
  try {
    std::thread([supervised, held = std::move(requests)]() mutable {
      platform::awaitRequest(held);
      supervised->stopRequested = true;
      platform::kill(supervised->server);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to watch with: a request then ends the launcher outright, and the server's
    // lifetime guard takes the server with it. (The queue itself went with the closure.)
    platform::releaseRequests(requests);
  }

  bool endedBeforeDeadline = false;
  const Clock::time_point deadline = Clock::now() + kReadyDeadline;
  while (Clock::now() < deadline) {
    if (healthy()) {
      openBrowser(kRootUrl);
      break;
    }
    // The pause ends early when the server does: there is nothing left to wait for.
    if (platform::waitEnded(server, kPollPause)) {
      endedBeforeDeadline = true;
      break;
    }
  }

  platform::waitEnded(server, std::nullopt);
  logf(log, "server exited");
  if (endedBeforeDeadline && !supervised->stopRequested) {
    logf(log, "start failed: %s", kEndedBeforeReady.data());
    fail(kCouldNotStart);
    return 1;
  }
  return 0;
}

}  // namespace quenmark
