// The orvo source's steps, in the order they run: the start, resolved,
// connected, send handler, receive handler with its package handling, and
// the two time-outs. A sink call may close the source: every step checks
// closed() after one and then stops where it stands.
#include "session/cdn/orvo_source.h"

#include <cstring>
#include <new>
#include <utility>

#include "http/resolver.h"
#include "sdk/byte_io.h"
#include "sdk/config.h"
#include "sdk/event.h"
#include "sdk/lifetime.h"
#include "sdk/log.h"
#include "sdk/platform.h"
#include "sdk/worker_loop.h"
#include "session/source/flv_tag_parser.h"

namespace lumora {

namespace {

constexpr char kTracePath[] = "session/lm_orvo_session";
constexpr int kRecvChunk = 0x10000;  // bytes per receive

// Longest change-of-source text accepted.
constexpr uint32_t kMaxChangeSource = 1023;

int recv_timeout_ms() { return config().orvo_recv_timeout * 1000; }
// The HTTP send time-out: the source's own send setting is only stored.
int send_timeout_ms() { return config().send_timeout * 1000; }

uint64_t now() { return static_cast<uint64_t>(now_ms()); }

// Bytes still missing of the package at the front of the input: of its
// header first, then of its body. 0 once it is whole, or when its header
// announces too long a body (the cutter then refuses it).
size_t missing_of_front_package(const Buffer* in) {
  if (in->size < kOrvoHeaderSize) return kOrvoHeaderSize - in->size;
  uint32_t length = read_u32_be(in->data + in->read_offset + 1);
  if (length > kOrvoMaxBodyLength) return 0;
  size_t total = kOrvoHeaderSize + length;
  return total > in->size ? total - in->size : 0;
}

// The receive area of the thread's orvo sources. Nothing that handling a
// package can run reads an orvo socket, so one area serves them all.
uint8_t* receive_area() {
  static thread_local uint8_t area[kRecvChunk];
  return area;
}

}  // namespace

OrvoSource::OrvoSource(SourceSink& sink, EdgeEvents& events, const Options& options)
    : PlaySource(sink), events_(events), options_(options) {
  timer_init(&kick_, this, on_kick);
}

OrvoSource::~OrvoSource() { close(); }

std::unique_ptr<OrvoSource> OrvoSource::start(const std::string& stream_url, const Options& options,
                                              SourceSink& sink, EdgeEvents& events) {
  std::unique_ptr<OrvoSource> s(new (std::nothrow) OrvoSource(sink, events, options));
  if (s) s->connection_ = try_make<Connection>(global_loop());
  if (!s || !s->connection_) {
    log_error("create orvo session failed.\n");
    return nullptr;
  }
  s->url_ = stream_url;
  if (parse_url(stream_url, &s->parts_) != 0 || s->parts_.host.empty() ||
      orvo_parse_stream_path(stream_url, &s->stream_path_) != 0) {
    log_error("orvo stream url can not be parsed, url=[%s].\n", stream_url.c_str());
    return nullptr;
  }
  uint8_t area[kOrvoRequestArea];
  if (orvo_encode_request_for_url(stream_url, options.need_chunk_id, area, sizeof area) < 0) {
    log_error("orvo request does not fit, url=[%s].\n", stream_url.c_str());
    return nullptr;
  }
  s->connection_->owner = s.get();
  s->resolve_ms_ = now();
  timer_start(global_loop(), &s->kick_, 0);
  return s;
}

void OrvoSource::close() {
  if (closed()) return;
  mark_closed();
  timer_stop(global_loop(), &kick_);
  watchdog_.disarm();
  // A resolve in flight answers nobody: the source may be gone by then.
  if (resolving_) {
    resolve_forget(this);
    resolving_ = false;
  }
  if (connection_) {
    connection_->close();
    log_debug("orvo session close.\n");
  }
}

void OrvoSource::fail(SourceEnd end, int line) {
  close();
  log_debug("%s:%d.\n", kTracePath, line);
  sink().on_source_end(*this, end);
}

void OrvoSource::log_by_state() {
  if (exchange_state_ == kOrvoStateWaiting) {
    log_error("orvo recv response message failed.\n");
  } else if (exchange_state_ == kOrvoStateStreaming) {
    log_error("orvo recv chunk failed.\n");
  }
}

// --- resolve and connect ---

int OrvoSource::on_kick(Loop*, Timer* t, int) {
  static_cast<OrvoSource*>(t->user_data)->resolve_host();
  return 0;
}

void OrvoSource::resolve_host() {
  // An address literal or a cached name is answered before this returns.
  resolving_ = true;
  if (resolve(parts_.host, on_resolved, this) != 0) {
    resolving_ = false;
    log_error("orvo resolve request failed, host=[%s].\n", parts_.host.c_str());
    fail(SourceEnd::kResolveFailed, __LINE__);
  }
}

// A source that closes while its name is looked up forgets the resolve
// (close()), so an answer always finds its source.
void OrvoSource::on_resolved(void* requester, int result, uint32_t address) {
  auto* s = static_cast<OrvoSource*>(requester);
  s->resolving_ = false;
  s->resolved(result == 0, address);
}

void OrvoSource::resolved(bool ok, uint32_t address) {
  if (!ok) {
    log_error("orvo resolve failed, close http session.\n");
    fail(SourceEnd::kResolveFailed, __LINE__);
    return;
  }
  server_address_ = platform::ipv4_text(address);
  log_debug("resolve [%s] to ip [%s].\n", parts_.host.c_str(), server_address_.c_str());
  resolve_ms_ = now() - resolve_ms_;
  connect_ms_ = now();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(static_cast<uint16_t>(options_.server_port));
  // The connect callback may run before this returns.
  if (connection_->connect(on_connected, to, config().orvo_connect_timeout * 1000) != 0 && !closed()) {
    log_error("orvo connect failed.\n");
    fail(SourceEnd::kConnectFailed, __LINE__);
  }
}

void OrvoSource::on_connected(Connection* c, int result) { static_cast<OrvoSource*>(c->owner)->connected(result); }

void OrvoSource::connected(int result) {
  if (closed()) return;
  if (result != kOk) {
    log_error("orvo connect failed.\n");
    fail(result == kTimedOut ? SourceEnd::kTimedOut : SourceEnd::kConnectFailed, __LINE__);
    return;
  }
  connect_ms_ = now() - connect_ms_;
  log_state("orvo connect ok.\n");
  response_ms_ = now();
  Connection* c = connection_.get();
  io_init(&c->write_watcher, c->socket, c, on_write_event, kEventWrite);
  io_init(&c->read_watcher, c->socket, c, on_read_event, kEventRead);
  timer_init(&c->send_timer, c, on_send_timeout);
  timer_init(&c->receive_timer, c, on_recv_timeout);
  uint8_t area[kOrvoRequestArea];
  int n = orvo_encode_request_for_url(url_, options_.need_chunk_id, area, sizeof area);
  if (n < 0 || buffer_push(&c->output, area, static_cast<uint32_t>(n)) != 0) {
    log_error("orvo build request failed, url=[%s].\n", url_.c_str());
    fail(SourceEnd::kNoMemory, __LINE__);
    return;
  }
  exchange_state_ = kOrvoStateSending;
  writable();
}

// --- connection handlers ---

int OrvoSource::on_read_event(Loop*, IoWatcher* w, int) {
  auto* c = static_cast<Connection*>(w->user_data);
  static_cast<OrvoSource*>(c->owner)->readable();
  return 0;
}

int OrvoSource::on_write_event(Loop*, IoWatcher* w, int) {
  auto* c = static_cast<Connection*>(w->user_data);
  static_cast<OrvoSource*>(c->owner)->writable();
  return 0;
}

int OrvoSource::on_recv_timeout(Loop*, Timer* t, int) {
  auto* s = static_cast<OrvoSource*>(static_cast<Connection*>(t->user_data)->owner);
  log_debug("orvo recv timeout.\n");
  s->log_by_state();
  s->fail(SourceEnd::kTimedOut, __LINE__);
  return 0;
}

// No whole package within the receive time-out. With part of one held the
// edge trickles (or stopped inside a package): a stall. With none it went
// silent at a package boundary, which the receive time-out reports as ever;
// the watchdog stays armed behind it.
void OrvoSource::on_no_progress(ProgressWatchdog& watchdog) {
  if (connection_->input.size == 0) {
    watchdog.arm(recv_timeout_ms());
    return;
  }
  log_debug("orvo no progress in %d s.\n", config().orvo_recv_timeout);
  log_by_state();
  fail(SourceEnd::kStalled, __LINE__);
}

// A server that stops reading would otherwise keep the source, its socket
// and its watcher forever.
int OrvoSource::on_send_timeout(Loop*, Timer* t, int) {
  auto* s = static_cast<OrvoSource*>(static_cast<Connection*>(t->user_data)->owner);
  log_debug("orvo send timeout.\n");
  log_error("orvo recv response message failed.\n");
  s->fail(SourceEnd::kTimedOut, __LINE__);
  return 0;
}

void OrvoSource::writable() {
  if (closed()) return;
  Connection* c = connection_.get();
  io_stop(c->loop, &c->write_watcher);
  timer_stop(c->loop, &c->send_timer);
  for (;;) {
    if (c->output.size == 0) {
      if (exchange_state_ != kOrvoStateSending) return;
      exchange_state_ = kOrvoStateWaiting;
      io_start(c->loop, &c->read_watcher);
      timer_start(c->loop, &c->receive_timer, recv_timeout_ms());
      watchdog_.arm(recv_timeout_ms());
      return;
    }
    int n = c->send_from(&c->output, static_cast<int>(c->output.size));
    if (n == 0) {
      io_start(c->loop, &c->write_watcher);
      timer_start(c->loop, &c->send_timer, send_timeout_ms());
      return;
    }
    if (n < 0) {
      fail(SourceEnd::kConnectionLost, __LINE__);
      return;
    }
  }
}

void OrvoSource::readable() {
  if (closed()) return;
  Connection* c = connection_.get();
  // The read watcher stays armed; only the receive time-out restarts.
  timer_stop(c->loop, &c->receive_timer);
  uint8_t* area = receive_area();
  for (;;) {
    int n = c->recv(area, kRecvChunk);
    if (n == 0) {
      timer_start(c->loop, &c->receive_timer, recv_timeout_ms());
      return;
    }
    if (n < 0) {
      log_debug("orvo socket recv failed.\n");
      fail(SourceEnd::kConnectionLost, __LINE__);
      return;
    }
    // Counted before the chunks they carry go out: a chunk may end the pull.
    sink().on_source_traffic(*this, static_cast<uint64_t>(n), TrafficFrom::kCdn);
    if (closed()) return;
    int rc = take_received(area, static_cast<size_t>(n));
    if (rc == kStopped) return;
    if (rc == kReport) log_by_state();
    if (rc != 0) {
      fail(end_, __LINE__);
      return;
    }
    // No package runs on: the input holds no memory until one does.
    if (c->input.size == 0 && c->input.data) buffer_free(&c->input);
  }
}

// --- package handling ---

// One receive, in the worker's receive area. Only a package that runs on
// into the next receive is copied to the input: the one begun earlier is
// completed there and handled first, the rest are handled in place. 0, or
// one of the error results above (kQuiet when the input could not grow).
int OrvoSource::take_received(const uint8_t* data, size_t size) {
  Buffer* in = &connection_->input;
  size_t at = 0;
  while (in->size > 0) {
    size_t missing = missing_of_front_package(in);
    if (missing == 0) {
      size_t consumed = 0;
      int rc = cut_packages(buffer_read_ptr(in), in->size, &consumed);
      if (rc != 0) return rc;
      buffer_pop(in, static_cast<uint32_t>(consumed));  // all of it: one package was there
      continue;
    }
    if (at == size) return 0;
    size_t take = missing < size - at ? missing : size - at;
    if (buffer_push(in, data + at, static_cast<uint32_t>(take)) != 0) {
      log_debug("orvo socket recv failed.\n");  // no memory for the input
      return failure(SourceEnd::kNoMemory, kQuiet);
    }
    at += take;
  }
  size_t consumed = 0;
  int rc = cut_packages(data + at, size - at, &consumed);
  if (rc != 0) return rc;
  at += consumed;
  if (at < size && buffer_push(in, data + at, static_cast<uint32_t>(size - at)) != 0) {
    log_debug("orvo socket recv failed.\n");  // no memory for the input
    return failure(SourceEnd::kNoMemory, kQuiet);
  }
  return 0;
}

// Handles every whole package of data[0, size); *consumed is how many bytes
// they took. -1 from the cutter (a body above the bound, logged there) is
// kReport.
int OrvoSource::cut_packages(const uint8_t* data, size_t size, size_t* consumed) {
  int rc = orvo_cut_packages(data, size, consumed, [this](const OrvoPackage& p) {
    watchdog_.progress();
    int r = handle_package(p);
    return r == 0 && closed() ? kStopped : r;
  });
  if (rc == -1 && end_ != SourceEnd::kRefused) end_ = SourceEnd::kBadData;
  return rc;
}

int OrvoSource::handle_package(const OrvoPackage& p) {
  switch (p.type) {
    case kOrvoResponse:
      return on_response_package(p);
    case kOrvoClose:
      log_debug("orvo receive close type package\n");
      return failure(SourceEnd::kEnded, kQuiet);
    case kOrvoChunk:
      return on_chunk_package(p);
    case kOrvoPiece:
      log_debug("orvo receive piece type package\n");
      return 0;
    default:
      log_debug("orvo ignore package, type:%d, bodylen:%d\n", p.type, static_cast<int>(p.body_length));
      return 0;
  }
}

int OrvoSource::on_response_package(const OrvoPackage& p) {
  if (exchange_state_ == kOrvoStateWaiting) response_ms_ = now() - response_ms_;
  exchange_state_ = kOrvoStateStreaming;
  OrvoResponse response;
  if (orvo_decode_response(p.body, p.body_length, &response) != 0) return failure(SourceEnd::kBadData, kReport);
  log_state("Orvo receive RSP type message, resp_code: %d\n", response.code);
  if (!orvo_response_ok(response.code)) return failure(SourceEnd::kRefused, kReport);
  log_state("orvo recv response message ok.\n");
  sink().on_source_ready(*this);
  return closed() ? kStopped : 0;
}

// Stream-data ids run consecutively; after a jump the controller can only
// restart at a key frame.
void OrvoSource::check_continuity(uint32_t chunk_id) {
  uint32_t last = last_chunk_id_;
  last_chunk_id_ = chunk_id;
  if (last != 0 && chunk_id != last + 1) {
    log_state(
        "orvo session recv chunkid not continued, last recv chunkid %u, cur chunkid %u play "
        "restart.\n",
        last, chunk_id);
    sink().on_source_forget_position(*this);
  }
}

int OrvoSource::on_chunk_package(const OrvoPackage& p) {
  OrvoChunkView view;
  if (orvo_decode_chunk(p.body, p.body_length, &view) != 0) return failure(SourceEnd::kBadData, kReport);
  int rc = 0;
  switch (view.type) {
    case kChunkMetadata:
    case kChunkVideoHeader:
    case kChunkAudioHeader:
      rc = on_header_chunk(view);
      break;
    case kChunkKeyPosition:
      rc = on_key_position_chunk(view);
      break;
    case kChunkStreamData:
      rc = on_stream_chunk(view);
      break;
    case kChunkChangeSource:
      rc = on_change_source_chunk(view);
      break;
    default:
      log_error("unknow chunk type.\n");
      return 0;
  }
  return rc == 0 && closed() ? kStopped : rc;
}

// Types 1 to 3: exactly one FLV tag (the metadata behind the FLV file
// header); a malformed one is dropped.
int OrvoSource::on_header_chunk(const OrvoChunkView& c) {
  uint32_t skip = c.type == kChunkMetadata ? kFlvFileHeaderSize : 0;
  if (!c.data || c.length <= skip || !flv_is_one_tag(c.data + skip, c.length - skip)) {
    log_error("orvo header chunk type %d is not one flv tag, len %u.\n", c.type, c.length);
    return 0;
  }
  // The controller stamps the tag in place: it gets a copy of its own.
  std::unique_ptr<uint8_t[]> tag(new (std::nothrow) uint8_t[c.length - skip]);
  if (!tag) {
    log_error("orvo chunk copy failed, len %u.\n", c.length);
    return failure(SourceEnd::kNoMemory, kReport);
  }
  std::memcpy(tag.get(), c.data + skip, c.length - skip);
  EdgeHeader kind = c.type == kChunkMetadata     ? EdgeHeader::kMetadata
                    : c.type == kChunkVideoHeader ? EdgeHeader::kVideo
                                                  : EdgeHeader::kAudio;
  events_.on_edge_header(*this, kind, tag.get(), c.length - skip, c.length);
  return 0;
}

// Type 4: one stream position in this layout; anything else is refused and
// the play goes on without it.
int OrvoSource::on_key_position_chunk(const OrvoChunkView& c) {
  uint32_t area = chunk_piece_area(options_.ppc, options_.psize);
  uint64_t position = c.length >= 8 ? read_u64_be(c.data) : 0;
  uint32_t id = 0;
  uint32_t offset = 0;
  if (c.length < 8 || chunk_split_position(position, area, &id, &offset) != 0) {
    log_error("orvo key frame position refused, len %u.\n", c.length);
    return 0;
  }
  events_.on_edge_key_position(*this, id, offset);
  return 0;
}

// Type 5: every stream-data chunk carries exactly the layout's piece area
// and id: anything else is no chunk of this stream, and holding it would let
// an edge fill memory a package at a time.
int OrvoSource::on_stream_chunk(const OrvoChunkView& c) {
  uint32_t expected = chunk_data_length(options_.ppc, options_.psize);
  if (c.length != expected) {
    log_error("orvo chunk %u length %u, expected %u.\n", c.chunk_id, c.length, expected);
    return failure(SourceEnd::kBadData, kQuiet);
  }
  std::unique_ptr<Chunk> chunk = try_make<Chunk>();
  if (!chunk || chunk_set_data(chunk.get(), c.data, c.length) != 0) {
    log_error("orvo chunk copy failed, len %u.\n", c.length);
    return failure(SourceEnd::kNoMemory, kReport);
  }
  chunk->type = c.type;
  chunk->chunk_id = c.chunk_id;
  chunk->extra = c.extra;
  chunk->from_p2p = 0;
  check_continuity(c.chunk_id);
  if (closed()) return kStopped;
  sink().on_source_chunk(*this, std::move(chunk));
  return 0;
}

// Type 99: JSON whose members are numbers written as strings.
int OrvoSource::on_change_source_chunk(const OrvoChunkView& c) {
  if (c.length > kMaxChangeSource) {
    log_error("orvo change src too long, len %u.\n", c.length);
    return failure(SourceEnd::kBadData, kQuiet);
  }
  std::string text = c.data ? std::string(reinterpret_cast<const char*>(c.data), c.length) : std::string();
  EdgeSourceInfo info;
  if (orvo_parse_change_source(text, &info.uid, &info.ppc, &info.psize) != 0 ||
      chunk_piece_area(info.ppc, info.psize) == 0) {
    // A chunk size of 0 could place no stream position at all.
    log_error("orvo change src refused, [%s].\n", text.c_str());
    return failure(SourceEnd::kBadData, kQuiet);
  }
  options_.ppc = info.ppc;
  options_.psize = info.psize;
  events_.on_edge_source(*this, info);
  return 0;
}

}  // namespace lumora
