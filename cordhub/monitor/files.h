// Configuration files of the supervised programs, replaced whole so that a program reading one
// (at its start or on a reload) never sees half of it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "error/error.h"

namespace cord::monitor {

// Writes text to a temporary file beside path with the given mode, then renames it over path
// (an existing file thus takes the new mode too). The error is the system's.
Result<void> ReplaceFile(const std::string& path, std::string_view text, mode_t mode);

// Creates dir and its parents with mode 0755.
Result<void> MakeDirs(const std::string& dir);

}  // namespace cord::monitor
