// A program's command: its flags, help, version and the way a failed start is reported.
#pragma once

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
  // "Error: " and the short form, then the usage, on standard error; then the short form as a
  // fatal log line; exit status 1.
  [[noreturn]] void FailStart(const Error& err) const;
};

}  // namespace cord::cli
