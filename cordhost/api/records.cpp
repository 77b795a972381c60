#include "api/records.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

namespace cord::api {

namespace {

template <class T>
void Put(json::Value& o, const char* name, const std::optional<T>& v) {
  if (v) o[name] = *v;
}
void Put(json::Value& o, const char* name, const std::optional<float>& v) {
  if (v) o[name] = json::FloatAsDouble(*v);
}
template <class T>
void PutList(json::Value& o, const char* name, const std::optional<std::vector<T>>& v) {
  if (!v) {
    o[name] = nullptr;
    return;
  }
  json::Value a = json::Value::array();
  for (const auto& e : *v) {
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
      a.push_back(e);
    } else {
      a.push_back(ToJson(e));
    }
  }
  o[name] = std::move(a);
}

void PutPCIDev(json::Value& o, const PCIDev& v) {
  o["OSIndex"] = v.OSIndex;
  Put(o, "CPUPackageID", v.CPUPackageID);
  Put(o, "PCIBusID", v.PCIBusID);
  Put(o, "PCILinkSpeed", v.PCILinkSpeed);
  Put(o, "PCILinkWidth", v.PCILinkWidth);
  Put(o, "PCISlot", v.PCISlot);
  Put(o, "PCIType", v.PCIType);
  Put(o, "PCIVendor", v.PCIVendor);
  Put(o, "linuxDeviceID", v.linuxDeviceID);
  Put(o, "name", v.name);
  Put(o, "serialNumber", v.serialNumber);
}

// --- decoding ---

std::string Kind(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return "number " + v.dump();
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::boolean: return "bool";
    case json::Value::value_t::array: return "array";
    case json::Value::value_t::object: return "object";
    default: return "null";
  }
}

struct Dec {
  const json::Value& obj;
  const char* record;
  std::optional<Error> err;

  const json::Value* Find(const char* name) {
    const json::Value* m = json::Member(obj, name);
    return (m == nullptr || m->is_null()) ? nullptr : m;
  }
  void Mismatch(const json::Value& v, const char* name, const char* type) {
    if (!err) err = Error::New(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", Kind(v), record, name, type));
  }

  template <class T>
  bool Num(const json::Value& v, const char* name, T& out) {
    constexpr const char* tn = std::is_same_v<T, uint8_t>    ? "uint8"
                               : std::is_same_v<T, uint16_t> ? "uint16"
                               : std::is_same_v<T, uint32_t> ? "uint32"
                               : std::is_same_v<T, uint64_t> ? "uint64"
                               : std::is_same_v<T, int32_t>  ? "int32"
                               : std::is_same_v<T, float>    ? "float32"
                                                             : "float64";
    if (!v.is_number()) {
      Mismatch(v, name, tn);
      return false;
    }
    if constexpr (std::is_floating_point_v<T>) {
      double d = v.get<double>();
      if (std::is_same_v<T, float> && std::fabs(d) > std::numeric_limits<float>::max()) {
        Mismatch(v, name, tn);
        return false;
      }
      out = static_cast<T>(d);
      return true;
    } else {
      if (v.is_number_float()) {
        Mismatch(v, name, tn);
        return false;
      }
      if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          Mismatch(v, name, tn);
          return false;
        }
        out = static_cast<T>(u);
        return true;
      }
      int64_t i = v.get<int64_t>();
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        Mismatch(v, name, tn);
        return false;
      }
      out = static_cast<T>(i);
      return true;
    }
  }

  template <class T>
  void Field(const char* name, T& out) {
    const json::Value* v = Find(name);
    if (v == nullptr) return;
    if constexpr (std::is_same_v<T, bool>) {
      if (!v->is_boolean()) return Mismatch(*v, name, "bool");
      out = v->get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v->is_string()) return Mismatch(*v, name, "string");
      out = v->get<std::string>();
    } else {
      Num(*v, name, out);
    }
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
    if (!v->is_object()) return Mismatch(*v, name, "map[string]interface {}");
    out = *v;
  }
  template <class T, class F>
  void List(const char* name, std::optional<std::vector<T>>& out, F each) {
    const json::Value* v = Find(name);
    if (v == nullptr) return;
    if (!v->is_array()) return Mismatch(*v, name, "array");
    std::vector<T> items;
    for (const auto& e : *v) {
      T t{};
      if (!each(e, t)) return;
      items.push_back(std::move(t));
    }
    out = std::move(items);
  }
  void UintList(const char* name, std::optional<std::vector<uint32_t>>& out) {
    List(name, out, [&](const json::Value& e, uint32_t& t) { return Num(e, name, t); });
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
    return Fail(fmt::format("json: cannot unmarshal {} into value of type {}", Kind(v), record));
  }
  return {};
}

void DecPCIDev(Dec& d, PCIDev& p) {
  d.Field("OSIndex", p.OSIndex);
  d.Field("CPUPackageID", p.CPUPackageID);
  d.Field("PCIBusID", p.PCIBusID);
  d.Field("PCILinkSpeed", p.PCILinkSpeed);
  d.Field("PCILinkWidth", p.PCILinkWidth);
  d.Field("PCISlot", p.PCISlot);
  d.Field("PCIType", p.PCIType);
  d.Field("PCIVendor", p.PCIVendor);
  d.Field("linuxDeviceID", p.linuxDeviceID);
  d.Field("name", p.name);
  d.Field("serialNumber", p.serialNumber);
}

Result<CPUPackage> CPUPackageFromJson(const json::Value& v) {
  if (auto c = CheckObject(v, "CPUPackage"); !c) return Fail(c.error());
  Dec d{v, "CPUPackage", {}};
  CPUPackage p;
  d.Field("OSIndex", p.OSIndex);
  d.Field("CPUFamilyNumber", p.CPUFamilyNumber);
  d.Field("CPUModel", p.CPUModel);
  d.Field("CPUModelNumber", p.CPUModelNumber);
  d.Field("CPUStepping", p.CPUStepping);
  d.Field("CPUVendor", p.CPUVendor);
  d.UintList("CPUs", p.CPUs);
  d.UintList("cores", p.cores);
  return d.Done(std::move(p));
}

Result<NUMANode> NUMANodeFromJson(const json::Value& v) {
  if (auto c = CheckObject(v, "NUMANode"); !c) return Fail(c.error());
  Dec d{v, "NUMANode", {}};
  NUMANode n;
  d.Field("OSIndex", n.OSIndex);
  d.Field("CPUPackageID", n.CPUPackageID);
  d.UintList("CPUs", n.CPUs);
  d.Field("localMemory", n.localMemory);
  return d.Done(std::move(n));
}

Result<DIMM> DIMMFromJson(const json::Value& v) {
  if (auto c = CheckObject(v, "DIMM"); !c) return Fail(c.error());
  Dec d{v, "DIMM", {}};
  DIMM m;
  d.Field("OSIndex", m.OSIndex);
  d.Field("CPUPackageID", m.CPUPackageID);
  d.Field("arrayHandle", m.arrayHandle);
  d.Field("assetTag", m.assetTag);
  d.Field("bankLocation", m.bankLocation);
  d.Field("dataWidth", m.dataWidth);
  d.Field("deviceLocation", m.deviceLocation);
  d.Field("formFactor", m.formFactor);
  d.Field("partNumber", m.partNumber);
  d.Field("rank", m.rank);
  d.Field("serialNumber", m.serialNumber);
  d.Field("size", m.size);
  d.Field("speed", m.speed);
  d.Field("totalWidth", m.totalWidth);
  d.Field("type", m.type);
  d.Field("vendor", m.vendor);
  return d.Done(std::move(m));
}

Result<CXLMem> CXLMemFromJson(const json::Value& v) {
  if (auto c = CheckObject(v, "CXLMem"); !c) return Fail(c.error());
  Dec d{v, "CXLMem", {}};
  CXLMem m;
  DecPCIDev(d, m);
  d.Field("DAXDevice", m.DAXDevice);
  d.Field("DAXParent", m.DAXParent);
  d.Field("NUMANodeID", m.NUMANodeID);
  d.Field("health", m.health);
  d.Field("mode", m.mode);
  d.Field("online", m.online);
  d.Field("size", m.size);
  d.Field("userDefined", m.userDefined);
  return d.Done(std::move(m));
}

Result<Storage> StorageFromJson(const json::Value& v) {
  if (auto c = CheckObject(v, "Storage"); !c) return Fail(c.error());
  Dec d{v, "Storage", {}};
  Storage s;
  DecPCIDev(d, s);
  d.Field("avaliable", s.avaliable);
  d.Field("model", s.model);
  d.Field("revision", s.revision);
  d.Field("sectorSize", s.sectorSize);
  d.Field("size", s.size);
  d.Field("type", s.type);
  d.Field("vendor", s.vendor);
  return d.Done(std::move(s));
}

}  // namespace

json::Value ToJson(const ErrorBody& v) { return {{"code", v.code}, {"message", v.message}}; }

json::Value ToJson(const Process& v) {
  json::Value o = json::Value::object();
  o["CPUUsagePercentage"] = v.CPUUsagePercentage;
  Put(o, "CXLUsage", v.CXLUsage);
  Put(o, "DRAMUsage", v.DRAMUsage);
  o["PID"] = v.PID;
  o["PPID"] = v.PPID;
  o["cmdline"] = v.cmdline;
  o["name"] = v.name;
  o["startTime"] = v.startTime;
  o["user"] = v.user;
  return o;
}

json::Value ToJson(const TieringConfig& v) {
  json::Value o = json::Value::object();
  Put(o, "DRAMCXLRatio", v.DRAMCXLRatio);
  o["enable"] = v.enable;
  Put(o, "policy", v.policy);
  Put(o, "threshold", v.threshold);
  return o;
}

json::Value ToJson(const WSSEntry& v) {
  return {{"PID", v.PID},   {"duration_ms", v.duration_ms},     {"end_time_ms", v.end_time_ms},
          {"name", v.name}, {"start_time_ms", v.start_time_ms}, {"status", v.status}};
}

json::Value ToJson(const CPUPackage& v) {
  json::Value o = json::Value::object();
  o["OSIndex"] = v.OSIndex;
  Put(o, "CPUFamilyNumber", v.CPUFamilyNumber);
  Put(o, "CPUModel", v.CPUModel);
  Put(o, "CPUModelNumber", v.CPUModelNumber);
  Put(o, "CPUStepping", v.CPUStepping);
  Put(o, "CPUVendor", v.CPUVendor);
  PutList(o, "CPUs", v.CPUs);
  PutList(o, "cores", v.cores);
  return o;
}

json::Value ToJson(const NUMANode& v) {
  json::Value o = json::Value::object();
  o["OSIndex"] = v.OSIndex;
  Put(o, "CPUPackageID", v.CPUPackageID);
  PutList(o, "CPUs", v.CPUs);
  o["localMemory"] = v.localMemory;
  return o;
}

json::Value ToJson(const DIMM& v) {
  json::Value o = json::Value::object();
  o["OSIndex"] = v.OSIndex;
  Put(o, "CPUPackageID", v.CPUPackageID);
  Put(o, "arrayHandle", v.arrayHandle);
  Put(o, "assetTag", v.assetTag);
  Put(o, "bankLocation", v.bankLocation);
  Put(o, "dataWidth", v.dataWidth);
  Put(o, "deviceLocation", v.deviceLocation);
  Put(o, "formFactor", v.formFactor);
  Put(o, "partNumber", v.partNumber);
  Put(o, "rank", v.rank);
  Put(o, "serialNumber", v.serialNumber);
  Put(o, "size", v.size);
  Put(o, "speed", v.speed);
  Put(o, "totalWidth", v.totalWidth);
  Put(o, "type", v.type);
  Put(o, "vendor", v.vendor);
  return o;
}

json::Value ToJson(const PCIDev& v) {
  json::Value o = json::Value::object();
  PutPCIDev(o, v);
  return o;
}

json::Value ToJson(const CXLMem& v) {
  json::Value o = json::Value::object();
  PutPCIDev(o, v);
  Put(o, "DAXDevice", v.DAXDevice);
  Put(o, "DAXParent", v.DAXParent);
  Put(o, "NUMANodeID", v.NUMANodeID);
  Put(o, "health", v.health);
  Put(o, "mode", v.mode);
  Put(o, "online", v.online);
  Put(o, "size", v.size);
  Put(o, "userDefined", v.userDefined);
  return o;
}

json::Value ToJson(const Storage& v) {
  json::Value o = json::Value::object();
  PutPCIDev(o, v);
  Put(o, "avaliable", v.avaliable);
  Put(o, "model", v.model);
  Put(o, "revision", v.revision);
  Put(o, "sectorSize", v.sectorSize);
  Put(o, "size", v.size);
  Put(o, "type", v.type);
  Put(o, "vendor", v.vendor);
  return o;
}

json::Value ToJson(const Machine& v) {
  json::Value o = json::Value::object();
  o["OSIndex"] = v.OSIndex;
  Put(o, "BIOSDate", v.BIOSDate);
  Put(o, "BIOSVendor", v.BIOSVendor);
  Put(o, "BIOSVersion", v.BIOSVersion);
  PutList(o, "CPUPackages", v.CPUPackages);
  PutList(o, "CXLMems", v.CXLMems);
  Put(o, "ChassisVendor", v.ChassisVendor);
  PutList(o, "DIMMs", v.DIMMs);
  Put(o, "IPs", v.IPs);
  PutList(o, "NUMANodes", v.NUMANodes);
  Put(o, "OSName", v.OSName);
  Put(o, "OSVersion", v.OSVersion);
  PutList(o, "Storages", v.Storages);
  Put(o, "architecture", v.architecture);
  Put(o, "boardAssetTag", v.boardAssetTag);
  Put(o, "boardName", v.boardName);
  Put(o, "boardSerial", v.boardSerial);
  Put(o, "boardVendor", v.boardVendor);
  Put(o, "boardVersion", v.boardVersion);
  Put(o, "chassisAssetTag", v.chassisAssetTag);
  Put(o, "chassisSerial", v.chassisSerial);
  Put(o, "chassisType", v.chassisType);
  Put(o, "chassisVersion", v.chassisVersion);
  Put(o, "hostName", v.hostName);
  Put(o, "kernelName", v.kernelName);
  Put(o, "kernelRelease", v.kernelRelease);
  Put(o, "kernelVersion", v.kernelVersion);
  Put(o, "productName", v.productName);
  Put(o, "productSerial", v.productSerial);
  Put(o, "productUUID", v.productUUID);
  Put(o, "productVersion", v.productVersion);
  Put(o, "sysVendor", v.sysVendor);
  Put(o, "uptime", v.uptime);
  return o;
}

Result<ErrorBody> ErrorBodyFromJson(const json::Value& v) {
  if (auto c = CheckObject(v, "Error"); !c) return Fail(c.error());
  Dec d{v, "Error", {}};
  ErrorBody e;
  d.Field("code", e.code);
  d.Field("message", e.message);
  return d.Done(std::move(e));
}

Result<Process> ProcessFromJson(const json::Value& v) {
  if (auto c = CheckObject(v, "Process"); !c) return Fail(c.error());
  Dec d{v, "Process", {}};
  Process p;
  d.Field("CPUUsagePercentage", p.CPUUsagePercentage);
  d.Field("CXLUsage", p.CXLUsage);
  d.Field("DRAMUsage", p.DRAMUsage);
  d.Field("PID", p.PID);
  d.Field("PPID", p.PPID);
  d.Field("cmdline", p.cmdline);
  d.Field("name", p.name);
  d.Field("startTime", p.startTime);
  d.Field("user", p.user);
  return d.Done(std::move(p));
}

Result<TieringConfig> TieringConfigFromJson(const json::Value& v) {
  if (auto c = CheckObject(v, "TieringConfig"); !c) return Fail(c.error());
  Dec d{v, "TieringConfig", {}};
  TieringConfig t;
  d.Field("DRAMCXLRatio", t.DRAMCXLRatio);
  d.Field("enable", t.enable);
  d.Field("policy", t.policy);
  d.Field("threshold", t.threshold);
  return d.Done(std::move(t));
}

Result<WSSEntry> WSSEntryFromJson(const json::Value& v) {
  if (auto c = CheckObject(v, "WSSEntry"); !c) return Fail(c.error());
  Dec d{v, "WSSEntry", {}};
  WSSEntry w;
  d.Field("PID", w.PID);
  d.Field("duration_ms", w.duration_ms);
  d.Field("end_time_ms", w.end_time_ms);
  d.Field("name", w.name);
  d.Field("start_time_ms", w.start_time_ms);
  d.Field("status", w.status);
  return d.Done(std::move(w));
}

Result<Machine> MachineFromJson(const json::Value& v) {
  if (auto c = CheckObject(v, "Machine"); !c) return Fail(c.error());
  Dec d{v, "Machine", {}};
  Machine m;
  d.Field("OSIndex", m.OSIndex);
  d.Field("BIOSDate", m.BIOSDate);
  d.Field("BIOSVendor", m.BIOSVendor);
  d.Field("BIOSVersion", m.BIOSVersion);
  d.RecordList("CPUPackages", m.CPUPackages, CPUPackageFromJson);
  d.RecordList("CXLMems", m.CXLMems, CXLMemFromJson);
  d.Field("ChassisVendor", m.ChassisVendor);
  d.RecordList("DIMMs", m.DIMMs, DIMMFromJson);
  d.List("IPs", m.IPs, [&](const json::Value& e, std::string& s) {
    if (!e.is_string()) {
      d.Mismatch(e, "IPs", "string");
      return false;
    }
    s = e.get<std::string>();
    return true;
  });
  d.RecordList("NUMANodes", m.NUMANodes, NUMANodeFromJson);
  d.Field("OSName", m.OSName);
  d.Field("OSVersion", m.OSVersion);
  d.RecordList("Storages", m.Storages, StorageFromJson);
  d.Field("architecture", m.architecture);
  d.Field("boardAssetTag", m.boardAssetTag);
  d.Field("boardName", m.boardName);
  d.Field("boardSerial", m.boardSerial);
  d.Field("boardVendor", m.boardVendor);
  d.Field("boardVersion", m.boardVersion);
  d.Field("chassisAssetTag", m.chassisAssetTag);
  d.Field("chassisSerial", m.chassisSerial);
  d.Field("chassisType", m.chassisType);
  d.Field("chassisVersion", m.chassisVersion);
  d.Field("hostName", m.hostName);
  d.Field("kernelName", m.kernelName);
  d.Field("kernelRelease", m.kernelRelease);
  d.Field("kernelVersion", m.kernelVersion);
  d.Field("productName", m.productName);
  d.Field("productSerial", m.productSerial);
  d.Field("productUUID", m.productUUID);
  d.Field("productVersion", m.productVersion);
  d.Field("sysVendor", m.sysVendor);
  d.Field("uptime", m.uptime);
  return d.Done(std::move(m));
}

}  // namespace cord::api
