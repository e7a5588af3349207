// The chunk reorder by itself: a table of offer sequences from a given play
// position, each with what comes out in order, what is counted late, what
// stays held, and the parse ranges of the emitted chunks.
#include "session/play/chunk_reorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/log.h"

namespace lumora {
namespace {

constexpr int kPpc = 2;
constexpr int kPsize = 64;
constexpr uint32_t kArea = kPpc * kPsize;

std::unique_ptr<Chunk> data_chunk(uint32_t id, uint32_t stream_bytes, uint32_t area = kArea) {
  auto c = std::make_unique<Chunk>();
  c->type = kChunkStreamData;
  c->chunk_id = id;
  c->length = area + 4;
  c->data.reset(new uint8_t[c->length]());
  std::string stream(stream_bytes, 's');
  EXPECT_EQ(chunk_write_stream_layout(c->data.get(), c->length, id, reinterpret_cast<const uint8_t*>(stream.data()),
                                      stream_bytes),
            0);
  return c;
}

struct LateCounter : ChunkReorder::Counter {
  void on_late_chunk(const Chunk&) override { ++late; }
  int late = 0;
};

// Offers the chunk and works through what is then next in order, as the
// controller does: "id" for an emitted chunk parsed whole, "id@from" for
// one parsed from an offset, "id-" for one wholly before the start point.
std::vector<std::string> offer_and_emit(ChunkReorder& r, std::unique_ptr<Chunk> c, ChunkReorder::Offer* result) {
  *result = r.offer(std::move(c));
  std::vector<std::string> out;
  while (std::unique_ptr<Chunk> next = r.take_next()) {
    uint32_t count = 0;
    EXPECT_EQ(chunk_stream_bytes(*next, &count), 0);
    uint32_t from = 0;
    std::string id = std::to_string(next->chunk_id);
    if (!r.range_to_parse(*next, count, &from)) {
      out.push_back(id + "-");
    } else {
      out.push_back(from == 0 ? id : id + "@" + std::to_string(from));
    }
    r.advance();
  }
  return out;
}

using Offer = ChunkReorder::Offer;

TEST(ChunkReorder, OffersInAndOutOfOrderFromTheKeyPoint) {
  struct Step {
    uint32_t id;
    uint32_t stream_bytes;
    Offer result;
    std::vector<std::string> emitted;
  };
  struct Case {
    const char* name;
    uint32_t key_id, key_offset;  // set_key before the steps (0, 0: none)
    uint32_t need;                // start position (with started)
    bool started;
    std::vector<Step> steps;
    int late;
    size_t held;
    uint32_t need_after;
    uint32_t area = kArea;  // stream-position bytes per chunk
  };
  // Chunks of 4 MiB, the most a package carries: four fill the byte bound.
  constexpr uint32_t kBigArea = (4u << 20) - 4;
  static_assert(4 * size_t{kBigArea + 4} == kMaxPendingBytes);
  const Case cases[] = {
      {"in order from the key chunk",
       10, 20, 0, false,
       {{10, 100, Offer::kKept, {"10@20"}}, {11, 100, Offer::kKept, {"11"}}},
       0, 0, 12},
      {"chunks before the key chunk pass without parsing",
       10, 20, 8, false,
       {{8, 50, Offer::kKept, {"8-"}}, {9, 50, Offer::kKept, {"9-"}}, {10, 60, Offer::kKept, {"10@20"}}},
       0, 0, 11},
      {"a gap is held until it is filled",
       5, 0, 0, false,
       {{6, 10, Offer::kKept, {}}, {7, 10, Offer::kKept, {}}, {5, 10, Offer::kKept, {"5", "6", "7"}}},
       0, 0, 8},
      {"late and duplicate copies are dropped and counted",
       0, 0, 3, true,
       {{3, 10, Offer::kKept, {"3"}}, {3, 10, Offer::kDropped, {}}, {2, 10, Offer::kDropped, {}},
        {5, 10, Offer::kKept, {}}, {5, 10, Offer::kDropped, {}}, {4, 10, Offer::kKept, {"4", "5"}}},
       3, 0, 6},
      {"a key offset past the stream bytes waits for the next announcement",
       4, 90, 0, false,
       {{4, 80, Offer::kKept, {"4-"}}, {5, 80, Offer::kKept, {"5-"}}},
       0, 0, 6},
      {"a chunk without a valid stream-byte count is refused",
       0, 0, 1, true,
       {{1, kArea + 1, Offer::kInvalid, {}}},
       0, 0, 1},
      {"held chunks are bounded in bytes, and the next in order always finds room",
       1, 0, 0, false,
       {{2, 10, Offer::kKept, {}}, {3, 10, Offer::kKept, {}}, {4, 10, Offer::kKept, {}}, {5, 10, Offer::kKept, {}},
        {6, 10, Offer::kDropped, {}}, {1, 10, Offer::kKept, {"1", "2", "3", "4", "5"}},
        {6, 10, Offer::kKept, {"6"}}, {8, 10, Offer::kKept, {}}},
       1, 1, 7, kBigArea},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LateCounter counter;
    ChunkReorder r(counter);
    if (k.key_id || k.key_offset) r.set_key(k.key_id, k.key_offset);
    if (k.need || k.started) r.set_position(k.need, k.started);
    for (const Step& s : k.steps) {
      SCOPED_TRACE(s.id);
      std::unique_ptr<Chunk> c = data_chunk(s.id, s.stream_bytes <= k.area ? s.stream_bytes : 0, k.area);
      if (s.stream_bytes > k.area) c->data[c->length - 1] = static_cast<uint8_t>(s.stream_bytes);  // count past the data
      Offer result = Offer::kKept;
      EXPECT_EQ(offer_and_emit(r, std::move(c), &result), s.emitted);
      EXPECT_EQ(result, s.result);
    }
    EXPECT_EQ(counter.late, k.late);
    EXPECT_EQ(r.pending(), k.held);
    EXPECT_EQ(r.pending_bytes(), k.held * (k.area + 4));
    EXPECT_EQ(r.need_chunk_id(), k.need_after);
  }
}

TEST(ChunkReorder, TheKeyPointMovesTheNeedOnlyBeforeTheStart) {
  LateCounter counter;
  ChunkReorder r(counter);
  r.set_key(7, 3);
  EXPECT_EQ(r.need_chunk_id(), 7u);
  Offer result;
  EXPECT_EQ(offer_and_emit(r, data_chunk(7, 10), &result), std::vector<std::string>{"7@3"});
  EXPECT_TRUE(r.started());
  r.set_key(20, 5);  // announced while playing: remembered, need stays
  EXPECT_EQ(r.need_chunk_id(), 8u);
  EXPECT_EQ(r.key_chunk_id(), 20u);
  // The source cannot give 8: the play restarts at the key point.
  r.restart_at_key();
  EXPECT_FALSE(r.started());
  EXPECT_EQ(r.need_chunk_id(), 20u);
  EXPECT_EQ(offer_and_emit(r, data_chunk(20, 10), &result), std::vector<std::string>{"20@5"});
  // Another source: nothing known, nothing held.
  EXPECT_EQ(offer_and_emit(r, data_chunk(23, 10), &result), std::vector<std::string>{});
  EXPECT_EQ(r.pending(), 1u);
  r.forget();
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_EQ(r.need_chunk_id(), 0u);
  EXPECT_EQ(r.key_chunk_id(), 0u);
  EXPECT_EQ(r.key_offset(), 0u);
  EXPECT_FALSE(r.started());
  EXPECT_EQ(counter.late, 0);
}

TEST(ChunkReorder, HeldChunksAreBoundedAndThePassedOnesMakeRoom) {
  LateCounter counter;
  ChunkReorder r(counter);
  log_mask = kLogBitError;
  testing::internal::CaptureStdout();
  // need 0: no key frame announced yet, so every chunk waits for chunk 0.
  for (uint32_t id = 1; id <= kMaxPendingChunks + 10; ++id) {
    Offer result;
    EXPECT_TRUE(offer_and_emit(r, data_chunk(id, 0), &result).empty());
    EXPECT_EQ(result, id <= kMaxPendingChunks ? Offer::kKept : Offer::kDropped) << id;
  }
  std::string log = testing::internal::GetCapturedStdout();
  log_mask = 0;
  EXPECT_EQ(r.pending(), kMaxPendingChunks);
  EXPECT_EQ(counter.late, 10);
  EXPECT_NE(log.find("pending chunks full, chunk 513 dropped, need chunkid 0.\n"), std::string::npos) << log;
  // Once a start point is known the held chunks before it go as late, and
  // the next chunk offered finds room again.
  r.set_key(500, 0);
  Offer result;
  EXPECT_EQ(offer_and_emit(r, data_chunk(513, 0), &result), (std::vector<std::string>{"500", "501", "502", "503",
                                                                                    "504", "505", "506", "507",
                                                                                    "508", "509", "510", "511",
                                                                                    "512", "513"}));
  EXPECT_EQ(counter.late, 10 + 499);
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_EQ(r.need_chunk_id(), 514u);
}

}  // namespace
}  // namespace lumora
