// A supervised outside program: started at once on a loop thread of its own, its joined
// standard output and error read line by line (and copied to an optional log file; lines the
// file refuses, on a full disk, are counted and said there once it takes lines again, and the
// program runs on), restarted a pause after every end, and stopped by Close. A line saying
// "address already in use" is fatal for the whole manager: the supervisor signals the manager to
// stop and keeps the operator message as its final result. The program starts with /dev/null as standard input, the pipe as
// output and error, and no other descriptor of the manager.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/error.h"

namespace cord::monitor {

// Seams for tests; the defaults are what the manager uses.
struct Options {
  // How the manager is told to stop itself: default sends SIGTERM to this process, with the
  // errors "Failed to find the current process" / "Failed to send SIGTERM to the current process".
  std::function<Result<void>()> signal_self;
  // Pause between the end of a run and the next start.
  std::chrono::milliseconds restart_pause{1000};
  // How long Close (and a failed read) waits after SIGTERM before SIGKILL.
  std::chrono::milliseconds stop_grace{10000};
  // Start the program with SIGHUP ignored, for a program that installs its own reload handler
  // (which then takes the signal over): a reload sent while it is still starting would
  // otherwise end it. Unset: the instance decides.
  std::optional<bool> sighup_ignored_at_start;
};

// The error kind of a run whose end must not lead to a restart; its text is msg unchanged.
bool IsUnrecoverable(const Error& e);

class MonitoredProcess {
 public:
  // log_path: where output lines are copied (opened for appending, 0644); none: not copied.
  static Result<std::unique_ptr<MonitoredProcess>> New(std::optional<std::string> log_path, std::string name,
                                                       std::vector<std::string> args, Options opts = {});
  ~MonitoredProcess();  // Closes if Close was not called.

  // Stops the supervision and the running program (SIGTERM, then SIGKILL after stop_grace) and
  // returns the loop's final result; called once.
  Result<void> Close();
  // Sends sig to the current run's process; nothing (and success) before the first start.
  Result<void> Signal(int sig);
  // The current run's process ID, if one is running.
  std::optional<pid_t> Pid() const;

  MonitoredProcess(const MonitoredProcess&) = delete;
  MonitoredProcess& operator=(const MonitoredProcess&) = delete;

  struct State;

 private:
  explicit MonitoredProcess(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

}  // namespace cord::monitor
