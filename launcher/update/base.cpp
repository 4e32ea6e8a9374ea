// The error value, the cancellation context, the lexical path rules and the file helpers that the whole package
// shares.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "update/files.hpp"
#include "update/update.hpp"

namespace update {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<const Node>(Node{std::move(text), cause.node_})) {}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Error::is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

Error wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += cause.text();
  return Error(std::move(text), cause);
}

Error sysError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(errnum);
  return Error(std::move(text));
}

const Error& Canceled() {
  static const Error e("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

Context Context::withDeadline(Clock::time_point at) const {
  Context child = *this;
  if (!child.deadline_ || at < *child.deadline_) child.deadline_ = at;
  return child;
}

MaybeError Context::err() const {
  if (stop_.stop_requested()) return Canceled();
  if (deadline_ && Clock::now() >= *deadline_) return DeadlineExceeded();
  return std::nullopt;
}

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps leading ".." elements
      }
      continue;  // ".." at the root stays at the root
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : clean(joined);
}

// ---------------------------------------------------------------------------------------------------------------
// Files

fileHandle::~fileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

int fileHandle::close() {
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

MaybeError writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path, errno);
    if (n == 0) return Error("write " + path + ": short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace update
