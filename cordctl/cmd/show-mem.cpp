/*
 * Fetches the agent's metrics once and prints two memory families from them as boxed tables in
 * KiB. ShowMeminfo parses the response body, FamilyTable turns the samples of one family into
 * rows, and RenderTable measures all rows before it draws a line. Text and log lines leave only
 * through the functions passed in. The tables go out one by one, so the first may already be
 * printed when the second family turns out to be missing.
 */
#include "cordctl/cmd/show-mem.h"

#include <cmath>
#include <cstdio>

namespace cord::ctl {

namespace {

// Width in characters, counting each UTF-8 sequence once.
size_t Width(const std::string& s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "ä" (two bytes) counts as
  // 1.
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes from 0x80 on can be.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> head;
  for (const auto& h : header) head.push_back(Upper(h));
  std::vector<size_t> widths(head.size());
  for (size_t i = 0; i < head.size(); i++) widths[i] = Width(head[i]);
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size() && i < widths.size(); i++) widths[i] = std::max(widths[i], Width(r[i]));
  }
  std::string rule = "+";
  for (size_t w : widths) rule += std::string(w + 2, '-') + "+";
  rule += "\n";
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s = "|";
    for (size_t i = 0; i < widths.size(); i++) {
      std::string cell = i < cells.size() ? cells[i] : "";
      // The subtraction cannot wrap below zero, since widths holds the maximum over the header and
      // these same cells. Missing cells become blanks, and cells beyond the header are dropped.
      s += " " + cell + std::string(widths[i] - Width(cell), ' ') + " |";
    }
    return s + "\n";
  };
  std::string out = rule + line(head) + rule;
  for (const auto& r : rows) out += line(r);
  return out + rule;
}

std::string FamilyTable(const metrics::ParsedFamily& family, const std::string& labelHeader) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& s : family.samples) {
    // Only gauge samples carry a gauge value; any other kind counts as 0.
    double v = family.type == "gauge" ? s.value / 1024 : 0;
    char kb[64];
    // printf would write "nan" and "inf"; these branches keep the spelling of the metrics text
    // format.
    if (std::isnan(v)) {
      std::snprintf(kb, sizeof kb, "NaN");
    } else if (std::isinf(v)) {
      std::snprintf(kb, sizeof kb, "%s", v > 0 ? "+Inf" : "-Inf");
    } else {
      std::snprintf(kb, sizeof kb, "%.2f", v);
    }
    // A sample without labels has nothing to show in the first column.
    rows.push_back({s.labels.empty() ? "" : s.labels.front().second, kb});
  }
  return RenderTable({labelHeader, "Consumption (KB)"}, rows);
}

Result<void> ShowMeminfo(client::ClientWithResponses& client,
                         const std::function<Result<void>(const std::string&)>& print,
                         const std::function<void(const std::string&)>& log) {
  auto answer = client.GetSystemMetricsWithResponse(client::Context::Background());
  auto logResponse = [&] { log("Response: " + (answer.response ? answer.response->String() : "<nil>")); };
  if (answer.error) {
    logResponse();
    return Fail(*answer.error);
  }
  auto families = metrics::ParseText(answer.response->Body);
  for (auto [name, header] : {std::pair{"memory_usage_bytes", "NUMA ID"}, {"memory_usage_total_bytes", "Memory Type"}}) {
    if (!families) {
      logResponse();
      return Fail(families.error());
    }
    const metrics::ParsedFamily* f = metrics::Find(*families, name);
    if (f == nullptr) {
      logResponse();
      return Fail(std::string("No metric family ") + name);
    }
    if (auto r = print(FamilyTable(*f, header)); !r) return r;
  }
  return {};
}

}  // namespace cord::ctl
