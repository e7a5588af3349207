// The single phase's chunks as the edge sends them: the three header tags
// from outside the tag stream, the key-frame position, the stream data and
// the change of source. A chunk the play cannot use fails the edge's pull,
// which moves the play to the origin.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "sdk/byte_io.h"
#include "sdk/config.h"
#include "sdk/log.h"
#include "sdk/worker_loop.h"
#include "session/play/play_stream.h"

namespace lumora {

namespace {

// Longest change-of-source text accepted.
constexpr uint32_t kMaxChangeSource = 1023;

// True when bytes[0, size) are exactly one well-framed FLV tag.
bool one_tag(const uint8_t* bytes, uint32_t size) {
  FlvTagParser p;
  bool complete = false;
  return p.feed(bytes, size, &complete) == static_cast<int>(size) && complete;
}

// The JSON members are numbers written as strings.
bool read_member(cJSON* json, const char* name, std::string* out) {
  cJSON* item = cJSON_GetObjectItem(json, name);
  if (!cJSON_IsString(item) || !item->valuestring) return false;
  *out = item->valuestring;
  return true;
}

}  // namespace

void PlayStream::on_edge_chunk(std::unique_ptr<Chunk> chunk) {
  if (writer_.send_headers() != 0) {
    end_play();
    return;
  }
  int rc = 0;
  switch (chunk->type) {
    case kChunkMetadata:
    case kChunkVideoHeader:
    case kChunkAudioHeader:
      write_header_tag(*chunk);
      return;
    case kChunkKeyPosition:
      on_key_position(*chunk);
      return;
    case kChunkStreamData:
      rc = on_stream_data(std::move(chunk));
      break;
    case kChunkChangeSource:
      rc = on_change_source(*chunk);
      break;
    default:
      log_error("unknow chunk type.\n");
      return;
  }
  if (rc != 0 && !closed_) orvo_failed();
}

// Types 1 to 3: a header tag from outside the tag stream, stamped with the
// timeline's current time; a malformed one is dropped. 0, or -1 when the
// write failed (the play ended).
int PlayStream::write_header_tag(Chunk& c) {
  uint32_t skip = c.type == kChunkMetadata ? kFlvFileHeaderSize : 0;
  if (!c.data || c.length <= skip || !one_tag(c.data.get() + skip, c.length - skip)) {
    log_error("orvo header chunk type %d is not one flv tag, len %u.\n", c.type, c.length);
    return 0;
  }
  const TimestampAdjuster& adj = *adjuster_;
  uint32_t ts = 0;
  if (c.type == kChunkMetadata) {
    ts = std::min(adj.last_audio_out(), adj.last_video_out());
    log_state("recv metadata, len %d, timestamp %u.\n", static_cast<int>(c.length), ts);
  } else if (c.type == kChunkVideoHeader) {
    ts = adj.last_video_out();
    log_state("recv video sequence header, len %d, timestamp %u.\n", static_cast<int>(c.length), ts);
  } else {
    ts = adj.last_audio_out();
    log_state("recv audio sequence header, len %d, timestamp %u.\n", static_cast<int>(c.length), ts);
  }
  uint8_t* tag = c.data.get() + skip;
  flv_write_timestamp(tag + 4, ts);
  return write_now(tag, c.length - skip) ? 0 : -1;
}

void PlayStream::on_key_position(const Chunk& c) {
  uint32_t area = chunk_piece_area(ppc_, psize_);
  uint64_t position = c.length >= 8 ? read_u64_be(c.data.get()) : 0;
  uint32_t id = 0;
  uint32_t offset = 0;
  if (c.length < 8 || chunk_split_position(position, area, &id, &offset) != 0) {
    log_error("orvo key frame position refused, len %u.\n", c.length);
    return;
  }
  reorder_.set_key(id, offset);
  log_debug("next key frame chunkid %d, offset %d.\n", static_cast<int>(id), static_cast<int>(offset));
}

// 0, or -1 when the chunk cannot be used. Every stream-data chunk carries
// exactly the layout's piece area and id: anything else is no chunk of this
// stream, and holding it would let an edge fill memory a package at a time.
int PlayStream::on_stream_data(std::unique_ptr<Chunk> c) {
  uint32_t expected = chunk_data_length(ppc_, psize_);
  if (c->length != expected) {
    log_error("orvo chunk %u length %u, expected %u.\n", c->chunk_id, c->length, expected);
    return -1;
  }
  if (first_chunk_check_) {
    first_chunk_check_ = false;
    uint32_t need = reorder_.need_chunk_id();
    if (need < c->chunk_id) {
      // The edge no longer holds the chunk the player needs: restart at
      // the announced key frame.
      log_debug("orvo chunk can not continue.\n");
      parser_.reset();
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

int PlayStream::on_change_source(const Chunk& c) {
  if (c.length > kMaxChangeSource) {
    log_error("orvo change src too long, len %u.\n", c.length);
    return -1;
  }
  std::string text = c.data ? std::string(reinterpret_cast<const char*>(c.data.get()), c.length) : std::string();
  cJSON* json = cJSON_Parse(text.c_str());
  std::string new_uid, ppc_text, psize_text;
  bool whole = json && read_member(json, "uid", &new_uid) && read_member(json, "ppc", &ppc_text) &&
               read_member(json, "psize", &psize_text);
  cJSON_Delete(json);
  int ppc = whole ? std::atoi(ppc_text.c_str()) : 0;
  int psize = whole ? std::atoi(psize_text.c_str()) : 0;
  // A chunk size of 0 could place no stream position at all.
  if (!whole || chunk_piece_area(ppc, psize) == 0) {
    log_error("orvo change src refused, [%s].\n", text.c_str());
    return -1;
  }
  if (!uid_.empty() && uid_ != new_uid) {
    log_debug("orvo uid [%s] is different than before uid [%s].\n", new_uid.c_str(), uid_.c_str());
    reset_play_position();
  }
  uid_ = new_uid;
  ppc_ = ppc;
  psize_ = psize;
  log_debug("recv change src, uid [%s].\n", uid_.c_str());
  return 0;
}

}  // namespace lumora
