// The demo's account of a play: the per-second rates it plots from the
// SDK's counters, the phase spans it shades and names, the multi entries and
// exits its summary tells, and the PNG gnuplot draws from them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "demo_plot.h"

namespace {

// Each sample holds seven running byte counters, so a row shows growth x 8 / seconds / 1000 in
// kbit/s, over the interval that ends at that sample.
TEST(DemoPlot, RatesAreEachIntervalsGrowthOverItsLength) {
  demo::FluxPlot plot;
  // The first sample has no interval behind it. It only sets the base for the next one, and its
  // row is all zeros.
  plot.add(0, {});
  plot.add(1, {125000, 0, 0, 0, 0, 0, 112500});  // 1 Mbit/s from the CDN, 900 kbit/s to the player
  plot.add(1, {999999, 999999, 9, 9, 9, 9, 9});  // the same second again: ignored
  // 2 s from peers: 1 Mbit/s useful, and a little of each other class.
  plot.add(3, {125000, 250000, 2500, 5000, 7500, 10000, 337500});
  // Only the CDN counter falls here, from 125000 to 0. The six others stand still, so the whole
  // row is zeros.
  plot.add(3.5, {0, 250000, 2500, 5000, 7500, 10000, 337500});  // a counter that went back reads 0, not a huge rate
  // The 3.00 row shows the division by the interval: peers grew by 250000 bytes in 2 s, 250000 x 8
  // / 2 / 1000 = 1000.0, and the player by 337500 - 112500 = 225000 bytes, which gives 900.0. Had
  // the repeated sample at second 1 replaced the first, both the 1.00 and 3.00 rows would differ.
  EXPECT_EQ(plot.table(),
            "# second\tCDN kbit/s\tpeers: useful kbit/s\tduplicate kbit/s\tlate kbit/s\ttest kbit/s\t"
            "overhead kbit/s\tplayer kbit/s\n"
            "0.00\t0.0\t0.0\t0.0\t0.0\t0.0\t0.0\t0.0\n"
            "1.00\t1000.0\t0.0\t0.0\t0.0\t0.0\t0.0\t900.0\n"
            "3.00\t0.0\t1000.0\t10.0\t20.0\t30.0\t40.0\t900.0\n"
            "3.50\t0.0\t0.0\t0.0\t0.0\t0.0\t0.0\t0.0\n");
}

// Only the exact name "multi" counts as being in multi; "multi test" is neither an entry nor a
// stay.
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
  // The changes go through phase_spans first, because multi_times reads spans: an exit is where a
  // multi span ends, and the phase named after "to" is that of the next span.
  for (const auto& c : cases) EXPECT_EQ(demo::multi_times(demo::phase_spans(c.in, 40)), c.told);

  // A change carries only its start. Each span ends where the next begins, and the last one is
  // closed by the end passed in, 40.
  std::vector<demo::PhaseSpan> spans = demo::phase_spans({{0.1, "single"}, {8, "multi test"}}, 40);
  // Fatal, because the lines below index both spans.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].to, 8);
  EXPECT_EQ(spans[1].from, 8);
  EXPECT_EQ(spans[1].to, 40);
}

// "text@x/row ... legend 'L', unnamed N" for a layout.
std::string told(const demo::LabelLayout& l) {
  std::ostringstream out;
  // The text is the phase name or, where it was shortened, its letter. Rows count from 0 at the
  // top.
  for (const demo::PhaseLabel& p : l.labels) out << p.text << "@" << p.x << "/" << p.row << " ";
  out << "legend '" << l.legend << "', unnamed " << l.unnamed;
  return out.str();
}

TEST(DemoPlot, PhaseNamesNeverOverlapAndShortenOrGoWhenTheyCannotFit) {
  using Changes = std::vector<std::pair<double, std::string>>;
  // One character is one second here; a name takes its length plus one.
  const struct {
    const char* name;
    Changes changes;
    // Closes the last span and is also the right edge that no name may cross.
    double end;
    int rows;
    // The expected text from told(). In the case with the legend, a full "multi" at 4 would hold
    // row 2 until 10 while rows 0 and 1 are taken until 7 and 13, leaving nothing for the phase at
    // 6. "M" ends at 4 + 2 = 6 and frees the row just in time.
    const char* layout;
  } cases[] = {
      {"a single phase is named too", {{0.2, "single"}}, 30, 3, "single@0.2/0 legend '', unnamed 0"},
      {"multi test then multi 5.4 s later: multi goes a row down",
       {{0.3, "single"}, {8.1, "multi test"}, {13.5, "multi"}},
       30,
       3,
       "single@0.3/0 multi test@8.1/0 multi@13.5/1 legend '', unnamed 0"},
      {"a row is taken again once the name before has ended",
       {{0, "single"}, {7, "multi test"}, {9, "multi"}, {18, "single"}},
       40,
       3,
       "single@0/0 multi test@7/0 multi@9/1 single@18/0 legend '', unnamed 0"},
      {"a full name that would leave the next phase no row: the letter, in the legend",
       {{0, "single"}, {2, "multi test"}, {4, "multi"}, {6, "multi test"}, {20, "multi"}},
       40,
       3,
       "single@0/0 multi test@2/1 M@4/2 multi test@6/2 multi@20/0 legend 'M multi', unnamed 0"},
      {"a name that would run off the right edge is shortened",
       {{0, "single"}, {36, "flv"}},
       38,
       3,
       "single@0/0 F@36/0 legend 'F flv', unnamed 0"},
      {"too many short phases for the rows: no name, counted; the letter would not have helped",
       {{0, "multi test"}, {1, "multi"}, {2, "single"}, {3, "multi"}},
       40,
       2,
       "multi test@0/0 multi@1/1 legend '', unnamed 2"},
      {"a phase of no length gets no name and is not counted",
       {{0, "single"}, {10, "multi test"}, {10, "multi"}},
       40,
       3,
       "single@0/0 multi@10/0 legend '', unnamed 0"},
  };
  for (const auto& c : cases) {
    std::vector<demo::PhaseSpan> spans = demo::phase_spans(c.changes, c.end);
    // The 1 is the width of a character in axis seconds, which makes name lengths and times
    // directly comparable.
    demo::LabelLayout layout = demo::layout_phase_labels(spans, c.end, 1, c.rows);
    EXPECT_EQ(told(layout), c.layout) << c.name;
    // Whatever the case: inside the axis, inside the rows, no overlap in a row.
    for (size_t i = 0; i < layout.labels.size(); ++i) {
      const demo::PhaseLabel& a = layout.labels[i];
      // Ending exactly on the edge is allowed: "F" at 36 takes 2 s and ends at 38, while "flv"
      // would need 4 and end at 40.
      EXPECT_LE(a.x + static_cast<double>(a.text.size() + 1), c.end) << c.name;
      EXPECT_LT(a.row, c.rows) << c.name;
      for (size_t j = i + 1; j < layout.labels.size(); ++j) {
        const demo::PhaseLabel& b = layout.labels[j];
        if (a.row == b.row) {
          // Relies on labels being listed by start time. Touching is allowed: "single" at 0 ends
          // at 7, where "multi test" may start in the same row.
          EXPECT_GE(b.x, a.x + static_cast<double>(a.text.size() + 1)) << c.name << ": " << a.text << ", " << b.text;
        }
      }
    }
  }
}

TEST(DemoPlot, GnuplotDrawsThePng) {
  // A writable array, since mkdtemp replaces the X's in place.
  char dir[] = "/tmp/demo-plot-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  demo::FluxPlot plot;
  // The CDN counter grows by 110000 bytes a second and freezes at 12 x 110000 = 1320000, when the
  // peers take over; the player's counter keeps growing throughout.
  for (int s = 0; s <= 20; ++s)
    plot.add(s, {s < 12 ? s * 110000ull : 1320000, s < 12 ? 0 : (s - 12) * 140000ull,
                 s < 12 ? 0 : (s - 12) * 9000ull, 0, s < 12 ? 0ull : 3000ull, s < 12 ? 0 : (s - 12) * 4000ull,
                 s * 110000ull});
  // The second argument is the number of stalls since the last poll: more than one is written
  // beside the mark, zero draws nothing.
  plot.stall(12.3, 1);
  plot.stall(14.5, 2);
  plot.stall(15, 0);  // no rise: no mark
  std::string why;
  // multi test lasts 1 s: multi, at 11 s, would run into its name.
  std::string png = plot.write(dir, demo::phase_spans({{0, "single"}, {10, "multi test"}, {11, "multi"}}, 20),
                               "the play's sources", &why);
  ASSERT_EQ(png, std::string(dir) + "/flux.png") << why;
  std::ifstream file(png, std::ios::binary);
  // Filled with NULs, so a file shorter than the 8-byte PNG signature fails the comparison.
  std::string head(8, '\0');
  file.read(head.data(), 8);
  EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
  std::stringstream script;
  script << std::ifstream(std::string(dir) + "/flux.gp").rdbuf();
  EXPECT_NE(script.str().find("set title 'the play''s sources'"), std::string::npos) << "quotes doubled for gnuplot";
  EXPECT_NE(script.str().find("rect from 10.00, graph 0 to 11.00"), std::string::npos) << "multi test shaded";
  EXPECT_NE(script.str().find("rect from 11.00, graph 0 to 20.00"), std::string::npos) << "multi shaded";
  EXPECT_NE(script.str().find("'single' at 0.00, graph 0.965"), std::string::npos) << "single named";
  EXPECT_NE(script.str().find("'multi test' at 10.00, graph 0.965"), std::string::npos);
  // One row down is 0.045 of the graph's height, 0.965 - 0.920.
  EXPECT_NE(script.str().find("'multi' at 11.00, graph 0.920"), std::string::npos) << "a row below multi test's";
  // Column 8 of the table is the player's rate, after the time and six other rates. With fsteps
  // gnuplot changes the value at the start of an interval, which suits a rate stored at the
  // interval's end.
  EXPECT_NE(script.str().find("using 1:8 with fsteps"), std::string::npos) << "the player's line";
  EXPECT_NE(script.str().find("from 12.30, graph 0 to 12.30, graph 1"), std::string::npos) << "a stall";
  EXPECT_NE(script.str().find("'2' at 14.50"), std::string::npos) << "two stalls in one poll";
  EXPECT_EQ(script.str().find("from 15.00, graph 0"), std::string::npos) << "no rise, no mark";

  // A single sample has no interval to plot: write() returns an empty path and gives the reason.
  demo::FluxPlot one;
  one.add(0, {});
  EXPECT_EQ(one.write(dir, {}, "t", &why), "");
  EXPECT_FALSE(why.empty());
  // rmdir removes only an empty directory, so what write() left there goes first. An ASSERT that
  // fails above returns early and leaves the files in place.
  for (const char* f : {"flux.png", "flux.tsv", "flux.gp", "gnuplot.log"}) unlink((std::string(dir) + "/" + f).c_str());
  rmdir(dir);
}

}  // namespace
