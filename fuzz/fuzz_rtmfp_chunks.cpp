// Every RTMFP chunk decoder on arbitrary bodies: the first byte is the chunk
// type, the rest its body. Every view a handler gets must lie inside the
// body, and decoded acknowledgements and user data must re-encode to bytes
// that decode to the same values.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtmfp/src/protocol.h"

namespace {

using namespace rtmfp::protocol;
using rtmfp::binary::BinaryWriter;

struct Checker : ChunkHandler {
  const uint8_t* begin;
  const uint8_t* end;
  bool reencode;
  // What the last UserData or Range Ack carried.
  UserDataHeader header;
  std::vector<uint8_t> data;
  uint32_t flow_id = 0;
  uint64_t buffer_bytes = 0;
  uint32_t cumulative_ack = 0;
  std::vector<AckRange> ranges;

  Checker(const uint8_t* b, size_t n, bool again) : begin(b), end(b + n), reencode(again) {}

  void inside(const uint8_t* p, size_t n) const {
    if (n == 0) return;
    if (p < begin || p + n > end) abort();
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < n; ++i) sink = sink ^ p[i];  // ASan sees every byte
  }
  void inside(Bytes b) const { inside(b.data(), b.size()); }

  int on_ihello(const char*, uint8_t, Bytes epd, Bytes tag) override {
    inside(epd), inside(tag);
    return 0;
  }
  int on_fihello(const char*, const char* reply, uint8_t, Bytes epd, Bytes tag) override {
    if (strlen(reply) > 21) abort();  // "255.255.255.255:65535"
    inside(epd), inside(tag);
    return 0;
  }
  int on_rhello(const char*, Bytes echo, Bytes cookie, Bytes cert) override {
    inside(echo), inside(cookie), inside(cert);
    return 0;
  }
  int on_redirect(const char*, Bytes echo, Bytes list) override {
    inside(echo), inside(list);
    return 0;
  }
  int on_rikeying(const char*, uint32_t, Bytes nonce) override {
    inside(nonce);
    return 0;
  }
  int on_iikeying(const char*, uint32_t, Bytes cookie, Bytes cert, Bytes nonce) override {
    inside(cookie), inside(cert), inside(nonce);
    return 0;
  }
  int on_ping(const char*, Bytes m) override {
    inside(m);
    return 0;
  }
  int on_ping_reply(const char*, Bytes m) override {
    inside(m);
    return 0;
  }
  int on_close_request(const char*) override { return 0; }
  int on_exception(const char*, uint32_t, uint32_t) override { return 0; }

  int on_user_data(const char*, const UserDataHeader& h, const uint8_t* p, size_t n) override {
    inside(p, n);
    if (h.options_length > kUserDataOptionsSize) abort();
    header = h;
    data.assign(p, p + n);
    if (!reencode) return 0;
    std::vector<uint8_t> out(32 + h.options_length + n);
    BinaryWriter w(out.data(), out.size());
    if (encode_user_data_chunk(w, h, p, n) != 0) abort();
    Checker again(out.data(), w.position(), false);
    if (decode_chunk("1.2.3.4:5", kChunkTypeUserData, out.data(), w.position(), &again) != 0) abort();
    const UserDataHeader& g = again.header;
    if (g.flags != h.flags || g.flow_id != h.flow_id || g.sequence_number != h.sequence_number ||
        g.fsn_offset != h.fsn_offset || g.options_length != h.options_length ||
        memcmp(g.options, h.options, h.options_length) != 0 || again.data != data)
      abort();
    return 0;
  }

  int on_range_ack(const char*, uint32_t flow, uint64_t bytes, uint32_t cum,
                 const std::vector<AckRange>* r) override {
    flow_id = flow, buffer_bytes = bytes, cumulative_ack = cum;
    ranges = r ? *r : std::vector<AckRange>{};
    if (r == nullptr || !reencode) return 0;
    std::vector<uint8_t> out(64 + r->size() * 20);
    BinaryWriter w(out.data(), out.size());
    // Ranges that wrap past 2^32 are refused by the encoder; others re-encode.
    if (encode_range_ack_chunk(w, flow, bytes, cum, *r) != 0) return 0;
    Checker again(out.data(), w.position(), false);
    if (decode_chunk("1.2.3.4:5", kChunkTypeRangeAck, out.data(), w.position(), &again) != 0) abort();
    if (again.flow_id != flow || again.cumulative_ack != cum ||
        again.buffer_bytes != (bytes / 1024) * 1024 || again.ranges.size() != r->size())
      abort();
    for (size_t i = 0; i < r->size(); ++i)
      if (again.ranges[i].first != (*r)[i].first || again.ranges[i].count != (*r)[i].count) abort();
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A private copy of the body, so that any read past it hits ASan's redzone.
  std::vector<uint8_t> body(data + 1, data + size);
  Checker checker(body.data(), body.size(), true);
  int r = decode_chunk("127.0.0.1:1935", data[0], body.data(), body.size(), &checker);
  if (r != 0 && r != -1) abort();
  return 0;
}
