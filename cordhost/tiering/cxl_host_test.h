// A fake host with one CPU-less CXL NUMA node (node 1), for the metrics tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "cordhost/topology/fake_host_test.h"

namespace cord::tiering::testing {

inline std::string Slurp(const std::string& path) {
  std::stringstream ss;
  ss << std::ifstream(path).rdbuf();
  return ss.str();
}

// A whole line of exposition text.
inline bool HasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

struct CXLHost : topology::testing::FakeHost {
  CXLHost() {
    Write("lstopo.xml", Slurp(std::string(CORD_TOPOLOGY_TESTDATA) + "/cxl_one_package.xml"));
    Write("cxl.json", Slurp(std::string(CORD_TOPOLOGY_TESTDATA) + "/cxl_list_one.json"));
    NodeCPUs(0, {"cpu0", "cpu1"});
    NodeCPUs(1, {"cpulist"});
  }
};

}  // namespace cord::tiering::testing
