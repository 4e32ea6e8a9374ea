// The update client's network half and the installed version: the version rule, the HTTP transport over libcurl,
// the release manifest and the verified download.
#include "update/update.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>
#include <thread>

#include "update/faults.hpp"
#include "update/files.hpp"

namespace update {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------------------------
// The installed version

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
  const std::string path = join({home, "version.txt"});
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  fileHandle file(fd);
  if (!file) return "";
  auto content = readAll(file.get(), path);  // a directory in its place fails here (EISDIR)
  return content ? std::string(trimSpace(*content)) : "";
}

// ---------------------------------------------------------------------------------------------------------------
// The version rule

std::string Platform() {
  return std::string("macos") + "-" + "arm64";
}

bool Newer(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

const Error errNoBuild("no build for this platform yet");

// ---------------------------------------------------------------------------------------------------------------
// The HTTP transport

namespace {

// The reason phrases of the standard status codes, for responses that carry none (every HTTP/2 response).
std::string_view reasonPhrase(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What one exchange hands over, in order: the final response's status, then its decoded body in chunks.
class Receiver {
 public:
  // The final response's code and status text ("404 Not Found"), before any body byte. False ends the exchange
  // without reading the body.
  virtual bool head(long code, const std::string& status) = 0;
  // One chunk of the body, never empty. more asks for the next; enough says no more is wanted, and ends the
  // exchange unless the body has fully arrived already (its connection then stays open for reuse); stop ends it.
  enum Next { more, enough, stop };
  virtual Next body(const char* data, size_t size) = 0;
  // Asked while the transfer runs, also while it waits for the network: true ends the exchange as stop does.
  virtual bool abandoned() const { return false; }

 protected:
  ~Receiver() = default;
};

// How one exchange ended.
struct Outcome {
  enum Kind {
    complete,    // the whole body was handed over
    stopped,     // the receiver ended it
    unbuilt,     // the URL is not one a request can be made for: err
    noResponse,  // no final response arrived: err
    broken,      // the body could not be read to its end: err
  } kind;
  std::optional<Error> err;
};

struct curlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct curlURLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

// libcurl easy handles, one per request, over one share handle that pools connections, resolved names and TLS
// sessions for every thread.
class Transport {
 public:
  explicit Transport(const ClientOptions& options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One GET of url bound to ctx, streamed to to on the calling thread.
  Outcome get(const Context& ctx, const std::string& url, Receiver& to) const;

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  ClientOptions options_;
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  CURLSH* share_ = nullptr;
  curl_slist* headers_ = nullptr;
};

Transport::Transport(const ClientOptions& options) : options_(options) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  share_ = curl_share_init();
  if (share_ != nullptr) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // libcurl sends "Accept: */*" unless told otherwise; requests carry no header of the launcher's choosing.
  headers_ = curl_slist_append(nullptr, "Accept:");
}

Transport::~Transport() {
  if (share_ != nullptr) curl_share_cleanup(share_);
  curl_slist_free_all(headers_);
}

void Transport::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Transport*>(self)->locks_[data].lock();
}

void Transport::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<Transport*>(self)->locks_[data].unlock();
}

namespace {

// The state of one exchange, shared with libcurl's callbacks on the calling thread.
struct exchange {
  using Clock = Context::Clock;

  exchange(const Context& c, const ClientOptions& o, Receiver& r, CURL* h) : ctx(c), options(o), to(r), easy(h) {}

  const Context& ctx;
  const ClientOptions& options;
  Receiver& to;
  CURL* easy;

  // The response being received: one per redirect hop.
  long code = 0;
  std::string reason;
  bool location = false;
  // The response-header time-out runs from each request until its response's headers are in.
  bool awaiting = false;
  Clock::time_point sentAt;

  bool headGiven = false;
  bool satisfied = false;  // the receiver wants no more of a body that has fully arrived
  bool stoppedByReceiver = false;
  std::optional<Error> abort;  // why a callback ended the transfer
  std::exception_ptr thrown;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::string statusText() const {
    std::string text = std::to_string(code);
    std::string_view phrase = reason.empty() ? reasonPhrase(code) : std::string_view(reason);
    if (!phrase.empty()) text.append(" ").append(phrase);
    return text;
  }

  bool giveHead() {
    headGiven = true;
    if (!to.head(code, statusText())) {
      stoppedByReceiver = true;
      return false;
    }
    return true;
  }

  // The end of a response's headers. libcurl follows a 3xx that names a non-empty Location by itself (and fails on
  // the hop past its limit), and 1xx responses precede the real one; any other response is the final one.
  bool headersDone() {
    if (code >= 100 && code < 200) return true;
    awaiting = false;
    if (code >= 300 && code < 400 && location) return true;
    return giveHead();
  }

  // libcurl is C: an exception thrown by a receiver or the caller's progress callback is carried past it and thrown
  // again once the transfer has ended.
  template <auto member>
  static size_t guarded(char* data, size_t size, size_t count, void* self) {
    auto& x = *static_cast<exchange*>(self);
    try {
      return (x.*member)(data, size * count);
    } catch (...) {
      x.thrown = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }

  size_t onHeader(char* data, size_t n) {
    if (headGiven) return n;  // trailers
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      location = false;
      // "HTTP/1.1 404 Not Found": the phrase follows the protocol and the code.
      std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
      rest = trimHeaderSpace(rest);
      rest = rest.substr(std::min(rest.find(' '), rest.size()));
      reason = std::string(trimHeaderSpace(rest));
      return n;
    }
    if (trimHeaderSpace(line).empty()) return headersDone() ? n : 0;
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalFoldASCII(line.substr(0, colon), "location") &&
        !trimHeaderSpace(line.substr(colon + 1)).empty())
      location = true;
    return n;
  }

  size_t onBody(char* data, size_t n) {
    if (auto err = ctx.err()) {
      abort = *err;
      return CURL_WRITEFUNC_ERROR;
    }
    if (!headGiven && !giveHead()) return CURL_WRITEFUNC_ERROR;
    if (n == 0 || satisfied) return n;
    switch (to.body(data, n)) {
      case Receiver::more:
        return n;
      case Receiver::enough:
        if (arrived()) {
          satisfied = true;
          return n;
        }
        [[fallthrough]];
      case Receiver::stop:
        break;
    }
    stoppedByReceiver = true;
    return CURL_WRITEFUNC_ERROR;
  }

  // True when the response announced its length and all of it has been received (decoding may still be handing
  // over the rest).
  bool arrived() const {
    curl_off_t length = -1, got = 0;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
    return length >= 0 && got >= length;
  }

  static int onPrereq(void* self, char*, char*, int, int) {
    auto& x = *static_cast<exchange*>(self);
    x.awaiting = true;
    x.sentAt = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  // Called often while data flows and about once a second while waiting: the place to notice a cancelled context
  // and a response whose headers are overdue.
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& x = *static_cast<exchange*>(self);
    if (auto err = x.ctx.err()) {
      x.abort = *err;
      return 1;
    }
    if (x.to.abandoned()) {
      x.stoppedByReceiver = true;
      return 1;
    }
    if (x.awaiting && Clock::now() - x.sentAt >= x.options.headerTimeout) {
      x.abort = Error("timeout awaiting response headers");
      return 1;
    }
    return 0;
  }
};

}  // namespace

Outcome Transport::get(const Context& ctx, const std::string& url, Receiver& to) const {
  std::unique_ptr<CURLU, curlURLDeleter> parsed(curl_url());
  if (!parsed) return {Outcome::unbuilt, Error("parse \"" + url + "\": out of memory")};
  // The path is sent as it was written: URLs here are concatenations, never resolved.
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK)
    return {Outcome::unbuilt, Error("parse \"" + url + "\": " + curl_url_strerror(rc))};

  if (auto err = ctx.err()) return {Outcome::noResponse, *err};
  std::unique_ptr<CURL, curlEasyDeleter> easy(curl_easy_init());
  if (!easy) return {Outcome::noResponse, Error("cannot start a transfer")};
  CURL* h = easy.get();
  exchange x(ctx, options_, to, h);

  curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
  // Worker threads must not get SIGALRM from name lookups.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Requests go direct: "" and "*" make libcurl ignore http_proxy, HTTPS_PROXY, ALL_PROXY and the like.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.maxRedirects);
  // Asks for gzip and hands over the decoded body.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  // Covers the name lookup, the connection and the TLS handshake.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.tlsTimeout.count()));
  // The socket is read into one buffer of libcurl's, which hands the body over in pieces of at most 16 KiB. At
  // 512 KiB (the most libcurl 7.88 takes) it costs 16 times fewer reads and polls than 32 KiB would: a quarter
  // of a fast download's processor time, the SHA-256 being most of the rest. Memory stays the same for any size.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 524288L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x.errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &exchange::guarded<&exchange::onHeader>);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &exchange::guarded<&exchange::onBody>);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &exchange::onPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &x);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &exchange::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (auto deadline = ctx.deadline()) {
    // No overall time-out of its own: the context's deadline is the only one.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    if (left.count() <= 0) return {Outcome::noResponse, DeadlineExceeded()};
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  CURLcode rc = curl_easy_perform(h);
  if (x.thrown) std::rethrow_exception(x.thrown);
  if (rc == CURLE_OK) {
    if (!x.headGiven && !x.giveHead()) return {Outcome::stopped, std::nullopt};
    return {Outcome::complete, std::nullopt};
  }
  if (x.stoppedByReceiver) return {Outcome::stopped, std::nullopt};
  Outcome::Kind kind = x.headGiven ? Outcome::broken : Outcome::noResponse;
  if (x.abort) return {kind, *x.abort};
  if (auto err = ctx.err()) return {kind, *err};
  // libcurl keeps time by a clock of its own and may give up a moment before ours reaches the deadline.
  if (rc == CURLE_OPERATION_TIMEDOUT && ctx.deadline() && *ctx.deadline() - Context::Clock::now() < 50ms)
    return {kind, DeadlineExceeded()};
  return {kind, Error(x.errbuf[0] != '\0' ? x.errbuf : curl_easy_strerror(rc))};
}

Client NewClient(std::string_view base) {
  return NewClient(base, ClientOptions{});
}

Client NewClient(std::string_view base, const ClientOptions& options) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return Client{
      .Base = std::string(base), .HTTP = std::make_shared<Transport>(options), .releaseKeys = options.releaseKeys};
}

// ---------------------------------------------------------------------------------------------------------------
// The release manifest

namespace {

constexpr size_t manifestLimit = 1 << 20;

// Collects at most manifestLimit bytes of the manifest's body and wants no more as soon as the first JSON object or
// array has closed, or the limit is reached.
class manifestBody final : public Receiver {
 public:
  // Reserved whole: pages that are never written cost nothing, and a large manifest is never moved while it grows.
  manifestBody() { bytes.reserve(manifestLimit); }

  std::optional<Error> status;  // set when the response was not a 200
  std::string bytes;
  bool full() const { return bytes.size() >= manifestLimit; }

  bool head(long code, const std::string& text) override {
    if (code == 200) return true;
    status = Error("update: latest version: " + text);
    return false;
  }

  Next body(const char* data, size_t size) override {
    size_t from = bytes.size();
    bytes.append(data, std::min(size, manifestLimit - from));
    return scan(from) || full() ? enough : more;
  }

 private:
  // Follows strings and nesting from byte from on; true once the top-level object or array has closed. A top-level
  // scalar is left to the parser.
  bool scan(size_t from) {
    for (size_t i = from; i < bytes.size() && !scalar_; ++i) {
      char c = bytes[i];
      if (depth_ == 0) {
        if (c == '{' || c == '[') {
          depth_ = 1;
        } else if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
          scalar_ = true;
        }
      } else if (inString_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          inString_ = false;
        }
      } else if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        return true;
      }
    }
    return false;
  }

  size_t depth_ = 0;
  bool inString_ = false, escaped_ = false, scalar_ = false;
};

// A member name matches a field exactly or when they differ only in letter case; field is lower-case ASCII. The
// long s (U+017F) and the Kelvin sign (U+212A) fold to s and k.
bool memberIs(std::string_view name, std::string_view field) {
  size_t i = 0;
  for (char f : field) {
    if (i >= name.size()) return false;
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c == f) {
      ++i;
    } else if (f == 's' && name.substr(i).starts_with("\xC5\xBF")) {
      i += 2;
    } else if (f == 'k' && name.substr(i).starts_with("\xE2\x84\xAA")) {
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

// Reads the manifest record in one pass over the first JSON value: the member "version" and the build entries of
// "builds", keeping the entry for one platform key. Other members are skipped whole. Follows the rules of a
// default JSON reader: a null leaves its field as it was (a null "builds" empties the entries, a null entry is an
// empty one), a later duplicate member wins, a value of the wrong type fails the read.
class manifestReader {
 public:
  using json = nlohmann::json;

  explicit manifestReader(std::string_view platform) : platform_(platform) {}

  std::string version;
  bool found = false;  // the entry for the platform key
  Release build;       // its url (not yet behind Base), sha256 and size
  std::string failure;
  size_t failedAt = 0;

  bool null() {
    if (skip_ > 0) return true;
    switch (slot_) {
      case slot::builds:
        found = false;
        build = {};
        break;
      case slot::entry:
        entry_ = {};
        endEntry();
        break;
      default:
        break;
    }
    return true;
  }
  bool boolean(bool) { return scalar("a boolean"); }
  bool number_integer(json::number_integer_t v) {
    if (skip_ == 0 && slot_ == slot::size) {
      entry_.Size = v;
      return true;
    }
    return scalar("a number");
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (skip_ == 0 && slot_ == slot::size) {
      if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(where() + ": " + std::to_string(v) + " is out of the 64-bit integer range");
      entry_.Size = static_cast<std::int64_t>(v);
      return true;
    }
    return scalar("a number");
  }
  bool number_float(json::number_float_t, const json::string_t& text) {
    if (skip_ == 0 && slot_ == slot::size) return fail(where() + ": want a 64-bit integer, got " + text);
    return scalar("a number");
  }
  bool string(json::string_t& v) {
    if (skip_ > 0) return true;
    switch (slot_) {
      case slot::version:
        version = std::move(v);
        return true;
      case slot::url:
        entry_.URL = std::move(v);
        return true;
      case slot::sha256:
        entry_.SHA256 = std::move(v);
        return true;
      case slot::signature:
        entry_.signature = std::move(v);
        return true;
      case slot::indexSha256:
        entry_.indexSha256 = std::move(v);
        return true;
      default:
        return scalar("a string");
    }
  }
  bool binary(json::binary_t&) { return scalar("binary data"); }

  bool start_object(size_t) {
    if (skip_ > 0 || slot_ == slot::ignored) {
      ++skip_;
      return true;
    }
    switch (slot_) {
      case slot::top:
        frames_.push_back(frame::manifest);
        return true;
      case slot::builds:
        frames_.push_back(frame::builds);
        return true;
      case slot::entry:
        entry_ = {};
        frames_.push_back(frame::entry);
        return true;
      case slot::index:
        entry_.indexSha256.clear();
        frames_.push_back(frame::index);
        return true;
      case slot::signature:
      case slot::indexSha256:
        ++skip_;
        return true;
      default:
        return mismatch("an object");
    }
  }
  bool key(json::string_t& name) {
    if (skip_ > 0) return true;
    switch (frames_.back()) {
      case frame::manifest:
        slot_ = memberIs(name, "version") ? slot::version : memberIs(name, "builds") ? slot::builds : slot::ignored;
        break;
      case frame::builds:
        key_ = std::move(name);
        slot_ = slot::entry;
        break;
      case frame::entry:
        slot_ = memberIs(name, "url")         ? slot::url
                : memberIs(name, "sha256")    ? slot::sha256
                : memberIs(name, "size")      ? slot::size
                : memberIs(name, "signature") ? slot::signature
                : memberIs(name, "index")     ? slot::index
                                              : slot::ignored;
        break;
      case frame::index:
        slot_ = memberIs(name, "sha256") ? slot::indexSha256 : slot::ignored;
        break;
    }
    return true;
  }
  bool end_object() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    frame closed = frames_.back();
    frames_.pop_back();
    if (closed == frame::entry) endEntry();
    if (closed == frame::index) slot_ = slot::ignored;  // back in the entry, between its members
    return true;
  }
  bool start_array(size_t) {
    if (skip_ > 0 || slot_ == slot::ignored || lenient()) {
      ++skip_;
      return true;
    }
    return mismatch("an array");
  }
  bool end_array() {
    --skip_;
    return true;
  }

  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    if (what.starts_with("[json.exception.")) what.remove_prefix(std::min(what.find("] ") + 2, what.size()));
    failedAt = position;
    failure = what;
    return false;
  }

 private:
  enum class slot { top, version, builds, entry, url, sha256, size, signature, index, indexSha256, ignored };
  enum class frame { manifest, builds, entry, index };

  // The signature and the index are read only for the signature check: a value of another type is passed over as
  // an unknown member would be, so a launcher without keys reads every manifest as it always has.
  bool lenient() const { return slot_ == slot::signature || slot_ == slot::index || slot_ == slot::indexSha256; }

  void endEntry() {
    if (key_ == platform_) {
      found = true;
      build = entry_;
    }
  }

  bool scalar(const char* kind) {
    if (skip_ > 0 || slot_ == slot::ignored || lenient()) return true;
    return mismatch(kind);
  }

  bool mismatch(const char* kind) {
    std::string_view want;
    switch (slot_) {
      case slot::top:
        want = "an object";
        break;
      case slot::builds:
        want = "an object of build entries";
        break;
      case slot::entry:
        want = "an object";
        break;
      case slot::size:
        want = "a 64-bit integer";
        break;
      default:
        want = "a string";
        break;
    }
    return fail(where() + ": want " + std::string(want) + ", got " + kind);
  }

  bool fail(std::string text) {
    failure = std::move(text);
    return false;
  }

  // The place of the value being read, for messages: "builds.macos-arm64.size".
  std::string where() const {
    switch (slot_) {
      case slot::top:
        return "the manifest";
      case slot::version:
        return "version";
      case slot::builds:
        return "builds";
      case slot::entry:
        return "builds." + key_;
      case slot::url:
        return "builds." + key_ + ".url";
      case slot::sha256:
        return "builds." + key_ + ".sha256";
      case slot::size:
        return "builds." + key_ + ".size";
      default:
        return "";
    }
  }

  std::string_view platform_;
  std::vector<frame> frames_;
  size_t skip_ = 0;  // depth inside a member that is skipped whole
  slot slot_ = slot::top;
  std::string key_;  // the build entry being read
  Release entry_;
};

// Decodes the first JSON value of body (whatever follows it is never looked at). truncated: body is the first
// manifestLimit bytes of a longer one.
MaybeError decodeManifest(const std::string& body, bool truncated, manifestReader& reader) {
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  if (ok) return std::nullopt;
  // The parser reports one position past the last byte when the input ran out inside the value.
  if (!reader.failure.empty() && reader.failedAt > body.size()) {
    if (truncated) return Error("document is not complete within " + std::to_string(manifestLimit) + " bytes");
    return Error("unexpected end of JSON input");
  }
  return Error(reader.failure.empty() ? "cannot decode the manifest" : reader.failure);
}

// The release in a collected manifest body, as Latest returns it.
Result<Release> pickRelease(const std::string& base, const manifestBody& body, std::string_view platform) {
  manifestReader reader(platform);
  if (auto err = decodeManifest(body.bytes, body.full(), reader))
    return std::unexpected(wrap("update: parse latest version: ", *err));
  if (!reader.found) return std::unexpected(errNoBuild);
  return Release{.Version = reader.version,
                 .URL = base + reader.build.URL,
                 .SHA256 = reader.build.SHA256,
                 .Size = reader.build.Size,
                 .platform = std::string(platform),
                 .signature = reader.build.signature,
                 .indexSha256 = reader.build.indexSha256};
}

}  // namespace

namespace detail {

Result<Release> readManifest(std::string_view base, std::span<const std::string_view> pieces,
                             std::string_view platform) {
  manifestBody body;
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;  // the transport hands over no empty piece
    if (body.body(piece.data(), piece.size()) != Receiver::more) break;
  }
  return pickRelease(std::string(base), body, platform);
}

}  // namespace detail

Result<Release> Client::Latest(const Context& ctx, std::string_view platform) const {
  std::shared_ptr<Transport> http = HTTP;
  if (!http) return std::unexpected(Error("update: the client has no HTTP transport"));

  manifestBody body;
  Outcome out = http->get(ctx, Base + "/api/version", body);
  switch (out.kind) {
    case Outcome::unbuilt:
      return std::unexpected(*out.err);
    case Outcome::noResponse:
      return std::unexpected(wrap("update: ask for the latest version: ", *out.err));
    case Outcome::broken:
      return std::unexpected(wrap("update: parse latest version: ", *out.err));
    case Outcome::stopped:
      if (body.status) return std::unexpected(*body.status);
      break;
    case Outcome::complete:
      break;
  }

  return pickRelease(Base, body, platform);
}

// ---------------------------------------------------------------------------------------------------------------
// The verified download

namespace {

// The progress-counting writer: keeps none of the bytes and never fails.
struct counting {
  std::int64_t done = 0;
  std::int64_t total = 0;
  const Progress& progress;

  size_t Write(const char*, size_t size) {
    done += static_cast<std::int64_t>(size);
    if (progress) progress(done, total);
    return size;
  }
};

struct digestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Streams a 200 response into the destination file, then the digest, then the count, piece by piece: a piece
// reaches the digest and the count only after the file has taken all of it. Download calls head on the reading
// thread, before any byte of the body, and body on its own.
class fileBody final : public Receiver {
 public:
  static constexpr size_t piece = 32768;

  fileBody(const Context& ctx, const std::string& dest, std::int64_t size, const Progress& progress)
      : ctx_(ctx), dest_(dest), count_{0, size, progress} {}

  std::optional<Error> failure;  // the error that ended the exchange here
  std::optional<fileHandle> file;
  std::unique_ptr<EVP_MD_CTX, digestDeleter> digest;

  bool head(long code, const std::string& text) override {
    if (code != 200) {
      failure = Error("update: download: " + text);
      return false;
    }
    int fd;
    do fd = ::open(dest_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      failure = wrap("update: create " + dest_ + ": ", sysError("open", dest_, errno));
      return false;
    }
    file.emplace(fd);
    digest.reset(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
      failure = Error("update: download: cannot start a SHA-256 digest");
      return false;
    }
    return true;
  }

  Next body(const char* data, size_t size) override {
    while (size > 0) {
      // Pieces may wait here after the reading side has stopped; none is taken once the context has ended.
      if (auto err = ctx_.err()) {
        failure = wrap("update: download: ", *err);
        return stop;
      }
      size_t n = std::min(size, piece);
      if (auto err = writeAll(file->get(), {data, n}, dest_)) {
        failure = wrap("update: download: ", *err);
        return stop;
      }
      if (EVP_DigestUpdate(digest.get(), data, n) != 1) {
        failure = Error("update: download: SHA-256 digest failed");
        return stop;
      }
      count_.Write(data, n);
      RAVELMOOR_FAULT("download.piece");
      data += n;
      size -= n;
    }
    return more;
  }

 private:
  const Context& ctx_;
  const std::string& dest_;
  counting count_;
};

// Carries a body from the thread that reads the socket (libcurl's) to the thread that writes, hashes and counts it,
// through a few fixed buffers, so that the next reads overlap the SHA-256 of the last ones: on a fast link the
// digest costs as much processor time as the transfer itself. Full buffers are handed over as they fill; a partly
// filled one is taken over once it has waited `patience`, so a slow link still shows its bytes as they arrive.
class bodyPipe final : public Receiver {
 public:
  static constexpr size_t slotSize = 256 * 1024;
  static constexpr size_t slotCount = 4;
  static constexpr auto patience = std::chrono::milliseconds(20);

  explicit bodyPipe(fileBody& sink) : sink_(sink), buffers_(std::make_unique<char[]>(slotSize * slotCount)) {}

  // The reading side, on libcurl's thread.
  bool head(long code, const std::string& text) override { return sink_.head(code, text); }
  Next body(const char* data, size_t size) override;
  bool abandoned() const override { return cancelled_.load(std::memory_order_relaxed); }
  // The body has ended, whole or not: what is left in the filling buffer goes over.
  void close();

  // The writing side, on the calling thread.
  // The next buffer's bytes; empty once the body has ended and every buffer has been taken.
  std::span<const char> next();
  // The buffer next() gave is written and may be filled again.
  void done();
  // The writer takes no more: the reading side ends the exchange at its next step.
  void cancel();

 private:
  using Clock = std::chrono::steady_clock;

  char* slot(size_t i) const { return buffers_.get() + (i % slotCount) * slotSize; }
  void handOver();  // the filling buffer goes to the writer; mu_ held

  fileBody& sink_;
  std::unique_ptr<char[]> buffers_;
  std::mutex mu_;
  std::condition_variable filled_, emptied_;
  // Buffers [taken_, filling_) wait for the writer or are being written; buffer filling_ takes the next bytes.
  size_t taken_ = 0, filling_ = 0;
  size_t fill_ = 0;          // bytes in the filling buffer
  Clock::time_point since_;  // when its first byte came
  size_t length_[slotCount] = {};
  bool copying_ = false;  // the reader is copying into the filling buffer outside the lock
  bool overdue_ = false;  // the writer wants the filling buffer as soon as that copy ends
  bool closed_ = false;
  bool writerWaits_ = false, readerWaits_ = false;
  std::atomic<bool> cancelled_{false};
};

Receiver::Next bodyPipe::body(const char* data, size_t size) {
  std::unique_lock lock(mu_);
  while (size > 0) {
    while (filling_ - taken_ == slotCount && !cancelled_) {
      readerWaits_ = true;
      emptied_.wait(lock);
      readerWaits_ = false;
    }
    if (cancelled_) return stop;
    size_t n = std::min(size, slotSize - fill_);
    char* to = slot(filling_) + fill_;
    copying_ = true;
    lock.unlock();
    std::memcpy(to, data, n);
    lock.lock();
    copying_ = false;
    if (fill_ == 0) since_ = Clock::now();
    fill_ += n;
    data += n;
    size -= n;
    if (fill_ == slotSize || overdue_) handOver();
  }
  return more;
}

void bodyPipe::close() {
  std::lock_guard lock(mu_);
  if (fill_ > 0) handOver();
  closed_ = true;
  filled_.notify_one();
}

void bodyPipe::handOver() {
  length_[filling_ % slotCount] = fill_;
  ++filling_;
  fill_ = 0;
  // The writer is woken for half the ring at once, or for the buffer it asked for; a lone full buffer waits for its
  // next look at most. Every switch between the threads costs as much as hashing tens of kilobytes.
  if (writerWaits_ && (overdue_ || filling_ - taken_ >= slotCount / 2)) filled_.notify_one();
  overdue_ = false;
}

std::span<const char> bodyPipe::next() {
  std::unique_lock lock(mu_);
  while (taken_ == filling_) {
    if (closed_) return {};
    if (fill_ > 0 && Clock::now() >= since_ + patience) {
      if (!copying_) {
        handOver();
        break;
      }
      overdue_ = true;
    }
    // Looks again after `patience` at the latest: a buffer may have started filling meanwhile, and waking the
    // writer for every first byte would cost a switch per buffer on a fast link.
    writerWaits_ = true;
    if (overdue_) {
      filled_.wait(lock);
    } else {
      filled_.wait_until(lock, (fill_ > 0 ? since_ : Clock::now()) + patience);
    }
    writerWaits_ = false;
  }
  return {slot(taken_), length_[taken_ % slotCount]};
}

void bodyPipe::done() {
  std::lock_guard lock(mu_);
  ++taken_;
  if (readerWaits_ && filling_ - taken_ <= slotCount / 2) emptied_.notify_one();
}

void bodyPipe::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  emptied_.notify_one();
}

std::string hexDigest(EVP_MD_CTX* digest) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(digest, sum, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[sum[i] >> 4];
    out += hex[sum[i] & 15];
  }
  return out;
}

}  // namespace

MaybeError Client::Download(const Context& ctx, const Release& release, const std::string& dest,
                            const Progress& progress) const {
  std::shared_ptr<Transport> http = HTTP;
  if (!http) return Error("update: the client has no HTTP transport");
  if (!releaseKeys.empty())
    if (auto err = checkSignature(release, releaseKeys)) return err;

  // libcurl reads on a thread of its own; the file, the digest and the progress callback stay on this one.
  fileBody body(ctx, dest, release.Size, progress);
  bodyPipe pipe(body);
  Outcome out{Outcome::complete, std::nullopt};
  std::exception_ptr thrown;
  std::thread reader;
  try {
    reader = std::thread([&] {
      try {
        out = http->get(ctx, release.URL, pipe);
      } catch (...) {
        thrown = std::current_exception();
      }
      pipe.close();
    });
  } catch (const std::system_error& e) {
    return Error(std::string("update: download: cannot start a thread: ") + e.what());
  }
  // On every way out, an exception from the progress callback included, the reader ends before the pipe goes.
  struct ending {
    bodyPipe& pipe;
    std::thread& reader;
    ~ending() {
      pipe.cancel();
      if (reader.joinable()) reader.join();
    }
  } ending{pipe, reader};

  bool written = true;
  for (std::span<const char> chunk = pipe.next(); !chunk.empty(); chunk = pipe.next()) {
    if (body.body(chunk.data(), chunk.size()) != Receiver::more) {
      written = false;
      break;
    }
    pipe.done();
  }
  pipe.cancel();
  reader.join();
  if (thrown) std::rethrow_exception(thrown);
  if (!written) return body.failure;
  switch (out.kind) {
    case Outcome::unbuilt:
      return *out.err;
    case Outcome::noResponse:
    case Outcome::broken:
      return wrap("update: download: ", *out.err);
    case Outcome::stopped:
      return body.failure;
    case Outcome::complete:
      break;
  }

  std::string sum = hexDigest(body.digest.get());
  if (sum != release.SHA256)
    return Error("update: download is corrupt (checksum " + sum.substr(0, 12) + ", want " +
                 release.SHA256.substr(0, 12) + ")");
  if (int err = body.file->close()) return sysError("close", dest, err);
  return std::nullopt;
}

}  // namespace update
