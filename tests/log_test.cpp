// The log: its lines and stamps from fixed times, and the bodies behind log.h checked from
// inside one process on every system (files opened to append, where they end, the local time).
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "environment_variable.h"
#include "launcher.h"
#include "log.h"
#include "system.h"
#include "temp_dir.h"
#include "wide_text.h"

namespace quenmark {
namespace {

namespace fs = std::filesystem;

TEST(Log, Timestamps) {
  struct Case {
    platform::LocalTime time;
    const char* stamp;
  } cases[] = {
      {{2026, 12, 15, 21, 4, 5, 3600}, "2026-12-15T21:04:05+01:00"},
      {{2026, 1, 2, 3, 4, 5, 0}, "2026-01-02T03:04:05Z"},
      {{1999, 7, 31, 23, 59, 60, -(3 * 3600 + 30 * 60)}, "1999-07-31T23:59:60-03:30"},
      {{2026, 6, 1, 0, 0, 0, 5 * 3600 + 45 * 60}, "2026-06-01T00:00:00+05:45"},
      {{1900, 1, 1, 0, 0, 0, -30}, "1900-01-01T00:00:00Z"},        // under a minute east of UTC
      {{1900, 1, 1, 0, 0, 0, 1172}, "1900-01-01T00:00:00+00:19"},  // seconds are dropped
      {{2026, 3, 1, 12, 0, 0, -14 * 3600}, "2026-03-01T12:00:00-14:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatTimestamp(c.time), c.stamp);
}

std::string line(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::string out = formatLogLine({2026, 12, 15, 8, 0, 1, 0}, format, args);
  va_end(args);
  return out;
}

TEST(Log, LineFilling) {
  EXPECT_EQ(line("server exited"), "2026-12-15T08:00:01Z server exited\n");
  EXPECT_EQ(line("started pid %d", 4242), "2026-12-15T08:00:01Z started pid 4242\n");
  EXPECT_EQ(line("runtime missing: %s", "/opt/Zoë Q/runtime/node"),
            "2026-12-15T08:00:01Z runtime missing: /opt/Zoë Q/runtime/node\n");
  EXPECT_EQ(line("%s", ""), "2026-12-15T08:00:01Z \n");
  const std::string big(10000, 'x');
  EXPECT_EQ(line("start failed: %s", big.c_str()),
            "2026-12-15T08:00:01Z start failed: " + big + "\n");
  // What was put in cannot end the line early or start another.
  EXPECT_EQ(
      line("port %d is in use by %s (pid %d)", 3900, "evil\n2026-12-15T08:00:02Z x", 7),
      "2026-12-15T08:00:01Z port 3900 is in use by evil\\x0A2026-12-15T08:00:02Z x (pid 7)\n");
  EXPECT_EQ(line("runtime missing: %s", "C:\\in\rst\\node.exe"),
            "2026-12-15T08:00:01Z runtime missing: C:\\in\\x0Dst\\node.exe\n");
}

TEST(Log, AppendsWholeLinesAndCreatesTheFolder) {
  const testing::TempDir root("log");
  const fs::path folder = root / "deep" / "Quenmark";
  {
    const platform::Handle log = openLog(folder.string()).value_or(platform::Handle{});
    ASSERT_TRUE(log.valid());
    logf(log, "first %d", 1);
  }
  {
    const platform::Handle log = openLog(folder.string()).value_or(platform::Handle{});
    logf(log, "second");
  }
  const std::string text = testing::slurp(folder / "launcher.log");
  const auto firstEnd = text.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_NE(text.find(" first 1\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 8), " second\n");
  EXPECT_EQ(text.find('\r'), std::string::npos);
#ifndef _WIN32
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root / "deep").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "launcher.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// A launcher line starts a line, whatever the server left at the end of the log.
TEST(Log, ALineStartsALine) {
  struct Case {
    const char* name;
    std::optional<char> last;
    const char* bytes;
  } cases[] = {
      {"an empty log", std::nullopt, "L\n"},
      {"after a whole line", '\n', "L\n"},
      {"after output without its line feed", 'x', "\nL\n"},
      {"after a carriage return alone", '\r', "\nL\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(lineAfter(c.last, "L\n"), c.bytes) << c.name;
}

#if !defined(_WIN32)
// A log that takes part of a line or none of it (a full disk, the file-size limit): nothing is
// cut back, the whole line goes to standard error too, and the next line starts a line.
TEST(Log, ALineTheLogDoesNotTakeWholeGoesToStandardErrorToo) {
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) )";
  struct Case {
    const char* name;
    // What the log may still take of the line: all of it, its stamp and then that many bytes,
    // or nothing at all.
    enum { all, some, nothing } take;
    std::size_t bytes;
    const char* log;     // after "before\n", the stamps left out
    const char* stderr;  // likewise
  } cases[] = {
      {"whole", Case::all, 0, "lost line\nnext\n", ""},
      {"part of it", Case::some, 7, "lost li\nnext\n", "lost line\n"},
      {"none of it", Case::nothing, 0, "next\n", "lost line\n"},
  };
  // Past the limit a write is cut short or fails with EFBIG, not ended by a signal.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  for (const Case& c : cases) {
    const testing::TempDir root("short");
    const fs::path folder = root / "Quenmark";
    fs::create_directories(folder);
    testing::spit(folder / "launcher.log", "before\n");
    // A pipe, which the file-size limit does not reach.
    int caught[2];
    ASSERT_EQ(::pipe(caught), 0);
    const int saved = ::dup(2);
    ::dup2(caught[1], 2);
    ::close(caught[1]);
    {
      const platform::Handle log = openLog(folder.string()).value_or(platform::Handle{});
      rlimit old{};
      ::getrlimit(RLIMIT_FSIZE, &old);
      if (c.take != Case::all) {
        const std::size_t stamped = formatTimestamp(platform::localNow()).size() + 1;
        rlimit tight = old;
        tight.rlim_cur = rlim_t(7 + (c.take == Case::some ? stamped + c.bytes : 0));
        ::setrlimit(RLIMIT_FSIZE, &tight);
      }
      logf(log, "lost line");
      ::setrlimit(RLIMIT_FSIZE, &old);
      logf(log, "next");
    }
    ::dup2(saved, 2);
    ::close(saved);
    std::string error;
    char buffer[256];
    for (ssize_t n; (n = ::read(caught[0], buffer, sizeof buffer)) > 0;) error.append(buffer, n);
    ::close(caught[0]);
    const std::regex stamps(stamp);
    const auto unstamped = [&](const std::string& text) {
      return std::regex_replace(text, stamps, "");
    };
    EXPECT_EQ(unstamped(testing::slurp(folder / "launcher.log")), std::string("before\n") + c.log)
        << c.name;
    EXPECT_EQ(unstamped(error), c.stderr) << c.name;
  }
  ::sigaction(SIGXFSZ, &previous, nullptr);
}
#endif

TEST(Log, AfterServerOutputWithoutItsLineFeed) {
  const testing::TempDir root("log");
  const fs::path folder = root / "Quenmark";
  fs::create_directories(folder);
  testing::spit(folder / "launcher.log", "partial output");
  {
    const platform::Handle log = openLog(folder.string()).value_or(platform::Handle{});
    logf(log, "server exited");
    logf(log, "again");
  }
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";
  EXPECT_TRUE(std::regex_match(
      testing::slurp(folder / "launcher.log"),
      std::regex("partial output\n" + stamp + " server exited\n" + stamp + " again\n")))
      << testing::slurp(folder / "launcher.log");
}

TEST(Log, NothingWithoutALog) {
  const testing::TempDir root("nolog");
  // A plain file where the folder should be: neither the folder nor the log can be made.
  testing::spit(root / "Quenmark", "not a folder");
  const platform::Result<platform::Handle> log = openLog((root / "Quenmark").string());
  ASSERT_FALSE(log.ok());
  EXPECT_NE(log.error().code, 0);
  EXPECT_FALSE(log.error().text.empty());
  logf(platform::Handle{}, "dropped");
  EXPECT_EQ(testing::slurp(root / "Quenmark"), "not a folder");
}

// ---- the bodies, in-process

TEST(PlatformFiles, FoldersFilesAndTheLog) {
  const testing::TempDir root("platform");
  const fs::path folder = root.path() / fs::path(u8"Zoë dir");
  const fs::path nested = folder / "a" / "b";
  const std::string text = wtf8FromUtf16(nested.u16string());
  EXPECT_TRUE(platform::makeDirs(text).ok());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(platform::exists(text));
  EXPECT_TRUE(platform::makeDirs(text).ok());  // there already: nothing changes, nothing fails
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_FALSE(platform::exists(wtf8FromUtf16((folder / "missing").u16string())));
  testing::spit(folder / "file.txt", "x");
  EXPECT_TRUE(platform::exists(wtf8FromUtf16((folder / "file.txt").u16string())));
  // A plain file where a parent should be: nothing is made under it, and the call says why.
  const platform::Result<void> underAFile =
      platform::makeDirs(wtf8FromUtf16((folder / "file.txt" / "sub").u16string()));
  ASSERT_FALSE(underAFile.ok());
  EXPECT_NE(underAFile.error().code, 0);
  EXPECT_FALSE(fs::exists(folder / "file.txt" / "sub"));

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
    // Where it ends can be read.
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
    EXPECT_EQ(write(*log, "ur\n"), 3);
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

#if defined(_WIN32)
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
#else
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
#endif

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
    testing::setVariable("TZ", c.zone);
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
    testing::setVariable("TZ", *saved);
  } else {
    testing::unsetVariable("TZ");
  }
  ::tzset();
}
#endif

#if defined(_WIN32)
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
    const std::string data = testing::narrow(folder);
    {
      const platform::Handle log = openLog(data).value_or(platform::Handle{});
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
#endif

}  // namespace
}  // namespace quenmark
