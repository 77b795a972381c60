/*
 * Builds the machine record from lstopo's object tree and answers which NUMA nodes belong to CXL
 * memory. ParseTopology gets the decoded tree, runs AnnotateCXL over it when the CXL map has
 * entries and hands it to a TopologyParser. That fills the machine itself first, then walks the
 * tree depth first and appends records to the machine's lists. A record takes the object's
 * attributes first and its infos second, through a table of field names, so infos win.
 * GetCXLNumaSet goes through the same steps but keeps its last answer under a mutex, keyed by a
 * fingerprint of the host.
 */
#include "cordhost/topology/topology.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fnmatch.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "cordhost/topology/cxl.h"
#include "cordhost/topology/hwloc.h"
#include "cordhost/topology/text.h"
#include "lib/fs/fs.h"

namespace cord::topology {

namespace {

// The entries of dir (those matching pattern, when given) in byte order, as globbing sorts them;
// none when it cannot be read.
std::vector<std::string> SortedNames(const std::string& dir, const char* pattern = nullptr) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      // Without a pattern "." and ".." are listed too; for Fingerprint this tells a readable empty
      // directory from one that cannot be opened.
      if (!pattern || ::fnmatch(pattern, e->d_name, 0) == 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // readdir promises no order. Unsorted names could make two fingerprints of an unchanged host
  // differ.
  std::sort(names.begin(), names.end());
  return names;
}

// Record members that infos can set, by the name an info must carry. Lists, maps and booleans
// cannot be set; naming one fails with its kind number.
template <class R>
using Member = std::variant<std::optional<std::string> R::*, std::optional<uint8_t> R::*,
                            std::optional<uint16_t> R::*, std::optional<uint32_t> R::*,
                            std::optional<uint64_t> R::*, std::optional<double> R::*, uint32_t R::*,
                            uint64_t R::*, int>;
// Ties the name an info carries to the member it sets. The int alternative of Member holds a kind
// number in place of a member pointer and marks a name that must not be set this way.
template <class R>
struct Field {
  std::string_view name;
  Member<R> member;
};

// These numbers end up in the error text: an info named "CPUs" on a package fails with
// "Unsupported type 23".
constexpr int kBool = 1, kMap = 21, kList = 23;

// Converts by the member's type. Integers are parsed as 64-bit and then narrowed, so "300" for a
// uint8_t member is stored as 44, while "-1" or "12 KB" is an error.
template <class T>
Result<void> Convert(std::string_view s, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = std::string(s);
  } else if constexpr (std::is_same_v<T, double>) {
    auto v = ParseDouble(s);
    if (!v) return Fail(v.error());
    out = *v;
  } else {
    auto v = ParseUint(s);
    if (!v) return Fail(v.error());
    out = static_cast<T>(*v);  // kept to the member's width
  }
  return {};
}

// Sets the members of rec that infos name. Names must match exactly, and names missing from the
// table are skipped, so new lstopo infos do no harm. Infos are applied in order, so the last of
// several duplicates stays. The first failure ends the loop with the earlier values already
// written; callers then drop the record.
template <class R>
Result<void> ApplyInfos(R& rec, const std::vector<HwlocInfo>& infos, const std::vector<Field<R>>& fields) {
  for (const auto& info : infos) {
    auto f = std::find_if(fields.begin(), fields.end(), [&](const Field<R>& x) { return x.name == info.name; });
    if (f == fields.end()) continue;
    auto r = std::visit(
        [&](auto m) -> Result<void> {
          if constexpr (std::is_same_v<decltype(m), int>) {
            return Fail(fmt::format("Unsupported type {}", m));
          } else {
            auto& dst = rec.*m;
            // Tells optional members, which have emplace(), from plain integers. The value is
            // converted into a temporary first, so a failed conversion leaves the optional as it
            // was.
            if constexpr (requires { dst.emplace(); }) {
              typename std::remove_reference_t<decltype(dst)>::value_type v{};
              if (auto c = Convert(info.value, v); !c) return c;
              dst = std::move(v);
              return {};
            } else {
              return Convert(info.value, dst);
            }
          }
        },
        f->member);
    if (!r) return r;
  }
  return {};
}

// The fields that PCI devices, storage and CXL memory have in common. It is a template because
// each table needs member pointers of its own record type.
template <class R>
std::vector<Field<R>> PCIFields() {
  return {{"CPUPackageID", &R::CPUPackageID}, {"OSIndex", &R::OSIndex},
          {"PCIBusID", &R::PCIBusID},         {"PCILinkSpeed", &R::PCILinkSpeed},
          {"PCILinkWidth", &R::PCILinkWidth}, {"PCISlot", &R::PCISlot},
          {"PCIType", &R::PCIType},           {"PCIVendor", &R::PCIVendor},
          {"LinuxDeviceID", &R::linuxDeviceID}, {"Name", &R::name},
          {"SerialNumber", &R::serialNumber}};
}

// The tables are function-local statics: built once on first use, with initialization that is safe
// across threads, and then shared by reference. The names are those left after parseMachine has
// changed the prefixes, so "DMIBoardName" is looked up as "BoardName".
const std::vector<Field<api::Machine>>& MachineFields() {
  using M = api::Machine;
  static const std::vector<Field<M>> f = {
      {"BIOSDate", &M::BIOSDate}, {"BIOSVendor", &M::BIOSVendor}, {"BIOSVersion", &M::BIOSVersion},
      {"ChassisVendor", &M::ChassisVendor}, {"OSIndex", &M::OSIndex}, {"OSName", &M::OSName},
      {"OSVersion", &M::OSVersion}, {"Architecture", &M::architecture}, {"BoardAssetTag", &M::boardAssetTag},
      {"BoardName", &M::boardName}, {"BoardSerial", &M::boardSerial}, {"BoardVendor", &M::boardVendor},
      {"BoardVersion", &M::boardVersion}, {"ChassisAssetTag", &M::chassisAssetTag},
      {"ChassisSerial", &M::chassisSerial}, {"ChassisType", &M::chassisType},
      {"ChassisVersion", &M::chassisVersion}, {"HostName", &M::hostName}, {"KernelName", &M::kernelName},
      {"KernelRelease", &M::kernelRelease}, {"KernelVersion", &M::kernelVersion},
      {"ProductName", &M::productName}, {"ProductSerial", &M::productSerial},
      {"ProductUUID", &M::productUUID}, {"ProductVersion", &M::productVersion},
      {"SysVendor", &M::sysVendor}, {"Uptime", &M::uptime}, {"CPUPackages", kList}, {"NUMANodes", kList},
      {"DIMMs", kList}, {"CXLMems", kList}, {"Storages", kList}, {"IPs", kList}};
  return f;
}

// CPUs and Cores are marked as lists because traverseTopology fills them from the PU and Core
// objects below the package.
const std::vector<Field<api::CPUPackage>>& PackageFields() {
  using P = api::CPUPackage;
  static const std::vector<Field<P>> f = {
      {"CPUFamilyNumber", &P::CPUFamilyNumber}, {"CPUModel", &P::CPUModel},
      {"CPUModelNumber", &P::CPUModelNumber},   {"CPUStepping", &P::CPUStepping},
      {"CPUVendor", &P::CPUVendor},             {"OSIndex", &P::OSIndex},
      {"CPUs", kList},                          {"Cores", kList}};
  return f;
}

// CPUs comes from sysfs through NodeCPUs and not from an info, hence the list mark.
const std::vector<Field<api::NUMANode>>& NodeFields() {
  using N = api::NUMANode;
  static const std::vector<Field<N>> f = {{"CPUPackageID", &N::CPUPackageID},
                                          {"OSIndex", &N::OSIndex},
                                          {"LocalMemory", &N::localMemory},
                                          {"CPUs", kList}};
  return f;
}

// Size is taken as the info gives it; parseDIMM multiplies it by 1024 afterwards.
const std::vector<Field<api::DIMM>>& DIMMFields() {
  using D = api::DIMM;
  static const std::vector<Field<D>> f = {
      {"CPUPackageID", &D::CPUPackageID}, {"OSIndex", &D::OSIndex}, {"ArrayHandle", &D::arrayHandle},
      {"AssetTag", &D::assetTag}, {"BankLocation", &D::bankLocation}, {"DataWidth", &D::dataWidth},
      {"DeviceLocation", &D::deviceLocation}, {"FormFactor", &D::formFactor}, {"PartNumber", &D::partNumber},
      {"Rank", &D::rank}, {"SerialNumber", &D::serialNumber}, {"Size", &D::size}, {"Speed", &D::speed},
      {"TotalWidth", &D::totalWidth}, {"Type", &D::type}, {"Vendor", &D::vendor}};
  return f;
}

const std::vector<Field<api::PCIDev>>& PCIDevFields() {
  static const std::vector<Field<api::PCIDev>> f = PCIFields<api::PCIDev>();
  return f;
}

// Size and Avaliable get the same factor of 1024 in parseStorage, once the infos have been
// applied.
const std::vector<Field<api::Storage>>& StorageFields() {
  using S = api::Storage;
  static const std::vector<Field<S>> f = [] {
    auto v = PCIFields<S>();
    v.insert(v.end(), {{"Avaliable", &S::avaliable}, {"Model", &S::model}, {"Revision", &S::revision},
                       {"SectorSize", &S::sectorSize}, {"Size", &S::size}, {"Type", &S::type},
                       {"Vendor", &S::vendor}});
    return v;
  }();
  return f;
}

// CXLRAMSize is left out on purpose of this table: its value may end in a unit, which ParseUint
// would refuse, so parseCXLMem reads it separately.
const std::vector<Field<api::CXLMem>>& CXLFields() {
  using C = api::CXLMem;
  static const std::vector<Field<C>> f = [] {
    auto v = PCIFields<C>();
    v.insert(v.end(), {{"DAXDevice", &C::DAXDevice}, {"DAXParent", &C::DAXParent}, {"NUMANodeID", &C::NUMANodeID},
                       {"Health", &C::health}, {"Mode", &C::mode}, {"Size", &C::size}, {"Online", kBool},
                       {"UserDefined", kMap}});
    return v;
  }();
  return f;
}

// Step one of filling a record: the object's non-zero attributes that the record has.
void CopyAttrs(const HwlocObject& o, uint32_t& osIndex) {
  // Zero counts as "not given" here and in the overloads below. That matters for records that
  // start as a copy of the enclosing PCI device: an attribute the inner object lacks must not wipe
  // out the inherited one.
  if (o.OSIndex && *o.OSIndex != 0) osIndex = *o.OSIndex;
}
void CopyAttrs(const HwlocObject& o, api::NUMANode& r) {
  CopyAttrs(o, r.OSIndex);
  if (o.LocalMemory && *o.LocalMemory != 0) r.localMemory = *o.LocalMemory;
}
void CopyAttrs(const HwlocObject& o, api::DIMM& r) {
  CopyAttrs(o, r.OSIndex);
  // This gives "Misc" for a memory module, which holds only until an info named Type replaces it.
  if (!o.Type.empty()) r.type = o.Type;
}
void CopyAttrs(const HwlocObject& o, api::PCIDev& r) {
  CopyAttrs(o, r.OSIndex);
  if (!o.Name.empty()) r.name = o.Name;
  if (!o.PCIBusID.empty()) r.PCIBusID = o.PCIBusID;
  if (!o.PCIType.empty()) r.PCIType = o.PCIType;
  if (o.PCILinkSpeed && *o.PCILinkSpeed != 0) r.PCILinkSpeed = *o.PCILinkSpeed;
  if (o.PCILinkWidth && *o.PCILinkWidth != 0) r.PCILinkWidth = *o.PCILinkWidth;
}
void CopyAttrs(const HwlocObject& o, api::Storage& r) {
  // The cast picks the PCIDev overload; without it the call would resolve to this same function
  // and recurse forever.
  CopyAttrs(o, static_cast<api::PCIDev&>(r));
  if (!o.Type.empty()) r.type = o.Type;
}

// Picks the CopyAttrs overload for the record type. CXLMem has none of its own and binds to the
// PCIDev one; Machine and CPUPackage match none, so just their OSIndex is copied. Infos follow the
// attributes and can overwrite them.
template <class R>
Result<void> Fill(const HwlocObject& o, R& rec, const std::vector<Field<R>>& fields) {
  if constexpr (requires { CopyAttrs(o, rec); }) {
    CopyAttrs(o, rec);
  } else {
    CopyAttrs(o, rec.OSIndex);
  }
  return ApplyInfos(rec, o.Infos, fields);
}

// The list comes into being with its first element, so a list that is still unset means that
// nothing of the kind was found.
template <class T>
void Append(std::optional<std::vector<T>>& list, T v) {
  if (!list) list.emplace();
  list->push_back(std::move(v));
}

std::unexpected<Error> MissingOSIndex(const HwlocObject& o) {
  return Fail(fmt::format("Missing OSIndex in topology object {}", Render(o)));
}

// "P1-DIMMA1" is package 0, "CPU1_DIMM_B2" package 1.
Result<std::optional<uint32_t>> parseDIMMLocation(std::string_view loc) {
  struct Rule {
    std::string_view prefix, suffix;
    int64_t offset;
  };
  // The "P" rule counts packages from one and the "CPU" rule from zero, hence the offsets. In
  // "CPU1_DIMM_B2" the first rule finds the P at index 1, sees no digit after it and gives up; the
  // second reads 1, finds "_DIMM" and returns 1.
  for (Rule r : {Rule{"P", "-DIMM", -1}, Rule{"CPU", "_DIMM", 0}}) {
    for (size_t i = loc.find(r.prefix); i != std::string_view::npos; i = loc.find(r.prefix, i + 1)) {
      size_t d = i + r.prefix.size(), e = d;
      while (e < loc.size() && loc[e] >= '0' && loc[e] <= '9') e++;
      if (e == d || loc.substr(e, r.suffix.size()) != r.suffix) continue;
      // Once prefix, digits and suffix fit, a number beyond 32 bits is an error and not a reason
      // to search on.
      auto n = ParseUint(loc.substr(d, e - d), 32);
      if (!n) return Wrapf(n.error(), fmt::format("Failed to parse CPU Package ID from {}", loc));
      int64_t pkg = static_cast<int64_t>(*n) + r.offset;
      // "P0-DIMMA1" would give -1, so it counts as a location without a package.
      if (pkg < 0) return std::optional<uint32_t>();
      return std::optional<uint32_t>(static_cast<uint32_t>(pkg));
    }
  }
  return std::optional<uint32_t>();
}

// key=value lines; "#" or ";" starts a comment; one pair of quotes around a value is dropped.
std::map<std::string, std::string> ParseOSRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // On a last line without a newline nl is npos: substr above has taken all the rest, and text
    // is emptied here to end the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    if (key.empty() || key[0] == '#' || key[0] == ';') continue;
    std::string_view val = line.substr(eq + 1);
    // The comment has to go before the quotes are looked at, so that the closing quote is the last
    // character: '12 (bookworm)' # point release becomes 12 (bookworm).
    val = trim(val.substr(0, val.find_first_of("#;")));
    if (val.size() >= 2 && (val.front() == '"' || val.front() == '\'') && val.back() == val.front()) {
      val = val.substr(1, val.size() - 2);
    }
    // A key that appears twice keeps its last value.
    out[std::string(key)] = std::string(val);
  }
  return out;
}

Result<std::vector<std::string>> getSystemIPs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Error::Errno(errno, "getifaddrs"));
  // Frees the list on each way out from here on; the names and addresses read below point into it.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> hold(list, ::freeifaddrs);
  // Interfaces in the system's order; IPv4 entries may carry a label such as "eth0:1".
  std::vector<std::pair<std::string, std::vector<std::string>>> ifaces;
  std::set<std::string> loopback;
  // Finds or adds the interface's entry by linear search, which keeps the system's order. The
  // reference is good only until the next call, since adding an entry may move the others.
  auto slot = [&](std::string_view name) -> std::vector<std::string>& {
    for (auto& [n, addrs] : ifaces) {
      if (n == name) return addrs;
    }
    return ifaces.emplace_back(std::string(name), std::vector<std::string>{}).second;
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    std::string_view name = a->ifa_name ? a->ifa_name : "";
    name = name.substr(0, name.find(':'));
    // The entry is made before the address is looked at, so an interface keeps its place even if
    // its first record has no IP address.
    auto& addrs = slot(name);
    if (a->ifa_flags & IFF_LOOPBACK) loopback.insert(std::string(name));
    if (a->ifa_addr == nullptr) continue;
    // Sized for the longest IPv6 text, which leaves room for any IPv4 address too.
    char buf[INET6_ADDRSTRLEN];
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      addrs.emplace_back(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
      addrs.emplace_back(buf);
    }
  }
  std::vector<std::string> out;
  for (auto& [name, addrs] : ifaces) {
    // Filtering waits until all records are read, because the flag on one record excludes every
    // address collected under that name.
    if (loopback.contains(name)) continue;
    out.insert(out.end(), addrs.begin(), addrs.end());
  }
  return out;
}

// Takes the first field of the file: "12345.67 24000.10" gives 12345.67. A blank file is an error.
Result<double> getSystemUptime(const Options& o) {
  auto text = fs::ReadFile(o.proc_root + "/uptime");
  if (!text) return Fail(text.error());
  std::string_view s = *text;
  size_t b = s.find_first_not_of(" \t\n\r\v\f");
  if (b == std::string_view::npos) return Fail("unexpected /proc/uptime format");
  s = s.substr(b);
  return ParseDouble(s.substr(0, s.find_first_of(" \t\n\r\v\f")));
}

// Turns one topology into one machine record. It owns the tree but holds the options by reference,
// so they must outlive it. The walk gathers pointers into the tree in spmMap_, so topo_ must not
// change or move between the walk and linkSPMToCXLMem.
class TopologyParser {
 public:
  TopologyParser(HwlocTopology topo, const Options& o) : topo_(std::move(topo)), o_(o) {}

  // Can be called once, since the finished record is moved out. The order matters: parseMachine
  // fills the machine's own fields, the walk creates the lists and spmMap_, and the four steps
  // after it are handed what the walk left behind.
  Result<api::Machine> Parse() {
    if (auto r = parseMachine(); !r) return Fail(r.error());
    if (auto r = traverseTopology(*topo_.Root, std::nullopt, nullptr); !r) return Fail(r.error());
    getCXLHealth(machine_, o_);
    ParseUserDefined(machine_, o_);
    linkSPMToCXLMem(machine_, spmMap_);
    autoDeduce(machine_);
    return std::move(machine_);
  }

 private:
  Result<void> parseMachine() {
    // Works on a copy, because the names are rewritten and the tree should stay as decoded.
    std::vector<HwlocInfo> infos = topo_.Infos;
    for (auto& i : infos) {
      // The topology's own infos describe the kernel: "OSRelease" becomes "KernelRelease". Left
      // alone, "OSName" would match the distribution's name in MachineFields.
      if (i.name.starts_with("OS")) i.name = "Kernel" + i.name.substr(2);
    }
    if (auto r = ApplyInfos(machine_, infos, MachineFields()); !r) return r;
    // Copies just the two members that Fill needs for a machine, so that the prefixes can be
    // dropped without copying the whole tree of children.
    HwlocObject root;
    root.OSIndex = topo_.Root->OSIndex;
    root.Infos = topo_.Root->Infos;
    for (auto& i : root.Infos) {
      if (i.name.starts_with("DMI")) i.name.erase(0, 3);
    }
    if (auto r = Fill(root, machine_, MachineFields()); !r) return r;

    std::string path = o_.etc_root + "/os-release";
    auto rel = fs::ReadFile(path);
    if (!rel) return Wrapf(rel.error(), fmt::format("Failed to read {}", path));
    auto kv = ParseOSRelease(*rel);
    // Replaces whatever an info set before. operator[] yields an empty string for a missing key,
    // so OSName and OSVersion are set either way.
    machine_.OSName = kv["NAME"];
    machine_.OSVersion = kv["VERSION"];

    auto ips = getSystemIPs();
    if (!ips) return Wrapf(ips.error(), "Failed to get IP addresses");
    machine_.IPs = std::move(*ips);
    auto up = getSystemUptime(o_);
    if (!up) return Fail(up.error());
    machine_.uptime = *up;
    return {};
  }

  // pkg indexes the enclosing package record, pci is the enclosing PCI device record.
  Result<void> traverseTopology(const HwlocObject& obj, std::optional<size_t> pkg, const api::PCIDev* pci) {
    // Lives in this call's frame, and children get a pointer to it. The pointer holds for the
    // recursion below and must not be stored; records that need the device copy it.
    std::optional<api::PCIDev> ownPCI;
    const std::string& t = obj.Type;
    if (t == "PU" || t == "Core") {
      // A PU or Core outside any package, or without an index, is skipped without an error.
      if (pkg && obj.OSIndex) {
        auto& p = (*machine_.CPUPackages)[*pkg];
        Append(t == "PU" ? p.CPUs : p.cores, *obj.OSIndex);
      }
    } else if (t == "Misc" && obj.SubType == "MemoryModule") {
      if (auto r = parseDIMM(obj, pkg); !r) return r;
    } else if (t == "OSDev") {
      if (obj.SubType == "SPM") spmMap_.push_back({&obj, PackageIndex(pkg)});
      if (obj.SubType == "CXLMem") {
        if (auto r = parseCXLMem(obj, pkg, pci); !r) return r;
      }
      // Tested apart from the subtype, so one OSDev object can yield both a CXL memory and a
      // storage record.
      if (obj.OSDevType && *obj.OSDevType == 0) {
        if (auto r = parseStorage(obj, pkg, pci); !r) return r;
      }
    } else if (t == "PCIDev") {
      if (obj.PCIBusID.empty()) return Fail(fmt::format("Missing PCIBusID in topology object {}", Render(obj)));
      ownPCI.emplace();
      if (auto r = Fill(obj, *ownPCI, PCIDevFields()); !r) return r;
      // Replaces the outer device, so objects further down take their fields from the nearest PCI
      // device and not from a bridge above it.
      pci = &*ownPCI;
    } else if (t == "Package") {
      if (!obj.OSIndex) return MissingOSIndex(obj);
      api::CPUPackage p;
      if (auto r = Fill(obj, p, PackageFields()); !r) return r;
      Append(machine_.CPUPackages, std::move(p));
      // An index and not a pointer, because appending another package may move the records.
      pkg = machine_.CPUPackages->size() - 1;
    } else if (t == "NUMANode") {
      if (auto r = parseNUMANode(obj, pkg); !r) return r;
      // Has to follow parseNUMANode: back() is then the record just added, with its package
      // already settled.
      if (obj.SubType == "SPM") spmMap_.push_back({&obj, machine_.NUMANodes->back().CPUPackageID});
    }
    // Children come last, when pkg and pci already stand for this object. Both are passed by
    // value, so siblings of this object do not see the change.
    for (const auto& c : obj.Children) {
      if (auto r = traverseTopology(c, pkg, pci); !r) return r;
    }
    return {};
  }

  // Translates the position in CPUPackages into the package's own number: for a second record with
  // os_index 3, position 1 gives 3.
  std::optional<uint32_t> PackageIndex(std::optional<size_t> pkg) const {
    if (!pkg) return std::nullopt;
    return (*machine_.CPUPackages)[*pkg].OSIndex;
  }

  Result<void> parseNUMANode(const HwlocObject& obj, std::optional<size_t> pkg) {
    if (!obj.OSIndex) return MissingOSIndex(obj);
    api::NUMANode n;
    if (auto r = Fill(obj, n, NodeFields()); !r) return r;
    auto cpus = NodeCPUs(*obj.OSIndex);
    if (!cpus) return Fail(cpus.error());
    // A node without cpu entries, such as one with memory alone, leaves CPUs unset instead of
    // storing an empty list.
    if (!cpus->empty()) n.CPUs = std::move(*cpus);
    // The enclosing package overrides a CPUPackageID info; outside a package the info stands.
    if (pkg) n.CPUPackageID = PackageIndex(pkg);
    Append(machine_.NUMANodes, std::move(n));
    return {};
  }

  // cpu entries of the node's sysfs folder, in the order globbing sorts names (cpu10 before cpu2).
  Result<std::vector<uint32_t>> NodeCPUs(uint32_t node) {
    std::string dir = fmt::format("{}/devices/system/node/node{}", o_.sys_root, node);
    std::vector<uint32_t> out;
    // The digit in the pattern keeps out neighbours such as cpulist and cpumap. A missing folder
    // gives no names and so an empty result, not an error.
    for (const auto& name : SortedNames(dir, "cpu[0-9]*")) {
      // Skips "cpu", so "cpu10" gives 10. A name like "cpu1x" passes the pattern but fails here.
      auto id = ParseUint(std::string_view(name).substr(3), 32);
      if (!id) return Wrapf(id.error(), fmt::format("Failed to parse CPU ID from {}/{}", dir, name));
      out.push_back(static_cast<uint32_t>(*id));
    }
    return out;
  }

  Result<void> parseDIMM(const HwlocObject& obj, std::optional<size_t> pkg) {
    if (!obj.OSIndex) return MissingOSIndex(obj);
    api::DIMM d;
    if (auto r = Fill(obj, d, DIMMFields()); !r) return r;
    // Must happen once, after Fill: a Size of 16777216 becomes 17179869184.
    if (d.size) *d.size *= 1024;
    if (pkg) {
      // The package around the object is the better source; the text of the device location is
      // tried only when there is none.
      d.CPUPackageID = PackageIndex(pkg);
    } else if (d.deviceLocation) {
      auto p = parseDIMMLocation(*d.deviceLocation);
      if (!p) return Fail(p.error());
      d.CPUPackageID = *p;
    }
    Append(machine_.DIMMs, std::move(d));
    return {};
  }

  Result<void> parseCXLMem(const HwlocObject& obj, std::optional<size_t> pkg, const api::PCIDev* pci) {
    api::CXLMem c;
    // Starts from the enclosing PCI device, so bus id, link and vendor carry over. It has to
    // precede Fill, or the copy would overwrite what the object says about itself.
    if (pci) static_cast<api::PCIDev&>(c) = *pci;
    if (auto r = Fill(obj, c, CXLFields()); !r) return r;
    for (const auto& i : obj.Infos) {
      if (i.name != "CXLRAMSize") continue;
      auto v = ParseCXLRAMSize(i.value);
      if (!v) return Wrapf(v.error(), fmt::format("Failed to parse CXLRAMSize from {}", i.value));
      // Runs after Fill, so CXLRAMSize takes precedence over a Size info.
      c.size = *v;
    }
    if (pkg) c.CPUPackageID = PackageIndex(pkg);
    Append(machine_.CXLMems, std::move(c));
    return {};
  }

  Result<void> parseStorage(const HwlocObject& obj, std::optional<size_t> pkg, const api::PCIDev* pci) {
    api::Storage s;
    if (pci) static_cast<api::PCIDev&>(s) = *pci;
    if (auto r = Fill(obj, s, StorageFields()); !r) return r;
    if (s.size) *s.size *= 1024;
    if (s.avaliable) *s.avaliable *= 1024;
    // The last word on the type: CopyAttrs set "OSDev", an info named Type may have replaced it,
    // and a subtype such as "Disk" replaces both.
    if (!obj.SubType.empty()) s.type = obj.SubType;
    if (pkg) s.CPUPackageID = PackageIndex(pkg);
    Append(machine_.Storages, std::move(s));
    return {};
  }

  HwlocTopology topo_;
  // A reference to the caller's options, not a copy.
  const Options& o_;
  // Each entry pairs a pointer into topo_ with the number of the package the object belongs to, if
  // there is one.
  std::vector<SPMEntry> spmMap_;
  api::Machine machine_;
};

}  // namespace

Result<uint64_t> ParseCXLRAMSize(std::string_view value) {
  // Older hwloc writes a bare number of KiB; newer releases append a binary unit.
  static constexpr std::pair<std::string_view, unsigned> kUnits[] = {
      {"KiB", 10}, {"MiB", 20}, {"GiB", 30}, {"TiB", 40}};
  std::string_view digits = value;
  // A value without a unit counts as KiB: "1024" gives 1024 << 10, or 1048576, and "16GiB" gives
  // 16 << 30, or 17179869184.
  unsigned shift = 10;
  for (auto [suffix, s] : kUnits) {
    if (value.ends_with(suffix)) {
      digits = value.substr(0, value.size() - suffix.size());
      shift = s;
      break;
    }
  }
  auto n = ParseUint(digits);
  if (!n) return Fail(n.error());
  // Tested before the shift, which would drop high bits without a sign. For TiB the largest number
  // is 16777215, so "16777216TiB" is refused.
  if (*n > (UINT64_MAX >> shift)) return Fail(fmt::format("size {} does not fit in 64 bits", value));
  return *n << shift;
}

Result<api::Machine> ParseTopology(const Options& o) {
  auto topo = GetHwlocTopology(o);
  if (!topo) return Fail(topo.error());
  auto cxlmap = loadCXLMap(o);
  if (!cxlmap) return Fail(cxlmap.error());
  // Root is present because GetHwlocTopology checked it. This has to come before the tree is moved
  // into the parser, so that the walk sees the annotated objects.
  if (!cxlmap->empty()) AnnotateCXL(*topo->Root, *cxlmap);
  return TopologyParser(std::move(*topo), o).Parse();
}

namespace {


// Sums up a file by inode, size and modification time without reading it. A file swapped in by
// rename shows through its inode even if size and time agree; one that cannot be examined gives
// "-".
std::string Stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-";
  return fmt::format("{}:{}:{}.{}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// What the CXL node set follows, read in well under a millisecond: the nodes and their memory,
// the PCI, CXL and DAX devices, the CXL map and the discovery tool itself. Memory brought online
// or taken off, a device added or removed, or an edited map changes it.
std::string Fingerprint(const Options& o) {
  // The roots come first, so a call with other roots never gets an answer found under these.
  std::string f = o.tools_dir + '\n' + o.sys_root + '\n' + o.etc_root + '\n';
  for (const char* file : {"/devices/system/node/online", "/devices/system/node/has_memory"}) {
    f += fs::ReadFile(o.sys_root + file).value_or("-") + '\n';
  }
  for (const char* dir : {"/devices/system/node", "/bus/pci/devices", "/bus/cxl/devices", "/bus/dax/devices"}) {
    for (const auto& n : SortedNames(o.sys_root + dir)) f += n + ' ';
    f += '\n';
  }
  f += Stamp(o.etc_root + "/quanfeld/cxl_map.json") + '\n';
  // An updated lstopo may report something else, so its stamp counts too. If the tools directory
  // cannot be found, the part is left out.
  if (auto dir = ToolsDir(o)) f += Stamp(*dir + "/lstopo");
  return f;
}

// Even with nothing seen to change, a discovery at least this often.
constexpr auto kCXLNodesMaxAge = std::chrono::seconds(60);

}  // namespace

Result<std::set<uint32_t>> GetCXLNumaSet(const Options& o) {
  // Every scrape and process listing asks; a discovery runs lstopo. Callers at the same moment
  // wait for one discovery, and its answer stands while the host looks the same.
  static std::mutex mu;
  static std::string key;
  static std::set<uint32_t> nodes;
  static std::chrono::steady_clock::time_point at;
  std::lock_guard lock(mu);
  const std::string now = Fingerprint(o);
  // An empty key means that there is no stored answer. The steady clock keeps the age right when
  // the wall clock is set, and at exactly 60 seconds a new discovery runs.
  if (!key.empty() && now == key && std::chrono::steady_clock::now() - at < kCXLNodesMaxAge) return nodes;
  // Cleared before the attempt, so after a failure the next caller tries again instead of getting
  // an outdated set.
  key.clear();
  auto m = ParseTopology(o);
  if (!m) return Fail(m.error());
  std::set<uint32_t> out;
  // No CXL memory gives an empty set, which is stored like any other answer. Devices without a
  // known node add nothing.
  if (m->CXLMems) {
    for (const auto& c : *m->CXLMems) {
      if (c.NUMANodeID) out.insert(*c.NUMANodeID);
    }
  }
  // Read again after the discovery: a change while it ran is not taken for the state it saw.
  if (Fingerprint(o) == now) {
    // If the host changed meanwhile, the key stays empty from the clearing above: this caller
    // still gets the set just found, and the next one runs a new discovery.
    key = now;
    nodes = out;
    at = std::chrono::steady_clock::now();
  }
  return out;
}

}  // namespace cord::topology
