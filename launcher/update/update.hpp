// The update client: the home directory and its layout, the release manifest, the verified download and the
// installer. It knows nothing of the launcher core or of the window.
//
// Every operation reports failure as a value (Error); nothing here throws across this header. Messages made here
// begin with "update: ". Operations keep no state of their own and may be called from any thread; the one shared
// thing is the HTTP transport inside a Client, which serves concurrent requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace update {

// ---------------------------------------------------------------------------------------------------------------
// Errors

// An error value: a message and an optional wrapped cause. Each Error made by the text constructor has an identity
// of its own, which copies and wrappers keep, so a caller can recognise a known error (errNoBuild, the context
// errors) anywhere in a chain with is().
class Error {
 public:
  explicit Error(std::string text);
  // A wrapper: text is the whole message (it normally ends with the cause's text), cause stays reachable.
  Error(std::string text, const Error& cause);

  const std::string& text() const { return node_->text; }
  // The wrapped error, or nullopt.
  std::optional<Error> cause() const;
  // True when this error or any error in its chain of causes is target itself.
  bool is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// prefix followed by the cause's text, the cause kept: wrap("update: download: ", err).
Error wrap(std::string_view prefix, const Error& cause);
// A failed system call, worded "op path: strerror(errnum)" ("open /a/b: Permission denied").
Error sysError(std::string_view op, std::string_view path, int errnum);

template <class T>
using Result = std::expected<T, Error>;
// The result of an operation that gives nothing but may fail: nullopt is success.
using MaybeError = std::optional<Error>;

// ---------------------------------------------------------------------------------------------------------------
// Cancellation context

// "context canceled" and "context deadline exceeded": the errors a context ends with, recognised by identity.
const Error& Canceled();
const Error& DeadlineExceeded();

// Bounds a request: an optional stop token and an optional deadline. A default Context is never cancelled and
// has no deadline. Copies are cheap and share the stop token.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  explicit Context(std::stop_token stop) : stop_(std::move(stop)) {}

  // A child context ending at the earlier of this one's deadline and at.
  Context withDeadline(Clock::time_point at) const;
  Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Canceled() once a stop was requested, DeadlineExceeded() once the deadline has passed, else nullopt.
  MaybeError err() const;

 private:
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
};

// ---------------------------------------------------------------------------------------------------------------
// Paths: joined with "/" and cleaned lexically; nothing is resolved against the file system.

// Lexical clean: repeated separators collapse, "." elements vanish, ".." removes the element before it (and at the
// root stays at the root), no trailing "/" remains. The empty path cleans to ".".
std::string clean(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; all elements empty gives "".
std::string join(std::initializer_list<std::string_view> elems);

// ---------------------------------------------------------------------------------------------------------------
// The home directory

// $HOME/Library/Application Support/Ravelmoor. Fails with "$HOME is not defined" when HOME is unset or empty.
// Creates nothing, looks at nothing.
Result<std::string> Dir();
// The installed version: version.txt trimmed of white space; "" when nothing is installed or it cannot be read.
std::string Installed(const std::string& home);
// home/game/Ravelmoor/Ravelmoor.app and home/game/Ravelmoor/build/ravelmoor.
std::string GameApp(const std::string& home);
std::string GamePath(const std::string& home);
// Puts back a game that an interrupted swap left aside: when home/game is absent and home/game.old exists,
// renames game.old to game. Called once at start-up and at the start of every Install. Failures are ignored.
void restore(const std::string& home);

// ---------------------------------------------------------------------------------------------------------------
// The release manifest

// This launcher's platform key: "macos-arm64".
std::string Platform();
// True when a sorts after b as a byte string (unsigned bytes; a proper prefix sorts first). Never parses.
bool Newer(std::string_view a, std::string_view b);

// One build as the manifest describes it. An empty Release accompanies every error.
struct Release {
  std::string Version;
  std::string URL;     // Base followed by the build entry's "url"
  std::string SHA256;  // the entry's "sha256", unchanged
  std::int64_t Size = 0;
  std::string platform{};     // the key of the build entry it came from
  std::string signature{};    // the entry's "signature" (base64), "" when absent or not a string
  std::string indexSha256{};  // the entry's "index" -> "sha256", "" when there is no index
};

// "no build for this platform yet": Latest returns this very value, unwrapped.
extern const Error errNoBuild;

// Settings of the HTTP transport. NewClient uses the defaults; tests may shorten the time-outs.
struct ClientOptions {
  std::chrono::milliseconds headerTimeout{15000};  // end of the request to the response headers
  std::chrono::milliseconds tlsTimeout{10000};     // connection and TLS handshake
  long maxRedirects = 10;
  // The publisher's public keys (base64 of raw Ed25519 keys). Empty: release signatures are not looked at.
  std::vector<std::string> releaseKeys{};
};

// The process's one HTTP transport (libcurl with a shared connection cache); opaque, thread-safe.
class Transport;

// (done, total) after every chunk written; called on the thread that called Download.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

struct Client {
  std::string Base;                        // base URL without any trailing "/"
  std::shared_ptr<Transport> HTTP;         // shared by every copy; must be set
  std::vector<std::string> releaseKeys{};  // from ClientOptions: when set, Download checks the signature first

  // GET Base + "/api/version", read at most 1 MiB, decode the first JSON value and pick the build for platform.
  // Errors: the request error unwrapped (a Base that is no URL); "update: ask for the latest version: %w" (no
  // response); "update: latest version: 404 Not Found" (status other than 200); "update: parse latest version: %w";
  // errNoBuild.
  Result<Release> Latest(const Context& ctx, std::string_view platform) const;

  // With releaseKeys set, first refuses a release whose signature does not verify (checkSignature), before any
  // request and before dest is touched.
  // Streams release.URL into dest (created or truncated, 0666 less the umask) in pieces of at most 32 KiB, hashing
  // and counting in the same pass, and compares the SHA-256 with release.SHA256 byte for byte. The socket is read
  // on a thread of its own into 1 MiB of buffers, whatever the size; the file, the digest and progress stay on the
  // calling thread. progress may be empty. dest is never removed here. Errors as listed in Download's table: "update:
  // download: %w", "update: download: 404 Not Found", "update: create %s: %w", "update: download is corrupt (checksum
  // %s, want %s)", or the close error itself.
  MaybeError Download(const Context& ctx, const Release& release, const std::string& dest,
                      const Progress& progress) const;
};

// Base with every trailing "/" removed and a new transport. Never fails; makes no request.
Client NewClient(std::string_view base);
Client NewClient(std::string_view base, const ClientOptions& options);

// ---------------------------------------------------------------------------------------------------------------
// Release signatures
//
// A publisher signs one statement per build with Ed25519; a launcher built with the publisher's public keys
// installs a build only when its signature verifies under one of them. The statement binds everything the
// launcher acts on, so a signature of one build cannot stand for another platform, version, archive or index.

// The signed bytes, one "name=value" line each, every line ending in a line feed:
//   ravelmoor-release-v1 / platform=P / version=V / sha256=S / size=N (decimal) / index-sha256=I (empty: none)
// nullopt when a text holds a line feed or a carriage return: one statement must never read as two releases.
std::optional<std::string> releaseStatement(const Release& release);

// Standard base64 (RFC 4648 alphabet, "=" padding, no white space, no stray bits); nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

// The comma-separated key list a launcher is built with: entries trimmed of spaces, empty ones dropped.
std::vector<std::string> splitKeys(std::string_view list);

// nullopt when release.signature is an Ed25519 signature of releaseStatement(release) by one of keys (base64 of
// raw 32-byte public keys; a malformed entry is skipped). Errors: "update: release signature missing",
// "update: release signature is malformed (want base64 of 64 bytes)", "update: release signature does not verify",
// "update: release signature cannot be checked: no usable key".
MaybeError checkSignature(const Release& release, const std::vector<std::string>& keys);

// ---------------------------------------------------------------------------------------------------------------
// The installer

// Unpacks archive into home/game.new, carries game/Ravelmoor/settings.txt across, swaps game.new in for game by
// renames (moving the old tree back if the new one cannot go in) and writes version.txt last. Runs on the caller's
// thread; takes itself to be the only user of the game trees. Errors: unzip's error unchanged,
// "update: move old game aside: %w", "update: move new game in: %w", or the version write's error.
MaybeError Install(const std::string& archive, const std::string& home, const std::string& version);

// Unpacks every entry of archive below dest in central-directory order, behind the lexical path guard.
// Errors: "update: open archive: %w", "update: archive has a bad path %q", a directory's creation error
// unwrapped, "update: extract %s: %w".
MaybeError unzip(const std::string& archive, const std::string& dest);

// ---------------------------------------------------------------------------------------------------------------
// Internal entry points for the fuzz targets (fuzz/); nothing in the launcher calls them.

namespace detail {

// Latest's handling of a 200 response, fed the decoded body in the pieces in which it arrived: the body is collected
// as Latest collects it (at most 1 MiB, and no more once the first JSON object or array has closed), the first JSON
// value decoded and the build for platform picked, with base put in front of its url. Errors as Latest's:
// "update: parse latest version: %w" and errNoBuild.
Result<Release> readManifest(std::string_view base, std::span<const std::string_view> pieces,
                             std::string_view platform);

}  // namespace detail

}  // namespace update
