// The Windows bodies of the platform seam for stop requests: the queue they go to, the
// console handler, and the hidden watcher window that a GUI-subsystem program needs to hear
// a polite stop or the end of the session.
#include <algorithm>
#include <string>

#include "windows_internal.h"

namespace quenmark {
namespace platform {

namespace {

// Console control events and the watcher window put stop requests here: a manual-reset
// event, set by the first request and then set for everyone who looks (the watcher, a failure
// dialog); later requests change nothing. It has no name, so no other process can make it
// first (a same-named object of another's would leave us deaf) or set it. The console handler
// gets no context of its own, so it finds the event here: made at the first call, which
// holdRequests makes before any handler or window exists, and then never changed or closed.
HANDLE requestQueue() {
  static const HANDLE queue = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return queue;
}

void putRequest() {
  if (const HANDLE queue = requestQueue()) SetEvent(queue);
}

// Quenmark.exe has no console (a GUI-subsystem program), so Windows never calls this in it:
// its stop requests come through the watcher window. It serves a program with a console that
// runs this code (the test programs, a console build for debugging): Ctrl+C, Ctrl+Break and
// the closing of the console. (Log-off and shut-down signals reach services only.)
BOOL WINAPI onConsoleEvent(DWORD event) {
  putRequest();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Returning lets Windows end us before the server is killed; the run ends the process
    // once the server's end is logged, and Windows ends us anyway soon.
    Sleep(INFINITE);
  }
  return TRUE;
}

constexpr wchar_t kWatcherClass[] = L"QuenmarkWatcher";

// How long the end of the session may wait for the run: Windows ends a program that holds
// it up after about 5 s.
constexpr DWORD kSessionEndWait = 5000;

LRESULT CALLBACK watcherProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  using DefWindowProcWFn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
  switch (message) {
    case WM_CLOSE:  // what taskkill without /F sends
      putRequest();
      return 0;
    case WM_QUERYENDSESSION:
      // Only a question: another program may still veto the log-off, and the app must then
      // go on. Answered at once; the stop comes with the end itself.
      return TRUE;
    case WM_ENDSESSION:
      if (!wParam) return 0;  // the session goes on after all
      putRequest();
      // Windows may end us as soon as this returns, before the server's end is logged. The
      // watcher kills the server at once, and the run then logs its end and ends the process,
      // which ends this wait too. Bounded: a run that cannot end must not hold up the log-off.
      Sleep(kSessionEndWait);
      return 0;
    default:
      return user32<DefWindowProcWFn>("DefWindowProcW")(window, message, wParam, lParam);
  }
}

// A hidden top-level window that turns close and end-of-session messages into requests. A
// GUI-subsystem process gets no console events, so this is how a polite stop reaches us.
HWND createWatcherWindow() {
  if (!loadUser32()) return nullptr;
  using RegisterClassWFn = ATOM(WINAPI*)(const WNDCLASSW*);
  using CreateWindowExWFn = HWND(WINAPI*)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND,
                                          HMENU, HINSTANCE, LPVOID);
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = watcherProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kWatcherClass;
  user32<RegisterClassWFn>("RegisterClassW")(&windowClass);
  return user32<CreateWindowExWFn>("CreateWindowExW")(0, kWatcherClass, L"Quenmark", WS_OVERLAPPED,
                                                      0, 0, 0, 0, nullptr, nullptr,
                                                      windowClass.hInstance, nullptr);
}

// The watcher window's thread: makes the window, says so by setting the event it is given,
// then pumps the window's messages (a window gets them only while its own thread does) until
// WM_QUIT; the window ends with its thread.
DWORD WINAPI runWatcherWindow(LPVOID made) {
  const HWND window = createWatcherWindow();
  SetEvent(static_cast<HANDLE>(made));
  if (window == nullptr) return 0;
  using GetMessageWFn = BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT);
  using DispatchMessageWFn = LRESULT(WINAPI*)(const MSG*);
  const auto getMessage = user32<GetMessageWFn>("GetMessageW");
  const auto dispatchMessage = user32<DispatchMessageWFn>("DispatchMessageW");
  MSG message;
  while (getMessage(&message, nullptr, 0, 0) > 0) dispatchMessage(&message);
  return 0;
}

}  // namespace

Requests holdRequests() {
  Requests requests;
  // Our own handle to the queue, which the console handler and the window reach as theirs.
  HANDLE queue = nullptr;
  if (requestQueue() != nullptr &&
      DuplicateHandle(GetCurrentProcess(), requestQueue(), GetCurrentProcess(), &queue, 0, FALSE,
                      DUPLICATE_SAME_ACCESS)) {
    requests.queue = own(queue);
  }
  if (!requests.queue.valid()) return requests;  // nothing could carry a request
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  // The window is there before any dialog or server, so a polite stop is heard from here on
  // and is never refused for want of a window. Its thread loads user32 (half a second under
  // Wine), which the dialog and the server's start would otherwise wait for anyway.
  const Handle made = own(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!made.valid()) return requests;
  requests.watcher = own(CreateThread(nullptr, 0, runWatcherWindow, native(made), 0, nullptr));
  if (requests.watcher.valid()) {
    const HANDLE either[] = {native(made), native(requests.watcher)};
    WaitForMultipleObjects(2, either, FALSE, INFINITE);
  }
  return requests;
}

bool awaitRequest(const Requests& requests, std::optional<std::chrono::milliseconds> timeout) {
  const DWORD ms =
      timeout ? static_cast<DWORD>(std::max<long long>(0, timeout->count())) : INFINITE;
  // Without a queue nothing can deliver a request; a failed wait must never read as one.
  if (!requests.queue.valid()) {
    Sleep(ms);
    return false;
  }
  const DWORD r = WaitForSingleObject(native(requests.queue), ms);
  if (r == WAIT_OBJECT_0) return true;
  if (r != WAIT_TIMEOUT) Sleep(ms);
  return false;
}

}  // namespace platform
}  // namespace quenmark
