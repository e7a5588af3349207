// Traffic statistics of a play: where add_traffic puts bytes, the period
// close with its process-wide counters, the P2P credit and its error line,
// waste, shares and the three STATE lines, and the clearing of a period.
#include "session/stats/traffic_stats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lumora/lumora.h"
#include "sdk/log.h"
#include "sdk/traffic_counters.h"

namespace lumora {
namespace {

constexpr int kPpc = 32;
constexpr int kPsize = 864;

struct StateLog {
  unsigned saved;
  StateLog() : saved(log_mask.exchange(kLogBitState)) { testing::internal::CaptureStdout(); }
  ~StateLog() { log_mask = saved; }
  std::string take() { return testing::internal::GetCapturedStdout(); }
};

// The message of every log line, without the "[time][LEVEL]" prefix.
std::string messages(const std::string& out) {
  std::string result;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    size_t tag = line.find("][");
    size_t close = tag == std::string::npos ? std::string::npos : line.find(']', tag + 2);
    result += close == std::string::npos ? line : line.substr(close + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return result;
}

TEST(TrafficStats, AddTrafficGoesToBkjSkjOrTheCdnReason) {
  struct Case {
    bool bkj, skj;
    int reason;
    uint32_t cdn, bkj_bytes, skj_bytes;
    int reason_slot;  // -1: no reason counter
  };
  const Case cases[] = {
      {false, false, 0, 100, 0, 0, 0},   {false, false, 9, 100, 0, 0, 9},  {false, false, 4, 100, 0, 0, 4},
      {true, false, 3, 0, 100, 0, -1},   {false, true, 3, 0, 0, 100, -1},  {true, true, 3, 0, 100, 0, -1},
      {false, false, 10, 100, 0, 0, -1}, {false, false, -1, 100, 0, 0, -1},
  };
  for (const Case& c : cases) {
    TrafficStats st;
    st.add_traffic(60, c.bkj, c.skj, static_cast<CdnReason>(c.reason));
    st.add_traffic(40, c.bkj, c.skj, static_cast<CdnReason>(c.reason));
    std::string what = "bkj " + std::to_string(c.bkj) + " skj " + std::to_string(c.skj) + " reason " +
                       std::to_string(c.reason);
    EXPECT_EQ(st.period.cdn_bytes, c.cdn) << what;
    EXPECT_EQ(st.period.bkj_bytes, c.bkj_bytes) << what;
    EXPECT_EQ(st.period.skj_bytes, c.skj_bytes) << what;
    for (int r = 0; r < kCdnReasonCount; ++r)
      EXPECT_EQ(st.period.cdn_reason_bytes[r], r == c.reason_slot ? 100u : 0u) << what << " slot " << r;
  }
}

// The reasons keep the numbers the cycle report's "dc0" to "dc9" carry.
TEST(TrafficStats, CdnReasonsKeepTheirReportNumbers) {
  const std::pair<CdnReason, int> numbers[] = {
      {CdnReason::kNone, 0},           {CdnReason::kRendezvous, 1},       {CdnReason::kPeersUnderTest, 2},
      {CdnReason::kPeerUidMismatch, 3}, {CdnReason::kPeerConnectFailed, 4}, {CdnReason::kPeerTooSlow, 5},
      {CdnReason::kP2pFrameRateLow, 6}, {CdnReason::kNoPeerToTest, 7},     {CdnReason::kMultiModeOff, 8},
      {CdnReason::kNotInDomainList, 9},
  };
  for (const auto& [reason, number] : numbers) {
    EXPECT_EQ(cdn_reason_number(reason), number);
    TrafficStats st;
    st.add_traffic(7, false, false, reason);
    EXPECT_EQ(st.period.cdn_reason_bytes[number], 7u) << number;
  }
}

// P2P credit = bkj + skj − test − duplicate − late symbol bytes, or the
// error line and nothing when the peer bytes do not cover the rest; the
// same at a period close and for the unfinished period of a play that ends.
TEST(TrafficStats, PeerCreditOrTheErrorLine) {
  struct Case {
    uint32_t bkj, skj, test;
    uint64_t duplicate, late;
    bool error;
    uint64_t credit;
  };
  const Case cases[] = {
      {10000, 5000, 0, 0, 0, false, 15000},
      {10000, 5000, 1000, 0, 0, false, 14000},
      {20000, 0, 1000, 864, 864, false, 20000 - 1000 - 2 * 864},
      {1728, 0, 0, 864, 864, false, 0},    // exactly covered: credit 0, no error
      {1727, 0, 0, 864, 864, true, 0},     // one byte short
      {500, 499, 1000, 0, 0, true, 0},     // test bytes alone exceed the peer bytes
      {0, 0, 0, 0, 0, false, 0},           // a CDN-only period
      {0, 3000, 0, 0, 0, false, 3000},     // skj bytes count as well
  };
  for (const Case& c : cases) {
    for (bool at_end : {false, true}) {
      TrafficStats st;
      st.period.bkj_bytes = c.bkj;
      st.period.skj_bytes = c.skj;
      st.period.test_bytes = c.test;
      st.count_symbols(SymbolUse::kDuplicate, c.duplicate);
      st.count_symbols(SymbolUse::kLate, c.late);
      st.period.pieces_received = 12;
      st.period.useful_pieces = 10;
      uint64_t before = traffic_p2p_bytes.load();
      StateLog log;
      if (at_end) {
        st.close_unfinished_period();
      } else {
        st.close_period(30, kPpc, kPsize);
      }
      std::string out = messages(log.take());
      std::string error = "flux stat error|down_bkj=" + std::to_string(c.bkj) + "|down_skj=" +
                          std::to_string(c.skj) + "|p_count=12|u_piece=10|\n";
      std::string what =
          "bkj " + std::to_string(c.bkj) + " test " + std::to_string(c.test) + (at_end ? " at end" : "");
      EXPECT_EQ(out.find(error) != std::string::npos, c.error) << what << "\n" << out;
      EXPECT_EQ(traffic_p2p_bytes.load() - before, c.credit) << what;
      if (at_end) {
        // Only the error line, if any; the period is gone, so nothing counts twice.
        EXPECT_EQ(out, c.error ? error : "") << what;
        EXPECT_EQ(st.period.bkj_bytes + st.period.skj_bytes + st.period.test_bytes, 0u) << what;
        continue;
      }
      // The totals grow whether or not peers were credited.
      EXPECT_EQ(st.total.bkj_bytes, c.bkj) << what;
      EXPECT_EQ(st.total.skj_bytes, c.skj) << what;
      EXPECT_EQ(st.total.test_bytes, c.test) << what;
    }
  }
}

// The peer classes add up to what the socket received; symbols still
// pending count as useful until settled, and a period that begins with
// symbols pending at the last close does not count them again, so that
// its overhead and waste are its own.
TEST(TrafficStats, PeerClassesAddUpToTheSocketBytesAcrossPeriods) {
  TrafficStats st;
  st.add_peer_socket_bytes(10000);
  st.count_symbols(SymbolUse::kUseful, 6000);
  st.count_symbols(SymbolUse::kDuplicate, 864);
  st.add_test_bytes(500);
  PeerByteClasses c = st.peer_classes(1728);
  EXPECT_EQ(c.useful, 6000u + 1728);
  EXPECT_EQ(c.duplicate, 864u);
  EXPECT_EQ(c.late, 0u);
  EXPECT_EQ(c.test, 500u);
  EXPECT_EQ(c.overhead, 10000u - 6000 - 1728 - 864 - 500);
  EXPECT_EQ(c.sum(), 10000u);

  st.close_period(30, kPpc, kPsize, 1728);
  EXPECT_EQ(st.period.waste_bytes, 864u + 500 + c.overhead);
  st.clear_period();
  // The pending symbols settle as useful in the next period, beside 7000
  // new useful bytes and one late piece.
  st.add_peer_socket_bytes(10000);
  st.count_symbols(SymbolUse::kUseful, 1728 + 7000);
  st.count_symbols(SymbolUse::kLate, 864);
  c = st.peer_classes(0);
  EXPECT_EQ(c.sum(), 20000u);
  EXPECT_EQ(c.useful, 6000u + 1728 + 7000);
  st.close_period(30, kPpc, kPsize, 0);
  EXPECT_EQ(st.period.waste_bytes, 864u + (10000 - 7000 - 864));
  EXPECT_EQ(st.total.peer.socket_bytes, 20000u);

  // More classed than the socket saw (a count read late): no negative overhead.
  TrafficStats odd;
  odd.count_symbols(SymbolUse::kUseful, 100);
  EXPECT_EQ(odd.peer_classes(0).overhead, 0u);
}

TEST(TrafficStats, CdnBytesReachTheProcessCounterOncePerPeriodFromEveryPlay) {
  uint64_t cdn0 = traffic_cdn_bytes.load();
  uint64_t p2p0 = traffic_p2p_bytes.load();
  TrafficStats a, b;
  a.add_traffic(1000, false, false, CdnReason::kNotInDomainList);
  b.add_traffic(700, false, false, CdnReason::kNone);
  a.add_traffic(24, false, false, CdnReason::kNotInDomainList);
  EXPECT_EQ(traffic_cdn_bytes.load(), cdn0);  // nothing before the period closes
  a.close_period(30, kPpc, kPsize);
  EXPECT_EQ(traffic_cdn_bytes.load(), cdn0 + 1024);
  b.close_period(30, kPpc, kPsize);
  EXPECT_EQ(traffic_cdn_bytes.load(), cdn0 + 1724);
  // The period has to be cleared, or its bytes would count again.
  a.clear_period();
  a.close_period(30, kPpc, kPsize);
  EXPECT_EQ(traffic_cdn_bytes.load(), cdn0 + 1724);
  a.add_traffic(6, false, false, CdnReason::kNotInDomainList);
  a.close_period(30, kPpc, kPsize);
  EXPECT_EQ(traffic_cdn_bytes.load(), cdn0 + 1730);
  EXPECT_EQ(a.total.cdn_bytes, 1030u);
  // The play ends with bytes in its open period: they count once, and
  // without the period's lines.
  a.clear_period();
  a.add_traffic(70, false, false, CdnReason::kNotInDomainList);
  {
    StateLog log;
    a.close_unfinished_period();
    a.close_unfinished_period();
    EXPECT_EQ(log.take(), "");
  }
  EXPECT_EQ(traffic_cdn_bytes.load(), cdn0 + 1800);
  EXPECT_EQ(traffic_p2p_bytes.load(), p2p0);
  // What the library's callers see.
  unsigned long long cdn = 0, p2p = 1;
  Lumora::get_flux(cdn, p2p);
  EXPECT_EQ(cdn, cdn0 + 1800);
  EXPECT_EQ(p2p, p2p0);
}

TEST(TrafficStats, WasteTotalsSharesFrameRateAndClearing) {
  TrafficStats st;
  st.add_traffic(60000, false, false, CdnReason::kPeersUnderTest);
  st.add_traffic(30000, true, false, CdnReason::kPeersUnderTest);
  st.add_traffic(10000, false, true, CdnReason::kPeersUnderTest);
  st.add_test_bytes(500);
  st.add_peer_socket_bytes(42000);
  st.count_symbols(SymbolUse::kUseful, 35000);
  st.count_symbols(SymbolUse::kDuplicate, 1728);
  st.count_symbols(SymbolUse::kLate, 864);
  st.count_emitted_chunk(false, 100);
  st.count_emitted_chunk(true, 50);
  st.count_emitted_chunk(true, 0);
  for (int i = 0; i < 5; ++i) st.count_offered_chunk();
  st.count_late_chunk(false);
  st.count_late_chunk(true);
  for (int i = 0; i < 7; ++i) st.count_piece_received();
  for (int i = 0; i < 4; ++i) st.count_useful_piece();
  for (int i = 0; i < 45; ++i) st.count_video_tag();
  st.count_missing_request();
  st.count_connection(conn_counter_for_type(kConnBkjConnected, 1));
  st.count_connection(kConnRendezvousFailed);
  st.count_connection(kConnCounterCount);  // out of range: ignored
  st.count_multi_test_entry();

  st.close_period(15, kPpc, kPsize);
  // Test, duplicate, late and overhead bytes, the fill and the CDN's late
  // chunk (the peers' late chunk is in their late symbols).
  const uint64_t overhead = 42000 - 35000 - 1728 - 864 - 500;
  const uint64_t waste = 500 + 1728 + 864 + overhead + 150 + 32 * 864;
  EXPECT_EQ(st.period.waste_bytes, waste);
  EXPECT_EQ(st.total.waste_bytes, waste);
  EXPECT_DOUBLE_EQ(st.fps_avg, 3.0);
  EXPECT_DOUBLE_EQ(st.cdn_share, 60.0);
  EXPECT_DOUBLE_EQ(st.bkj_share, 30.0);
  EXPECT_DOUBLE_EQ(st.skj_share, 10.0);
  EXPECT_DOUBLE_EQ(st.p2p_share, 40.0);
  EXPECT_EQ(st.total.fill_bytes, 150u);
  EXPECT_EQ(st.total.offered_chunks, 5u);
  EXPECT_EQ(st.total.late_chunks, 2u);
  EXPECT_EQ(st.total.late_cdn_chunks, 1u);
  EXPECT_EQ(st.total.peer.useful_bytes, 35000u);
  EXPECT_EQ(st.total.pieces_received, 7u);
  EXPECT_EQ(st.total.useful_pieces, 4u);
  EXPECT_EQ(st.total.cdn_chunks, 1u);
  EXPECT_EQ(st.total.p2p_chunks, 2u);
  EXPECT_EQ(st.total.connections[kConnSkjConnected], 1u);
  EXPECT_EQ(st.total.connections[kConnRendezvousFailed], 1u);
  EXPECT_EQ(st.total.connections[kConnBkjConnected], 0u);
  // The period's counters stay for the cycle report until cleared.
  EXPECT_EQ(st.period.cdn_reason_bytes[2], 60000u);
  EXPECT_EQ(st.period.missing_requests, 1u);

  st.clear_period();
  const TrafficPeriod zero;
  EXPECT_EQ(memcmp(&st.period.cdn_reason_bytes, &zero.cdn_reason_bytes, sizeof zero.cdn_reason_bytes), 0);
  EXPECT_EQ(st.period.cdn_bytes + st.period.bkj_bytes + st.period.skj_bytes + st.period.test_bytes +
                st.period.fill_bytes + st.period.cdn_chunks + st.period.p2p_chunks + st.period.offered_chunks +
                st.period.pieces_received + st.period.useful_pieces + st.period.missing_requests +
                st.period.video_tags,
            0u);
  EXPECT_EQ(st.period.late_chunks + st.period.late_cdn_chunks + st.period.waste_bytes, 0u);
  EXPECT_EQ(st.period.peer.socket_bytes + st.period.peer.useful_bytes + st.period.peer.duplicate_bytes +
                st.period.peer.late_bytes,
            0u);
  for (uint32_t c : st.period.connections) EXPECT_EQ(c, 0u);

  // A later period adds to the totals; the shares follow the totals.
  st.add_traffic(100000, false, false, CdnReason::kNone);
  st.close_period(15, kPpc, kPsize);
  EXPECT_EQ(st.total.cdn_bytes, 160000u);
  EXPECT_DOUBLE_EQ(st.cdn_share, 80.0);
  EXPECT_DOUBLE_EQ(st.p2p_share, 20.0);
  EXPECT_EQ(st.total.waste_bytes, waste);
  EXPECT_DOUBLE_EQ(st.fps_avg, 0.0);
}

TEST(TrafficStats, TheThreeStateLines) {
  TrafficStats st;
  st.add_traffic(5000, false, false, CdnReason::kNone);
  st.add_traffic(3000, true, false, CdnReason::kNone);
  st.count_emitted_chunk(false, 10);
  st.count_emitted_chunk(false, 10);
  st.count_emitted_chunk(false, 10);
  st.count_emitted_chunk(true, 20);
  st.count_late_chunk(false);
  for (int i = 0; i < 4; ++i) st.count_piece_received();
  for (int i = 0; i < 3; ++i) st.count_useful_piece();
  st.count_multi_test_entry();
  StateLog log;
  st.close_period(30, kPpc, kPsize);
  const unsigned waste = 50 + 32 * 864;
  EXPECT_EQ(messages(log.take()),
            "orvo chunk: 3, rtmfp chunk: 1, rtmfp percent: 25.0%, cdn_bytes 5000, bkj_bytes 3000, skj_bytes 0, "
            "kjtest_bytes 0, fill_zero 50, unuse chunk all 1, waste_all " +
                std::to_string(waste) +
                ".\n"
                "orvo chunk all: 3, rtmfp chunk all: 1, rtmfp percent all: 25.0%, try multiple count 1.\n"
                "rtmfp recv piece count: 4, useful piece count: 3, waste percent: 25.0%.\n");
}

TEST(TrafficStats, APeriodWithoutChunksWritesNotANumberAndTouchesNoCounter) {
  uint64_t cdn0 = traffic_cdn_bytes.load();
  uint64_t p2p0 = traffic_p2p_bytes.load();
  TrafficStats st;
  StateLog log;
  st.close_period(30, kPpc, kPsize);
  std::string out = messages(log.take());
  EXPECT_NE(out.find("rtmfp chunk: 0, rtmfp percent: nan%,"), std::string::npos) << out;
  EXPECT_NE(out.find("rtmfp percent all: nan%,"), std::string::npos) << out;
  EXPECT_NE(out.find("waste percent: 0.0%.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("flux stat error"), std::string::npos) << out;
  EXPECT_EQ(traffic_cdn_bytes.load(), cdn0);
  EXPECT_EQ(traffic_p2p_bytes.load(), p2p0);
  EXPECT_DOUBLE_EQ(st.p2p_share, 0.0);
}

}  // namespace
}  // namespace lumora
