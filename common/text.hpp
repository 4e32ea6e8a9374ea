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

// s with its letter case folded as a case-insensitive file system folds names (macOS's APFS by default): ASCII
// letters, and the simple folding of the Latin-1, Latin Extended-A, Greek and Cyrillic capitals and the Kelvin and
// Angstrom signs (UTF-8 encoded). Other bytes, including those that are not UTF-8, stay as they are. Two names whose
// folds are equal are one file on such a disk.
std::string foldCase(std::string_view s);

// Two lower-case hex digits a byte.
std::string hex(const unsigned char* bytes, size_t size);

// s without the white space at either end: ASCII's and Unicode's (UTF-8 encoded).
std::string_view trimSpace(std::string_view s);

// s in double quotes, with backslash escapes for '"' and '\\' and for everything that is not printable (\n and
// friends, \xHH for other control bytes and bytes that are not UTF-8, \uHHHH or \UHHHHHHHH for other characters).
std::string quote(std::string_view s);

}  // namespace common
