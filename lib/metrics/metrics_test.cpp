/*
 * Tests the writing side: number formatting, the exact text of a scrape, the refusals of Register
 * and Gather, and scrapes that run while values are being set. The registry tests hand their
 * GaugeVecs to a small collector, register it and then gather, directly or through FormatMetrics.
 * The GaugeVecs are locals declared before the registry, so they are still alive when it is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "lib/metrics/format.h"
#include "lib/metrics/registry.h"

namespace cord::metrics {
namespace {

TEST(FormatValue, ShortestFormWithExponentRules) {
  const double inf = std::numeric_limits<double>::infinity();
  // The cases sit on both sides of the switch to exponent form: 0.0001 has exponent -4 and stays
  // fixed while 0.00001 does not, and 999999 has exponent 5 while 1000000 has 6.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456.5, "123456.5"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {52459245568, "5.2459245568e+10"},
      {1.5e300, "1.5e+300"},
      {-2.5, "-2.5"},
      {1024000, "1.024e+06"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.v;
}

// A collector over families the test sets directly.
class Fixed : public Collector {
 public:
  // Not owned: the test keeps the GaugeVecs alive for as long as the registry may collect from
  // them.
  std::vector<GaugeVec*> fams;
  std::vector<const GaugeVec*> Describe() const override { return {fams.begin(), fams.end()}; }
  void Collect(const Handover& out) override {
    for (auto* f : fams) out(*f);
  }
};

TEST(FormatMetrics, LayoutSortingAndEscaping) {
  GaugeVec cpu("cpu_time_seconds", "CPU time in seconds.", {"mode", "cpu"});
  GaugeVec odd("a_metric", "Help with \\ and\nnewline \"kept\".", {"v"});
  GaugeVec empty("b_empty", "Never set.", {"x"});
  GaugeVec single("c_single", "No labels.");
  ASSERT_TRUE(cpu.Set({"user", "2"}, 1.5));
  ASSERT_TRUE(cpu.Set({"idle", "10"}, 3));
  ASSERT_TRUE(cpu.Set({"user", "10"}, 2));
  ASSERT_TRUE(odd.Set({"q\"b\\s\nn"}, 1e-7));
  // Two values for one label name are refused, and the expected text shows that nothing was
  // stored.
  ASSERT_FALSE(odd.Set({"x", "y"}, 1));
  single.Set(42);
  auto c = std::make_unique<Fixed>();
  c->fams = {&cpu, &odd, &empty, &single};
  Registry r;
  ASSERT_TRUE(r.Register(std::move(c)));
  // Families come out by name, with b_empty left out because it has no samples. Label values
  // compare as text, so cpu "10" comes before "2". Quotes stay bare in help but are escaped in
  // label values.
  auto text = FormatMetrics(r);
  ASSERT_TRUE(text) << text.error().Short();
  EXPECT_EQ(*text,
            "# HELP a_metric Help with \\\\ and\\nnewline \"kept\".\n"
            "# TYPE a_metric gauge\n"
            "a_metric{v=\"q\\\"b\\\\s\\nn\"} 1e-07\n"
            "# HELP c_single No labels.\n"
            "# TYPE c_single gauge\n"
            "c_single 42\n"
            "# HELP cpu_time_seconds CPU time in seconds.\n"
            "# TYPE cpu_time_seconds gauge\n"
            "cpu_time_seconds{cpu=\"10\",mode=\"idle\"} 3\n"
            "cpu_time_seconds{cpu=\"10\",mode=\"user\"} 2\n"
            "cpu_time_seconds{cpu=\"2\",mode=\"user\"} 1.5\n");
}

TEST(Registry, RejectsDuplicatesAndBadNamesAndFailsGatherOnUndeclaredOrBadValues) {
  GaugeVec a("dup_metric", "h"), b("dup_metric", "h"), bad("9bad", "h"), badLabel("ok_metric", "h", {"__x"});
  Registry r;
  auto c1 = std::make_unique<Fixed>();
  c1->fams = {&a};
  ASSERT_TRUE(r.Register(std::move(c1)));
  // Three separate reasons to refuse: a name already declared by the first collector, a name
  // starting with a digit, and a label name with the reserved "__" prefix.
  for (GaugeVec* g : {&b, &bad, &badLabel}) {
    auto c = std::make_unique<Fixed>();
    c->fams = {g};
    EXPECT_FALSE(r.Register(std::move(c))) << g->name();
  }

  // A collector that hands over a family it never declared.
  class Rogue : public Collector {
   public:
    GaugeVec hidden{"hidden_metric", "h"};
    // An empty list passes Register, so the mismatch shows up when the family is handed over
    // during the gather.
    std::vector<const GaugeVec*> Describe() const override { return {}; }
    void Collect(const Handover& out) override {
      hidden.Set(1);
      out(hidden);
    }
  };
  Registry r2;
  ASSERT_TRUE(r2.Register(std::make_unique<Rogue>()));
  EXPECT_FALSE(FormatMetrics(r2));

  GaugeVec utf("utf_metric", "h", {"l"});
  // Set does not look at the bytes; Gather is what refuses a value that is not UTF-8.
  ASSERT_TRUE(utf.Set({"\xff"}, 1));
  auto c3 = std::make_unique<Fixed>();
  c3->fams = {&utf};
  Registry r3;
  ASSERT_TRUE(r3.Register(std::move(c3)));
  EXPECT_FALSE(FormatMetrics(r3));
}

TEST(Registry, ChildrenOutliveScrapesAndConcurrentSetsAreSafe) {
  GaugeVec g("g_metric", "h", {"i"});
  auto c = std::make_unique<Fixed>();
  c->fams = {&g};
  Registry r;
  ASSERT_TRUE(r.Register(std::move(c)));
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; t++) {
      // t is captured by value because the loop changes it while the threads run.
      ts.emplace_back([&, t] {
        for (int i = 0; i < 500; i++) ASSERT_TRUE(g.Set({std::to_string(i % 50)}, t));
      });
      ts.emplace_back([&] {
        for (int i = 0; i < 50; i++) ASSERT_TRUE(r.Gather());
      });
    }
  }
  // The jthreads have joined at the end of the block above. The four writers share the same 50
  // label values (i % 50), so repeated sets overwrite and 50 samples remain.
  auto fams = r.Gather();
  ASSERT_TRUE(fams);
  ASSERT_EQ(fams->size(), 1u);
  EXPECT_EQ(fams->front().samples.size(), 50u);
}

}  // namespace
}  // namespace cord::metrics
