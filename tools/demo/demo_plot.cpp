/*
 * Collects byte counters and stalls during a play and at its end turns them into a table, a
 * gnuplot script and a picture. Phase changes become spans, which give both the shaded areas and
 * the names, the latter placed by a layout that knows nothing of gnuplot. FluxPlot keeps running
 * totals as they come; rates are worked out only when the table is made, from neighbouring
 * samples. The table is written before anything that can fail, so the data outlives a missing
 * gnuplot.
 */
#include "demo_plot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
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
  // Inside single quotes gnuplot reads two quotes as one, so "it's" becomes 'it''s'.
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// Each change closes the span before it. Changes at 0 (single), 8 (multi test) and 10 (multi) with
// an end of 30 give the spans 0 to 8, 8 to 10 and 10 to 30; no changes give no spans.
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

namespace {

// A phase's one-letter name where its full one does not fit.
std::string short_name(const std::string& phase) {
  // The first letter would be M, the same as for "multi", and the legend could not tell them
  // apart.
  if (phase == "multi test") return "T";
  if (phase.empty()) return "?";
  return std::string(1, static_cast<char>(toupper(static_cast<unsigned char>(phase[0]))));
}

}  // namespace

LabelLayout layout_phase_labels(const std::vector<PhaseSpan>& spans, double end, double char_seconds, int rows) {
  LabelLayout out;
  // The start value lies below every possible time, so all rows are free for the first name.
  std::vector<double> row_end(static_cast<size_t>(rows > 0 ? rows : 0), -1e300);  // where each row is free
  auto free_row = [](const std::vector<double>& ends, double from) {
    for (size_t r = 0; r < ends.size(); ++r)
      if (from >= ends[r]) return static_cast<int>(r);
    return -1;
  };
  auto nameable = [&](const PhaseSpan& s) { return s.to > s.from && s.from >= 0 && s.from < end; };
  // Where the name's room ends, gap included: at 0.5 s a character, "multi test" starting at 8 s
  // holds its row until 8 + 11 * 0.5 = 13.5 s, its letter only until 9 s.
  auto right_of = [&](const PhaseSpan& s, const std::string& text) {
    return s.from + static_cast<double>(text.size() + 1) * char_seconds;
  };
  std::vector<std::string> legend;
  for (size_t i = 0; i < spans.size(); ++i) {
    const PhaseSpan& s = spans[i];
    if (!nameable(s)) continue;
    const int r = free_row(row_end, s.from);
    const std::string full = s.phase, letter = short_name(s.phase);
    const bool full_fits = right_of(s, full) <= end, letter_fits = right_of(s, letter) <= end;
    // The letter is the shortest form, so when even that runs past the end there is nothing left
    // to try.
    if (r < 0 || !letter_fits) {
      ++out.unnamed;
      continue;
    }
    // The full name, unless it takes the next phase's last free row and the
    // letter would leave that row free.
    bool use_full = full_fits;
    // Looks for the next span that will ask for a row; spans without a name do not count.
    size_t next = i + 1;
    while (next < spans.size() && !nameable(spans[next])) ++next;
    if (use_full && next < spans.size()) {
      std::vector<double> with_full = row_end, with_letter = row_end;
      with_full[static_cast<size_t>(r)] = right_of(s, full);
      with_letter[static_cast<size_t>(r)] = right_of(s, letter);
      // Both outcomes are tried on copies of the rows. With one row, "multi test" from 8 to 13.5 s
      // and the next phase at 10 s, the letter is used, as it frees the row at 9 s. If the next
      // phase starts at 8.5 s, the letter would not help either and the full name stays.
      use_full = free_row(with_full, spans[next].from) >= 0 || free_row(with_letter, spans[next].from) < 0;
    }
    const std::string& text = use_full ? full : letter;
    row_end[static_cast<size_t>(r)] = right_of(s, text);
    out.labels.push_back({i, text, s.from, r});
    std::string entry = letter + " " + full;
    // A letter enters the legend once, however many phases use it.
    if (!use_full && std::find(legend.begin(), legend.end(), entry) == legend.end()) legend.push_back(entry);
  }
  for (const std::string& e : legend) out.legend += (out.legend.empty() ? "" : ", ") + e;
  return out;
}

void FluxPlot::add(double t, const FluxCounters& counters) {
  // Times must grow strictly: table divides by the time between neighbouring samples, and a
  // repeated second would make that zero.
  if (!samples_.empty() && t <= samples_.back().t) return;
  samples_.push_back({t, counters});
}

void FluxPlot::stall(double t, uint32_t count) {
  if (count > 0) stalls_.push_back({t, count});
}

namespace {

// kbit/s of a counter's growth; a counter that went back reads 0.
double rate(uint64_t from, uint64_t to, double seconds) {
  // The comparison comes before the subtraction because the counters are unsigned and a negative
  // difference would wrap to a huge number. 125000 bytes in one second give 1000 kbit/s.
  return to >= from ? static_cast<double>(to - from) * 8 / 1000 / seconds : 0;
}

}  // namespace

std::string FluxPlot::table() const {
  // Each row holds the rates over the interval that ends at its second
  // (plotted as forward steps); the first row starts the first interval.
  std::string text =
      "# second\tCDN kbit/s\tpeers: useful kbit/s\tduplicate kbit/s\tlate kbit/s\ttest kbit/s\toverhead kbit/s\t"
      "player kbit/s\n";
  char row[224];
  if (!samples_.empty()) {
    // With gnuplot's fsteps the line changes height first and then runs to the next point, so each
    // row's rate covers the interval before it. This row of zeros only gives the first interval
    // its left edge.
    snprintf(row, sizeof row, "%.2f\t0.0\t0.0\t0.0\t0.0\t0.0\t0.0\t0.0\n", samples_[0].t);
    text += row;
  }
  for (size_t i = 1; i < samples_.size(); ++i) {
    const FluxCounters& a = samples_[i - 1].c;
    const FluxCounters& b = samples_[i].c;
    double dt = samples_[i].t - samples_[i - 1].t;
    snprintf(row, sizeof row, "%.2f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\n", samples_[i].t,
             rate(a.cdn, b.cdn, dt), rate(a.useful, b.useful, dt), rate(a.duplicate, b.duplicate, dt),
             rate(a.late, b.late, dt), rate(a.test, b.test, dt), rate(a.overhead, b.overhead, dt),
             rate(a.player, b.player, dt));
    text += row;
  }
  return text;
}

std::string FluxPlot::write(const std::string& out_dir, const std::vector<PhaseSpan>& spans,
                             const std::string& title, std::string* why) const {
  const std::string data = out_dir + "/flux.tsv", png = out_dir + "/flux.png", script = out_dir + "/flux.gp";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // gnuplot opens it.
  std::ofstream(data) << table();
  if (samples_.size() < 2) {
    *why = "too short a play to plot";
    return "";
  }
  const double end = samples_.back().t;
  // The plot area's width is fixed by the margins, so a name's width in
  // seconds is known: kWidth * (right - left) pixels over `end` seconds.
  constexpr double kWidth = 1100, kLeft = 0.06, kRight = 0.98, kCharPixels = 7.5;
  // The plot area is 1100 * 0.92 = 1012 pixels wide; for a play of 60 s a character of 7.5 pixels
  // takes about 0.44 s. Changing the width, margins or font without these constants would make
  // names overlap or shorten them needlessly.
  const LabelLayout layout = layout_phase_labels(spans, end, kCharPixels * end / (kWidth * (kRight - kLeft)));
  char line[320];
  snprintf(line, sizeof line, "set terminal pngcairo size %.0f,600 font 'sans,10'\n", kWidth);
  std::string gp = line;
  gp += "set output " + quoted(png) + "\n";
  gp += "set title " + quoted(title) + "\n";
  gp += "set xlabel 'seconds since the player started'\nset ylabel 'kbit/s'\n";
  snprintf(line, sizeof line, "set lmargin at screen %.2f\nset rmargin at screen %.2f\n", kLeft, kRight);
  gp += line;
  gp += "set bmargin 6\nset key bmargin center horizontal maxcols 4\nset grid ytics\n";
  // Room above the lines for three rows of names.
  gp += "set yrange [0:*]\nset offsets 0, 0, graph 0.2, 0\n";
  snprintf(line, sizeof line, "set xrange [0:%.1f]\n", end);
  gp += line;
  int n = 0;
  for (const PhaseSpan& s : spans) {
    const char* colour = shade(s.phase);
    if (!colour || s.to <= s.from) continue;
    snprintf(line, sizeof line,
             "set object %d rect from %.2f, graph 0 to %.2f, graph 1 fc rgb '%s' fs solid 1.0 noborder behind\n",
             ++n, s.from, s.to, colour);
    gp += line;
  }
  // Objects and labels are numbered separately in gnuplot, so the count can restart here. It then
  // runs on through the legend and the stall counts, because a label number used twice would
  // replace the earlier label.
  n = 0;
  for (const PhaseLabel& l : layout.labels) {
    // Rows 0, 1 and 2 sit at heights 0.965, 0.920 and 0.875 of the plot area.
    snprintf(line, sizeof line, "set label %d %s at %.2f, graph %.3f offset 0.5,0 tc rgb '#505050' front\n", ++n,
             quoted(l.text).c_str(), l.x, 0.965 - 0.045 * l.row);
    gp += line;
  }
  std::string legend = layout.legend;
  if (layout.unnamed > 0)
    legend += (legend.empty() ? "" : "; ") + std::to_string(layout.unnamed) + " phase" +
              (layout.unnamed == 1 ? "" : "s") + " too short to name";
  if (!legend.empty()) {
    snprintf(line, sizeof line, "set label %d %s at graph 1, graph 1 offset 0,0.7 right tc rgb '#505050'\n", ++n,
             quoted("phases: " + legend).c_str());
    gp += line;
  }
  // A stall: a red dashed line at the second the SDK counted it, with the
  // count when more than one fell into the same poll.
  int a = 0;
  for (const Stall& st : stalls_) {
    snprintf(line, sizeof line,
             "set arrow %d from %.2f, graph 0 to %.2f, graph 1 nohead lw 1.5 dt 2 lc rgb '#e00000' front\n", ++a,
             st.t, st.t);
    gp += line;
    if (st.count > 1) {
      snprintf(line, sizeof line, "set label %d '%u' at %.2f, graph 0.02 offset 0.4,0 tc rgb '#e00000' front\n",
               ++n, st.count, st.t);
      gp += line;
    }
  }
  gp += "plot " + quoted(data) + " using 1:2 with fsteps lw 2 lc rgb '#d04020' title 'CDN', " + quoted(data) +
        " using 1:3 with fsteps lw 2 lc rgb '#2060c0' title 'peers: useful', " + quoted(data) +
        " using 1:4 with fsteps lw 1 lc rgb '#8040a0' title 'duplicate', " + quoted(data) +
        " using 1:5 with fsteps lw 1 lc rgb '#c09000' title 'late', " + quoted(data) +
        " using 1:6 with fsteps lw 1 lc rgb '#20a060' title 'test', " + quoted(data) +
        " using 1:7 with fsteps lw 1 dt 2 lc rgb '#404040' title 'overhead', " + quoted(data) +
        " using 1:8 with fsteps lw 1.5 lc rgb '#000000' title 'to the player'";
  // Arrows have no entry in the key, so a curve without points supplies one in the same style.
  if (!stalls_.empty()) gp += ", NaN with lines lw 1.5 dt 2 lc rgb '#e00000' title 'stall (wait > 500 ms)'";
  gp += "\n";
  std::ofstream(script) << gp;
  Child gnuplot;
  if (gnuplot.start({"gnuplot", script}, out_dir + "/gnuplot.log") != 0) {
    *why = "cannot run gnuplot";
    return "";
  }
  gnuplot.wait_for("\x01", 20000);  // reads until the program ends
  gnuplot.stop();
  struct stat st {};
  // 127 is the usual status for a program that was not found, told apart here to give a more
  // useful message.
  if (gnuplot.exit_status() == 127) {
    *why = "gnuplot is not installed (scripts/setup installs gnuplot-nox); the data is in " + data;
    return "";
  }
  // A status of 0 alone is not enough: the picture must also exist and hold data.
  if (gnuplot.exit_status() != 0 || stat(png.c_str(), &st) != 0 || st.st_size == 0) {
    *why = "gnuplot failed (status " + std::to_string(gnuplot.exit_status()) + ", see " + out_dir + "/gnuplot.log)";
    return "";
  }
  return png;
}

}  // namespace demo
