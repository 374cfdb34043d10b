// The holding of stop requests (stop_requests.h), from inside one process. The POSIX body
// is checked from outside, by the end-to-end runs' signals.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "stop_requests.h"
#include "windows_of_class.h"
#endif

namespace quenmark {
namespace {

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
