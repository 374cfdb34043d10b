// Text between the launcher's WTF-8 and the wide strings of the Windows calls that the tests
// make themselves. Windows only, where a wchar_t is one UTF-16 code unit.
#pragma once

#if defined(_WIN32)
#include <string>
#include <string_view>

#include "launcher.h"

namespace quenmark::testing {

inline std::wstring wide(std::string_view s) {
  const std::u16string u = utf16FromWtf8(s);
  return std::wstring(u.begin(), u.end());
}
inline std::string narrow(std::wstring_view w) {
  return wtf8FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

}  // namespace quenmark::testing
#endif
