// The controller's emission path: chunks back into id order from the start
// point, the tag stream cut into tags, timestamps rewritten, the origin's
// rate measured, and the bytes written to the player.
#include <cstring>
#include <new>

#include "http/player_session.h"
#include "sdk/log.h"
#include "session/play_stream_ctx.h"

namespace lumora {

namespace {

constexpr char kResponseHeader[] =
    "HTTP/1.0 200 OK\r\nServer:LumoraSDK\r\nConnection:close\r\nCache-Control:no-cache\r\n"
    "Accept-Ranges:none\r\nContent-Type:video/x-flv\r\n\r\n";
// Signature "FLV", version 1, audio and video present, header length 9,
// previous tag size 0.
constexpr uint8_t kFlvFileHeader[kFlvSkipBytes] = {0x46, 0x4C, 0x56, 0x01, 0x05, 0x00, 0x00,
                                                  0x00, 0x09, 0x00, 0x00, 0x00, 0x00};
// The origin measurement window closes after this much of the timeline.
constexpr uint32_t kWindowMs = 1000;

// Writing failed for want of memory: the play cannot go on.
int end_play(lm_http_session* player) {
  log_error("write to player failed, out of memory.\n");
  http_session_destroy(player);
  return -1;
}

int queue(lm_http_session* player, const void* bytes, uint32_t size) {
  return buffer_push(&player->connection->output, bytes, size) == 0 ? 0 : end_play(player);
}

void measure(lm_play_stream_ctx* ctl, const FlvTagParser& tag, uint32_t ts) {
  if (tag.tag_type() == FlvTagParser::kTypeVideo) {
    ctl->window_video_tags += 1;
    ctl->p2p_sample_video_tags += 1;
    ctl->record.traffic.count_video_tag();
  }
  if (ctl->window_start == 0) ctl->window_start = ts;
  ctl->window_bytes += tag.total_size();
  if (ts <= ctl->window_start || ts - ctl->window_start < kWindowMs) return;
  double span = ts - ctl->window_start;
  double rate = ctl->window_bytes * 1000.0 / span;
  double area = static_cast<double>(ctl->ppc) * ctl->psize;
  ctl->origin_fps = ctl->window_video_tags * 1000.0 / span;
  log_debug("origin stream speed %.2f KB/s, cps %.2f, fps %.1f.\n", rate / 1024, rate / area, ctl->origin_fps);
  ctl->origin_cps = rate / area;
  ctl->window_bytes = 0;
  ctl->window_start = ts;
  ctl->window_video_tags = 0;
}

// One complete tag: new timestamp, measurement, write. 0 or kPlayGone.
int emit_tag(lm_play_stream_ctx* ctl, FlvTagParser& tag) {
  uint32_t ts = ctl->adjuster->adjust(tag.tag_type(), tag.timestamp());
  tag.rewrite_timestamp(ts);
  measure(ctl, tag, ts);
  lm_play_controller::write_tag_fn write = ctl->write_tag ? ctl->write_tag : play_stream_write_tag;
  return write(&tag, ctl->player_session) == 0 ? 0 : kPlayGone;
}

// The range of a chunk's stream bytes to parse, by the start point.
// False when the chunk lies before the start point (nothing is parsed).
bool range_to_parse(lm_play_stream_ctx* ctl, const Chunk& c, uint32_t count, uint32_t* from) {
  if (ctl->flag(PLAY_STARTED)) {
    *from = 0;
    return true;
  }
  if (c.chunk_id != ctl->key_chunk_id) return false;
  if (ctl->key_offset > count) {
    // A start point among the zero fill: wait for the next announcement.
    log_error("key frame offset %llu beyond the %u stream bytes of chunk %u.\n",
              static_cast<unsigned long long>(ctl->key_offset), count, c.chunk_id);
    return false;
  }
  ctl->set_flag(PLAY_STARTED);
  *from = static_cast<uint32_t>(ctl->key_offset);
  return true;
}

// Emits the chunk that is next in order. 0, -1 on a parse error, kPlayGone.
int emit_chunk(lm_play_stream_ctx* ctl, const Chunk& c) {
  uint32_t count = 0;
  chunk_stream_bytes(c, &count);  // checked when the chunk was offered
  uint32_t from = 0;
  if (range_to_parse(ctl, c, count, &from)) {
    const uint8_t* stream = c.data.get() + kChunkIdPrefixSize;
    int rc = play_feed_tags(ctl, stream + from, count - from);
    if (rc == kPlayGone) return rc;
    // The chunk's tags go to the player in one send.
    if (flush(ctl->player_session) != 0) return kPlayGone;
    if (rc != 0) return rc;
  }
  ++ctl->need_chunk_id;
  ctl->record.traffic.count_emitted_chunk(c.from_p2p != 0, c.length - count);
  return 0;
}

// Takes a copy of an offered chunk into the pending map. 0, 1 when it is
// dropped (late, duplicate, or no room), -1 when it cannot be used.
int keep(lm_play_stream_ctx* ctl, const Chunk& chunk) {
  auto& pending = ctl->pending_chunks;
  if (chunk.chunk_id < ctl->need_chunk_id || pending.count(chunk.chunk_id)) {
    ctl->record.traffic.count_late_chunk();
    return 1;
  }
  uint32_t count = 0;
  if (chunk_stream_bytes(chunk, &count) != 0) {
    log_error("chunk %u has no valid stream-byte count, len %u.\n", chunk.chunk_id, chunk.length);
    return -1;
  }
  // Chunks the start point has passed make room before the bound is applied.
  while (!pending.empty() && pending.begin()->first < ctl->need_chunk_id) {
    pending.erase(pending.begin());
    ctl->record.traffic.count_late_chunk();
  }
  if (pending.size() >= kMaxPendingChunks) {
    log_error("pending chunks full, chunk %u dropped, need chunkid %u.\n", chunk.chunk_id, ctl->need_chunk_id);
    ctl->record.traffic.count_late_chunk();
    return 1;
  }
  std::unique_ptr<Chunk> copy = chunk_copy(chunk);
  if (!copy) {
    log_error("chunk copy failed, len %u.\n", chunk.length);
    return -1;
  }
  pending.emplace(chunk.chunk_id, std::move(copy));
  return 0;
}

}  // namespace

int play_write(lm_play_stream_ctx* ctl, const uint8_t* bytes, uint32_t size) {
  lm_http_session* player = ctl->player_session;
  if (queue(player, bytes, size) != 0) return -1;
  return flush(player);
}

int play_send_headers(lm_play_stream_ctx* ctl) {
  if (ctl->flag(PLAY_HEADER_SENT)) return 0;
  ctl->set_flag(PLAY_HEADER_SENT);
  lm_http_session* player = ctl->player_session;
  if (queue(player, kResponseHeader, sizeof kResponseHeader - 1) != 0) return -1;
  return queue(player, kFlvFileHeader, sizeof kFlvFileHeader);
}

int play_feed_tags(lm_play_stream_ctx* ctl, const uint8_t* data, size_t size) {
  while (size > 0) {
    if (!ctl->parser) {
      ctl->parser.reset(new (std::nothrow) FlvTagParser);
      if (!ctl->parser) {
        log_error("create flv tag parser failed.\n");
        return -1;
      }
    }
    bool complete = false;
    int n = ctl->parser->feed(data, size, &complete);
    if (n < 0) return -1;  // logged by the parser
    data += n;
    size -= static_cast<size_t>(n);
    if (!complete) continue;
    // The tag leaves the controller before the write, which may end it.
    std::unique_ptr<FlvTagParser> tag = std::move(ctl->parser);
    if (emit_tag(ctl, *tag) != 0) return kPlayGone;
  }
  return 0;
}

int play_stream_write_tag(const FlvTagParser* tag, lm_http_session* player) {
  return queue(player, tag->tag(), tag->total_size());
}

int play_stream_deliver_chunk(const Chunk* chunk, lm_play_controller* controller) {
  auto* ctl = static_cast<lm_play_stream_ctx*>(controller);
  ctl->record.traffic.count_offered_chunk();
  int kept = keep(ctl, *chunk);
  if (kept != 0) return kept < 0 ? -1 : 0;
  auto& pending = ctl->pending_chunks;
  while (!pending.empty() && pending.begin()->first == ctl->need_chunk_id) {
    // Out of the map first: the emission may reset the play position.
    std::unique_ptr<Chunk> next = std::move(pending.begin()->second);
    pending.erase(pending.begin());
    if (emit_chunk(ctl, *next) != 0) return -1;  // the play may be gone
  }
  auto& assemblies = ctl->pending_assemblies;
  while (!assemblies.empty() && assemblies.begin()->first < ctl->need_chunk_id) assemblies.erase(assemblies.begin());
  return 0;
}

}  // namespace lumora
