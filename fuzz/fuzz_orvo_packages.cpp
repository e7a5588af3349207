// The orvo package cutter with the response, chunk and request decoders on
// arbitrary bytes. The first input byte chooses how the rest is split into
// reads; the packages cut from those reads (through a Buffer, as a
// session receives) must be exactly those cut from the whole range at
// once, with the same outcome. Whatever decodes must encode back to the
// bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/buffer.h"
#include "sdk/log.h"
#include "session/cdn/orvo_wire.h"

namespace {

using namespace lumora;

struct Seen {
  uint8_t type;
  std::vector<uint8_t> body;
  bool operator==(const Seen& o) const { return type == o.type && body == o.body; }
};

void check_response(const OrvoPackage& pkg) {
  OrvoResponse rsp;
  if (orvo_decode_response(pkg.body, pkg.body_length, &rsp) != 0) return;
  if (rsp.text.size() > kOrvoMaxResponseText) abort();
  std::vector<uint8_t> out(kOrvoHeaderSize + orvo_response_body_size(rsp.code, rsp.text.size()));
  if (orvo_encode_response(rsp.code, rsp.text, out.data(), out.size()) !=
      static_cast<int>(out.size()))
    abort();
  OrvoResponse back;
  if (orvo_decode_response(out.data() + kOrvoHeaderSize, out.size() - kOrvoHeaderSize, &back) != 0)
    abort();
  if (back.code != rsp.code || back.text != rsp.text) abort();
}

void check_chunk(const OrvoPackage& pkg) {
  OrvoChunkView c;
  if (orvo_decode_chunk(pkg.body, pkg.body_length, &c) != 0) return;
  if (c.data < pkg.body || c.data + c.length > pkg.body + pkg.body_length) abort();
  std::vector<uint8_t> copy(c.data, c.data + c.length);  // what a session keeps
  std::vector<uint8_t> out(orvo_chunk_package_size(c.length));
  if (orvo_encode_chunk(c, out.data(), out.size()) != static_cast<int>(out.size())) abort();
  if (std::memcmp(out.data() + kOrvoHeaderSize, pkg.body, kOrvoChunkHeaderSize) != 0) abort();
  if (c.length != 0 &&
      std::memcmp(out.data() + kOrvoHeaderSize + kOrvoChunkHeaderSize, copy.data(), c.length) != 0)
    abort();
  const uint8_t* stream = nullptr;
  size_t v = 0;
  uint64_t position = 0;
  if (c.type == kChunkTypeStreamData &&
      orvo_decode_stream_data(copy.data(), copy.size(), &stream, &v) == 0) {
    if (v + kStreamChunkOverhead > copy.size()) abort();
  }
  if (c.type == kChunkTypeKeyPosition)
    orvo_decode_key_position(copy.data(), copy.size(), &position);
}

// The strict request decoder admits only what the encoder writes.
void check_request(const OrvoPackage& pkg) {
  OrvoRequest req;
  if (orvo_decode_request(pkg.body, pkg.body_length, &req) != 0) return;
  std::string q;
  uint32_t need = 0;
  orvo_parse_parameter_text(req.parameter_text, &q, &need);
  std::vector<uint8_t> out(kOrvoRequestArea);
  int n = orvo_encode_request(req.stream_path, req.parameter_text, out.data(), out.size());
  if (n < 0) {
    if (kOrvoHeaderSize + pkg.body_length <= kOrvoRequestArea) abort();
    return;
  }
  if (static_cast<size_t>(n) != kOrvoHeaderSize + pkg.body_length) abort();
  if (std::memcmp(out.data() + kOrvoHeaderSize, pkg.body, pkg.body_length) != 0) abort();
}

int handle(const OrvoPackage& pkg, std::vector<Seen>* seen) {
  seen->push_back({pkg.type, std::vector<uint8_t>(pkg.body, pkg.body + pkg.body_length)});
  if (pkg.type == kOrvoResponse) check_response(pkg);
  if (pkg.type == kOrvoChunk) check_chunk(pkg);
  if (pkg.type == kOrvoRequest) check_request(pkg);
  return 0;
}

// Cuts data in reads of sizes drawn from seed through a Buffer.
int cut_in_reads(const uint8_t* data, size_t size, uint8_t seed, std::vector<Seen>* seen) {
  Buffer b;
  buffer_init(&b);
  uint32_t state = seed | 1u;
  int rc = 0;
  size_t at = 0;
  while (at < size && rc == 0) {
    state = state * 1103515245u + 12345u;
    size_t n = 1 + (state >> 16) % (seed % 64 + 1);
    if (n > size - at) n = size - at;
    buffer_push(&b, data + at, static_cast<uint32_t>(n));
    at += n;
    size_t consumed = 0;
    rc = orvo_cut_packages(buffer_read_ptr(&b), b.size, &consumed,
                           [&](const OrvoPackage& pkg) { return handle(pkg, seen); });
    if (rc == 0) buffer_pop(&b, static_cast<uint32_t>(consumed));
  }
  buffer_free(&b);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log_mask = 0;
  if (size == 0) return 0;
  uint8_t seed = data[0];
  ++data;
  --size;

  std::vector<Seen> whole;
  size_t consumed = 0;
  int rc_whole = orvo_cut_packages(data, size, &consumed,
                                   [&](const OrvoPackage& pkg) { return handle(pkg, &whole); });
  std::vector<Seen> split;
  int rc_split = cut_in_reads(data, size, seed, &split);
  if (rc_whole != rc_split || whole != split) abort();
  if (rc_whole == 0 && consumed > size) abort();

  // The same bytes as a stream URL.
  std::string url =
      (seed & 1 ? "http://" : "https://") + std::string(reinterpret_cast<const char*>(data), size);
  uint8_t area[kOrvoRequestArea];
  int n = orvo_encode_request_for_url(url, seed, area, sizeof area);
  if (n > static_cast<int>(kOrvoRequestArea)) abort();
  if (n > 0) {
    OrvoPackage pkg;
    OrvoRequest req;
    if (orvo_cut_package(area, static_cast<size_t>(n), &pkg) != n ||
        orvo_decode_request(pkg.body, pkg.body_length, &req) != 0) {
      abort();
    }
  }
  return 0;
}
