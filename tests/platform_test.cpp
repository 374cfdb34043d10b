// The platform bodies behind platform.h, checked from inside one process on every system:
// the environment, folders and files, the program's own path, the local time, the listener
// lookup and the launcher lock. What only one system has stays in that system's test
// (windows_test.cpp). The test's own calls go straight to the system, so a fault in the
// bodies cannot hide in a shared helper.
#if defined(_WIN32)
// winsock2 before windows.h, which gtest may bring in.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <gtest/gtest.h>
#include <windows.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/auxv.h>
#endif
#endif

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "instance_lock.h"
#include "launcher.h"
#include "net.h"
#include "system.h"
#include "temp_dir.h"

namespace quenmark {
namespace {

namespace fs = std::filesystem;

// ---- the few system calls the checks make themselves

#if defined(_WIN32)
std::wstring wide(std::string_view s) {
  const std::u16string u = utf16FromWtf8(s);
  return std::wstring(u.begin(), u.end());
}
std::string narrow(std::wstring_view w) {
  return wtf8FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}
void setVariable(const std::string& name, const std::string& value) {
  ASSERT_TRUE(SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str()));
}
void unsetVariable(const std::string& name) {
  SetEnvironmentVariableW(wide(name).c_str(), nullptr);
}
// The running program's path as the process's image name, which the launcher does not ask.
std::string runningProgram() {
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(GetCurrentProcess(), 0, path.data(), &size)) return {};
  path.resize(size);
  return narrow(path);
}
bool samePath(const std::string& a, const std::string& b) {
  return CompareStringOrdinal(wide(a).c_str(), -1, wide(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}
// The zone's offset east of UTC now, in seconds, from its biases as the system states them:
// none of the conversion of times that the launcher uses.
int systemOffsetSeconds(std::time_t) {
  TIME_ZONE_INFORMATION zone;
  const DWORD mode = GetTimeZoneInformation(&zone);
  long bias = zone.Bias;
  if (mode == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  if (mode == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  return static_cast<int>(-bias * 60);
}
using NativeSocket = SOCKET;
void closeSocket(NativeSocket s) {
  closesocket(s);
}
unsigned long ourPid() {
  return GetCurrentProcessId();
}
// Wine's tables name no process for any socket (pid 0); Windows itself names each.
bool systemNamesOwners() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}
#else
void setVariable(const std::string& name, const std::string& value) {
  ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
}
void unsetVariable(const std::string& name) {
  ::unsetenv(name.c_str());
}
std::string runningProgram() {
#if defined(__linux__)
  // The name the program was started by, as the kernel kept it, rather than the launcher's
  // /proc/self/exe; nothing here has changed the working folder it may be relative to.
  return fs::canonical(reinterpret_cast<const char*>(::getauxval(AT_EXECFN))).string();
#else
  return {};
#endif
}
bool samePath(const std::string& a, const std::string& b) {
  return a == b;
}
// The zone's offset east of UTC at that instant: the local wall clock less the UTC one, both
// as the system's calendar fields, not its own statement of the offset.
int systemOffsetSeconds(std::time_t at) {
  std::tm local{}, utc{};
  ::localtime_r(&at, &local);
  ::gmtime_r(&at, &utc);
  const auto wallClock = [](const std::tm& t) {
    using namespace std::chrono;
    const sys_days day = year(t.tm_year + 1900) / (t.tm_mon + 1) / t.tm_mday;
    return day.time_since_epoch().count() * 86400LL + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
  };
  return static_cast<int>(wallClock(local) - wallClock(utc));
}
using NativeSocket = int;
void closeSocket(NativeSocket s) {
  ::close(s);
}
unsigned long ourPid() {
  return static_cast<unsigned long>(::getpid());
}
bool systemNamesOwners() {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}
#endif

TEST(PlatformEnvironment, ValuesRoundTripThroughTheEnvironment) {
  struct Case {
    const char* name;
    std::string value;
  } cases[] = {
      {"QUENMARK_TEST_TEXT", "/home/Zoë Brandt/日本語 パス"},
      {"QUENMARK_TEST_EQUALS", "a=b=c"},
      {"QUENMARK_TEST_EMPTY", ""},
      {"QUENMARK_TEST_BIG", std::string(20000, 'v')},  // far past any first buffer
  };
  for (const Case& c : cases) {
    setVariable(c.name, c.value);
    EXPECT_EQ(platform::env(c.name), c.value) << c.name;
    long listed = 0;
    for (const std::string& e : platform::environment()) {
      if (e == std::string(c.name) + "=" + c.value) ++listed;
    }
    EXPECT_EQ(listed, 1) << c.name << " in the whole environment";
    unsetVariable(c.name);
    EXPECT_EQ(platform::env(c.name), std::nullopt) << c.name << " once unset";
  }
}

TEST(PlatformFiles, FoldersFilesAndTheLog) {
  const testing::TempDir root("platform");
  const fs::path folder = root.path() / fs::path(u8"Zoë dir");
  const fs::path nested = folder / "a" / "b";
  const std::string text = wtf8FromUtf16(nested.u16string());
  platform::makeDirs(text);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(platform::exists(text));
  platform::makeDirs(text);  // there already: nothing changes, nothing fails
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_FALSE(platform::exists(wtf8FromUtf16((folder / "missing").u16string())));
  testing::spit(folder / "file.txt", "x");
  EXPECT_TRUE(platform::exists(wtf8FromUtf16((folder / "file.txt").u16string())));

  const fs::path logPath = folder / "log.txt";
  const auto openAppend = [](const fs::path& path) {
    return platform::openAppend(wtf8FromUtf16(path.u16string()));
  };
  // A write's count, or -1 when it failed.
  const auto write = [](const platform::Handle& file, std::string_view bytes) {
    const platform::Result<std::size_t> n = platform::writeOnce(file, bytes);
    return n ? static_cast<long long>(*n) : -1;
  };
  {
    const platform::Result<platform::Handle> log = openAppend(logPath);
    ASSERT_TRUE(log) << log.error().text;
    EXPECT_EQ(write(*log, "one\n"), 4);
    EXPECT_EQ(write(*log, "two\n"), 4);
  }
  {
    // Opened again, it appends rather than starting over.
    const platform::Result<platform::Handle> log = openAppend(logPath);
    ASSERT_TRUE(log) << log.error().text;
    EXPECT_EQ(write(*log, "three\n"), 6);
  }
  EXPECT_EQ(testing::slurp(logPath), "one\ntwo\nthree\n");
  {
    // Where it ends can be read, and a write taken back.
    const platform::Result<platform::Handle> log = openAppend(logPath);
    ASSERT_TRUE(log) << log.error().text;
    const platform::Result<platform::FileEnd> whole = platform::fileEnd(*log);
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(whole->size, 14u);
    EXPECT_EQ(whole->last, '\n');
    EXPECT_EQ(write(*log, "fo"), 2);
    const platform::Result<platform::FileEnd> cut = platform::fileEnd(*log);
    ASSERT_TRUE(cut) << cut.error().text;
    EXPECT_EQ(cut->size, 16u);
    EXPECT_EQ(cut->last, 'o');
    EXPECT_EQ(platform::fileSize(*log).value_or(0), 16u);
    const platform::Result<void> truncated = platform::truncateFile(*log, 14);
    EXPECT_TRUE(truncated) << truncated.error().text;
    EXPECT_EQ(platform::fileSize(*log).value_or(0), 14u);
    EXPECT_EQ(write(*log, "four\n"), 5);
  }
  EXPECT_EQ(testing::slurp(logPath), "one\ntwo\nthree\nfour\n");
  {
    const platform::Result<platform::Handle> empty = openAppend(folder / "empty.txt");
    ASSERT_TRUE(empty) << empty.error().text;
    const platform::Result<platform::FileEnd> end = platform::fileEnd(*empty);
    ASSERT_TRUE(end) << end.error().text;
    EXPECT_EQ(end->size, 0u);
    EXPECT_EQ(end->last, std::nullopt);
  }
  // A failure says why, with the system's own error number.
  const platform::Result<platform::Handle> missing = openAppend(folder / "no such folder" / "log");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code,
            platform::kPathStyle == PathStyle::windows ? 3 /* path not found */ : ENOENT);
  EXPECT_FALSE(missing.error().text.empty());

#if defined(_WIN32)
  EXPECT_EQ(GetFileAttributesW(logPath.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
#else
  // The user's data is the user's alone.
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(nested), 0700u);
  EXPECT_EQ(mode(logPath), 0600u);
#endif
}

TEST(PlatformFiles, OwnPathIsTheRunningProgram) {
  const platform::Result<std::string> found = platform::ownExecutable();
  ASSERT_TRUE(found) << found.error().text;
  const std::string& own = *found;
  ASSERT_FALSE(own.empty());
  EXPECT_TRUE(isAbsolute(own, platform::kPathStyle)) << own;
  EXPECT_TRUE(platform::exists(own)) << own;
  EXPECT_EQ(own.find("\\\\?\\"), std::string::npos) << own;  // never the verbatim form
  if (const std::string running = runningProgram(); !running.empty()) {
    EXPECT_TRUE(samePath(own, running)) << own << " is not " << running;
  }
}

// The launcher's reading and the second it was taken in: the system clock read on both sides
// of it, again until the two agree.
struct Reading {
  platform::LocalTime time;
  std::time_t at;
};
Reading readLocalNow() {
  for (;;) {
    const std::time_t before = std::time(nullptr);
    const platform::LocalTime time = platform::localNow();
    if (std::time(nullptr) == before) return {time, before};
  }
}

// The local fields at that instant in a zone that far east of UTC: the UTC calendar, by the
// standard library's arithmetic, that far on.
platform::LocalTime wallClockAt(std::time_t at, int offsetSeconds) {
  using namespace std::chrono;
  const sys_seconds shifted{seconds(static_cast<long long>(at) + offsetSeconds)};
  const sys_days day = floor<days>(shifted);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(shifted - day);
  return {static_cast<int>(date.year()),
          static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day())),
          static_cast<int>(clock.hours().count()),
          static_cast<int>(clock.minutes().count()),
          static_cast<int>(clock.seconds().count()),
          offsetSeconds};
}

void expectSameTime(const platform::LocalTime& got, const platform::LocalTime& want,
                    const std::string& where) {
  EXPECT_EQ(got.year, want.year) << where;
  EXPECT_EQ(got.month, want.month) << where;
  EXPECT_EQ(got.day, want.day) << where;
  EXPECT_EQ(got.hour, want.hour) << where;
  EXPECT_EQ(got.minute, want.minute) << where;
  EXPECT_EQ(got.second, want.second) << where;
  EXPECT_EQ(got.offsetSeconds, want.offsetSeconds) << where;
}

TEST(PlatformClock, LocalTimeAndOffsetAgreeWithTheSystem) {
  const Reading reading = readLocalNow();
  const platform::LocalTime& got = reading.time;
  EXPECT_GE(got.second, 0);
  EXPECT_LE(got.second, 60);
  expectSameTime(got, wallClockAt(reading.at, systemOffsetSeconds(reading.at)), "this system");
}

#if !defined(_WIN32)
// Where a zone's summer time is in force, by its rule worked out here in UTC.
using SummerRule = bool (*)(std::time_t);
// The instant of a change on that Sunday of the month, in the year of the instant around it.
std::chrono::sys_seconds sundayChange(std::chrono::sys_seconds around, std::chrono::month month,
                                      auto sunday, std::chrono::minutes utcTime) {
  using namespace std::chrono;
  const year y = year_month_day(floor<days>(around)).year();
  return sys_days(y / month / sunday) + utcTime;
}
// Central Europe: the last Sunday of March to the last of October, 01:00 UTC both.
bool centralEuropeanSummer(std::time_t at) {
  using namespace std::chrono;
  const sys_seconds t{seconds(at)};
  return t >= sundayChange(t, March, Sunday[last], hours(1)) &&
         t < sundayChange(t, October, Sunday[last], hours(1));
}
// Lord Howe Island's rule, south of the equator and half an hour ahead in summer: from the
// first Sunday of October, 02:00 at +10:30, to the first of April, 02:00 at +11.
bool southernHalfHourSummer(std::time_t at) {
  using namespace std::chrono;
  const sys_seconds t{seconds(at)};
  return t >= sundayChange(t, October, Sunday[1], hours(2) - minutes(630)) ||
         t < sundayChange(t, April, Sunday[1], hours(2) - minutes(660));
}

// The offset is the zone's, with its sign: east of UTC is positive; in summer, the summer one.
// The fields are that zone's wall clock at the instant of the reading.
TEST(PlatformClock, OffsetFollowsTheZone) {
  const std::optional<std::string> saved = platform::env("TZ");
  struct Case {
    const char* zone;
    int offsetSeconds;
    int summerOffsetSeconds;
    SummerRule summer;
  } cases[] = {
      {"UTC0", 0, 0, nullptr},
      {"<+0530>-5:30", 19800, 0, nullptr},
      {"<-03>3", -10800, 0, nullptr},
      {"<+14>-14", 50400, 0, nullptr},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 3600, 7200, centralEuropeanSummer},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 37800, 39600, southernHalfHourSummer},
  };
  // The changes of both summer rules in 2025, and the second before each: the rules above must
  // be the system's in either season, whatever the date of the run.
  const std::time_t instants[] = {1736942400, 1743296399, 1743296400, 1743865199, 1743865200,
                                  1752580800, 1759591799, 1759591800, 1761440399, 1761440400};
  for (const Case& c : cases) {
    setVariable("TZ", c.zone);
    ::tzset();
    const auto zoneOffset = [&](std::time_t at) {
      return c.summer && c.summer(at) ? c.summerOffsetSeconds : c.offsetSeconds;
    };
    for (const std::time_t at : instants) {
      EXPECT_EQ(systemOffsetSeconds(at), zoneOffset(at)) << c.zone << " at " << at;
    }
    const Reading reading = readLocalNow();
    const int offset = zoneOffset(reading.at);
    EXPECT_EQ(reading.time.offsetSeconds, offset) << c.zone;
    expectSameTime(reading.time, wallClockAt(reading.at, offset), c.zone);
  }
  if (saved) {
    setVariable("TZ", *saved);
  } else {
    unsetVariable("TZ");
  }
  ::tzset();
}
#endif

// A connection that nobody takes says so with the system's own error number; an address that
// is not a literal is refused before any system call.
TEST(PlatformNet, ARefusalSaysWhy) {
#if defined(_WIN32)
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  constexpr long kRefused = WSAECONNREFUSED;
#else
  constexpr long kRefused = ECONNREFUSED;
#endif
  // A port that was just free: bound, never listened on, then closed.
  const NativeSocket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  closeSocket(s);
  const int port = ntohs(address.sin_port);

  const platform::Result<platform::Socket> refused =
      platform::connectTcp("127.0.0.1", port, Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kRefused) << refused.error().text;
  EXPECT_FALSE(refused.error().text.empty());

  const platform::Result<platform::Socket> named =
      platform::connectTcp("localhost", port, Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().code, 0) << "a name is refused before any system call";
}

// A connection of this process to a listener of its own on a port of its own: the accepting
// socket is ours wherever the system names owners, asked while it is open; once its side is
// closed it is no one's. The listener itself is what holds the port: this process, by name.
TEST(PlatformOwner, OurOwnConnectionIsOursUntilItsServerClosesIt) {
#if defined(_WIN32)
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
#endif
  const NativeSocket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t size = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  const int port = ntohs(address.sin_port);

  const platform::Result<platform::Socket> connected =
      platform::connectTcp("127.0.0.1", port, Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(connected) << connected.error().text;
  const platform::Socket& connection = *connected;
  const NativeSocket accepted = ::accept(s, nullptr, nullptr);
  const SocketOwner open = platform::connectionOwner(connection, port);
  const PortHolders holders = platform::portHolders(port);
  ASSERT_EQ(holders.listeners.size(), 1u);
  const SocketOwner& holder = holders.listeners[0];
  if (systemNamesOwners()) {
    EXPECT_EQ(open.verdict, SocketOwner::Verdict::ours) << ownerText(open);
    EXPECT_EQ(holder.verdict, SocketOwner::Verdict::ours) << ownerText(holder);
    EXPECT_EQ(holder.pid, ourPid());
    EXPECT_EQ(holder.program.rfind("platform_tests", 0), 0u) << holder.program;
  } else {
    // All it shows is that the socket is there, and it is not taken for another user's.
    EXPECT_EQ(open.verdict, SocketOwner::Verdict::unnamed) << ownerText(open);
    EXPECT_EQ(holder.verdict, SocketOwner::Verdict::unnamed) << ownerText(holder);
  }
  EXPECT_TRUE(trusted(open));

  closeSocket(accepted);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its close reaches our side
  const SocketOwner closed = platform::connectionOwner(connection, port);
  if (systemNamesOwners()) {
    EXPECT_FALSE(trusted(closed)) << ownerText(closed);
  }
  closeSocket(s);
  EXPECT_TRUE(platform::portHolders(port).listeners.empty());
}

#if defined(__linux__)
// What holds a port, from the kernel's own socket diagnostics, each socket bound the way
// servers bind, on a port of its own: found exactly when a connection to 127.0.0.1 could
// reach it, as this process of ours.
TEST(LinuxListeners, TheKernelSaysWhichListenersTake127001) {
  struct Case {
    const char* address;
    int v6only;  // -1: left as the system sets it
    bool found;
  } cases[] = {
      {"127.0.0.1", -1, true},
      {"0.0.0.0", -1, true},
      {"127.0.0.2", -1, false},
      {"::", 0, true},
      {"::", 1, false},
      {"::1", 0, false},
      {"::ffff:0.0.0.0", 0, true},
      {"::ffff:127.0.0.1", 0, true},
      {"::ffff:127.0.0.2", 0, false},
  };
  for (const Case& c : cases) {
    sockaddr_storage address{};
    socklen_t size = 0;
    const bool v6 = std::string_view(c.address).find(':') != std::string_view::npos;
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(address);
      a.sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &a.sin6_addr), 1);
      size = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(address);
      a.sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.address, &a.sin_addr), 1);
      size = sizeof a;
    }
    const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    if (c.v6only >= 0) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &c.v6only, sizeof c.v6only);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), size), 0) << c.address;
    ASSERT_EQ(::listen(s, 1), 0);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    const int port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                              : reinterpret_cast<sockaddr_in&>(address).sin_port);

    const PortHolders holders = platform::portHolders(port);
    ASSERT_EQ(holders.listeners.size(), c.found ? 1u : 0u) << c.address << " v6only " << c.v6only;
    if (c.found) {
      EXPECT_EQ(holders.listeners[0].verdict, SocketOwner::Verdict::ours);
      EXPECT_EQ(holders.listeners[0].uid, ::geteuid());
      EXPECT_EQ(holders.listeners[0].pid, ourPid());
    }
    ::close(s);
  }
}
#endif

// One launcher holds the lock; another meets it held, and takes it once the first lets go.
TEST(PlatformLock, HeldUntilReleased) {
  const testing::TempDir root("lock");
  const std::string data = wtf8FromUtf16((root.path() / fs::path(u8"Zoë data")).u16string());
  platform::makeDirs(data);
  // No runtime folder of ours there: the lock goes into the data folder.
  const std::string runtimeFolders = wtf8FromUtf16((root.path() / "run-user").u16string());
  std::optional<platform::InstanceLock> first = platform::lockInstance(runtimeFolders, data);
  EXPECT_EQ(first->state, platform::LockState::taken);
  EXPECT_TRUE(first->handle.valid());
  EXPECT_TRUE(fs::exists(root.path() / fs::path(u8"Zoë data") / "launcher.lock"));

  const platform::InstanceLock second = platform::lockInstance(runtimeFolders, data);
  EXPECT_EQ(second.state, platform::LockState::held);
  EXPECT_FALSE(second.handle.valid());

  first.reset();
  const platform::InstanceLock third = platform::lockInstance(runtimeFolders, data);
  EXPECT_EQ(third.state, platform::LockState::taken);

  // No data folder to keep it in: no lock, and no folder made for one either.
  const std::string missing = wtf8FromUtf16((root.path() / "missing").u16string());
  EXPECT_EQ(platform::lockInstance(runtimeFolders, missing).state,
            platform::LockState::unavailable);
  EXPECT_FALSE(fs::exists(root.path() / "missing"));
}

#if !defined(_WIN32)
// The uid's runtime folder holds the lock when it is a folder of ours alone; anything else in
// its place leaves the lock to the data folder. XDG_RUNTIME_DIR, naming a folder that would
// do, changes nothing.
TEST(PlatformLock, InTheRuntimeFolderOnlyWhenItIsOursAlone) {
  const testing::TempDir root("lock");
  const fs::path data = root.path() / "data";
  const fs::path otherData = root.path() / "other data";
  const fs::path folders = root.path() / "run-user";
  const fs::path ours = folders / std::to_string(::geteuid());
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(data);
  fs::create_directories(otherData);
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  const std::optional<std::string> saved = platform::env("XDG_RUNTIME_DIR");
  setVariable("XDG_RUNTIME_DIR", elsewhere.string());
  enum class Made { folder, link, file, nothing };
  constexpr fs::perms kPrivate = fs::perms::owner_all;
  struct Case {
    const char* name;
    Made made;
    fs::perms mode;
    bool anotherUsers;
    bool inRuntimeFolder;
  } cases[] = {
      {"ours alone", Made::folder, kPrivate, false, true},
      {"readable by all", Made::folder, kPrivate | fs::perms::group_read | fs::perms::others_read,
       false, true},
      {"writable by the group", Made::folder, kPrivate | fs::perms::group_all, false, false},
      {"writable by others", Made::folder, kPrivate | fs::perms::others_write, false, false},
      {"a link to a folder of ours", Made::link, kPrivate, false, false},
      {"a file", Made::file, fs::perms::owner_read | fs::perms::owner_write, false, false},
      {"missing", Made::nothing, kPrivate, false, false},
      {"another user's", Made::folder, kPrivate, true, false},
  };
  for (const Case& c : cases) {
    if (c.anotherUsers && ::geteuid() != 0) continue;  // only root can give a folder away
    fs::remove_all(folders);
    fs::remove(data / "launcher.lock");
    fs::remove(otherData / "launcher.lock");
    fs::remove(elsewhere / "quenmark-launcher.lock");
    fs::create_directories(folders);
    switch (c.made) {
      case Made::folder:
        fs::create_directory(ours);
        fs::permissions(ours, c.mode);
        break;
      case Made::link:
        fs::create_directory_symlink(elsewhere, ours);
        break;
      case Made::file:
        testing::spit(ours, "");
        fs::permissions(ours, c.mode);
        break;
      case Made::nothing:
        break;
    }
    if (c.anotherUsers) {
      ASSERT_EQ(::chown(ours.c_str(), 65534, 65534), 0);
    }
    const platform::InstanceLock lock = platform::lockInstance(folders.string(), data.string());
    EXPECT_EQ(lock.state, platform::LockState::taken) << c.name;
    // In the runtime folder it is one lock whatever the data folder (a home shared between
    // machines is one folder; here it is two).
    EXPECT_EQ(platform::lockInstance(folders.string(), otherData.string()).state,
              c.inRuntimeFolder ? platform::LockState::held : platform::LockState::taken)
        << c.name;
    std::error_code error;
    EXPECT_EQ(fs::exists(ours / "quenmark-launcher.lock", error), c.inRuntimeFolder) << c.name;
    EXPECT_EQ(fs::exists(data / "launcher.lock"), !c.inRuntimeFolder) << c.name;
    EXPECT_FALSE(fs::exists(elsewhere / "quenmark-launcher.lock")) << c.name;
  }
  if (saved) {
    setVariable("XDG_RUNTIME_DIR", *saved);
  } else {
    unsetVariable("XDG_RUNTIME_DIR");
  }
}
#endif

}  // namespace
}  // namespace quenmark
