// The plot at the end of a play: bytes per second over the play from the
// CDN and from the peers, the peers' by class (useful symbols, duplicates,
// late symbols, test traffic, overhead), with the multi test and multi
// phases shaded, drawn by gnuplot into a
// PNG next to the data it was drawn from (a tab-separated file that stays
// when gnuplot is missing).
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

// The play's byte counters at one moment (bytes so far): from the CDN, and
// the peers' by class.
struct FluxCounters {
  uint64_t cdn = 0;
  uint64_t useful = 0, duplicate = 0, late = 0, test = 0, overhead = 0;
};

class FluxPlot {
 public:
  // Feeds the counters at second `t` of the play.
  void add(double t, const FluxCounters& counters);
  // Rows "second  CDN  useful  duplicate  late  test  overhead" in kbit/s:
  // the growth between two samples over the time between them.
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
  std::vector<Sample> samples_;
};

}  // namespace demo
