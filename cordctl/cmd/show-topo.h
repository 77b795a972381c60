// show-topology: the machine record as a text tree, JSON or XML.
#pragma once

#include <string>
#include <vector>

#include "lib/agentapi/records.h"
#include "lib/error/error.h"
#include "cordhost-client/responses.h"

namespace cord::ctl {

struct TopologySettings {
  bool verbose = false;
  std::string format = "txt";
  std::string output;  // file name without the extension; empty: standard output
};

struct TreeItem {
  std::string text;
  int level = 0;
};

// The items of the text tree in order.
std::vector<TreeItem> TopologyTree(const api::Machine& m, bool verbose);
// One line per item with its prefixes and connector; no line feed after the last.
std::string RenderTree(const std::vector<TreeItem>& items);

Result<std::string> FormatJSON(const api::Machine& m);
Result<std::string> FormatXML(const api::Machine& m);
// By the exact format text: "txt", "json" or "xml".
Result<std::string> FormatTopology(const api::Machine& m, const TopologySettings& s);

// Shortest 'g' form: exponent form below 1e-4 and from 1e6 on ("1.03274209e+06").
std::string ShortestG(double d);

// Writes data to path (mode 0644 when created), leaving no half-written new file behind.
Result<void> WriteOutputFile(const std::string& path, const std::string& data);

// The command.
Result<void> ShowTopology(client::ClientWithResponses& client, const TopologySettings& s,
                          const std::function<Result<void>(const std::string&)>& print);

}  // namespace cord::ctl
