// Settings from configuration files and the environment, applied through the flag layer.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "config/flags.h"
#include "error/error.h"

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

// What kind of failure LoadConfig returned: the file could not be read or parsed, or a value
// was rejected by its flag.
enum class ConfigFault { kFile, kValue };

// Fills every flag the command line left unset from the environment, then the file at path.
// With fault, *fault says which kind of failure was returned: the start reports a rejected value
// as a fatal log line of its short text alone.
Result<void> LoadConfig(const std::string& path, cli::FlagSet& flags, ConfigFault* fault = nullptr);

// Creates dir (0755), opens dir/name for appending (0644) and points the shared logger at
// standard output and that file. Returns the file descriptor.
Result<int> SetupLogging(const std::string& dir, const std::string& name);

}  // namespace cord::config
