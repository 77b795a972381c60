// Where topology discovery looks: every file-system root and tool location can be moved by tests.
#pragma once

#include <chrono>
#include <string>

#include "lib/error/error.h"

namespace cord::topology {

struct Options {
  std::string tools_dir;  // lstopo and cxl; empty: the directory of the running executable
  std::string modprobe = "modprobe";  // found on the search path unless it holds a slash
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
  std::string etc_root = "/etc";
  // A hung cxl tool must not hang the request; health is then left out.
  std::chrono::milliseconds cxl_timeout{10000};
  // The same for lstopo, whose answer scrapes and process listings wait for together.
  std::chrono::milliseconds lstopo_timeout{60000};
};

// The tools directory of o, or the executable's directory when none is set.
Result<std::string> ToolsDir(const Options& o);

}  // namespace cord::topology
