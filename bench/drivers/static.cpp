// bench-static DIR: serves the files below DIR on 127.0.0.1 with sendfile, as a reference for how fast a loopback
// server can hand out an archive on this machine. Prints "http://127.0.0.1:PORT" and serves until killed.
// Plain GET only, keep-alive, no ranges, no encodings; a name with a ".." element is not served.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

bool sendAll(int fd, const std::string& s) {
  for (size_t at = 0; at < s.size();) {
    ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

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
    return sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  }
  bool ok = sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(st.st_size) + "\r\n\r\n");
  off_t at = 0;
  while (ok && at < st.st_size) {
    ssize_t n = ::sendfile(fd, file, &at, static_cast<size_t>(st.st_size - at));
    if (n <= 0) ok = false;
  }
  ::close(file);
  return ok;
}

void serve(int fd, std::string root) {
  std::string in;
  char buf[8192];
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    std::string request = in.substr(0, end);
    in.erase(0, end + 4);
    if (!answer(fd, root, request)) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench-static DIR\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("bench-static: listen");
    return 1;
  }
  std::printf("http://127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(serve, fd, std::string(argv[1])).detach();
  }
}
