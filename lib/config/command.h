// A program's command (its flags, help and version) and the one start of both servers: flags,
// help, version, configuration, logging, the command-line log line, then the service, and the
// report of a failed run. Each server gives its names, its own flags and its service; nothing
// here ends the process: main does, with the status RunServer returns. Commands with
// subcommands (the command-line tool) and plain programs (the engine's) report their usage and
// failures through the same texts.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/config/flags.h"
#include "lib/error/error.h"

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

// A failed command line: "Error: ", the message and a line feed on standard error, then usage
// as given (nothing when empty).
void PrintError(std::string_view message, std::string_view usage = {});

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

// The servers' --log-dir, which cordctl reads from the agent's settings as the agent does.
void LogDirFlag(FlagSet& f, std::string* dir);

// The exit status of the run: 0 after help, version or an orderly end, 1 after a failure, which
// is reported as "Error:" and the short form on standard error (with the usage when the server
// asks for it), then a fatal log line; a configuration value its flag rejects is the fatal line
// alone. A failure of serve is first logged in long form.
int RunServer(const Server& s, std::span<char* const> argv);

// A plain program (the engine's): flags without a configuration file or log file of its own.
struct Program {
  std::string name;         // "data_mover"
  std::string description;  // the help text's first line
  std::string version;      // version text
  // Registers the program's flags (--help and --version are shared).
  std::function<void(FlagSet&)> flags;
  // What is wrong with the values the flags took, or nothing.
  std::function<std::string()> check;
  // Runs the program once the command line is good; its result is the exit status.
  std::function<int()> run;
};

// The exit status of the run: 0 after help or version; 2 after a command line that does not
// parse, has arguments or fails check, which is reported as "Error:" and the usage on standard
// error; otherwise what run returns.
int RunProgram(const Program& p, std::span<char* const> argv);

// The command line as the start's log line shows it: "[prog arg ...]".
std::string ArgLine(std::span<char* const> argv);

// Commands with subcommands on top of the flag layer: help and version flags, the help
// subcommand, persistent flags that every subcommand accepts, and the usual help texts and
// error lines.
struct SubCommand {
  std::string name;
  std::string short_desc;
  std::function<void(FlagSet&)> flags;  // registers the command's own flags
  std::function<Result<void>()> run;
  bool no_args = true;
  bool silence_usage = true;  // no usage text after a failure
};

struct RootCommand {
  std::string name;
  std::string short_desc;
  std::string version;
  std::function<void(FlagSet&)> persistent_flags;  // every command takes these (all hidden here)
  std::function<Result<void>()> persistent_pre_run;  // before any subcommand runs
  std::vector<SubCommand> commands;

  // Runs the command line (without the program name). Help and version texts go to standard
  // output; a failure is reported as "Error: ..." on standard error and returned.
  Result<void> Execute(const std::vector<std::string>& args) const;

  std::string Help() const;
  std::string Usage() const;
  std::string Help(const SubCommand& c) const;
  std::string Usage(const SubCommand& c) const;
};

}  // namespace cord::cli
