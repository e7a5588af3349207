#include "demo_plot.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "demo_child.h"

namespace demo {

namespace {

const char* shade(const std::string& phase) {
  if (phase == "multi") return "#c8ecc8";
  if (phase == "multi test") return "#f4eab0";
  if (phase == "flv") return "#e4d4f0";
  return nullptr;  // single: no shade
}

// Single quotes for a gnuplot string.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::vector<PhaseSpan> phase_spans(const std::vector<std::pair<double, std::string>>& changes, double end) {
  std::vector<PhaseSpan> spans;
  for (const auto& [at, phase] : changes) {
    if (!spans.empty()) spans.back().to = at;
    spans.push_back({at, -1, phase});
  }
  if (!spans.empty()) spans.back().to = end;
  return spans;
}

std::string multi_times(const std::vector<PhaseSpan>& spans) {
  std::string text;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].phase != "multi") continue;
    char part[128];
    if (i + 1 < spans.size())
      snprintf(part, sizeof part, "entered at %.1f s, left at %.1f s (to %s)", spans[i].from, spans[i].to,
               spans[i + 1].phase.c_str());
    else
      snprintf(part, sizeof part, "entered at %.1f s, still in it at the end (%.1f s)", spans[i].from,
               spans[i].to);
    text += (text.empty() ? "" : "; ") + std::string(part);
  }
  return text.empty() ? "never entered" : text;
}

void FluxPlot::add(double t, const FluxCounters& counters) {
  if (!samples_.empty() && t <= samples_.back().t) return;
  samples_.push_back({t, counters});
}

namespace {

// kbit/s of a counter's growth; a counter that went back reads 0.
double rate(uint64_t from, uint64_t to, double seconds) {
  return to >= from ? static_cast<double>(to - from) * 8 / 1000 / seconds : 0;
}

}  // namespace

std::string FluxPlot::table() const {
  // Each row holds the rates over the interval that ends at its second
  // (plotted as forward steps); the first row starts the first interval.
  std::string text =
      "# second\tCDN kbit/s\tpeers: useful kbit/s\tduplicate kbit/s\tlate kbit/s\ttest kbit/s\toverhead kbit/s\n";
  char row[192];
  if (!samples_.empty()) {
    snprintf(row, sizeof row, "%.2f\t0.0\t0.0\t0.0\t0.0\t0.0\t0.0\n", samples_[0].t);
    text += row;
  }
  for (size_t i = 1; i < samples_.size(); ++i) {
    const FluxCounters& a = samples_[i - 1].c;
    const FluxCounters& b = samples_[i].c;
    double dt = samples_[i].t - samples_[i - 1].t;
    snprintf(row, sizeof row, "%.2f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\n", samples_[i].t, rate(a.cdn, b.cdn, dt),
             rate(a.useful, b.useful, dt), rate(a.duplicate, b.duplicate, dt), rate(a.late, b.late, dt),
             rate(a.test, b.test, dt), rate(a.overhead, b.overhead, dt));
    text += row;
  }
  return text;
}

std::string FluxPlot::write(const std::string& out_dir, const std::vector<PhaseSpan>& spans,
                             const std::string& title, std::string* why) const {
  const std::string data = out_dir + "/flux.tsv", png = out_dir + "/flux.png", script = out_dir + "/flux.gp";
  std::ofstream(data) << table();
  if (samples_.size() < 2) {
    *why = "too short a play to plot";
    return "";
  }
  std::string gp = "set terminal pngcairo size 1100,560 font 'sans,10'\n";
  gp += "set output " + quoted(png) + "\n";
  gp += "set title " + quoted(title) + "\n";
  gp += "set xlabel 'seconds since the player started'\nset ylabel 'kbit/s'\n";
  gp += "set bmargin 6\nset key at screen 0.5, screen 0.04 center horizontal maxrows 1 width 2\nset grid ytics\nset yrange [0:*]\n";
  char range[64];
  snprintf(range, sizeof range, "set xrange [0:%.1f]\n", samples_.back().t);
  gp += range;
  int n = 0;
  for (const PhaseSpan& s : spans) {
    const char* colour = shade(s.phase);
    if (!colour || s.to <= s.from) continue;
    // No name where it would run off the right edge.
    bool named = s.from < samples_.back().t * 0.92;
    ++n;
    char line[256];
    snprintf(line, sizeof line,
             "set object %d rect from %.2f, graph 0 to %.2f, graph 1 fc rgb '%s' fs solid 1.0 noborder behind\n",
             n, s.from, s.to, colour);
    gp += line;
    if (named) {
      snprintf(line, sizeof line, "set label %d %s at %.2f, graph 0.96 offset 0.5,0 tc rgb '#505050'\n", n,
               quoted(s.phase).c_str(), s.from);
      gp += line;
    }
  }
  gp += "plot " + quoted(data) + " using 1:2 with fsteps lw 2 lc rgb '#d04020' title 'CDN', " + quoted(data) +
        " using 1:3 with fsteps lw 2 lc rgb '#2060c0' title 'peers: useful', " + quoted(data) +
        " using 1:4 with fsteps lw 1 lc rgb '#8040a0' title 'duplicate', " + quoted(data) +
        " using 1:5 with fsteps lw 1 lc rgb '#c09000' title 'late', " + quoted(data) +
        " using 1:6 with fsteps lw 1 lc rgb '#20a060' title 'test', " + quoted(data) +
        " using 1:7 with fsteps lw 1 dt 2 lc rgb '#404040' title 'overhead'\n";
  std::ofstream(script) << gp;
  Child gnuplot;
  if (gnuplot.start({"gnuplot", script}, out_dir + "/gnuplot.log") != 0) {
    *why = "cannot run gnuplot";
    return "";
  }
  gnuplot.wait_for("\x01", 20000);  // reads until the program ends
  gnuplot.stop();
  struct stat st {};
  if (gnuplot.exit_status() == 127) {
    *why = "gnuplot is not installed (scripts/setup installs gnuplot-nox); the data is in " + data;
    return "";
  }
  if (gnuplot.exit_status() != 0 || stat(png.c_str(), &st) != 0 || st.st_size == 0) {
    *why = "gnuplot failed (status " + std::to_string(gnuplot.exit_status()) + ", see " + out_dir + "/gnuplot.log)";
    return "";
  }
  return png;
}

}  // namespace demo
