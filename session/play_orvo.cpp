// The single phase: the controller's orvo session and its callbacks. Every
// failure of the pull, whatever step it comes from, ends in on_failure,
// which moves the play to the origin's HTTP FLV stream.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

#include "sdk/config.h"
#include "sdk/worker_loop.h"
#include "sdk/log.h"
#include "session/orvo_session.h"
#include "session/play_stream_ctx.h"

namespace lumora {

namespace {

// Longest change-of-source text accepted.
constexpr uint32_t kMaxChangeSource = 1023;

lm_play_stream_ctx* ctl_of(lm_orvo_session* s) { return static_cast<lm_play_stream_ctx*>(s->controller); }

// The pull has failed or could not start: on to the origin.
void orvo_failed(lm_play_stream_ctx* ctl) {
  log_debug("orvo pull stream failed.\n");
  ctl->orvo = nullptr;
  ctl->enter_flv_phase();  // may end the play
}

void on_failure(lm_orvo_session* s) {
  if (s->cancelled()) return;
  s->callbacks.on_failure = nullptr;  // runs once
  orvo_failed(ctl_of(s));
}

int on_resolve(lm_orvo_session* s, int status) {
  if (s->cancelled()) return -1;
  if (status == 0) return 0;
  log_error("orvo resolve failed, close http session.\n");
  on_failure(s);
  return -1;
}

int on_connect(lm_orvo_session* s, int status) {
  if (s->cancelled()) return -1;
  if (status != 0) {
    log_error("orvo connect failed.\n");
    on_failure(s);
    return -1;
  }
  log_state("orvo connect ok.\n");
  return 0;
}

int on_response(lm_orvo_session* s, int status) {
  if (s->cancelled()) return -1;
  if (status != 0) {
    log_error("orvo recv response message failed.\n");
    on_failure(s);
    return -1;
  }
  log_state("orvo recv response message ok.\n");
  lm_play_stream_ctx* ctl = ctl_of(s);
  lm_report_record& r = ctl->record;
  r.orvo_server_ip = s->server_address;
  r.orvo_resolve_ms = static_cast<uint32_t>(s->resolve_ms);
  r.orvo_connect_ms = static_cast<uint32_t>(s->connect_ms);
  r.orvo_response_ms = static_cast<uint32_t>(s->response_ms);
  if (!r.play_start_reported) {
    r.play_start_reported = true;
    report_play_start(r);
  }
  return 0;
}

int on_close(lm_orvo_session* s, int status) {
  if (s->cancelled()) return -1;
  if (status == 0) return 0;
  log_error("orvo recv close message, close http session");
  on_failure(s);
  return -1;
}

// Stamps a tag with ts: bytes 0..2 of `at` big-endian with its low 24 bits,
// byte 3 with bits 24..31.
void stamp(uint8_t* at, uint32_t ts) {
  at[0] = static_cast<uint8_t>(ts >> 16);
  at[1] = static_cast<uint8_t>(ts >> 8);
  at[2] = static_cast<uint8_t>(ts);
  at[3] = static_cast<uint8_t>(ts >> 24);
}

// True when bytes[0, size) are exactly one well-framed FLV tag.
bool one_tag(const uint8_t* bytes, uint32_t size) {
  FlvTagParser p;
  bool complete = false;
  return p.feed(bytes, size, &complete) == static_cast<int>(size) && complete;
}

// Types 1 to 3: a header tag from outside the tag stream, stamped with the
// timeline's current time. 0 (also when a malformed one is dropped), or -1
// when the write failed and the play is gone.
int write_header_tag(lm_play_stream_ctx* ctl, Chunk& c) {
  uint32_t skip = c.type == CHUNK_METADATA ? kFlvSkipBytes : 0;
  if (!c.data || c.length <= skip || !one_tag(c.data.get() + skip, c.length - skip)) {
    log_error("orvo header chunk type %d is not one flv tag, len %u.\n", c.type, c.length);
    return 0;
  }
  const TimestampAdjuster& adj = *ctl->adjuster;
  uint32_t ts = 0;
  if (c.type == CHUNK_METADATA) {
    ts = std::min(adj.last_audio_out(), adj.last_video_out());
    log_state("recv metadata, len %d, timestamp %u.\n", static_cast<int>(c.length), ts);
  } else if (c.type == CHUNK_VIDEO_HEADER) {
    ts = adj.last_video_out();
    log_state("recv video sequence header, len %d, timestamp %u.\n", static_cast<int>(c.length), ts);
  } else {
    ts = adj.last_audio_out();
    log_state("recv audio sequence header, len %d, timestamp %u.\n", static_cast<int>(c.length), ts);
  }
  uint8_t* tag = c.data.get() + skip;
  stamp(tag + 4, ts);
  return play_write(ctl, tag, c.length - skip);
}

void on_key_position(lm_play_stream_ctx* ctl, const Chunk& c) {
  uint32_t area = chunk_piece_area(ctl->ppc, ctl->psize);
  uint64_t position = 0;
  for (uint32_t i = 0; i < 8 && c.length >= 8; ++i) position = position << 8 | c.data[i];
  uint32_t id = 0;
  uint32_t offset = 0;
  if (c.length < 8 || chunk_split_position(position, area, &id, &offset) != 0) {
    log_error("orvo key frame position refused, len %u.\n", c.length);
    return;
  }
  ctl->key_chunk_id = id;
  ctl->key_offset = offset;
  log_debug("next key frame chunkid %d, offset %d.\n", static_cast<int>(id), static_cast<int>(offset));
  if (!ctl->flag(PLAY_STARTED)) ctl->need_chunk_id = id;
}

// 0, or -1 when the chunk could not be delivered (the play may be gone).
int on_stream_data(lm_play_stream_ctx* ctl, const Chunk& c) {
  if (ctl->flag(PLAY_FIRST_CHUNK_CHECK)) {
    ctl->clear_flag(PLAY_FIRST_CHUNK_CHECK);
    if (ctl->need_chunk_id < c.chunk_id) {
      // The edge no longer holds the chunk the player needs: restart at
      // the announced key frame.
      log_debug("orvo chunk can not continue.\n");
      ctl->parser.reset();
      ctl->clear_flag(PLAY_STARTED);
      ctl->need_chunk_id = static_cast<uint32_t>(ctl->key_chunk_id);
    } else {
      log_debug("orvo chunk can continue, first chunkid %u, need chunkid %u, diff %u.\n", c.chunk_id,
                ctl->need_chunk_id, ctl->need_chunk_id - c.chunk_id);
    }
  }
  if (!ctl->flag(PLAY_MULTI_TIMER_ARMED) && ctl->flag(PLAY_STARTED)) {
    ctl->set_flag(PLAY_MULTI_TIMER_ARMED);
    timer_start(global_loop(), &ctl->multi_timer, config().single_to_multile_time * 1000);
  }
  lm_play_controller::deliver_chunk_fn deliver =
      ctl->deliver_chunk ? ctl->deliver_chunk : play_stream_deliver_chunk;
  return deliver(&c, ctl);
}

// The JSON members are numbers written as strings.
bool read_member(cJSON* json, const char* name, std::string* out) {
  cJSON* item = cJSON_GetObjectItem(json, name);
  if (!cJSON_IsString(item) || !item->valuestring) return false;
  *out = item->valuestring;
  return true;
}

int on_change_source(lm_play_stream_ctx* ctl, lm_orvo_session* s, const Chunk& c) {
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
  if (!ctl->uid.empty() && ctl->uid != new_uid) {
    log_debug("orvo uid [%s] is different than before uid [%s].\n", new_uid.c_str(), ctl->uid.c_str());
    ctl->reset_play_position();
  }
  ctl->uid = new_uid;
  ctl->ppc = s->ppc = ppc;
  ctl->psize = s->psize = psize;
  log_debug("recv change src, uid [%s].\n", ctl->uid.c_str());
  return 0;
}

int on_chunk(lm_orvo_session* s, std::unique_ptr<Chunk> chunk, int status) {
  if (s->cancelled()) return -1;
  if (status != 0 || !chunk) {
    log_error("orvo recv chunk failed.\n");
    on_failure(s);
    return 0;
  }
  lm_play_stream_ctx* ctl = ctl_of(s);
  if (play_send_headers(ctl) != 0) return -1;
  switch (chunk->type) {
    case CHUNK_METADATA:
    case CHUNK_VIDEO_HEADER:
    case CHUNK_AUDIO_HEADER:
      return write_header_tag(ctl, *chunk);
    case CHUNK_KEY_POSITION:
      on_key_position(ctl, *chunk);
      return 0;
    case CHUNK_STREAM_DATA:
      return on_stream_data(ctl, *chunk);
    case CHUNK_CHANGE_SOURCE:
      return on_change_source(ctl, s, *chunk);
    default:
      log_error("unknow chunk type.\n");
      return 0;
  }
}

lm_orvo_callbacks orvo_callbacks() {
  lm_orvo_callbacks t;
  t.on_resolve = on_resolve;
  t.on_connect = on_connect;
  t.on_response = on_response;
  t.on_chunk = on_chunk;
  t.on_close = on_close;
  t.on_failure = on_failure;
  return t;
}

}  // namespace

void play_start_orvo(lm_play_stream_ctx* ctl) {
  auto* s = new (std::nothrow) lm_orvo_session;
  if (!s || !s->connection || !s->cancel_record) {
    log_error("create orvo session failed.\n");
    delete s;
    orvo_failed(ctl);
    return;
  }
  s->user = ctl->player_session;
  s->controller = ctl;
  s->need_chunk_id = ctl->need_chunk_id;
  s->ppc = ctl->ppc;
  s->psize = ctl->psize;
  s->callbacks = orvo_callbacks();
  ctl->add_session(s->cancel_record);
  ctl->orvo = s;
  // After a 0 result the session may have run every callback already and
  // the play may be gone: nothing here may be touched.
  if (s->start(ctl->stream_url) == 0) return;
  // Nothing started: the same fallback as any other failure of the pull.
  ctl->drop_session(s->cancel_record);
  orvo_session_destroy(s);
  orvo_failed(ctl);
}

}  // namespace lumora
