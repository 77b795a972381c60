/*
 * Obtains the hardware tree by running lstopo and turns its XML into HwlocObject values.
 * GetHwlocTopology first tries to make the DMI tables readable, then runs the tool with a timeout
 * and passes its standard output to DecodeHwlocXML, which recurses through the nested objects.
 * Decoding is strict: one bad attribute fails the document, and the error carries the attribute's
 * name. The one state kept between calls is the mutex-guarded set of modprobe commands already
 * tried.
 */
#include "cordhost/topology/hwloc.h"

#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "lib/log/log.h"
#include "lib/proc/proc.h"
#include "cordhost/topology/text.h"

namespace cord::topology {

namespace {

// lstopo nests a dozen levels; anything far deeper is not its output.
constexpr int kMaxDepth = 256;

// Reads one numeric attribute into an optional. An absent attribute leaves it unset, while a
// present but empty one sets it to zero, so callers can tell the two apart. The width of T bounds
// unsigned values: os_index="4294967296" fails for uint32_t, where local_memory with the same text
// fits uint64_t.
template <class T>
Result<void> Attr(const pugi::xml_node& n, const char* name, std::optional<T>& out) {
  pugi::xml_attribute a = n.attribute(name);
  if (!a) return {};
  std::string_view s = a.value();
  // Numbers may carry blanks around them; an empty value is zero.
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.empty()) {
    out = T{};
    return {};
  }
  Result<T> v;
  // double has to be tested first, because is_signed_v is true for it as well and would send it to
  // ParseInt.
  if constexpr (std::is_same_v<T, double>) {
    v = ParseDouble(s);
  } else if constexpr (std::is_signed_v<T>) {
    v = ParseInt(s);
  } else {
    auto u = ParseUint(s, sizeof(T) * 8);
    if (u) v = static_cast<T>(*u);
    else v = std::unexpected(u.error());
  }
  if (!v) return Wrapf(v.error(), fmt::format("attribute {}", name));
  out = *v;
  return {};
}

void Infos(const pugi::xml_node& n, std::vector<HwlocInfo>& out) {
  for (pugi::xml_node i : n.children("info")) {
    out.push_back({i.attribute("name").value(), i.attribute("value").value()});
  }
}

Result<HwlocObject> DecodeObject(const pugi::xml_node& n, int depth) {
  // The root has depth 0, so an object at depth 256 still decodes and one at 257 fails. The limit
  // keeps malformed input from exhausting the stack through recursion.
  if (depth > kMaxDepth) return Fail(fmt::format("objects nested deeper than {} levels", kMaxDepth));
  HwlocObject o;
  o.Type = n.attribute("type").value();
  o.Name = n.attribute("name").value();
  o.SubType = n.attribute("subtype").value();
  o.PCIBusID = n.attribute("pci_busid").value();
  o.PCIType = n.attribute("pci_type").value();
  // All five attributes are read before the first result is checked; with several bad ones, the
  // earliest in this list is reported.
  for (auto r : {Attr(n, "os_index", o.OSIndex), Attr(n, "local_memory", o.LocalMemory),
                 Attr(n, "pci_link_speed", o.PCILinkSpeed), Attr(n, "pci_link_width", o.PCILinkWidth),
                 Attr(n, "osdev_type", o.OSDevType)}) {
    if (!r) return Fail(r.error());
  }
  Infos(n, o.Infos);
  for (pugi::xml_node c : n.children("object")) {
    auto child = DecodeObject(c, depth + 1);
    if (!child) return child;
    o.Children.push_back(std::move(*child));
  }
  return o;
}

std::string ExitText(const proc::Output& out) {
  // A timeout is named ahead of a signal, and a signal ahead of the exit code, so the text gives
  // the cause and not its consequence. Only the first line of standard error is added: status 1
  // with "no access\nusage" gives "exit status 1: no access".
  std::string s = out.timed_out         ? std::string("timed out")
                  : out.term_signal != 0 ? fmt::format("signal {}", out.term_signal)
                                         : fmt::format("exit status {}", out.exit_code);
  std::string_view err = out.err;
  if (auto nl = err.find('\n'); nl != std::string_view::npos) err = err.substr(0, nl);
  if (!err.empty()) s += fmt::format(": {}", err);
  return s;
}

// dmi-sysfs only lets lstopo read the DMI tables, and many kernels lack it: a failure is a
// warning, and loading a module is settled for the agent's run once it was tried. Where its
// tables are there already (built in, or loaded by cordhost.service before the agent, which has
// no right to load modules) nothing is run: modprobe would fail on the hidden module tree.
void LoadDMISysfs(const Options& o) {
  static std::mutex mu;
  static std::set<std::string> tried;
  std::lock_guard lock(mu);
  if (std::error_code ec; std::filesystem::exists(o.sys_root + "/firmware/dmi/entries", ec)) return;
  // The command is recorded before it runs, so a failed load is not repeated either. The lock is
  // held through the run, which makes a second caller wait until the module has been tried before
  // it starts lstopo.
  if (!tried.insert(o.modprobe).second) return;
  auto r = proc::Run({o.modprobe, "dmi-sysfs"});
  if (!r) {
    log::Printf("Failed to load dmi-sysfs, DMI details are left out: {}", r.error().Short());
  } else if (!r->Success()) {
    log::Printf("Failed to load dmi-sysfs, DMI details are left out: {}", ExitText(*r));
  }
}

}  // namespace

Result<std::string> ToolsDir(const Options& o) {
  if (!o.tools_dir.empty()) return o.tools_dir;
  return proc::SelfDir();
}

Result<HwlocTopology> DecodeHwlocXML(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result pr = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!pr) return Fail(Error::System(fmt::format("XML syntax error at offset {}: {}", pr.offset, pr.description())));
  pugi::xml_node top = doc.document_element();
  if (!top) return Fail(Error::System("no XML element"));
  if (std::string_view(top.name()) != "topology") {
    return Fail(Error::System(fmt::format("expected element <topology> but have <{}>", top.name())));
  }
  HwlocTopology t;
  Infos(top, t.Infos);
  // Only the first object under <topology> becomes the root. A document without one still decodes,
  // with Root unset, so the caller has to check.
  if (pugi::xml_node root = top.child("object")) {
    auto o = DecodeObject(root, 0);
    if (!o) return Fail(o.error());
    t.Root = std::move(*o);
  }
  return t;
}

Result<HwlocTopology> GetHwlocTopology(const Options& o) {
  LoadDMISysfs(o);
  auto dir = ToolsDir(o);
  if (!dir) return Wrapf(dir.error(), "Failed to locate lstopo");
  std::string lstopo = *dir + "/lstopo";
  proc::Options po;
  po.timeout = o.lstopo_timeout;
  auto out = proc::Run({lstopo, "--of", "xml", "--no-caches", "--whole-io", "--allow", "all"}, po);
  if (!out) return Wrapf(out.error(), fmt::format("Failed to run {}", lstopo));
  if (!out->Success()) return Fail(fmt::format("Failed to run {}: {}", lstopo, ExitText(*out)));
  auto topo = DecodeHwlocXML(out->out);
  if (!topo) return Wrapf(topo.error(), "Failed to decode lstopo output");
  // ParseTopology and TopologyParser dereference Root without a test of their own and rely on this
  // check.
  if (!topo->Root || topo->Root->Type != "Machine") return Fail("No Machine object in topology");
  return topo;
}

// With duplicate names the first wins here, whereas ApplyInfos in topology.cpp lets the last one
// win. The pointer refers into obj and is valid only while obj and its Infos stay unchanged.
const std::string* FirstInfo(const HwlocObject& obj, std::string_view name) {
  for (const auto& i : obj.Infos) {
    if (i.name == name) return &i.value;
  }
  return nullptr;
}

// Unset members are left out, and infos and children appear as counts, so a large subtree still
// gives one short line such as {type=Package infos=4 children=2}.
std::string Render(const HwlocObject& obj) {
  std::string s = fmt::format("{{type={}", obj.Type);
  if (!obj.Name.empty()) s += fmt::format(" name={}", obj.Name);
  if (!obj.SubType.empty()) s += fmt::format(" subtype={}", obj.SubType);
  if (obj.OSIndex) s += fmt::format(" os_index={}", *obj.OSIndex);
  if (!obj.PCIBusID.empty()) s += fmt::format(" pci_busid={}", obj.PCIBusID);
  if (!obj.PCIType.empty()) s += fmt::format(" pci_type={}", obj.PCIType);
  if (obj.OSDevType) s += fmt::format(" osdev_type={}", *obj.OSDevType);
  if (obj.LocalMemory) s += fmt::format(" local_memory={}", *obj.LocalMemory);
  return s + fmt::format(" infos={} children={}}}", obj.Infos.size(), obj.Children.size());
}

}  // namespace cord::topology
