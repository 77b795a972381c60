// Running outside tools: argument vector (never a shell), captured output, optional time-out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/error.h"

namespace cord::proc {

struct Output {
  std::string out;
  std::string err;
  int exit_code = -1;   // when it exited normally
  int term_signal = 0;  // when a signal ended it
  bool timed_out = false;
  bool Success() const { return exit_code == 0 && term_signal == 0 && !timed_out; }
};

struct Options {
  std::optional<std::chrono::milliseconds> timeout;
  std::string cwd;                       // empty: inherit
  std::vector<std::string> extra_env;    // NAME=VALUE added to the inherited environment
  size_t max_output = 256 << 20;         // bytes kept per stream; the rest is read and dropped
};

// Runs argv[0] (a path; no PATH search when it holds a slash) and waits for it.
// Fails only when the program could not be started or waited for; a non-zero exit is in Output.
// The child gets /dev/null as standard input, the two capture pipes as output and error, and no
// other descriptor of this process.
Result<Output> Run(const std::vector<std::string>& argv, const Options& opts = {});

// The directory of the running executable (resolved).
Result<std::string> SelfDir();

}  // namespace cord::proc
