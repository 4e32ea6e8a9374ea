// serve: the site's static files on 127.0.0.1, for trying a release with a launcher before it is uploaded.
#include <fcntl.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "connection.hpp"
#include "release.hpp"

namespace release {
namespace {

constexpr std::string_view manifestPath = "/api/version";

std::string contentType(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  std::string_view ext = dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)
                             ? std::string_view()
                             : path.substr(dot + 1);
  if (ext == "zip") return "application/zip";
  if (ext == "json") return "application/json";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "png") return "image/png";
  return "application/octet-stream";
}

// The request path (already percent-decoded) as a file below root, or "" when it is not to be served: a ".."
// element could reach outside the site, and hidden names include the temporary files pack writes.
std::string localPath(const std::string& root, const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return "";
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view element(path.data() + start, end - start);
    if (!element.empty() && element[0] == '.') return "";
    start = end + 1;
  }
  return root + path;
}

// The file's real path when it lies below root, else "": a link in the site may point anywhere on the machine, and
// what it points to outside the site is not the site's to publish.
std::string insideSite(const std::string& root, const std::string& file) {
  char real[PATH_MAX];
  if (realpath(file.c_str(), real) == nullptr) return "";
  std::string_view path(real);
  if (!path.starts_with(root) || path.size() == root.size() || path[root.size()] != '/') return "";
  return real;
}

void notFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("404 Not Found\n", "text/plain; charset=utf-8");
}

// What the server shares with its workers.
struct Site {
  std::string root;
  std::int64_t rate = 0;  // bytes per second per response; 0: no limit
  std::atomic<bool> stopping = false;
};

// The validators of a file as it is now. The ETag changes when the file is replaced (pack renames a new file over
// the old one, which gives it a new inode) or rewritten (size or time).
std::string etagOf(const struct stat& st) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(st.st_mtime));
  return buf;
}

// An HTTP date (RFC 9110's IMF-fixdate), spelt out here because strftime's names follow the locale.
std::string httpDate(std::time_t t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  if (gmtime_r(&t, &tm) == nullptr) return "";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The part of a file a request asks for.
struct Span {
  enum class Kind { whole, part, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// Digits only; a number past 64 bits is as good as the largest, since it is past the end of any file.
std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// One range, "FIRST-LAST", "FIRST-" or "-SUFFIX", against a file of size bytes: whole when it does not parse.
Span spanOf(std::string_view range, std::uint64_t size) {
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view from = range.substr(0, dash), to = range.substr(dash + 1);
  if (from.empty()) {
    auto suffix = number(to);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {.kind = Span::Kind::unsatisfiable};
    std::uint64_t length = std::min(*suffix, size);
    return {.kind = Span::Kind::part, .first = size - length, .length = length};
  }
  auto first = number(from);
  auto last = to.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : number(to);
  if (!first || !last || *last < *first) return {};
  if (*first >= size) return {.kind = Span::Kind::unsatisfiable};
  return {.kind = Span::Kind::part, .first = *first, .length = std::min(*last, size - 1) - *first + 1};
}

// More ranges than this in one request get the whole file: each part costs a header and a read, and a client that
// wants that many pieces is as well served by the whole.
constexpr std::size_t maxRanges = 200;

// What a request's Range header asks of a file of size bytes.
struct Ranges {
  Span::Kind kind = Span::Kind::whole;
  std::vector<Span> parts;  // in the order asked, each clipped to the file; those past its end left out
  bool several = false;     // several ranges were asked for: the answer is multipart/byteranges
};

// "bytes=" and a comma-separated list of ranges, with optional blanks around the commas. The whole file, which a
// server may always send, for a header that does not parse (HTTP asks a server to ignore it), for more than
// maxRanges ranges, and for ranges that overlap: served as asked they could add up to many times the file. Ranges
// out of order are served in the order asked, since they cannot add up to more than the file. Ranges that start
// past the end are left out; when none is left, the request cannot be satisfied.
Ranges rangesOf(std::string_view header, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return {};
  header.remove_prefix(unit.size());
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  Ranges out;
  std::size_t asked = 0;
  for (std::size_t at = 0; at <= header.size();) {
    std::size_t comma = std::min(header.find(',', at), header.size());
    std::string_view element = header.substr(at, comma - at);
    if (at > 0)
      while (!element.empty() && blank(element.front())) element.remove_prefix(1);
    if (comma < header.size())
      while (!element.empty() && blank(element.back())) element.remove_suffix(1);
    at = comma + 1;
    if (element.empty()) continue;  // HTTP's lists allow empty elements
    if (++asked > maxRanges) return {};
    Span span = spanOf(element, size);
    if (span.kind == Span::Kind::whole) return {};
    if (span.kind == Span::Kind::part) out.parts.push_back(span);
  }
  if (asked == 0) return {};
  out.several = asked > 1;
  if (out.parts.empty()) return {.kind = Span::Kind::unsatisfiable, .parts = {}, .several = false};
  std::vector<Span> sorted = out.parts;
  std::sort(sorted.begin(), sorted.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i].first < sorted[i - 1].first + sorted[i - 1].length) return {};
  out.kind = Span::Kind::part;
  return out;
}

// A multipart boundary that the file's bytes will not hold: 128 random bits, which no file contains by chance and
// no one can arrange for in advance.
std::string randomBoundary() {
  std::random_device random;
  std::string out = "ravelmoor-";
  char buf[9];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(random()));
    out += buf;
  }
  return out;
}

// If-Range holds when it names the file as it is now: its ETag (a strong one, compared exactly) or its
// Last-Modified date, also compared exactly.
bool ifRangeHolds(const httplib::Request& req, const std::string& etag, const std::string& lastModified) {
  if (!req.has_header("If-Range")) return true;
  std::string v = req.get_header_value("If-Range");
  return v.starts_with('"') ? v == etag : v == lastModified;
}

// Holds a response body to the site's rate: before each piece goes out, waits until the bytes already sent are due.
// Waits in short steps, so that stopping the server is not held up by a slow download.
class Throttle {
 public:
  explicit Throttle(const Site& site) : site_(site) {}

  // The largest piece to send at once: about a twentieth of a second's worth, so the pace is even.
  std::size_t piece(std::size_t buffer) const {
    if (site_.rate <= 0) return buffer;
    return static_cast<std::size_t>(std::clamp<std::int64_t>(site_.rate / 20, 1, static_cast<std::int64_t>(buffer)));
  }

  // False when the server is stopping.
  bool wait(std::uint64_t sent) {
    if (site_.rate <= 0) return !site_.stopping;
    if (!started_) {
      start_ = std::chrono::steady_clock::now();
      started_ = true;
    }
    auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(sent) / static_cast<double>(site_.rate)));
    while (!site_.stopping) {
      auto now = std::chrono::steady_clock::now();
      if (now >= due) return true;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(100)));
    }
    return false;
  }

 private:
  const Site& site_;
  bool started_ = false;
  std::chrono::steady_clock::time_point start_;
};

// A response body as pieces: bytes of the file, or text of the body's own (a part's delimiter and headers).
struct Body {
  struct Piece {
    std::uint64_t at = 0;  // where the piece begins in the body
    std::uint64_t length = 0;
    std::uint64_t first = 0;  // of the file's bytes, when text is empty
    std::string text;
  };
  std::string type;  // the Content-Type, when not the file's own
  std::vector<Piece> pieces;

  std::uint64_t size() const { return pieces.empty() ? 0 : pieces.back().at + pieces.back().length; }
  void file(std::uint64_t first, std::uint64_t length) {
    pieces.push_back({.at = size(), .length = length, .first = first, .text = {}});
  }
  void text(std::string t) {
    std::uint64_t length = t.size();
    pieces.push_back({.at = size(), .length = length, .first = 0, .text = std::move(t)});
  }
  // The piece that holds the body's byte at offset, which is below size().
  const Piece& at(std::uint64_t offset) const {
    auto after = std::upper_bound(pieces.begin(), pieces.end(), offset,
                                  [](std::uint64_t o, const Piece& p) { return o < p.at; });
    return *(after - 1);
  }
};

void handle(Site& site, const httplib::Request& req, httplib::Response& res) {
  // cpp-httplib cuts a body to the request's ranges on its own after this handler, without checking them against the
  // size and even for error pages. Ranges are answered here instead; the request object is the library's own
  // mutable one, handed over as const.
  const_cast<httplib::Request&>(req).ranges.clear();

  std::string file = localPath(site.root, req.path);
  if (file.empty()) return notFound(res);
  struct stat st;
  if (stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) file += "/index.html";
  file = insideSite(site.root, file);
  if (file.empty()) return notFound(res);
  int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return notFound(res);
  auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
    close(*p);
    delete p;
  });
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return notFound(res);

  if (req.path == manifestPath) {
    // Small, and sent whole so the server can gzip it for a client that accepts that.
    auto body = common::readAll(fd, file);
    if (!body) {
      res.status = 500;
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content(*body, "application/json");
    return;
  }

  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string etag = etagOf(st);
  const std::string lastModified = httpDate(st.st_mtime);
  res.set_header("ETag", etag);
  res.set_header("Last-Modified", lastModified);
  Ranges asked;
  if (req.has_header(rangeField) && ifRangeHolds(req, etag, lastModified))
    asked = rangesOf(req.get_header_value(rangeField), size);
  if (asked.kind == Span::Kind::unsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    res.set_content("416 Range Not Satisfiable\n", "text/plain; charset=utf-8");
    return;
  }
  const std::string type = contentType(file);
  auto contentRange = [size](const Span& s) {
    return "bytes " + std::to_string(s.first) + "-" + std::to_string(s.first + s.length - 1) + "/" +
           std::to_string(size);
  };
  auto body = std::make_shared<Body>();
  if (asked.kind == Span::Kind::part && !asked.several) {
    res.status = 206;
    res.set_header("Content-Range", contentRange(asked.parts[0]));
    body->file(asked.parts[0].first, asked.parts[0].length);
  } else if (asked.kind == Span::Kind::part) {
    // One part per range, each with its own headers, as multipart/byteranges has it.
    res.status = 206;
    body->type = "multipart/byteranges; boundary=" + randomBoundary();
    const std::string delimiter = "--" + body->type.substr(body->type.find('=') + 1);
    for (std::size_t i = 0; i < asked.parts.size(); ++i) {
      body->text((i == 0 ? "" : "\r\n") + delimiter + "\r\nContent-Type: " + type +
                 "\r\nContent-Range: " + contentRange(asked.parts[i]) + "\r\n\r\n");
      body->file(asked.parts[i].first, asked.parts[i].length);
    }
    body->text("\r\n" + delimiter + "--\r\n");
  } else {
    res.status = 200;
    body->file(0, size);
  }
  // Archives can be large: stream them from the open file instead of reading them whole.
  auto throttle = std::make_shared<Throttle>(site);
  auto provide = [owned, throttle, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    char buf[1 << 16];
    if (!throttle->wait(offset)) return false;
    const Body::Piece& piece = body->at(offset);
    const std::uint64_t into = offset - piece.at;
    std::size_t want = std::min({length, throttle->piece(sizeof buf), static_cast<std::size_t>(piece.length - into)});
    if (!piece.text.empty()) return sink.write(piece.text.data() + into, want);
    ssize_t n = pread(*owned, buf, want, static_cast<off_t>(piece.first + into));
    if (n <= 0) return false;
    return sink.write(buf, static_cast<std::size_t>(n));
  };
  res.set_content_provider(static_cast<std::size_t>(body->size()), body->type.empty() ? type : body->type, provide);
}

}  // namespace

MaybeFailure serve(const ServeOptions& o) {
  struct stat st;
  if (stat(o.site.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return badInput("serve: site folder " + o.site + " does not exist");
  char real[PATH_MAX];
  if (realpath(o.site.c_str(), real) == nullptr) return sysFailure("resolve", o.site, errno);
  Site site;
  site.root = real;
  site.rate = o.rate;
  if (access((site.root + std::string(manifestPath)).c_str(), F_OK) != 0)
    std::fprintf(stderr, "ravelmoor-release: warning: %s has no api/version yet; pack a build into it first\n",
                 o.site.c_str());

  // The stop signals are taken by sigwait below; blocked before any thread starts, so every worker inherits that.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-download must not end the server

  GuardedServer server;
  server.Get(".*", [&site](const httplib::Request& req, httplib::Response& res) { handle(site, req, res); });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::string range = req.has_header(rangeField) ? " " + req.get_header_value(rangeField) : "";
    std::fprintf(stderr, "%s %s %d%s\n", req.method.c_str(), req.path.c_str(), res.status, range.c_str());
  });

  int port = o.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port < 0) return failed("serve: cannot listen on 127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    return failed("serve: cannot listen on 127.0.0.1:" + std::to_string(port) + " (is the port in use?)");
  }
  std::printf("Serving %s at http://127.0.0.1:%d\n", o.site.c_str(), port);
  std::fflush(stdout);

  bool listenFailed = false;
  std::thread listener([&] {
    if (!server.listen_after_bind()) listenFailed = true;
    // Wakes the sigwait below if the server ended on its own.
    if (!site.stopping) kill(getpid(), SIGTERM);
  });
  int sig = 0;
  sigwait(&stops, &sig);
  site.stopping = true;
  server.stop();
  listener.join();
  if (listenFailed) return failed("serve: the server stopped unexpectedly");
  std::fprintf(stderr, "ravelmoor-release: stopped serving %s\n", o.site.c_str());
  return std::nullopt;
}

}  // namespace release
