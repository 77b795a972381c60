// The agent's wire records. Members are named as on the wire; optional members are absent
// when unknown. A list member that is "always" present is written as null when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "lib/json/json.h"
#include "lib/json/record.h"

namespace cord::api {

// Neither member is optional, so a code of 0 or an empty message cannot be told from one that was
// not set. The record's table gives it the name "Error", not the struct's name.
struct ErrorBody {
  int32_t code = 0;
  std::string message;
};

struct Process {
  double CPUUsagePercentage = 0;
  // Optional so that unknown usage differs from a usage of 0: an empty optional leaves the member
  // off the wire, while a stored 0 is written as a number. The same holds for DRAMUsage, and the
  // two are set independently.
  std::optional<uint64_t> CXLUsage;
  std::optional<uint64_t> DRAMUsage;
  uint32_t PID = 0;
  uint32_t PPID = 0;
  std::string cmdline;
  std::string name;
  std::string startTime;
  std::string user;
};

// Only enable has a value at all times, and it starts as false. The others keep "not given" apart
// from a value: a threshold holding 0 was given as 0, an empty one was not given, so test
// has_value() before reading.
struct TieringConfig {
  std::optional<float> DRAMCXLRatio;
  bool enable = false;
  std::optional<std::string> policy;
  std::optional<uint64_t> threshold;
};

// No member is optional, so an entry without an end has end_time_ms at 0, not absent. Nothing here
// ties duration_ms to the two times; whoever fills the entry keeps them in agreement.
struct WSSEntry {
  uint32_t PID = 0;
  uint64_t duration_ms = 0;
  uint64_t end_time_ms = 0;
  std::string name;
  uint64_t start_time_ms = 0;
  std::string status;
};

// OSIndex is the one plain member; the descriptive strings are dropped from the wire when unknown,
// unlike the two lists at the end.
struct CPUPackage {
  uint32_t OSIndex = 0;
  std::optional<std::string> CPUFamilyNumber;
  std::optional<std::string> CPUModel;
  std::optional<std::string> CPUModelNumber;
  std::optional<std::string> CPUStepping;
  std::optional<std::string> CPUVendor;
  // The optional tells an unknown list from an empty one: nullopt goes out as null, an engaged
  // empty vector is still a list. Readers must check for a value before going through it. What
  // makes it null is Absent::kNull in the table, not this declaration.
  std::optional<std::vector<uint32_t>> CPUs;   // always (null when absent)
  std::optional<std::vector<uint32_t>> cores;  // always (null when absent)
};

// CPUPackageID is optional because 0 is a possible index and could not also stand for "unknown".
// localMemory has no such state: left unset it reads as 0.
struct NUMANode {
  uint32_t OSIndex = 0;
  std::optional<uint32_t> CPUPackageID;
  std::optional<std::vector<uint32_t>> CPUs;  // always
  uint64_t localMemory = 0;
};

// Everything but OSIndex may be unknown and is then left out. The narrow integers bound what a
// member can hold: rank ends at 255, dataWidth and totalWidth at 65535, so check larger source
// values before assigning them.
struct DIMM {
  uint32_t OSIndex = 0;
  std::optional<uint32_t> CPUPackageID;
  std::optional<std::string> arrayHandle;
  std::optional<std::string> assetTag;
  std::optional<std::string> bankLocation;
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

// Used as a record of its own and as the base of CXLMem and Storage. A member added here reaches
// the wire for all three once it is listed in kPCIDevMembers, and must not share a name with a
// member of either derived record.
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

// The inherited PCIDev members are written beside these in one flat object, not nested under a key
// of their own. OSIndex therefore comes from the base, and is the only member that is not
// optional.
struct CXLMem : PCIDev {
  std::optional<std::string> DAXDevice;
  std::optional<std::string> DAXParent;
  std::optional<uint32_t> NUMANodeID;
  std::optional<std::string> health;
  std::optional<std::string> mode;  // "devdax" or "system-ram"
  std::optional<bool> online;
  std::optional<uint64_t> size;
  // Held as a raw JSON value, so its inner members need no table here; this type alone does not
  // enforce that it is an object.
  std::optional<json::Value> userDefined;  // an object
};

// Flat on the wire like CXLMem. Its type and vendor are separate members from the inherited
// PCIType and PCIVendor, and setting one pair does not fill the other.
struct Storage : PCIDev {
  // Keep this spelling in step with the table: the string there is the wire key, and decoding
  // forgives only a difference in case, so a key spelled otherwise would be ignored as unknown.
  std::optional<uint64_t> avaliable;
  std::optional<std::string> model;
  std::optional<std::string> revision;
  std::optional<uint64_t> sectorSize;
  std::optional<uint64_t> size;
  std::optional<std::string> type;
  std::optional<std::string> vendor;
};

// The top record, which holds the CPU package, CXL memory, DIMM, NUMA node and storage records by
// value, so copying a Machine copies all its lists.
struct Machine {
  uint32_t OSIndex = 0;
  std::optional<std::string> BIOSDate;
  std::optional<std::string> BIOSVendor;
  std::optional<std::string> BIOSVersion;
  std::optional<std::vector<CPUPackage>> CPUPackages;  // always
  std::optional<std::vector<CXLMem>> CXLMems;          // always
  std::optional<std::string> ChassisVendor;
  std::optional<std::vector<DIMM>> DIMMs;  // always
  // Unlike the five record lists, this one has no Absent::kNull in the table: when unknown it is
  // left out rather than written as null.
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

}  // namespace cord::api

// One member table per record, read by both directions: json::EncodeRecord writes a record,
// json::DecodeRecord and json::DecodeInto read one (members matched by name exactly or regardless
// of case, unknown members ignored, a mismatch named by its path).
namespace cord::json {

using api::CPUPackage, api::CXLMem, api::DIMM, api::ErrorBody, api::Machine, api::NUMANode, api::PCIDev,
    api::Process, api::Storage, api::TieringConfig, api::WSSEntry;

// The 11 shared fields, written once and joined into the tables of the derived records. This works
// because a pointer to a member of PCIDev can also be applied to an object of a class derived from
// it. Each Field has its own type, depending on the member, hence a tuple rather than an array.
inline constexpr auto kPCIDevMembers = std::make_tuple(
    Field{"OSIndex", &PCIDev::OSIndex}, Field{"CPUPackageID", &PCIDev::CPUPackageID},
    Field{"PCIBusID", &PCIDev::PCIBusID}, Field{"PCILinkSpeed", &PCIDev::PCILinkSpeed},
    Field{"PCILinkWidth", &PCIDev::PCILinkWidth}, Field{"PCISlot", &PCIDev::PCISlot},
    Field{"PCIType", &PCIDev::PCIType}, Field{"PCIVendor", &PCIDev::PCIVendor},
    Field{"linuxDeviceID", &PCIDev::linuxDeviceID}, Field{"name", &PCIDev::name},
    Field{"serialNumber", &PCIDev::serialNumber});

// Each specialization must be declared before any use that would instantiate Table for that
// record, so they stand here beside the records. A struct member missing from its table is neither
// written nor read, and the compiler does not report it.
template <>
struct Table<ErrorBody> {
  static constexpr const char* name = "Error";
  static constexpr auto members = std::make_tuple(Field{"code", &ErrorBody::code}, Field{"message", &ErrorBody::message});
};
// The keys are string literals apart from the member pointers: renaming a C++ member means
// changing the pointer only, while changing the string changes the wire format.
template <>
struct Table<Process> {
  static constexpr const char* name = "Process";
  static constexpr auto members = std::make_tuple(
      Field{"CPUUsagePercentage", &Process::CPUUsagePercentage}, Field{"CXLUsage", &Process::CXLUsage},
      Field{"DRAMUsage", &Process::DRAMUsage}, Field{"PID", &Process::PID}, Field{"PPID", &Process::PPID},
      Field{"cmdline", &Process::cmdline}, Field{"name", &Process::name}, Field{"startTime", &Process::startTime},
      Field{"user", &Process::user});
};
// None of the three optional members asks for null, so a configuration with only enable set is
// written with that single member.
template <>
struct Table<TieringConfig> {
  static constexpr const char* name = "TieringConfig";
  static constexpr auto members =
      std::make_tuple(Field{"DRAMCXLRatio", &TieringConfig::DRAMCXLRatio}, Field{"enable", &TieringConfig::enable},
                      Field{"policy", &TieringConfig::policy}, Field{"threshold", &TieringConfig::threshold});
};
// The time keys carry their unit in the name, so a change of unit would need a new key as well as
// a new member.
template <>
struct Table<WSSEntry> {
  static constexpr const char* name = "WSSEntry";
  static constexpr auto members = std::make_tuple(
      Field{"PID", &WSSEntry::PID}, Field{"duration_ms", &WSSEntry::duration_ms},
      Field{"end_time_ms", &WSSEntry::end_time_ms}, Field{"name", &WSSEntry::name},
      Field{"start_time_ms", &WSSEntry::start_time_ms}, Field{"status", &WSSEntry::status});
};
// Absent::kNull goes on both lists and on nothing else: the optional strings take the default and
// disappear when unknown.
template <>
struct Table<CPUPackage> {
  static constexpr const char* name = "CPUPackage";
  static constexpr auto members = std::make_tuple(
      Field{"OSIndex", &CPUPackage::OSIndex}, Field{"CPUFamilyNumber", &CPUPackage::CPUFamilyNumber},
      Field{"CPUModel", &CPUPackage::CPUModel}, Field{"CPUModelNumber", &CPUPackage::CPUModelNumber},
      Field{"CPUStepping", &CPUPackage::CPUStepping}, Field{"CPUVendor", &CPUPackage::CPUVendor},
      Field{"CPUs", &CPUPackage::CPUs, Absent::kNull}, Field{"cores", &CPUPackage::cores, Absent::kNull});
};
// CPUs is the only member here written as null when absent; an unknown CPUPackageID is simply left
// out.
template <>
struct Table<NUMANode> {
  static constexpr const char* name = "NUMANode";
  static constexpr auto members =
      std::make_tuple(Field{"OSIndex", &NUMANode::OSIndex}, Field{"CPUPackageID", &NUMANode::CPUPackageID},
                      Field{"CPUs", &NUMANode::CPUs, Absent::kNull}, Field{"localMemory", &NUMANode::localMemory});
};
// No list and no Absent::kNull here, so a DIMM of which only the index is known is written as
// OSIndex alone.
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
// Uses the shared tuple as it is, so this table and the two derived ones cannot drift apart on the
// common fields.
template <>
struct Table<PCIDev> {
  static constexpr const char* name = "PCIDev";
  static constexpr auto members = kPCIDevMembers;
};
// tuple_cat puts the 11 shared fields first and these 8 after them, 19 in all. The record needs
// this table of its own: a specialization for PCIDev is not picked up by a class derived from it.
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
// The same joining as for CXLMem: 11 shared fields and 7 of its own make 18.
template <>
struct Table<Storage> {
  static constexpr const char* name = "Storage";
  static constexpr auto members = std::tuple_cat(
      kPCIDevMembers,
      std::make_tuple(Field{"avaliable", &Storage::avaliable}, Field{"model", &Storage::model},
                      Field{"revision", &Storage::revision}, Field{"sectorSize", &Storage::sectorSize},
                      Field{"size", &Storage::size}, Field{"type", &Storage::type}, Field{"vendor", &Storage::vendor}));
};
// Since decoding also matches names regardless of case, no two keys in a table may differ by case
// alone. Keep the mixed capitals as they are, such as ChassisVendor beside chassisType: encoding
// writes the literal exactly, and a peer that compares case would miss a changed one.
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
