#include "log/log.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace cord::log {

namespace {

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

// Lines are appended whole to a queue under one lock; while both standard output and a file
// take the lines, one writer thread hands each batch to them in order, so a busy server pays
// for a memory copy per line instead of two system calls under a contended lock.
class Sink {
 public:
  void Line(std::string_view line) {
    std::unique_lock lock(mu_);
    if (!async_) {
      if (out_fd_ >= 0) WriteAll(out_fd_, line.data(), line.size());
      if (file_fd_ >= 0) WriteAll(file_fd_, line.data(), line.size());
      return;
    }
    bool was_empty = queue_.empty();
    queue_.append(line);
    if (was_empty) wake_.notify_one();
  }

  // Waits until every queued line has been written.
  void Flush() {
    std::unique_lock lock(mu_);
    flushing_ = true;
    wake_.notify_one();
    drained_.wait(lock, [&] { return queue_.empty() && !writing_; });
    flushing_ = false;
  }

  void Point(int out_fd, int file_fd) {
    Flush();
    std::unique_lock lock(mu_);
    out_fd_ = out_fd;
    file_fd_ = file_fd;
    async_ = out_fd >= 0 && file_fd >= 0;
    if (async_ && !writer_.joinable()) {
      writer_ = std::thread([this] { Run(); });
      std::atexit([] { Instance().Stop(); });
    }
  }

  static Sink& Instance() {
    static Sink* s = new Sink();  // never destroyed: threads may log during exit
    return *s;
  }

 private:
  void Run() {
    // Signals belong to the program's own threads, never to the log writer.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty() || stop_; });
      if (queue_.empty() && stop_) break;
      batch.swap(queue_);
      writing_ = true;
      int out = out_fd_, file = file_fd_;
      lock.unlock();
      if (out >= 0) WriteAll(out, batch.data(), batch.size());
      if (file >= 0) WriteAll(file, batch.data(), batch.size());
      batch.clear();
      lock.lock();
      writing_ = false;
      if (queue_.empty()) drained_.notify_all();
      // Under load, let a few milliseconds of lines gather so that each write carries many.
      if (!stop_ && !flushing_ && !queue_.empty() && queue_.size() < (64u << 10)) {
        wake_.wait_for(lock, std::chrono::milliseconds(2),
                       [&] { return stop_ || flushing_ || queue_.size() >= (64u << 10); });
      }
    }
    drained_.notify_all();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      wake_.notify_one();
    }
    if (writer_.joinable()) writer_.join();
  }

  std::mutex mu_;
  std::condition_variable wake_, drained_;
  std::string queue_;
  bool async_ = false, writing_ = false, stop_ = false, flushing_ = false;
  int out_fd_ = STDERR_FILENO;
  int file_fd_ = -1;
  std::thread writer_;
};

}  // namespace

namespace {

// Formatted once per second per thread: every request writes a line.
std::string_view StampText() {
  thread_local time_t last = -1;
  thread_local char buf[64];
  thread_local size_t len = 0;
  time_t now = ::time(nullptr);
  if (now != last) {
    struct tm tm;
    ::localtime_r(&now, &tm);
    int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = n > 0 ? static_cast<size_t>(n) : 0;
    last = now;
  }
  return {buf, len};
}

}  // namespace

std::string Timestamp() { return std::string(StampText()); }

void Line(std::string_view message) {
  // Built in a buffer of the thread's own, so a line costs no allocation once the thread has
  // logged a line as long.
  thread_local std::string line;
  line.assign(StampText());
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  Sink::Instance().Line(line);
  if (line.capacity() > (64u << 10)) std::string().swap(line);
}

void Fatal(std::string_view message) {
  Line(message);
  Sink::Instance().Flush();
  std::exit(1);
}

void Flush() { Sink::Instance().Flush(); }

void ToStdoutAndFile(int fd) { Sink::Instance().Point(STDOUT_FILENO, fd); }
void ToFile(int fd) { Sink::Instance().Point(-1, fd); }
void ToStdout() { Sink::Instance().Point(STDOUT_FILENO, -1); }
void ToStderr() { Sink::Instance().Point(STDERR_FILENO, -1); }

}  // namespace cord::log
