// A variable of this process's environment set and unset straight through the system, so
// that a fault in the launcher's bodies cannot hide in the test's own calls.
#pragma once

#include <gtest/gtest.h>

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdlib>
#endif

#include "wide_text.h"

namespace quenmark::testing {

inline void setVariable(const std::string& name, const std::string& value) {
#if defined(_WIN32)
  ASSERT_TRUE(SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str()));
#else
  ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
#endif
}
inline void unsetVariable(const std::string& name) {
#if defined(_WIN32)
  SetEnvironmentVariableW(wide(name).c_str(), nullptr);
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace quenmark::testing
