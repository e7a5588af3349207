// The single phase's events from the edge: the three header tags from
// outside the tag stream, the key-frame position, the stream data and the
// change of source, as OrvoSource decodes them. A chunk the play cannot use
// fails the edge's pull, which moves the play to the origin.
#include <algorithm>
#include <string>
#include <utility>

#include "sdk/config.h"
#include "sdk/log.h"
#include "sdk/worker_loop.h"
#include "session/play/play_stream.h"

namespace lumora {

// The first thing the player gets from the edge is the HTTP response head
// and the FLV file header; false when that write failed (the play ended).
bool PlayStream::edge_headers_out() {
  if (writer_.send_headers() == 0) return true;
  end_play("player write failed");
  return false;
}

// A header tag, stamped with the timeline's current time.
void PlayStream::on_edge_header(OrvoSource& source, EdgeHeader kind, uint8_t* tag, uint32_t size,
                                uint32_t chunk_length) {
  if (closed_ || &source != orvo_.get() || !edge_headers_out()) return;
  const TimestampAdjuster& adj = *adjuster_;
  uint32_t ts = 0;
  switch (kind) {
    case EdgeHeader::kMetadata:
      ts = std::min(adj.last_audio_out(), adj.last_video_out());
      log_state("recv metadata, len %d, timestamp %u.\n", static_cast<int>(chunk_length), ts);
      break;
    case EdgeHeader::kVideo:
      ts = adj.last_video_out();
      log_state("recv video sequence header, len %d, timestamp %u.\n", static_cast<int>(chunk_length), ts);
      break;
    case EdgeHeader::kAudio:
      ts = adj.last_audio_out();
      log_state("recv audio sequence header, len %d, timestamp %u.\n", static_cast<int>(chunk_length), ts);
      break;
  }
  flv_write_timestamp(tag + 4, ts);
  write_now(tag, size);
}

void PlayStream::on_edge_key_position(OrvoSource& source, uint32_t chunk_id, uint32_t offset) {
  if (closed_ || &source != orvo_.get() || !edge_headers_out()) return;
  reorder_.set_key(chunk_id, offset);
  log_debug("next key frame chunkid %d, offset %d.\n", static_cast<int>(chunk_id), static_cast<int>(offset));
}

void PlayStream::on_edge_source(OrvoSource& source, const EdgeSourceInfo& info) {
  if (closed_ || &source != orvo_.get() || !edge_headers_out()) return;
  if (!uid_.empty() && uid_ != info.uid) {
    log_debug("orvo uid [%s] is different than before uid [%s].\n", info.uid.c_str(), uid_.c_str());
    reset_play_position();
  }
  uid_ = info.uid;
  ppc_ = info.ppc;
  psize_ = info.psize;
  log_debug("recv change src, uid [%s].\n", uid_.c_str());
}

// A stream-data chunk of the edge's layout. 0, or -1 when it cannot be used.
int PlayStream::on_edge_stream_data(std::unique_ptr<Chunk> c) {
  if (!edge_headers_out()) return 0;
  if (first_chunk_check_) {
    first_chunk_check_ = false;
    uint32_t need = reorder_.need_chunk_id();
    if (need < c->chunk_id) {
      // The edge no longer holds the chunk the player needs: restart at
      // the announced key frame.
      log_debug("orvo chunk can not continue.\n");
      drop_tag_in_progress();
      reorder_.restart_at_key();
    } else {
      log_debug("orvo chunk can continue, first chunkid %u, need chunkid %u, diff %u.\n", c->chunk_id, need,
                need - c->chunk_id);
    }
  }
  if (!multi_timer_armed_ && reorder_.started()) {
    multi_timer_armed_ = true;
    timer_start(global_loop(), &multi_timer_, config().single_to_multile_time * 1000);
  }
  return offer_chunk(std::move(c));
}

}  // namespace lumora
