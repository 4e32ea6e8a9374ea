// A bare HTTP/1.1 server loop on 127.0.0.1 for the benchmark drivers: keep-alive connections, each on a thread of
// its own, request heads read whole and handed to the driver's answer. Nothing here parses more than that.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace bench {

// Sends all of s; false once the peer has gone.
inline bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A listening socket on a free port of 127.0.0.1, its port in port; -1 when that fails.
inline int listenLoopback(int& port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener >= 0) ::close(listener);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return listener;
}

// Answers one request; false closes the connection.
using Answer = std::function<bool(int fd, const std::string& head)>;

// Reads request heads (up to their blank line) from fd one after another and answers each, until the peer ends
// the connection or an answer is false; then closes fd.
inline void serveConnection(int fd, const Answer& answer) {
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
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    if (!answer(fd, head)) break;
  }
  ::close(fd);
}

// Accepts connections on listener forever, serving each on a detached thread.
[[noreturn]] inline void acceptForever(int listener, const Answer& answer) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(serveConnection, fd, answer).detach();
  }
}

}  // namespace bench
