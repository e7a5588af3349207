// FlvTagParser: cuts an FLV tag stream, arriving as byte ranges of any size
// (orvo chunks, chunks rebuilt from peers, an HTTP FLV body), into whole
// tags and checks each tag's framing. A tag is laid out as in the FLV file
// format (version 10, annex E.4.1): an 11-byte header, the tag data, and the
// 4-byte previous-tag-size that closes it.
//
// One parser holds one tag. feed() never consumes past the end of that tag;
// once it reports the tag complete the caller takes the tag's bytes and
// starts a new parser for the next one (the rest of its range goes there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lumora {

// What comes before the first tag of an FLV file: the 9-byte file header
// and the first previous-tag-size (annex E.2, E.3).
constexpr int kFlvFileHeaderSize = 13;

class FlvTagParser {
 public:
  static constexpr uint32_t kHeaderSize = 11;
  static constexpr uint32_t kPrevSizeSize = 4;
  // Header plus previous-tag-size: a tag's total size is its data size + 15.
  static constexpr uint32_t kFramingSize = kHeaderSize + kPrevSizeSize;

  static constexpr uint8_t kTypeAudio = 8;
  static constexpr uint8_t kTypeVideo = 9;
  static constexpr uint8_t kTypeScript = 18;

  // Consumes bytes of the current tag from data[0 .. length): the count
  // consumed (at most up to the tag's end, so a range may hold the start of
  // the next tag), or -1 on a framing error, logged: a tag type other than
  // audio, video or script, or a previous-tag-size that does not match the
  // header's data size. *complete is set once the tag is whole. After an
  // error every further feed returns -1; after completion it consumes 0.
  int feed(const uint8_t* data, size_t length, bool* complete);

  // Writes a timestamp into the tag's header: bytes 4..6 big-endian with
  // its low 24 bits, byte 7 with bits 24..31. Does nothing before the header
  // is complete.
  void rewrite_timestamp(uint32_t timestamp);

  bool header_complete() const { return header_complete_; }
  bool complete() const { return complete_; }
  // Bytes of this tag received so far, header included.
  uint32_t received() const { return received_; }

  // Header fields, valid once the header is complete.
  uint8_t tag_type() const { return tag_type_; }
  uint32_t data_size() const { return data_size_; }
  uint32_t total_size() const { return total_size_; }
  uint32_t timestamp() const { return timestamp_; }
  uint32_t stream_id() const { return stream_id_; }

  // The tag exactly as it goes to the player: header, data, previous-tag-size
  // (total_size() bytes). Null until the header is complete.
  const uint8_t* tag() const { return tag_.get(); }
  const uint8_t* tag_data() const { return tag_ ? tag_.get() + kHeaderSize : nullptr; }

 private:
  int begin_tag();
  int check_prev_size() const;

  uint8_t header_[kHeaderSize] = {};
  bool header_complete_ = false;
  bool complete_ = false;
  bool failed_ = false;
  uint32_t received_ = 0;
  uint8_t tag_type_ = 0;
  uint32_t data_size_ = 0;
  uint32_t total_size_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t stream_id_ = 0;
  std::unique_ptr<uint8_t[]> tag_;
};

// Writes an FLV tag timestamp at `at` (a tag header's byte 4): three bytes
// big-endian with its low 24 bits, then bits 24..31.
void flv_write_timestamp(uint8_t* at, uint32_t timestamp);

// True when bytes[0, size) are exactly one well-framed FLV tag.
bool flv_is_one_tag(const uint8_t* bytes, uint32_t size);

}  // namespace lumora
