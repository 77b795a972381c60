#include "log/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace cord::log {

namespace {

std::mutex mu;
int out_fd = STDERR_FILENO;
int file_fd = -1;

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

std::string Timestamp() {
  // Formatted once per second per thread: every request writes a line.
  thread_local time_t last = -1;
  thread_local char buf[64];
  time_t now = ::time(nullptr);
  if (now != last) {
    struct tm tm;
    ::localtime_r(&now, &tm);
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last = now;
  }
  return buf;
}

void Line(std::string_view message) {
  std::string line = Timestamp();
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu);
  if (out_fd >= 0) WriteAll(out_fd, line.data(), line.size());
  if (file_fd >= 0) WriteAll(file_fd, line.data(), line.size());
}

void Fatal(std::string_view message) {
  Line(message);
  std::exit(1);
}

void ToStdoutAndFile(int fd) {
  std::lock_guard lock(mu);
  out_fd = STDOUT_FILENO;
  file_fd = fd;
}

void ToFile(int fd) {
  std::lock_guard lock(mu);
  out_fd = -1;
  file_fd = fd;
}

void ToStdout() {
  std::lock_guard lock(mu);
  out_fd = STDOUT_FILENO;
  file_fd = -1;
}

void ToStderr() {
  std::lock_guard lock(mu);
  out_fd = STDERR_FILENO;
  file_fd = -1;
}

}  // namespace cord::log
