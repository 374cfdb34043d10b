// The Windows bodies that can be checked from inside one process: command lines as Windows
// splits them, lossless text through the environment, the clock, the file queries, folders
// and logs at lengths where the calls' limits lie, the owner lookup of a listening socket,
// and the holding of stop requests.
// winsock2 before windows.h, which gtest may bring in.
// clang-format off
#include <winsock2.h>
#include <gtest/gtest.h>
#include <windows.h>
// clang-format on
// After windows.h, which it builds on.
#include <shellapi.h>

#include <cwchar>
#include <filesystem>
#include <vector>

#include "hide_windows.h"
#include "launcher.h"
#include "split_command_line.h"
#include "temp_dir.h"

namespace quenmark {
namespace {

std::wstring wide(std::string_view s) {
  const std::u16string u = utf16FromWtf8(s);
  return std::wstring(u.begin(), u.end());
}
std::string narrow(std::wstring_view w) {
  return wtf8FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

TEST(WindowsCommandLine, RoundTripsThroughCommandLineToArgvW) {
  // The program name comes first; it is split by simpler rules and never holds a quote.
  std::vector<std::string> arguments = {"C:\\Program Files\\Quenmark\\runtime\\node.exe"};
  arguments.insert(arguments.end(), testing::kAwkwardArguments.begin(),
                   testing::kAwkwardArguments.end());
  arguments.push_back("日本語 パス");
  const std::wstring line = wide(commandLine(arguments));
  int count = 0;
  wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(split, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < count; ++i) back.push_back(narrow(split[i]));
  LocalFree(split);
  EXPECT_EQ(back, arguments) << narrow(line);
}

TEST(WindowsEnvironment, TextSurvivesUnchanged) {
  // Non-ASCII letters and even an unpaired surrogate come back exactly as the system holds them.
  const std::wstring value = std::wstring(L"C:\\Users\\Zoë Brandt\\") + wchar_t(0xD800) + L"x";
  ASSERT_TRUE(SetEnvironmentVariableW(L"QUENMARK_TEST_TEXT", value.c_str()));
  const std::optional<std::string> got = platform::env("QUENMARK_TEST_TEXT");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(wide(*got), value);
  bool listed = false;
  for (const std::string& e : platform::environment()) {
    if (e.rfind("QUENMARK_TEST_TEXT=", 0) == 0) listed = wide(e.substr(19)) == value;
  }
  EXPECT_TRUE(listed);
  ASSERT_TRUE(SetEnvironmentVariableW(L"QUENMARK_TEST_EMPTY", L""));
  EXPECT_EQ(platform::env("QUENMARK_TEST_EMPTY"), std::string());
  EXPECT_EQ(platform::env("QUENMARK_TEST_UNSET"), std::nullopt);
  const std::string big(20000, 'v');  // far past the first buffer
  ASSERT_TRUE(SetEnvironmentVariableW(L"QUENMARK_TEST_BIG", wide(big).c_str()));
  EXPECT_TRUE(platform::env("QUENMARK_TEST_BIG") == big);
}

TEST(WindowsClock, LocalTimeAndOffsetAgreeWithTheSystem) {
  const platform::LocalTime now = platform::localNow();
  SYSTEMTIME local, utc;
  GetLocalTime(&local);
  GetSystemTime(&utc);
  EXPECT_EQ(now.year, local.wYear);
  EXPECT_EQ(now.month, local.wMonth);
  EXPECT_EQ(now.day, local.wDay);
  EXPECT_EQ(now.hour, local.wHour);
  FILETIME lf, uf;
  SystemTimeToFileTime(&local, &lf);
  SystemTimeToFileTime(&utc, &uf);
  const auto ticks = [](FILETIME f) {
    return static_cast<long long>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) |
                                  f.dwLowDateTime);
  };
  const long long offset = (ticks(lf) - ticks(uf)) / 10000000;
  EXPECT_NEAR(now.offsetSeconds, offset, 2);
}

TEST(WindowsFiles, QueriesAndOwnPath) {
  const testing::TempDir root("win");
  const std::filesystem::path folder = root / "Zoë dir";
  platform::makeDirs((folder / "a" / "b").string());
  EXPECT_TRUE(std::filesystem::is_directory(folder / "a" / "b"));
  EXPECT_TRUE(platform::exists(folder.string()));
  testing::spit(folder / "file.txt", "x");
  EXPECT_TRUE(platform::exists((folder / "file.txt").string()));
  EXPECT_FALSE(platform::exists((folder / "missing").string()));

  const platform::Handle log = platform::openAppend((folder / "log.txt").string());
  ASSERT_TRUE(log.valid());
  platform::writeOnce(log, "one\n");
  platform::writeOnce(log, "two\n");
  EXPECT_EQ(testing::slurp(folder / "log.txt"), "one\ntwo\n");
  EXPECT_EQ(GetFileAttributesW((folder / "log.txt").wstring().c_str()) & FILE_ATTRIBUTE_READONLY,
            0u);

  wchar_t module[MAX_PATH];
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  const std::string own = platform::ownExecutable();
  EXPECT_EQ(CompareStringOrdinal(wide(own).c_str(), -1, module, -1, TRUE), CSTR_EQUAL) << own;
  EXPECT_EQ(own.find("\\\\?\\"), std::string::npos);
}

// A folder is made, and the log opened in it, at every length about the limits: 248 is where
// CreateDirectoryW stops taking ordinary paths, 260 where the other file calls do. (Wine
// takes ordinary paths of any length there: only Windows itself shows the 248.)
TEST(WindowsFiles, FoldersAndTheLogAtEveryLength) {
  const testing::TempDir root("len");
  const std::wstring base = root.path().wstring();
  for (const std::size_t length : {247u, 248u, 250u, 259u, 260u, 300u}) {
    ASSERT_LT(base.size() + 4, length);
    // Elements of at most 100 characters (a name may have 255), none empty.
    std::wstring folder = base + L"\\" + std::to_wstring(length);
    while (folder.size() < length) {
      const std::size_t left = length - folder.size() - 1;
      const std::size_t element = left <= 100 ? left : (left - 100 >= 2 ? 100 : 98);
      folder += L"\\" + std::wstring(element, L'd');
    }
    ASSERT_EQ(folder.size(), length);
    const std::string data = narrow(folder);
    {
      const platform::Handle log = openLog(data);
      EXPECT_TRUE(log.valid()) << length << " characters";
      logf(log, "a folder of %d characters", static_cast<int>(length));
    }
    const std::filesystem::path verbatim = L"\\\\?\\" + folder;
    EXPECT_TRUE(std::filesystem::is_directory(verbatim)) << length << " characters";
    const std::string written = testing::slurp(verbatim / L"launcher.log");
    EXPECT_NE(written.find(" a folder of " + std::to_string(length) + " characters\n"),
              std::string::npos)
        << length << " characters: " << written;
  }
  std::error_code ignored;
  std::filesystem::remove_all(L"\\\\?\\" + base, ignored);  // the ordinary form stops at 260
}

std::vector<HWND> windowsOfClass(DWORD pid, const wchar_t* className) {
  struct Search {
    DWORD pid;
    const wchar_t* className;
    std::vector<HWND> found;
  } search{pid, className, {}};
  EnumWindows(
      [](HWND h, LPARAM param) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        wchar_t name[64] = {};
        GetClassNameW(h, name, 64);
        if (owner == s.pid && std::wcscmp(name, s.className) == 0) s.found.push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Once requests are held, the watcher window is there (a polite stop during a dialog that
// comes before any server is heard), and it reaches the queue, which no other process can
// take from us: another process of the session (here our own) holds an object under the name
// of the queue that the launcher once used, which made the queue impossible to make.
TEST(WindowsRequests, HeldFromTheStartAndDeafToNoName) {
  const std::wstring oldName =
      L"Local\\quenmark-stop-requests-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE squatter = CreateMutexW(nullptr, FALSE, oldName.c_str());
  ASSERT_NE(squatter, nullptr);

  platform::Requests requests = platform::holdRequests();
  ASSERT_TRUE(requests.queue.valid()) << "no request queue";
  const HANDLE queue = reinterpret_cast<HANDLE>(requests.queue.native());
  EXPECT_EQ(WaitForSingleObject(queue, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  const std::vector<HWND> found = windowsOfClass(GetCurrentProcessId(), L"QuenmarkWatcher");
  ASSERT_EQ(found.size(), 1u) << "no watcher window once requests are held";
  EXPECT_FALSE(IsWindowVisible(found.front()));

  PostMessageW(found.front(), WM_CLOSE, 0, 0);
  EXPECT_EQ(WaitForSingleObject(queue, 5000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the close request did not reach the queue";
  platform::awaitRequest(requests);  // returns: the request stays visible

  // Released, the window goes, so that a polite stop is refused rather than ignored.
  platform::releaseRequests(requests);
  for (int i = 0; i < 100 && IsWindow(found.front()); ++i) Sleep(20);
  EXPECT_FALSE(IsWindow(found.front())) << "the watcher window outlived the release";
  CloseHandle(squatter);
}

// Our own listener is found through the system's listener table and its process's token as
// ours. (Another user's, and one whose process may not be opened, need a second account: the
// decision over them is in the unit tables.)
TEST(WindowsListeners, OurOwnListenerIsOurs) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(s, 1), 0);
  int size = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  const int port = ntohs(address.sin_port);

  const auto listeners = platform::loopbackListeners(port);
  ASSERT_TRUE(listeners.has_value()) << "no listener table";
  EXPECT_FALSE(listeners->complete);  // a system's table is never taken for every socket
  ASSERT_EQ(listeners->listeners.size(), 1u);
  const platform::Listener& found = listeners->listeners.front();
  if (found.who == "pid 0") {
    // Wine's table names no owning process: all it shows is that the listener is there and
    // is not taken for another user's.
    EXPECT_FALSE(found.ours.has_value());
    EXPECT_EQ(ownership(listeners).verdict, Ownership::Verdict::unknown);
  } else {
    EXPECT_EQ(found.who, "pid " + std::to_string(GetCurrentProcessId()));
    EXPECT_EQ(found.ours, true);
    EXPECT_EQ(ownership(listeners).verdict, Ownership::Verdict::ours);
  }

  closesocket(s);
  const auto none = platform::loopbackListeners(port);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->listeners.empty());
  EXPECT_EQ(ownership(none).verdict, Ownership::Verdict::unknown);
}

// Whose a listener's process is, from its id, and what the log is told when it is not ours.
// (Another user's and an elevated process need a second account or elevation.)
TEST(WindowsListeners, TheOwnerOfAProcessById) {
  // A process that has ended, its handles closed: its id names nothing any more (or, where
  // something else still holds it open, an ended process).
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::wstring program = std::wstring(system) + L"\\cmd.exe";
  std::wstring line = L"cmd.exe /c exit 0";
  ASSERT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child));
  const DWORD gone = child.dwProcessId;
  ASSERT_EQ(WaitForSingleObject(child.hProcess, 10000), WAIT_OBJECT_0);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);

  const DWORD self = GetCurrentProcessId();
  struct Case {
    const char* name;
    DWORD pid;
    std::optional<bool> ours;
    std::string who;
  } cases[] = {
      {"this process", self, true, "pid " + std::to_string(self)},
      {"one that no longer exists", gone, false,
       "pid " + std::to_string(gone) + ", a process that no longer exists"},
      {"no process named", 0, std::nullopt, "pid 0"},
  };
  for (const Case& c : cases) {
    const platform::Listener l = platform::listenerOwner(c.pid);
    EXPECT_EQ(l.ours, c.ours) << c.name;
    EXPECT_EQ(l.who, c.who) << c.name;
  }
}

}  // namespace
}  // namespace quenmark
