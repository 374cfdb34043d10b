/*
 * Checks path cleaning, joining and the choice of data folder as plain string computations. Most
 * tests hold a table of inputs and expected results and loop over it, streaming the row's input
 * into the failure message so that a broken row can be found. Environment values, password text
 * and folder existence are passed in as arguments, so the rows do not depend on the machine's real
 * home or disk. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "launcher.h"
#include "system.h"

namespace quenmark {
namespace {

// The style is an explicit argument in these path calls, so Windows rows are checked on a POSIX
// host and the other way round.
constexpr PathStyle P = PathStyle::posix;
constexpr PathStyle W = PathStyle::windows;

struct CleanCase {
  PathStyle style;
  const char* in;
  const char* out;
};

TEST(Paths, Clean) {
  // Whether ".." may survive depends on the root. "C:\..\.." stops at "C:\", but "C:a\..\.." has
  // no root after the drive: the first ".." cancels "a" and the second stays, giving "C:..". A
  // share acts as a root too, so extra ".." parts cannot climb above \\server\share\.
  const CleanCase cases[] = {
      {P, "", "."},
      {P, "/", "/"},
      {P, "a//b///c", "a/b/c"},
      {P, "./a/./b/.", "a/b"},
      {P, "a/b/../c", "a/c"},
      {P, "a/../..", ".."},
      {P, "../../a", "../../a"},
      {P, "/../a/..", "/"},
      {P, "/a/b/", "/a/b"},
      {P, "a\\b", "a\\b"},  // a backslash is a letter on POSIX
      {W, "", "."},
      {W, "a/b\\c", "a\\b\\c"},
      {W, "C:\\Users\\\\me\\.\\x\\..\\AppData", "C:\\Users\\me\\AppData"},
      {W, "C:\\..\\..", "C:\\"},
      {W, "C:", "C:."},
      {W, "C:a\\..\\..", "C:.."},
      {W, "c:/x/", "c:\\x"},
      {W, "\\\\server\\share", "\\\\server\\share"},
      {W, "\\\\server\\share\\", "\\\\server\\share\\"},
      {W, "\\\\server\\share\\a\\..\\..\\..", "\\\\server\\share\\"},
      {W, "//server/share/x", "\\\\server\\share\\x"},
      {W, "\\\\?\\C:\\dir\\.\\f", "\\\\?\\C:\\dir\\f"},
      {W, "\\a\\..\\b", "\\b"},
      {W, "..\\a", "..\\a"},
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(cleanPath(c.in, c.style), c.out) << c.in;
  }
}

TEST(Paths, Join) {
  EXPECT_EQ(joinPath({"a", "", "b"}, P), "a/b");
  // Joining nothing but empty parts stays empty, unlike cleanPath, which turns "" into ".".
  EXPECT_EQ(joinPath({"", ""}, P), "");
  // A leading separator on a later part does not restart the path at the root.
  EXPECT_EQ(joinPath({"/home/u/", "/.local", "share/"}, P), "/home/u/.local/share");
  // An empty first part must not leave a leading backslash, which would turn a relative result
  // into a rooted one.
  EXPECT_EQ(joinPath({"", "AppData", "Local"}, W), "AppData\\Local");
  EXPECT_EQ(joinPath({"C:\\Users\\Zoë Brandt", "AppData", "Local"}, W),
            "C:\\Users\\Zoë Brandt\\AppData\\Local");
  // A bare drive gains a backslash when joined; "C:Quenmark" would instead be relative to the
  // current folder of that drive.
  EXPECT_EQ(joinPath({"C:", "Quenmark"}, W), "C:\\Quenmark");
  EXPECT_EQ(joinPath({"\\\\srv\\home", "Quenmark"}, W), "\\\\srv\\home\\Quenmark");
  // The joined text is cleaned as well, so ".." cancels "install".
  EXPECT_EQ(joinPath({"install", "..", "runtime"}, P), "runtime");
}

TEST(Paths, ParentAndAbsolute) {
  // The parent of a bare name is ".", and a share root is its own parent, so a loop that walks
  // upwards must stop when the path no longer changes.
  const CleanCase parents[] = {
      {P, "", "."},
      {P, "quenmark", "."},
      {P, "/opt/q/quenmark", "/opt/q"},
      {P, "/quenmark", "/"},
      {W, "C:\\Program Files\\Quenmark\\Quenmark.exe", "C:\\Program Files\\Quenmark"},
      {W, "C:\\Quenmark.exe", "C:\\"},
      {W, "\\\\srv\\share\\Quenmark.exe", "\\\\srv\\share\\"},
      {W, "\\\\srv\\share", "\\\\srv\\share"},
  };
  for (const CleanCase& c : parents) EXPECT_EQ(parentDir(c.in, c.style), c.out) << c.in;

  EXPECT_TRUE(isAbsolute("/x", P));
  EXPECT_FALSE(isAbsolute("x/y", P));
  EXPECT_FALSE(isAbsolute("", P));
  EXPECT_TRUE(isAbsolute("C:\\x", W));
  EXPECT_TRUE(isAbsolute("\\\\srv\\share\\x", W));
  // On Windows an absolute path needs both a volume and a root: "C:x" lacks the root and "\x"
  // lacks the volume.
  EXPECT_FALSE(isAbsolute("C:x", W));
  EXPECT_FALSE(isAbsolute("\\x", W));
}

// What a base folder built from a missing or relative home becomes: the launcher and the
// server (which runs elsewhere) must name the same folder.
TEST(Paths, AbsoluteFromTheWorkingFolder) {
  // A working folder that is empty or itself relative cannot anchor anything, so the path comes
  // back still relative. Drive letters match without regard to case: "c:x" in "C:\w" becomes
  // "C:\w\x", taking the working folder's spelling.
  struct Case {
    PathStyle style;
    const char* path;
    const char* workingDir;
    const char* out;
  } cases[] = {
      {P, ".local/share", "/home/u", "/home/u/.local/share"},  // HOME unset
      {P, "rel/home/.local/share", "/w", "/w/rel/home/.local/share"},
      {P, "../up", "/a/b", "/a/up"},
      {P, "/abs//x", "/w", "/abs/x"},
      {P, ".local/share", "", ".local/share"},  // no working folder: nothing to do
      {P, "x", "relative", "x"},
      {W, "AppData\\Local", "C:\\Users\\Zoë", "C:\\Users\\Zoë\\AppData\\Local"},
      {W, "AppData\\Local", "\\\\srv\\share\\dir", "\\\\srv\\share\\dir\\AppData\\Local"},
      {W, "D:\\x", "C:\\w", "D:\\x"},
      {W, "\\x", "C:\\w", "C:\\x"},  // the working folder's volume
      {W, "\\x", "\\\\srv\\share\\w", "\\\\srv\\share\\x"},
      {W, "c:x", "C:\\w", "C:\\w\\x"},  // the working folder's own drive
      {W, "D:x", "C:\\w", "D:\\x"},     // another drive: from its root
  };
  for (const Case& c : cases) {
    EXPECT_EQ(absoluteFrom(c.path, c.workingDir, c.style), c.out)
        << c.path << " in " << c.workingDir;
  }
}

TEST(DataDir, BaseFolders) {
  using std::nullopt;
  using std::optional;
  using std::string;
  // An unset, empty or relative xdg value falls back to the home folder, and with macos true even
  // an absolute one is ignored. An empty home yields a relative base, the kind of input the
  // absoluteFrom rows complete.
  struct Case {
    optional<string> xdg;
    const char* home;
    bool macos;
    const char* base;
  } cases[] = {
      {nullopt, "/home/u", false, "/home/u/.local/share"},
      {string("/data/x/"), "/home/u", false, "/data/x"},
      {string("relative/x"), "/home/u", false, "/home/u/.local/share"},
      {string(""), "/home/u", false, "/home/u/.local/share"},
      {nullopt, "", false, ".local/share"},
      {string("/data/x"), "/Users/u", true, "/Users/u/Library/Application Support"},
  };
  for (const Case& c : cases) EXPECT_EQ(posixBaseFolder(c.xdg, c.home, c.macos), c.base) << c.home;

  EXPECT_EQ(windowsBaseFolder(string("D:\\Local"), "C:\\Users\\u"), "D:\\Local");
  // An empty value counts as unset here too.
  EXPECT_EQ(windowsBaseFolder(string(""), "C:\\Users\\u"), "C:\\Users\\u\\AppData\\Local");
  EXPECT_EQ(windowsBaseFolder(nullopt, "C:\\Users\\u"), "C:\\Users\\u\\AppData\\Local");
  EXPECT_EQ(windowsBaseFolder(nullopt, ""), "AppData\\Local");
}

// A missing or relative HOME gives way to the password database, so that the data folder
// and the lock do not depend on where the launcher was started.
TEST(DataDir, HomeFolder) {
  using std::nullopt;
  using std::string;
  // The order is an absolute home, then an absolute passwd entry, then the home value as it
  // stands. A relative passwd entry is dropped even when nothing else is left.
  struct Case {
    std::optional<string> home;
    const char* passwd;
    const char* chosen;
  } cases[] = {
      {string("/home/u"), "/srv/u", "/home/u"},
      {nullopt, "/srv/u", "/srv/u"},
      {string(""), "/srv/u", "/srv/u"},
      {string("relative/home"), "/srv/u", "/srv/u"},
      {nullopt, "", ""},
      {string("relative/home"), "", "relative/home"},
      {nullopt, "also/relative", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseHome(c.home, c.passwd), c.chosen) << c.home.value_or("(unset)");
  }

  // The text mixes a comment, a short line, an entry with an empty home and a last line without a
  // newline. Uids 1000 and 10000 share a prefix, so matching only the start of the field would
  // confuse u with u10.
  const std::string database =
      "root:x:0:0:root:/root:/bin/bash\n"
      "# a comment\n"
      "short:x:7\n"
      "u:x:1000:1000:Zoë Brandt,,,:/home/zoë:/bin/sh\n"
      "u10:x:10000:10000::/home/u10:/bin/sh\n"
      "nohome:x:1001:1001::\n"
      "last:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin";
  // An empty home alone does not mean the uid is unknown: 1001 has a name but no home, while 7 and
  // 100 give neither.
  struct Entry {
    unsigned uid;
    const char* home;
    const char* name;
  } entries[] = {
      {0, "/root", "root"},
      {1000, "/home/zoë", "u"},
      {10000, "/home/u10", "u10"},
      {1001, "", "nohome"},
      {7, "", ""},  // too few fields to be an entry
      {65534, "/nonexistent", "last"},
      {100, "", ""},
  };
  for (const Entry& e : entries) {
    EXPECT_EQ(passwdHome(database, e.uid), e.home) << e.uid;
    EXPECT_EQ(passwdName(database, e.uid), e.name) << e.uid;
  }
}

TEST(DataDir, PrimaryOrLegacy) {
  // The legacy folder is chosen only when it exists and the primary does not; with neither
  // present, the primary name is used.
  struct Case {
    bool primary, legacy;
    const char* chosen;
  } cases[] = {
      {true, true, "/b/Quenmark"},
      {true, false, "/b/Quenmark"},
      {false, true, "/b/Velthorn"},
      {false, false, "/b/Quenmark"},
  };
  for (const Case& c : cases) {
    std::set<std::string> present;
    if (c.primary) present.insert("/b/Quenmark");
    if (c.legacy) present.insert("/b/Velthorn");
    // The lambda stands in for the disk check and answers from the set rebuilt for each row.
    EXPECT_EQ(chooseDataDir("/b", P, [&](const std::string& p) { return present.count(p) > 0; }),
              c.chosen);
  }
}

}  // namespace
}  // namespace quenmark
