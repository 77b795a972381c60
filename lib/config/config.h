// Settings from configuration files and the environment, applied through the flag layer.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "lib/config/flags.h"
#include "lib/error/error.h"

namespace cord::config {

// Top-level keys of a configuration file (lower case) and their values in plain text form.
// Nested tables appear as "section.key". A missing file gives std::nullopt.
using Values = std::map<std::string, std::string>;
Result<std::optional<Values>> ReadFile(const std::string& path);
// Parses text in the format named by ext ("yml", "json", ...).
Result<Values> ParseText(const std::string& ext, const std::string& text);

// The environment variable prefix for a configuration file path: its base name without the
// extension, in lower case ("" when nothing is left).
std::string EnvPrefix(const std::string& path);
// PREFIX_FLAG_NAME in upper case, "-" turned into "_".
std::string EnvName(const std::string& prefix, const std::string& flag);

// Fills every flag the command line left unset from the environment, then the file at path.
// A value that its flag rejects fails with ErrorKind::kInvalidSetting (the start reports it as a
// fatal log line of its short text alone); a file that cannot be read or parsed is internal.
Result<void> LoadConfig(const std::string& path, cli::FlagSet& flags);

// Creates dir (0755), opens dir/name for appending (0644) and points the shared logger at
// standard output and that file. Returns the file descriptor.
Result<int> SetupLogging(const std::string& dir, const std::string& name);

}  // namespace cord::config
