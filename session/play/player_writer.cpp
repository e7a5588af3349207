// The writer's backlog bounds. A player that cannot take the stream at its
// rate is dropped rather than skipped forward to a key frame: it would stall
// again behind the next burst anyway, dropping is what a live service does,
// and cutting the output at a key frame would need the connection's queue
// to be split at whole tags. The bytes bound caps memory; the seconds bound
// (the timestamp span from the tag holding the oldest unsent byte to the
// newest tag) catches a slow player on a low-rate stream sooner.
#include "session/play/player_writer.h"

#include <new>
#include <utility>

#include "sdk/event.h"
#include "sdk/log.h"
#include "sdk/settings.h"

namespace lumora {

namespace {

constexpr char kResponseHeader[] =
    "HTTP/1.0 200 OK\r\nServer:LumoraSDK\r\nConnection:close\r\nCache-Control:no-cache\r\n"
    "Accept-Ranges:none\r\nContent-Type:video/x-flv\r\n\r\n";
// Signature "FLV", version 1, audio and video present, header length 9,
// previous tag size 0.
constexpr uint8_t kFlvFileHeader[kFlvFileHeaderSize] = {0x46, 0x4C, 0x56, 0x01, 0x05, 0x00, 0x00,
                                                  0x00, 0x09, 0x00, 0x00, 0x00, 0x00};

}  // namespace

PlayerWriter::PlayerWriter(std::unique_ptr<PlayerConnection> connection, PlayerEvents& events)
    : connection_(std::move(connection)), events_(events) {
  if (connection_) connection_->set_owner(&link_);
}

PlayerWriter::~PlayerWriter() { close(); }

void PlayerWriter::close() {
  if (connection_) connection_->close();
}

int PlayerWriter::out_of_memory() {
  log_error("write to player failed, out of memory.\n");
  connection_->close();
  return -1;
}

int PlayerWriter::send_headers() {
  if (closed()) return -1;
  if (headers_sent_) return 0;
  headers_sent_ = true;
  if (queue(reinterpret_cast<const uint8_t*>(kResponseHeader), sizeof kResponseHeader - 1) != 0) return -1;
  return queue(kFlvFileHeader, sizeof kFlvFileHeader);
}

int PlayerWriter::queue_tag(const FlvTagParser& tag) {
  if (!tag.tag()) return closed() ? -1 : 0;
  if (closed()) return -1;
  uint64_t offset = connection_->bytes_sent() + connection_->queued_bytes();
  if (queue(tag.tag(), tag.total_size()) != 0) return -1;
  if (tag.tag_type() != FlvTagParser::kTypeAudio && tag.tag_type() != FlvTagParser::kTypeVideo) return 0;
  try {
    waiting_tags_.push_back({offset, tag.timestamp()});
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  return 0;
}

int PlayerWriter::queue(const uint8_t* bytes, size_t size) {
  if (closed()) return -1;
  if (size == 0) return 0;
  if (connection_->queue(bytes, size) != 0) return out_of_memory();
  queued_since_flush_ = true;
  return 0;
}

int PlayerWriter::flush() {
  if (closed()) return -1;
  if (queued_since_flush_) {
    queued_since_flush_ = false;
    stalls_.note_write(now_ms());
  }
  if (connection_->flush() != 0) return -1;
  return check_backlog();
}

int PlayerWriter::check_backlog() {
  size_t waiting = connection_->queued_bytes();
  if (waiting == 0) {
    waiting_tags_.clear();
    return 0;
  }
  uint64_t sent = connection_->bytes_sent();
  while (waiting_tags_.size() > 1 && waiting_tags_[1].offset <= sent) waiting_tags_.pop_front();
  if (waiting > settings().player_backlog_bytes) {
    log_error("player too slow, %zu bytes waiting, dropped.\n", waiting);
    close();
    return -1;
  }
  if (waiting_tags_.empty()) return 0;
  // Timestamps are 32-bit and may wrap; a step back counts as no span.
  auto span = static_cast<int32_t>(waiting_tags_.back().timestamp - waiting_tags_.front().timestamp);
  if (span > 0 && static_cast<uint64_t>(span) > uint64_t{settings().player_backlog_seconds} * 1000) {
    log_error("player too slow, %d ms of stream waiting, dropped.\n", static_cast<int>(span));
    close();
    return -1;
  }
  return 0;
}

bool PlayerWriter::closed() const { return !connection_ || connection_->closed(); }

uint64_t PlayerWriter::bytes_sent() const { return connection_ ? connection_->bytes_sent() : 0; }

}  // namespace lumora
