// Buffer under the three ways the SDK uses it, each moving 64 MiB in
// 4 KiB pieces (bytes/s is the rate of those 64 MiB):
//   push       one buffer takes all 64 MiB (a body collected whole);
//   relay/N    a pop of everything after every N pushes (a receive handed on);
//   fifo/L     the buffer holds L bytes, and each 4 KiB pushed at the back is
//              matched by a 4 KiB pop at the front (a slow reader's backlog).
// Without amortised growth and moves the cost of a piece grows with what
// the buffer holds, so push and fifo/L slow down as the size grows.
//   ninja -C BUILD bench_buffer && BUILD/bench/bench_buffer
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sdk/buffer.h"

namespace {

using lumora::Buffer;

constexpr uint32_t kPiece = 4096;
constexpr uint64_t kTotal = 64ull << 20;

const std::vector<uint8_t>& piece() {
  static const std::vector<uint8_t> kBytes(kPiece, 0x5a);
  return kBytes;
}

void bm_buffer_push(benchmark::State& state) {
  for (auto _ : state) {
    Buffer b;
    lumora::buffer_init(&b);
    for (uint64_t n = 0; n < kTotal; n += kPiece) {
      if (lumora::buffer_push(&b, piece().data(), kPiece) != 0) state.SkipWithError("push failed");
    }
    benchmark::DoNotOptimize(b.data);
    lumora::buffer_free(&b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(bm_buffer_push)->Unit(benchmark::kMillisecond);

void bm_buffer_relay(benchmark::State& state) {
  const int every = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Buffer b;
    lumora::buffer_init(&b);
    int pushes = 0;
    for (uint64_t n = 0; n < kTotal; n += kPiece) {
      if (lumora::buffer_push(&b, piece().data(), kPiece) != 0) state.SkipWithError("push failed");
      if (++pushes == every) {
        lumora::buffer_pop_all(&b);
        pushes = 0;
      }
    }
    benchmark::DoNotOptimize(b.data);
    lumora::buffer_free(&b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(bm_buffer_relay)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

void bm_buffer_fifo(benchmark::State& state) {
  const uint64_t level = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Buffer b;
    lumora::buffer_init(&b);
    for (uint64_t n = 0; n < level; n += kPiece) lumora::buffer_push(&b, piece().data(), kPiece);
    state.ResumeTiming();
    for (uint64_t n = 0; n < kTotal; n += kPiece) {
      lumora::buffer_pop(&b, kPiece);
      if (lumora::buffer_push(&b, piece().data(), kPiece) != 0) state.SkipWithError("push failed");
    }
    benchmark::DoNotOptimize(b.data);
    lumora::buffer_free(&b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(bm_buffer_fifo)->Arg(256 << 10)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
