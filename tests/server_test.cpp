// What the server is given: its environment, its command line and the install layout.
#include <gtest/gtest.h>

#include <csignal>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>
#endif

#include "launcher.h"
#include "split_command_line.h"
#include "system.h"
#include "wide_text.h"

namespace quenmark {
namespace {

using Entries = std::vector<std::string>;

// An entry's name runs to the first '=' after its first character, so "=C:=C:\dir" is named "=C:"
// and "A==b" is named A with the value "=b"; an entry without '=' is all name. The survivor keeps
// the place of the last occurrence, not the first: A=1, B=2, A=3 gives B=2, A=3.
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

// The server's three settings come after everything inherited, in a fixed order, and inherited
// entries of the same name are dropped rather than left beside them.
TEST(Environment, ServerSettingsWin) {
  const Entries inherited{"HOME=/home/u", "PORT=1", "VELTHORN_DATA_DIR=/elsewhere",
                          "velthorn_packaged=0", "LANG=C.UTF-8"};
  // With case-sensitive names, velthorn_packaged=0 is another variable than VELTHORN_PACKAGED, so
  // it passes through untouched in its old place.
  EXPECT_EQ(serverEnvironment(inherited, "/home/u/.local/share/Quenmark", false),
            (Entries{"HOME=/home/u", "velthorn_packaged=0", "LANG=C.UTF-8",
                     "VELTHORN_DATA_DIR=/home/u/.local/share/Quenmark", "PORT=3900",
                     "VELTHORN_PACKAGED=1"}));
  // With case ignored, Port=1 and port=2 both give way to the one PORT=3900.
  EXPECT_EQ(
      serverEnvironment({"Port=1", "port=2", "PATH=C:\\W"}, "C:\\Users\\Zoë B\\Quenmark", true),
      (Entries{"PATH=C:\\W", "VELTHORN_DATA_DIR=C:\\Users\\Zoë B\\Quenmark", "PORT=3900",
               "VELTHORN_PACKAGED=1"}));
}

// CreateProcessW expects a Unicode environment block sorted by name without regard to case.
// Sorting only orders: b=1 and B=4 both come back, so dropping duplicates is left to
// mergeEnvironment. "=::" precedes "=C:" because ':' has a lower code than 'C'.
TEST(Environment, SortedAsAWindowsBlockNeeds) {
  const struct Case {
    const char* what;
    Entries in;
    Entries out;
  } cases[] = {
      {"the drive folders first, as the system keeps them",
       {"Path=x", "=C:=C:\\dir", "ALLUSERSPROFILE=a", "=::=::\\", "windir=W"},
       {"=::=::\\", "=C:=C:\\dir", "ALLUSERSPROFILE=a", "Path=x", "windir=W"}},
      // Upper-case folding puts '_' after the letters; folding to lower case would not.
      {"folded to upper case", {"_X=1", "a=2", "Z=3"}, {"a=2", "Z=3", "_X=1"}},
      // By name, not by the whole entry: "A=" before "A0=" although '0' comes before '='.
      {"a name before the longer ones it begins", {"A0=1", "AB=2", "A=3"}, {"A=3", "A0=1", "AB=2"}},
      {"the server's settings among the others, unchanged",
       {"windir=C:\\W", "VELTHORN_DATA_DIR=C:\\Users\\Zoë B\\Quenmark", "PORT=3900",
        "VELTHORN_PACKAGED=1", "Path=C:\\W;C:\\X", "TEMP=C:\\T"},
       {"Path=C:\\W;C:\\X", "PORT=3900", "TEMP=C:\\T",
        "VELTHORN_DATA_DIR=C:\\Users\\Zoë B\\Quenmark", "VELTHORN_PACKAGED=1", "windir=C:\\W"}},
      // U+1F600 (surrogates D83D DE00) before U+FF21, as UTF-16 compares; UTF-8 bytes would not.
      {"UTF-16 code units", {"\uFF21=1", "\U0001F600=2"}, {"\U0001F600=2", "\uFF21=1"}},
      {"an entry without '=' by its whole text", {"NOEQUALS", "A=1"}, {"A=1", "NOEQUALS"}},
      {"names that fold alike keep their order; only ASCII letters fold",
       {"b=1", "ÄBC=2", "äbc=3", "B=4"},
       {"b=1", "B=4", "ÄBC=2", "äbc=3"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sortEnvironment(c.in), c.out) << c.what;
}

// Quotes are added only where the argument needs them; an empty one does, or it would vanish from
// the line. Inside quotes, backslashes are doubled only where a quote follows. The one ending "dir
// with space\" becomes two, or it would turn the closing quote into a literal one; the one in
// back\"quote becomes three, two for itself and one for the quote.
TEST(CommandLine, Quoting) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Quenmark\\runtime\\node.exe", "C:\\Quenmark\\runtime\\node.exe"},
      {"C:\\Program Files\\node.exe", "\"C:\\Program Files\\node.exe\""},
      {"", "\"\""},
      {"a\\b", "a\\b"},
      {"dir with space\\", "\"dir with space\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\\"quote", "\"back\\\\\\\"quote\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteArgument(c.in), c.out) << c.in;
  EXPECT_EQ(commandLine({"C:\\A B\\node.exe", "C:\\A B\\app\\src\\s.mjs"}),
            "\"C:\\A B\\node.exe\" \"C:\\A B\\app\\src\\s.mjs\"");
}

TEST(CommandLine, RoundTripsThroughTheStandardSplit) {
  // The whole list at once also checks the separators: an argument left open would swallow those
  // after it.
  EXPECT_EQ(testing::splitCommandLine(commandLine(testing::kAwkwardArguments)),
            testing::kAwkwardArguments);
  // Each argument alone must come back as exactly one, so the empty string has to give one empty
  // argument, not none. For "trailing space\" the split meets two backslashes and a quote, keeps
  // one backslash and closes the quoting.
  for (const std::string& a : testing::kAwkwardArguments) {
    EXPECT_EQ(testing::splitCommandLine(quoteArgument(a)), std::vector<std::string>{a}) << a;
  }
}

#if defined(_WIN32)

// The quoting above, split by Windows itself.
TEST(WindowsCommandLine, RoundTripsThroughCommandLineToArgvW) {
  // The program name comes first; it is split by simpler rules and never holds a quote.
  std::vector<std::string> arguments = {"C:\\Program Files\\Quenmark\\runtime\\node.exe"};
  arguments.insert(arguments.end(), testing::kAwkwardArguments.begin(),
                   testing::kAwkwardArguments.end());
  // Text outside ASCII, with a space in it, so that quoting and the conversion to UTF-16 and back
  // are checked together.
  arguments.push_back("日本語 パス");
  const std::wstring line = testing::wide(commandLine(arguments));
  int count = 0;
  wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
  // The call returns null on failure, so the test must stop here, before the loop reads the array.
  ASSERT_NE(split, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < count; ++i) back.push_back(testing::narrow(split[i]));
  // The array and its strings are one allocation, released by this single call; the loop has to
  // copy them out first.
  LocalFree(split);
  EXPECT_EQ(back, arguments) << testing::narrow(line);
}
#endif

// The runtime and app folders are found from the executable's own folder. An empty path gives
// relative ones, "runtime/node" and "app", with no leading separator that would point at the root.
TEST(Layout, BesideTheExecutable) {
  struct Case {
    const char* exe;
    // The style is passed in, not taken from the platform, so both kinds of path are checked
    // wherever the tests run.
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

// The line after "server exited", from the ending as the system reports it: a signal by the
// system's own name for it, one without a name by its number. A Windows crash code reads as the
// system writes it.
TEST(Ending, SaysHowTheServerEnded) {
  const struct {
    // Whether a signal ended it, then the signal's number or the exit status. The code has to hold
    // 0xC0000005, which does not fit a signed 32-bit integer. Statuses up to 65535 are expected in
    // decimal, the crash code in hexadecimal.
    platform::Ending ending;
    const char* expected;
  } cases[] = {
    {{false, 0}, "the server ended with status 0"},
    {{false, 3}, "the server ended with status 3"},
    {{false, 255}, "the server ended with status 255"},
    {{false, 0xFFFF}, "the server ended with status 65535"},
    {{false, 0xC0000005}, "the server ended with status 0xC0000005"},
#if !defined(_WIN32)
    {{true, SIGKILL}, "the server was killed by SIGKILL"},
    {{true, SIGTERM}, "the server was killed by SIGTERM"},
    {{true, SIGSEGV}, "the server was killed by SIGSEGV"},
    {{true, SIGHUP}, "the server was killed by SIGHUP"},
#endif
    {{true, 64}, "the server was killed by signal 64"},
  };
  for (const auto& c : cases) {
    // endingText is handed the name instead of looking it up, so an ordinary exit passes an empty
    // one.
    const std::string signal = c.ending.bySignal ? platform::signalName(c.ending.code) : "";
    EXPECT_EQ(endingText(c.ending, signal), c.expected) << c.expected;
  }
}

// The stop line names what asked, and only as much of the sender as the system says.
TEST(StopLine, NamesWhatAsked) {
  const struct {
    // The request's name, the sender's pid, its program, and whether it came from --stop. Pid 0
    // means no known sender, and then the program is left out even if given. With the last set,
    // "--stop" stands in place of the program's name. Control characters become '?', so a
    // program's name cannot break the log line.
    platform::StopAsker asker;
    const char* expected;
  } cases[] = {
      {{"SIGTERM", 4242, "kill"}, "SIGTERM from kill (pid 4242)"},
      {{"SIGHUP", 17, ""}, "SIGHUP from pid 17"},
      {{"SIGINT", 0, "ignored"}, "SIGINT"},
      {{"SIGTERM", 9, "a\nb\x7f"}, "SIGTERM from a?b? (pid 9)"},
      {{"WM_CLOSE", 0, ""}, "WM_CLOSE"},
      {{"the end of the session", 0, ""}, "the end of the session"},
      {{"SIGTERM", 51, "quenmark", true}, "SIGTERM from --stop (pid 51)"},
      {{"WM_CLOSE", 52, "", true}, "WM_CLOSE from --stop (pid 52)"},
  };
  for (const auto& c : cases) EXPECT_EQ(stopText(c.asker), c.expected) << c.expected;
}

TEST(LeftoverLine, NamesPidProgramAndUser) {
  const struct {
    // An empty program is left out together with its comma. Program and user both have control
    // characters replaced, as in "x?y, r?oot".
    platform::Leftover left;
    const char* expected;
  } cases[] = {
      {{4242, "sudo", "root"}, "pid 4242 (sudo, root)"},
      {{7, "", "uid 0"}, "pid 7 (uid 0)"},
      {{8, "x\ty", "r\noot"}, "pid 8 (x?y, r?oot)"},
  };
  for (const auto& c : cases) EXPECT_EQ(leftoverText(c.left), c.expected) << c.expected;
}

}  // namespace
}  // namespace quenmark
