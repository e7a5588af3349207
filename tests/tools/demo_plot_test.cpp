// The demo's account of a play: the per-second rates it plots from the
// SDK's counters, the phase spans it shades and the multi entries and exits
// its summary tells, and the PNG gnuplot draws from them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "demo_plot.h"

namespace {

TEST(DemoPlot, RatesAreEachIntervalsGrowthOverItsLength) {
  demo::FluxPlot plot;
  plot.add(0, {});
  plot.add(1, {125000, 0, 0, 0, 0, 0});       // 1 Mbit/s from the CDN
  plot.add(1, {999999, 999999, 9, 9, 9, 9});  // the same second again: ignored
  // 2 s from peers: 1 Mbit/s useful, and a little of each other class.
  plot.add(3, {125000, 250000, 2500, 5000, 7500, 10000});
  plot.add(3.5, {0, 250000, 2500, 5000, 7500, 10000});  // a counter that went back reads 0, not a huge rate
  EXPECT_EQ(plot.table(),
            "# second\tCDN kbit/s\tpeers: useful kbit/s\tduplicate kbit/s\tlate kbit/s\ttest kbit/s\t"
            "overhead kbit/s\n"
            "0.00\t0.0\t0.0\t0.0\t0.0\t0.0\t0.0\n"
            "1.00\t1000.0\t0.0\t0.0\t0.0\t0.0\t0.0\n"
            "3.00\t0.0\t1000.0\t10.0\t20.0\t30.0\t40.0\n"
            "3.50\t0.0\t0.0\t0.0\t0.0\t0.0\t0.0\n");
}

TEST(DemoPlot, MultiEntriesAndExitsFromThePhaseChanges) {
  using Changes = std::vector<std::pair<double, std::string>>;
  const struct {
    Changes in;
    const char* told;
  } cases[] = {
      {{}, "never entered"},
      {{{0.1, "single"}, {8, "multi test"}}, "never entered"},
      {{{0.1, "single"}, {8, "multi test"}, {14.3, "multi"}}, "entered at 14.3 s, still in it at the end (40.0 s)"},
      {{{0.1, "single"}, {14.3, "multi"}, {25.4, "single"}, {39.4, "multi"}, {50.4, "flv"}},
       "entered at 14.3 s, left at 25.4 s (to single); entered at 39.4 s, left at 50.4 s (to flv)"},
  };
  for (const auto& c : cases) EXPECT_EQ(demo::multi_times(demo::phase_spans(c.in, 40)), c.told);

  std::vector<demo::PhaseSpan> spans = demo::phase_spans({{0.1, "single"}, {8, "multi test"}}, 40);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].to, 8);
  EXPECT_EQ(spans[1].from, 8);
  EXPECT_EQ(spans[1].to, 40);
}

TEST(DemoPlot, GnuplotDrawsThePng) {
  char dir[] = "/tmp/demo-plot-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  demo::FluxPlot plot;
  for (int s = 0; s <= 20; ++s)
    plot.add(s, {s < 12 ? s * 110000ull : 1320000, s < 12 ? 0 : (s - 12) * 140000ull,
                 s < 12 ? 0 : (s - 12) * 9000ull, 0, s < 12 ? 0ull : 3000ull, s < 12 ? 0 : (s - 12) * 4000ull});
  std::string why;
  std::string png = plot.write(dir, demo::phase_spans({{0, "single"}, {6, "multi test"}, {11, "multi"}}, 20),
                               "the play's sources", &why);
  ASSERT_EQ(png, std::string(dir) + "/flux.png") << why;
  std::ifstream file(png, std::ios::binary);
  std::string head(8, '\0');
  file.read(head.data(), 8);
  EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
  std::stringstream script;
  script << std::ifstream(std::string(dir) + "/flux.gp").rdbuf();
  EXPECT_NE(script.str().find("set title 'the play''s sources'"), std::string::npos) << "quotes doubled for gnuplot";
  EXPECT_NE(script.str().find("rect from 6.00, graph 0 to 11.00"), std::string::npos) << "multi test shaded";
  EXPECT_NE(script.str().find("rect from 11.00, graph 0 to 20.00"), std::string::npos) << "multi shaded";

  demo::FluxPlot one;
  one.add(0, {});
  EXPECT_EQ(one.write(dir, {}, "t", &why), "");
  EXPECT_FALSE(why.empty());
  for (const char* f : {"flux.png", "flux.tsv", "flux.gp", "gnuplot.log"}) unlink((std::string(dir) + "/" + f).c_str());
  rmdir(dir);
}

}  // namespace
