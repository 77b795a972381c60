#include "lib/log/log.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "lib/error/error.h"

namespace cord::log {

namespace {

std::string_view StampText();

// A queue the writer has not caught up with holds at most this much; further lines are dropped
// (and counted) rather than making the threads that log wait or the process grow.
constexpr size_t kMaxQueued = 8u << 20;

// Lines are appended whole to a queue under one lock; while both standard output and a file
// take the lines, one writer thread hands each batch to them in order, so a busy server pays
// for a memory copy per line instead of two system calls under a contended lock.
class Sink {
 public:
  void Line(std::string_view line) {
    std::unique_lock lock(mu_);
    if (!async_) {
      out_.Write(line);
      file_.Write(line);
      return;
    }
    if (queue_.size() + line.size() > kMaxQueued) {
      dropped_++;
      return;
    }
    bool was_empty = queue_.empty();
    queue_.append(line);
    if (was_empty) wake_.notify_one();
  }

  // Waits until every queued line has been written; with a limit, no longer than that.
  void Flush(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::unique_lock lock(mu_);
    flushing_ = true;
    wake_.notify_one();
    auto done = [&] { return queue_.empty() && !writing_; };
    if (limit) drained_.wait_for(lock, *limit, done);
    else drained_.wait(lock, done);
    flushing_ = false;
  }

  void Point(int out_fd, int file_fd) {
    Flush();
    std::unique_lock lock(mu_);
    out_.Point(out_fd);
    file_.Point(file_fd);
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
  Sink() { out_.Point(STDERR_FILENO); }

  void Run() {
    // Signals belong to the program's own threads, never to the log writer.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty() || dropped_ > 0 || stop_; });
      if (queue_.empty() && dropped_ == 0 && stop_) break;
      batch.swap(queue_);
      const uint64_t dropped = std::exchange(dropped_, 0);
      writing_ = true;
      lock.unlock();
      out_.Write(batch, dropped, "the log writer fell behind");
      file_.Write(batch, dropped, "the log writer fell behind");
      batch.clear();
      // A burst may have grown the buffer far beyond what normal load needs.
      if (batch.capacity() > (1u << 20)) std::string().swap(batch);
      lock.lock();
      writing_ = false;
      if (queue_.empty()) drained_.notify_all();
      // Under load, let a few milliseconds of lines gather so that each write carries many.
      if (!stop_ && !flushing_ && !queue_.empty() && queue_.size() < (64u << 10)) {
        wake_.wait_for(lock, std::chrono::milliseconds(2),
                       [&] { return stop_ || flushing_ || queue_.size() >= (64u << 10); });
      }
    }
    finished_ = true;
    drained_.notify_all();
  }

  // At exit: the writer gets a moment to write what is queued, but a destination that no longer
  // takes anything does not keep the process from ending.
  void Stop() {
    std::unique_lock lock(mu_);
    stop_ = true;
    wake_.notify_one();
    if (!drained_.wait_for(lock, std::chrono::seconds(5), [&] { return finished_; })) return;
    lock.unlock();
    if (writer_.joinable()) writer_.join();
  }

  std::mutex mu_;
  std::condition_variable wake_, drained_;
  std::string queue_;
  uint64_t dropped_ = 0;  // lines refused by a full queue since the writer last looked
  bool async_ = false, writing_ = false, stop_ = false, flushing_ = false, finished_ = false;
  // Written by the writer thread alone while async_, under mu_ otherwise.
  LineWriter out_, file_;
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

void LineWriter::Point(int fd) {
  fd_ = fd;
  lost_ = 0;
  torn_ = false;
}

void LineWriter::Write(std::string_view lines, uint64_t dropped, const char* why_dropped) {
  if (fd_ < 0) return;
  if (dropped > 0) Lose(dropped, why_dropped, 0);
  std::string with_notice;
  std::string_view text = lines;
  size_t notice = 0;
  if (lost_ > 0) {
    with_notice = torn_ ? "\n" : "";
    with_notice += StampText();
    with_notice += fmt::format(" {} log lines from {} on could not be written to this log: {}\n", lost_, since_, why_);
    notice = with_notice.size();
    with_notice += lines;
    text = with_notice;
  }
  size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd_, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (done == text.size()) {
    lost_ = 0;
    torn_ = false;
    return;
  }
  const auto rest = text.substr(std::max(done, notice));
  Lose(static_cast<uint64_t>(std::count(rest.begin(), rest.end(), '\n')), nullptr, err);
  if (done > 0) torn_ = text[done - 1] != '\n';
}

void LineWriter::Lose(uint64_t lines, const char* why, int err) {
  if (lines == 0) return;
  if (lost_ == 0) {
    since_ = StampText();
    why_ = why ? std::string(why) : ErrnoText(err);
  }
  lost_ += lines;
}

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
  // A destination that takes nothing more must not keep a failing program alive.
  Sink::Instance().Flush(std::chrono::seconds(5));
  std::exit(1);
}

void Flush() { Sink::Instance().Flush(); }

void ToStdoutAndFile(int fd) { Sink::Instance().Point(STDOUT_FILENO, fd); }
void ToFile(int fd) { Sink::Instance().Point(-1, fd); }
void ToStdout() { Sink::Instance().Point(STDOUT_FILENO, -1); }
void ToStderr() { Sink::Instance().Point(STDERR_FILENO, -1); }

}  // namespace cord::log
