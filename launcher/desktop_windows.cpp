// The Windows browser hand-off. (The error dialog and the hidden start are in
// hide_windows.cpp.)
#include <string>
#include <utility>

#include "desktop.h"
#include "windows_internal.h"

namespace quenmark {

namespace {

// How long a failed start of the browser program waits before its one more try.
constexpr DWORD kStartRetryPause = 200;

}  // namespace

// rundll32 is never looked at: an Opener here holds nothing.
Opener::Opener(Opener&& other) noexcept
    : pid(std::exchange(other.pid, -1)), name(std::move(other.name)) {}
Opener& Opener::operator=(Opener&& other) noexcept {
  pid = std::exchange(other.pid, -1);
  name = std::move(other.name);
  return *this;
}
Opener::~Opener() = default;

platform::Result<void> lookAtOpener(Opener&, Clock::time_point, const platform::StopRequests&) {
  return {};
}

platform::Result<Opener> openBrowser(std::string_view url) {
  using platform::Error;
  // From the system folder: a search that includes the current folder could run a planted copy.
  // rundll32 is always there. It is not waited for, so a failure to start it is all that is
  // known of the hand-off.
  std::wstring system(MAX_PATH, L'\0');
  const UINT n = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (n == 0 || n >= system.size()) {
    return Error{static_cast<long>(GetLastError()),
                 "rundll32.exe could not be found: the system folder is unknown"};
  }
  system.resize(n);
  const std::string rundll32 =
      joinPath({platform::narrow(system), "rundll32.exe"}, PathStyle::windows);
  std::wstring command =
      platform::wide(commandLine({rundll32, "url.dll,FileProtocolHandler", std::string(url)}));
  const std::wstring program = platform::wide(rundll32);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  // Started in the system folder: a browser it starts fresh keeps rundll32's working folder,
  // and would otherwise hold the install folder, which then cannot be deleted or uninstalled.
  const auto start = [&] {
    return CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          system.c_str(), &startup, &created) != 0;
  };
  if (!start()) {
    // A start can fail for a moment on a loaded machine (Wine answers "Internal error" then):
    // one more try, a moment later, unless the program itself is the reason.
    const DWORD error = GetLastError();
    const bool theProgram = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                            error == ERROR_ACCESS_DENIED || error == ERROR_BAD_EXE_FORMAT;
    const auto failed = [&](DWORD code) {
      return Error{static_cast<long>(code),
                   "rundll32.exe could not be started: " + platform::systemMessage(code, rundll32)};
    };
    if (theProgram) return failed(error);
    Sleep(kStartRetryPause);
    if (!start()) return failed(GetLastError());
  }
  // rundll32 is never looked at: its handles are closed at once.
  platform::own(created.hThread);
  platform::own(created.hProcess);
  return Opener{};
}

}  // namespace quenmark
