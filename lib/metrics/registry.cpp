/*
 * Holds gauge values and produces a consistent, sorted snapshot of them. Register checks what a
 * collector declares and records the address of each GaugeVec. Gather runs the collectors, in
 * parallel if there are several, and merges the snapshots they hand over. GaugeVec guards its
 * values with its own mutex, so Set may run during a gather. Register and Gather share declared_
 * and collectors_ without a lock, so registration must be finished before gathering starts.
 */
#include "lib/metrics/registry.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace cord::metrics {

namespace {

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; k++) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses code points written with more bytes than they need, surrogate halves and values
    // beyond the Unicode range.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool NameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  // Digits may not come first: "9bad" fails while "bad9" passes.
  return !first && c >= '0' && c <= '9';
}

bool ValidName(std::string_view s, bool colon) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (!NameChar(s[i], i == 0, colon)) return false;
  }
  return true;
}

}  // namespace

// Positions of the label names in sorted order: {"mode", "cpu"} gives {1, 0}. Gather sorts samples
// by it and Encode prints labels by it, so the two agree.
std::vector<size_t> LabelOrder(const std::vector<std::string>& label_names) {
  std::vector<size_t> order(label_names.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::ranges::sort(order, [&](size_t a, size_t b) { return label_names[a] < label_names[b]; });
  return order;
}

bool ValidMetricName(std::string_view name) { return ValidName(name, true); }
bool ValidLabelName(std::string_view name) { return ValidName(name, false) && !name.starts_with("__"); }

GaugeVec::GaugeVec(std::string name, std::string help, std::vector<std::string> label_names)
    : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}

Result<void> GaugeVec::Set(const std::vector<std::string>& label_values, double v) {
  // Keeps the rule that a sample has one value per label name; Gather and Encode index the values
  // by label position and rely on it.
  if (label_values.size() != label_names_.size()) {
    return Fail(fmt::format("inconsistent label cardinality for {}: expected {} label values but got {}", name_,
                            label_names_.size(), label_values.size()));
  }
  std::lock_guard lock(mu_);
  children_.insert_or_assign(label_values, v);
  return {};
}

Family GaugeVec::Snapshot() const {
  Family f{name_, help_, label_names_, {}};
  // Held while the samples are copied, so a concurrent Set is either wholly in the snapshot or not
  // at all.
  std::lock_guard lock(mu_);
  f.samples.reserve(children_.size());
  for (const auto& [labels, v] : children_) f.samples.push_back({labels, v});
  return f;
}

Result<void> Registry::Register(std::unique_ptr<Collector> c) {
  auto families = c->Describe();
  // Names from this collector so far. They catch a name listed twice in one Describe, which
  // declared_ cannot show because it is filled after all checks pass. A refused collector thus
  // leaves the registry unchanged.
  std::vector<std::string> names;
  for (const GaugeVec* g : families) {
    if (!ValidMetricName(g->name())) return Fail(fmt::format("invalid metric name {:?}", g->name()));
    for (const auto& l : g->label_names()) {
      if (!ValidLabelName(l)) return Fail(fmt::format("invalid label name {:?} of {}", l, g->name()));
    }
    if (declared_.contains(g->name()) || std::ranges::find(names, g->name()) != names.end()) {
      return Fail(fmt::format("duplicate metrics collector registration attempted for {}", g->name()));
    }
    names.push_back(g->name());
  }
  for (const GaugeVec* g : families) declared_.emplace(g->name(), g);
  collectors_.push_back(std::move(c));
  return {};
}

Result<std::vector<Family>> Registry::Gather() const {
  std::mutex mu;
  std::map<std::string, Family, std::less<>> got;
  std::vector<std::string> problems;
  Handover take = [&](const GaugeVec& g) {
    // Taken before mu is locked, so the gauge's own lock and mu are not held together and other
    // collectors can copy meanwhile.
    Family snap = g.Snapshot();
    std::lock_guard lock(mu);
    auto d = declared_.find(g.name());
    // Compares addresses, not just names: another GaugeVec with a declared name is refused too.
    if (d == declared_.end() || d->second != &g) {
      problems.push_back(fmt::format("collected metric {} was not declared by its collector", g.name()));
      return;
    }
    // try_emplace leaves snap untouched if the name is already present, so its samples can still
    // be merged below.
    auto [it, fresh] = got.try_emplace(snap.name, std::move(snap));
    if (fresh) return;
    // Handed over twice in one gather: only new label sets may join.
    Family& have = it->second;
    for (auto& s : snap.samples) {
      bool dup = std::ranges::any_of(have.samples, [&](const Sample& h) { return h.labels == s.labels; });
      if (dup) {
        problems.push_back(fmt::format("collected metric {} with labels {} was collected before with the same "
                                       "name and label values",
                                       g.name(), fmt::join(s.labels, ",")));
        continue;
      }
      have.samples.push_back(std::move(s));
    }
  };
  if (collectors_.size() == 1) {
    collectors_.front()->Collect(take);
  } else {
    // The jthreads join at the end of this block, which has to happen before problems and got are
    // read without the lock.
    std::vector<std::jthread> workers;
    workers.reserve(collectors_.size());
    for (const auto& c : collectors_) workers.emplace_back([&take, col = c.get()] { col->Collect(take); });
  }
  if (!problems.empty()) return Fail(fmt::format("{}", fmt::join(problems, "; ")));

  std::vector<Family> out;
  // The map yields the families in name order.
  for (auto& [name, f] : got) {
    if (f.samples.empty()) continue;
    for (const auto& s : f.samples) {
      for (size_t i = 0; i < s.labels.size(); i++) {
        if (!ValidUTF8(s.labels[i])) {
          return Fail(fmt::format("label {} of metric {} has a value that is not valid UTF-8", f.label_names[i], name));
        }
      }
    }
    // Compare label by label in label-name order.
    const auto order = LabelOrder(f.label_names);
    // Values compare as text, so "10" sorts before "2". Samples may come from several handovers,
    // so the order is set here, after merging.
    std::ranges::sort(f.samples, [&](const Sample& a, const Sample& b) {
      for (size_t i : order) {
        if (a.labels[i] != b.labels[i]) return a.labels[i] < b.labels[i];
      }
      return false;
    });
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace cord::metrics
