// Text as the launcher converts and fills it: between UTF-16 and WTF-8, a system message's
// insert and its line breaks, and the control bytes of what goes into a line.
#include <gtest/gtest.h>

#include <string>

#include "launcher.h"

namespace quenmark {
namespace {

TEST(Text, FillsTheInsertOnce) {
  const struct Case {
    const char* message;
    const char* value;
    const char* out;
  } cases[] = {
      {"%1 is not a valid Win32 application.", "C:\\q%1\\runtime\\node.exe",
       "C:\\q%1\\runtime\\node.exe is not a valid Win32 application."},
      {"This version of %1 is not compatible; check whether you need %1 for x86.", "C:\\n.exe",
       "This version of C:\\n.exe is not compatible; check whether you need C:\\n.exe for x86."},
      {"%1%1", "%1%1", "%1%1%1%1"},
      {"%1", "", ""},
      {"no insert here", "x", "no insert here"},
      {"%10 is another insert, %1 is ours", "v", "%10 is another insert, v is ours"},
      {"ends in %", "v", "ends in %"},
      {"", "v", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fillInsert(c.message, c.value), c.out) << c.message;
}

// What goes into a launcher line: a newline in a program's name or a folder's must not start
// a line of its own there (one that could pass for the launcher's, time stamp and all).
TEST(Text, EscapesControlBytes) {
  using namespace std::string_literals;
  const struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"evil\n2026-12-15T08:00:00Z already running",
       "evil\\x0A2026-12-15T08:00:00Z already running"},
      {"/opt/in\nstall/runtime/node", "/opt/in\\x0Astall/runtime/node"},
      {"a\r\nb", "a\\x0D\\x0Ab"},
      {"tab\there", "tab\\x09here"},
      {"\x1B[31mred\x1B[0m", "\\x1B[31mred\\x1B[0m"},
      {"nul\0in it"s, "nul\\x00in it"},
      {"\x01\x1F\x7F", "\\x01\\x1F\\x7F"},
      {" ~", " ~"},  // the printable ends stay
      // Backslashes stay, so Windows paths read as paths, and so do UTF-8 and other bytes.
      {"C:\\Users\\Zo\xC3\xAB\\AppData\\x0A", "C:\\Users\\Zo\xC3\xAB\\AppData\\x0A"},
      {"\xE6\x97\xA5 \xF0\x9F\x98\x80 \xC2\x85 \xFF\x80",
       "\xE6\x97\xA5 \xF0\x9F\x98\x80 \xC2\x85 \xFF\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << c.in;
}

TEST(Text, SystemMessageIsOneLine) {
  const struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Access is denied.\r\n", "Access is denied."},
      {"The system cannot find the file specified. \r\n",
       "The system cannot find the file specified."},
      {"First line.\r\nSecond line.\r\n", "First line. Second line."},
      {"lone\rCR and lone\nLF", "lone CR and lone LF"},
      {"\r\n\r\n", ""},
      {"no break", "no break"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(systemMessageText(c.in), c.out) << c.in;
}

TEST(Text, Utf16AndWtf8) {
  const std::u16string samples[] = {
      u"",
      u"plain",
      u"Zoë Brandt",
      u"C:\\Users\\Łukasz\\AppData",
      u"日本語",
      u"emoji \U0001F600",
      std::u16string(1, char16_t(0xD800)),                 // a lone high surrogate
      std::u16string{u'a', char16_t(0xDC00), u'b'},        // a lone low surrogate
      std::u16string{char16_t(0xDBFF), char16_t(0xDBFF)},  // two highs in a row
  };
  for (const std::u16string& s : samples) EXPECT_EQ(utf16FromWtf8(wtf8FromUtf16(s)), s);
  EXPECT_EQ(wtf8FromUtf16(u"Zoë"), "Zo\xC3\xAB");
  EXPECT_EQ(wtf8FromUtf16(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(wtf8FromUtf16(std::u16string(1, char16_t(0xD800))), "\xED\xA0\x80");
  // Bytes that are not WTF-8 do not vanish: each becomes a replacement character.
  EXPECT_EQ(utf16FromWtf8("a\xFF"
                          "b"),
            u"a\uFFFDb");
  EXPECT_EQ(utf16FromWtf8("\xC3"), u"\uFFFD");
  EXPECT_EQ(utf16FromWtf8("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong '/'
}

}  // namespace
}  // namespace quenmark
