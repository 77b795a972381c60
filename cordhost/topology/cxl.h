// CXL memory devices: the operator's map annotation, health from the cxl tool, the operator's
// own attributes, and the rules that tie each device to the NUMA node or DAX device of its memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/agentapi/records.h"
#include "lib/error/error.h"
#include "lib/json/json.h"
#include "cordhost/topology/hwloc.h"
#include "cordhost/topology/options.h"

namespace cord::topology {

struct CXLMap {
  std::string PCIBusID;
  std::optional<uint32_t> NUMANodeID;
  std::optional<std::string> DAXName;
};

// quanfeld/cxl_map.json under the etc root; empty when the file does not exist.
Result<std::vector<CXLMap>> loadCXLMap(const Options& o);
// Decodes the map file's text.
Result<std::vector<CXLMap>> DecodeCXLMap(std::string_view text);
// Adds "CXLDevice" infos to NUMA nodes and SPM OS devices named by the map, depth first.
void AnnotateCXL(HwlocObject& obj, const std::vector<CXLMap>& entries);

const std::string* GetCXLAnnotation(const HwlocObject& obj);
const std::string* GetNUMADAXName(const HwlocObject& obj);

struct CXLObject {
  std::string Memdev;
  std::optional<std::string> Health;  // raw JSON text as the tool printed it
};

// Flattens the output of "cxl list -MHvv".
Result<std::vector<CXLObject>> DecodeCXLList(std::string_view text);
Result<std::vector<CXLObject>> GetCXLList(const Options& o);
void getCXLHealth(api::Machine& m, const Options& o);

// Entries of a user-defined attributes file by PCI bus id; none when the file does not exist.
Result<std::optional<std::map<std::string, json::Value>>> ReadUserDefinedJSONFileToMap(const std::string& path);
void ParseUserDefined(api::Machine& m, const Options& o);

// An SPM object (OS device or NUMA node) and the OS index of its package, if any.
struct SPMEntry {
  const HwlocObject* obj;
  std::optional<uint32_t> package;
};

void copyFromSPM(api::CXLMem& c, const HwlocObject& spm);
void linkSPMToCXLMem(api::Machine& m, const std::vector<SPMEntry>& spm);
void autoDeduce(api::Machine& m);

}  // namespace cord::topology
