#include "session/p2p/chunk_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sdk/log.h"
#include "raptorq/encoder.h"

namespace lumora {
namespace {

constexpr uint32_t kK = 32;
constexpr uint32_t kT = 864;
using Offered = ChunkAssembly::Offered;

// A chunk's piece area and an encoder for its symbols.
struct ChunkAssemblyTest : ::testing::Test {
  std::vector<uint8_t> source;
  rq::Encoder encoder;
  std::unique_ptr<ChunkAssembly> assembly;
  uint64_t clock_ms = 1000;  // arrival time handed to each offer

  void make(uint32_t k, uint32_t t, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    source.resize(static_cast<size_t>(k) * t);
    for (auto& b : source) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(encoder.init(k, t, source.data()), 0);
    assembly = ChunkAssembly::create(k, k * t, 77);
    ASSERT_NE(assembly, nullptr);
  }
  void SetUp() override { make(kK, kT); }

  std::vector<uint8_t> symbol(uint32_t id) {
    std::vector<uint8_t> s(assembly->symbol_size());
    encoder.symbol(id, s.data());
    return s;
  }
  // Offers symbol `id`; returns the decoded flag.
  bool offer(uint32_t id) {
    auto s = symbol(id);
    bool decoded = true;
    EXPECT_NE(assembly->offer(77, id, s.data(), static_cast<uint32_t>(s.size()), ++clock_ms, &decoded),
              Offered::kRefused);
    return decoded;
  }
  // The chunk's K x T bytes as read out of the assembly.
  std::vector<uint8_t> read_out() {
    const uint32_t t = assembly->symbol_size();
    std::vector<uint8_t> out(static_cast<size_t>(assembly->k()) * t);
    for (uint32_t i = 0; i < assembly->k(); ++i) {
      EXPECT_EQ(assembly->get_source_symbol(i, &out[i * t], t), 0);
    }
    return out;
  }
};

TEST_F(ChunkAssemblyTest, SourceSymbolsInAnyOrderDecodeOnTheLastOne) {
  std::vector<uint32_t> ids(kK);
  for (uint32_t i = 0; i < kK; ++i) ids[i] = i;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(5));
  for (uint32_t n = 0; n + 1 < kK; ++n) ASSERT_FALSE(offer(ids[n])) << n;
  EXPECT_TRUE(offer(ids.back()));
  EXPECT_TRUE(assembly->decoded());
  EXPECT_EQ(read_out(), source);
}

TEST_F(ChunkAssemblyTest, MissingSourceSymbolIsRebuiltFromRepairSymbols) {
  for (uint32_t i = 0; i < kK; ++i) {
    if (i == 5) continue;
    ASSERT_FALSE(offer(i));
  }
  EXPECT_TRUE(offer(kK));  // the first repair symbol completes these 32
  std::vector<uint8_t> five(kT);
  ASSERT_EQ(assembly->get_source_symbol(5, five.data(), kT), 0);
  EXPECT_EQ(0, std::memcmp(five.data(), &source[5 * kT], kT));
  EXPECT_EQ(read_out(), source);
}

TEST_F(ChunkAssemblyTest, RepairSymbolsAloneRebuildTheChunk) {
  bool decoded = false;
  for (uint32_t id = 1000; id < 1000 + kK; ++id) decoded = offer(id);
  EXPECT_TRUE(decoded);
  EXPECT_EQ(read_out(), source);
}

// Repair symbols 46..77 leave the system one short of full rank (our
// decoder and lcrq agree, see the interop test): the chunk needs a 33rd.
TEST_F(ChunkAssemblyTest, DecodeThatNeedsMoreThanKSymbols) {
  for (uint32_t id = 46; id < 46 + kK; ++id) ASSERT_FALSE(offer(id)) << id;
  EXPECT_EQ(assembly->stored(), kK);
  EXPECT_FALSE(assembly->decoded());
  EXPECT_TRUE(offer(46 + kK));
  EXPECT_EQ(read_out(), source);
}

TEST_F(ChunkAssemblyTest, DuplicateCountsAndChangesNothingElse) {
  for (uint32_t i = 0; i < 10; ++i) offer(i);
  auto bogus = symbol(3);
  bogus[0] ^= 0xff;  // a second copy, even a different one, is ignored
  bool decoded = true;
  EXPECT_EQ(assembly->offer(77, 3, bogus.data(), kT, ++clock_ms, &decoded), Offered::kDuplicate);
  EXPECT_FALSE(decoded);
  EXPECT_EQ(assembly->offered_count(), 11);
  EXPECT_EQ(assembly->last_update(), clock_ms);  // a duplicate still shows the peer is alive
  EXPECT_EQ(assembly->stored(), 10u);
  for (uint32_t i = 10; i < kK; ++i) offer(i);
  ASSERT_TRUE(assembly->decoded());
  EXPECT_EQ(read_out(), source);
}

// After the decode a new symbol is only counted, once: the count of
// distinct symbols a chunk got goes on (the peers' losses are measured on
// it) without the store growing, up to a bound.
TEST_F(ChunkAssemblyTest, SymbolsAfterTheDecodeAreCountedOnceUpToABound) {
  for (uint32_t i = 0; i < kK; ++i) offer(i);
  ASSERT_TRUE(assembly->decoded());
  ASSERT_NE(assembly->take_chunk_data(0), nullptr);
  auto offer_id = [&](uint32_t id) {
    auto s = symbol(id);
    bool decoded = true;
    Offered got = assembly->offer(77, id, s.data(), kT, ++clock_ms, &decoded);
    EXPECT_FALSE(decoded);
    return got;
  };
  EXPECT_EQ(offer_id(5), Offered::kDuplicate);
  EXPECT_EQ(offer_id(kK + 1), Offered::kAfterDecode);
  EXPECT_EQ(offer_id(kK + 1), Offered::kDuplicate);
  EXPECT_EQ(offer_id(ChunkAssembly::kSeenBits + 9), Offered::kAfterDecode);  // beyond the bitmap
  EXPECT_EQ(offer_id(ChunkAssembly::kSeenBits + 9), Offered::kDuplicate);
  EXPECT_EQ(assembly->stored(), kK);
  EXPECT_EQ(assembly->distinct(), kK + 2);
  for (uint32_t id = 2 * kK; assembly->distinct() < kK + assembly->max_counted_after(); ++id) offer_id(id);
  // Past the bound new symbols are still answered, no longer remembered.
  EXPECT_EQ(offer_id(100000), Offered::kAfterDecode);
  EXPECT_EQ(offer_id(100000), Offered::kAfterDecode);
  EXPECT_EQ(assembly->distinct(), kK + assembly->max_counted_after());
}

TEST_F(ChunkAssemblyTest, WrongLengthOrChunkIdIsRefused) {
  auto s = symbol(4);
  bool decoded = true;
  EXPECT_EQ(assembly->offer(77, 4, s.data(), kT - 1, ++clock_ms, &decoded), Offered::kRefused);
  EXPECT_FALSE(decoded);
  EXPECT_EQ(assembly->offer(78, 4, s.data(), kT, ++clock_ms, &decoded), Offered::kRefused);
  EXPECT_EQ(assembly->stored(), 0u);
  // The refused identifier is not taken: a proper copy is stored.
  EXPECT_EQ(assembly->offer(77, 4, s.data(), kT, ++clock_ms, &decoded), Offered::kStored);
  EXPECT_EQ(assembly->stored(), 1u);
}

TEST_F(ChunkAssemblyTest, ReadOutNeedsADecodeAndARoomyArea) {
  std::vector<uint8_t> out(kT);
  EXPECT_EQ(assembly->get_source_symbol(0, out.data(), kT), -1);  // not decoded
  for (uint32_t i = 0; i < kK; ++i) offer(i);
  EXPECT_EQ(assembly->get_source_symbol(0, out.data(), kT - 1), -1);
  EXPECT_EQ(assembly->get_source_symbol(kK, out.data(), kT), -1);
  EXPECT_EQ(assembly->get_source_symbol(kK - 1, out.data(), kT), 0);
}

// K = 102 pads to K' = 114. Identifiers 102..113 name padding symbols, which
// are known zeros and add nothing, so 98 sources and those 12 stored symbols
// reach the K + 8 limit undecoded; the next distinct symbol is refused.
TEST_F(ChunkAssemblyTest, StoreIsLimitedToKPlusEight) {
  make(102, 16);
  for (uint32_t id = 102; id < 114; ++id) ASSERT_FALSE(offer(id));
  for (uint32_t id = 0; id < 98; ++id) ASSERT_FALSE(offer(id));
  ASSERT_EQ(assembly->stored(), 110u);
  auto s = symbol(200);
  bool decoded = true;
  EXPECT_EQ(assembly->offer(77, 200, s.data(), 16, ++clock_ms, &decoded), Offered::kRefused);
  EXPECT_FALSE(decoded);
  EXPECT_FALSE(assembly->decoded());
}

TEST_F(ChunkAssemblyTest, ChunkDataIsTheIdThenTheSymbolsAndTheDecodeIsLogged) {
  for (uint32_t i = 1; i <= kK; ++i) offer(i);  // source 0 comes from repair 32
  offer(3);                                     // a duplicate: counted as used
  std::vector<uint8_t> data(kK * kT + 4, 0xee);
  log_mask = kLogBitDebug;
  testing::internal::CaptureStdout();
  EXPECT_EQ(assembly->write_chunk_data(75, data.data(), static_cast<uint32_t>(data.size())), 0);
  EXPECT_EQ(assembly->write_chunk_data(75, data.data(), kK * kT + 3), -1);
  std::string out = testing::internal::GetCapturedStdout();
  log_mask = 0;
  EXPECT_NE(out.find("[DEBUG][decode chunk ok] chunkid 77, use piece 33, need next chunkid 75.\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("[DEBUG]raptor get symbol failed.\n"), std::string::npos) << out;
  EXPECT_EQ((std::vector<uint8_t>{data.begin(), data.begin() + 4}), (std::vector<uint8_t>{0, 0, 0, 77}));
  EXPECT_TRUE(std::equal(source.begin(), source.end(), data.begin() + 4));
}

// Source symbols are stored in place in the chunk's data, so neither the
// arrival order, nor a differing second copy, nor a decode through a repair
// symbol that came before the last source may leave a byte out of place.
// Each order ends in a decode (the first, reversed one with a copy offered
// after it); the data written and the data taken are the id, then the
// source, and after the hand-over the assembly has none left.
TEST_F(ChunkAssemblyTest, ChunkDataIsWholeForEveryArrivalOrder) {
  std::vector<uint32_t> reversed_twice;
  for (uint32_t i = kK; i-- > 0;) reversed_twice.insert(reversed_twice.end(), {i, i});
  std::vector<uint32_t> shuffled(kK);
  for (uint32_t i = 0; i < kK; ++i) shuffled[i] = i;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(9));
  std::vector<uint32_t> repair_first{kK + 3};
  repair_first.insert(repair_first.end(), shuffled.begin(), shuffled.end() - 1);
  std::vector<uint32_t> repair_before_last(shuffled.begin(), shuffled.end() - 1);
  repair_before_last.insert(repair_before_last.end(), {2, kK, shuffled.back()});
  const struct {
    const char* name;
    std::vector<uint32_t> ids;  // a repeated id is offered with other bytes
  } orders[] = {{"reversed, each twice", reversed_twice},
                {"shuffled", shuffled},
                {"a repair symbol first", repair_first},
                {"a repair symbol before the last source", repair_before_last}};
  std::vector<uint8_t> want(4 + source.size());
  want[3] = 77;
  std::copy(source.begin(), source.end(), want.begin() + 4);
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    assembly = ChunkAssembly::create(kK, kK * kT, 77);
    std::vector<bool> offered(2 * kK);
    for (uint32_t id : order.ids) {
      auto s = symbol(id);
      bool decoded = false;
      if (offered[id]) s.assign(kT, 0x5a);
      offered[id] = true;
      ASSERT_NE(assembly->offer(77, id, s.data(), kT, ++clock_ms, &decoded), Offered::kRefused);
    }
    ASSERT_TRUE(assembly->decoded());
    ASSERT_EQ(assembly->chunk_data_size(), want.size());
    std::vector<uint8_t> written(want.size());
    ASSERT_EQ(assembly->write_chunk_data(1, written.data(), static_cast<uint32_t>(written.size())), 0);
    EXPECT_EQ(written, want);
    std::unique_ptr<uint8_t[]> taken = assembly->take_chunk_data(1);
    ASSERT_NE(taken, nullptr);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), taken.get()));
    EXPECT_EQ(assembly->take_chunk_data(1), nullptr);
    EXPECT_EQ(assembly->write_chunk_data(1, written.data(), static_cast<uint32_t>(written.size())), -1);
    EXPECT_EQ(assembly->get_source_symbol(0, written.data(), kT), -1);
  }
}

TEST_F(ChunkAssemblyTest, NothingIsTakenBeforeADecode) {
  for (uint32_t i = 1; i < kK; ++i) offer(i);
  EXPECT_EQ(assembly->take_chunk_data(1), nullptr);
  EXPECT_TRUE(offer(0));
  EXPECT_NE(assembly->take_chunk_data(1), nullptr);
}

TEST(ChunkAssemblyCreate, RejectsUnusableParameters) {
  EXPECT_EQ(ChunkAssembly::create(0, 0, 1), nullptr);
  EXPECT_EQ(ChunkAssembly::create(32, 32 * 864 + 1, 1), nullptr);
  EXPECT_EQ(ChunkAssembly::create(1025, 1025 * 8, 1), nullptr);
  EXPECT_EQ(ChunkAssembly::create(32, 32 * 65536, 1), nullptr);
  EXPECT_NE(ChunkAssembly::create(1024, 1024 * 8, 1), nullptr);
  EXPECT_NE(ChunkAssembly::create(32, 32 * 864, 1), nullptr);
}

// A verifying assembly: each symbol with its sender, a decode only with a
// symbol to spare that agrees, blame by leaving symbols out.
struct VerifyingAssemblyTest : ChunkAssemblyTest {
  void SetUp() override {
    ChunkAssemblyTest::SetUp();
    assembly = ChunkAssembly::create(kK, kK * kT, 77, true);
    ASSERT_NE(assembly, nullptr);
  }
  // Symbol `id` from `peer`, with byte 9 flipped when `bad`.
  bool offer_from(int peer, uint32_t id, bool bad = false) {
    auto s = symbol(id);
    if (bad) s[9] ^= 0x80;
    bool decoded = false;
    EXPECT_EQ(assembly->offer(77, id, s.data(), kT, ++clock_ms, &decoded, peer), Offered::kStored);
    return decoded;
  }
};

TEST_F(VerifyingAssemblyTest, DecodesOnlyWithASymbolToSpareThatAgrees) {
  for (uint32_t i = 0; i < kK; ++i) ASSERT_FALSE(offer_from(1, i));
  EXPECT_FALSE(assembly->inconsistent());
  EXPECT_TRUE(offer_from(2, 50));
  EXPECT_EQ(read_out(), source);
}

TEST_F(VerifyingAssemblyTest, BlameNamesThePeerWhoseSymbolsDisagree) {
  struct Case {
    const char* name;
    uint32_t bad;  // the identifier peer 2 spoils
  } cases[] = {{"a source symbol", 20}, {"a repair symbol", 45}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (uint32_t i = 0; i < 16; ++i) offer_from(1, i);
    for (uint32_t i = 16; i < 31; ++i) offer_from(2, i, i == c.bad);
    offer_from(2, 45, c.bad == 45);
    ASSERT_FALSE(offer_from(1, 32));
    EXPECT_TRUE(assembly->inconsistent());
    // K + 1 symbols cannot say which one is wrong.
    EXPECT_EQ(assembly->find_culprit(), std::nullopt);
    ASSERT_FALSE(offer_from(1, 33));
    EXPECT_EQ(assembly->find_culprit(), std::optional<int>(2));
    bool decoded = true;
    EXPECT_EQ(assembly->drop_peer(2, &decoded), 16u);
    EXPECT_FALSE(decoded);
    EXPECT_EQ(assembly->stored_from(2), 0u);
    EXPECT_EQ(assembly->stored(), 18u);
    // The dropped identifiers are taken again from a clean sender.
    for (uint32_t i = 16; i < 30; ++i) ASSERT_FALSE(offer_from(1, i));
    EXPECT_TRUE(offer_from(1, 30));
    EXPECT_EQ(read_out(), source);
  }
}

TEST_F(VerifyingAssemblyTest, SymbolsDroppedUnblamedNameTheirSenderOnceTheChunkDecodes) {
  for (uint32_t i = 0; i < 16; ++i) offer_from(1, i);
  for (uint32_t i = 16; i < 32; ++i) offer_from(2, i, i == 20 || i == 21);
  offer_from(1, 32);
  ASSERT_TRUE(assembly->inconsistent());
  EXPECT_EQ(assembly->drop_all(), kK + 1);
  EXPECT_EQ(assembly->stored(), 0u);
  EXPECT_FALSE(assembly->inconsistent());
  for (uint32_t i = 0; i < kK; ++i) ASSERT_FALSE(offer_from(3, i));
  EXPECT_TRUE(offer_from(3, 40));
  EXPECT_EQ(assembly->suspects_disagreeing(), std::vector<int>{2});
  EXPECT_TRUE(assembly->suspects_disagreeing().empty()) << "named once";
}

TEST_F(VerifyingAssemblyTest, LeavingOutAPeerNamesItWhateverItsSymbolsCount) {
  // Peer 3 sends two bad symbols, the other two peers the rest.
  for (uint32_t i = 0; i < kK; ++i) offer_from(i == 3 || i == 7 ? 3 : static_cast<int>(i % 2), i, i == 3 || i == 7);
  for (uint32_t id = 40; !assembly->full(); ++id) offer_from(static_cast<int>(id % 2), id);
  ASSERT_TRUE(assembly->inconsistent());
  EXPECT_EQ(assembly->find_culprit(), std::optional<int>(3));
}

TEST_F(VerifyingAssemblyTest, BlameThatNamesNoOneSpendsABoundedNumberOfSolves) {
  // A bad symbol from each of two peers: no exclusion agrees.
  for (uint32_t i = 0; i < kK; ++i) offer_from(static_cast<int>(i % 2), i, i == 4 || i == 9);
  for (uint32_t id = 40; !assembly->full(); ++id) offer_from(static_cast<int>(id % 2), id);
  ASSERT_TRUE(assembly->inconsistent());
  int calls = 0;
  for (; !assembly->blame_spent() && calls < 100; ++calls) EXPECT_EQ(assembly->find_culprit(), std::nullopt);
  EXPECT_TRUE(assembly->blame_spent());
  EXPECT_LE(calls, static_cast<int>(ChunkAssembly::kMaxBlameSolves / (kK + ChunkAssembly::kExtraSymbols)) + 1);
  EXPECT_EQ(assembly->find_culprit(), std::nullopt);
  // Nothing more to learn: everything goes, and the chunk can come again.
  EXPECT_EQ(assembly->drop_all(), kK + ChunkAssembly::kExtraSymbols);
  for (uint32_t i = 0; i < kK; ++i) ASSERT_FALSE(offer_from(5, i));
  EXPECT_TRUE(offer_from(5, 33));
  EXPECT_EQ(read_out(), source);
  std::vector<int> named = assembly->suspects_disagreeing();
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace lumora
