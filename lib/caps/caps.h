// A program's own view of its capabilities: which jobs it cannot do for lack of a right (said
// once at start, since some of them only degrade), and giving up the rights it never needs.
// The rights themselves come from the systemd units; these only read or narrow what a program
// was started with.
#pragma once

#include <linux/capability.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace cord::caps {

// Not a capability: user ID 0, which some kernel files ask for whatever the capabilities.
inline constexpr int kRootUser = -1;

// "CAP_SYS_PTRACE", or "user ID 0" for kRootUser.
std::string Name(int cap);

// Whether the calling thread holds cap in its effective set (kRootUser: runs as user ID 0).
bool Holds(int cap);

// A right some job needs, and what goes wrong without it.
struct Right {
  int cap;
  std::string_view without;
};

// Logs "Without RIGHT: WHAT" for each right the calling thread lacks; nothing when it has all.
void LogMissing(std::span<const Right> rights);

// Gives up every capability outside keep: bounding, permitted, effective, inheritable and
// ambient sets, then no_new_privs, so neither the program nor what it runs can take them back.
// A process that holds none outside keep is left exactly as it is. Capabilities belong to a
// thread: call it before the first thread starts. Returns whether anything was dropped.
Result<bool> DropAllBut(std::initializer_list<int> keep);

}  // namespace cord::caps
