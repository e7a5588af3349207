// The P2P session's piece handler against a play that is only a record of
// calls: what a peer sends can neither grow the session's memory without
// end nor produce a wrong chunk. The network side runs end to end in
// tests/e2e (in a namespace of its own).
#include "session/p2p/p2p_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sdk/lifetime.h"
#include "sdk/log.h"
#include "sdk/worker_loop.h"
#include "session/p2p/peer_list.h"
#include "session/stats/traffic_stats.h"

namespace lumora {
namespace {

constexpr uint32_t kK = 32, kT = 864;

class FakePlay final : public PeerHost, public SourceSink {
 public:
  FakePlay() : list(nullptr) {}
  // PeerHost
  uint32_t need_chunk_id() const override { return need; }
  bool chunk_waiting(uint32_t id) const override { return id == waiting; }
  bool first_waiting(uint32_t* id) const override {
    if (waiting == 0) return false;
    *id = waiting;
    return true;
  }
  const std::string& source_uid() const override { return uid; }
  int chunk_ppc() const override { return ppc; }
  int chunk_psize() const override { return static_cast<int>(kT); }
  PlayPhase play_phase() const override { return PlayPhase::kMulti; }
  double stream_cps() const override { return 4; }
  double stream_fps() const override { return 25; }
  double take_video_tags() override { return 25; }
  unsigned piece_redundancy() const override { return 0; }
  void set_piece_redundancy(unsigned) override {}
  void set_cdn_reason(CdnReason) override {}
  PeerList& peers() override { return list; }
  ReportRecord& report() override { return record; }
  void peers_passed() override {}
  void p2p_over(bool) override { ++over; }
  void peers_delivered(uint32_t chunk_id) override { delivered.push_back(chunk_id); }
  bool edge_feeding() const override { return false; }
  int64_t player_wait_ms() const override { return -1; }
  bool rescue_chunk(uint32_t) override { return false; }
  // SourceSink
  void on_source_ready(PlaySource&) override {}
  void on_source_chunk(PlaySource&, std::unique_ptr<Chunk> chunk) override {
    need = chunk->chunk_id + 1;
    chunks.push_back(std::move(chunk));
  }
  void on_source_bytes(PlaySource&, const uint8_t*, size_t) override {}
  void on_source_batch_end(PlaySource&) override {}
  void on_source_traffic(PlaySource&, uint64_t, TrafficFrom) override {}
  void on_source_end(PlaySource&, SourceEnd) override {}

  uint32_t need = 100;
  uint32_t waiting = 0;
  int ppc = static_cast<int>(kK);
  int over = 0;
  std::string uid = "u";
  PeerList list;
  ReportRecord record;
  std::vector<std::unique_ptr<Chunk>> chunks;
  std::vector<uint32_t> delivered;
};

class RtmfpSessionPieces : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(global_loop_create_standalone(), 0);
    saved_mask_ = log_mask.exchange(0);
    // The loop is not run: no timer fires, nothing is bound or sent.
    session_ = P2pSession::create(play_, play_, "http://live.lumora.test/live/s.flv");
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override {
    session_.reset();
    destroy_retired();
    log_mask = saved_mask_;
  }
  std::vector<uint8_t> symbol(uint32_t chunk, uint32_t index) const {
    std::vector<uint8_t> s(kT);
    for (uint32_t i = 0; i < kT; ++i) s[i] = static_cast<uint8_t>(chunk * 7 + index * 13 + i);
    return s;
  }
  int offer(uint32_t chunk, uint32_t index) {
    std::vector<uint8_t> s = symbol(chunk, index);
    return session_->on_piece(chunk, index, s.data(), kT, 1000);
  }

  FakePlay play_;
  std::unique_ptr<P2pSession> session_;
  unsigned saved_mask_ = 0;
};

TEST_F(RtmfpSessionPieces, SourceSymbolsRebuildTheChunkInItsLayout) {
  for (uint32_t i = kK; i-- > 0;) ASSERT_EQ(offer(100, i), 0);
  ASSERT_EQ(play_.chunks.size(), 1u);
  const Chunk& c = *play_.chunks[0];
  EXPECT_EQ(c.chunk_id, 100u);
  EXPECT_EQ(c.type, kChunkStreamData);
  EXPECT_EQ(c.from_p2p, 1);
  ASSERT_EQ(c.length, kK * kT + 4);
  EXPECT_EQ(c.data[0] << 24 | c.data[1] << 16 | c.data[2] << 8 | c.data[3], 100);
  for (uint32_t i = 0; i < kK; ++i)
    EXPECT_EQ(memcmp(c.data.get() + 4 + i * kT, symbol(100, i).data(), kT), 0) << i;
  EXPECT_EQ(session_->pending_assemblies(), 0u);
  EXPECT_EQ(play_.record.traffic.period.useful_pieces, kK);
  EXPECT_EQ(play_.delivered, (std::vector<uint32_t>{100}));
}

// Every symbol byte lands in one class: useful once its chunk reached the
// play (pending until then), duplicate when the chunk had it, late when the
// play had the chunk already, from the edge or from this session.
TEST_F(RtmfpSessionPieces, EverySymbolIsClassedOnce) {
  const TrafficPeriod& p = play_.record.traffic.period;
  for (uint32_t i = 0; i < kK - 1; ++i) ASSERT_EQ(offer(100, i), 0);
  ASSERT_EQ(offer(100, 3), 0);  // a duplicate
  EXPECT_EQ(session_->pending_symbol_bytes(), (kK - 1) * kT);
  EXPECT_EQ(p.peer.useful_bytes, 0u);
  EXPECT_EQ(p.peer.duplicate_bytes, kT);
  ASSERT_EQ(offer(100, kK - 1), 0);  // completes the chunk: the play takes it
  EXPECT_EQ(session_->pending_symbol_bytes(), 0u);
  EXPECT_EQ(p.peer.useful_bytes, kK * kT);
  ASSERT_EQ(offer(100, kK + 5), 0);  // a symbol of the chunk the play has now
  ASSERT_EQ(offer(99, 0), 0);
  EXPECT_EQ(p.peer.late_bytes, 2 * kT);
  // A chunk the edge gave while its pieces were coming: what it held is late.
  for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(offer(101, i), 0);
  EXPECT_EQ(session_->pending_symbol_bytes(), 10 * kT);
  play_.need = 102;
  session_->check_missing_data();
  EXPECT_EQ(session_->pending_symbol_bytes(), 0u);
  EXPECT_EQ(p.peer.late_bytes, 12 * kT);
  EXPECT_EQ(p.peer.useful_bytes + p.peer.duplicate_bytes + p.peer.late_bytes, (kK + 1 + 2 + 10) * kT);
  EXPECT_EQ(p.pieces_received, kK + 1 + 2 + 10);
  EXPECT_EQ(p.useful_pieces, kK + 10);
  // Symbols still pending when the session closes were of no use either.
  for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(offer(103, i), 0);
  session_->close();
  EXPECT_EQ(p.peer.late_bytes, 16 * kT);
}

TEST_F(RtmfpSessionPieces, PiecesTheSessionCannotUseOpenNothing) {
  struct Case {
    const char* name;
    uint32_t chunk;
  } cases[] = {
      {"below the chunk the play needs", 99},
      {"waiting complete in the play", 101},
      {"too far ahead", 100 + kMaxAssemblyAhead},
  };
  play_.waiting = 101;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offer(c.chunk, 0), 0);
    EXPECT_EQ(session_->pending_assemblies(), 0u);
  }
  EXPECT_EQ(play_.record.traffic.period.pieces_received, 3u);
  EXPECT_EQ(play_.record.traffic.period.useful_pieces, 0u);
}

TEST_F(RtmfpSessionPieces, AssembliesAheadAreBoundedAndAFloodOfOnePieceIsIgnored) {
  for (uint32_t id = 100; id < 100 + kMaxAssemblyAhead; ++id) ASSERT_EQ(offer(id, 0), 0);
  EXPECT_EQ(session_->pending_assemblies(), kMaxAssemblies);
  // The same piece again and again: stored once, nothing delivered.
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(offer(100, 0), 0);
  EXPECT_EQ(session_->pending_assemblies(), kMaxAssemblies);
  EXPECT_TRUE(play_.chunks.empty());
  // The chunk the play needs still completes.
  for (uint32_t i = 1; i < kK; ++i) ASSERT_EQ(offer(100, i), 0);
  ASSERT_EQ(play_.chunks.size(), 1u);
  EXPECT_EQ(session_->pending_assemblies(), kMaxAssemblies - 1);
  // Its count of symbols gives way to a new chunk when the table is full.
  ASSERT_EQ(offer(100 + kMaxAssemblies, 0), 0);
  EXPECT_EQ(session_->pending_assemblies(), kMaxAssemblies);
}

TEST_F(RtmfpSessionPieces, APieceThatCannotBeDecodedDropsThePeer) {
  std::vector<uint8_t> short_piece(kT - 1, 1);
  EXPECT_EQ(session_->on_piece(100, 0, short_piece.data(), kT - 1, 1000), -1);
  // A chunk size no assembly can take: the same.
  play_.ppc = 5000;
  EXPECT_EQ(offer(102, 0), -1);
  EXPECT_EQ(play_.over, 0);  // dropping the peer is the caller's
}

}  // namespace
}  // namespace lumora
