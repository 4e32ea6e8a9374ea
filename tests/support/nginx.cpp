#include "tests/support/nginx.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// Debian installs nginx in /usr/sbin, which is not in every user's PATH.
std::string findNginx() {
  std::string dirs = "/usr/sbin:/usr/local/sbin";
  if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/nginx";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  throw std::runtime_error("nginx is not installed (scripts/setup installs it)");
}

// A port nobody listens on right now; nginx binds it a moment later, so the caller retries if it was taken meanwhile.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("bind: ") + std::strerror(err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One field of the access log: nginx writes "-" for an empty value and escapes quotes, backslashes and control
// bytes as \xHH (which is also why a tab can separate the fields).
std::string unescape(std::string_view field) {
  if (field == "-") return "";
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(std::string(field.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

Nginx::Nginx(Options options) : options_(std::move(options)) {
  if (options_.root.empty() || options_.root[0] != '/')
    throw std::runtime_error("Nginx: root must be an absolute path, not \"" + options_.root + "\"");
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start(options_.port != 0 ? options_.port : freePort())) return;
    if (options_.port != 0) break;
  }
  throw std::runtime_error("nginx did not start:\n" + errorLog());
}

Nginx::~Nginx() {
  stop();
}

bool Nginx::start(int port) {
  const std::string dir = dir_.path();
  const std::string program = findNginx();
  std::ofstream(dir + "/error.log", std::ios::trunc);
  std::ofstream(dir + "/access.log", std::ios::trunc);
  std::ofstream conf(dir + "/nginx.conf", std::ios::trunc);
  // As root, workers would switch to "nobody", who cannot read a test's private temporary folders.
  if (::geteuid() == 0) conf << "user root;\n";
  conf << "daemon off;\n"
       << "worker_processes 1;\n"
       << "pid " << dir << "/nginx.pid;\n"
       << "error_log " << dir << "/error.log notice;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n"
       << "  types { application/json json; application/zip zip; text/plain txt; }\n"
       << "  default_type application/octet-stream;\n"
       // The compiled-in temporary paths are the system service's (/var/lib/nginx).
       << "  client_body_temp_path " << dir << "/tmp/body;\n"
       << "  proxy_temp_path " << dir << "/tmp/proxy;\n"
       << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n"
       << "  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
       << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
       << "  log_format records escape=default "
          "'$request_method\\t$uri\\t$status\\t$http_range\\t$http_if_range\\t$body_bytes_sent';\n"
       << "  access_log " << dir << "/access.log records;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port << ";\n"
       << "    root " << options_.root << ";\n";
  if (options_.rate > 0) conf << "    limit_rate " << options_.rate << ";\n";
  if (options_.rateAfter > 0) conf << "    limit_rate_after " << options_.rateAfter << ";\n";
  if (!options_.ranges) conf << "    max_ranges 0;\n";
  if (options_.ranges && options_.maxRanges > 0) conf << "    max_ranges " << options_.maxRanges << ";\n";
  if (options_.indexRate > 0)
    conf << "    location ~ \\.index\\.json(\\.gz)?$ { limit_rate " << options_.indexRate << "; }\n";
  conf << "  }\n}\n";
  conf.close();
  if (!conf) throw std::runtime_error("cannot write " + dir + "/nginx.conf");
  ::mkdir((dir + "/tmp").c_str(), 0700);

  // -e: the compiled-in error log (/var/log/nginx) is opened before the configuration is read.
  std::vector<std::string> args = {program, "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/error.log"};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string stderrPath = dir + "/stderr.log";
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
#ifdef __linux__
    // A crashed test must not leave its server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
#else
    (void)parent;
#endif
    int out = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    // The test program may block signals on its threads; nginx relies on its own handlers for TERM and CHLD.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (accepts(port)) {
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  throw std::runtime_error("nginx did not accept connections within 15 seconds:\n" + errorLog());
}

void Nginx::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::vector<Nginx::Record> Nginx::records(std::size_t atLeast, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::vector<Record> out;
    std::string log = readAll(dir_.path() + "/access.log");
    std::size_t start = 0;
    // A line without its line feed is still being written.
    for (std::size_t eol; (eol = log.find('\n', start)) != std::string::npos; start = eol + 1) {
      auto fields = splitTabs(std::string_view(log).substr(start, eol - start));
      if (fields.size() != 6) throw std::runtime_error("unexpected access log line: " + log.substr(start, eol - start));
      out.push_back({
          .method = unescape(fields[0]),
          .uri = unescape(fields[1]),
          .status = std::stoi(std::string(fields[2])),
          .range = unescape(fields[3]),
          .ifRange = unescape(fields[4]),
          .bytesSent = std::stoll(std::string(fields[5])),
      });
    }
    if (out.size() >= atLeast) return out;
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("nginx logged " + std::to_string(out.size()) + " requests, not " +
                               std::to_string(atLeast) + ", within the time-out");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Nginx::errorLog() const {
  return readAll(dir_.path() + "/stderr.log") + readAll(dir_.path() + "/error.log");
}

}  // namespace testsupport
