// FlvTagParser over arbitrary bytes, cut into ranges of arbitrary sizes,
// with both timestamp algorithms on every tag. Input: [range seed byte]
// then the tag stream. The ranges must not change what comes out: the tags
// (bytes and fields) and where a framing error stops the stream are the
// same as when the whole stream is fed at once. Every feed makes progress
// and never reports more than it was given; under the plain algorithm
// each track's output never goes back and steps less than 10000 ms.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "session/play/timestamp_adjuster.h"
#include "session/source/flv_tag_parser.h"

namespace {

using lumora::FlvTagParser;
using lumora::TimestampAdjuster;

struct Result {
  std::vector<uint8_t> tags;  // every complete tag, one after another
  size_t count = 0;
  bool failed = false;
};

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void check_tag(const FlvTagParser& p) {
  const uint8_t* t = p.tag();
  if (!t || p.total_size() != p.data_size() + FlvTagParser::kFramingSize) __builtin_trap();
  if (be32(t + p.total_size() - 4) != p.data_size() + FlvTagParser::kHeaderSize) __builtin_trap();
  uint8_t type = t[0] & 0x1F;
  if (type != p.tag_type() || (type != 8 && type != 9 && type != 18)) __builtin_trap();
}

// Range n's length: 1..64 from a small generator seeded by the first byte,
// or the whole input for seed 0.
size_t range_length(uint32_t* state, size_t left) {
  if (*state == 0) return left;
  *state = *state * 1103515245u + 12345u;
  return 1 + (*state >> 16) % 64;
}

Result parse(const uint8_t* data, size_t size, uint8_t seed) {
  Result r;
  uint32_t state = seed;
  auto parser = std::make_unique<FlvTagParser>();
  size_t pos = 0;
  while (pos < size) {
    size_t left = size - pos;
    size_t len = range_length(&state, left);
    if (len > left) len = left;
    size_t end = pos + len;
    while (pos < end) {
      bool complete = false;
      int used = parser->feed(data + pos, end - pos, &complete);
      if (used < 0) {
        r.failed = true;
        return r;
      }
      if (used == 0 || static_cast<size_t>(used) > end - pos) __builtin_trap();
      pos += static_cast<size_t>(used);
      if (!complete) continue;
      check_tag(*parser);
      r.tags.insert(r.tags.end(), parser->tag(), parser->tag() + parser->total_size());
      ++r.count;
      parser = std::make_unique<FlvTagParser>();
    }
  }
  return r;
}

// Runs the tags through both algorithms and rewrites each timestamp.
void adjust_all(std::vector<uint8_t>& tags, size_t count) {
  auto plain = TimestampAdjuster::create(TimestampAdjuster::kFfmpeg);
  auto mod = TimestampAdjuster::create(TimestampAdjuster::kFfmpegMod);
  if (!plain || !mod) __builtin_trap();
  uint32_t last[2] = {0, 0};
  size_t pos = 0;
  for (size_t n = 0; n < count; ++n) {
    FlvTagParser p;
    bool complete = false;
    int used = p.feed(tags.data() + pos, tags.size() - pos, &complete);
    if (used <= 0 || !complete) __builtin_trap();
    pos += static_cast<size_t>(used);
    const int track = p.tag_type() & 1;
    uint32_t out = plain->adjust(p.tag_type(), p.timestamp());
    uint32_t step = out - last[track];
    if (out < last[track] || step >= TimestampAdjuster::kJumpMs) __builtin_trap();
    last[track] = out;
    mod->adjust(p.tag_type(), p.timestamp());
    p.rewrite_timestamp(out);
    const uint8_t* t = p.tag();
    if (t[4] != static_cast<uint8_t>(out >> 16) || t[7] != static_cast<uint8_t>(out >> 24) ||
        p.timestamp() != out)
      __builtin_trap();
  }
  if (plain->last_audio_out() != last[0] || plain->last_video_out() != last[1]) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t seed = data[0];
  ++data;
  --size;
  Result whole = parse(data, size, 0);
  Result cut = parse(data, size, seed);
  if (whole.failed != cut.failed || whole.count != cut.count || whole.tags != cut.tags)
    __builtin_trap();
  if (!whole.tags.empty() && std::memcmp(whole.tags.data(), data, whole.tags.size()) != 0)
    __builtin_trap();
  // Outputs grow by under 10000 per tag; keep far from 32-bit wrap.
  if (size < (1u << 20)) adjust_all(whole.tags, whole.count);
  return 0;
}
