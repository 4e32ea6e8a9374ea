// Byte-string helpers: ASCII letter case, lower-case hex, white space and quoting for messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

inline char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when a and b differ at most in the case of ASCII letters.
bool equalFoldASCII(std::string_view a, std::string_view b);

// Two lower-case hex digits a byte.
std::string hex(const unsigned char* bytes, size_t size);

// s without the white space at either end: ASCII's and Unicode's (UTF-8 encoded).
std::string_view trimSpace(std::string_view s);

// s in double quotes, with backslash escapes for '"' and '\\' and for everything that is not printable (\n and
// friends, \xHH for other control bytes and bytes that are not UTF-8, \uHHHH or \UHHHHHHHH for other characters).
std::string quote(std::string_view s);

}  // namespace common
