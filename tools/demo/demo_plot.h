// The plot at the end of a play: bytes per second over the play from the
// CDN and from the peers, the peers' by class (useful symbols, duplicates,
// late symbols, test traffic, overhead) and the bytes the SDK sent the
// player, with the phases named (multi test, multi and flv shaded) and the
// player's stalls marked, drawn by gnuplot into a PNG next to the data it
// was drawn from (a tab-separated file that stays when gnuplot is missing).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

// A stretch of the play in one phase; `to` < 0 while it lasts.
struct PhaseSpan {
  double from = 0, to = -1;  // seconds since the player started
  std::string phase;
};

// The phases in order of their changes, one span per change; the last one
// lasts until `end`.
std::vector<PhaseSpan> phase_spans(const std::vector<std::pair<double, std::string>>& changes, double end);

// When the play entered and left multi: "entered at 12.3 s, left at 40.1 s
// (to single); entered at 52.0 s, still in it at the end (60.0 s)", or
// "never entered".
std::string multi_times(const std::vector<PhaseSpan>& spans);

// A phase's name on the plot: it starts at `x` (seconds, its phase's start)
// in row `row` (0 the top one); `text` is the name or its short form.
struct PhaseLabel {
  size_t span = 0;  // index into the spans
  std::string text;
  double x = 0;
  int row = 0;
};

struct LabelLayout {
  std::vector<PhaseLabel> labels;  // in the order of the spans
  std::string legend;              // "T multi test, M multi": the short forms used; "" when none
  int unnamed = 0;                 // phases too short for any name
};

// Lays out the phases' names over an x axis [0, end] on which one character
// takes `char_seconds`. Each name starts at its phase's start and takes its
// length plus one character (the gap to the next), in the first of `rows`
// rows that no name placed before still covers. It is the full name, or its
// short form (one letter, listed in the legend) where the full one would run
// past the axis's end or would take the next phase's last free row. A phase
// with no free row, or no room even for the letter, has no name (counted in
// `unnamed`); spans of no length, or outside the axis, have none either.
LabelLayout layout_phase_labels(const std::vector<PhaseSpan>& spans, double end, double char_seconds,
                                int rows = 3);

// The play's byte counters at one moment (bytes so far): from the CDN, the
// peers' by class, and those sent to the player.
struct FluxCounters {
  uint64_t cdn = 0;
  uint64_t useful = 0, duplicate = 0, late = 0, test = 0, overhead = 0;
  uint64_t player = 0;
};

class FluxPlot {
 public:
  // Feeds the counters at second `t` of the play.
  void add(double t, const FluxCounters& counters);
  // Marks a stall at second `t`: the play's count of waits over 500 ms
  // between two writes to the player rose by `count` (the SDK counts one
  // when the write that ends it happens).
  void stall(double t, uint32_t count);
  // Rows "second  CDN  useful  duplicate  late  test  overhead  player" in
  // kbit/s: the growth between two samples over the time between them.
  std::string table() const;
  // Writes OUT/flux.tsv and OUT/flux.png (through gnuplot; its errors go to
  // OUT/gnuplot.log). The PNG's path, or "" with `why` set.
  std::string write(const std::string& out_dir, const std::vector<PhaseSpan>& spans, const std::string& title,
                    std::string* why) const;

 private:
  struct Sample {
    double t;
    FluxCounters c;
  };
  struct Stall {
    double t;
    uint32_t count;
  };
  std::vector<Sample> samples_;
  std::vector<Stall> stalls_;
};

}  // namespace demo
