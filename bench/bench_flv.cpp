// FLV tag parsing throughput on a real recorded stream: 10 s of H.264
// (640x360, 25 fps, GOP 50) and AAC that ffmpeg records once at start-up
// from a lavfi test pattern and tone. Without ffmpeg a synthetic stream of
// the same shape is used; the run's context line "flv_stream" and each
// case's label say which. Cases: a plain copy of the stream (the bound for
// these copy-like paths), the parser fed the whole stream at once, fed in
// the stream bytes of default chunks (32 x 864 - 3), and the emission path
// in chunk ranges with the timestamp adjuster and the rewrite.
//   ninja -C BUILD bench_flv && BUILD/bench/bench_flv
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "session/source/flv_tag_parser.h"
#include "session/play/timestamp_adjuster.h"

namespace {

using lumora::FlvTagParser;
using lumora::TimestampAdjuster;

// Stream bytes a default chunk carries: 32 pieces of 864 bytes, less the
// 3-byte count that lies inside the piece area.
constexpr size_t kChunkStreamBytes = 32 * 864 - 3;

struct Stream {
  std::vector<uint8_t> tags;  // the tag stream after the 13-byte file header
  std::string source;
  std::string label;  // "recorded stream" or "synthetic stream"
  size_t tag_count = 0;
};

// The tags of an FLV file: what follows the header and the first
// previous-tag-size. Empty when the bytes are not an FLV file.
std::vector<uint8_t> tags_of_file(const std::vector<uint8_t>& file) {
  if (file.size() < 13 || std::memcmp(file.data(), "FLV", 3) != 0) return {};
  uint32_t header = static_cast<uint32_t>(file[5]) << 24 | file[6] << 16 | file[7] << 8 | file[8];
  if (header + 4 > file.size()) return {};
  return std::vector<uint8_t>(file.begin() + header + 4, file.end());
}

std::vector<uint8_t> record_with_ffmpeg() {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) return {};
  char dir[] = "/tmp/bench_flv.XXXXXX";
  if (!mkdtemp(dir)) return {};
  const std::string path = std::string(dir) + "/out.flv";
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 "
      "-f lavfi -i sine -c:v libx264 -g 50 -c:a aac -t 10 -f flv " + path;
  std::vector<uint8_t> file;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(path, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(path.c_str());
  rmdir(dir);
  return tags_of_file(file);
}

void append_tag(std::vector<uint8_t>& out, uint8_t type, uint32_t size, uint32_t ts, std::mt19937& rng) {
  const uint8_t header[11] = {type,
                              static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
                              static_cast<uint8_t>(size),
                              static_cast<uint8_t>(ts >> 16), static_cast<uint8_t>(ts >> 8),
                              static_cast<uint8_t>(ts), static_cast<uint8_t>(ts >> 24), 0, 0, 0};
  // Room made first: gcc 12 takes the inserts into a vector it cannot size
  // for overflows at -O3.
  out.reserve(out.size() + 11 + size + 4);
  out.insert(out.end(), header, header + 11);
  for (uint32_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(rng()));
  const uint32_t prev = size + 11;
  const uint8_t tail[4] = {static_cast<uint8_t>(prev >> 24), static_cast<uint8_t>(prev >> 16),
                           static_cast<uint8_t>(prev >> 8), static_cast<uint8_t>(prev)};
  out.insert(out.end(), tail, tail + 4);
}

// 10 s shaped like the recording: a script tag, then video at 25 fps with
// a 30 KB key frame every 50 frames and 1-6 KB frames between, and AAC
// frames of about 370 bytes every 23 ms, in timestamp order.
std::vector<uint8_t> synthetic_stream() {
  std::mt19937 rng(1);
  std::vector<uint8_t> out;
  append_tag(out, FlvTagParser::kTypeScript, 300, 0, rng);
  uint32_t audio_ms = 0;
  for (uint32_t frame = 0; frame < 250; ++frame) {
    const uint32_t video_ms = frame * 40;
    for (; audio_ms <= video_ms; audio_ms += 23) {
      append_tag(out, FlvTagParser::kTypeAudio, 340 + rng() % 60, audio_ms, rng);
    }
    const uint32_t size = frame % 50 == 0 ? 30000 : 1000 + rng() % 5000;
    append_tag(out, FlvTagParser::kTypeVideo, size, video_ms, rng);
  }
  return out;
}

size_t count_tags(const std::vector<uint8_t>& tags) {
  size_t n = 0;
  for (size_t pos = 0; pos + 11 <= tags.size(); ++n) {
    pos += (static_cast<size_t>(tags[pos + 1]) << 16 | tags[pos + 2] << 8 | tags[pos + 3]) + 15;
  }
  return n;
}

const Stream& stream() {
  static const Stream kS = [] {
    Stream r;
    r.tags = record_with_ffmpeg();
    r.source = "recorded with ffmpeg (H.264 640x360 25 fps GOP 50 + AAC, 10 s)";
    r.label = "recorded stream";
    if (r.tags.empty()) {
      r.tags = synthetic_stream();
      r.source = "synthetic (ffmpeg not available)";
      r.label = "synthetic stream";
    }
    r.tag_count = count_tags(r.tags);
    return r;
  }();
  return kS;
}

// Feeds the stream in ranges of `range` bytes, a new parser for every tag
// as the controller does. With an adjuster, each tag's timestamp is
// adjusted and written back. Returns the tags completed, or 0 on an error.
size_t parse_stream(const std::vector<uint8_t>& tags, size_t range, TimestampAdjuster* adjuster) {
  size_t complete_tags = 0;
  auto parser = std::make_unique<FlvTagParser>();
  for (size_t start = 0; start < tags.size(); start += range) {
    const size_t end = std::min(tags.size(), start + range);
    for (size_t pos = start; pos < end;) {
      bool complete = false;
      int used = parser->feed(tags.data() + pos, end - pos, &complete);
      if (used < 0) return 0;
      pos += static_cast<size_t>(used);
      if (!complete) continue;
      if (adjuster) parser->rewrite_timestamp(adjuster->adjust(parser->tag_type(), parser->timestamp()));
      benchmark::DoNotOptimize(parser->tag());
      ++complete_tags;
      parser = std::make_unique<FlvTagParser>();
    }
  }
  return complete_tags;
}

void finish(benchmark::State& state, const Stream& s) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.tags.size()));
  state.SetLabel(s.label);
}

void bm_plain_copy(benchmark::State& state) {
  const Stream& s = stream();
  std::vector<uint8_t> out(s.tags.size());
  for (auto _ : state) {
    std::memcpy(out.data(), s.tags.data(), s.tags.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  finish(state, s);
}
BENCHMARK(bm_plain_copy);

void bm_parse_whole_stream(benchmark::State& state) {
  const Stream& s = stream();
  for (auto _ : state) {
    if (parse_stream(s.tags, s.tags.size(), nullptr) != s.tag_count) state.SkipWithError("parse failed");
  }
  finish(state, s);
}
BENCHMARK(bm_parse_whole_stream);

void bm_parse_chunk_ranges(benchmark::State& state) {
  const Stream& s = stream();
  for (auto _ : state) {
    if (parse_stream(s.tags, kChunkStreamBytes, nullptr) != s.tag_count) state.SkipWithError("parse failed");
  }
  finish(state, s);
}
BENCHMARK(bm_parse_chunk_ranges);

void bm_parse_adjust_rewrite(benchmark::State& state) {
  const Stream& s = stream();
  for (auto _ : state) {
    auto adjuster = TimestampAdjuster::create(static_cast<int>(state.range(0)));
    if (parse_stream(s.tags, kChunkStreamBytes, adjuster.get()) != s.tag_count) {
      state.SkipWithError("parse failed");
    }
  }
  finish(state, s);
}
BENCHMARK(bm_parse_adjust_rewrite)->Arg(TimestampAdjuster::kFfmpeg)->Arg(TimestampAdjuster::kFfmpegMod);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Stream& s = stream();
  benchmark::AddCustomContext("flv_stream", s.source + ", " + std::to_string(s.tags.size()) + " bytes, " +
                                                std::to_string(s.tag_count) + " tags");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
