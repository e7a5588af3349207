// Chunk FEC for K = 32, T = 864 (the default chunk): ours against liblcrq
// in the same run. Decode cases: all source symbols, 4 source symbols
// replaced by repair symbols, repair symbols only; each from the pieces as
// they arrive to the chunk's K x T bytes. Encode: intermediate symbols plus
// 8 repair symbols. Ours with the best kernel set of this CPU and with the
// plain one; a plain copy of the K x T bytes is the yardstick for case 0.
//   ninja -C BUILD bench_raptorq && BUILD/bench/bench_raptorq
#include <benchmark/benchmark.h>

extern "C" {
#include <lcrq.h>
}

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "session/p2p/chunk_assembly.h"
#include "raptorq/encoder.h"
#include "raptorq/symbol_ops.h"

namespace {

constexpr uint32_t kK = 32;
constexpr uint32_t kT = 864;

struct Fixture {
  std::vector<uint8_t> source;
  lumora::rq::Encoder encoder;
  Fixture() : source(kK * kT) {
    std::mt19937 rng(1);
    for (auto& b : source) b = static_cast<uint8_t>(rng());
    encoder.init(kK, kT, source.data());
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

// Identifiers per case; K = K' = 32, so ESI and ISI coincide.
std::vector<uint32_t> case_ids(int which) {
  std::vector<uint32_t> ids;
  if (which == 0) {
    for (uint32_t i = 0; i < kK; ++i) ids.push_back(i);
  } else if (which == 1) {
    for (uint32_t i = 0; i < kK; ++i) {
      if (i % 8 != 3) ids.push_back(i);
    }
    for (uint32_t i = 0; i < 4; ++i) ids.push_back(kK + i);
  } else {
    for (uint32_t i = 0; i < kK; ++i) ids.push_back(kK + i);
  }
  return ids;
}

// The pieces of one case laid out as they arrive: one after another.
struct Pieces {
  std::vector<uint32_t> ids;
  std::vector<uint8_t> bytes;
  explicit Pieces(int which) : ids(case_ids(which)), bytes(ids.size() * kT) {
    for (size_t n = 0; n < ids.size(); ++n) fixture().encoder.symbol(ids[n], &bytes[n * kT]);
  }
};

// Switches the codec to the plain kernels for one benchmark.
struct PlainKernels {
  PlainKernels() { lumora::rq::sym_use_kernels("plain"); }
  ~PlainKernels() {
    lumora::rq::SymbolKernels sets[3];
    int n = lumora::rq::sym_kernel_sets(sets, 3);
    lumora::rq::sym_use_kernels(sets[n - 1].name);
  }
};

// What case 0 cannot beat: the pieces copied to their places in a chunk.
void bm_plain_copy32_symbols(benchmark::State& state) {
  Pieces p(0);
  std::vector<uint8_t> chunk(kK * kT + 4);
  for (auto _ : state) {
    for (uint32_t i = 0; i < kK; ++i) std::memcpy(&chunk[4 + i * kT], &p.bytes[i * kT], kT);
    benchmark::DoNotOptimize(chunk.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(bm_plain_copy32_symbols);

// Ours: the whole assembly path, offer every piece, then hand the chunk's
// data over (the chunk buffer is freed, as the chunk would be).
void bm_ours_decode_take(benchmark::State& state) {
  Pieces p(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto a = lumora::ChunkAssembly::create(kK, kK * kT, 1);
    bool decoded = false;
    for (size_t n = 0; n < p.ids.size(); ++n) a->offer(1, p.ids[n], &p.bytes[n * kT], kT, 0, &decoded);
    if (!decoded) state.SkipWithError("not decoded");
    std::unique_ptr<uint8_t[]> chunk = a->take_chunk_data(2);
    benchmark::DoNotOptimize(chunk.get());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(bm_ours_decode_take)->Arg(0)->Arg(1)->Arg(2)->ArgName("case");

// Ours, the same path writing the chunk's data into a buffer of the caller.
void bm_ours_decode(benchmark::State& state) {
  Pieces p(static_cast<int>(state.range(0)));
  std::vector<uint8_t> chunk(kK * kT + 4);
  for (auto _ : state) {
    auto a = lumora::ChunkAssembly::create(kK, kK * kT, 1);
    bool decoded = false;
    for (size_t n = 0; n < p.ids.size(); ++n) a->offer(1, p.ids[n], &p.bytes[n * kT], kT, 0, &decoded);
    if (!decoded) state.SkipWithError("not decoded");
    if (a->write_chunk_data(2, chunk.data(), static_cast<uint32_t>(chunk.size())) != 0) {
      state.SkipWithError("not written");
    }
    benchmark::DoNotOptimize(chunk.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(bm_ours_decode)->Arg(0)->Arg(1)->Arg(2)->ArgName("case");

// Ours, the RFC 6330 decoder alone (always eliminates, even with every
// source symbol present).
void bm_ours_solve_only(benchmark::State& state) {
  Pieces p(static_cast<int>(state.range(0)));
  std::vector<const uint8_t*> ptrs;
  for (size_t n = 0; n < p.ids.size(); ++n) ptrs.push_back(&p.bytes[n * kT]);
  lumora::rq::Decoder d;
  d.init(kK, kT);
  for (auto _ : state) {
    if (d.solve(static_cast<uint32_t>(p.ids.size()), p.ids.data(), ptrs.data()) != 0) {
      state.SkipWithError("not decoded");
    }
    benchmark::DoNotOptimize(d.intermediate(0));
  }
}
BENCHMARK(bm_ours_solve_only)->Arg(0)->Arg(1)->Arg(2)->ArgName("case");

// The decode cases with the plain kernels, for targets without SIMD.
void bm_ours_decode_plain_kernels(benchmark::State& state) {
  PlainKernels plain;
  bm_ours_decode(state);
}
BENCHMARK(bm_ours_decode_plain_kernels)->Arg(0)->Arg(1)->Arg(2)->ArgName("case");

void bm_lcrq_decode(benchmark::State& state) {
  Pieces p(static_cast<int>(state.range(0)));
  std::vector<uint8_t> chunk(kK * kT);
  rq_t* rq = rq_init(kK * kT, kT);
  for (auto _ : state) {
    if (rq_decode(rq, chunk.data(), p.bytes.data(), p.ids.data(), static_cast<uint32_t>(p.ids.size())) != 0) {
      state.SkipWithError("not decoded");
    }
    benchmark::DoNotOptimize(chunk.data());
  }
  rq_free(rq);
}
BENCHMARK(bm_lcrq_decode)->Arg(0)->Arg(1)->Arg(2)->ArgName("case");

void bm_ours_encode8_repair(benchmark::State& state) {
  std::vector<uint8_t> source = fixture().source;
  std::vector<uint8_t> out(8 * kT);
  for (auto _ : state) {
    lumora::rq::Encoder e;
    e.init(kK, kT, source.data());
    for (uint32_t n = 0; n < 8; ++n) e.symbol(kK + n, &out[n * kT]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(bm_ours_encode8_repair);

void bm_ours_encode8_repair_plain_kernels(benchmark::State& state) {
  PlainKernels plain;
  bm_ours_encode8_repair(state);
}
BENCHMARK(bm_ours_encode8_repair_plain_kernels);

void bm_lcrq_encode8_repair(benchmark::State& state) {
  std::vector<uint8_t> source = fixture().source;
  std::vector<uint8_t> out(8 * kT);
  for (auto _ : state) {
    rq_t* rq = rq_init(kK * kT, kT);
    rq_encode(rq, source.data(), source.size());
    for (uint32_t n = 0; n < 8; ++n) {
      rq_pid_t pid = rq_pidsetesi(0u, kK + n);
      rq_symbol(rq, &pid, &out[n * kT], 0);
    }
    benchmark::DoNotOptimize(out.data());
    rq_free(rq);
  }
}
BENCHMARK(bm_lcrq_encode8_repair);

}  // namespace

BENCHMARK_MAIN();
