// Metric registry: collectors declare gauge families and hand them over when gathered.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"

namespace cord::metrics {

struct Sample {
  std::vector<std::string> labels;  // values, in the family's label-name order
  double value = 0;
};

// A gathered family: a snapshot of every child with its latest value.
struct Family {
  std::string name;
  std::string help;
  std::vector<std::string> label_names;
  std::vector<Sample> samples;
};

// One metric name with fixed label names; a child per distinct list of label values, never removed.
class GaugeVec {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> label_names = {});
  GaugeVec(const GaugeVec&) = delete;
  GaugeVec& operator=(const GaugeVec&) = delete;

  // Creates the child on first use; concurrent sets are safe and the last one wins.
  // Fails when the number of values does not match the label names.
  Result<void> Set(const std::vector<std::string>& label_values, double v);
  void Set(double v) { (void)Set(std::vector<std::string>{}, v); }

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& label_names() const { return label_names_; }
  Family Snapshot() const;

 private:
  std::string name_, help_;
  std::vector<std::string> label_names_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, double> children_;
};

// Receives the families a collector hands over during one gather.
using Handover = std::function<void(const GaugeVec&)>;

class Collector {
 public:
  virtual ~Collector() = default;
  // The families this collector may hand over.
  virtual std::vector<const GaugeVec*> Describe() const = 0;
  virtual void Collect(const Handover& out) = 0;
};

class Registry {
 public:
  // Fails on an invalid or already registered family name or label name.
  Result<void> Register(std::unique_ptr<Collector> c);
  // Runs the collectors concurrently; families sorted by name, samples by label values,
  // families without samples left out.
  Result<std::vector<Family>> Gather() const;

 private:
  std::vector<std::unique_ptr<Collector>> collectors_;
  std::map<std::string, const GaugeVec*, std::less<>> declared_;
};

// Positions of the label names in name order: the order labels are written and compared in.
std::vector<size_t> LabelOrder(const std::vector<std::string>& label_names);

bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

}  // namespace cord::metrics
