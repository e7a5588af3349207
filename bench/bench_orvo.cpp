// Orvo package cutting throughput on a real recorded stream. At start-up a
// 10 s live-like FLV (H.264 + AAC, 2 s GOP) is recorded once with ffmpeg and
// laid out as an edge sends it: change of source, metadata, the two sequence
// headers, a key-frame position, then stream-data chunks of 32 x 864 + 4
// bytes. Without ffmpeg the stream bytes are synthetic, and the output says
// so. Cases:
//   whole:  every package cut and its chunk decoded from one range, as views:
//           this touches only the headers and shows the cutter's own cost;
//   reads:  as a session receives: reads of N bytes appended to a Buffer,
//           whole packages cut, each chunk's data copied out, bytes removed.
//   ninja -C BUILD bench_orvo && BUILD/bench/bench_orvo
// Measured (gcc 12 RelWithDebInfo, AMD EPYC, 15 cores, 2.45 GHz, median of
// 5 repetitions; 44 packages, 1,079,854 bytes): reads/4096 18,197 MB/s,
// reads/65536 19,124 MB/s; whole 0.6 us per pass (headers only). The
// recording is about 1 MB, so it stays in cache, as a socket's recent
// reads do.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sdk/buffer.h"
#include "session/cdn/orvo_wire.h"

namespace {

using namespace lumora;

constexpr uint32_t kPpc = 32;
constexpr uint32_t kPsize = 864;
constexpr size_t kChunkLength = kPpc * kPsize + 4;
constexpr size_t kStreamPerChunk = kChunkLength - kStreamChunkOverhead;

std::vector<uint8_t> g_wire;  // the packages, back to back
std::string g_source;         // what the stream was made from
size_t g_packages = 0;

std::vector<uint8_t> record_flv() {
  char dir[] = "/tmp/bench_orvo_XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  std::string path = std::string(dir) + "/out.flv";
  std::string cmd =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 "
      "-f lavfi -i sine -c:v libx264 -g 50 -c:a aac -t 10 -f flv " +
      path + " </dev/null";
  std::vector<uint8_t> flv;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(path, std::ios::binary);
    flv.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(path.c_str());
  rmdir(dir);
  return flv;
}

uint32_t be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

void add_chunk(uint8_t type, uint32_t id, const uint8_t* data, size_t length) {
  OrvoChunkView c{type, id, static_cast<uint32_t>(length), 0, data};
  size_t at = g_wire.size();
  g_wire.resize(at + orvo_chunk_package_size(c.length));
  orvo_encode_chunk(c, g_wire.data() + at, g_wire.size() - at);
  ++g_packages;
}

// FLV file header, then tags of 11 header bytes, body, 4-byte previous tag
// size. The script tag and the two sequence headers go into their own
// chunks; every other tag is stream bytes.
void build_from_flv(const std::vector<uint8_t>& flv, std::vector<uint8_t>* stream) {
  size_t at = 13;
  std::vector<uint8_t> meta(flv.begin(), flv.begin() + 13);
  while (at + 15 <= flv.size()) {
    size_t total = 11 + be24(&flv[at + 1]) + 4;
    if (total > flv.size() - at) break;
    const uint8_t* tag = &flv[at];
    uint8_t type = tag[0] & 0x1F;
    bool seq = total > 13 && ((type == 9 && tag[12] == 0) || (type == 8 && tag[12] == 0));
    if (type == 18 && meta.size() == 13) {
      meta.insert(meta.end(), tag, tag + total);
      add_chunk(kChunkTypeMetadata, 0, meta.data(), meta.size());
    } else if (seq) {
      add_chunk(type == 9 ? kChunkTypeVideoHeader : kChunkTypeAudioHeader, 0, tag, total);
    } else {
      stream->insert(stream->end(), tag, tag + total);
    }
    at += total;
  }
}

void build_wire() {
  std::string uid = "{\"uid\":\"bench\",\"ppc\":\"32\",\"psize\":\"864\"}";
  add_chunk(kChunkTypeChangeSource, 0, reinterpret_cast<const uint8_t*>(uid.data()), uid.size());
  std::vector<uint8_t> flv = record_flv();
  std::vector<uint8_t> stream;
  if (flv.size() > 13 && std::memcmp(flv.data(), "FLV", 3) == 0) {
    build_from_flv(flv, &stream);
    g_source = "real FLV recorded with ffmpeg (" + std::to_string(flv.size()) + " bytes)";
  } else {
    stream.resize(1 << 20);
    std::mt19937 rng(1);
    for (auto& b : stream) b = static_cast<uint8_t>(rng());
    g_source = "SYNTHETIC stream bytes (ffmpeg not available)";
  }
  const uint32_t first_id = 1000;
  uint8_t pos[8];
  orvo_encode_key_position(uint64_t{first_id} * kPpc * kPsize, pos, sizeof pos);
  add_chunk(kChunkTypeKeyPosition, first_id, pos, sizeof pos);
  std::vector<uint8_t> data(kChunkLength);
  uint32_t id = first_id;
  for (size_t at = 0; at < stream.size(); at += kStreamPerChunk, ++id) {
    size_t n = std::min(kStreamPerChunk, stream.size() - at);
    orvo_encode_stream_data(id, stream.data() + at, n, data.data(), data.size());
    add_chunk(kChunkTypeStreamData, id, data.data(), data.size());
  }
}

void set_rate(benchmark::State& state) {
  double bytes = static_cast<double>(state.iterations()) * static_cast<double>(g_wire.size());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Decimal units: "G/s" here is 10^9 bytes a second.
  state.counters["rate"] =
      benchmark::Counter(bytes, benchmark::Counter::kIsRate, benchmark::Counter::OneK::kIs1000);
}

void bm_orvo_cut_whole(benchmark::State& state) {
  for (auto _ : state) {
    size_t consumed = 0;
    uint64_t sum = 0;
    size_t chunks = 0;
    int rc =
        orvo_cut_packages(g_wire.data(), g_wire.size(), &consumed, [&](const OrvoPackage& pkg) {
          OrvoChunkView c;
          if (pkg.type != kOrvoChunk || orvo_decode_chunk(pkg.body, pkg.body_length, &c) != 0)
            return -1;
          sum += c.chunk_id + c.length;
          ++chunks;
          return 0;
        });
    if (rc != 0 || consumed != g_wire.size() || chunks != g_packages)
      state.SkipWithError("cut failed");
    benchmark::DoNotOptimize(sum);
  }
  set_rate(state);
}
BENCHMARK(bm_orvo_cut_whole);

void bm_orvo_cut_reads(benchmark::State& state) {
  const size_t read_size = static_cast<size_t>(state.range(0));
  Buffer in;
  buffer_init(&in);
  for (auto _ : state) {
    size_t chunks = 0;
    for (size_t at = 0; at < g_wire.size(); at += read_size) {
      uint32_t n = static_cast<uint32_t>(std::min(read_size, g_wire.size() - at));
      buffer_reserve(&in, n);
      std::memcpy(buffer_write_ptr(&in), g_wire.data() + at, n);  // stands for recv()
      buffer_commit(&in, n);
      size_t consumed = 0;
      int rc =
          orvo_cut_packages(buffer_read_ptr(&in), in.size, &consumed, [&](const OrvoPackage& pkg) {
            OrvoChunkView c;
            if (orvo_decode_chunk(pkg.body, pkg.body_length, &c) != 0) return -1;
            std::unique_ptr<uint8_t[]> copy(new uint8_t[c.length]);
            std::memcpy(copy.get(), c.data, c.length);
            benchmark::DoNotOptimize(copy.get());
            ++chunks;
            return 0;
          });
      if (rc != 0) state.SkipWithError("cut failed");
      buffer_pop(&in, static_cast<uint32_t>(consumed));
    }
    if (chunks != g_packages) state.SkipWithError("packages lost");
  }
  buffer_free(&in);
  set_rate(state);
}
BENCHMARK(bm_orvo_cut_reads)->Arg(4096)->Arg(65536);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  build_wire();
  std::printf("orvo stream: %s; %zu packages, %zu bytes\n", g_source.c_str(), g_packages,
              g_wire.size());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
