// The Windows bodies of the platform seam for stop requests: the queue they go to, the
// console handler, and the hidden watcher window that a GUI-subsystem program needs to hear
// a polite stop or the end of the session.
#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "process_tree.h"
#include "stop_requests.h"
#include "windows_internal.h"

namespace quenmark {
namespace platform {

namespace {

// Console control events and the watcher window put stop requests here: a manual-reset
// event, set by the first request and then set for everyone who looks (the watcher, a failure
// dialog); later requests change nothing. It has no name, so no other process can make it
// first (a same-named object of another's would leave us deaf) or set it. The console handler
// gets no context of its own, so it finds the event here: made at the first call, which
// holdStopRequests makes before any handler or window exists, and then never changed or closed.
HANDLE requestQueue() {
  static const HANDLE queue = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return queue;
}

// What a request was, for its log line.
enum class Asked : int {
  nothing,
  close,
  stopArgument,
  sessionEnd,
  ctrlC,
  ctrlBreak,
  consoleClosed
};

// The first request's kind, kept beside the queue for the same reason: the console handler
// has no context. Only the first one is kept, as only the first one counts.
std::atomic<int>& firstAsked() {
  static std::atomic<int> asked{static_cast<int>(Asked::nothing)};
  return asked;
}

// The stopper's pid, when `--stop` asked first (its WM_CLOSE's lParam).
std::atomic<long>& stopperPid() {
  static std::atomic<long> pid{0};
  return pid;
}

void putRequest(Asked asked) {
  int none = static_cast<int>(Asked::nothing);
  firstAsked().compare_exchange_strong(none, static_cast<int>(asked));
  if (const HANDLE queue = requestQueue()) SetEvent(queue);
}

// Quenmark.exe has no console (a GUI-subsystem program), so Windows never calls this in it:
// its stop requests come through the watcher window. It serves a program with a console that
// runs this code (the test programs, a console build for debugging): Ctrl+C, Ctrl+Break and
// the closing of the console. (Log-off and shut-down signals reach services only.)
BOOL WINAPI onConsoleEvent(DWORD event) {
  putRequest(event == CTRL_C_EVENT       ? Asked::ctrlC
             : event == CTRL_BREAK_EVENT ? Asked::ctrlBreak
             : event == CTRL_CLOSE_EVENT ? Asked::consoleClosed
                                         : Asked::sessionEnd);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Returning lets Windows end us before the server is killed; the run ends the process
    // once the server's end is logged, and Windows ends us anyway soon.
    Sleep(INFINITE);
  }
  return TRUE;
}

// How long the end of the session waits for the server's end to be logged: Windows ends a
// program that holds it up after about 5 s, so well within that.
constexpr DWORD kSessionEndWait = 3000;

}  // namespace

// What the watcher window needs at the end of the session: the server to end (its job, else
// the process itself; duplicates of our own), and the word that its end is logged. The server's
// handles are written once by the run's thread, before `armed`; the watcher window's thread
// reads them only once `armed` is set.
struct SessionEnd {
  Handle logged = own(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle job;
  Handle process;
  std::atomic<bool> armed{false};
};

namespace {

Handle duplicateOf(const Handle& h) {
  return h.valid() ? duplicate(native(h), false) : Handle();
}

// The window's share of what the end of the session needs, kept in the window itself.
SessionEnd* sessionEndOf(HWND window) {
  using GetWindowLongPtrWFn = LONG_PTR(WINAPI*)(HWND, int);
  const auto get = user32<GetWindowLongPtrWFn>("GetWindowLongPtrW");
  return get == nullptr ? nullptr : reinterpret_cast<SessionEnd*>(get(window, GWLP_USERDATA));
}

LRESULT CALLBACK watcherProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  using DefWindowProcWFn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
  switch (message) {
    case WM_CLOSE:  // what taskkill without /F sends
      if (wParam == WPARAM(kStopMark) && lParam > 0) {
        // Kept before the kind, so that whoAsked never sees the kind without its pid.
        long none = 0;
        if (firstAsked().load() == static_cast<int>(Asked::nothing)) {
          stopperPid().compare_exchange_strong(none, static_cast<long>(lParam));
        }
        putRequest(Asked::stopArgument);
      } else {
        putRequest(Asked::close);
      }
      return 0;
    case WM_QUERYENDSESSION:
      // Only a question: another program may still veto the log-off, and the app must then
      // go on. Answered at once; the stop comes with the end itself.
      return TRUE;
    case WM_NCCREATE: {
      using SetWindowLongPtrWFn = LONG_PTR(WINAPI*)(HWND, int, LONG_PTR);
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      const auto set = user32<SetWindowLongPtrWFn>("SetWindowLongPtrW");
      if (set == nullptr) return FALSE;  // no window, rather than one that cannot end the server
      set(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      break;
    }
    case WM_ENDSESSION:
      if (!wParam) return 0;  // the session goes on after all
      putRequest(Asked::sessionEnd);
      // Windows may end us as soon as this returns: the server ends here and now, not when
      // another thread gets its turn, and the run is given a bounded while to log its end.
      if (SessionEnd* end = sessionEndOf(window)) {
        if (end->armed && (!end->job.valid() || !TerminateJobObject(native(end->job), 1)) &&
            end->process.valid()) {
          TerminateProcess(native(end->process), 1);
        }
        if (end->logged.valid()) WaitForSingleObject(native(end->logged), kSessionEndWait);
      }
      return 0;
    default:
      break;
  }
  const auto byDefault = user32<DefWindowProcWFn>("DefWindowProcW");
  return byDefault == nullptr ? 0 : byDefault(window, message, wParam, lParam);
}

// A hidden top-level window that turns close and end-of-session messages into requests. A
// GUI-subsystem process gets no console events, so this is how a polite stop reaches us.
HWND createWatcherWindow(SessionEnd* end) {
  if (!loadUser32()) return nullptr;
  using RegisterClassWFn = ATOM(WINAPI*)(const WNDCLASSW*);
  using CreateWindowExWFn = HWND(WINAPI*)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND,
                                          HMENU, HINSTANCE, LPVOID);
  // A function that cannot be found (a user32 without it, a lookup that failed) means no
  // window: the run goes on without a polite stop, never through a null pointer.
  const auto registerClass = user32<RegisterClassWFn>("RegisterClassW");
  const auto createWindow = user32<CreateWindowExWFn>("CreateWindowExW");
  if (registerClass == nullptr || createWindow == nullptr) return nullptr;
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = watcherProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kWatcherClass;
  registerClass(&windowClass);
  return createWindow(0, kWatcherClass, L"Quenmark", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                      windowClass.hInstance, end);
}

// What the watcher window's thread is given: the event it sets once the window is made, and
// its own share of what the end of the session needs, which it keeps while the window lives.
struct WatcherStart {
  HANDLE made;
  std::shared_ptr<SessionEnd> end;
};

// The watcher window's thread: makes the window, says so by setting the event it is given,
// then pumps the window's messages (a window gets them only while its own thread does) until
// WM_QUIT; the window ends with its thread.
DWORD WINAPI runWatcherWindow(LPVOID param) {
  const std::unique_ptr<WatcherStart> start(static_cast<WatcherStart*>(param));
  const HWND window = createWatcherWindow(start->end.get());
  SetEvent(start->made);
  if (window == nullptr) return 0;
  using GetMessageWFn = BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT);
  using DispatchMessageWFn = LRESULT(WINAPI*)(const MSG*);
  const auto getMessage = user32<GetMessageWFn>("GetMessageW");
  const auto dispatchMessage = user32<DispatchMessageWFn>("DispatchMessageW");
  if (getMessage == nullptr || dispatchMessage == nullptr) return 0;  // the window goes with us
  MSG message;
  while (getMessage(&message, nullptr, 0, 0) > 0) dispatchMessage(&message);
  return 0;
}

}  // namespace

StopRequests holdStopRequests() {
  StopRequests requests;
  // Our own handle to the queue, which the console handler and the window reach as theirs.
  if (requestQueue() != nullptr) requests.queue = duplicate(requestQueue(), false);
  if (!requests.queue.valid()) return requests;  // nothing could carry a request
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  // The window is there before any dialog or server, so a polite stop is heard from here on
  // and is never refused for want of a window. Its thread loads user32 (half a second under
  // Wine), which the dialog and the server's start would otherwise wait for anyway.
  const Handle made = own(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!made.valid()) return requests;
  try {
    requests.sessionEnd = std::make_shared<SessionEnd>();
  } catch (const std::bad_alloc&) {
    return requests;
  }
  auto start = std::unique_ptr<WatcherStart>(new (std::nothrow)
                                                 WatcherStart{native(made), requests.sessionEnd});
  if (start == nullptr) return requests;
  requests.watcher = own(CreateThread(nullptr, 0, runWatcherWindow, start.get(), 0, nullptr));
  if (requests.watcher.valid()) start.release();  // the thread's now
  if (requests.watcher.valid()) {
    const HANDLE either[] = {native(made), native(requests.watcher)};
    WaitForMultipleObjects(2, either, FALSE, INFINITE);
  }
  return requests;
}

void endAtSessionEnd(const StopRequests& requests, const Process& server) {
  if (!requests.sessionEnd || !server.tree || requests.sessionEnd->armed) return;
  requests.sessionEnd->process = duplicateOf(server.tree->server);
  requests.sessionEnd->job = duplicateOf(server.tree->job);
  requests.sessionEnd->armed = true;
}

void serverEndLogged(const StopRequests& requests) {
  if (requests.sessionEnd && requests.sessionEnd->logged.valid()) {
    SetEvent(native(requests.sessionEnd->logged));
  }
}

std::optional<StopAsker> whoAsked(const StopRequests&) {
  // No message or console event names its sender.
  switch (static_cast<Asked>(firstAsked().load())) {
    case Asked::close:
      return StopAsker{"WM_CLOSE", 0, {}};
    case Asked::stopArgument:
      return StopAsker{"WM_CLOSE", static_cast<int>(stopperPid().load()), {}, true};
    case Asked::sessionEnd:
      return StopAsker{"the end of the session", 0, {}};
    case Asked::ctrlC:
      return StopAsker{"Ctrl+C", 0, {}};
    case Asked::ctrlBreak:
      return StopAsker{"Ctrl+Break", 0, {}};
    case Asked::consoleClosed:
      return StopAsker{"the closing of the console", 0, {}};
    case Asked::nothing:
      break;
  }
  return std::nullopt;
}

bool awaitStopRequest(const StopRequests& requests,
                      std::optional<std::chrono::milliseconds> timeout) {
  const DWORD ms = waitMilliseconds(timeout);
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
