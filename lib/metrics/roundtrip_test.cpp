// What FormatMetrics writes, the exposition parser reads back to the same families and values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/metrics/format.h"
#include "lib/metrics/parse.h"
#include "lib/metrics/registry.h"

namespace cord::metrics {
namespace {

// Every gather hands over both families, with or without samples. The labels are declared as zone,
// cpu, the reverse of name order, and the help holds a backslash and a line feed, so escaping and
// label order are both exercised.
struct Fixed : Collector {
  GaugeVec plain{"plain_bytes", "Plain help."};
  GaugeVec labelled{"labelled_seconds", "Help with a \\ backslash\nand a line feed.", {"zone", "cpu"}};
  std::vector<const GaugeVec*> Describe() const override { return {&plain, &labelled}; }
  void Collect(const Handover& out) override {
    out(plain);
    out(labelled);
  }
};

TEST(RoundTrip, WrittenTextReadsBackToTheSameFamilies) {
  auto c = std::make_unique<Fixed>();
  Fixed& f = *c;
  // All values are set before Register takes the collector over and never change afterwards, so
  // separate gathers of this registry see the same numbers.
  f.plain.Set(1.5e-5);
  const double values[] = {0, -3, 5.2459245568e+10, 0.1, std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  const std::string odd[] = {"q\"uote", "back\\slash", "line\nfeed", "plain", "10", "2", "utf-8 é"};
  // The index as second label value keeps each child distinct and pairs one odd string with one
  // odd number.
  for (size_t i = 0; i < std::size(values); i++) ASSERT_TRUE(f.labelled.Set({odd[i], std::to_string(i)}, values[i]));
  Registry r;
  ASSERT_TRUE(r.Register(std::move(c)));

  auto text = FormatMetrics(r);
  ASSERT_TRUE(text) << text.error().Short();
  auto written = r.Gather();
  ASSERT_TRUE(written);
  auto read = ParseText(*text);
  ASSERT_TRUE(read) << read.error().Short() << "\n" << *text;
  // The sizes must match before the loop, because both lists are indexed with the same i.
  ASSERT_EQ(read->size(), written->size());
  for (size_t i = 0; i < written->size(); i++) {
    const Family& w = (*written)[i];
    const ParsedFamily& p = (*read)[i];
    EXPECT_EQ(p.name, w.name);
    EXPECT_EQ(p.help, w.help);
    EXPECT_EQ(p.type, "gauge");
    ASSERT_EQ(p.samples.size(), w.samples.size()) << w.name;
    for (size_t j = 0; j < w.samples.size(); j++) {
      const Sample& ws = w.samples[j];
      const ParsedSample& ps = p.samples[j];
      EXPECT_EQ(ps.name, w.name);
      // Labels are looked up by name, not position: the text has them in name order (cpu, zone),
      // while Sample keeps the declared order (zone, cpu).
      for (size_t k = 0; k < w.label_names.size(); k++) {
        const std::string* v = ps.Label(w.label_names[k]);
        ASSERT_NE(v, nullptr) << w.label_names[k];
        EXPECT_EQ(*v, ws.labels[k]);
      }
      // NaN is unequal even to itself, so it needs its own check.
      if (std::isnan(ws.value)) {
        EXPECT_TRUE(std::isnan(ps.value));
      } else {
        EXPECT_EQ(ps.value, ws.value) << "shortest form reads back exactly";
      }
    }
  }
}

}  // namespace
}  // namespace cord::metrics
