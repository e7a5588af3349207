// The P2P session's piece handler against a play that is only a record of
// calls: what a peer sends can neither grow the session's memory without
// end nor produce a wrong chunk. The network side runs end to end in
// tests/e2e (in a namespace of its own).
#include "session/p2p/p2p_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "sdk/lifetime.h"
#include "raptorq/encoder.h"
#include "sdk/log.h"
#include "sdk/settings.h"
#include "sdk/worker_loop.h"
#include "session/p2p/peer_list.h"
#include "session/p2p/ptl_command.h"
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
  bool edge_feeding() const override { return feeding; }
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
  bool feeding = false;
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
    saved_mask_ = log_mask.exchange(getenv("P2P_TEST_LOG") ? 15u : 0u);
    saved_verify_ = settings_for_test().p2p_verify_chunks;
    // These symbols are no encoding of anything: the chunk is whatever its
    // K symbols say, as without verification.
    settings_for_test().p2p_verify_chunks = verify();
    // The loop is not run: no timer fires, nothing is bound or sent.
    session_ = P2pSession::create(play_, play_, "http://live.lumora.test/live/s.flv");
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override {
    session_.reset();
    destroy_retired();
    log_mask = saved_mask_;
    settings_for_test().p2p_verify_chunks = saved_verify_;
  }
  virtual bool verify() const { return false; }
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
  bool saved_verify_ = true;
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
  // One piece of every chunk of the window: the peer opens its quota.
  for (uint32_t id = 100; id < 100 + kMaxAssemblyAhead; ++id) ASSERT_EQ(offer(id, 0), 0);
  EXPECT_EQ(session_->pending_assemblies(), kPeerAssemblyQuota);
  // The same piece again and again: stored once, nothing delivered.
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(offer(100, 0), 0);
  EXPECT_EQ(session_->pending_assemblies(), kPeerAssemblyQuota);
  EXPECT_TRUE(play_.chunks.empty());
  // The chunk the play needs still completes, and frees a place of the
  // peer's quota for the next chunk it sends.
  for (uint32_t i = 1; i < kK; ++i) ASSERT_EQ(offer(100, i), 0);
  ASSERT_EQ(play_.chunks.size(), 1u);
  EXPECT_EQ(session_->pending_assemblies(), kPeerAssemblyQuota - 1);
  ASSERT_EQ(offer(100 + kPeerAssemblyQuota, 0), 0);
  ASSERT_EQ(offer(101 + kPeerAssemblyQuota, 0), 0);
  EXPECT_EQ(session_->pending_assemblies(), kPeerAssemblyQuota);
}

// A peer that sends one junk symbol of many chunks, near and far ahead,
// holds its quota of them and no more; the peer beside it opens its own
// chunks and the play gets them in order. Every symbol byte is classed.
TEST_F(RtmfpSessionPieces, AFloodingPeerLeavesAnHonestPeerItsAssemblies) {
  constexpr int kFlooder = 1, kHonest = 2;
  const std::vector<uint8_t> junk(kT, 0xee);
  const TrafficPeriod& p = play_.record.traffic.period;
  uint32_t offered = 0;
  for (uint32_t id = 108; id < 100 + 230; ++id, ++offered)
    ASSERT_EQ(session_->on_piece(id, 40, junk.data(), kT, 1000, kFlooder), 0);
  EXPECT_EQ(session_->pending_assemblies(), kPeerAssemblyQuota);
  for (uint32_t id = 100; id < 108; ++id)
    for (uint32_t i = 0; i < kK; ++i, ++offered) {
      std::vector<uint8_t> s = symbol(id, i);
      ASSERT_EQ(session_->on_piece(id, i, s.data(), kT, 1000, kHonest), 0);
    }
  ASSERT_EQ(play_.chunks.size(), 8u);
  for (uint32_t n = 0; n < 8; ++n) {
    EXPECT_EQ(play_.chunks[n]->chunk_id, 100 + n);
    EXPECT_EQ(memcmp(play_.chunks[n]->data.get() + 4, symbol(100 + n, 0).data(), kT), 0);
  }
  // Past the flooder's chunks, within the window: the honest peer opens it.
  const uint32_t past = 108 + kPeerAssemblyQuota;
  ASSERT_LT(past, play_.need + kMaxAssemblyAhead);
  std::vector<uint8_t> s = symbol(past, 0);
  ASSERT_EQ(session_->on_piece(past, 0, s.data(), kT, 1000, kHonest), 0);
  ++offered;
  EXPECT_EQ(session_->pending_assemblies(), kPeerAssemblyQuota + 1);
  EXPECT_EQ(p.pieces_received, offered);
  EXPECT_EQ(p.peer.useful_bytes, 8 * kK * kT);
  EXPECT_EQ(p.peer.useful_bytes + p.peer.duplicate_bytes + p.peer.late_bytes + session_->pending_symbol_bytes(),
            uint64_t{offered} * kT);
}

// What counts for a peer's speed and its progress: chunks the play can use
// that got a symbol they lacked from it, each once. Messages without pieces,
// pieces far ahead, of chunks the play has and duplicates count nothing,
// and move neither the peer's position nor its clock.
TEST_F(RtmfpSessionPieces, OnlyUsableSymbolsAreAPeersProgress) {
  PeerRecord record;
  PeerConnector* c = session_->add_unconnected_peer(&record);
  ASSERT_NE(c, nullptr);
  auto send = [&](uint32_t chunk, std::vector<uint32_t> indexes) {
    std::vector<std::vector<uint8_t>> symbols;
    std::vector<PtlPiece> pieces;
    for (uint32_t i : indexes) symbols.push_back(symbol(chunk, i));
    for (size_t n = 0; n < indexes.size(); ++n) pieces.push_back({indexes[n], kT, symbols[n].data()});
    std::vector<uint8_t> wire;
    EXPECT_EQ(ptl_encode(CommandFPieceEx(7, chunk, pieces), wire), 0);
    return session_->on_peer_command(*c, wire.data(), wire.size());
  };
  struct Row {
    const char* name;
    uint32_t chunk;
    std::vector<uint32_t> indexes;
    unsigned chunks_counted;  // in all, after the row
  } rows[] = {
      {"no pieces, fresh chunk ids", 100, {}, 0},
      {"no pieces, further on", 140, {}, 0},
      {"far ahead", 100 + kMaxAssemblyAhead, {0}, 0},
      {"further still", 100 + 129, {0, 1}, 0},
      {"a chunk the play had", 99, {0}, 0},
      {"two new symbols of a chunk", 101, {0, 1}, 1},
      {"more of the same chunk", 101, {2}, 1},
      {"a duplicate", 101, {0}, 1},
      {"the next chunk", 102, {0}, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(send(r.chunk, r.indexes), 0);
    EXPECT_EQ(c->chunks_this_second, r.chunks_counted);
    if (r.chunks_counted == 0) {
      EXPECT_FALSE(c->seen_any);
      EXPECT_FALSE(c->sampling);
      EXPECT_EQ(c->last_piece_ms, 0u);
    }
  }
  EXPECT_TRUE(c->sampling);
  EXPECT_EQ(c->newest_chunk_id, 102u);
  // A chunk rebuilt from its symbols counts as one more.
  std::vector<uint32_t> all;
  for (uint32_t i = 0; i < kK; ++i) all.push_back(i);
  ASSERT_EQ(send(100, all), 0);
  EXPECT_EQ(c->chunks_this_second, 3u);
  ASSERT_EQ(play_.chunks.size(), 1u);
  EXPECT_EQ(play_.chunks[0]->chunk_id, 100u);
}

TEST_F(RtmfpSessionPieces, APieceThatCannotBeDecodedDropsThePeer) {
  std::vector<uint8_t> short_piece(kT - 1, 1);
  EXPECT_EQ(session_->on_piece(100, 0, short_piece.data(), kT - 1, 1000), -1);
  // A chunk size no assembly can take: the same.
  play_.ppc = 5000;
  EXPECT_EQ(offer(102, 0), -1);
  EXPECT_EQ(play_.over, 0);  // dropping the peer is the caller's
}

// Chunks from peers checked before the play sees them, with real RaptorQ
// encodings: a chunk is handed on only once a symbol to spare agrees; a
// peer whose symbols disagree is banned and dropped, the peer beside it
// kept, and the chunk comes once clean symbols do.
class RtmfpSessionPollution : public RtmfpSessionPieces {
 protected:
  bool verify() const override { return true; }
  void SetUp() override {
    RtmfpSessionPieces::SetUp();
    source_ = random_source(1);
    ASSERT_EQ(encoder_.init(kK, kT, source_.data()), 0);
  }
  static std::vector<uint8_t> random_source(unsigned seed) {
    std::vector<uint8_t> s(size_t{kK} * kT);
    std::mt19937 rng(seed);
    for (auto& b : s) b = static_cast<uint8_t>(rng());
    return s;
  }
  // A peer in use (its record in the play's list), to which no interest
  // is sent: a connector to no one could not carry it.
  PeerConnector* peer(const char* hex_digit, bool in_use = true) {
    auto r = std::make_unique<PeerRecord>();
    r->peer_id = std::string(64, hex_digit[0]);
    PeerConnector* c = session_->add_unconnected_peer(r.get());
    play_.list.peers.push_back(std::move(r));
    c->ready = false;
    if (in_use) session_->put_in_use(*c);
    return c;
  }
  // Sends symbols `ids` of chunk `chunk` from `c`; `spoil` may change them.
  int send(PeerConnector* c, uint32_t chunk, const std::vector<uint32_t>& ids, const rq::Encoder& enc,
           const std::function<void(uint32_t id, std::vector<uint8_t>&)>& spoil = nullptr) {
    std::vector<std::vector<uint8_t>> symbols;
    for (uint32_t id : ids) {
      std::vector<uint8_t> s(kT);
      enc.symbol(id, s.data());
      if (spoil) spoil(id, s);
      symbols.push_back(std::move(s));
    }
    std::vector<PtlPiece> pieces;
    for (size_t n = 0; n < ids.size(); ++n) pieces.push_back({ids[n], kT, symbols[n].data()});
    std::vector<uint8_t> wire;
    EXPECT_EQ(ptl_encode(CommandFPieceEx(7, chunk, pieces), wire), 0);
    return session_->on_peer_command(*c, wire.data(), wire.size());
  }
  static std::vector<uint32_t> range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t i = from; i < to; ++i) v.push_back(i);
    return v;
  }
  bool chunk_is_source(const Chunk& c) const {
    return c.length == kK * kT + 4 && memcmp(c.data.get() + 4, source_.data(), source_.size()) == 0;
  }

  std::vector<uint8_t> source_;
  rq::Encoder encoder_;
};

TEST_F(RtmfpSessionPollution, AConsistentChunkIsHandedOnWithOneSymbolToSpare) {
  PeerConnector* a = peer("a");
  PeerConnector* b = peer("b");
  ASSERT_EQ(send(a, 100, range(0, 16), encoder_), 0);
  ASSERT_EQ(send(b, 100, range(16, 32), encoder_), 0);
  EXPECT_TRUE(play_.chunks.empty()) << "K symbols are not checked yet";
  ASSERT_EQ(send(b, 100, {40}, encoder_), 0);
  ASSERT_EQ(play_.chunks.size(), 1u);
  EXPECT_TRUE(chunk_is_source(*play_.chunks[0]));
  EXPECT_EQ(play_.record.traffic.period.peer.useful_bytes, (kK + 1) * kT);
  EXPECT_FALSE(a->closed());
  EXPECT_FALSE(b->closed());
}

std::vector<uint32_t> Ids(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// How the polluting peer spoils its symbols of the chunk.
struct Pollution {
  const char* name;
  std::vector<uint32_t> ids;  // the identifiers it sends
  uint32_t spoiled;           // 16 bytes of this one flipped
  uint32_t swapped;           // or, when not 0, sent under each other's identifier with `spoiled`
};

class RtmfpSessionPolluter : public RtmfpSessionPollution, public ::testing::WithParamInterface<Pollution> {};

TEST_P(RtmfpSessionPolluter, IsBannedAndTheChunkComesFromCleanSymbols) {
  const Pollution& c = GetParam();
  PeerConnector* polluter = peer("b");
  PeerConnector* honest = peer("a");
  const std::string polluter_id = polluter->record()->peer_id, honest_id = honest->record()->peer_id;
  ASSERT_EQ(send(polluter, 100, c.ids, encoder_, [&](uint32_t id, std::vector<uint8_t>& s) {
              if (c.swapped != 0) {
                if (id == c.spoiled) encoder_.symbol(c.swapped, s.data());
                if (id == c.swapped) encoder_.symbol(c.spoiled, s.data());
              } else if (id == c.spoiled) {
                for (int i = 0; i < 16; ++i) s[100 + i] ^= 0x5a;
              }
            }),
            0);
  // The honest peer sends its share, then what the missing-data requests
  // would ask, one symbol at a time, until the chunk comes.
  std::vector<uint32_t> honest_ids = range(0, 16);
  for (uint32_t id = 32; id < 32 + 80; ++id) honest_ids.push_back(id);
  uint32_t sent = 0;
  for (uint32_t id : honest_ids) {
    if (!play_.chunks.empty()) break;
    ASSERT_EQ(send(honest, 100, {id}, encoder_), 0) << id;
    ++sent;
  }
  ASSERT_EQ(play_.chunks.size(), 1u);
  EXPECT_TRUE(chunk_is_source(*play_.chunks[0]));
  EXPECT_TRUE(play_.list.is_banned(polluter_id));
  EXPECT_TRUE(polluter->closed());
  EXPECT_FALSE(play_.list.is_banned(honest_id));
  EXPECT_FALSE(honest->closed());
  EXPECT_EQ(session_->peers_in_use(), 1u);
  // None of the polluter's bytes is useful, and every byte is classed.
  const PeerByteCounters& p = play_.record.traffic.period.peer;
  EXPECT_LE(p.useful_bytes, uint64_t{sent} * kT);
  EXPECT_GE(p.late_bytes, c.ids.size() * kT);
  EXPECT_EQ(p.useful_bytes + p.duplicate_bytes + p.late_bytes + session_->pending_symbol_bytes(),
            (sent + c.ids.size()) * kT);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, RtmfpSessionPolluter,
    ::testing::Values(Pollution{"SourceSymbolFlipped", Ids(16, 32), 20, 0},
                      Pollution{"RepairSymbolFlipped",
                                {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 45}, 45, 0},
                      Pollution{"TwoSymbolsUnderEachOthersIds", Ids(16, 32), 20, 21}),
    [](const ::testing::TestParamInfo<Pollution>& p) { return std::string(p.param.name); });

// A lone peer whose symbols disagree among themselves names itself.
TEST_F(RtmfpSessionPollution, ALonePeerWithDisagreeingSymbolsIsBanned) {
  PeerConnector* a = peer("a");
  const std::string id = a->record()->peer_id;
  std::vector<uint32_t> ids = range(0, 32);
  ids.push_back(32);
  ids.push_back(33);
  EXPECT_LT(send(a, 100, ids, encoder_, [](uint32_t x, std::vector<uint8_t>& s) {
              if (x == 7) s[0] ^= 1;
            }),
            0);
  EXPECT_TRUE(play_.chunks.empty());
  EXPECT_TRUE(play_.list.is_banned(id));
  EXPECT_TRUE(a->closed());
  EXPECT_EQ(play_.over, 1) << "the last peer in use went: the play goes back to the edge";
}

TEST_F(RtmfpSessionPollution, WithoutVerificationKSymbolsAreTheChunk) {
  TearDown();
  settings_for_test().p2p_verify_chunks = false;
  ASSERT_EQ(global_loop_create_standalone(), 0);
  session_ = P2pSession::create(play_, play_, "http://live.lumora.test/live/s.flv");
  ASSERT_NE(session_, nullptr);
  EXPECT_FALSE(session_->verifying());
  PeerConnector* a = peer("a");
  ASSERT_EQ(send(a, 100, range(0, 32), encoder_), 0);
  ASSERT_EQ(play_.chunks.size(), 1u);
  EXPECT_TRUE(chunk_is_source(*play_.chunks[0]));
}

// Under test, beside the edge: a chunk a peer rebuilds that differs from
// the edge's copy puts that peer out for good, even when its symbols agree
// among themselves (all of them one encoding of other data).
TEST_F(RtmfpSessionPollution, UnderTestAChunkThatDiffersFromTheEdgesBansThePeer) {
  play_.feeding = true;
  PeerConnector* faker = peer("b", false);
  PeerConnector* honest = peer("a", false);
  const std::string faker_id = faker->record()->peer_id;
  std::vector<uint8_t> other = random_source(2);
  rq::Encoder fake;
  ASSERT_EQ(fake.init(kK, kT, other.data()), 0);
  for (uint32_t id : {98u, 99u}) {
    std::unique_ptr<Chunk> edge = chunk_create(kChunkStreamData, id, kK * kT + 4);
    ASSERT_NE(edge, nullptr);
    memcpy(edge->data.get() + 4, source_.data(), source_.size());
    session_->note_edge_chunk(*edge);
  }
  ASSERT_EQ(send(honest, 98, range(0, 33), encoder_), 0);
  EXPECT_FALSE(honest->closed());
  EXPECT_LT(send(faker, 99, range(0, 33), fake), 0);
  EXPECT_TRUE(play_.list.is_banned(faker_id));
  EXPECT_TRUE(faker->closed());
  EXPECT_FALSE(play_.list.is_banned(honest->record()->peer_id));
  EXPECT_TRUE(play_.chunks.empty()) << "the play had both chunks from the edge";
}

}  // namespace
}  // namespace lumora
