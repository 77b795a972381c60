// Commands with subcommands on top of the flag layer: help and version flags, the help
// subcommand, persistent flags that every subcommand accepts, and the usual help texts and
// error lines ("Error: ..." on standard error).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/flags.h"
#include "error/error.h"

namespace cord::cli {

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
