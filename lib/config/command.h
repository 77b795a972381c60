// A program's command (its flags, help and version) and the one start of both servers: flags,
// help, version, configuration, logging, the command-line log line, then the service, and the
// report of a failed run. Each server gives its names, its own flags and its service; nothing
// here ends the process: main does, with the status RunServer returns.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "config/flags.h"
#include "error/error.h"

namespace cord::cli {

struct Command {
  std::string name;         // "cordhost"
  std::string description;  // one line
  std::string version;      // version text
  FlagSet flags;

  // "Usage:\n  NAME [flags]\n\nFlags:\n..."
  std::string Usage() const;
  // The description, a blank line and the usage.
  std::string Help() const;
};

struct Server {
  std::string name;            // "cordhost"
  std::string description;     // the help text's first line
  std::string version;         // version text
  std::string default_config;  // default of --config
  std::string log_file;        // file name inside the log directory
  std::string* log_dir = nullptr;  // the setting behind --log-dir
  bool usage_on_failure = true;    // the usage follows the "Error:" line
  // Registers the program's own flags (--config, --log-dir, --help and --version are shared).
  std::function<void(FlagSet&)> flags;
  // Runs once logging is set up, with the configuration file's path, until the service ends.
  std::function<Result<void>(const std::string& config_path)> serve;
  // Runs after serve in every case, after serve's error was logged.
  std::function<void()> close;
  // A failed serve while this says a stop was asked for is an orderly end.
  std::function<bool()> stopped;
};

// The exit status of the run: 0 after help, version or an orderly end, 1 after a failure, which
// is reported as "Error:" and the short form on standard error (with the usage when the server
// asks for it), then a fatal log line; a configuration value its flag rejects is the fatal line
// alone. A failure of serve is first logged in long form.
int RunServer(const Server& s, std::span<char* const> argv);

}  // namespace cord::cli
