// UTF-16 <-> WTF-8. WTF-8 is UTF-8 that also carries unpaired surrogates (as their 3-byte
// forms), so any string Windows hands out survives the trip through the launcher unchanged.
#include <string>

#include "launcher.h"

namespace quenmark {

// A high surrogate directly followed by a low one is joined into one code point of four bytes. Any
// other surrogate takes the three-byte branch, which utf16FromWtf8 turns back into the same unit.
std::string wtf8FromUtf16(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra step then passes
      // over the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Malformed input does not fail: a byte that starts no complete sequence becomes U+FFFD and the
// scan moves on by that byte alone, so valid text after it is still found.
std::u16string utf16FromWtf8(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  std::size_t i = 0;
  auto continuation = [&](std::size_t at) {
    return at < in.size() && (static_cast<unsigned char>(in[at]) & 0xC0) == 0x80;
  };
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    char32_t c = 0xFFFD;
    std::size_t length = 1;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b < 0xE0 && continuation(i + 1)) {
      c = ((b & 0x1F) << 6) | (in[i + 1] & 0x3F);
      length = 2;
    } else if (b >= 0xE0 && b < 0xF0 && continuation(i + 1) && continuation(i + 2)) {
      c = ((b & 0x0F) << 12) | ((in[i + 1] & 0x3F) << 6) | (in[i + 2] & 0x3F);
      length = 3;
      // Surrogates are let through, since ED A0 80 has to come back as the lone unit 0xD800.
      if (c < 0x800) c = 0xFFFD;  // overlong
    } else if (b >= 0xF0 && b < 0xF5 && continuation(i + 1) && continuation(i + 2) &&
               continuation(i + 3)) {
      c = ((b & 0x07) << 18) | ((in[i + 1] & 0x3F) << 12) | ((in[i + 2] & 0x3F) << 6) |
          (in[i + 3] & 0x3F);
      length = 4;
      // F4 90 80 80 passes the lead-byte test but decodes to 0x110000, which no surrogate pair can
      // hold; its four bytes become one U+FFFD.
      if (c < 0x10000 || c > 0x10FFFF) c = 0xFFFD;
    }
    i += length;
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// The search runs over the message only, not over what was put in, so a value that itself holds
// "%1" is copied as it is.
std::string fillInsert(std::string_view message, std::string_view value) {
  std::string out;
  out.reserve(message.size() + value.size());
  for (std::size_t at = 0; at < message.size();) {
    const std::size_t insert = message.find("%1", at);
    if (insert == std::string_view::npos) {
      out += message.substr(at);
      break;
    }
    out += message.substr(at, insert - at);
    const std::size_t after = insert + 2;
    if (after < message.size() && message[after] >= '0' && message[after] <= '9') {
      out += message.substr(insert, 2);  // "%1n", another insert
    } else {
      out += value;
    }
    // For "%12" the search resumes at the 2, which goes out with the next stretch.
    at = after;
  }
  return out;
}

// Works byte by byte: a newline becomes the four characters \x0A, while bytes from 0x80 up pass
// unchanged, so multi-byte sequences stay whole.
std::string escapeControls(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::string systemMessageText(std::string_view message) {
  while (!message.empty() &&
         (message.back() == '\r' || message.back() == '\n' || message.back() == ' ')) {
    message.remove_suffix(1);
  }
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    // Only the CR of a CRLF pair is dropped, so "a\r\nb" gets one space and not two.
    if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    out += message[i] == '\r' || message[i] == '\n' ? ' ' : message[i];
  }
  return out;
}

}  // namespace quenmark
