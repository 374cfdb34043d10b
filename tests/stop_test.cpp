// The pure pieces of `--stop`: which arguments ask for it, and the record a launcher leaves of
// itself, read back as strictly as a record that anyone could have left.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "launcher.h"

namespace quenmark {
namespace {

TEST(Stop, OnlyTheExactArgumentAsksForIt) {
  const struct Case {
    std::vector<std::string> arguments;
    bool stop;
  } cases[] = {
      {{}, false},
      {{"--stop"}, true},
      {{"ignored", "--stop", "also ignored"}, true},
      {{"--stop=now"}, false},
      {{"--STOP"}, false},
      {{"-stop"}, false},
      {{"stop"}, false},
      {{" --stop"}, false},
      {{""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asksToStop(c.arguments), c.stop) << ::testing::PrintToString(c.arguments);
  }
}

TEST(Stop, TheRecordReadsBackAsWritten) {
  const RecordedLauncher samples[] = {
      {41, 123456, "0e2f6c1a-7d0b-4f3e-9a61-3b1f0c2d4e5f", "/home/zoë/.local/share/quenmark/q"},
      {2147483647, 0, "-", "/opt/Quen mark/quenmark"},
      {7, 18446744073709551615ull, "b", "/a\nfolder with a line feed/quenmark\n"},
  };
  for (const RecordedLauncher& r : samples) {
    EXPECT_EQ(parseLauncherRecord(launcherRecordText(r)), r) << launcherRecordText(r);
  }
  EXPECT_EQ(launcherRecordText(samples[0]),
            "41 123456 0e2f6c1a-7d0b-4f3e-9a61-3b1f0c2d4e5f\n/home/zoë/.local/share/quenmark/q\n");
}

TEST(Stop, AMalformedRecordIsNone) {
  const char* malformed[] = {
      "",
      "41 123456 boot\n",       // no executable
      "41 123456 boot\n/q",     // cut short: no final line feed
      "41 123456\n/q\n",        // no boot
      "41 123456 \n/q\n",       // an empty boot
      "41 123456 bo ot\n/q\n",  // a boot with a space
      "0 123456 boot\n/q\n",    // no process has pid 0
      "-41 123456 boot\n/q\n",
      "41x 123456 boot\n/q\n",
      "41 -5 boot\n/q\n",
      "99999999999999999999 1 boot\n/q\n",  // past a pid's range
      " 41 123456 boot\n/q\n",
  };
  for (const char* text : malformed) {
    EXPECT_EQ(parseLauncherRecord(text), std::nullopt) << ::testing::PrintToString(text);
  }
}

TEST(Stop, TheStartTimeIsTheStatLinesTwentySecondField) {
  // A name with spaces and parentheses: the fields count from its last ')'.
  const std::string tail = " S 1 41 41 0 -1 4194560 120 0 0 0 1 2 0 0 20 0 1 0 987654 5000 100";
  const struct Case {
    std::string stat;
    std::optional<unsigned long long> started;
  } cases[] = {
      {"41 (quenmark)" + tail + " 18446744073709551615\n", 987654},
      {"41 (a) (b ) c)" + tail + "\n", 987654},
      {"41 (quenmark) S 1 41 41 0 -1 4194560 120 0 0 0 1 2 0 0 20 0 1 0 987654", 987654},
      {"41 (quenmark) S 1 41 41 0 -1 4194560 120 0 0 0 1 2 0 0 20 0 1 0", std::nullopt},
      {"41 (quenmark) S 1 41 41 0 -1 4194560 120 0 0 0 1 2 0 0 20 0 1 0 x7 5000", std::nullopt},
      {"41 quenmark" + tail, std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(startTimeInStat(c.stat), c.started) << c.stat;
}

TEST(Stop, TheExecutableIsTheRecordedOneEvenOnceDeleted) {
  const struct Case {
    const char* recorded;
    const char* now;
    bool same;
  } cases[] = {
      {"/q/quenmark", "/q/quenmark", true},
      {"/q/quenmark", "/q/quenmark (deleted)", true},
      {"/q/quenmark", "/usr/bin/sleep", false},
      {"/q/quenmark", "/q/quenmark2", false},
      {"/q/quenmark", "/q/quenmar (deleted)", false},
      {"/q/quenmark", "/q/quenmark (deleted) (deleted)", false},
      {"/q/quenmark (deleted)", "/q/quenmark", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameExecutable(c.recorded, c.now), c.same) << c.now;
}

TEST(Stop, NamesTheLaunchersByPid) {
  EXPECT_EQ(launchersText({41}), "the launcher (pid 41)");
  EXPECT_EQ(launchersText({41, 42}), "the launchers (pids 41, 42)");
}

}  // namespace
}  // namespace quenmark
