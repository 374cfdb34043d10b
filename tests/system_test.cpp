// The system's bodies (system.h), checked from inside one process on every system: the
// environment and the program's own path. The test's own calls go straight to the system, so
// a fault in the bodies cannot hide in a shared helper.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#if defined(__linux__)
#include <sys/auxv.h>
#endif
#endif

#include <filesystem>
#include <optional>
#include <string>

#include "environment_variable.h"
#include "launcher.h"
#include "system.h"
#include "wide_text.h"

namespace quenmark {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)

// The running program's path as the process's image name, which the launcher does not ask.
std::string runningProgram() {
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(GetCurrentProcess(), 0, path.data(), &size)) return {};
  path.resize(size);
  return testing::narrow(path);
}
bool samePath(const std::string& a, const std::string& b) {
  return CompareStringOrdinal(testing::wide(a).c_str(), -1, testing::wide(b).c_str(), -1, TRUE) ==
         CSTR_EQUAL;
}
#else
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
    testing::setVariable(c.name, c.value);
    EXPECT_EQ(platform::env(c.name), c.value) << c.name;
    long listed = 0;
    const auto entries = platform::environment();
    ASSERT_TRUE(entries);
    for (const std::string& e : *entries) {
      if (e == std::string(c.name) + "=" + c.value) ++listed;
    }
    EXPECT_EQ(listed, 1) << c.name << " in the whole environment";
    testing::unsetVariable(c.name);
    EXPECT_EQ(platform::env(c.name), std::nullopt) << c.name << " once unset";
  }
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

#if defined(_WIN32)
// An unpaired surrogate, which only UTF-16 can hold, comes back exactly as the system holds it
// (the rest of the round trip is in PlatformEnvironment, above).
TEST(WindowsEnvironment, AnUnpairedSurrogateSurvives) {
  const std::wstring value = std::wstring(L"C:\\Users\\Zoë Brandt\\") + wchar_t(0xD800) + L"x";
  ASSERT_TRUE(SetEnvironmentVariableW(L"QUENMARK_TEST_TEXT", value.c_str()));
  const std::optional<std::string> got = platform::env("QUENMARK_TEST_TEXT");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(testing::wide(*got), value);
  bool listed = false;
  const auto entries = platform::environment();
  ASSERT_TRUE(entries);
  for (const std::string& e : *entries) {
    if (e.rfind("QUENMARK_TEST_TEXT=", 0) == 0) listed = testing::wide(e.substr(19)) == value;
  }
  EXPECT_TRUE(listed);
  SetEnvironmentVariableW(L"QUENMARK_TEST_TEXT", nullptr);
}
#endif

}  // namespace
}  // namespace quenmark
