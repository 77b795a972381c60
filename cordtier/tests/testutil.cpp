/*
 * Supplies the tests with temporary directories, a default configuration document, calls through
 * the C interface and processes in namespaces of their own. ConfigFixture writes its document into
 * a TempDir and points the library there; Get, Report and History share Fill, which handles buffer
 * growth and error text. RunIsolated forks, so code in it works on a copy of the test's memory but
 * on the same files. The spawn helpers wait until /proc shows the new process, and each needs a
 * matching Stop to reap it.
 */
#include "cordtier/tests/testutil.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace cordtier::test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/cordtier-test-XXXXXX";
  // mkdtemp writes the final name into the array, so it can't be a string literal pointer.
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when something can't be removed.
  std::filesystem::remove_all(path_, ec);
}

// A file that can't be opened reads as an empty string, which AwaitPrefix relies on while polling.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

namespace {
Out Fill(const std::function<int32_t(char*, uint32_t)>& call, bool counts_nul) {
  std::vector<char> buf(64);
  int32_t rc = call(buf.data(), static_cast<uint32_t>(buf.size()));
  // The result is the text's size, with or without the terminating NUL depending on the function.
  // A result of 64 fits the first buffer if the NUL is counted; otherwise 65 bytes are needed and
  // the call is repeated.
  const size_t need = static_cast<size_t>(rc) + (counts_nul ? 0 : 1);
  if (rc >= 0 && need > buf.size()) {
    buf.resize(need);
    rc = call(buf.data(), static_cast<uint32_t>(buf.size()));
  }
  if (rc < 0) return {rc, cordtier_errormsg()};
  return {rc, std::string(buf.data())};
}
}  // namespace

Out Get(const std::string& key) {
  return Fill([&](char* b, uint32_t n) { return cordtier_get(key.c_str(), b, n); }, false);
}

Out Report(int32_t (*fn)(char*, uint32_t)) { return Fill(fn, false); }

Out History(uint64_t end_ms, uint64_t start_ms) {
  return Fill([&](char* b, uint32_t n) { return cordtier_get_wss_history(end_ms, start_ms, b, n); },
              true);
}

// The message is returned on success too, so callers judge by rc.
Out Set(const std::string& key, const std::string& value) {
  int rc = cordtier_set(key.c_str(), value.c_str());
  return {rc, cordtier_errormsg()};
}

ConfigFixture::ConfigFixture(json extra) {
  telemetry = dir / "telemetry";
  wss = dir / "wss";
  mover = dir / "mover";
  bwmover = dir / "bwmover";
  for (const auto& d : {telemetry, wss, mover, bwmover}) std::filesystem::create_directory(d);
  json doc = {
      {"global", {{"tiering_mode", "bandwidth"}}},
      {"bandwidth", {{"target_dram", 0.5}, {"data_mover", {{"telemetry", {{"directory", bwmover}}}}}}},
      {"data_mover", {{"telemetry", {{"directory", mover}}}}},
      {"memory_profiler",
       {{"targets", json::array()},
        {"auto_targets",
         {{"enabled", false}, {"tiered_threshold_mb", 100}, {"included_cgroups", json::array()}}},
        {"telemetry", {{"directory", telemetry}}},
        {"soft_dirty", {{"wss", {{"targets", json::array()}, {"directory", wss}, {"version", "1.0"}}}}}}},
  };
  // A merge patch merges objects key by key, replaces arrays whole and deletes keys whose value is
  // null.
  doc.merge_patch(extra);
  WriteDoc(doc);
  // The setting belongs to the process, so the fixture built last is the one in effect; forked
  // children inherit it.
  cordtier_set_config_dir(dir.path().c_str());
}

json ConfigFixture::Doc() const { return json::parse(ReadFile(DocPath())); }

void ConfigFixture::WriteDoc(const json& doc) const { WriteFile(DocPath(), doc.dump(2) + "\n"); }

bool RunIsolated(const Isolation& iso, const std::function<void()>& fn) {
  // Text still buffered here would be copied by fork and printed twice.
  fflush(stdout);
  pid_t outer = fork();
  if (outer == 0) {
    // A new PID namespace applies to later children, not to the caller, hence the second fork. The
    // exit codes 90 to 94 tell which setup step failed, for example for lack of privileges.
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) _exit(90);
    // Without private propagation the mounts below could spread to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(91);
    pid_t inner = fork();
    if (inner == 0) {
      // Has to precede the numa_balancing bind, whose target lies inside this new /proc.
      if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(92);
      if (!iso.numa_balancing_file.empty() &&
          mount(iso.numa_balancing_file.c_str(), "/proc/sys/kernel/numa_balancing", nullptr,
                MS_BIND, nullptr) != 0)
        _exit(93);
      if (!iso.node_dir.empty() &&
          mount(iso.node_dir.c_str(), "/sys/devices/system/node", nullptr, MS_BIND, nullptr) != 0) {
        fprintf(stderr, "bind %s: %s\n", iso.node_dir.c_str(), strerror(errno));
        _exit(94);
      }
      prctl(PR_SET_NAME, iso.comm);
      try {
        fn();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "exception: " << e.what();
      }
      fflush(stdout);
      // _exit skips the destructors, so the child doesn't delete the parent's TempDir; it also
      // skips stdio flushing, hence the fflush. HasFailure includes failures recorded before the
      // fork.
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    waitpid(inner, &st, 0);
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 99);
  }
  int st = 0;
  waitpid(outer, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    ADD_FAILURE() << "isolated part failed, status " << st;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

namespace {
// Polls for up to 400 * 5 ms = 2 s, since a fresh child still shows its parent's name. A prefix is
// enough because comm ends in a newline and cmdline continues with further arguments.
void AwaitPrefix(pid_t pid, const char* file, const std::string& want) {
  for (int i = 0; i < 400; ++i) {
    std::string got = ReadFile("/proc/" + std::to_string(pid) + "/" + file);
    if (got.compare(0, want.size(), want) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "process " << pid << " never showed " << want;
}
}  // namespace

pid_t SpawnWithComm(const char* comm) {
  pid_t pid = fork();
  if (pid == 0) {
    // The kernel keeps 15 bytes of the name. "memory_profiler" is exactly that long; a longer one
    // would be cut and AwaitPrefix would time out.
    prctl(PR_SET_NAME, comm);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  AwaitPrefix(pid, "comm", comm);
  return pid;
}

pid_t SpawnWithArgv0(const char* argv0) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execl("/bin/sleep", argv0, "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  AwaitPrefix(pid, "cmdline", argv0);
  return pid;
}

void Stop(pid_t pid) {
  kill(pid, SIGKILL);
  // Reaping matters: a killed but unreaped child would remain in /proc as a zombie.
  waitpid(pid, nullptr, 0);
}

}  // namespace cordtier::test
