// A host made of files for tests: stand-in lstopo and cxl tools, and /etc, /proc and /sys roots.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "cordhost/topology/options.h"

namespace cord::topology::testing {

// Owns a fresh directory under /tmp and points `opts` at it, so code given these options reads the
// files a test wrote and runs its scripts. The constructor leaves a host that has an os-release
// and an uptime but no topology; a test adds lstopo.xml before discovery can succeed. The
// destructor deletes the whole tree.
class FakeHost {
 public:
  FakeHost() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/cordhost-topo-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (auto d : {"tools", "etc/quanfeld", "proc", "sys/devices/system/node"}) {
      std::filesystem::create_directories(root_ / d);
    }
    opts.tools_dir = (root_ / "tools").string();
    opts.etc_root = (root_ / "etc").string();
    opts.proc_root = (root_ / "proc").string();
    opts.sys_root = (root_ / "sys").string();
    opts.modprobe = "/bin/true";
    Write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                            "VERSION_ID=\"12\"\nVERSION='12 (bookworm)' # point release\nID=debian\n");
    Write("proc/uptime", "12345.67 24000.10\n");
    Tool("lstopo", "exec cat '" + Path("lstopo.xml") + "'");
    // Without a cxl.json the tool exits with status 1, so a host whose cxl command fails is the
    // default.
    Tool("cxl", "[ -f '" + Path("cxl.json") + "' ] || exit 1\nexec cat '" + Path("cxl.json") + "'");
  }
  ~FakeHost() { std::filesystem::remove_all(root_); }
  // A copy would share the directory, and the first destructor to run would delete it under the
  // other.
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }
  void Write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories((root_ / rel).parent_path());
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before Tool sets permissions or a script reads it.
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  void Remove(const std::string& rel) const { std::filesystem::remove(root_ / rel); }
  // A stand-in tool: a shell script with this body.
  void Tool(const std::string& name, const std::string& body) const {
    Write("tools/" + name, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(root_ / "tools" / name, std::filesystem::perms::owner_all);
  }
  void Lstopo(const std::string& xml) const { Write("lstopo.xml", xml); }
  // copy_file throws when the target exists, so load one fixture per host or call Remove first.
  void LstopoFixture(const std::string& name) const { std::filesystem::copy_file(Fixture(name), root_ / "lstopo.xml"); }
  void CxlFixture(const std::string& name) const { std::filesystem::copy_file(Fixture(name), root_ / "cxl.json"); }
  void NodeCPUs(unsigned node, std::initializer_list<std::string> cpus) const {
    for (const auto& c : cpus) {
      std::filesystem::create_directories(root_ / ("sys/devices/system/node/node" + std::to_string(node)) / c);
    }
  }
  static std::string Fixture(const std::string& name) { return std::string(CORD_TESTDATA) + "/" + name; }

  Options opts;

 private:
  std::filesystem::path root_;
};

}  // namespace cord::topology::testing
