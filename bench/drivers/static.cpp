// bench-static DIR: serves the files below DIR on 127.0.0.1 with sendfile, as a reference for how fast a loopback
// server can hand out an archive on this machine. Prints "http://127.0.0.1:PORT" and serves until killed.
// Plain GET only, keep-alive, no ranges, no encodings; a name with a ".." element is not served.
#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "loopback.hpp"

namespace {

bool answer(int fd, const std::string& root, const std::string& request) {
  const size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
  if (request.compare(0, 4, "GET ") != 0 || sp2 == std::string::npos) return false;
  std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  int file = -1;
  struct stat st;
  if (path.find("..") == std::string::npos) file = ::open((root + path).c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (file >= 0) ::close(file);
    return bench::sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  }
  bool ok = bench::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                   std::to_string(st.st_size) + "\r\n\r\n");
  off_t at = 0;
  while (ok && at < st.st_size) {
    ssize_t n = ::sendfile(fd, file, &at, static_cast<size_t>(st.st_size - at));
    if (n <= 0) ok = false;
  }
  ::close(file);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench-static DIR\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int port = 0;
  int listener = bench::listenLoopback(port);
  if (listener < 0) {
    std::perror("bench-static: listen");
    return 1;
  }
  std::printf("http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  const std::string root = argv[1];
  bench::acceptForever(listener, [root](int fd, const std::string& head) { return answer(fd, root, head); });
}
