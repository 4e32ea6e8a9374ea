// Byte-string helpers: ASCII letter case and lower-case hex.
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

}  // namespace common
