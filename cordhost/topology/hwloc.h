// The topology document that lstopo prints as XML, and how it is obtained.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "cordhost/topology/options.h"

namespace cord::topology {

struct HwlocInfo {
  std::string name;
  std::string value;
};

// Text members are empty when the attribute is absent.
struct HwlocObject {
  std::string Type;
  std::string Name;
  std::string SubType;
  std::optional<uint32_t> OSIndex;
  std::vector<HwlocInfo> Infos;
  std::vector<HwlocObject> Children;
  std::optional<uint64_t> LocalMemory;
  std::string PCIBusID;
  std::string PCIType;
  std::optional<double> PCILinkSpeed;
  std::optional<uint32_t> PCILinkWidth;
  std::optional<int64_t> OSDevType;
};

struct HwlocTopology {
  std::vector<HwlocInfo> Infos;
  std::optional<HwlocObject> Root;
};

// Decodes lstopo's XML. A present attribute that does not convert fails the whole document.
Result<HwlocTopology> DecodeHwlocXML(std::string_view xml);

// Loads dmi-sysfs, runs lstopo from the tools directory, decodes its output and checks for the
// Machine root.
Result<HwlocTopology> GetHwlocTopology(const Options& o = {});

// The value of the object's first info of that name, or null.
const std::string* FirstInfo(const HwlocObject& obj, std::string_view name);

// The object's attributes for error messages.
std::string Render(const HwlocObject& obj);

}  // namespace cord::topology
