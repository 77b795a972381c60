// Pings from one address while another holds thousands of half-sent headers: each ping on a
// fresh connection from 127.0.0.1, timed from connect to answer, before and during the flood.
//   flood_bench PORT [FLOOD_CONNECTIONS] [PINGS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns a connected descriptor that the caller must close, or -1. Binding to from before
// connecting decides which client address the server sees; the source port stays 0, so the kernel
// picks a free one. Linux accepts any 127.x.y.z address here without setup.
int Connect(int port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Milliseconds from connect to a whole "204" status line, or -1 when it never came (2 s).
double Ping(int port) {
  // The clock starts before the connect, so time spent waiting for the server to accept counts
  // too.
  auto start = std::chrono::steady_clock::now();
  int fd = Connect(port, "127.0.0.1");
  if (fd < 0) return -1;
  const char req[] = "GET /v1/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it SIGPIPE
  // would end the program. The "- 1" leaves out the string's closing NUL.
  if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char buf[512];
  // The status line may come in pieces, so they are gathered until the first line end. The 2000 ms
  // limit applies to each wait for more bytes.
  while (got.find("\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (got.rfind("HTTP/1.1 204", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void Report(const char* what, int port, int pings) {
  std::vector<double> ms;
  for (int i = 0; i < pings; i++) {
    // Failed pings are left out of the times and show only as a lower answered count.
    if (double t = Ping(port); t >= 0) ms.push_back(t);
  }
  std::sort(ms.begin(), ms.end());
  // The index is cut off at the last element. With 200 answers the median is element 100 and the
  // 99th percentile element 198; with none the result is 0.
  auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("%-34s answered %zu of %d, median %.2f ms, 99th %.2f ms, max %.2f ms\n", what, ms.size(), pings, at(0.5),
              at(0.99), ms.empty() ? 0.0 : ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: flood_bench PORT [FLOOD_CONNECTIONS] [PINGS]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int flood = argc > 2 ? std::atoi(argv[2]) : 3000;
  int pings = argc > 3 ? std::atoi(argv[3]) : 200;
  Report("pings from 127.0.0.1, no flood:", port, pings);
  std::vector<int> held;
  // Each connection holds one descriptor until the end, so the process's open-file limit must be
  // above FLOOD_CONNECTIONS.
  for (int i = 0; i < flood; i++) {
    int fd = Connect(port, "127.0.0.2");
    if (fd < 0) {
      std::fprintf(stderr, "connection %d from 127.0.0.2 failed: %s\n", i, std::strerror(errno));
      return 1;
    }
    // Stops inside the name of the Host header, so the blank line that ends a request never
    // arrives and the server is left waiting for the rest.
    const char half[] = "GET /v1/ping HTTP/1.1\r\nHo";
    ::send(fd, half, sizeof half - 1, MSG_NOSIGNAL);
    held.push_back(fd);
  }
  char what[64];
  std::snprintf(what, sizeof what, "while 127.0.0.2 holds %d:", flood);
  Report(what, port, pings);
  // The connections are closed only after the second report, since closing them earlier would end
  // the flood during the measurement.
  for (int fd : held) ::close(fd);
  return 0;
}
