// The serving peer's piece scheduling, without a network: the messages a
// client's commands produce are decoded as the SDK decodes them and fed to
// the SDK's ChunkAssembly, which must rebuild the held chunks byte for byte.
#include "lab_pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "session/p2p/chunk_assembly.h"
#include "session/p2p/ptl_command.h"

namespace lab {
namespace {

using lumora::ChunkAssembly;
using lumora::CommandFPieceEx;

// A stream-data chunk: the id big-endian, then K x T pseudo-random bytes.
std::vector<uint8_t> chunk_data(uint32_t id, uint32_t k, uint32_t t) {
  std::vector<uint8_t> data(4 + size_t{k} * t);
  data[0] = static_cast<uint8_t>(id >> 24), data[1] = static_cast<uint8_t>(id >> 16);
  data[2] = static_cast<uint8_t>(id >> 8), data[3] = static_cast<uint8_t>(id);
  std::mt19937 rng(id * 7919u + k);
  for (size_t i = 4; i < data.size(); ++i) data[i] = static_cast<uint8_t>(rng());
  return data;
}

void fill(ChunkStore* store, uint32_t k, uint32_t t, uint32_t first, uint32_t last) {
  ASSERT_EQ(store->set_code(k, t), 0);
  for (uint32_t id = first; id <= last; ++id) {
    std::vector<uint8_t> d = chunk_data(id, k, t);
    ASSERT_EQ(store->add(id, d.data(), d.size()), 0);
  }
}

// What a client received, per chunk: symbol identifier -> bytes.
using Received = std::map<uint32_t, std::map<uint32_t, std::vector<uint8_t>>>;

// Takes every queued message, checks its bounds and decodes it; *largest
// is the most pieces one message carried.
void drain(PieceScheduler* s, Received* got, size_t* largest = nullptr) {
  while (!s->empty()) {
    const PieceMessage& m = s->front();
    if (largest) *largest = std::max<size_t>(*largest, m.pieces);
    EXPECT_LE(m.bytes.size(), PieceScheduler::kMaxMessageBytes);
    EXPECT_LE(m.pieces, PieceScheduler::kMaxPiecesPerMessage);
    ASSERT_EQ(lumora::ptl_peek_id(m.bytes.data(), m.bytes.size()), lumora::kPtlIdFPieceEx);
    CommandFPieceEx cmd;
    ASSERT_EQ(cmd.decode(m.bytes.data(), m.bytes.size()), 0);
    EXPECT_EQ(cmd.chunk_id, m.chunk_id);
    EXPECT_EQ(cmd.pieces.size(), m.pieces);
    for (const lumora::PtlPiece& p : cmd.pieces) {
      auto& chunk = (*got)[cmd.chunk_id];
      EXPECT_EQ(chunk.count(p.index), 0u) << "symbol " << p.index << " of chunk " << cmd.chunk_id << " twice";
      chunk[p.index].assign(p.data, p.data + p.length);
    }
    s->pop();
  }
  EXPECT_EQ(s->queued_bytes(), 0u);
}

// Offers the symbols to an assembly (in identifier order) until it decodes;
// the rebuilt chunk data, or empty when they do not determine the chunk.
std::vector<uint8_t> rebuild(uint32_t id, uint32_t k, uint32_t t, const std::map<uint32_t, std::vector<uint8_t>>& symbols) {
  auto a = ChunkAssembly::create(k, k * t, id);
  if (!a) return {};
  bool decoded = false;
  for (const auto& [isi, bytes] : symbols) {
    if (a->offer(id, isi, bytes.data(), static_cast<uint32_t>(bytes.size()), 0, &decoded) ==
        lumora::ChunkAssembly::Offered::kRefused)
      return {};
    if (decoded) break;
  }
  if (!decoded) return {};
  std::vector<uint8_t> out(4 + size_t{k} * t);
  if (a->write_chunk_data(0, out.data(), static_cast<uint32_t>(out.size())) != 0) return {};
  return out;
}

uint32_t k_prime(uint32_t k) {
  ChunkStore store(1);
  EXPECT_EQ(store.set_code(k, 8), 0);
  std::vector<uint8_t> d = chunk_data(1, k, 8);
  EXPECT_EQ(store.add(1, d.data(), d.size()), 0);
  return store.find(1)->repair_base();
}

struct CodeCase {
  const char* name;
  uint32_t k, t;
  bool mix;
  uint32_t per_message;  // pieces in a full message
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class PieceCodes : public ::testing::TestWithParam<CodeCase> {};

// A piece request sends K distinct symbols of every held chunk from its
// start id on, in messages of at most 32 pieces and 49128 bytes, and the
// symbols rebuild each chunk.
TEST_P(PieceCodes, RequestSendsKDistinctSymbolsThatRebuildEveryChunk) {
  const CodeCase& c = GetParam();
  ChunkStore store(8);
  fill(&store, c.k, c.t, 3, 7);
  PieceOptions o;
  o.mix = c.mix;
  o.seed = 12345;
  PieceScheduler s(o, &store);
  s.request(4, 2);
  size_t largest = 0;
  Received got;
  drain(&s, &got, &largest);
  EXPECT_EQ(largest, std::min(c.per_message, c.k));
  ASSERT_EQ(got.size(), 4u);  // chunks 4..7, not 3
  EXPECT_EQ(got.begin()->first, 4u);
  const uint32_t kp = k_prime(c.k);
  for (const auto& [id, symbols] : got) {
    SCOPED_TRACE("chunk " + std::to_string(id));
    EXPECT_EQ(symbols.size(), c.k);
    size_t source = 0;
    for (const auto& entry : symbols) {
      EXPECT_TRUE(entry.first < c.k || entry.first >= kp) << "padding identifier " << entry.first;
      source += entry.first < c.k;
    }
    if (c.mix) {
      EXPECT_GT(source, 0u);
      EXPECT_LT(source, c.k);
    } else {
      EXPECT_EQ(source, c.k);
    }
    std::map<uint32_t, std::vector<uint8_t>> all = symbols;
    // A mix of K symbols may fall short of determining the chunk: the
    // client then asks for more.
    if (c.mix && rebuild(id, c.k, c.t, all).empty()) {
      EXPECT_EQ(s.missdata(id, 4), 4u);
      Received more;
      drain(&s, &more);
      for (auto& e : more[id]) all.insert(e);
    }
    EXPECT_EQ(rebuild(id, c.k, c.t, all), store.find(id)->data());
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, PieceCodes,
                         ::testing::Values(CodeCase{"default_source_first", 32, 864, false, 32},
                                           CodeCase{"default_mix", 32, 864, true, 32},
                                           // K = 11 has K' = 12: repair identifiers skip 11
                                           CodeCase{"padded_source_first", 11, 100, false, 32},
                                           CodeCase{"padded_mix", 11, 100, true, 32},
                                           // three pieces of 16000 bytes fill a message
                                           CodeCase{"large_symbols_mix", 8, 16000, true, 3}),
                         [](const ::testing::TestParamInfo<CodeCase>& i) { return std::string(i.param.name); });

// Repair symbols alone (identifiers from K' on, none of the source) rebuild
// the chunk, and two peers seeded differently mix different symbols.
TEST(PieceSymbols, RepairSymbolsAloneRebuildTheChunkAndSeedsDiffer) {
  for (uint32_t k : {32u, 11u}) {
    SCOPED_TRACE("K " + std::to_string(k));
    ChunkStore store(2);
    fill(&store, k, 64, 9, 9);
    ChunkSymbols* chunk = store.find(9);
    const uint32_t kp = chunk->repair_base();
    std::vector<uint8_t> pad(64);
    EXPECT_EQ(chunk->symbol(k, pad.data()), k == kp ? 0 : -1);  // padding is never a symbol
    std::map<uint32_t, std::vector<uint8_t>> repair;
    for (uint32_t isi = kp; isi < kp + k + 8; ++isi) {
      std::vector<uint8_t> sym(64);
      ASSERT_EQ(chunk->symbol(isi, sym.data()), 0);
      repair[isi] = sym;
    }
    EXPECT_EQ(rebuild(9, k, 64, repair), chunk->data());
  }

  ChunkStore store(2);
  fill(&store, 32, 64, 1, 1);
  std::set<uint32_t> seen[2];
  for (int i = 0; i < 2; ++i) {
    PieceOptions o;
    o.mix = true;
    o.seed = 1000 + static_cast<uint64_t>(i);
    PieceScheduler s(o, &store);
    s.request(1, 2);
    Received got;
    drain(&s, &got);
    for (const auto& e : got[1]) seen[i].insert(e.first);
  }
  EXPECT_NE(seen[0], seen[1]);
}

// Pieces per chunk: --ppc-default until the first Interested, then from
// each Interested's chunk id on its count; held chunks from there that got
// fewer are topped up, none gets less than it already has.
TEST(PieceCounts, DefaultThenInterestedFromItsChunkOn) {
  ChunkStore store(64);
  fill(&store, 32, 16, 10, 19);
  PieceOptions o;
  o.default_count = 5;
  PieceScheduler s(o, &store);
  s.request(12, 2);
  Received got;
  drain(&s, &got);
  s.interested(15, 8);
  drain(&s, &got);
  s.interested(17, 3);
  drain(&s, &got);
  std::vector<uint8_t> d = chunk_data(20, 32, 16);
  ASSERT_EQ(store.add(20, d.data(), d.size()), 0);
  s.chunk_added(20);
  drain(&s, &got);

  const std::map<uint32_t, size_t> want = {{12, 5}, {13, 5}, {14, 5}, {15, 8}, {16, 8},
                                           {17, 8}, {18, 8}, {19, 8}, {20, 3}};
  std::map<uint32_t, size_t> have;
  for (const auto& [id, symbols] : got) have[id] = symbols.size();
  EXPECT_EQ(have, want);
  EXPECT_EQ(s.count_for(14), 5u);
  EXPECT_EQ(s.count_for(16), 8u);
  EXPECT_EQ(s.count_for(1000), 3u);

  // Without --ppc-default a chunk gets K; an Interested before the request
  // counts from the start.
  PieceScheduler plain(PieceOptions{}, &store);
  EXPECT_EQ(plain.count_for(18), 32u);
  plain.interested(0, 2);
  plain.request(18, 2);
  Received got2;
  drain(&plain, &got2);
  ASSERT_EQ(got2.size(), 3u);
  for (const auto& e : got2) EXPECT_EQ(e.second.size(), 2u);

  // The edge's numbering starts again: the new chunks from the first on,
  // at the count asked last.
  store.clear();
  s.reset();
  d = chunk_data(1, 32, 16);
  ASSERT_EQ(store.add(1, d.data(), d.size()), 0);
  s.chunk_added(1);
  Received again;
  drain(&s, &again);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[1].size(), 3u);
}

// Missing data: further symbols of one held chunk, distinct from all sent
// before; nothing for a chunk no longer held; at most 4K symbols a chunk.
TEST(PieceCounts, MissdataAddsFurtherDistinctSymbols) {
  ChunkStore store(4);
  fill(&store, 32, 16, 1, 4);
  PieceScheduler s(PieceOptions{}, &store);
  s.request(1, 2);
  Received got;
  drain(&s, &got);
  EXPECT_EQ(s.missdata(3, 10), 10u);
  drain(&s, &got);  // drain fails on any symbol received twice
  EXPECT_EQ(got[3].size(), 42u);
  EXPECT_EQ(got[2].size(), 32u);
  EXPECT_EQ(s.missdata(99, 10), 0u);
  EXPECT_EQ(s.missdata(3, 1000000), 4 * 32u - 42u);
  drain(&s, &got);
  EXPECT_EQ(got[3].size(), 4 * 32u);
  EXPECT_EQ(s.missdata(3, 1), 0u);
  EXPECT_TRUE(s.empty());
}

// --drop-every N leaves out every Nth piece scheduled (counted over all
// chunks); the positions left out are used up, so what Missdata sends next
// is new; source and repair symbols together still rebuild the chunk.
TEST(PieceCounts, DropEveryLeavesOutEveryNthPiece) {
  ChunkStore store(4);
  fill(&store, 32, 32, 1, 2);
  PieceOptions o;
  o.drop_every = 4;
  PieceScheduler s(o, &store);
  s.request(1, 2);
  Received got;
  drain(&s, &got);
  EXPECT_EQ(s.left_out_pieces(), 16u);
  ASSERT_EQ(got[1].size(), 24u);
  for (uint32_t isi = 0; isi < 32; ++isi) EXPECT_EQ(got[1].count(isi), isi % 4 != 3 ? 1u : 0u) << isi;
  // Chunk 2's positions continue the count: 64 pieces in, 16 left out.
  EXPECT_EQ(got[2].size(), 24u);
  std::vector<uint8_t> rebuilt;
  for (int ask = 0; ask < 8 && rebuilt.empty(); ++ask) {
    s.missdata(1, 4);
    drain(&s, &got);
    rebuilt = rebuild(1, 32, 32, got[1]);
  }
  EXPECT_EQ(rebuilt, store.find(1)->data());
  for (const auto& e : got[1]) EXPECT_TRUE(e.first < 32 || e.first >= k_prime(32));
}

// How many pieces each chunk got, from what a client received.
std::map<uint32_t, size_t> pieces_per_chunk(const Received& got) {
  std::map<uint32_t, size_t> n;
  for (const auto& [id, symbols] : got) n[id] = symbols.size();
  return n;
}

void add_chunk(ChunkStore* store, PieceScheduler* s, uint32_t id) {
  std::vector<uint8_t> d = chunk_data(id, store->k(), store->t());
  ASSERT_EQ(store->add(id, d.data(), d.size()), 0);
  s->chunk_added(id);
}

struct InterestedCase {
  const char* name;
  bool restart;
  std::map<uint32_t, size_t> want;
};

void PrintTo(const InterestedCase& c, std::ostream* os) { *os << c.name; }

class PieceInterested : public ::testing::TestWithParam<InterestedCase> {};

// The two readings of Interested(chunk id, n) on one command sequence: a
// piece request from 12, Interested(13, 3), Interested(10, 2), then chunk
// 15 from the edge. Topping up sends nothing for counts already met;
// starting again sends n more of every held chunk from that id, below the
// request's start too.
TEST_P(PieceInterested, ReadingsOfInterested) {
  const InterestedCase& c = GetParam();
  ChunkStore store(64);
  fill(&store, 32, 16, 10, 14);
  PieceOptions o;
  o.default_count = 4;
  o.restart_on_interested = c.restart;
  PieceScheduler s(o, &store);
  Received got;
  s.request(12, 2);
  s.interested(13, 3);
  s.interested(10, 2);
  add_chunk(&store, &s, 15);
  drain(&s, &got);  // drain fails on any symbol received twice
  EXPECT_EQ(pieces_per_chunk(got), c.want);
}

INSTANTIATE_TEST_SUITE_P(Readings, PieceInterested,
                         ::testing::Values(InterestedCase{"top_up", false, {{12, 4}, {13, 4}, {14, 4}, {15, 2}}},
                                           InterestedCase{"restart",
                                                          true,
                                                          {{10, 2}, {11, 2}, {12, 6}, {13, 9}, {14, 9}, {15, 2}}}),
                         [](const ::testing::TestParamInfo<InterestedCase>& i) { return std::string(i.param.name); });

// --silence-every S --silence-for D: silent from k x S to k x S + D after
// the piece request.
TEST(PieceSilence, WindowsStartAtEachPeriodAndLastTheirLength) {
  const struct {
    int64_t every_s, for_s, since_ms;
    bool silent;
  } kCases[] = {
      {60, 10, -1, false},     {60, 10, 0, false},      {60, 10, 59999, false}, {60, 10, 60000, true},
      {60, 10, 69999, true},   {60, 10, 70000, false},  {60, 10, 119999, false}, {60, 10, 120000, true},
      {60, 10, 130000, false}, {5, 4, 8999, true},      {5, 4, 9000, false},     {0, 0, 60000, false},
  };
  for (const auto& c : kCases) {
    SilenceWindows w{c.every_s * 1000, c.for_s * 1000};
    EXPECT_EQ(w.silent_at(c.since_ms), c.silent) << c.every_s << "/" << c.for_s << " at " << c.since_ms << " ms";
  }
}

// A silent client: what was queued is discarded, requests and missing data
// get nothing, an Interested still sets the count, new chunks are not
// scheduled. Speaking again, the chunks held from the silence stay unsent
// and the next chunk goes out at the count asked during the silence.
TEST(PieceSilence, SilentClientGetsNothingThenTheNewChunksAtTheLastCount) {
  ChunkStore store(64);
  fill(&store, 32, 16, 10, 14);
  PieceOptions o;
  o.default_count = 4;
  PieceScheduler s(o, &store);
  s.request(10, 2);
  Received got;
  drain(&s, &got);
  s.interested(12, 6);  // tops 12..14 up to 6: queued, then discarded
  EXPECT_FALSE(s.empty());
  s.set_silent(true);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.queued_bytes(), 0u);
  s.interested(15, 9);
  EXPECT_EQ(s.count_for(16), 9u);
  EXPECT_EQ(s.missdata(11, 3), 0u);
  s.request(11, 3);
  add_chunk(&store, &s, 15);
  EXPECT_TRUE(s.empty());

  s.set_silent(false);
  EXPECT_TRUE(s.empty());
  add_chunk(&store, &s, 16);
  EXPECT_EQ(s.missdata(15, 2), 2u);
  drain(&s, &got);
  const std::map<uint32_t, size_t> want = {{10, 4}, {11, 4}, {12, 4}, {13, 4}, {14, 4}, {15, 2}, {16, 9}};
  EXPECT_EQ(pieces_per_chunk(got), want);
}

// --withhold-every N: no piece of a chunk whose id is a multiple of N, for
// the request, Interested, missing data or a new chunk; each withheld chunk
// is named once.
TEST(PieceCounts, WithholdEveryNeverSendsThoseChunks) {
  ChunkStore store(64);
  fill(&store, 32, 16, 1, 7);
  PieceOptions o;
  o.default_count = 4;
  o.withhold_every = 3;
  PieceScheduler s(o, &store);
  s.request(1, 2);
  s.interested(2, 6);
  EXPECT_EQ(s.missdata(3, 5), 0u);
  EXPECT_EQ(s.missdata(4, 5), 5u);
  add_chunk(&store, &s, 9);
  add_chunk(&store, &s, 10);
  Received got;
  drain(&s, &got);
  const std::map<uint32_t, size_t> want = {{1, 4}, {2, 6}, {4, 11}, {5, 6}, {7, 6}, {10, 6}};
  EXPECT_EQ(pieces_per_chunk(got), want);
  EXPECT_EQ(s.take_withheld(), (std::vector<uint32_t>{3, 6, 9}));
  EXPECT_EQ(s.missdata(6, 1), 0u);
  EXPECT_TRUE(s.take_withheld().empty());
}

// The sent counts: the pieces of the messages handed over (after
// --drop-every), per chunk, taken once; a message popped unsent counts
// nothing.
TEST(PieceCounts, SentCountsArePiecesHandedOverPerChunk) {
  ChunkStore store(4);
  fill(&store, 32, 16, 1, 3);
  PieceOptions o;
  o.drop_every = 4;
  PieceScheduler s(o, &store);
  s.request(1, 2);  // 24 pieces of each chunk, one message each
  ASSERT_EQ(s.queued(), 3u);
  s.pop_sent();
  s.pop_sent();
  s.pop();
  using Counts = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(s.take_sent(2), (Counts{{1, 24}}));
  EXPECT_EQ(s.missdata(1, 8), 8u);  // positions 97..104: 100 and 104 left out
  s.pop_sent();
  EXPECT_EQ(s.take_sent(UINT32_MAX), (Counts{{1, 6}, {2, 24}}));
  EXPECT_TRUE(s.take_sent(UINT32_MAX).empty());
}

// A client whose queue is full loses the oldest chunks' messages, never the
// newer ones, and the queue stays within its bound.
TEST(PieceQueue, FullQueueDropsTheOldestChunks) {
  ChunkStore store(16);
  fill(&store, 32, 864, 1, 10);
  PieceOptions o;
  o.queue_limit = 85000;  // three messages of 27925 bytes, little more
  PieceScheduler s(o, &store);
  s.request(1, 2);
  EXPECT_LE(s.queued_bytes(), o.queue_limit);
  EXPECT_EQ(s.dropped_messages(), 7u);
  EXPECT_EQ(s.missdata(2, 5), 5u);  // older than everything queued: dropped itself
  EXPECT_EQ(s.dropped_messages(), 8u);
  Received got;
  drain(&s, &got);
  std::set<uint32_t> ids;
  for (const auto& e : got) ids.insert(e.first);
  EXPECT_EQ(ids, (std::set<uint32_t>{8, 9, 10}));
}

// The store: one code at a time, the latest chunks, ids only going up.
TEST(PieceStore, KeepsTheLatestChunksOfOneCode) {
  ChunkStore store(3);
  std::vector<uint8_t> d = chunk_data(1, 4, 8);
  EXPECT_EQ(store.add(1, d.data(), d.size()), -1);  // no code yet
  fill(&store, 4, 8, 1, 5);
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.oldest(), 3u);
  EXPECT_EQ(store.add(5, d.data(), d.size()), -1);  // not above the newest
  EXPECT_EQ(store.add(6, d.data(), d.size() - 1), -1);
  EXPECT_EQ(store.set_code(4, 8), 0);
  EXPECT_EQ(store.size(), 3u);  // same code: kept
  EXPECT_EQ(store.set_code(0, 8), -1);
  EXPECT_EQ(store.set_code(4, 60000), -1);  // one symbol would not fit a message
  EXPECT_EQ(store.set_code(8, 8), 0);
  EXPECT_TRUE(store.empty());
}

}  // namespace
}  // namespace lab
