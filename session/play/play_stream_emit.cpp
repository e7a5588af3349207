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

PlayStream::Feed PlayStream::feed_tags(const uint8_t* data, size_t size) {
  while (size > 0) {
    if (!parser_) {
      parser_ = try_make<FlvTagParser>();
      if (!parser_) {
        log_error("create flv tag parser failed.\n");
        return Feed::kParseError;
      }
    }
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

// The chunk that is next in order. 0, or -1 on a parse error; a failed
// write ends the play.
int PlayStream::emit_chunk(const Chunk& c) {
  uint32_t count = 0;
  chunk_stream_bytes(c, &count);  // checked when the chunk was offered
  uint32_t from = 0;
  if (reorder_.range_to_parse(c, count, &from)) {
    const uint8_t* stream = c.data.get() + kChunkIdPrefixSize;
    Feed rc = feed_tags(stream + from, count - from);
    if (rc == Feed::kWriteFailed) {
      end_play("player write failed");
      return 0;
    }
    // The chunk's tags go to the player in one send.
    if (!flush()) return 0;
    if (rc != Feed::kOk) return -1;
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
