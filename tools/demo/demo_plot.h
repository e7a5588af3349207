// The plot at the end of a play: CDN and P2P bytes per second over the
// play (and the waste among them), with the multi test and multi phases
// shaded, drawn by gnuplot into a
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

class FluxPlot {
 public:
  // Feeds the counters (bytes so far) at second `t` of the play: received
  // from the CDN, received from peers, and of those the bytes of no use.
  void add(double t, uint64_t cdn, uint64_t p2p, uint64_t waste);
  // Rows "second  CDN  P2P  waste" in kbit/s: the growth between two
  // samples over the time between them.
  std::string table() const;
  // Writes OUT/flux.tsv and OUT/flux.png (through gnuplot; its errors go to
  // OUT/gnuplot.log). The PNG's path, or "" with `why` set.
  std::string write(const std::string& out_dir, const std::vector<PhaseSpan>& spans, const std::string& title,
                    std::string* why) const;

 private:
  struct Sample {
    double t;
    uint64_t cdn, p2p, waste;
  };
  std::vector<Sample> samples_;
};

}  // namespace demo
