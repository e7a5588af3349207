#include "session/p2p/peer_policy.h"

#include <algorithm>

namespace lumora {

namespace {

double newest_mean(const std::vector<double>& values, int count) {
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += values[static_cast<size_t>(i)];
  return sum / count;
}

}  // namespace

void history_push(std::vector<double>& history, double value, size_t max) {
  history.insert(history.begin(), value);
  if (history.size() > max) history.resize(max);
}

double weighted_cps(const std::vector<double>& history) {
  static constexpr double kWeights[] = {1, 1, 1, 1, 0.8, 0.6, 0.4, 0.2};
  double sum = 0, weights = 0;
  size_t n = std::min(history.size(), std::size(kWeights));
  for (size_t i = 0; i < n; ++i) {
    sum += history[i] * kWeights[i];
    weights += kWeights[i];
  }
  return weights > 0 ? sum / weights : 0;
}

bool ratio_test(const std::vector<double>& ratios, int last_count, double min_mean) {
  if (last_count <= 0) return true;
  if (ratios.size() < static_cast<size_t>(last_count)) return false;
  return newest_mean(ratios, last_count) >= min_mean;
}

bool frame_rate_test(const std::vector<double>& ratios, int last_count, double min_mean) {
  if (last_count <= 0 || ratios.size() < static_cast<size_t>(last_count)) return true;
  // Written as "not below" so that a mean that is not a number passes.
  return !(newest_mean(ratios, last_count) < min_mean);
}

std::vector<uint32_t> distribute_pieces(const std::vector<bool>& is_skj, uint32_t total, uint32_t skj_max) {
  std::vector<uint32_t> need(is_skj.size(), 0);
  uint32_t left = total;
  bool any_bkj = std::find(is_skj.begin(), is_skj.end(), false) != is_skj.end();
  for (size_t i = 0; i < need.size() && left > 0; ++i)
    if (!is_skj[i]) {
      need[i] = 1;
      --left;
    }
  for (bool gave = true; left > 0 && gave;) {
    gave = false;
    for (size_t i = 0; i < need.size() && left > 0; ++i)
      if (is_skj[i] && need[i] < skj_max) {
        ++need[i];
        --left;
        gave = true;
      }
  }
  while (left > 0 && any_bkj)
    for (size_t i = 0; i < need.size() && left > 0; ++i)
      if (!is_skj[i]) {
        ++need[i];
        --left;
      }
  return need;
}

std::vector<MissingRequest> missing_requests(uint32_t need_chunk_id, uint32_t first_pending,
                                             const std::vector<AssemblyState>& assemblies, uint64_t now_ms,
                                             int timeout_ms, uint32_t ppc) {
  std::vector<MissingRequest> out;
  if (need_chunk_id != 0)
    for (uint32_t id = need_chunk_id; id < first_pending && out.size() < kMaxMissingRequests; ++id)
      out.push_back({id, ppc + 1});
  for (const AssemblyState& a : assemblies) {
    if (out.size() >= kMaxMissingRequests) break;
    if (now_ms < a.last_update || now_ms - a.last_update < static_cast<uint64_t>(std::max(timeout_ms, 0))) continue;
    uint32_t offered = static_cast<uint32_t>(std::max(a.offered, 0));
    out.push_back({a.chunk_id, offered < ppc ? ppc - offered : 2});
  }
  return out;
}

unsigned next_redundancy(unsigned current, unsigned missing_since_check, uint64_t useful_pieces,
                         uint64_t received_pieces, unsigned min, unsigned max) {
  unsigned r = current;
  if (missing_since_check > 0)
    ++r;
  else if (useful_pieces < received_pieces && r > 0)
    --r;
  return std::clamp(r, min, std::max(min, max));
}

int choose_missing_target(const std::vector<MissingTarget>& peers) {
  int best = -1;
  for (size_t i = 0; i < peers.size(); ++i) {
    const MissingTarget& p = peers[i];
    if (!p.ready) continue;
    if (best < 0) {
      best = static_cast<int>(i);
      continue;
    }
    const MissingTarget& b = peers[static_cast<size_t>(best)];
    if (b.is_skj != p.is_skj ? b.is_skj : p.ratio > b.ratio) best = static_cast<int>(i);
  }
  return best;
}

}  // namespace lumora
