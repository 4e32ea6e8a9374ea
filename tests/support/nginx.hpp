// A real nginx (Debian's package) serving a folder on 127.0.0.1, for downloads that must meet a production web
// server: ranges, If-Range, validators, throttling, and an access log that shows what was actually sent.
//
//   testsupport::Nginx web({.root = siteDir, .rate = 256 * 1024});
//   auto client = update::NewClient(web.base());
//   ... kill the client, start it again ...
//   auto seen = web.records(2);              // waits until two requests are logged
//   EXPECT_EQ(seen[1].status, 206);
//   EXPECT_EQ(seen[1].range, "bytes=1000-");
//
// nginx runs as a child of the test process, in the foreground (no daemon), with its configuration, pid file, logs
// and temporary folders all in a private temporary directory; the system's nginx service and its configuration are
// not involved. Files get nginx's own ETag ("mtime-size" in hex) and Last-Modified; single and multiple ranges and
// If-Range work as nginx does them (a range past the end is 416; a mismatched If-Range gets the whole file, 200).
//
// All failures throw std::runtime_error (tests only). Not thread-safe; call from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/files.hpp"

namespace testsupport {

class Nginx {
 public:
  struct Options {
    std::string root;            // the folder served at "/"
    std::int64_t rate = 0;       // limit_rate: bytes per second per response; 0: no limit
    std::int64_t rateAfter = 0;  // limit_rate_after: bytes of each response sent at full speed before the limit
    int port = 0;                // 0: a free port; give the port of an earlier server to keep the same URLs
    bool ranges = true;          // false: every Range header is ignored (max_ranges 0), the whole file comes with 200
    int maxRanges = 0;  // with ranges, > 0: a request for more ranges than this gets the whole file (max_ranges)
    std::int64_t indexRate = 0;  // > 0: limit_rate for the builds' indexes alone (*.index.json and its .gz)
  };

  // One line of the access log: a request as nginx answered it, logged when the response ended (also when the
  // client went away in the middle of the body; then bytesSent tells how far it got).
  struct Record {
    std::string method;
    std::string uri;  // decoded path, without the query
    int status = 0;
    std::string range;           // the Range request header; "" when absent
    std::string ifRange;         // the If-Range request header; "" when absent
    std::int64_t bytesSent = 0;  // body bytes sent, without the head
  };

  // Writes the configuration and starts nginx; returns once it accepts connections (or throws after 15 seconds,
  // with nginx's error log in the message).
  explicit Nginx(Options options);
  // Stops nginx at once (SIGTERM: open connections are dropped, not drained) and waits for it.
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // "http://127.0.0.1:PORT"
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // The access log so far, in order of completion. With atLeast, waits (up to timeout, then throws) until that many
  // records are there: nginx logs a request only after its last byte went out, which can be after the client has
  // read it.
  std::vector<Record> records(std::size_t atLeast = 0,
                              std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // nginx's error log so far (notice level), for failure messages.
  std::string errorLog() const;

 private:
  bool start(int port);  // false when the port was taken meanwhile
  void stop();

  Options options_;
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = -1;
};

}  // namespace testsupport
