#include "session/player_writer.h"

#include <utility>

#include "sdk/log.h"
#include "session/origin_source.h"

namespace lumora {

namespace {

constexpr char kResponseHeader[] =
    "HTTP/1.0 200 OK\r\nServer:LumoraSDK\r\nConnection:close\r\nCache-Control:no-cache\r\n"
    "Accept-Ranges:none\r\nContent-Type:video/x-flv\r\n\r\n";
// Signature "FLV", version 1, audio and video present, header length 9,
// previous tag size 0.
constexpr uint8_t kFlvFileHeader[kFlvSkipBytes] = {0x46, 0x4C, 0x56, 0x01, 0x05, 0x00, 0x00,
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
  return queue(tag.tag(), tag.total_size());
}

int PlayerWriter::queue(const uint8_t* bytes, size_t size) {
  if (closed()) return -1;
  if (size == 0) return 0;
  return connection_->queue(bytes, size) == 0 ? 0 : out_of_memory();
}

int PlayerWriter::flush() {
  if (closed()) return -1;
  return connection_->flush();
}

bool PlayerWriter::closed() const { return !connection_ || connection_->closed(); }

uint64_t PlayerWriter::bytes_sent() const { return connection_ ? connection_->bytes_sent() : 0; }

}  // namespace lumora
