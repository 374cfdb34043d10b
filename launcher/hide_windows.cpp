// hideWindow and fail: how the server starts unseen, and the error dialog.
#include <memory>
#include <new>
#include <string>

#include "desktop.h"
#include "launcher.h"
#include "system.h"
#include "windows_internal.h"

namespace quenmark {

void hideWindow(ProcessDescription& process) {
  process.startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
  process.startup.StartupInfo.wShowWindow = SW_HIDE;
  process.creationFlags |= CREATE_NO_WINDOW;
}

namespace {

using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

struct Box {
  MessageBoxWFn show;
  std::u16string text;
};

// The box's end: 0 once it was shown and dismissed, else why it could not be shown.
DWORD WINAPI showBox(LPVOID param) {
  const std::unique_ptr<Box> box(static_cast<Box*>(param));
  if (box->show(nullptr, reinterpret_cast<LPCWSTR>(box->text.c_str()), L"Quenmark",
                MB_OK | MB_ICONERROR) != 0) {
    return 0;
  }
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
}

platform::Error notShown(DWORD code) {
  return {static_cast<long>(code),
          "the dialog could not be shown: " + platform::systemMessage(code, {})};
}

}  // namespace

platform::Result<void> fail(std::string_view message, const platform::StopRequests& requests) {
  if (!loadUser32()) {
    const DWORD code = GetLastError();
    return platform::Error{static_cast<long>(code),
                           "user32.dll could not be loaded: " + platform::systemMessage(code, {})};
  }
  const auto messageBox = user32<MessageBoxWFn>("MessageBoxW");
  if (messageBox == nullptr) return notShown(GetLastError());
  auto box = std::unique_ptr<Box>(new (std::nothrow) Box{messageBox, utf16FromWtf8(message)});
  if (box == nullptr) return notShown(ERROR_NOT_ENOUGH_MEMORY);
  // The box runs on a thread of its own, so that a stop request ends the wait for it at once;
  // the box then goes with the launcher, which ends right after.
  if (requests.queue.valid()) {
    if (const platform::Handle thread =
            platform::own(CreateThread(nullptr, 0, showBox, box.get(), 0, nullptr));
        thread.valid()) {
      box.release();  // the thread's now
      const HANDLE ends[] = {platform::native(thread), platform::native(requests.queue)};
      const DWORD ended = WaitForMultipleObjects(2, ends, FALSE, INFINITE);
      DWORD result = 0;
      if (ended == WAIT_OBJECT_0 && !GetExitCodeThread(platform::native(thread), &result)) {
        result = 0;
      }
      if (result != 0) return notShown(result);
      return {};
    }
  }
  if (const DWORD result = showBox(box.release()); result != 0) return notShown(result);
  return {};
}

}  // namespace quenmark
