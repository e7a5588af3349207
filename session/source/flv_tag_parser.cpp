#include "session/source/flv_tag_parser.h"

#include <cstring>
#include <new>

#include "sdk/byte_io.h"
#include "sdk/log.h"

namespace lumora {

namespace {

size_t smaller(size_t a, size_t b) { return a < b ? a : b; }

}  // namespace

int FlvTagParser::feed(const uint8_t* data, size_t length, bool* complete) {
  *complete = complete_;
  if (failed_) return -1;
  size_t used = 0;
  if (!header_complete_) {
    used = smaller(kHeaderSize - received_, length);
    if (used > 0) std::memcpy(header_ + received_, data, used);
    received_ += static_cast<uint32_t>(used);
    if (received_ < kHeaderSize) return static_cast<int>(used);
    if (begin_tag() != 0) {
      failed_ = true;
      return -1;
    }
  }
  size_t take = smaller(total_size_ - received_, length - used);
  if (take > 0) std::memcpy(tag_.get() + received_, data + used, take);
  received_ += static_cast<uint32_t>(take);
  used += take;
  if (received_ == total_size_ && !complete_) {
    if (check_prev_size() != 0) {
      failed_ = true;
      return -1;
    }
    complete_ = true;
  }
  *complete = complete_;
  return static_cast<int>(used);
}

// Decodes the 11 header bytes, checks the type and allocates the whole tag.
int FlvTagParser::begin_tag() {
  tag_type_ = header_[0] & 0x1F;
  data_size_ = read_u24_be(header_ + 1);
  timestamp_ = read_u24_be(header_ + 4) | static_cast<uint32_t>(header_[7]) << 24;
  stream_id_ = read_u24_be(header_ + 8);
  total_size_ = data_size_ + kFramingSize;
  header_complete_ = true;
  if (tag_type_ != kTypeAudio && tag_type_ != kTypeVideo && tag_type_ != kTypeScript) {
    log_error("parse flv header failed, unknown tag type %u.\n", tag_type_);
    return -1;
  }
  // Not value-initialised: every byte is written before the tag is taken.
  tag_.reset(new (std::nothrow) uint8_t[total_size_]);
  if (!tag_) {
    log_error("parse flv tag failed, no memory for %u bytes.\n", total_size_);
    return -1;
  }
  std::memcpy(tag_.get(), header_, kHeaderSize);
  return 0;
}

int FlvTagParser::check_prev_size() const {
  uint32_t prev = read_u32_be(tag_.get() + total_size_ - kPrevSizeSize);
  if (prev == total_size_ - kPrevSizeSize) return 0;
  log_error("parse flv header failed, tagsize in flv header is %u, but prev tagsize is %u.\n",
            total_size_ - kPrevSizeSize, prev);
  return -1;
}

void FlvTagParser::rewrite_timestamp(uint32_t timestamp) {
  if (!tag_) return;
  flv_write_timestamp(tag_.get() + 4, timestamp);
  timestamp_ = timestamp;
}

void flv_write_timestamp(uint8_t* at, uint32_t timestamp) {
  // The low 24 bits, then the high byte (the FLV extended timestamp).
  write_u24_be(at, timestamp);
  at[3] = static_cast<uint8_t>(timestamp >> 24);
}

bool flv_is_one_tag(const uint8_t* bytes, uint32_t size) {
  FlvTagParser p;
  bool complete = false;
  return p.feed(bytes, size, &complete) == static_cast<int>(size) && complete;
}

}  // namespace lumora
