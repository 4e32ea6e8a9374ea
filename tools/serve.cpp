// serve: the site's static files on 127.0.0.1, for trying a release with a launcher before it is uploaded.
#include <fcntl.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/files.hpp"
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

void notFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("404 Not Found\n", "text/plain; charset=utf-8");
}

void handle(const std::string& root, const httplib::Request& req, httplib::Response& res) {
  std::string file = localPath(root, req.path);
  if (file.empty()) return notFound(res);
  struct stat st;
  if (stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) file += "/index.html";
  int fd = open(file.c_str(), O_RDONLY);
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
  // Archives can be large: stream them from the open file instead of reading them whole.
  res.set_content_provider(static_cast<std::size_t>(st.st_size), contentType(file),
                           [owned](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             char buf[1 << 16];
                             std::size_t want = std::min(length, sizeof buf);
                             ssize_t n = pread(*owned, buf, want, static_cast<off_t>(offset));
                             if (n <= 0) return false;
                             return sink.write(buf, static_cast<std::size_t>(n));
                           });
}

}  // namespace

MaybeFailure serve(const ServeOptions& o) {
  struct stat st;
  if (stat(o.site.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return badInput("serve: site folder " + o.site + " does not exist");
  char real[PATH_MAX];
  if (realpath(o.site.c_str(), real) == nullptr) return sysFailure("resolve", o.site, errno);
  std::string root = real;
  if (access((root + std::string(manifestPath)).c_str(), F_OK) != 0)
    std::fprintf(stderr, "ravelmoor-release: warning: %s has no api/version yet; pack a build into it first\n",
                 o.site.c_str());

  // The stop signals are taken by sigwait below; blocked before any thread starts, so every worker inherits that.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-download must not end the server

  httplib::Server server;
  server.Get(".*", [&root](const httplib::Request& req, httplib::Response& res) { handle(root, req, res); });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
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

  std::atomic<bool> stopping = false;
  bool listenFailed = false;
  std::thread listener([&] {
    if (!server.listen_after_bind()) listenFailed = true;
    // Wakes the sigwait below if the server ended on its own.
    if (!stopping) kill(getpid(), SIGTERM);
  });
  int sig = 0;
  sigwait(&stops, &sig);
  stopping = true;
  server.stop();
  listener.join();
  if (listenFailed) return failed("serve: the server stopped unexpectedly");
  std::fprintf(stderr, "ravelmoor-release: stopped serving %s\n", o.site.c_str());
  return std::nullopt;
}

}  // namespace release
