#include "session/stats/traffic_stats.h"

#include <algorithm>
#include <limits>

#include "sdk/log.h"
#include "sdk/traffic_counters.h"

namespace lumora {

namespace {

// part × 100 / whole; not a number when there is nothing to divide.
double percent(double part, double whole) {
  if (whole == 0) return std::numeric_limits<double>::quiet_NaN();
  return part * 100 / whole;
}

}  // namespace

void TrafficStats::add_traffic(uint64_t bytes, bool is_bkj, bool is_skj, CdnReason cdn_reason) {
  auto n = static_cast<uint32_t>(bytes);
  if (is_bkj) {
    period.bkj_bytes += n;
  } else if (is_skj) {
    period.skj_bytes += n;
  } else {
    int slot = cdn_reason_number(cdn_reason);
    if (slot >= 0 && slot < kCdnReasonCount) period.cdn_reason_bytes[slot] += n;
    period.cdn_bytes += n;
  }
}

void TrafficStats::add_test_bytes(uint64_t bytes) { period.test_bytes += static_cast<uint32_t>(bytes); }

void PeerByteCounters::add(const PeerByteCounters& other) {
  socket_bytes += other.socket_bytes;
  useful_bytes += other.useful_bytes;
  duplicate_bytes += other.duplicate_bytes;
  late_bytes += other.late_bytes;
}

PeerByteClasses PeerByteCounters::classes(uint64_t test, uint64_t pending) const {
  PeerByteClasses c;
  c.useful = useful_bytes + pending;
  c.duplicate = duplicate_bytes;
  c.late = late_bytes;
  c.test = test;
  const uint64_t classed = c.useful + c.duplicate + c.late + c.test;
  // The socket's count is read after the messages it carried, so the rest
  // is never negative but for a period that began with symbols counted
  // pending in the one before.
  c.overhead = socket_bytes > classed ? socket_bytes - classed : 0;
  return c;
}

void TrafficStats::count_symbols(SymbolUse use, uint64_t bytes) {
  switch (use) {
    case SymbolUse::kUseful:
      period.peer.useful_bytes += bytes;
      return;
    case SymbolUse::kDuplicate:
      period.peer.duplicate_bytes += bytes;
      return;
    case SymbolUse::kLate:
      period.peer.late_bytes += bytes;
      return;
  }
}

PeerByteClasses TrafficStats::peer_classes(uint64_t pending) const {
  PeerByteCounters all = total.peer;
  all.add(period.peer);
  return all.classes(total.test_bytes + period.test_bytes, pending);
}

void TrafficStats::count_emitted_chunk(bool from_p2p, uint32_t fill) {
  period.fill_bytes += fill;
  if (from_p2p) {
    ++period.p2p_chunks;
    ++total.p2p_chunks;
  } else {
    ++period.cdn_chunks;
    ++total.cdn_chunks;
  }
}

void TrafficStats::count_connection(int which) {
  if (which >= 0 && which < kConnCounterCount) ++period.connections[which];
}

void TrafficStats::credit_process_counters() const {
  const TrafficPeriod& p = period;
  traffic_cdn_bytes.fetch_add(p.cdn_bytes);
  // Peer bytes that count as delivered: all of them but the test
  // connections' and the symbols that were of no use.
  const uint64_t peer_bytes = static_cast<uint64_t>(p.bkj_bytes) + p.skj_bytes;
  const uint64_t unused = p.test_bytes + p.peer.duplicate_bytes + p.peer.late_bytes;
  if (peer_bytes < unused) {
    log_state("flux stat error|down_bkj=%u|down_skj=%u|p_count=%u|u_piece=%u|\n", p.bkj_bytes, p.skj_bytes,
              p.pieces_received, p.useful_pieces);
  } else {
    traffic_p2p_bytes.fetch_add(peer_bytes - unused);
  }
}

void TrafficStats::close_period(int upload_interval, int ppc, int psize, uint64_t pending_symbol_bytes) {
  const TrafficPeriod& p = period;
  const uint64_t received = p.pieces_received;
  const uint64_t wasted_pieces = wasted_piece_count();
  const uint64_t piece_size = psize > 0 ? static_cast<uint64_t>(psize) : 0;
  const uint64_t chunk_size = ppc > 0 ? static_cast<uint64_t>(ppc) * piece_size : 0;

  total.cdn_bytes += p.cdn_bytes;
  total.bkj_bytes += p.bkj_bytes;
  total.skj_bytes += p.skj_bytes;
  total.test_bytes += p.test_bytes;
  total.fill_bytes += p.fill_bytes;
  total.rescue_bytes += p.rescue_bytes;
  total.peer.add(p.peer);
  credit_process_counters();

  total.pieces_received += p.pieces_received;
  total.useful_pieces += p.useful_pieces;
  total.offered_chunks += p.offered_chunks;
  total.late_chunks += p.late_chunks;
  total.late_cdn_chunks += p.late_cdn_chunks;
  for (int i = 0; i < kConnCounterCount; ++i) total.connections[i] += p.connections[i];

  // Waste: every peer byte that was not a useful symbol, the zero fill, and
  // the CDN's chunks that came after the peers' copy. Symbols pending at
  // the last close were this period's overhead-free part of the socket
  // count already; the ones pending now are the next period's.
  PeerByteCounters peer = p.peer;
  peer.useful_bytes -= std::min(peer.useful_bytes, pending_at_close_);
  const PeerByteClasses classes = peer.classes(p.test_bytes, pending_symbol_bytes);
  pending_at_close_ = pending_symbol_bytes;
  period.waste_bytes = classes.test + classes.duplicate + classes.late + classes.overhead +
                       static_cast<uint64_t>(p.fill_bytes) + p.late_cdn_chunks * chunk_size;
  total.waste_bytes += period.waste_bytes;

  fps_avg = upload_interval > 0 ? p.video_tags / static_cast<double>(upload_interval) : 0;

  const uint64_t all = total.cdn_bytes + total.bkj_bytes + total.skj_bytes;
  if (all > 0) {
    cdn_share = total.cdn_bytes * 100.0 / static_cast<double>(all);
    bkj_share = total.bkj_bytes * 100.0 / static_cast<double>(all);
    skj_share = total.skj_bytes * 100.0 / static_cast<double>(all);
    p2p_share = bkj_share + skj_share;
  }

  log_state(
      "orvo chunk: %u, rtmfp chunk: %u, rtmfp percent: %.1f%%, cdn_bytes %llu, bkj_bytes %llu, skj_bytes %llu, "
      "kjtest_bytes %llu, fill_zero %u, unuse chunk all %llu, waste_all %llu.\n",
      p.cdn_chunks, p.p2p_chunks, percent(p.p2p_chunks, static_cast<double>(p.p2p_chunks) + p.cdn_chunks),
      static_cast<unsigned long long>(total.cdn_bytes), static_cast<unsigned long long>(total.bkj_bytes),
      static_cast<unsigned long long>(total.skj_bytes), static_cast<unsigned long long>(total.test_bytes),
      total.fill_bytes, static_cast<unsigned long long>(total.late_chunks),
      static_cast<unsigned long long>(total.waste_bytes));
  log_state("orvo chunk all: %u, rtmfp chunk all: %u, rtmfp percent all: %.1f%%, try multiple count %d.\n",
            total.cdn_chunks, total.p2p_chunks,
            percent(total.p2p_chunks, static_cast<double>(total.p2p_chunks) + total.cdn_chunks),
            total.multi_test_entries);
  log_state("rtmfp recv piece count: %u, useful piece count: %u, waste percent: %.1f%%.\n", p.pieces_received,
            p.useful_pieces, static_cast<double>(wasted_pieces) * 100 / (static_cast<double>(received) + 0.001));
}

void TrafficStats::clear_period() { period = TrafficPeriod{}; }

uint64_t TrafficStats::wasted_piece_count() const {
  // Useful pieces are a subset of the received ones; a counting slip must
  // not turn the difference into a huge unsigned number.
  return period.pieces_received > period.useful_pieces ? period.pieces_received - period.useful_pieces : 0;
}

void TrafficStats::close_unfinished_period() {
  credit_process_counters();
  clear_period();
}

}  // namespace lumora
