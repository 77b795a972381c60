// The process's one logger: whole lines, each prefixed with the local date and time, queued and
// written in order by one writer thread once SetupLogging points it at standard output and a file.
// Before that, lines go straight to standard error. A queued line is handed to both at once when
// the writer is idle, and under load within about 2 ms (the writer lets lines gather that long
// so that each pair of writes carries many); Flush waits for it.
//
// Logging never waits for a destination: a destination that refuses lines (a full disk) or a
// writer that falls behind (8 MiB queued) costs the lines, which are counted, and the first
// batch a destination takes again begins with one line saying how many it missed since when and
// why. A line cut off by a full disk is ended before that, so the lines after it stay whole.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace cord::log {

// Writes one line (a line feed is added).
void Line(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the line and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

// Waits until every line logged so far has been written.
void Flush();

// Lines go to standard output and to fd (which the logger does not own). Switching to another
// destination first writes what is pending, so fd may be closed after the switch.
void ToStdoutAndFile(int fd);
// Lines go to fd only (a command-line tool whose standard output carries its results).
void ToFile(int fd);
// Lines go to standard output only (after the log file was closed).
void ToStdout();
// Lines go to standard error (the state before logging is set up).
void ToStderr();

// "2024/01/19 22:48:02" in local time.
std::string Timestamp();

// Appends whole lines to a descriptor that may refuse them (a full disk) without ever waiting or
// failing: what is not written is counted, and the first write that works again begins with one
// stamped line "N log lines from <time> on could not be written to this log: <why>", after
// ending a line the failure cut off. Not thread-safe: one writer per descriptor.
class LineWriter {
 public:
  explicit LineWriter(int fd = -1) : fd_(fd) {}
  // Another descriptor (-1: none), with a clean record.
  void Point(int fd);
  int fd() const { return fd_; }
  // lines: whole lines, each ending in a line feed. dropped: lines that never got this far,
  // for the reason why_dropped.
  void Write(std::string_view lines, uint64_t dropped = 0, const char* why_dropped = "");

 private:
  void Lose(uint64_t lines, const char* why, int err);
  int fd_;
  uint64_t lost_ = 0;
  bool torn_ = false;
  std::string since_, why_;
};

}  // namespace cord::log
