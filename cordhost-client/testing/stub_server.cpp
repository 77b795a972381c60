/*
 * Runs a one-thread HTTP server for tests. The constructor binds a loopback socket and starts the
 * thread. Serve then takes one connection at a time, reads a request, records it under the mutex,
 * sends back the handler's string and closes. Tests read the port and a copy of the recorded
 * requests from their own thread, and the destructor stops the loop.
 */
#include "cordhost-client/testing/stub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace cord::test {

// Content-Length counts bytes of body, so a two-byte UTF-8 character adds 2. An empty contentType
// leaves its header out.
std::string RawAnswer(const std::string& status, const std::string& contentType, const std::string& body) {
  std::string out = "HTTP/1.1 " + status + "\r\n";
  if (!contentType.empty()) out += "Content-Type: " + contentType + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

StubServer::StubServer(std::function<std::string(const StubRequest&)> handler) : handler_(std::move(handler)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so sin_port is 0 and the kernel picks a free port, which getsockname reads back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

StubServer::~StubServer() {
  // Serve sees the flag after at most one 50 ms poll when idle. The join must come before close,
  // since the loop still uses fd_.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<StubRequest> StubServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void StubServer::Serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos, want = 0;
    // Reads until the blank line and the declared body are in: a 100-byte head with Content-Length
    // 5 needs 100 + 4 + 5 = 109 bytes.
    while (head_end == std::string::npos || in.size() < head_end + 4 + want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = in.substr(0, head_end);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The leading line break ties the match to the start of a header name, so X-Content-Length
        // doesn't match. The pattern is 17 characters long, hence the offset below.
        if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
          want = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
        }
      }
    }
    // If the peer closes before the head is complete, the strings stay empty, but the request is
    // still recorded and handed to the handler.
    StubRequest r;
    if (head_end != std::string::npos) {
      r.head = in.substr(0, head_end);
      r.body = in.substr(head_end + 4);
      auto sp1 = r.head.find(' '), sp2 = r.head.find(' ', sp1 + 1);
      r.method = r.head.substr(0, sp1);
      r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    {
      // Recorded before the answer goes out, so a client holding its answer finds its request in
      // Requests(). The lock ends before the handler runs, which lets the handler call Requests()
      // itself.
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    std::string out = handler_(r);
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(c, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

}  // namespace cord::test
