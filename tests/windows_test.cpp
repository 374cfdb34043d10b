// The Windows bodies that only Windows has, checked from inside one process: command lines as
// Windows splits them, an unpaired surrogate through the environment, folders and logs at
// lengths where the calls' limits lie, the owner of a listener's process, and the holding of
// stop requests. What both systems have is in platform_test.cpp.
// winsock2 before windows.h, which gtest may bring in.
// clang-format off
#include <winsock2.h>
#include <gtest/gtest.h>
#include <windows.h>
// clang-format on
// After windows.h, which it builds on.
#include <shellapi.h>

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <filesystem>
#include <vector>

#include "desktop.h"
#include "launcher.h"
#include "log.h"
#include "split_command_line.h"
#include "stop_requests.h"
#include "system.h"
#include "temp_dir.h"
#include "windows_internal.h"
#include "windows_of_class.h"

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

// An unpaired surrogate, which only UTF-16 can hold, comes back exactly as the system holds it
// (the rest of the round trip is in platform_test.cpp).
TEST(WindowsEnvironment, AnUnpairedSurrogateSurvives) {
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
  SetEnvironmentVariableW(L"QUENMARK_TEST_TEXT", nullptr);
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

// Whose a listener's process is, from its id, and what the log is told when it is not ours.
// (Another user's and an elevated process need a second account or elevation.)
TEST(WindowsOwner, TheOwnerOfAProcessById) {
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
  using V = SocketOwner::Verdict;
  struct Case {
    const char* name;
    DWORD pid;
    V verdict;
    std::string program;
  } cases[] = {
      {"this process", self, V::ours, "windows_tests.exe"},
      {"one that no longer exists", gone, V::gone, ""},
  };
  for (const Case& c : cases) {
    const SocketOwner owner = platform::processOwner(c.pid, true);
    EXPECT_EQ(owner.verdict, c.verdict) << c.name << ": " << ownerText(owner);
    EXPECT_EQ(owner.pid, c.pid) << c.name;
    EXPECT_EQ(owner.program, c.program) << c.name;
  }
  // The program's name is read only where it is asked for.
  EXPECT_EQ(platform::processOwner(self, false).program, "");
}

// A stand-in for GetExtendedTcpTable over a fixed IPv4 table of listeners, counting its calls.
// A plain function pointer carries no state, so the table lives here.
struct FakeTcpTable {
  std::vector<MIB_TCPROW_OWNER_PID> rows;
  int calls = 0;
};
FakeTcpTable fakeTable;

DWORD WINAPI fakeGetTable(PVOID table, PDWORD size, BOOL, ULONG family, TCP_TABLE_CLASS kind,
                          ULONG) {
  ++fakeTable.calls;
  if (family != AF_INET || kind != TCP_TABLE_OWNER_PID_LISTENER) return ERROR_INVALID_PARAMETER;
  const auto needed = static_cast<DWORD>(offsetof(MIB_TCPTABLE_OWNER_PID, table) +
                                         fakeTable.rows.size() * sizeof(MIB_TCPROW_OWNER_PID));
  if (table == nullptr || *size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  auto* out = static_cast<MIB_TCPTABLE_OWNER_PID*>(table);
  out->dwNumEntries = static_cast<DWORD>(fakeTable.rows.size());
  std::copy(fakeTable.rows.begin(), fakeTable.rows.end(), out->table);
  return NO_ERROR;
}

MIB_TCPROW_OWNER_PID listenerRow(const char* address, int port, DWORD pid) {
  MIB_TCPROW_OWNER_PID row{};
  row.dwState = MIB_TCP_STATE_LISTEN;
  inet_pton(AF_INET, address, &row.dwLocalAddr);
  row.dwLocalPort = htons(static_cast<u_short>(port));
  row.dwOwningPid = pid;
  return row;
}

TEST(WindowsTcpTable, OneCallWhenTheTableFitsAndEveryRowReadWhenItGrows) {
  // Each call reads the system's whole table again (under Wine, milliseconds): a table that
  // fits the first buffer takes one call, not a size query and then the read.
  const std::vector<MIB_TCPROW_OWNER_PID> rows = {
      listenerRow("127.0.0.1", 3900, 11),
      listenerRow("0.0.0.0", 3900, 12),
  };
  const std::vector<MIB_TCPROW_OWNER_PID> elsewhere = {
      listenerRow("10.0.0.5", 3900, 13),   // takes no connection to 127.0.0.1
      listenerRow("127.0.0.1", 3901, 14),  // another port
  };
  struct Case {
    const char* name;
    std::size_t filler;  // listeners on other ports ahead of the interesting rows
    int calls;
  } cases[] = {
      {"a few listeners", 0, 1},
      {"more than the first buffer holds", 5000, 2},
  };
  for (const Case& c : cases) {
    fakeTable = {};
    for (std::size_t i = 0; i < c.filler; ++i) {
      fakeTable.rows.push_back(listenerRow("0.0.0.0", 10000 + static_cast<int>(i % 5000), 99));
    }
    fakeTable.rows.insert(fakeTable.rows.end(), elsewhere.begin(), elsewhere.end());
    fakeTable.rows.insert(fakeTable.rows.end(), rows.begin(), rows.end());
    const std::vector<unsigned char> table =
        platform::tcpTable(fakeGetTable, AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
    const std::optional<std::vector<WindowsRow>> read = windowsRows(
        std::string_view(reinterpret_cast<const char*>(table.data()), table.size()), false);
    ASSERT_TRUE(read) << c.name;
    ASSERT_EQ(read->size(), fakeTable.rows.size()) << c.name;
    // Every row as the system wrote it, the last ones too.
    for (std::size_t i = read->size() - rows.size(); i < read->size(); ++i) {
      const MIB_TCPROW_OWNER_PID& wrote = fakeTable.rows[i];
      EXPECT_EQ((*read)[i].pid, wrote.dwOwningPid) << c.name;
      EXPECT_EQ((*read)[i].localPort, ntohs(static_cast<u_short>(wrote.dwLocalPort))) << c.name;
      EXPECT_EQ((*read)[i].state, wrote.dwState) << c.name;
    }
    EXPECT_EQ(fakeTable.calls, c.calls) << c.name;
  }
  // A table that cannot be read says nothing, rather than "no sockets".
  fakeTable = {};
  EXPECT_TRUE(platform::tcpTable(fakeGetTable, AF_INET6, TCP_TABLE_OWNER_PID_LISTENER).empty());
}

}  // namespace
}  // namespace quenmark
