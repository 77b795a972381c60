/*
 * Fetches the machine record from the agent and gives it out as a text tree, JSON or XML, on
 * standard output or into a file. ShowTopology makes the request, FormatTopology picks the form,
 * and the finished text goes to print or WriteOutputFile, so a formatting error leaves no output
 * behind. For the tree, TopologyTree lists the items depth first with their levels, and RenderTree
 * draws the lines from that order alone. JSON and XML both start from the encoded record, and the
 * property texts of the tree read it too.
 */
#include "cordctl/cmd/show-topo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "lib/json/json.h"

namespace cord::ctl {

namespace {

constexpr double kGiB = 1073741824.0;

std::string GiB(uint64_t bytes) {
  char buf[64];
  // Rounds to whole GiB: 34359738368 bytes give "32", and 1610612736 bytes (1.5 GiB) give "2".
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(bytes) / kGiB);
  return buf;
}

// A member's own name: its JSON key with the first letter in upper case.
std::string MemberName(const std::string& key) {
  std::string n = key;
  if (!n.empty()) n[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(n[0])));
  return n;
}

// Property text: the size part, then in verbose mode the listed members in record order.
std::string Props(const json::Value& rec, std::string sizePart, bool verbose) {
  std::string out = std::move(sizePart);
  if (!verbose) return out;
  for (auto it = rec.begin(); it != rec.end(); ++it) {
    const std::string& key = it.key();
    if (key == "OSIndex" || it->is_null()) continue;
    // Strings, PCILinkSpeed and rank are the members that get listed. Other numbers, lists and
    // nested records fall through without a trace, so size does not appear a second time after the
    // size part.
    if (it->is_string()) {
      out += " " + MemberName(key) + "=" + it->get<std::string>();
    } else if (key == "PCILinkSpeed" && it->is_number()) {
      out += " PCILinkSpeed=" + ShortestG(it->get<double>()) + "GB/s";
    } else if (key == "rank" && it->is_number()) {
      out += " Rank=" + std::to_string(it->get<uint64_t>());
    }
  }
  return out;
}

std::string DimmText(const api::DIMM& d, bool verbose) {
  // Needs d.size to be set; TopologyTree checks it before each call.
  return fmt::format("DRAM {} ({})", d.OSIndex, Props(json::EncodeRecord(d), GiB(*d.size) + " GiB", verbose));
}

std::string CXLText(const api::CXLMem& c, bool verbose) {
  std::string props = Props(json::EncodeRecord(c), c.size ? GiB(*c.size) + " GiB" : "", verbose);
  if (c.PCIBusID) return fmt::format("CXLMem {} ({})", *c.PCIBusID, props);
  return fmt::format("CXLMem ({})", props);
}

std::string NodeText(const api::NUMANode& n, const std::vector<api::CXLMem>& cxl, bool verbose) {
  std::string t = GiB(n.localMemory) + " GiB";
  for (const auto& c : cxl) {
    // Each device bound to this node is named after the node's local memory, by its bus ID where
    // it has one. Its size is not added to the node's figure.
    if (c.NUMANodeID && *c.NUMANodeID == n.OSIndex) t += c.PCIBusID ? ", CXLMem " + *c.PCIBusID : ", CXLMem";
  }
  if (verbose && n.CPUs && !n.CPUs->empty()) {
    t += " CPUs:";
    for (uint32_t cpu : *n.CPUs) t += " " + std::to_string(cpu);
  }
  return fmt::format("NUMANode {} ({})", n.OSIndex, t);
}

// Indented JSON with an empty prefix: one line per member or element, empty containers kept.
std::string Indent(const std::string& compact, const std::string& unit) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  // Indents by the depth at the time of the call, so depth has to change before newline() both
  // when a container opens and when it closes.
  auto newline = [&] {
    out += '\n';
    for (int i = 0; i < depth; i++) out += unit;
  };
  for (size_t i = 0; i < compact.size(); i++) {
    char c = compact[i];
    if (in_string) {
      out += c;
      // The character after a backslash is copied unseen, so an escaped quote does not end the
      // string. This relies on valid JSON, where a backslash is never the last character.
      if (c == '\\') {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // Copies both brackets of an empty container at once, leaving depth alone: "[]" stays "[]"
        // and is not split over two lines.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          depth++;
          newline();
        }
        break;
      case '}':
      case ']':
        depth--;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default: out += c;
    }
  }
  return out;
}

// Characters that XML 1.0 does not allow become U+FFFD, as the standard encoders do.
std::string XmlSafe(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    // Tab, line feed and carriage return are the control characters below 0x20 that XML 1.0
    // allows.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += "\xEF\xBF\xBD";
    } else if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
               (static_cast<unsigned char>(s[i + 2]) == 0xBE || static_cast<unsigned char>(s[i + 2]) == 0xBF)) {
      out += "\xEF\xBF\xBD";
      // EF BF BE and EF BF BF encode U+FFFE and U+FFFF. The two remaining bytes are skipped so
      // that one character gives one replacement.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Declared ahead because XmlRecord and XmlValue call each other for nested records.
Result<void> XmlValue(pugi::xml_node parent, const std::string& name, const json::Value& v);

// The members of a record as child elements, in record order.
Result<void> XmlRecord(pugi::xml_node node, const json::Value& rec) {
  for (auto it = rec.begin(); it != rec.end(); ++it) {
    if (it->is_object()) {
      // A map of free keys (a device's user-defined values) has no element form.
      return Fail(Error::System("the member userDefined of a CXL memory device has no XML form"));
    }
    std::string name = MemberName(it.key());
    // A list has no element of its own: each entry becomes a sibling element under the member's
    // name, and an empty list leaves nothing.
    if (it->is_array()) {
      for (const auto& e : *it) {
        if (auto r = XmlValue(node, name, e); !r) return r;
      }
    } else if (auto r = XmlValue(node, name, *it); !r) {
      return r;
    }
  }
  return {};
}

Result<void> XmlValue(pugi::xml_node parent, const std::string& name, const json::Value& v) {
  // A null member is left out, unlike an empty string, which still gets its element.
  if (v.is_null()) return {};
  pugi::xml_node node = parent.append_child(name.c_str());
  std::string text;
  if (v.is_object()) return XmlRecord(node, v);
  if (v.is_string()) {
    text = XmlSafe(v.get<std::string>());
  } else if (v.is_boolean()) {
    text = v.get<bool>() ? "true" : "false";
  } else if (v.is_number_float()) {
    text = ShortestG(v.get<double>());
  } else if (v.is_number_unsigned()) {
    // Reading unsigned numbers as uint64_t keeps values above the int64_t maximum from turning
    // negative.
    text = std::to_string(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    text = std::to_string(v.get<int64_t>());
  } else {
    return Fail(Error::System("xml: unsupported type"));
  }
  if (!text.empty()) node.append_child(pugi::node_pcdata).set_value(text.c_str());
  return {};
}

}  // namespace

std::string ShortestG(double d) {
  char sci[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double. The
  // exponent of this form then decides which form is returned: 1032742.09 gives "1.03274209e+06"
  // with exponent 6 and stays, while 999999 gives "9.99999e+05" with exponent 5 and is written
  // again as "999999".
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  auto e = s.find('e');
  if (e == std::string::npos) return s;  // inf or nan
  int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) return s;
  char fixed[64];
  r = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
  return std::string(fixed, r.ptr);
}

std::vector<TreeItem> TopologyTree(const api::Machine& m, bool verbose) {
  // Absent lists are read as empty ones. The empty vectors are static so that the references below
  // bind to objects that outlive them, with no list copied.
  static const std::vector<api::CPUPackage> kNoPackages;
  static const std::vector<api::NUMANode> kNoNodes;
  static const std::vector<api::DIMM> kNoDimms;
  static const std::vector<api::CXLMem> kNoCXL;
  const auto& packages = m.CPUPackages ? *m.CPUPackages : kNoPackages;
  const auto& nodes = m.NUMANodes ? *m.NUMANodes : kNoNodes;
  const auto& dimms = m.DIMMs ? *m.DIMMs : kNoDimms;
  const auto& cxl = m.CXLMems ? *m.CXLMems : kNoCXL;

  uint64_t total = 0;
  // The machine's total adds up DIMMs and CXL devices, a missing size counting as 0; the nodes'
  // localMemory is not part of it.
  for (const auto& d : dimms) total += d.size.value_or(0);
  for (const auto& c : cxl) total += c.size.value_or(0);
  std::vector<TreeItem> items;
  items.push_back({fmt::format("Machine ({})", Props(json::EncodeRecord(m), GiB(total) + " GiB total", verbose)), 0});

  for (const auto& p : packages) {
    std::string text = fmt::format("CPU Package {}", p.OSIndex);
    if (verbose) {
      // Without any listed member there is nothing to put in the parentheses.
      std::string props = Props(json::EncodeRecord(p), "", true);
      // With an empty size part the text from Props begins with the blank that separates members;
      // substr(1) drops it.
      if (!props.empty()) text += " (" + props.substr(1) + ")";
    }
    items.push_back({std::move(text), 1});
    // RenderTree takes an item's parent from the order, so the children of a package must directly
    // follow it: nodes, then DIMMs, then CXL devices.
    for (const auto& n : nodes) {
      if (n.CPUPackageID && *n.CPUPackageID == p.OSIndex) items.push_back({NodeText(n, cxl, verbose), 2});
    }
    for (const auto& d : dimms) {
      // A DIMM without a size is left out, here and in the list of unassigned ones below.
      if (d.size && d.CPUPackageID && *d.CPUPackageID == p.OSIndex) items.push_back({DimmText(d, verbose), 2});
    }
    for (const auto& c : cxl) {
      if (c.CPUPackageID && *c.CPUPackageID == p.OSIndex) items.push_back({CXLText(c, verbose), 2});
    }
  }
  // Memory that names no package hangs directly under the machine, after all packages.
  for (const auto& d : dimms) {
    if (d.size && !d.CPUPackageID) items.push_back({DimmText(d, verbose), 1});
  }
  for (const auto& c : cxl) {
    if (!c.CPUPackageID) items.push_back({CXLText(c, verbose), 1});
  }
  return items;
}

std::string RenderTree(const std::vector<TreeItem>& items) {
  // Whether a later item of level comes before any item of a lower level.
  auto later = [&](size_t i, int level) {
    for (size_t j = i + 1; j < items.size(); j++) {
      if (items[j].level < level) return false;
      if (items[j].level == level) return true;
    }
    return false;
  };
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    const TreeItem& it = items[i];
    if (i > 0) out += '\n';
    // Draws one column per ancestor level: a bar where that level still has an item to come,
    // blanks where it is finished. For levels 0 1 2 3 2 1, the item at level 3 gets blanks for
    // level 0 and bars for levels 1 and 2.
    for (int l = 0; l < it.level; l++) out += later(i, l) ? "│  " : "   ";
    // An item is the first child when the one before it lies on a lower level; after a deeper or
    // equal level it continues a list already begun.
    bool first = i == 0 || items[i - 1].level < it.level;
    bool sibling = later(i, it.level);
    const char* connector;
    if (first && !sibling) {
      // A lone top item gets a plain line, as nothing joins it from above; an only child closes
      // its branch at once.
      connector = i == 0 ? "──" : "╰─";
    } else if (i == 0) {
      connector = "╭─";
    } else if (first) {
      connector = "├─";
    } else if (!sibling || i + 1 == items.size()) {
      connector = "╰─";
    } else {
      connector = "├─";
    }
    out += connector;
    out += ' ';
    out += it.text;
  }
  return out;
}

Result<std::string> FormatJSON(const api::Machine& m) {
  auto compact = json::Encode(json::EncodeRecord(m));
  if (!compact) return Fail(compact.error().Wrap("Failed to marshal to json format"));
  return Indent(*compact, " ");
}

Result<std::string> FormatXML(const api::Machine& m) {
  pugi::xml_document doc;
  if (auto r = XmlRecord(doc.append_child("Machine"), json::EncodeRecord(m)); !r) {
    return Fail(r.error().Wrap("Failed to marshal to xml format"));
  }
  std::ostringstream os;
  // The declaration is switched off because it is put in front by hand below. Empty elements are
  // written as a pair of tags, not as a single self-closing one.
  doc.save(os, "   ", pugi::format_indent | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
           pugi::encoding_utf8);
  std::string body = os.str();
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body;
}

Result<std::string> FormatTopology(const api::Machine& m, const TopologySettings& s) {
  // The verbose setting matters for the text tree alone; XML and JSON carry the whole record
  // either way.
  if (s.format == "xml") return FormatXML(m);
  if (s.format == "json") return FormatJSON(m);
  if (s.format == "txt") return RenderTree(TopologyTree(m, s.verbose));
  return Fail("Incorrect output format");
}

Result<void> WriteOutputFile(const std::string& path, const std::string& data) {
  auto failed = [&](int err) { return Fail(Error::Errno(err, "write " + path).Wrap("Failed to write to " + path)); };
  // Has to be asked before open, which creates the file. A failure later removes only a file that
  // was not there before; an existing one stays, though O_TRUNC has already emptied it.
  bool existed = ::access(path.c_str(), F_OK) == 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // errno is saved first, since building the message may change it.
    int err = errno;
    return Fail(Error::Errno(err, "open " + path).Wrap("Failed to write to " + path));
  }
  // write may take only part of the data, so the loop goes on from off. An interrupted call is
  // repeated, and a return of 0 counts as EIO so that the loop cannot run forever.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      if (!existed) ::unlink(path.c_str());
      return failed(err);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides about success
  // too.
  if (::close(fd) != 0) {
    int err = errno;
    if (!existed) ::unlink(path.c_str());
    return failed(err);
  }
  return {};
}

Result<void> ShowTopology(client::ClientWithResponses& client, const TopologySettings& s,
                          const std::function<Result<void>(const std::string&)>& print) {
  auto answer = client.GetTopologyWithResponse(client::Context::Background());
  if (answer.error) return Fail(*answer.error);
  if (!answer.response || !answer.response->JSON200) return Fail("Empty topology response");
  auto text = FormatTopology(*answer.response->JSON200, s);
  if (!text) return Fail(text.error());
  // The format doubles as the extension: output "topo" with format "json" writes "topo.json". The
  // file gets the text without the final line feed that print adds.
  if (!s.output.empty()) return WriteOutputFile(s.output + "." + s.format, *text);
  return print(*text + "\n");
}

}  // namespace cord::ctl
