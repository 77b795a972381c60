/*
 * Maps the API records to and from JSON by means of compile-time tables. Each Table specialization
 * pairs wire keys with pointers to members, and the thin ToJson and FromJson functions at the end
 * hand a record to the generic EncodeRecord or DecodeRecord, which are driven by its table. A new
 * member therefore needs a field in the struct and an entry in its table; without the entry it
 * compiles but is neither written nor read.
 */
#include "api/records.h"

#include "json/record.h"

// One member table per record, read by both directions.
namespace cord::json {

using namespace api;

// Shared by PCIDev and the two records derived from it. A pointer to a PCIDev member also applies
// to a CXLMem or Storage object, so the list needs no copy per type. It must stand above the
// tables that splice it in, and a key changed here changes in three wire records at once.
constexpr auto kPCIDevMembers = std::make_tuple(
    Field{"OSIndex", &PCIDev::OSIndex}, Field{"CPUPackageID", &PCIDev::CPUPackageID},
    Field{"PCIBusID", &PCIDev::PCIBusID}, Field{"PCILinkSpeed", &PCIDev::PCILinkSpeed},
    Field{"PCILinkWidth", &PCIDev::PCILinkWidth}, Field{"PCISlot", &PCIDev::PCISlot},
    Field{"PCIType", &PCIDev::PCIType}, Field{"PCIVendor", &PCIDev::PCIVendor},
    Field{"linuxDeviceID", &PCIDev::linuxDeviceID}, Field{"name", &PCIDev::name},
    Field{"serialNumber", &PCIDev::serialNumber});

// The specializations have to be declared before the converters at the end of the file, because a
// template must be specialized before the first use that would instantiate it. The record name
// here is "Error", which differs from the C++ type name.
template <>
struct Table<ErrorBody> {
  static constexpr const char* name = "Error";
  static constexpr auto members = std::make_tuple(Field{"code", &ErrorBody::code}, Field{"message", &ErrorBody::message});
};
// The key strings set the wire names and the member pointers set the C++ side. The compiler does
// not compare the two, so a pair such as "PID" with &Process::PPID would build and swap data
// silently.
template <>
struct Table<Process> {
  static constexpr const char* name = "Process";
  static constexpr auto members = std::make_tuple(
      Field{"CPUUsagePercentage", &Process::CPUUsagePercentage}, Field{"CXLUsage", &Process::CXLUsage},
      Field{"DRAMUsage", &Process::DRAMUsage}, Field{"PID", &Process::PID}, Field{"PPID", &Process::PPID},
      Field{"cmdline", &Process::cmdline}, Field{"name", &Process::name}, Field{"startTime", &Process::startTime},
      Field{"user", &Process::user});
};
// DRAMCXLRatio, policy and threshold are optional and carry no Absent::kNull, so an unset one is
// left out of the object; enable is a plain bool and has no unset state.
template <>
struct Table<TieringConfig> {
  static constexpr const char* name = "TieringConfig";
  static constexpr auto members =
      std::make_tuple(Field{"DRAMCXLRatio", &TieringConfig::DRAMCXLRatio}, Field{"enable", &TieringConfig::enable},
                      Field{"policy", &TieringConfig::policy}, Field{"threshold", &TieringConfig::threshold});
};
template <>
struct Table<WSSEntry> {
  static constexpr const char* name = "WSSEntry";
  static constexpr auto members = std::make_tuple(
      Field{"PID", &WSSEntry::PID}, Field{"duration_ms", &WSSEntry::duration_ms},
      Field{"end_time_ms", &WSSEntry::end_time_ms}, Field{"name", &WSSEntry::name},
      Field{"start_time_ms", &WSSEntry::start_time_ms}, Field{"status", &WSSEntry::status});
};
// Absent::kNull on CPUs and cores keeps the key in the output with null when the list is unset.
// The other optional members here are dropped instead: a package with neither a model nor CPUs
// shows "CPUs": null but no "CPUModel".
template <>
struct Table<CPUPackage> {
  static constexpr const char* name = "CPUPackage";
  static constexpr auto members = std::make_tuple(
      Field{"OSIndex", &CPUPackage::OSIndex}, Field{"CPUFamilyNumber", &CPUPackage::CPUFamilyNumber},
      Field{"CPUModel", &CPUPackage::CPUModel}, Field{"CPUModelNumber", &CPUPackage::CPUModelNumber},
      Field{"CPUStepping", &CPUPackage::CPUStepping}, Field{"CPUVendor", &CPUPackage::CPUVendor},
      Field{"CPUs", &CPUPackage::CPUs, Absent::kNull}, Field{"cores", &CPUPackage::cores, Absent::kNull});
};
// CPUPackageID and CPUs are both optional yet differ on the wire: an unset ID vanishes, while an
// unset CPU list is written as null.
template <>
struct Table<NUMANode> {
  static constexpr const char* name = "NUMANode";
  static constexpr auto members =
      std::make_tuple(Field{"OSIndex", &NUMANode::OSIndex}, Field{"CPUPackageID", &NUMANode::CPUPackageID},
                      Field{"CPUs", &NUMANode::CPUs, Absent::kNull}, Field{"localMemory", &NUMANode::localMemory});
};
// Table order does not set output order, since JSON objects here keep their members in byte order:
// "CPUPackageID" is written ahead of "OSIndex" although it is listed second.
template <>
struct Table<DIMM> {
  static constexpr const char* name = "DIMM";
  static constexpr auto members = std::make_tuple(
      Field{"OSIndex", &DIMM::OSIndex}, Field{"CPUPackageID", &DIMM::CPUPackageID},
      Field{"arrayHandle", &DIMM::arrayHandle}, Field{"assetTag", &DIMM::assetTag},
      Field{"bankLocation", &DIMM::bankLocation}, Field{"dataWidth", &DIMM::dataWidth},
      Field{"deviceLocation", &DIMM::deviceLocation}, Field{"formFactor", &DIMM::formFactor},
      Field{"partNumber", &DIMM::partNumber}, Field{"rank", &DIMM::rank}, Field{"serialNumber", &DIMM::serialNumber},
      Field{"size", &DIMM::size}, Field{"speed", &DIMM::speed}, Field{"totalWidth", &DIMM::totalWidth},
      Field{"type", &DIMM::type}, Field{"vendor", &DIMM::vendor});
};
template <>
struct Table<PCIDev> {
  static constexpr const char* name = "PCIDev";
  static constexpr auto members = kPCIDevMembers;
};
// tuple_cat joins the PCI entries and the CXLMem entries into one flat table, so on the wire the
// inherited members sit beside the record's own instead of in a nested object.
template <>
struct Table<CXLMem> {
  static constexpr const char* name = "CXLMem";
  static constexpr auto members = std::tuple_cat(
      kPCIDevMembers,
      std::make_tuple(Field{"DAXDevice", &CXLMem::DAXDevice}, Field{"DAXParent", &CXLMem::DAXParent},
                      Field{"NUMANodeID", &CXLMem::NUMANodeID}, Field{"health", &CXLMem::health},
                      Field{"mode", &CXLMem::mode}, Field{"online", &CXLMem::online}, Field{"size", &CXLMem::size},
                      Field{"userDefined", &CXLMem::userDefined}));
};
// "PCIVendor" from the shared list and "vendor" from this one are separate keys filled from
// separate members. The key strings, "avaliable" included, are the wire format, so respelling one
// changes what peers see.
template <>
struct Table<Storage> {
  static constexpr const char* name = "Storage";
  static constexpr auto members = std::tuple_cat(
      kPCIDevMembers,
      std::make_tuple(Field{"avaliable", &Storage::avaliable}, Field{"model", &Storage::model},
                      Field{"revision", &Storage::revision}, Field{"sectorSize", &Storage::sectorSize},
                      Field{"size", &Storage::size}, Field{"type", &Storage::type}, Field{"vendor", &Storage::vendor}));
};
// The lists of nested records carry Absent::kNull, but IPs does not, so an unknown IPs list
// disappears rather than becoming null. Case counts when writing: "ChassisVendor" has a capital C,
// unlike the other chassis keys.
template <>
struct Table<Machine> {
  static constexpr const char* name = "Machine";
  static constexpr auto members = std::make_tuple(
      Field{"OSIndex", &Machine::OSIndex}, Field{"BIOSDate", &Machine::BIOSDate},
      Field{"BIOSVendor", &Machine::BIOSVendor}, Field{"BIOSVersion", &Machine::BIOSVersion},
      Field{"CPUPackages", &Machine::CPUPackages, Absent::kNull}, Field{"CXLMems", &Machine::CXLMems, Absent::kNull},
      Field{"ChassisVendor", &Machine::ChassisVendor}, Field{"DIMMs", &Machine::DIMMs, Absent::kNull},
      Field{"IPs", &Machine::IPs}, Field{"NUMANodes", &Machine::NUMANodes, Absent::kNull},
      Field{"OSName", &Machine::OSName}, Field{"OSVersion", &Machine::OSVersion},
      Field{"Storages", &Machine::Storages, Absent::kNull}, Field{"architecture", &Machine::architecture},
      Field{"boardAssetTag", &Machine::boardAssetTag}, Field{"boardName", &Machine::boardName},
      Field{"boardSerial", &Machine::boardSerial}, Field{"boardVendor", &Machine::boardVendor},
      Field{"boardVersion", &Machine::boardVersion}, Field{"chassisAssetTag", &Machine::chassisAssetTag},
      Field{"chassisSerial", &Machine::chassisSerial}, Field{"chassisType", &Machine::chassisType},
      Field{"chassisVersion", &Machine::chassisVersion}, Field{"hostName", &Machine::hostName},
      Field{"kernelName", &Machine::kernelName}, Field{"kernelRelease", &Machine::kernelRelease},
      Field{"kernelVersion", &Machine::kernelVersion}, Field{"productName", &Machine::productName},
      Field{"productSerial", &Machine::productSerial}, Field{"productUUID", &Machine::productUUID},
      Field{"productVersion", &Machine::productVersion}, Field{"sysVendor", &Machine::sysVendor},
      Field{"uptime", &Machine::uptime});
};

}  // namespace cord::json

namespace cord::api {

// Each overload picks its table from the static type of its argument, so a CXLMem passed as a
// PCIDev reference is written with the PCIDev table alone.
json::Value ToJson(const ErrorBody& v) { return json::EncodeRecord(v); }
json::Value ToJson(const Process& v) { return json::EncodeRecord(v); }
json::Value ToJson(const TieringConfig& v) { return json::EncodeRecord(v); }
json::Value ToJson(const WSSEntry& v) { return json::EncodeRecord(v); }
json::Value ToJson(const CPUPackage& v) { return json::EncodeRecord(v); }
json::Value ToJson(const NUMANode& v) { return json::EncodeRecord(v); }
json::Value ToJson(const DIMM& v) { return json::EncodeRecord(v); }
json::Value ToJson(const PCIDev& v) { return json::EncodeRecord(v); }
json::Value ToJson(const CXLMem& v) { return json::EncodeRecord(v); }
json::Value ToJson(const Storage& v) { return json::EncodeRecord(v); }
json::Value ToJson(const Machine& v) { return json::EncodeRecord(v); }

// Decoding failures come back in the Result, so callers must check it before using the record.
Result<ErrorBody> ErrorBodyFromJson(const json::Value& v) { return json::DecodeRecord<ErrorBody>(v); }
Result<Process> ProcessFromJson(const json::Value& v) { return json::DecodeRecord<Process>(v); }
Result<TieringConfig> TieringConfigFromJson(const json::Value& v) { return json::DecodeRecord<TieringConfig>(v); }
Result<WSSEntry> WSSEntryFromJson(const json::Value& v) { return json::DecodeRecord<WSSEntry>(v); }
// The parts of a Machine, such as CPUPackage and DIMM, have a ToJson of their own but no FromJson;
// they are read as members of the machine that holds them.
Result<Machine> MachineFromJson(const json::Value& v) { return json::DecodeRecord<Machine>(v); }

}  // namespace cord::api
