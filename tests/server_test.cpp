// What the server is given: its environment and the install layout.
#include <gtest/gtest.h>

#include "launcher.h"

namespace quenmark {
namespace {

using Entries = std::vector<std::string>;

TEST(Environment, MergeKeepsLastOccurrence) {
  struct Case {
    bool ignoreCase;
    Entries in;
    Entries out;
  } cases[] = {
      {false, {"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {false, {"port=1", "PORT=2"}, {"port=1", "PORT=2"}},  // POSIX names are case-sensitive
      {true, {"port=1", "Path=x", "PORT=2", "Port=3"}, {"Path=x", "Port=3"}},
      {true, {"=C:=C:\\dir", "=D:=D:\\", "=c:=C:\\other"}, {"=D:=D:\\", "=c:=C:\\other"}},
      {false, {"EMPTY=", "EMPTY=x", "A==b"}, {"EMPTY=x", "A==b"}},
      {false, {"NOEQUALS", "X=1", "NOEQUALS"}, {"X=1", "NOEQUALS"}},
      {true, {"ÄBC=1", "äbc=2"}, {"ÄBC=1", "äbc=2"}},  // only ASCII letters fold
      {false, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(mergeEnvironment(c.in, c.ignoreCase), c.out);
}

TEST(Environment, ServerSettingsWin) {
  const Entries inherited{"HOME=/home/u", "PORT=1", "VELTHORN_DATA_DIR=/elsewhere",
                          "velthorn_packaged=0", "LANG=C.UTF-8"};
  EXPECT_EQ(serverEnvironment(inherited, "/home/u/.local/share/Quenmark", false),
            (Entries{"HOME=/home/u", "velthorn_packaged=0", "LANG=C.UTF-8",
                     "VELTHORN_DATA_DIR=/home/u/.local/share/Quenmark", "PORT=3900",
                     "VELTHORN_PACKAGED=1"}));
  EXPECT_EQ(
      serverEnvironment({"Port=1", "port=2", "PATH=C:\\W"}, "C:\\Users\\Zoë B\\Quenmark", true),
      (Entries{"PATH=C:\\W", "VELTHORN_DATA_DIR=C:\\Users\\Zoë B\\Quenmark", "PORT=3900",
               "VELTHORN_PACKAGED=1"}));
}

TEST(Layout, BesideTheExecutable) {
  struct Case {
    const char* exe;
    PathStyle style;
    const char* runtimeName;
    Layout expected;
  } cases[] = {
      {"/opt/Quen mark/quenmark",
       PathStyle::posix,
       "node",
       {"/opt/Quen mark/runtime/node", "/opt/Quen mark/app",
        "/opt/Quen mark/app/src/velthorn-server.mjs"}},
      {"", PathStyle::posix, "node", {"runtime/node", "app", "app/src/velthorn-server.mjs"}},
      {"C:\\Users\\Zoë\\AppData\\Local\\Programs\\Quenmark\\Quenmark.exe",
       PathStyle::windows,
       "node.exe",
       {"C:\\Users\\Zoë\\AppData\\Local\\Programs\\Quenmark\\runtime\\node.exe",
        "C:\\Users\\Zoë\\AppData\\Local\\Programs\\Quenmark\\app",
        "C:\\Users\\Zoë\\AppData\\Local\\Programs\\Quenmark\\app\\src\\velthorn-server.mjs"}},
      {"\\\\srv\\apps\\Quenmark.exe",
       PathStyle::windows,
       "node.exe",
       {"\\\\srv\\apps\\runtime\\node.exe", "\\\\srv\\apps\\app",
        "\\\\srv\\apps\\app\\src\\velthorn-server.mjs"}},
  };
  for (const Case& c : cases) {
    const Layout got = layoutFrom(c.exe, c.style, c.runtimeName);
    EXPECT_EQ(got.runtime, c.expected.runtime) << c.exe;
    EXPECT_EQ(got.app, c.expected.app) << c.exe;
    EXPECT_EQ(got.script, c.expected.script) << c.exe;
  }
}

}  // namespace
}  // namespace quenmark
