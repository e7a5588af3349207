// The CDN edge double: speaks orvo on TCP (the SDK always connects to port
// 3105). It cuts the live stream into numbered stream-data chunks of
// ppc x psize + 4 bytes, shared by every connection, and keeps the latest
// ones so that a request's need_chunk_id can be served while that chunk is
// still held. Per connection: the response, the change of source, the
// metadata and both sequence headers, the latest key-frame position, then
// the data chunks in id order; a new key-frame position at every key frame.
// The fault switches change what one connection sees after N data chunks.
#include <cjson/cJSON.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lab.h"
#include "lab_fanout.h"
#include "lab_source.h"
#include "session/cdn/orvo_wire.h"

namespace lab {

namespace {

using namespace lumora;  // the orvo wire codec

constexpr uint8_t kGarbageUnknownType = 7;

enum class GarbageKind { kOverrun, kHuge, kUnknown, kPiece };

struct EdgeOptions {
  SourceOptions source;
  std::string uid;
  long ppc = 32, psize = 864;
  long first_id = 1;
  long hold = 64;         // data chunks kept for need_chunk_id
  long chunk_ms = 1000;   // a chunk open this long is closed at the next tag (0: only when full)
  // Fault switches; -1 is off. Counts are data chunks sent on the connection.
  long close_after = -1, drop_after = -1, skip_after = -1, garbage_after = -1, stall_after = -1;
  long trickle_after = -1, trickle_ms = 4000;
  GarbageKind garbage = GarbageKind::kOverrun;
  long refuse = 0;  // response code instead of 200
  bool garbage_response = false, stall_response = false;
};

struct HeldChunk {
  uint32_t id;
  std::vector<uint8_t> data;  // the type-5 chunk data
};

using State = FanoutClient::State;

struct EdgeClient : FanoutClient {
  uint32_t next_id = 0;  // next data chunk id this connection gets
  long sent = 0;         // data chunks sent
  // Needed because skipping does not raise `sent`: without it, each later chunk would match
  // skip_after again.
  bool skipped = false;
  uint32_t need_id = 0;
};

// Wall-clock milliseconds, used here only as a difference, to tell the age of the open chunk.
uint64_t now_ms() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

class Edge : public LiveFanout {
 public:
  explicit Edge(const EdgeOptions& o)
      : LiveFanout("edge", "closed after its last package", o.source),
        opt_(o),
        open_id_(static_cast<uint32_t>(o.first_id)) {}

  void on_media_tag(const FlvTag& tag) override;

 private:
  // The connections' part that is orvo's.
  std::unique_ptr<FanoutClient> new_client() override { return std::make_unique<EdgeClient>(); }
  void on_connect(FanoutClient* c) override { printf("[edge] connection from %s\n", c->peer.c_str()); }
  void on_request_input(FanoutClient* c) override;
  void write_drip(FanoutClient* c, char byte) override { clients_.write(c, &byte, 1); }

  uint32_t chunk_bytes() const { return static_cast<uint32_t>(opt_.ppc * opt_.psize); }
  uint32_t capacity() const { return chunk_bytes() - 3; }  // stream bytes a chunk carries
  int read_request(EdgeClient* c);
  void begin_stream(EdgeClient* c);
  void send_headers(EdgeClient* c);
  void send_data_chunk(EdgeClient* c, const HeldChunk& h);
  void send_garbage(EdgeClient* c);
  void start_trickle(EdgeClient* c);
  void send_chunk(EdgeClient* c, uint8_t type, uint32_t id, const uint8_t* data, size_t length);
  void send_raw(EdgeClient* c, const uint8_t* data, size_t size) { clients_.send(c, data, size); }
  void append(const std::string& bytes);
  void close_open_chunk();
  bool held(uint32_t id) const { return !held_.empty() && id >= held_.front().id && id <= held_.back().id; }

  EdgeOptions opt_;
  std::deque<HeldChunk> held_;
  uint32_t open_id_;
  std::string open_stream_;
  uint64_t open_since_ = 0;
  bool have_key_ = false;
  uint64_t key_position_ = 0;
};

void Edge::on_request_input(FanoutClient* fc) {
  auto* c = static_cast<EdgeClient*>(fc);
  int r = read_request(c);
  if (r < 0) clients_.drop(c, "bad request");
  if (r > 0) begin_stream(c);
}

// 1 once a whole request has been read and decoded, 0 while more bytes are
// needed, -1 for anything that is not one request package.
int Edge::read_request(EdgeClient* c) {
  evbuffer* in = bufferevent_get_input(c->bev);
  size_t have = evbuffer_get_length(in);
  if (have < kOrvoHeaderSize) return 0;
  const uint8_t* h = evbuffer_pullup(in, static_cast<ev_ssize_t>(kOrvoHeaderSize));
  uint32_t body = (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | h[4];
  if (h[0] != kOrvoRequest || body > kOrvoRequestArea - kOrvoHeaderSize) return -1;
  if (have < kOrvoHeaderSize + body) return 0;
  const uint8_t* p = evbuffer_pullup(in, static_cast<ev_ssize_t>(kOrvoHeaderSize + body));
  OrvoRequest req;
  std::string query;
  if (orvo_decode_request(p + kOrvoHeaderSize, body, &req) != 0 ||
      orvo_parse_parameter_text(req.parameter_text, &query, &c->need_id) != 0)
    return -1;
  evbuffer_drain(in, kOrvoHeaderSize + body);
  printf("[edge] request %s %s need %u from %s\n", req.stream_path.c_str(), req.parameter_text.c_str(),
         c->need_id, c->peer.c_str());
  return 1;
}

void Edge::begin_stream(EdgeClient* c) {
  if (opt_.stall_response) {
    printf("[edge] stalled before the response to %s\n", c->peer.c_str());
    c->state = State::kStalled;
    return;
  }
  if (opt_.garbage_response) {
    static const uint8_t kBad[] = {kOrvoResponse, 0, 0, 0, 2, 0x08, 0xC8};  // code varint cut short
    send_raw(c, kBad, sizeof kBad);
    printf("[edge] garbage response to %s\n", c->peer.c_str());
    c->state = State::kStalled;
    return;
  }
  int32_t code = opt_.refuse ? static_cast<int32_t>(opt_.refuse) : 200;
  uint8_t pkg[64];
  int n = orvo_encode_response(code, "", pkg, sizeof pkg);
  send_raw(c, pkg, static_cast<size_t>(n));
  printf("[edge] response %d to %s\n", code, c->peer.c_str());
  if (opt_.refuse) {
    clients_.close_after_flush(c);
    return;
  }
  if (!source_.ready()) {
    c->state = State::kWaitingHeaders;
    return;
  }
  send_headers(c);
}

// Change of source, metadata, sequence headers, the latest key-frame
// position, then the held chunks from the first one this connection gets.
void Edge::send_headers(EdgeClient* c) {
  c->state = State::kStreaming;
  cJSON* json = cJSON_CreateObject();
  cJSON_AddStringToObject(json, "uid", opt_.uid.c_str());
  cJSON_AddStringToObject(json, "ppc", std::to_string(opt_.ppc).c_str());
  cJSON_AddStringToObject(json, "psize", std::to_string(opt_.psize).c_str());
  std::string text = json_text(json);
  send_chunk(c, kChunkTypeChangeSource, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::string meta = source_.file_header() + source_.script_tag();
  send_chunk(c, kChunkTypeMetadata, 0, reinterpret_cast<const uint8_t*>(meta.data()), meta.size());
  const std::string& v = source_.video_header();
  const std::string& a = source_.audio_header();
  send_chunk(c, kChunkTypeVideoHeader, 0, reinterpret_cast<const uint8_t*>(v.data()), v.size());
  send_chunk(c, kChunkTypeAudioHeader, 0, reinterpret_cast<const uint8_t*>(a.data()), a.size());

  uint32_t key_id = static_cast<uint32_t>(key_position_ / chunk_bytes());
  bool key_usable = have_key_ && (held(key_id) || key_id == open_id_);
  if (key_usable) {
    uint8_t pos[8];
    orvo_encode_key_position(key_position_, pos, sizeof pos);
    send_chunk(c, kChunkTypeKeyPosition, 0, pos, sizeof pos);
  }
  if (c->need_id != 0 && (held(c->need_id) || c->need_id == open_id_))
    c->next_id = c->need_id;
  else
    c->next_id = key_usable ? key_id : open_id_;
  printf("[edge] %s starts at chunk %u%s\n", c->peer.c_str(), c->next_id,
         c->next_id == c->need_id ? " (its need_chunk_id)" : "");
  for (const HeldChunk& h : held_)
    if (h.id >= c->next_id && c->state == State::kStreaming) send_data_chunk(c, h);
}

void Edge::send_data_chunk(EdgeClient* c, const HeldChunk& h) {
  if (c->state != State::kStreaming || h.id != c->next_id) return;
  c->next_id = h.id + 1;
  if (c->sent == opt_.skip_after && !c->skipped) {
    c->skipped = true;
    printf("[edge] skipped chunk %u for %s\n", h.id, c->peer.c_str());
    return;
  }
  send_chunk(c, kChunkTypeStreamData, h.id, h.data.data(), h.data.size());
  ++c->sent;
  if (c->sent == opt_.close_after) {
    uint8_t pkg[kOrvoHeaderSize];
    orvo_write_header(kOrvoClose, 0, pkg, sizeof pkg);
    send_raw(c, pkg, sizeof pkg);
    printf("[edge] close package to %s after %ld chunks\n", c->peer.c_str(), c->sent);
    clients_.close_after_flush(c);
  } else if (c->sent == opt_.drop_after) {
    // Closed once the chunks are out, without a close package.
    printf("[edge] dropping %s after %ld chunks\n", c->peer.c_str(), c->sent);
    clients_.close_after_flush(c);
  } else if (c->sent == opt_.stall_after) {
    printf("[edge] stalled %s after %ld chunks\n", c->peer.c_str(), c->sent);
    c->state = State::kStalled;
  } else if (c->sent == opt_.garbage_after) {
    send_garbage(c);
  } else if (c->sent == opt_.trickle_after) {
    start_trickle(c);
  }
}

// From here on the connection's output goes out one byte per tick.
void Edge::start_trickle(EdgeClient* c) {
  if (!clients_.start_trickle(c, opt_.trickle_ms)) return;
  printf("[edge] trickling to %s after %ld chunks, one byte every %ld ms\n", c->peer.c_str(), c->sent,
         opt_.trickle_ms);
}

void Edge::send_garbage(EdgeClient* c) {
  uint8_t pkg[kOrvoHeaderSize + kOrvoChunkHeaderSize] = {};
  const char* name = "";
  switch (opt_.garbage) {
    case GarbageKind::kOverrun: {
      // A chunk package whose data length runs past its body.
      orvo_write_header(kOrvoChunk, kOrvoChunkHeaderSize, pkg, sizeof pkg);
      uint8_t* b = pkg + kOrvoHeaderSize;
      b[0] = kChunkTypeStreamData;
      b[1] = static_cast<uint8_t>(c->next_id >> 24), b[2] = static_cast<uint8_t>(c->next_id >> 16);
      b[3] = static_cast<uint8_t>(c->next_id >> 8), b[4] = static_cast<uint8_t>(c->next_id);
      b[7] = 0x03, b[8] = 0xE8;  // data length 1000, none of it there
      send_raw(c, pkg, sizeof pkg);
      name = "overrun";
      break;
    }
    case GarbageKind::kHuge:
      // A header announcing a body one byte over the client's bound.
      orvo_write_header(kOrvoChunk, kOrvoMaxBodyLength + 1, pkg, sizeof pkg);
      send_raw(c, pkg, kOrvoHeaderSize);
      name = "huge";
      break;
    case GarbageKind::kUnknown:
      orvo_write_header(kGarbageUnknownType, 3, pkg, sizeof pkg);
      memcpy(pkg + kOrvoHeaderSize, "lab", 3);
      send_raw(c, pkg, kOrvoHeaderSize + 3);
      name = "unknown";
      break;
    case GarbageKind::kPiece:
      orvo_write_header(kOrvoPiece, 16, pkg, sizeof pkg);
      send_raw(c, pkg, kOrvoHeaderSize + 16);
      name = "piece";
      break;
  }
  printf("[edge] garbage package (%s) to %s after %ld chunks\n", name, c->peer.c_str(), c->sent);
}

void Edge::send_chunk(EdgeClient* c, uint8_t type, uint32_t id, const uint8_t* data, size_t length) {
  OrvoChunkView v;
  v.type = type;
  v.chunk_id = id;
  v.length = static_cast<uint32_t>(length);
  v.data = data;
  std::vector<uint8_t> pkg(orvo_chunk_package_size(v.length));
  int n = orvo_encode_chunk(v, pkg.data(), pkg.size());
  if (n > 0) send_raw(c, pkg.data(), static_cast<size_t>(n));
}

void Edge::on_media_tag(const FlvTag& tag) {
  clients_.reap();
  clients_.each<EdgeClient>([this](EdgeClient* c) {
    if (c->state == State::kWaitingHeaders) send_headers(c);
  });
  if (opt_.chunk_ms > 0 && !open_stream_.empty() && now_ms() - open_since_ >= static_cast<uint64_t>(opt_.chunk_ms))
    close_open_chunk();
  if (tag.is_key_frame()) {
    have_key_ = true;
    key_position_ = uint64_t{open_id_} * chunk_bytes() + open_stream_.size();
    uint8_t pos[8];
    orvo_encode_key_position(key_position_, pos, sizeof pos);
    clients_.each<EdgeClient>([&](EdgeClient* c) {
      if (c->state == State::kStreaming) send_chunk(c, kChunkTypeKeyPosition, 0, pos, sizeof pos);
    });
  }
  append(tag.bytes);
}

void Edge::append(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (open_stream_.empty()) open_since_ = now_ms();
    size_t n = std::min(bytes.size() - at, capacity() - open_stream_.size());
    open_stream_.append(bytes, at, n);
    at += n;
    if (open_stream_.size() == capacity()) close_open_chunk();
  }
}

void Edge::close_open_chunk() {
  HeldChunk h;
  h.id = open_id_++;
  h.data.resize(chunk_bytes() + 4);
  orvo_encode_stream_data(h.id, reinterpret_cast<const uint8_t*>(open_stream_.data()), open_stream_.size(),
                          h.data.data(), h.data.size());
  open_stream_.clear();
  if (held_.empty()) printf("[edge] first chunk %u closed\n", h.id);
  held_.push_back(std::move(h));
  while (held_.size() > static_cast<size_t>(opt_.hold)) held_.pop_front();
  clients_.each<EdgeClient>([this](EdgeClient* c) { send_data_chunk(c, held_.back()); });
}

int read_options(Args& options, EdgeOptions* o) {
  o->source.url = options.get("source");
  o->source.ffmpeg = options.get("ffmpeg", "ffmpeg");
  o->uid = options.get("uid", "lab-edge-" + std::to_string(getpid()));
  const struct {
    const char* name;
    long* value;
    long min, max;
  } kNumbers[] = {
      {"ppc", &o->ppc, 1, 1024},
      {"psize", &o->psize, 8, 16384},
      {"first-chunk-id", &o->first_id, 1, 0xFFFF0000L},
      {"hold", &o->hold, 1, 4096},
      {"chunk-ms", &o->chunk_ms, 0, 60000},
      {"close-after", &o->close_after, 1, 1L << 30},
      {"drop-after", &o->drop_after, 1, 1L << 30},
      {"skip-after", &o->skip_after, 0, 1L << 30},
      {"garbage-after", &o->garbage_after, 1, 1L << 30},
      {"stall-after", &o->stall_after, 1, 1L << 30},
      {"trickle-after", &o->trickle_after, 1, 1L << 30},
      {"trickle-ms", &o->trickle_ms, 1, 600000},
      {"refuse", &o->refuse, 1, 0x7FFFFFFF},
  };
  for (const auto& n : kNumbers)
    if (number_option(options, "edge", n.name, *n.value, n.min, n.max, n.value) != 0) return -1;
  if (o->ppc * o->psize + 4 > (1L << 24) || o->ppc * o->psize + 4 + 17 > long{kOrvoMaxBodyLength}) {
    fprintf(stderr, "lumora-lab edge: ppc x psize is too large\n");
    return -1;
  }
  if (o->refuse == 200 || o->refuse == 206) {
    fprintf(stderr, "lumora-lab edge: --refuse needs a code other than 200 and 206\n");
    return -1;
  }
  if (o->uid.size() > 900) {  // the change of source stays within its 1023 bytes
    fprintf(stderr, "lumora-lab edge: --uid is at most 900 characters\n");
    return -1;
  }
  static const std::map<std::string, GarbageKind> kKinds = {{"overrun", GarbageKind::kOverrun},
                                                             {"huge", GarbageKind::kHuge},
                                                             {"unknown", GarbageKind::kUnknown},
                                                             {"piece", GarbageKind::kPiece}};
  auto k = kKinds.find(options.get("garbage", "overrun"));
  if (k == kKinds.end()) {
    fprintf(stderr, "lumora-lab edge: --garbage is overrun, huge, unknown or piece\n");
    return -1;
  }
  o->garbage = k->second;
  o->garbage_response = options.has("garbage-response");
  o->stall_response = options.has("stall-response");
  return 0;
}

int configure(Args& options, void** state) {
  EdgeOptions o;
  if (read_options(options, &o) != 0) return -1;
  *state = new Edge(o);
  return 0;
}

}  // namespace

const Service kEdgeService = {
    "edge",
    "CDN edge speaking orvo (the SDK connects to port 3105) over a live FLV source",
    "    --source URL          pull this HTTP-FLV stream (the origin double) instead of\n"
    "                          running ffmpeg\n"
    "    --ffmpeg PATH         the ffmpeg program (default: ffmpeg from PATH)\n"
    "    --uid TEXT            uid of the change of source (default lab-edge-PID)\n"
    "    --ppc N, --psize N    pieces per chunk and bytes per piece (default 32, 864)\n"
    "    --first-chunk-id N    id of the first data chunk (default 1)\n"
    "    --hold N              data chunks kept for need_chunk_id (default 64)\n"
    "    --chunk-ms N          close a chunk open this long at the next tag (default\n"
    "                          1000; 0: only when full)\n"
    "  fault switches (N counts data chunks sent on the connection):\n"
    "    --close-after N       send a close package after N chunks, then close\n"
    "    --drop-after N        close the connection after N chunks\n"
    "    --skip-after N        leave out the chunk id that follows the first N chunks\n"
    "    --garbage-after N     send one bad package after N chunks, then go on\n"
    "    --garbage KIND        overrun (default: chunk data longer than its body),\n"
    "                          huge (body length over 4 MiB), unknown (type 7), piece (type 8)\n"
    "    --garbage-response    an undecodable response instead of code 200\n"
    "    --refuse CODE         answer with this code, then close\n"
    "    --stall-after N       send nothing more after N chunks; keep the connection\n"
    "    --stall-response      read the request and never answer\n"
    "    --trickle-after N     after N chunks, the rest of the stream one byte per tick;\n"
    "                          keep the connection\n"
    "    --trickle-ms M        the tick of --trickle-after (default 4000)\n",
    configure,
    start_double<Edge>,
    stop_double<Edge>,
};

}  // namespace lab
