// Failures and message quoting shared by the commands.
#include <cstdio>

#include "common/error.hpp"
#include "release.hpp"

namespace release {

Failure badInput(std::string message) {
  return {exitBadInput, std::move(message)};
}

Failure failed(std::string message) {
  return {exitFailed, std::move(message)};
}

Failure sysFailure(std::string_view op, std::string_view path, int errnum) {
  return failed(common::sysError(op, path, errnum).text());
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace release
