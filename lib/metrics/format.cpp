/*
 * Turns the snapshot taken by Registry::Gather into exposition text, one block of HELP, TYPE and
 * sample lines per family. FormatMetrics gathers, hands the families to Encode and logs whichever
 * step fails. Encode appends to the caller's string with the help of the escape functions and
 * FormatValue. Families and samples arrive sorted, so Encode keeps their order and sorts just the
 * label names.
 */
#include "lib/metrics/format.h"

#include <charconv>
#include <cmath>

#include "lib/log/log.h"

namespace cord::metrics {

namespace {

void EscapeHelp(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

void EscapeLabelValue(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = s.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so "e+06" is read from its 0 and "e-05" from its
  // minus.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

Result<void> Encode(std::string& out, const std::vector<Family>& families) {
  for (const auto& f : families) {
    if (!ValidMetricName(f.name)) return Fail("invalid metric name " + f.name);
    out += "# HELP ";
    out += f.name;
    out += ' ';
    EscapeHelp(out, f.help);
    out += "\n# TYPE ";
    out += f.name;
    out += " gauge\n";
    // Sample values stand in the declared order of the label names, so one index list picks both:
    // names {mode, cpu} give {1, 0}, which prints cpu first.
    const auto order = LabelOrder(f.label_names);
    for (const auto& s : f.samples) {
      if (s.labels.size() != f.label_names.size()) return Fail("sample of " + f.name + " has the wrong label count");
      out += f.name;
      if (!order.empty()) {
        out += '{';
        for (size_t k = 0; k < order.size(); k++) {
          if (k) out += ',';
          out += f.label_names[order[k]];
          out += "=\"";
          EscapeLabelValue(out, s.labels[order[k]]);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      out += FormatValue(s.value);
      out += '\n';
    }
  }
  return {};
}

Result<std::string> FormatMetrics(const Registry& r) {
  auto families = r.Gather();
  if (!families) {
    log::Line("Failed to gather metrics: " + families.error().Long());
    return Fail(families.error());
  }
  // Encode leaves what it has already appended when it fails, so it writes to a local string that
  // is dropped on error.
  std::string out;
  if (auto e = Encode(out, *families); !e) {
    log::Line("Failed to encode metrics: " + e.error().Long());
    return Fail(e.error());
  }
  return out;
}

}  // namespace cord::metrics
