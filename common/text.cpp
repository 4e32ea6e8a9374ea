#include "common/text.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace common {

namespace {

// UTF-8 encodings of the white-space characters beyond ASCII: NEL, NBSP, OGHAM SPACE MARK, U+2000..U+200A, LINE and
// PARAGRAPH SEPARATOR, NARROW NBSP, MEDIUM MATHEMATICAL SPACE, IDEOGRAPHIC SPACE.
constexpr std::string_view wideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool asciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the white-space character that s starts with (front) or ends with (!front), or 0. Every encoding above
// begins with a lead byte, so matching the bytes is the same as decoding the character.
size_t spaceAt(std::string_view s, bool front) {
  if (s.empty()) return 0;
  if (asciiSpace(front ? s.front() : s.back())) return 1;
  for (std::string_view w : wideSpaces)
    if (front ? s.starts_with(w) : s.ends_with(w)) return w.size();
  return 0;
}

// Quoting names for messages: double quotes, backslash escapes for '"' and '\\', and escapes for everything that
// is not printable (\n and friends, \xHH for other control bytes and bytes that are not UTF-8, \uHHHH or
// \UHHHHHHHH for other characters that are not printable).

// One UTF-8 sequence at s[i]: its code point and length, or -1 and length 1 when the byte starts no valid sequence.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  constexpr char32_t bad = static_cast<char32_t>(-1);
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {bad, 1};
  }
  if (i + len > s.size() || b(1) < lo || b(1) > hi) return {bad, 1};
  char32_t r = c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    if (k > 1 && (b(k) & 0xC0) != 0x80) return {bad, 1};
    r = (r << 6) | (b(k) & 0x3F);
  }
  return {r, len};
}

// Characters outside ASCII that are not printable: controls, spaces other than ' ', line and paragraph
// separators, format characters, private use and noncharacters.
bool printable(char32_t r) {
  if (r < 0x7F) return r >= 0x20;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range hidden[] = {
      {0x7F, 0xA0},       {0xAD, 0xAD},        {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x890, 0x891},      {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return std::none_of(std::begin(hidden), std::end(hidden), [r](Range g) { return r >= g.lo && r <= g.hi; });
}

// The simple case folding of r, for the scripts foldCase covers; r itself elsewhere.
char32_t foldRune(char32_t r) {
  if (r < 0x80) return static_cast<unsigned char>(lowerASCII(static_cast<char>(r)));
  if (r == 0xB5) return 0x3BC;  // MICRO SIGN folds to the Greek mu
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  if (r >= 0x100 && r <= 0x17F) {
    // Capitals and small letters alternate, the capital first except in two runs; a few letters have no pair.
    if (r == 0x130 || r == 0x131 || r == 0x138 || r == 0x149) return r;
    if (r == 0x178) return 0xFF;
    if (r == 0x17F) return 's';
    const bool capitalOdd = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    return (r % 2 == 1) == capitalOdd ? r + 1 : r;
  }
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 0x25;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 0x3F;
  if ((r >= 0x391 && r <= 0x3A1) || (r >= 0x3A3 && r <= 0x3AB)) return r + 0x20;
  if (r == 0x3C2) return 0x3C3;  // final sigma
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  if (r == 0x212A) return 'k';   // KELVIN SIGN
  if (r == 0x212B) return 0xE5;  // ANGSTROM SIGN
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto [r, len] = decodeRune(s, i);
    if (r == static_cast<char32_t>(-1)) {
      out += s[i];
    } else if (const char32_t folded = foldRune(r); folded != r) {
      appendRune(out, folded);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

std::string hex(const unsigned char* bytes, size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAt(s, true)) s.remove_prefix(n);
  while (size_t n = spaceAt(s, false)) s.remove_suffix(n);
  return s;
}

std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto escape = [&](std::string& out, char kind, char32_t v, int digits) {
    out += '\\';
    out += kind;
    for (int d = digits - 1; d >= 0; --d) out += hex[(v >> (4 * d)) & 0xF];
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto [r, len] = decodeRune(s, i);
    if (r == static_cast<char32_t>(-1)) {
      escape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F)
            escape(out, 'x', r, 2);
          else if (r < 0x10000)
            escape(out, 'u', r, 4);
          else
            escape(out, 'U', r, 8);
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace common
