// The home directory: its paths, the installed version, and putting back a game that an interrupted swap left aside.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "update/update.hpp"

namespace update {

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

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAt(s, true)) s.remove_prefix(n);
  while (size_t n = spaceAt(s, false)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::string Installed(const std::string& home) {
  auto content = common::readFile(join({home, "version.txt"}));  // a directory in its place fails too (EISDIR)
  return content ? std::string(trimSpace(*content)) : "";
}

Result<std::string> Dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::unexpected(Error("$HOME is not defined"));
  return join({home, "Library", "Application Support", "Ravelmoor"});
}

std::string GameApp(const std::string& home) {
  return join({home, "game", "Ravelmoor", "Ravelmoor.app"});
}

std::string GamePath(const std::string& home) {
  return join({home, "game", "Ravelmoor", "build", "ravelmoor"});
}

void restore(const std::string& home) {
  const std::string game = join({home, "game"});
  const std::string previous = join({home, "game.old"});
  struct stat st;
  if (::lstat(game.c_str(), &st) == 0 || errno != ENOENT) return;
  if (::lstat(previous.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  ::rename(previous.c_str(), game.c_str());
}

}  // namespace update
