// WTF-8: UTF-8 that keeps a lone surrogate as itself, as the Windows launcher writes text that
// is not valid UTF-16. The test tools' own conversion, for the end-to-end harness and the
// runtime stand-in alike: one that used the launcher's would share its faults.
#pragma once

#include <string>
#include <string_view>

namespace quenmark::testing {

// Appends the code point in UTF-8; a lone surrogate as itself.
inline void appendWtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  } else if (c < 0x10000) {
    out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<char>(0x80 | (c & 0x3F))};
  } else {
    out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
  }
}

// UTF-16 in WTF-8: a surrogate pair is one character, a lone surrogate stays itself.
inline std::string wtf8Of(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    appendWtf8(out, c);
  }
  return out;
}

}  // namespace quenmark::testing
