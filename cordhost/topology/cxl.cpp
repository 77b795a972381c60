/*
 * Ties each CXL memory record of a machine to the NUMA node or DAX device that carries its memory,
 * and adds health and operator attributes. The operator's map first becomes CXLDevice infos in the
 * hwloc tree, which linkSPMToCXLMem reads back, so AnnotateCXL has to run before it. A set mode
 * marks a record as linked, and the fallback rules there and in autoDeduce pass over such records.
 * Health is cut out of the cxl tool's output as raw text by a scanner that relies on the text
 * having been validated first. Trouble with the tool or the attributes file costs only those
 * extras, while the map decoder returns its errors to the caller.
 */
#include "cordhost/topology/cxl.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/log/log.h"
#include "lib/proc/proc.h"
#include "cordhost/topology/text.h"
#include "lib/fs/fs.h"

namespace cord::topology {

namespace {

// Turns the parser's exception into an Error, so callers handle bad JSON like a failed read. Text
// after the first value is an error too.
Result<json::Value> ParseStrict(std::string_view text) {
  try {
    return json::Value::parse(text);
  } catch (const std::exception& e) {
    return Fail(Error::System(e.what()));
  }
}

const char* TypeName(const json::Value& v) {
  return v.is_string() ? "string" : v.is_boolean() ? "bool" : v.is_number() ? "number"
       : v.is_array()  ? "array"  : v.is_object()  ? "object" : "null";
}

// The std::unexpected it returns converts to a Result of any type, so each decoder can return it
// directly. A numeric memdev reads "cannot decode a JSON number as memdev name".
std::unexpected<Error> Mismatch(const json::Value& v, std::string_view what) {
  return Fail(Error::System(fmt::format("cannot decode a JSON {} as {}", TypeName(v), what)));
}

// A minimal scanner over text that nlohmann has already accepted; it finds where values start
// and end so that a value can be kept as the exact text the tool printed.
struct Scanner {
  // The scanner owns nothing: the views it hands out point into this text and are valid only as
  // long as the caller's buffer.
  std::string_view s;
  // Offset of the next unread character. DecodeCXLList also reads it to cut out the span of an
  // element.
  size_t p = 0;

  void Ws() {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) p++;
  }
  // Skips white space but does not consume the character. A zero byte means the end of the text.
  char Peek() {
    Ws();
    return p < s.size() ? s[p] : '\0';
  }
  // Skips one value and returns its text.
  std::string_view Value() {
    // Consumes tokens until the nesting depth is back at 0, so a scalar ends after one pass. For {
    // "a" : [1, 2] } the depth goes 1, 2, 1, 0 and the inner spaces stay in the result. The scan
    // needs valid JSON with p in front of a value, as it looks for closing quotes and brackets
    // without checking for the end.
    Ws();
    size_t start = p;
    int depth = 0;
    do {
      char c = s[p];
      if (c == '"') {
        // Strings are skipped whole, so the brackets in "a,b]}" do not change the depth. The
        // character after a backslash is stepped over, so an escaped quote does not end the
        // string.
        for (p++; s[p] != '"'; p++) {
          if (s[p] == '\\') p++;
        }
        p++;
      } else if (c == '[' || c == '{') {
        depth++;
        p++;
      } else if (c == ']' || c == '}') {
        depth--;
        p++;
      } else if (c == ',' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        p++;
      } else {
        while (p < s.size() && std::strchr(",]}: \t\r\n", s[p]) == nullptr) p++;
      }
    } while (depth > 0);
    return s.substr(start, p - start);
  }
  // Calls f(key, value text) for each member of the object at p.
  template <class F>
  Result<void> Members(F f) {
    // Needs p in front of an object and leaves it behind the closing brace. Keys are decoded,
    // escapes included, while values are passed as raw text. Repeated keys all reach f in order,
    // and the first error from f stops the walk.
    Ws();
    p++;  // {
    while (Peek() != '}') {
      // The comma in front of every member but the first.
      if (s[p] == ',') p++;
      std::string key = json::Value::parse(Value()).get<std::string>();
      Ws();
      p++;  // :
      if (auto r = f(key, Value()); !r) return r;
      Ws();
    }
    p++;
    return {};
  }
  // Unlike in Members, f gets no text: it has to consume exactly one element through the scanner
  // itself, or the loop would not move on.
  template <class F>
  Result<void> Elements(F f) {
    Ws();
    p++;  // [
    while (Peek() != ']') {
      if (s[p] == ',') p++;
      Ws();
      if (auto r = f(); !r) return r;
      Ws();
    }
    p++;
    return {};
  }
};

bool FoldEq(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // std::tolower is undefined for negative values, which a plain char above 127 can be, hence
    // the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// One memdev object: its name and its health text.
Result<void> MemdevMembers(Scanner& sc, std::optional<std::string>& memdev, std::optional<std::string>& health,
                           std::string_view* anon) {
  // A null name is accepted and leaves memdev as it was, while any other non-string is an error.
  // Callers that pass no anon pointer ignore a nested "anon memdevs" list.
  return sc.Members([&](const std::string& key, std::string_view val) -> Result<void> {
    if (FoldEq(key, "memdev")) {
      auto v = json::Value::parse(val);
      if (v.is_string()) memdev = v.get<std::string>();
      else if (!v.is_null()) return Mismatch(v, "memdev name");
    } else if (FoldEq(key, "health")) {
      // Comparing raw text works because Value returns it without surrounding white space. A null
      // clears health set by an earlier duplicate key.
      if (val == "null") health.reset();
      else health = std::string(val);
    } else if (anon != nullptr && FoldEq(key, "anon memdevs")) {
      *anon = val;
    }
    return {};
  });
}

// With the CXL ports enumerated, the tool prints buses and puts each memdev inside the endpoint
// of its port, so the devices and their health sit below the top level. Element text only.
void NestedMemdevs(std::string_view v, std::vector<CXLObject>& out, int depth = 0) {
  Scanner sc{v};
  const char c = sc.Peek();
  // Scalars hold no devices, so the descent ends at them. The depth limit bounds the recursion on
  // deeply nested output.
  if (depth > 32 || (c != '{' && c != '[')) return;
  if (c == '[') {
    (void)sc.Elements([&]() -> Result<void> {
      NestedMemdevs(sc.Value(), out, depth + 1);
      return {};
    });
    return;
  }
  std::optional<std::string> memdev, health;
  // Kept aside until all members are read, since the memdev key may come after them.
  std::vector<std::string_view> inner;
  (void)sc.Members([&](const std::string& key, std::string_view val) -> Result<void> {
    // A memdev key whose value is not a string goes to the last branch and is searched like any
    // other member.
    if (FoldEq(key, "memdev") && !val.empty() && val.front() == '"') {
      memdev = json::Value::parse(val).get<std::string>();
    } else if (FoldEq(key, "health")) {
      if (val == "null") health.reset();
      else health = std::string(val);
    } else {
      inner.push_back(val);
    }
    return {};
  });
  // An object with a name is a device, so nothing below it is searched.
  if (memdev) {
    out.push_back({*memdev, health});
    return;
  }
  for (auto i : inner) NestedMemdevs(i, out, depth + 1);
}

}  // namespace

// A null document gives an empty list. One entry of the wrong type fails the whole map rather than
// being dropped.
Result<std::vector<CXLMap>> DecodeCXLMap(std::string_view text) {
  auto v = ParseStrict(text);
  if (!v) return Fail(v.error());
  std::vector<CXLMap> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return Mismatch(*v, "a list of CXL map entries");
  for (const auto& e : *v) {
    if (e.is_null()) {
      // The empty entry has neither a node nor a DAX name, so AnnotateCXL can never match it.
      out.push_back({});
      continue;
    }
    if (!e.is_object()) return Mismatch(e, "a CXL map entry");
    CXLMap m;
    if (const auto* b = json::Member(e, "PCIBusID"); b && !b->is_null()) {
      auto id = json::As<std::string>(*b);
      if (!id) return Mismatch(*b, "PCIBusID");
      m.PCIBusID = std::move(*id);
    }
    if (const auto* n = json::Member(e, "NUMANodeID"); n && !n->is_null()) {
      m.NUMANodeID = json::As<uint32_t>(*n);
      if (!m.NUMANodeID) return Mismatch(*n, "NUMANodeID");
    }
    if (const auto* d = json::Member(e, "DAXName"); d && !d->is_null()) {
      m.DAXName = json::As<std::string>(*d);
      if (!m.DAXName) return Mismatch(*d, "DAXName");
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<CXLMap>> loadCXLMap(const Options& o) {
  std::string path = o.etc_root + "/quanfeld/cxl_map.json";
  auto text = fs::ReadFile(path);
  if (!text) {
    // Only a missing file counts as "no map". Other failures, such as missing permission, are
    // returned with the path.
    if (text.error().Errnum() == ENOENT) return std::vector<CXLMap>{};
    return Wrapf(text.error(), fmt::format("Failed to read CXL map file {}", path));
  }
  auto m = DecodeCXLMap(*text);
  if (!m) return Wrapf(m.error(), fmt::format("Failed to decode CXL map file {}", path));
  return m;
}

const std::string* GetCXLAnnotation(const HwlocObject& obj) { return FirstInfo(obj, "CXLDevice"); }
const std::string* GetNUMADAXName(const HwlocObject& obj) { return FirstInfo(obj, "DAXDevice"); }

// An annotation already on the object wins over the map. That check comes before the loop, so
// several matching entries each add an info.
void AnnotateCXL(HwlocObject& obj, const std::vector<CXLMap>& entries) {
  if (obj.Type == "NUMANode" && GetCXLAnnotation(obj) == nullptr) {
    const std::string* dax = GetNUMADAXName(obj);
    // A copy, so the name stays valid while the loop grows obj.Infos.
    std::optional<std::string> daxName = dax ? std::optional(*dax) : std::nullopt;
    for (const auto& e : entries) {
      // Both sides have to be set: two empty optionals compare equal, and without the guards an
      // entry without a DAX name would match a node without one.
      if ((e.NUMANodeID && obj.OSIndex && *e.NUMANodeID == *obj.OSIndex) || (e.DAXName && e.DAXName == daxName)) {
        obj.Infos.push_back({"CXLDevice", e.PCIBusID});
      }
    }
  } else if (obj.Type == "OSDev" && obj.SubType == "SPM" && GetCXLAnnotation(obj) == nullptr) {
    for (const auto& e : entries) {
      if (e.DAXName && *e.DAXName == obj.Name) obj.Infos.push_back({"CXLDevice", e.PCIBusID});
    }
  }
  for (auto& c : obj.Children) AnnotateCXL(c, entries);
}

Result<std::vector<CXLObject>> DecodeCXLList(std::string_view text) {
  // Checked before any scanning, because the scanner depends on well-formed text. Empty output
  // fails here as well.
  if (!json::Value::accept(text)) return Fail(Error::System("cxl list output is not JSON"));
  std::vector<CXLObject> out;
  Scanner sc{text};
  // In valid JSON the first character settles the type, so 'n' can only be null, which is skipped.
  auto element = [&]() -> Result<void> {
    char c = sc.Peek();
    if (c == 'n') {
      sc.Value();
      return {};
    }
    if (c != '{') return Mismatch(json::Value::parse(sc.Value()), "a cxl list element");
    // Remembered so that the same object can be walked a second time when it turns out to be a
    // bus.
    const size_t start = sc.p;
    std::optional<std::string> memdev, health;
    std::string_view anon;
    if (auto r = MemdevMembers(sc, memdev, health, &anon); !r) return r;
    if (memdev) {
      out.push_back({*memdev, health});
      return {};
    }
    if (anon.empty() || anon == "null") {
      // From start to sc.p is exactly this element. It has neither a name nor anonymous devices,
      // so devices are looked for below it.
      NestedMemdevs(text.substr(start, sc.p - start), out);
      return {};
    }
    Scanner as{anon};
    if (as.Peek() != '[') return Mismatch(json::Value::parse(anon), "anon memdevs");
    return as.Elements([&]() -> Result<void> {
      char ac = as.Peek();
      if (ac == 'n') {
        as.Value();
        return {};
      }
      if (ac != '{') return Mismatch(json::Value::parse(as.Value()), "an anon memdev");
      std::optional<std::string> m, h;
      if (auto r = MemdevMembers(as, m, h, nullptr); !r) return r;
      // An anonymous device is kept without a name, as an empty string, while a top-level element
      // without one is not a device itself.
      out.push_back({m.value_or(""), h});
      return {};
    });
  };
  // With one device the tool prints the element without the list around it.
  switch (sc.Peek()) {
    case '[':
      if (auto r = sc.Elements(element); !r) return Fail(r.error());
      break;
    case '{':
      if (auto r = element(); !r) return Fail(r.error());
      break;
    case 'n':
      break;
    default:
      return Mismatch(json::Value::parse(text), "a cxl list");
  }
  return out;
}

Result<std::vector<CXLObject>> GetCXLList(const Options& o) {
  auto dir = ToolsDir(o);
  if (!dir) return Fail(dir.error());
  proc::Options po;
  po.timeout = o.cxl_timeout;
  // 64 << 20 is 67108864, or 64 MiB.
  po.max_output = 64 << 20;
  auto out = proc::Run({*dir + "/cxl", "list", "-MHvv"}, po);
  if (!out) return Fail(out.error());
  // A run that fails or times out is rejected before decoding, so partial output is never read as
  // a list.
  if (!out->Success()) return Fail(fmt::format("cxl list failed (exit {}, signal {}, timed out {})", out->exit_code,
                                               out->term_signal, out->timed_out));
  return DecodeCXLList(out->out);
}

void getCXLHealth(api::Machine& m, const Options& o) {
  // Health only lands on CXL memory records; without any there is nothing to ask the tool.
  if (!m.CXLMems || m.CXLMems->empty()) return;
  auto list = GetCXLList(o);
  // The error is dropped on purpose of the signature: health stays unset and the caller sees no
  // failure.
  if (!list) return;
  for (auto& c : *m.CXLMems) {
    if (!c.name) continue;
    for (const auto& e : *list) {
      // There is no break, so the last matching entry with health wins. A later entry without
      // health does not clear it.
      if (e.Memdev == *c.name && e.Health) c.health = *e.Health;
    }
  }
}

// Three outcomes stay apart: no value for a missing file, an empty map for a null document, and an
// error for unreadable or malformed content.
Result<std::optional<std::map<std::string, json::Value>>> ReadUserDefinedJSONFileToMap(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text) {
    if (text.error().Errnum() == ENOENT) return std::nullopt;
    return Fail(text.error());
  }
  auto v = ParseStrict(*text);
  if (!v) return Fail(v.error());
  std::map<std::string, json::Value> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return Mismatch(*v, "a list of objects");
  for (auto& e : *v) {
    if (e.is_null()) continue;
    if (!e.is_object()) return Mismatch(e, "an object");
    auto it = e.find("PCIBusID");
    // Entries without a string id cannot be tied to a device and are skipped, while an element
    // that is not an object fails the file.
    if (it == e.end() || !it->is_string()) continue;
    std::string bus = it->get<std::string>();
    // The id is copied out first, as erasing the member destroys it. What remains is just the
    // operator's own attributes.
    e.erase(it);
    // A later entry for the same bus replaces the earlier one as a whole; the two are not merged.
    out[bus] = std::move(e);
  }
  return out;
}

void ParseUserDefined(api::Machine& m, const Options& o) {
  std::string path = o.etc_root + "/quanfeld/cxl_user_defined.json";
  auto entries = ReadUserDefinedJSONFileToMap(path);
  if (!entries) {
    log::Printf("Failed to parse {}: {}", path, entries.error().Short());
    return;
  }
  if (!*entries || !m.CXLMems) return;
  for (auto& c : *m.CXLMems) {
    if (!c.PCIBusID) continue;
    if (auto it = (*entries)->find(*c.PCIBusID); it != (*entries)->end()) c.userDefined = it->second;
  }
}

// An object of another type sets no mode, so the record still counts as unlinked. For a NUMA node
// DAXDevice is overwritten even when the node has no such info.
void copyFromSPM(api::CXLMem& c, const HwlocObject& spm) {
  if (spm.Type == "OSDev") {
    if (!spm.Name.empty()) c.DAXDevice = spm.Name;
    c.mode = "devdax";
    c.online = false;
  } else if (spm.Type == "NUMANode") {
    if (spm.OSIndex) c.NUMANodeID = *spm.OSIndex;
    const std::string* dax = GetNUMADAXName(spm);
    c.DAXDevice = dax ? std::optional(*dax) : std::nullopt;
    c.mode = "system-ram";
    // Presence decides, not size: a node that reports 0 bytes is online. autoDeduce tests for a
    // nonzero size instead.
    c.online = spm.LocalMemory.has_value();
  }
  for (const auto& i : spm.Infos) {
    if (i.name == "DAXParent") c.DAXParent = i.value;
    if (i.name == "LinuxDeviceID") c.linuxDeviceID = i.value;
  }
}

// Applies three rules from the strongest evidence down: the CXLDevice annotation, a single device
// with a single SPM object, and the only SPM object in the device's package.
void linkSPMToCXLMem(api::Machine& m, const std::vector<SPMEntry>& spm) {
  if (!m.CXLMems) return;
  auto& cxls = *m.CXLMems;
  for (auto& c : cxls) {
    if (!c.PCIBusID) continue;
    for (const auto& e : spm) {
      const std::string* dev = GetCXLAnnotation(*e.obj);
      if (dev == nullptr || *dev != *c.PCIBusID) continue;
      copyFromSPM(c, *e.obj);
      // A package the record already has is kept; the one of the SPM object only fills a gap.
      if (!c.CPUPackageID && e.package) c.CPUPackageID = e.package;
      break;
    }
  }
  // The pointers refer to the elements of spm, which does not change during the call.
  std::map<uint32_t, std::vector<const SPMEntry*>> byPackage;
  for (const auto& e : spm) {
    if (e.package) byPackage[*e.package].push_back(&e);
  }
  if (cxls.size() == 1 && !cxls[0].mode && spm.size() == 1) {
    copyFromSPM(cxls[0], *spm[0].obj);
    if (!cxls[0].CPUPackageID && spm[0].package) cxls[0].CPUPackageID = spm[0].package;
  }
  for (auto& c : cxls) {
    if (!c.CPUPackageID || c.mode) continue;
    auto it = byPackage.find(*c.CPUPackageID);
    // Entries are not used up, so two devices in one package both link to its only SPM object.
    if (it != byPackage.end() && it->second.size() == 1) copyFromSPM(c, *it->second[0]->obj);
  }
}

void autoDeduce(api::Machine& m) {
  // With one package the missing indexes can only mean that package. This runs first because the
  // grouping by package below depends on them.
  if (m.CPUPackages && m.CPUPackages->size() == 1) {
    auto zero = [](auto& list) {
      if (!list) return;
      for (auto& r : *list) {
        if (!r.CPUPackageID) r.CPUPackageID = 0;
      }
    };
    zero(m.NUMANodes);
    zero(m.DIMMs);
    zero(m.CXLMems);
  }
  if (!m.CXLMems) return;
  std::vector<const api::NUMANode*> cpuless;
  std::map<uint32_t, std::vector<const api::NUMANode*>> byPackage;
  if (m.NUMANodes) {
    for (const auto& n : *m.NUMANodes) {
      // A node with CPUs is ordinary memory. One whose CPU list is unset or empty is a candidate
      // for CXL memory.
      if (n.CPUs && !n.CPUs->empty()) continue;
      cpuless.push_back(&n);
      if (n.CPUPackageID) byPackage[*n.CPUPackageID].push_back(&n);
    }
  }
  auto link = [](api::CXLMem& c, const api::NUMANode& n) {
    c.NUMANodeID = n.OSIndex;
    c.mode = "system-ram";
    c.online = n.localMemory != 0;
  };
  auto& cxls = *m.CXLMems;
  // One unlinked device and one CPU-less node belong together even when neither knows its package.
  if (cxls.size() == 1 && !cxls[0].mode && cpuless.size() == 1) {
    link(cxls[0], *cpuless[0]);
    if (!cxls[0].CPUPackageID && cpuless[0]->CPUPackageID) cxls[0].CPUPackageID = cpuless[0]->CPUPackageID;
  }
  for (auto& c : cxls) {
    // Otherwise the device needs a package with exactly one CPU-less node. With two the choice
    // would be a guess, so the record stays unlinked.
    if (!c.CPUPackageID || c.mode) continue;
    auto it = byPackage.find(*c.CPUPackageID);
    if (it != byPackage.end() && it->second.size() == 1) link(c, *it->second[0]);
  }
}

}  // namespace cord::topology
