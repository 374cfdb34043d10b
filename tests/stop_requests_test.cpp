// The holding of stop requests (stop_requests.h), from inside one process. The POSIX body
// is checked from outside too, by the end-to-end runs' signals.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "stop_requests.h"
#include "windows_of_class.h"
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "stop_requests.h"
#endif

namespace quenmark {
namespace {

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
  const HANDLE squatter = CreateMutexW(nullptr, FALSE, oldName.c_str());
  ASSERT_NE(squatter, nullptr);

  platform::StopRequests requests = platform::holdStopRequests();
  ASSERT_TRUE(requests.queue.valid()) << "no request queue";
  const HANDLE queue = reinterpret_cast<HANDLE>(requests.queue.native());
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
  PostThreadMessageW(GetThreadId(reinterpret_cast<HANDLE>(requests.watcher.native())), WM_QUIT, 0,
                     0);
  for (int i = 0; i < 100 && IsWindow(found.front()); ++i) Sleep(20);
  EXPECT_FALSE(IsWindow(found.front())) << "the watcher window outlived its thread";
  CloseHandle(squatter);
}
#endif

}  // namespace
}  // namespace quenmark
