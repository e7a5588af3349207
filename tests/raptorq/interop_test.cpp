// Interop with an independent RFC 6330 implementation (liblcrq), used as a
// black box: blocks it encodes must decode with ours to the same bytes, and
// blocks we encode must decode with it. lcrq names symbols by ESI (repair
// symbols from K), we by ISI (repair symbols from K'), so every exchange
// translates; both numberings agree when K is a K' of Table 2.
#include <gtest/gtest.h>

extern "C" {
#include <lcrq.h>
}

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "raptorq/decoder.h"
#include "raptorq/encoder.h"

namespace lumora::rq {
namespace {

constexpr uint32_t kT = 864;

struct Lcrq {
  rq_t* rq;
  Lcrq(uint32_t k, uint32_t t) : rq(rq_init(static_cast<uint64_t>(k) * t, static_cast<uint16_t>(t))) {}
  ~Lcrq() { rq_free(rq); }
  Lcrq(const Lcrq&) = delete;
  Lcrq& operator=(const Lcrq&) = delete;
};

std::vector<uint8_t> random_block(uint32_t k, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(static_cast<size_t>(k) * kT);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

uint32_t esi_of(const CodeParams& p, uint32_t isi) { return isi < p.k ? isi : isi - (p.k_prime - p.k); }

struct Case {
  const char* name;
  uint32_t k;
  std::vector<uint32_t> isis;  // internal symbol ids (ours); translated for lcrq
};

// ISIs: `lost` source symbols (every other one from 3 up) replaced by as
// many repair symbols starting at K'.
std::vector<uint32_t> replace_sources(uint32_t k, uint32_t k_prime, uint32_t lost) {
  std::vector<uint32_t> ids;
  std::vector<bool> drop(k, false);
  for (uint32_t n = 0; n < lost; ++n) drop[(3 + 2 * n) % k] = true;
  for (uint32_t i = 0; i < k; ++i) {
    if (!drop[i]) ids.push_back(i);
  }
  for (uint32_t n = 0; n < lost; ++n) ids.push_back(k_prime + n);
  return ids;
}

std::vector<uint32_t> range(uint32_t from, uint32_t count) {
  std::vector<uint32_t> v(count);
  for (uint32_t i = 0; i < count; ++i) v[i] = from + i;
  return v;
}

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"K32_all_source", 32, range(0, 32)});
  c.push_back({"K32_lost1", 32, replace_sources(32, 32, 1)});
  c.push_back({"K32_lost5", 32, replace_sources(32, 32, 5)});
  c.push_back({"K32_lost16", 32, replace_sources(32, 32, 16)});
  c.push_back({"K32_repair_32_63", 32, range(32, 32)});
  c.push_back({"K32_repair_32_65", 32, range(32, 34)});
  for (uint32_t k : {10u, 18u, 55u, 101u, 160u}) {
    c.push_back({"other_K", k, replace_sources(k, k, k / 4)});
    c.push_back({"other_K_repair_only", k, range(k, k + 2)});
  }
  // K below its K' (100 -> 101, 31 -> 32): repair ISIs start at K'.
  for (uint32_t k : {31u, 100u}) {
    CodeParams p;
    code_params(k, &p);
    c.push_back({"padded_K", k, replace_sources(k, p.k_prime, 4)});
    c.push_back({"padded_K_repair_only", k, range(p.k_prime, k + 2)});
  }
  return c;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name << " K=" << c.k; }

class RaptorqInterop : public ::testing::TestWithParam<Case> {};

TEST_P(RaptorqInterop, LcrqEncodedBlockDecodesWithOurs) {
  const Case& c = GetParam();
  auto source = random_block(c.k, c.k * 7 + 1);
  Lcrq lc(c.k, kT);
  ASSERT_NE(lc.rq, nullptr);
  ASSERT_EQ(rq_K(lc.rq), c.k);
  ASSERT_EQ(rq_Z(lc.rq), 1);
  ASSERT_EQ(rq_encode(lc.rq, source.data(), source.size()), 0);

  Decoder d;
  ASSERT_EQ(d.init(c.k, kT), 0);
  ASSERT_EQ(rq_KP(lc.rq), d.params().k_prime);
  std::vector<uint32_t> ids = c.isis;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(c.k));
  std::vector<std::vector<uint8_t>> symbols;
  for (uint32_t isi : ids) {
    std::vector<uint8_t> s(kT);
    rq_pid_t pid = rq_pidsetesi(0u, esi_of(d.params(), isi));
    rq_symbol(lc.rq, &pid, s.data(), 0);
    ASSERT_EQ(rq_pid2esi(pid), esi_of(d.params(), isi));
    symbols.push_back(std::move(s));
  }
  std::vector<const uint8_t*> ptrs;
  for (auto& s : symbols) ptrs.push_back(s.data());
  ASSERT_EQ(d.solve(static_cast<uint32_t>(ids.size()), ids.data(), ptrs.data()), 0);
  std::vector<uint8_t> out(kT);
  for (uint32_t i = 0; i < c.k; ++i) {
    d.encoding_symbol(i, out.data());
    ASSERT_EQ(0, std::memcmp(out.data(), &source[i * kT], kT)) << "source symbol " << i;
  }
}

TEST_P(RaptorqInterop, OurEncodedBlockDecodesWithLcrq) {
  const Case& c = GetParam();
  auto source = random_block(c.k, c.k * 13 + 5);
  Encoder e;
  ASSERT_EQ(e.init(c.k, kT, source.data()), 0);
  std::vector<uint8_t> enc(c.isis.size() * kT);
  std::vector<uint32_t> esis;
  for (size_t n = 0; n < c.isis.size(); ++n) {
    e.symbol(c.isis[n], &enc[n * kT]);
    esis.push_back(esi_of(e.params(), c.isis[n]));
  }
  Lcrq lc(c.k, kT);
  ASSERT_NE(lc.rq, nullptr);
  std::vector<uint8_t> dec(static_cast<size_t>(c.k) * kT);
  ASSERT_EQ(rq_decode(lc.rq, dec.data(), enc.data(), esis.data(), static_cast<uint32_t>(esis.size())), 0);
  EXPECT_TRUE(dec == source);
}

INSTANTIATE_TEST_SUITE_P(Rfc6330, RaptorqInterop, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) {
                           return std::string(p.param.name) + "_" + std::to_string(p.param.k) +
                                  "_" + std::to_string(p.index);
                         });

// Rank is a property of the identifiers alone: a set that leaves the system
// singular must fail in both implementations, and one symbol more must make
// both succeed.
TEST(RaptorqInteropRank, SingularSetFailsInBothAndOneMoreSymbolDecodes) {
  const uint32_t k = 32;
  auto source = random_block(k, 99);
  Encoder e;
  ASSERT_EQ(e.init(k, kT, source.data()), 0);
  for (uint32_t count : {32u, 33u}) {
    std::vector<uint32_t> ids = range(46, count);
    std::vector<uint8_t> enc(count * kT);
    std::vector<const uint8_t*> ptrs;
    for (uint32_t n = 0; n < count; ++n) {
      e.symbol(ids[n], &enc[n * kT]);
      ptrs.push_back(&enc[n * kT]);
    }
    Decoder d;
    ASSERT_EQ(d.init(k, kT), 0);
    int ours = d.solve(count, ids.data(), ptrs.data());
    Lcrq lc(k, kT);
    std::vector<uint8_t> dec(k * kT);
    int theirs = rq_decode(lc.rq, dec.data(), enc.data(), ids.data(), count);
    EXPECT_EQ(ours, count == 32 ? -1 : 0) << count;
    EXPECT_EQ(theirs, ours) << count;
    if (theirs == 0) {
      EXPECT_TRUE(dec == source);
    }
  }
}

// Every row of the systematic index table up to K' = 500, T = 4: the first
// repair symbols of lcrq and ours agree byte for byte. This checks the
// transcribed tables (J, S, H, W and the V arrays) row by row.
TEST(RaptorqInteropTable, RepairSymbolsAgreeForEveryKPrimeUpTo500) {
  const uint32_t t = 4;
  for (uint32_t k = 10; k <= 500;) {
    CodeParams p;
    ASSERT_EQ(code_params(k, &p), 0);
    std::mt19937 rng(k);
    std::vector<uint8_t> source(k * t);
    for (auto& b : source) b = static_cast<uint8_t>(rng());
    Encoder e;
    ASSERT_EQ(e.init(k, t, source.data()), 0) << k;
    Lcrq lc(k, t);
    ASSERT_EQ(rq_encode(lc.rq, source.data(), source.size()), 0);
    for (uint32_t esi : {k, k + 1, k + 7}) {
      uint8_t ours[4];
      uint8_t theirs[4];
      e.symbol(esi, ours);
      rq_pid_t pid = rq_pidsetesi(0u, esi);
      rq_symbol(lc.rq, &pid, theirs, 0);
      ASSERT_EQ(0, std::memcmp(ours, theirs, t)) << "K' " << k << " ESI " << esi;
    }
    k = p.k_prime + 1;
    ASSERT_EQ(code_params(k, &p), 0);
    k = p.k_prime;
  }
}

}  // namespace
}  // namespace lumora::rq
