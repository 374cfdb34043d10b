#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "launcher.h"
#include "system.h"
#include "temp_dir.h"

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
}

TEST(Log, AppendsWholeLinesAndCreatesTheFolder) {
  const testing::TempDir root("log");
  const fs::path folder = root / "deep" / "Quenmark";
  {
    const platform::Handle log = openLog(folder.string());
    ASSERT_TRUE(log.valid());
    logf(log, "first %d", 1);
  }
  {
    const platform::Handle log = openLog(folder.string());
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

// A write cut short is taken back only while its fragment is the last thing in the log.
TEST(Log, ACutShortWriteIsTakenBackWhileNothingFollowsIt) {
  struct Case {
    const char* name;
    std::uint64_t before;
    long long written;  // of 40
    std::uint64_t now;
    std::optional<std::uint64_t> cutTo;
  } cases[] = {
      {"whole", 100, 40, 140, std::nullopt},
      {"cut short", 100, 7, 107, 100},
      {"cut short into an empty log", 0, 12, 12, 0},
      {"cut short, and the server wrote since", 100, 7, 130, std::nullopt},
      {"cut short, and the log was emptied since", 100, 7, 0, std::nullopt},
      {"nothing written", 100, 0, 100, std::nullopt},
      {"failed", 100, -1, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(takeBackTo(c.before, 40, c.written, c.now), c.cutTo) << c.name;
  }
}

TEST(Log, AfterServerOutputWithoutItsLineFeed) {
  const testing::TempDir root("log");
  const fs::path folder = root / "Quenmark";
  fs::create_directories(folder);
  testing::spit(folder / "launcher.log", "partial output");
  {
    const platform::Handle log = openLog(folder.string());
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
  const platform::Handle log = openLog((root / "Quenmark").string());
  EXPECT_FALSE(log.valid());
  logf(log, "dropped");
  EXPECT_EQ(testing::slurp(root / "Quenmark"), "not a folder");
}

}  // namespace
}  // namespace quenmark
