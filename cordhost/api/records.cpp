#include "api/records.h"

#include <tuple>
#include <type_traits>

#include <fmt/format.h>

namespace cord::api {

namespace {

// --- one member table per record, read by both directions ---

// A list member that is absent is written as null (kNull) or left out (kOmit).
enum class Absent { kOmit, kNull };

template <class R, class T>
struct Member {
  const char* name;
  T R::*ptr;
  Absent absent = Absent::kOmit;
};
template <class R, class T>
Member(const char*, T R::*, Absent = Absent::kOmit) -> Member<R, T>;

template <class R>
struct Table;  // per record: static constexpr name and members

constexpr auto kPCIDevMembers = std::make_tuple(
    Member{"OSIndex", &PCIDev::OSIndex}, Member{"CPUPackageID", &PCIDev::CPUPackageID},
    Member{"PCIBusID", &PCIDev::PCIBusID}, Member{"PCILinkSpeed", &PCIDev::PCILinkSpeed},
    Member{"PCILinkWidth", &PCIDev::PCILinkWidth}, Member{"PCISlot", &PCIDev::PCISlot},
    Member{"PCIType", &PCIDev::PCIType}, Member{"PCIVendor", &PCIDev::PCIVendor},
    Member{"linuxDeviceID", &PCIDev::linuxDeviceID}, Member{"name", &PCIDev::name},
    Member{"serialNumber", &PCIDev::serialNumber});

template <>
struct Table<ErrorBody> {
  static constexpr const char* name = "Error";
  static constexpr auto members = std::make_tuple(Member{"code", &ErrorBody::code}, Member{"message", &ErrorBody::message});
};
template <>
struct Table<Process> {
  static constexpr const char* name = "Process";
  static constexpr auto members = std::make_tuple(
      Member{"CPUUsagePercentage", &Process::CPUUsagePercentage}, Member{"CXLUsage", &Process::CXLUsage},
      Member{"DRAMUsage", &Process::DRAMUsage}, Member{"PID", &Process::PID}, Member{"PPID", &Process::PPID},
      Member{"cmdline", &Process::cmdline}, Member{"name", &Process::name}, Member{"startTime", &Process::startTime},
      Member{"user", &Process::user});
};
template <>
struct Table<TieringConfig> {
  static constexpr const char* name = "TieringConfig";
  static constexpr auto members =
      std::make_tuple(Member{"DRAMCXLRatio", &TieringConfig::DRAMCXLRatio}, Member{"enable", &TieringConfig::enable},
                      Member{"policy", &TieringConfig::policy}, Member{"threshold", &TieringConfig::threshold});
};
template <>
struct Table<WSSEntry> {
  static constexpr const char* name = "WSSEntry";
  static constexpr auto members = std::make_tuple(
      Member{"PID", &WSSEntry::PID}, Member{"duration_ms", &WSSEntry::duration_ms},
      Member{"end_time_ms", &WSSEntry::end_time_ms}, Member{"name", &WSSEntry::name},
      Member{"start_time_ms", &WSSEntry::start_time_ms}, Member{"status", &WSSEntry::status});
};
template <>
struct Table<CPUPackage> {
  static constexpr const char* name = "CPUPackage";
  static constexpr auto members = std::make_tuple(
      Member{"OSIndex", &CPUPackage::OSIndex}, Member{"CPUFamilyNumber", &CPUPackage::CPUFamilyNumber},
      Member{"CPUModel", &CPUPackage::CPUModel}, Member{"CPUModelNumber", &CPUPackage::CPUModelNumber},
      Member{"CPUStepping", &CPUPackage::CPUStepping}, Member{"CPUVendor", &CPUPackage::CPUVendor},
      Member{"CPUs", &CPUPackage::CPUs, Absent::kNull}, Member{"cores", &CPUPackage::cores, Absent::kNull});
};
template <>
struct Table<NUMANode> {
  static constexpr const char* name = "NUMANode";
  static constexpr auto members =
      std::make_tuple(Member{"OSIndex", &NUMANode::OSIndex}, Member{"CPUPackageID", &NUMANode::CPUPackageID},
                      Member{"CPUs", &NUMANode::CPUs, Absent::kNull}, Member{"localMemory", &NUMANode::localMemory});
};
template <>
struct Table<DIMM> {
  static constexpr const char* name = "DIMM";
  static constexpr auto members = std::make_tuple(
      Member{"OSIndex", &DIMM::OSIndex}, Member{"CPUPackageID", &DIMM::CPUPackageID},
      Member{"arrayHandle", &DIMM::arrayHandle}, Member{"assetTag", &DIMM::assetTag},
      Member{"bankLocation", &DIMM::bankLocation}, Member{"dataWidth", &DIMM::dataWidth},
      Member{"deviceLocation", &DIMM::deviceLocation}, Member{"formFactor", &DIMM::formFactor},
      Member{"partNumber", &DIMM::partNumber}, Member{"rank", &DIMM::rank}, Member{"serialNumber", &DIMM::serialNumber},
      Member{"size", &DIMM::size}, Member{"speed", &DIMM::speed}, Member{"totalWidth", &DIMM::totalWidth},
      Member{"type", &DIMM::type}, Member{"vendor", &DIMM::vendor});
};
template <>
struct Table<PCIDev> {
  static constexpr const char* name = "PCIDev";
  static constexpr auto members = kPCIDevMembers;
};
template <>
struct Table<CXLMem> {
  static constexpr const char* name = "CXLMem";
  static constexpr auto members = std::tuple_cat(
      kPCIDevMembers,
      std::make_tuple(Member{"DAXDevice", &CXLMem::DAXDevice}, Member{"DAXParent", &CXLMem::DAXParent},
                      Member{"NUMANodeID", &CXLMem::NUMANodeID}, Member{"health", &CXLMem::health},
                      Member{"mode", &CXLMem::mode}, Member{"online", &CXLMem::online}, Member{"size", &CXLMem::size},
                      Member{"userDefined", &CXLMem::userDefined}));
};
template <>
struct Table<Storage> {
  static constexpr const char* name = "Storage";
  static constexpr auto members = std::tuple_cat(
      kPCIDevMembers,
      std::make_tuple(Member{"avaliable", &Storage::avaliable}, Member{"model", &Storage::model},
                      Member{"revision", &Storage::revision}, Member{"sectorSize", &Storage::sectorSize},
                      Member{"size", &Storage::size}, Member{"type", &Storage::type}, Member{"vendor", &Storage::vendor}));
};
template <>
struct Table<Machine> {
  static constexpr const char* name = "Machine";
  static constexpr auto members = std::make_tuple(
      Member{"OSIndex", &Machine::OSIndex}, Member{"BIOSDate", &Machine::BIOSDate},
      Member{"BIOSVendor", &Machine::BIOSVendor}, Member{"BIOSVersion", &Machine::BIOSVersion},
      Member{"CPUPackages", &Machine::CPUPackages, Absent::kNull}, Member{"CXLMems", &Machine::CXLMems, Absent::kNull},
      Member{"ChassisVendor", &Machine::ChassisVendor}, Member{"DIMMs", &Machine::DIMMs, Absent::kNull},
      Member{"IPs", &Machine::IPs}, Member{"NUMANodes", &Machine::NUMANodes, Absent::kNull},
      Member{"OSName", &Machine::OSName}, Member{"OSVersion", &Machine::OSVersion},
      Member{"Storages", &Machine::Storages, Absent::kNull}, Member{"architecture", &Machine::architecture},
      Member{"boardAssetTag", &Machine::boardAssetTag}, Member{"boardName", &Machine::boardName},
      Member{"boardSerial", &Machine::boardSerial}, Member{"boardVendor", &Machine::boardVendor},
      Member{"boardVersion", &Machine::boardVersion}, Member{"chassisAssetTag", &Machine::chassisAssetTag},
      Member{"chassisSerial", &Machine::chassisSerial}, Member{"chassisType", &Machine::chassisType},
      Member{"chassisVersion", &Machine::chassisVersion}, Member{"hostName", &Machine::hostName},
      Member{"kernelName", &Machine::kernelName}, Member{"kernelRelease", &Machine::kernelRelease},
      Member{"kernelVersion", &Machine::kernelVersion}, Member{"productName", &Machine::productName},
      Member{"productSerial", &Machine::productSerial}, Member{"productUUID", &Machine::productUUID},
      Member{"productVersion", &Machine::productVersion}, Member{"sysVendor", &Machine::sysVendor},
      Member{"uptime", &Machine::uptime});
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// --- encoding ---

template <class T>
json::Value Wire(const T& v) {
  if constexpr (std::is_same_v<T, float>) return json::FloatAsDouble(v);
  else return v;
}

template <class T>
void Put(json::Value& o, const char* name, const T& v, Absent) {
  o[name] = Wire(v);
}
inline void Put(json::Value& o, const char* name, const std::optional<json::Value>& v, Absent) {
  if (v) o[name] = *v;
}
template <class T>
void Put(json::Value& o, const char* name, const std::optional<T>& v, Absent absent) {
  if constexpr (IsVector<T>::value) {
    if (!v) {
      if (absent == Absent::kNull) o[name] = nullptr;
      return;
    }
    json::Value a = json::Value::array();
    for (const auto& e : *v) {
      if constexpr (std::is_arithmetic_v<typename T::value_type> || std::is_same_v<typename T::value_type, std::string>) {
        a.push_back(e);
      } else {
        a.push_back(ToJson(e));
      }
    }
    o[name] = std::move(a);
  } else {
    if (v) o[name] = Wire(*v);
  }
}

template <class R>
json::Value Encode(const R& r) {
  json::Value o = json::Value::object();
  std::apply([&](const auto&... m) { (Put(o, m.name, r.*(m.ptr), m.absent), ...); }, Table<R>::members);
  return o;
}

// --- decoding ---

struct Dec {
  const json::Value& obj;
  const char* record;
  std::optional<Error> err;

  const json::Value* Find(const char* name) {
    const json::Value* m = json::Member(obj, name);
    return (m == nullptr || m->is_null()) ? nullptr : m;
  }
  void Mismatch(const json::Value& v, const char* name, std::string_view expected) {
    if (!err) err = Error::New(json::Mismatch(fmt::format("member {}.{}", record, name), expected, v));
  }

  // One scalar element or member value.
  template <class T>
  bool Scalar(const json::Value& v, const char* name, T& out) {
    auto x = json::As<T>(v);
    if (!x) {
      Mismatch(v, name, json::Expected<T>());
      return false;
    }
    out = std::move(*x);
    return true;
  }

  template <class T>
  void Field(const char* name, T& out) {
    if (const json::Value* v = Find(name)) Scalar(*v, name, out);
  }
  template <class T>
  void Field(const char* name, std::optional<T>& out) {
    if (Find(name) == nullptr) return;
    T t{};
    Field(name, t);
    out = t;
  }
  void Field(const char* name, std::optional<json::Value>& out) {
    const json::Value* v = Find(name);
    if (v == nullptr) return;
    if (!v->is_object()) return Mismatch(*v, name, "an object");
    out = *v;
  }
  template <class T, class F>
  void List(const char* name, std::optional<std::vector<T>>& out, F each) {
    const json::Value* v = Find(name);
    if (v == nullptr) return;
    if (!v->is_array()) return Mismatch(*v, name, "a list");
    std::vector<T> items;
    for (const auto& e : *v) {
      T t{};
      if (!each(e, t)) return;
      items.push_back(std::move(t));
    }
    out = std::move(items);
  }
  template <class T, class Fn>
  void RecordList(const char* name, std::optional<std::vector<T>>& out, Fn from) {
    List(name, out, [&](const json::Value& e, T& t) {
      auto r = from(e);
      if (!r) {
        if (!err) err = r.error();
        return false;
      }
      t = std::move(*r);
      return true;
    });
  }
  template <class T>
  Result<T> Done(T value) {
    if (err) return Fail(*err);
    return value;
  }
};

Result<void> CheckObject(const json::Value& v, const char* record) {
  if (!v.is_object()) {
    return Fail(json::Mismatch(record, "an object", v));
  }
  return {};
}

template <class R>
Result<R> Decode(const json::Value& v);

template <class T>
void Get(Dec& d, const char* name, T& out) {
  d.Field(name, out);
}
template <class T>
void Get(Dec& d, const char* name, std::optional<std::vector<T>>& out) {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    d.List(name, out, [&](const json::Value& e, T& t) { return d.Scalar(e, name, t); });
  } else {
    d.RecordList(name, out, Decode<T>);
  }
}

template <class R>
Result<R> Decode(const json::Value& v) {
  if (auto c = CheckObject(v, Table<R>::name); !c) return Fail(c.error());
  Dec d{v, Table<R>::name, {}};
  R r;
  std::apply([&](const auto&... m) { (Get(d, m.name, r.*(m.ptr)), ...); }, Table<R>::members);
  return d.Done(std::move(r));
}

}  // namespace

json::Value ToJson(const ErrorBody& v) { return Encode(v); }
json::Value ToJson(const Process& v) { return Encode(v); }
json::Value ToJson(const TieringConfig& v) { return Encode(v); }
json::Value ToJson(const WSSEntry& v) { return Encode(v); }
json::Value ToJson(const CPUPackage& v) { return Encode(v); }
json::Value ToJson(const NUMANode& v) { return Encode(v); }
json::Value ToJson(const DIMM& v) { return Encode(v); }
json::Value ToJson(const PCIDev& v) { return Encode(v); }
json::Value ToJson(const CXLMem& v) { return Encode(v); }
json::Value ToJson(const Storage& v) { return Encode(v); }
json::Value ToJson(const Machine& v) { return Encode(v); }

Result<ErrorBody> ErrorBodyFromJson(const json::Value& v) { return Decode<ErrorBody>(v); }
Result<Process> ProcessFromJson(const json::Value& v) { return Decode<Process>(v); }
Result<TieringConfig> TieringConfigFromJson(const json::Value& v) { return Decode<TieringConfig>(v); }
Result<WSSEntry> WSSEntryFromJson(const json::Value& v) { return Decode<WSSEntry>(v); }
Result<Machine> MachineFromJson(const json::Value& v) { return Decode<Machine>(v); }

}  // namespace cord::api
