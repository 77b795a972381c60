// The agent's wire records. Members are named as on the wire; optional members are absent
// when unknown. A list member that is "always" present is written as null when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "json/json.h"

namespace cord::api {

// Members that aren't optional have no unknown state: one that was never set holds its default,
// here 0 and an empty string.
struct ErrorBody {
  int32_t code = 0;
  std::string message;
};

struct Process {
  double CPUUsagePercentage = 0;
  // Unset means the usage is unknown, while a stored 0 is a real reading. Test the optional before
  // using the number.
  std::optional<uint64_t> CXLUsage;
  std::optional<uint64_t> DRAMUsage;
  uint32_t PID = 0;
  uint32_t PPID = 0;
  std::string cmdline;
  std::string name;
  std::string startTime;
  std::string user;
};

struct TieringConfig {
  // A float keeps about seven significant decimal digits, fewer than a JSON number can carry, so
  // compare ratios with a tolerance.
  std::optional<float> DRAMCXLRatio;
  bool enable = false;
  std::optional<std::string> policy;
  std::optional<uint64_t> threshold;
};

// Nothing here is optional, so a time of 0 cannot be told apart from one that was never set. The
// _ms members count milliseconds.
struct WSSEntry {
  uint32_t PID = 0;
  uint64_t duration_ms = 0;
  uint64_t end_time_ms = 0;
  std::string name;
  uint64_t start_time_ms = 0;
  std::string status;
};

struct CPUPackage {
  uint32_t OSIndex = 0;
  // Family, model and stepping are strings, so they need parsing before any numeric comparison.
  std::optional<std::string> CPUFamilyNumber;
  std::optional<std::string> CPUModel;
  std::optional<std::string> CPUModelNumber;
  std::optional<std::string> CPUStepping;
  std::optional<std::string> CPUVendor;
  std::optional<std::vector<uint32_t>> CPUs;   // always (null when absent)
  std::optional<std::vector<uint32_t>> cores;  // always (null when absent)
};

struct NUMANode {
  uint32_t OSIndex = 0;
  // Package 0 is a valid value, so test has_value() rather than comparing with 0.
  std::optional<uint32_t> CPUPackageID;
  std::optional<std::vector<uint32_t>> CPUs;  // always
  uint64_t localMemory = 0;
};

struct DIMM {
  uint32_t OSIndex = 0;
  std::optional<uint32_t> CPUPackageID;
  std::optional<std::string> arrayHandle;
  std::optional<std::string> assetTag;
  std::optional<std::string> bankLocation;
  // The integer widths differ from member to member and limit what fits: dataWidth and totalWidth
  // go up to 65535, rank up to 255.
  std::optional<uint16_t> dataWidth;
  std::optional<std::string> deviceLocation;
  std::optional<std::string> formFactor;
  std::optional<std::string> partNumber;
  std::optional<uint8_t> rank;
  std::optional<std::string> serialNumber;
  std::optional<uint64_t> size;
  std::optional<uint32_t> speed;
  std::optional<uint16_t> totalWidth;
  std::optional<std::string> type;
  std::optional<std::string> vendor;
};

// Serves as a record and as the base of CXLMem and Storage. A member added here becomes part of
// those two as well, so its name must not clash with theirs. There are no virtual functions, so
// copying a derived record into a PCIDev cuts off its own members.
struct PCIDev {
  uint32_t OSIndex = 0;
  std::optional<uint32_t> CPUPackageID;
  std::optional<std::string> PCIBusID;
  std::optional<double> PCILinkSpeed;
  std::optional<uint32_t> PCILinkWidth;
  std::optional<std::string> PCISlot;
  std::optional<std::string> PCIType;
  std::optional<std::string> PCIVendor;
  std::optional<std::string> linuxDeviceID;
  std::optional<std::string> name;
  std::optional<std::string> serialNumber;
};

struct CXLMem : PCIDev {
  std::optional<std::string> DAXDevice;
  std::optional<std::string> DAXParent;
  std::optional<uint32_t> NUMANodeID;
  std::optional<std::string> health;
  std::optional<std::string> mode;  // "devdax" or "system-ram"
  // Three states: true, false and unknown. Testing the optional itself answers whether the state
  // is known, not whether the memory is online.
  std::optional<bool> online;
  std::optional<uint64_t> size;
  // Held as raw JSON, so its inner keys have no struct members or table entries of their own.
  std::optional<json::Value> userDefined;  // an object
};

struct Storage : PCIDev {
  std::optional<uint64_t> avaliable;
  std::optional<std::string> model;
  std::optional<std::string> revision;
  std::optional<uint64_t> sectorSize;
  std::optional<uint64_t> size;
  std::optional<std::string> type;
  // Separate from the inherited PCIVendor; either can be set without the other.
  std::optional<std::string> vendor;
};

// The root of the topology. It owns its nested records by value, so copying a Machine copies the
// whole tree, and each vector holds the full derived type, which keeps CXLMem and Storage members
// intact.
struct Machine {
  uint32_t OSIndex = 0;
  std::optional<std::string> BIOSDate;
  std::optional<std::string> BIOSVendor;
  std::optional<std::string> BIOSVersion;
  std::optional<std::vector<CPUPackage>> CPUPackages;  // always
  std::optional<std::vector<CXLMem>> CXLMems;          // always
  std::optional<std::string> ChassisVendor;
  std::optional<std::vector<DIMM>> DIMMs;  // always
  // Unlike the lists marked "always", this one is left out when unknown.
  std::optional<std::vector<std::string>> IPs;
  std::optional<std::vector<NUMANode>> NUMANodes;  // always
  std::optional<std::string> OSName;
  std::optional<std::string> OSVersion;
  std::optional<std::vector<Storage>> Storages;  // always
  std::optional<std::string> architecture;
  std::optional<std::string> boardAssetTag;
  std::optional<std::string> boardName;
  std::optional<std::string> boardSerial;
  std::optional<std::string> boardVendor;
  std::optional<std::string> boardVersion;
  std::optional<std::string> chassisAssetTag;
  std::optional<std::string> chassisSerial;
  std::optional<std::string> chassisType;
  std::optional<std::string> chassisVersion;
  std::optional<std::string> hostName;
  std::optional<std::string> kernelName;
  std::optional<std::string> kernelRelease;
  std::optional<std::string> kernelVersion;
  std::optional<std::string> productName;
  std::optional<std::string> productSerial;
  std::optional<std::string> productUUID;
  std::optional<std::string> productVersion;
  std::optional<std::string> sysVendor;
  std::optional<double> uptime;
};

// To the wire form (a JSON value whose objects keep their members in byte order).
json::Value ToJson(const ErrorBody& v);
json::Value ToJson(const Process& v);
json::Value ToJson(const TieringConfig& v);
json::Value ToJson(const WSSEntry& v);
json::Value ToJson(const CPUPackage& v);
json::Value ToJson(const NUMANode& v);
json::Value ToJson(const DIMM& v);
json::Value ToJson(const PCIDev& v);
// CXLMem and Storage need overloads of their own: without them a call would still compile by
// binding to the PCIDev overload, and the members they add would be lost.
json::Value ToJson(const CXLMem& v);
json::Value ToJson(const Storage& v);
json::Value ToJson(const Machine& v);

// Turns a list into a JSON array in the same order, using the ToJson overload of the element type.
// An unset list gives null and an empty one gives [], so a reader can tell unknown from none.
template <class T>
json::Value ToJson(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  json::Value a = json::Value::array();
  for (const auto& e : *list) a.push_back(ToJson(e));
  return a;
}

// From the wire form: members matched by name exactly or regardless of case, unknown members
// ignored. Errors name the record member and the JSON type found.
Result<ErrorBody> ErrorBodyFromJson(const json::Value& v);
Result<Process> ProcessFromJson(const json::Value& v);
Result<TieringConfig> TieringConfigFromJson(const json::Value& v);
Result<WSSEntry> WSSEntryFromJson(const json::Value& v);
// Check the Result before use; a failed decode carries an error instead of a record.
Result<Machine> MachineFromJson(const json::Value& v);

}  // namespace cord::api
