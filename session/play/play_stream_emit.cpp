// The controller's emission path: chunks in order from the reorder, the tag
// stream cut into tags, timestamps rewritten, the origin's rate measured,
// and the tags written to the player.
#include <new>
#include <utility>

#include "sdk/lifetime.h"
#include "sdk/log.h"
#include "session/play/play_stream.h"

namespace lumora {

bool PlayStream::flush() {
  if (writer_.flush() == 0) return true;
  end_play("player write failed");
  return false;
}

bool PlayStream::write_now(const uint8_t* bytes, size_t size) {
  if (writer_.queue(bytes, size) != 0) {
    end_play("player write failed");
    return false;
  }
  return flush();
}

PlayStream::Feed PlayStream::emit_tag(FlvTagParser& tag) {
  uint32_t ts = adjuster_->adjust(tag.tag_type(), tag.timestamp());
  tag.rewrite_timestamp(ts);
  bool video = tag.tag_type() == FlvTagParser::kTypeVideo;
  if (video) {
    record_.traffic.count_video_tag();
    ++video_tags_since_sample_;
  }
  meter_.on_tag(video, tag.total_size(), ts, ppc_, psize_);
  return writer_.queue_tag(tag) == 0 ? Feed::kOk : Feed::kWriteFailed;
}

bool PlayStream::make_parser() {
  parser_ = try_make<FlvTagParser>();
  if (!parser_) log_error("create flv tag parser failed.\n");
  return parser_ != nullptr;
}

PlayStream::Feed PlayStream::feed_tags(const uint8_t* data, size_t size) {
  while (size > 0) {
    if (!parser_ && !make_parser()) return Feed::kParseError;
    bool complete = false;
    int n = parser_->feed(data, size, &complete);
    if (n < 0) return Feed::kParseError;  // logged by the parser
    data += n;
    size -= static_cast<size_t>(n);
    if (!complete) continue;
    std::unique_ptr<FlvTagParser> tag = std::move(parser_);
    if (emit_tag(*tag) != Feed::kOk) return Feed::kWriteFailed;
  }
  return Feed::kOk;
}

// One chunk's tags, cut but not yet sent. The bytes given to the tag left
// in progress are kept in carry_ once the whole chunk has parsed.
PlayStream::Feed PlayStream::stage_tags(const uint8_t* data, size_t size) {
  staged_.clear();
  const uint8_t* const begin = data;
  const uint8_t* tail = nullptr;  // where the tag in progress began, when in this range
  while (size > 0) {
    if (!parser_) {
      if (!make_parser()) return Feed::kParseError;
      tail = data;
    }
    bool complete = false;
    int n = parser_->feed(data, size, &complete);
    if (n < 0) return Feed::kParseError;  // logged by the parser
    data += n;
    size -= static_cast<size_t>(n);
    if (!complete) continue;
    try {
      staged_.push_back(std::move(parser_));
    } catch (const std::bad_alloc&) {
      log_error("keep flv tags of a chunk failed.\n");
      return Feed::kParseError;
    }
    tail = nullptr;
  }
  const uint8_t* end = data;
  if (!parser_) {
    buffer_pop_all(&carry_);
    return Feed::kOk;
  }
  // The tag in progress began here, or it began before and runs through.
  if (tail) buffer_pop_all(&carry_);
  const uint8_t* from = tail ? tail : begin;
  if (buffer_push(&carry_, from, static_cast<uint32_t>(end - from)) != 0) {
    log_error("keep flv tag in progress failed.\n");
    return Feed::kParseError;
  }
  return Feed::kOk;
}

void PlayStream::restore_tag_in_progress() {
  staged_.clear();
  parser_.reset();
  if (carry_.size == 0) return;
  bool complete = false;
  parser_ = try_make<FlvTagParser>();
  if (!parser_ || parser_->feed(buffer_read_ptr(&carry_), carry_.size, &complete) != static_cast<int>(carry_.size) ||
      complete) {
    // Bytes that parsed once parse again: only memory can be wanting.
    log_error("restore flv tag in progress failed.\n");
    drop_tag_in_progress();
  }
}

void PlayStream::drop_tag_in_progress() {
  parser_.reset();
  staged_.clear();
  buffer_pop_all(&carry_);
}

// The chunk that is next in order. Its tags go out only once all of it has
// parsed: a chunk that does not parse leaves nothing of itself with the
// player, and the play stands where it stood before it (the same chunk
// needed, the same tag in progress), so another source can give that chunk
// again. 0, or -1 on a parse error; a failed write ends the play.
int PlayStream::emit_chunk(const Chunk& c) {
  uint32_t count = 0;
  chunk_stream_bytes(c, &count);  // checked when the chunk was offered
  const bool was_started = reorder_.started();
  uint32_t from = 0;
  if (reorder_.range_to_parse(c, count, &from)) {
    const uint8_t* stream = c.data.get() + kChunkIdPrefixSize;
    if (stage_tags(stream + from, count - from) != Feed::kOk) {
      restore_tag_in_progress();
      if (!was_started) reorder_.undo_start();
      return -1;
    }
    for (std::unique_ptr<FlvTagParser>& tag : staged_) {
      if (emit_tag(*tag) != Feed::kOk) {
        staged_.clear();
        end_play("player write failed");
        return 0;
      }
    }
    staged_.clear();
    // The chunk's tags go to the player in one send.
    if (!flush()) return 0;
  }
  reorder_.advance();
  record_.traffic.count_emitted_chunk(c.from_p2p != 0, c.length - count);
  return 0;
}

int PlayStream::offer_chunk(std::unique_ptr<Chunk> chunk) {
  if (closed_) return 0;
  record_.traffic.count_offered_chunk();
  ChunkReorder::Offer offered = reorder_.offer(std::move(chunk));
  if (offered == ChunkReorder::Offer::kInvalid) return -1;
  if (offered == ChunkReorder::Offer::kDropped) return 0;
  while (std::unique_ptr<Chunk> next = reorder_.take_next()) {
    if (emit_chunk(*next) != 0) return -1;
    if (closed_) return 0;
  }
  return 0;
}

}  // namespace lumora
