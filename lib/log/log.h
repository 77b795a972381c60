// The process's one logger: whole lines, each prefixed with the local date and time, queued and
// written in order by one writer thread once SetupLogging points it at standard output and a file.
// Before that, lines go straight to standard error. A queued line is handed to both at once when
// the writer is idle, and under load within about 2 ms (the writer lets lines gather that long
// so that each pair of writes carries many); Flush waits for it.
#pragma once

#include <fmt/format.h>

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

}  // namespace cord::log
