// Helpers for the library's tests: temporary configuration directories,
// calls through the C interface and a private namespace for the tests that
// need a controlled process table or kernel files.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "cordtier/include/cordtier_cfg.h"

namespace cordtier::test {

using json = nlohmann::json;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// Result and text of a call through the C interface.
struct Out {
  int rc;
  std::string text;
};
Out Get(const std::string& key);
Out Report(int32_t (*fn)(char*, uint32_t));
Out History(uint64_t end_ms, uint64_t start_ms);
// Set, returning the result and the message.
Out Set(const std::string& key, const std::string& value);

// A configuration directory with a document whose directories point into it.
struct ConfigFixture {
  TempDir dir;
  std::string telemetry, wss, mover, bwmover;
  explicit ConfigFixture(json extra = json::object());
  std::string DocPath() const { return dir / "cordtier_cfg.json"; }
  json Doc() const;
  void WriteDoc(const json& doc) const;
};

struct Isolation {
  std::string numa_balancing_file{};  // bound over the kernel switch when set
  std::string node_dir{};           // bound over /sys/devices/system/node when set
  const char* comm = "isolated";    // own command name inside the namespace
};
// Runs fn in a fresh PID and mount namespace (as PID 1 with its own /proc);
// returns true when fn raised no test failure there.
bool RunIsolated(const Isolation& iso, const std::function<void()>& fn);

// Child processes that the liveness checks can see.
pid_t SpawnWithComm(const char* comm);
pid_t SpawnWithArgv0(const char* argv0);
void Stop(pid_t pid);

}  // namespace cordtier::test
