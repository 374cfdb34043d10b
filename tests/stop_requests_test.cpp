// The holding of stop requests (stop_requests.h), from inside one process. The POSIX body
// is checked from outside too, by the end-to-end runs' signals.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <chrono>
#include <string>
#include <vector>

#include "stop_requests.h"
#include "windows_internal.h"  // with windows.h, after winsock2.h
#include "windows_of_class.h"
#else
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <string>

#include "stop_requests.h"
#endif

namespace quenmark {
namespace {

#if !defined(_WIN32)
// The stop signals' mask and actions as they were before the test, restored after it, with
// nothing of them left pending for the tests after it.
class SignalsRestored {
 public:
  SignalsRestored() {
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      ::sigaction(kStopSignals[i], nullptr, &actions_[i]);
    }
  }
  ~SignalsRestored() {
    sigset_t pending;
    ::sigpending(&pending);
    for (int sig : kStopSignals) {
      if (!sigismember(&pending, sig)) continue;
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      int taken = 0;
      ::sigwait(&one, &taken);
    }
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      ::sigaction(kStopSignals[i], &actions_[i], nullptr);
    }
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  SignalsRestored(const SignalsRestored&) = delete;
  SignalsRestored& operator=(const SignalsRestored&) = delete;

  static constexpr std::array<int, 3> kStopSignals{SIGINT, SIGTERM, SIGHUP};

 private:
  sigset_t mask_;
  std::array<struct sigaction, 3> actions_{};
};

bool pending(int sig) {
  sigset_t set;
  return ::sigpending(&set) == 0 && sigismember(&set, sig) == 1;
}

// Each stop signal sent to the launcher is a request by its name, seen by a wait with a
// timeout and by one without, and still there after both and after the asking (the failure
// dialog looks again). With the signalfd, and without one (none could be made): then the
// signals themselves are looked at, taken and put back.
TEST(PosixRequests, EachStopSignalIsARequestByItsName) {
  const struct {
    int sig;
    const char* name;
  } signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const bool withQueue : {true, false}) {
    for (const auto& c : signals) {
      const std::string what = std::string(c.name) + (withQueue ? "" : ", without a signalfd");
      const SignalsRestored restored;
      const platform::StopRequests held = platform::holdStopRequests();
      const platform::StopRequests without;
      const platform::StopRequests& requests = withQueue ? held : without;
#if defined(__linux__)
      ASSERT_EQ(held.queue.valid(), true) << what;
#endif
      EXPECT_FALSE(platform::awaitStopRequest(requests, std::chrono::milliseconds(0))) << what;
      EXPECT_FALSE(platform::whoAsked(requests).has_value()) << what;

      ASSERT_EQ(::kill(::getpid(), c.sig), 0) << what;
      EXPECT_TRUE(platform::awaitStopRequest(requests, std::chrono::milliseconds(2000))) << what;
      EXPECT_TRUE(platform::awaitStopRequest(requests)) << what;
      const std::optional<platform::StopAsker> asker = platform::whoAsked(requests);
      ASSERT_TRUE(asker.has_value()) << what;
      EXPECT_EQ(asker->what, c.name) << what;
#if defined(__linux__)
      EXPECT_EQ(asker->sender, ::getpid()) << what;
#endif
      EXPECT_TRUE(platform::awaitStopRequest(requests, std::chrono::milliseconds(0))) << what;
      EXPECT_TRUE(pending(c.sig)) << what;
    }
  }
}

// A stop signal that the launcher was started with ignored (a hang-up under nohup) is left
// unblocked, so it is dropped as it comes, as it would be without the launcher, and it is no
// request; the other two still are.
TEST(PosixRequests, ASignalIgnoredAtStartIsNoRequest) {
  const SignalsRestored restored;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, nullptr);
  const platform::StopRequests requests = platform::holdStopRequests();
  sigset_t blocked;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
  EXPECT_EQ(sigismember(&blocked, SIGHUP), 0);
  EXPECT_EQ(sigismember(&blocked, SIGTERM), 1);
  EXPECT_EQ(sigismember(&blocked, SIGINT), 1);

  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_FALSE(pending(SIGHUP));
  EXPECT_FALSE(platform::awaitStopRequest(requests, std::chrono::milliseconds(100)));
  EXPECT_FALSE(platform::whoAsked(requests).has_value());

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(platform::awaitStopRequest(requests, std::chrono::milliseconds(2000)));
  const std::optional<platform::StopAsker> asker = platform::whoAsked(requests);
  ASSERT_TRUE(asker.has_value());
  EXPECT_EQ(asker->what, "SIGTERM");
}
#endif

#if defined(__linux__)
// A signal sent by a process is named with its sender, and stays pending for every other
// wait after it has been asked about.
TEST(PosixRequests, WhoAskedNamesTheSignalAndItsSenderAndLeavesItPending) {
  sigset_t before;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
  const platform::StopRequests requests = platform::holdStopRequests();
  EXPECT_FALSE(platform::whoAsked(requests).has_value());
  // Sent by a child of ours, left unreaped until it has been named.
  const pid_t sender = ::fork();
  if (sender == 0) {
    ::kill(::getppid(), SIGTERM);
    ::_exit(0);
  }
  ASSERT_GT(sender, 0);
  ASSERT_TRUE(platform::awaitStopRequest(requests, std::chrono::milliseconds(2000)));
  const std::optional<platform::StopAsker> asker = platform::whoAsked(requests);
  ::waitpid(sender, nullptr, 0);
  ASSERT_TRUE(asker.has_value());
  EXPECT_EQ(asker->what, "SIGTERM");
  EXPECT_EQ(asker->sender, sender);
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  EXPECT_EQ(asker->program, comm);
  EXPECT_TRUE(platform::awaitStopRequest(requests, std::chrono::milliseconds(0)));
  // Taken for good, and the mask as it was, for the tests after this one.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  const timespec now{};
  EXPECT_EQ(::sigtimedwait(&term, nullptr, &now), SIGTERM);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}
#endif

#if defined(_WIN32)
// Once requests are held, the watcher window is there (a polite stop during a dialog that
// comes before any server is heard), and it reaches the queue, which no other process can
// take from us: another process of the session (here our own) holds an object under the name
// of the queue that the launcher once used, which made the queue impossible to make.
TEST(WindowsRequests, HeldFromTheStartAndDeafToNoName) {
  const std::wstring oldName =
      L"Local\\quenmark-stop-requests-" + std::to_wstring(GetCurrentProcessId());
  const platform::Handle squatter = platform::own(CreateMutexW(nullptr, FALSE, oldName.c_str()));
  ASSERT_TRUE(squatter.valid());

  platform::StopRequests requests = platform::holdStopRequests();
  ASSERT_TRUE(requests.queue.valid()) << "no request queue";
  const HANDLE queue = platform::native(requests.queue);
  EXPECT_EQ(WaitForSingleObject(queue, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  const std::vector<HWND> found =
      testing::windowsOfClass(GetCurrentProcessId(), L"QuenmarkWatcher");
  ASSERT_EQ(found.size(), 1u) << "no watcher window once requests are held";
  EXPECT_FALSE(IsWindowVisible(found.front()));

  EXPECT_FALSE(platform::awaitStopRequest(requests, std::chrono::milliseconds(50)));
  PostMessageW(found.front(), WM_CLOSE, 0, 0);
  EXPECT_EQ(WaitForSingleObject(queue, 5000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the close request did not reach the queue";
  platform::awaitStopRequest(requests);  // returns: the request stays visible
  EXPECT_TRUE(platform::awaitStopRequest(requests, std::chrono::milliseconds(0)));
  const std::optional<platform::StopAsker> asker = platform::whoAsked(requests);
  ASSERT_TRUE(asker.has_value());
  EXPECT_EQ(asker->what, "WM_CLOSE");
  EXPECT_EQ(asker->sender, 0);  // no message names its sender

  // The window goes with its thread, as at the launcher's end.
  PostThreadMessageW(GetThreadId(platform::native(requests.watcher)), WM_QUIT, 0, 0);
  for (int i = 0; i < 100 && IsWindow(found.front()); ++i) Sleep(20);
  EXPECT_FALSE(IsWindow(found.front())) << "the watcher window outlived its thread";
}
#endif

}  // namespace
}  // namespace quenmark
