// hideWindow and fail: how the server starts unseen, and the error dialog.
#include <memory>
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

DWORD WINAPI showBox(LPVOID param) {
  const std::unique_ptr<Box> box(static_cast<Box*>(param));
  box->show(nullptr, reinterpret_cast<LPCWSTR>(box->text.c_str()), L"Quenmark",
            MB_OK | MB_ICONERROR);
  return 0;
}

}  // namespace

void fail(std::string_view message, const platform::StopRequests& requests) {
  if (!loadUser32()) return;
  const auto messageBox = user32<MessageBoxWFn>("MessageBoxW");
  if (messageBox == nullptr) return;
  auto box = std::make_unique<Box>(Box{messageBox, utf16FromWtf8(message)});
  // The box runs on a thread of its own, so that a stop request ends the wait for it at once;
  // the box then goes with the launcher, which ends right after.
  const HANDLE stop = reinterpret_cast<HANDLE>(requests.queue.native());
  if (requests.queue.valid()) {
    if (const HANDLE thread = CreateThread(nullptr, 0, showBox, box.get(), 0, nullptr)) {
      box.release();  // the thread's now
      const HANDLE ends[] = {thread, stop};
      WaitForMultipleObjects(2, ends, FALSE, INFINITE);
      CloseHandle(thread);
      return;
    }
  }
  showBox(box.release());
}

}  // namespace quenmark
