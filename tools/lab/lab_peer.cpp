// The serving peer double: pulls the live stream from the lab's edge with the
// SDK's own orvo session, keeps the latest chunks, and serves them to the
// clients that reach it over RTMFP as RaptorQ symbols: the NetConnection
// dialogue through NetConnFarSide, then the peer commands carried in
// "onRecvBytes" messages. Which symbols go to whom is lab_pieces'; this file
// is the network side: the edge pull, the commands, the flow's queue limit
// (a full flow is retried on a timer) and the fault switches.
#include <cjson/cJSON.h>
#include <event2/event.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lab.h"
#include "lab_netconn.h"
#include "lab_pieces.h"
#include "rtmfp/context.h"
#include "sdk/event.h"
#include "sdk/lifetime.h"
#include "session/cdn/orvo_source.h"
#include "session/p2p/ptl_command.h"
#include "session/p2p/rtmfp_config.h"
#include "session/source/chunk.h"

namespace lab {

namespace {

using lumora::Chunk;
using lumora::OrvoSource;
using lumora::PlaySource;

// Goes straight into the microseconds field of a timeval in start(), so it has to stay below 1000.
constexpr int kTickMs = 10;          // retries of full flows, rate cap, fault switches
constexpr int kPullAgainMs = 1000;   // after the edge pull ended
constexpr char kStreamPath[] = "/lab.test/live/lab.flv";  // the edge serves one stream, any path

struct PeerOptions {
  sockaddr_in edge{};
  std::string type = "bkj";
  std::string peers_file;
  long hold = 64;
  long ppc_default = 0;
  bool mix = false;
  long queue_kib = 4096;
  bool restart_on_interested = false;
  // Fault switches; -1 (or 0 for the counts) is off.
  long rate_cap = 0;
  long silent_after = -1;
  long silence_every = 0, silence_for = 0;
  long withhold_every = 0;
  bool wrong_uid = false;
  long drop_every = 0;
  long oss_switch_after = -1;
  long close_after = -1;
  long bad_chunk_every = 0;
  Pollution pollute = Pollution::kNone;
  bool fake = false;  // --pollute fake: each chunk served with other bytes, consistently encoded
  bool empty_pieces = false;
  bool far_ahead_junk = false;
  bool log_tags = false;
};

// 64-bit FNV-1a, the hash of a tag's body in "[peer] tag" lines.
uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Follows the FLV tag stream through the edge's chunks, from a key-frame
// position on: the true tags of the stream (--log-tags prints each audio
// and video frame's type, timestamp and body hash) and, per chunk, where a
// video frame's body lies (--pollute fake spoils bytes there, so that the
// fake chunk still parses as tags). A chunk that does not follow the one
// before loses the thread until the next key-frame position.
class TagTrack {
 public:
  struct Tag {
    int type;
    uint32_t ts;
    uint64_t hash;
  };
  void key_position(uint32_t chunk_id, uint32_t offset) {
    if (synced_) return;
    have_key_ = true;
    key_chunk_ = chunk_id;
    key_offset_ = offset;
  }
  // The chunk's stream bytes; the complete frames they end go to `tags`.
  // Returns the offset in `stream` of 16 bytes inside a video frame's body
  // that lies in this chunk, or -1.
  long take(uint32_t chunk_id, const uint8_t* stream, uint32_t count, std::vector<Tag>* tags) {
    uint32_t skip = 0;
    if (synced_ && chunk_id != next_chunk_) {
      synced_ = false;
      have_key_ = false;
      buf_.clear();
    }
    if (!synced_) {
      if (!have_key_ || chunk_id != key_chunk_ || key_offset_ > count) return -1;
      synced_ = true;
      skip = key_offset_;
    }
    next_chunk_ = chunk_id + 1;
    const size_t chunk_begin = buf_.size();
    buf_.insert(buf_.end(), stream + skip, stream + count);
    long spot = -1;
    size_t at = 0;
    while (at + 11 <= buf_.size()) {
      uint32_t size = uint32_t{buf_[at + 1]} << 16 | uint32_t{buf_[at + 2]} << 8 | buf_[at + 3];
      if (at + 11 + size + 4 > buf_.size()) break;
      int type = buf_[at] & 0x1f;
      uint32_t ts = uint32_t{buf_[at + 7]} << 24 | uint32_t{buf_[at + 4]} << 16 | uint32_t{buf_[at + 5]} << 8 |
                    buf_[at + 6];
      const uint8_t* body = buf_.data() + at + 11;
      bool frame = (type == 8 || type == 9) && size > 1 && body[1] != 0;
      if (frame) tags->push_back({type, ts, fnv1a(body, size)});
      // 16 bytes from 32 into the body, all of them in this chunk.
      size_t from = at + 11 + 32;
      if (spot < 0 && frame && type == 9 && size >= 64 && from >= chunk_begin)
        spot = static_cast<long>(from - chunk_begin + skip);
      at += 11 + size + 4;
    }
    // A body that reaches into the next chunk can hold the spot as well.
    if (spot < 0 && at + 11 <= buf_.size() && (buf_[at] & 0x1f) == 9 && at + 11 + 32 >= chunk_begin &&
        at + 11 + 48 <= buf_.size()) {
      uint32_t size = uint32_t{buf_[at + 1]} << 16 | uint32_t{buf_[at + 2]} << 8 | buf_[at + 3];
      if (size >= 64 && buf_[at + 12] != 0) spot = static_cast<long>(at + 11 + 32 - chunk_begin + skip);
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(at));
    // A tag over the bound of the lab's stream: the thread is lost.
    if (buf_.size() > (8u << 20)) {
      synced_ = have_key_ = false;
      buf_.clear();
    }
    return spot;
  }

 private:
  bool synced_ = false, have_key_ = false;
  uint32_t key_chunk_ = 0, key_offset_ = 0, next_chunk_ = 0;
  std::vector<uint8_t> buf_;  // from the start of the first tag not yet complete
};

struct Client {
  Client(uint32_t id, std::string from, const PieceOptions& o, ChunkStore* store)
      : session_id(id), address(std::move(from)), pieces(o, store) {}
  uint32_t session_id;
  std::string address;
  PieceScheduler pieces;
  bool handshake_pending = false;
  uint64_t seq = 0;
  int64_t request_ms = -1;  // when the piece request came
  // Silent now: after --silent-after (for good), or in a --silence-every window.
  bool silent = false, silent_for_good = false;
  bool switched = false, closing = false;
  // Rate cap: chunks started this second.
  int64_t window_ms = 0;
  long window_chunks = 0;
  bool have_last = false;
  uint32_t last_chunk = 0;
  uint64_t messages = 0;
  bool full_logged = false;
};

// The peer pulls the edge with the SDK's own orvo source, as its sink.
class Peer : public NetConnFarSide::Handler, public lumora::SourceSink, public lumora::EdgeEvents {
 public:
  explicit Peer(const PeerOptions& o) : opt_(o), store_(static_cast<size_t>(o.hold)) {
    pieces_.default_count = static_cast<uint32_t>(o.ppc_default);
    pieces_.mix = o.mix;
    pieces_.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                   (static_cast<uint64_t>(getpid()) << 32);
    pieces_.drop_every = static_cast<uint32_t>(o.drop_every);
    pieces_.withhold_every = static_cast<uint32_t>(o.withhold_every);
    pieces_.restart_on_interested = o.restart_on_interested;
    pieces_.pollute = o.pollute;
    pieces_.empty_pieces = o.empty_pieces;
    pieces_.far_ahead_junk = o.far_ahead_junk;
    pieces_.queue_limit = static_cast<size_t>(o.queue_kib) * 1024;
    silence_.every_ms = o.silence_every * 1000;
    silence_.for_ms = o.silence_for * 1000;
  }

  int start(event_base* base, const sockaddr_in& listen);
  void stop();

  void on_peer_info(rtmfp::Session session, const std::vector<std::string>& addresses) override;
  bool on_play(rtmfp::Session session, const std::string& stream) override;
  void on_bytes(rtmfp::Session session, const uint8_t* data, size_t length) override;
  void on_closed(rtmfp::Session session) override;

  void on_source_ready(PlaySource&) override {}
  void on_source_chunk(PlaySource& source, std::unique_ptr<Chunk> chunk) override;
  void on_source_bytes(PlaySource&, const uint8_t*, size_t) override {}
  void on_source_batch_end(PlaySource&) override {}
  void on_source_traffic(PlaySource&, uint64_t, lumora::TrafficFrom) override {}
  void on_source_end(PlaySource& source, lumora::SourceEnd end) override;
  void on_edge_header(OrvoSource&, lumora::EdgeHeader, uint8_t*, uint32_t, uint32_t) override {}
  void on_edge_key_position(OrvoSource& source, uint32_t chunk_id, uint32_t offset) override {
    if (&source == pull_.get()) tags_.key_position(chunk_id, offset);
  }
  void on_edge_source(OrvoSource& source, const lumora::EdgeSourceInfo& info) override;

 private:
  static void on_pull_timer(evutil_socket_t, short, void* arg);
  static void on_tick(evutil_socket_t, short, void* arg);

  void pull();
  // The pull ended (closed and retired already, or never started): again
  // after a while.
  void pull_ended();
  int take_chunk(const Chunk& chunk);
  int change_source(const std::string& uid, uint32_t ppc, uint32_t psize);
  void forget_chunks();
  Client& client_of(rtmfp::Session session);
  void answer_handshake(Client& c);
  void send_command(Client& c, const lumora::PtlCommand& command);
  void flush(Client& c);
  // Prints the pieces sent of each chunk below `below_id`, once.
  void report_sent(Client& c, uint32_t below_id);
  void set_silent(Client& c, bool silent);
  void tick();
  int write_peers_file();

  PeerOptions opt_;
  PieceOptions pieces_;
  SilenceWindows silence_;
  ChunkStore store_;
  rtmfp::Context context_;
  std::unique_ptr<NetConnFarSide> far_;
  std::map<uint32_t, std::unique_ptr<Client>> clients_;  // by session id
  std::string peer_id_;
  std::string listen_text_;
  std::unique_ptr<OrvoSource> pull_;
  uint64_t pull_chunks_ = 0;  // data chunks of the current pull
  event* pull_timer_ = nullptr;
  event* tick_ = nullptr;
  unsigned failed_pulls_ = 0;
  std::string uid_;
  TagTrack tags_;
  uint64_t fakes_ = 0, fakes_missed_ = 0;
};

int Peer::start(event_base* base, const sockaddr_in& listen) {
  context_.set_event_base(base);
  rtmfp::ContextConfig config = lumora::rtmfp_context_config();
  config.accept_sessions = kLabAcceptSessions;
  context_.set_config(config);
  if (context_.bind(address_text(listen).c_str()) != 0) {
    fprintf(stderr, "lumora-lab peer: cannot bind %s\n", address_text(listen).c_str());
    return -1;
  }
  listen_text_ = context_.local_address();
  peer_id_ = context_.peer_id();
  far_ = std::make_unique<NetConnFarSide>(&context_, this);
  far_->start();
  printf("peer listening on %s\n", listen_text_.c_str());
  printf("peer id %s\n", peer_id_.c_str());
  fflush(stdout);
  if (!opt_.peers_file.empty() && write_peers_file() != 0) return -1;
  pull_timer_ = evtimer_new(base, on_pull_timer, this);
  tick_ = event_new(base, -1, EV_PERSIST, on_tick, this);
  timeval every{0, kTickMs * 1000};
  evtimer_add(tick_, &every);
  pull();
  return 0;
}

void Peer::stop() {
  for (auto& [id, c] : clients_) report_sent(*c, std::numeric_limits<uint32_t>::max());
  pull_.reset();  // closes it: no sink call afterwards
  if (tick_) event_free(tick_);
  if (pull_timer_) event_free(pull_timer_);
  tick_ = pull_timer_ = nullptr;
  far_.reset();
  context_.close();
}

// --- the edge ---

void Peer::pull() {
  OrvoSource::Options options;
  options.server_port = ntohs(opt_.edge.sin_port);
  options.need_chunk_id = store_.empty() ? 0 : store_.newest() + 1;
  if (store_.k() > 0 && store_.t() > 0) {
    options.ppc = static_cast<int>(store_.k());
    options.psize = static_cast<int>(store_.t());
  }
  std::string host = address_text(opt_.edge);
  host = host.substr(0, host.find(':'));
  pull_chunks_ = 0;
  pull_ = OrvoSource::start("http://" + host + kStreamPath, options, *this, *this);
  if (!pull_) {
    printf("[peer] cannot start the edge pull\n");
    pull_ended();
  }
}

void Peer::on_source_end(PlaySource& source, lumora::SourceEnd) {
  if (&source != pull_.get()) return;
  lumora::retire(pull_);
  pull_ended();
}

void Peer::pull_ended() {
  if (pull_chunks_ > 0 || failed_pulls_ == 0)
    printf("[peer] edge pull ended after %llu chunks; again every %d ms\n",
           static_cast<unsigned long long>(pull_chunks_), kPullAgainMs);
  failed_pulls_ = pull_chunks_ > 0 ? 1 : failed_pulls_ + 1;
  timeval later{kPullAgainMs / 1000, (kPullAgainMs % 1000) * 1000};
  evtimer_add(pull_timer_, &later);
}

void Peer::on_pull_timer(evutil_socket_t, short, void* arg) { static_cast<Peer*>(arg)->pull(); }

void Peer::on_source_chunk(PlaySource& source, std::unique_ptr<Chunk> chunk) {
  if (&source == pull_.get()) take_chunk(*chunk);
}

// A change of source the peer cannot follow ends this pull.
void Peer::on_edge_source(OrvoSource& source, const lumora::EdgeSourceInfo& info) {
  if (&source != pull_.get()) return;
  if (info.ppc > 0 && info.psize > 0 &&
      change_source(info.uid, static_cast<uint32_t>(info.ppc), static_cast<uint32_t>(info.psize)) == 0)
    return;
  if (info.ppc <= 0 || info.psize <= 0)
    printf("[peer] bad change of source from the edge: ppc %d, psize %d\n", info.ppc, info.psize);
  pull_->close();
  lumora::retire(pull_);
  pull_ended();
}

int Peer::take_chunk(const Chunk& chunk) {
  if (pull_chunks_++ == 0) {
    printf("[peer] edge stream from chunk %u\n", chunk.chunk_id);
    // The edge restarted its numbering: what is held belongs to another stream.
    if (!store_.empty() && chunk.chunk_id <= store_.newest()) {
      printf("[peer] the edge's chunk ids start again, held chunks dropped\n");
      forget_chunks();
    }
  }
  const uint8_t* data = chunk.data.get();
  std::vector<uint8_t> bad;
  uint32_t count = 0;
  long spot = -1;
  if ((opt_.log_tags || opt_.fake) && lumora::chunk_stream_bytes(chunk, &count) == 0) {
    std::vector<TagTrack::Tag> seen;
    spot = tags_.take(chunk.chunk_id, data + lumora::kChunkIdPrefixSize, count, &seen);
    if (opt_.log_tags)
      for (const TagTrack::Tag& t : seen)
        printf("[peer] tag %d %u %016llx\n", t.type, t.ts, static_cast<unsigned long long>(t.hash));
  }
  if (opt_.fake) {
    // Other bytes of the same length, in a video frame's body so that the
    // chunk still parses; its symbols are all encoded from them.
    if (spot >= 0 && static_cast<uint32_t>(spot) + 16 <= count) {
      bad.assign(data, data + chunk.length);
      for (long i = spot; i < spot + 16; ++i) bad[lumora::kChunkIdPrefixSize + static_cast<size_t>(i)] ^= 0xFF;
      data = bad.data();
      if (fakes_++ == 0) printf("[peer] chunk %u served fake (and every one after it that holds a frame body)\n",
                                chunk.chunk_id);
    } else if (fakes_missed_++ < 10) {
      printf("[peer] chunk %u served true: no frame body to spoil\n", chunk.chunk_id);
    }
  }
  if (opt_.bad_chunk_every > 0 && chunk.chunk_id % static_cast<uint32_t>(opt_.bad_chunk_every) == 0 &&
      lumora::chunk_stream_bytes(chunk, &count) == 0) {
    // Its id and stream-byte count stay; its stream bytes do not parse.
    if (bad.empty()) bad.assign(data, data + chunk.length);
    std::fill(bad.begin() + lumora::kChunkIdPrefixSize, bad.begin() + lumora::kChunkIdPrefixSize + count, 0xFF);
    data = bad.data();
    printf("[peer] chunk %u served unplayable\n", chunk.chunk_id);
  }
  if (store_.add(chunk.chunk_id, data, chunk.length) != 0) {
    printf("[peer] chunk %u from the edge does not fit (%u bytes), dropped\n", chunk.chunk_id, chunk.length);
    return 0;
  }
  for (auto& [id, c] : clients_) {
    report_sent(*c, store_.oldest());
    c->pieces.chunk_added(chunk.chunk_id);
    flush(*c);
  }
  return 0;
}

// Each pull starts with the change of source; only a new uid or code
// changes anything.
int Peer::change_source(const std::string& uid, uint32_t ppc, uint32_t psize) {
  if (uid == uid_ && ppc == store_.k() && psize == store_.t()) return 0;
  if (store_.set_code(ppc, psize) != 0) {
    printf("[peer] the edge's ppc %u x psize %u cannot be served\n", ppc, psize);
    return -1;
  }
  uid_ = uid;
  forget_chunks();
  printf("[peer] source uid %s (ppc %u, psize %u)\n", uid_.c_str(), ppc, psize);
  for (auto& [id, c] : clients_)
    if (c->handshake_pending) answer_handshake(*c);
  return 0;
}

void Peer::forget_chunks() {
  store_.clear();
  for (auto& [id, c] : clients_) {
    report_sent(*c, std::numeric_limits<uint32_t>::max());
    c->pieces.reset();
  }
}

// --- the clients ---

Client& Peer::client_of(rtmfp::Session session) {
  auto it = clients_.find(session.id());
  if (it != clients_.end()) return *it->second;
  auto c = std::make_unique<Client>(session.id(), remote_address_text(session), pieces_, &store_);
  Client& ref = *c;
  clients_.emplace(session.id(), std::move(c));
  printf("[peer] client %s (session %u)\n", ref.address.c_str(), ref.session_id);
  return ref;
}

void Peer::on_peer_info(rtmfp::Session session, const std::vector<std::string>& addresses) {
  Client& c = client_of(session);
  std::string list;
  for (const std::string& a : addresses) list += (list.empty() ? "" : ",") + a;
  printf("[peer] setPeerInfo from %s: %s\n", c.address.c_str(), list.empty() ? "(none)" : list.c_str());
}

bool Peer::on_play(rtmfp::Session session, const std::string& stream) {
  Client& c = client_of(session);
  bool yes = stream == "samples";
  printf("[peer] play '%s' from %s: %s\n", stream.c_str(), c.address.c_str(), yes ? "playing" : "refused");
  return yes;
}

void Peer::on_closed(rtmfp::Session session) {
  auto it = clients_.find(session.id());
  if (it == clients_.end()) return;
  report_sent(*it->second, std::numeric_limits<uint32_t>::max());
  printf("[peer] closed %s (session %u, %llu messages sent)\n", it->second->address.c_str(), session.id(),
         static_cast<unsigned long long>(it->second->messages));
  clients_.erase(it);
}

void Peer::on_bytes(rtmfp::Session session, const uint8_t* data, size_t length) {
  Client& c = client_of(session);
  int id = lumora::ptl_peek_id(data, length);
  std::unique_ptr<lumora::PtlCommand> command = id < 0 ? nullptr : lumora::ptl_make_command(static_cast<uint8_t>(id));
  if (!command || command->decode(data, length) != 0) {
    printf("[peer] undecodable command (id %d, %zu bytes) from %s, ignored\n", id, length, c.address.c_str());
    return;
  }
  switch (id) {
    case lumora::kPtlIdHandshake: {
      auto& h = static_cast<lumora::CommandHandshake&>(*command);
      c.seq = h.seq;
      printf("[peer] handshake from %s (seq %llu, peer %s)\n", c.address.c_str(),
             static_cast<unsigned long long>(h.seq), h.peer.c_str());
      c.handshake_pending = true;
      if (!uid_.empty()) answer_handshake(c);
      return;
    }
    case lumora::kPtlIdFPieceRequest: {
      auto& r = static_cast<lumora::CommandFPieceRequest&>(*command);
      printf("[peer] piece request from %s from chunk %u\n", c.address.c_str(), r.start_chunk_id);
      if (c.request_ms < 0) c.request_ms = lumora::now_ms();
      c.pieces.request(r.start_chunk_id, r.seq);
      break;
    }
    case lumora::kPtlIdFInterested: {
      auto& r = static_cast<lumora::CommandFInterested&>(*command);
      printf("[peer] interested from %s: %u pieces from chunk %u\n", c.address.c_str(), r.need_piece, r.chunk_id);
      c.pieces.interested(r.chunk_id, r.need_piece);
      break;
    }
    case lumora::kPtlIdFmissdata: {
      auto& r = static_cast<lumora::CommandFmissdata&>(*command);
      uint32_t n = c.pieces.missdata(r.chunk_id, r.need_piece);
      printf("[peer] missdata from %s: %u pieces of chunk %u, %u scheduled\n", c.address.c_str(), r.need_piece,
             r.chunk_id, n);
      break;
    }
    case lumora::kPtlIdPing:
      printf("[peer] ping from %s\n", c.address.c_str());
      return;
    default:
      printf("[peer] command '%c' from %s is not a request, ignored\n", id, c.address.c_str());
      return;
  }
  flush(c);
}

void Peer::answer_handshake(Client& c) {
  c.handshake_pending = false;
  std::string uid = opt_.wrong_uid ? "wrong-" + uid_ : uid_;
  lumora::CommandHandshakeResp resp(c.seq, 0, 0, peer_id_, 0, uid);
  send_command(c, resp);
  printf("[peer] handshake answer to %s: uid %s\n", c.address.c_str(), uid.c_str());
}

// Commands other than pieces go out at once, ahead of the queue.
void Peer::send_command(Client& c, const lumora::PtlCommand& command) {
  if (c.silent) return;
  std::vector<uint8_t> bytes;
  if (lumora::ptl_encode(command, bytes) != 0) return;
  int rc = far_->send_bytes(c.session_id, bytes.data(), bytes.size());
  if (rc != 0) printf("[peer] command '%c' to %s not sent (%d)\n", command.id(), c.address.c_str(), rc);
}

// Sends the client's queue until its flow is full (the tick retries) or
// the rate cap holds the next chunk back.
void Peer::flush(Client& c) {
  for (uint32_t id : c.pieces.take_withheld()) printf("[peer] chunk %u withheld from %s\n", id, c.address.c_str());
  if (c.silent || c.closing) return;
  int64_t now = lumora::now_ms();
  if (opt_.rate_cap > 0 && now - c.window_ms >= 1000) {
    c.window_ms = now;
    c.window_chunks = 0;
  }
  while (!c.pieces.empty()) {
    const PieceMessage& m = c.pieces.front();
    bool new_chunk = !c.have_last || m.chunk_id != c.last_chunk;
    if (opt_.rate_cap > 0 && new_chunk && c.window_chunks >= opt_.rate_cap) return;
    int rc = far_->send_bytes(c.session_id, m.bytes.data(), m.bytes.size());
    if (rc == -2) {
      if (!c.full_logged) printf("[peer] flow to %s is full, retrying\n", c.address.c_str());
      c.full_logged = true;
      return;
    }
    c.full_logged = false;
    if (rc != 0) printf("[peer] pieces of chunk %u to %s not sent (%d), dropped\n", m.chunk_id, c.address.c_str(), rc);
    if (new_chunk) ++c.window_chunks;
    c.have_last = true;
    c.last_chunk = m.chunk_id;
    ++c.messages;
    if (rc == 0)
      c.pieces.pop_sent();
    else
      c.pieces.pop();
  }
}

void Peer::report_sent(Client& c, uint32_t below_id) {
  for (const auto& [chunk, n] : c.pieces.take_sent(below_id))
    printf("[peer] pieces of chunk %u to %s: %u\n", chunk, c.address.c_str(), n);
}

// Silent: the client's queue is discarded and its requests ignored until
// it is spoken to again.
void Peer::set_silent(Client& c, bool silent) {
  if (silent == c.silent) return;
  c.silent = silent;
  c.pieces.set_silent(silent);
}

void Peer::on_tick(evutil_socket_t, short, void* arg) { static_cast<Peer*>(arg)->tick(); }

void Peer::tick() {
  int64_t now = lumora::now_ms();
  std::vector<uint32_t> to_close;
  for (auto& [id, c] : clients_) {
    int64_t since = c->request_ms < 0 ? -1 : now - c->request_ms;
    if (since >= 0 && opt_.silent_after >= 0 && !c->silent_for_good && since >= opt_.silent_after * 1000) {
      c->silent_for_good = true;
      set_silent(*c, true);
      printf("[peer] silent toward %s from now on\n", c->address.c_str());
    }
    if (since >= 0 && !c->silent_for_good && silence_.silent_at(since) != c->silent) {
      set_silent(*c, !c->silent);
      if (c->silent)
        printf("[peer] silent toward %s for %ld s\n", c->address.c_str(), opt_.silence_for);
      else
        printf("[peer] speaking to %s again\n", c->address.c_str());
    }
    if (since >= 0 && opt_.oss_switch_after >= 0 && !c->switched && since >= opt_.oss_switch_after * 1000) {
      c->switched = true;
      send_command(*c, lumora::CommandOssSwitch(c->seq, "", ""));
      printf("[peer] oss switch sent to %s\n", c->address.c_str());
    }
    if (since >= 0 && opt_.close_after >= 0 && !c->closing && since >= opt_.close_after * 1000) {
      c->closing = true;
      to_close.push_back(id);
    }
    flush(*c);
  }
  for (uint32_t id : to_close) {
    auto it = clients_.find(id);
    if (it == clients_.end()) continue;
    printf("[peer] closing the session of %s\n", it->second->address.c_str());
    far_->close_session(id);
  }
}

// The peers file of the seeds double: a JSON array of peer records, shared
// by several peers; this one's record (same id or same address) is added or
// replaced under an exclusive lock.
int Peer::write_peers_file() {
  int fd = open(opt_.peers_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) {
    fprintf(stderr, "lumora-lab peer: cannot open and lock %s\n", opt_.peers_file.c_str());
    if (fd >= 0) close(fd);
    return -1;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  cJSON* list = cJSON_Parse(text.c_str());
  if (!cJSON_IsArray(list)) {
    if (!text.empty()) printf("[peer] %s held no JSON array; starting a new one\n", opt_.peers_file.c_str());
    cJSON_Delete(list);
    list = cJSON_CreateArray();
  }
  std::string ip = listen_text_.substr(0, listen_text_.find(':'));
  int port = atoi(listen_text_.c_str() + listen_text_.find(':') + 1);
  for (int i = cJSON_GetArraySize(list) - 1; i >= 0; --i) {
    cJSON* e = cJSON_GetArrayItem(list, i);
    const char* id = cJSON_GetStringValue(cJSON_GetObjectItem(e, "peerId"));
    const char* eip = cJSON_GetStringValue(cJSON_GetObjectItem(e, "peerIp"));
    cJSON* eport = cJSON_GetObjectItem(e, "peerPort");
    bool same_id = id && peer_id_ == id;
    bool same_address = eip && ip == eip && cJSON_IsNumber(eport) && eport->valueint == port;
    if (same_id || same_address) cJSON_DeleteItemFromArray(list, i);
  }
  cJSON* me = cJSON_CreateObject();
  cJSON_AddStringToObject(me, "peerId", peer_id_.c_str());
  cJSON_AddStringToObject(me, "peerIp", ip.c_str());
  cJSON_AddNumberToObject(me, "peerPort", port);
  cJSON_AddStringToObject(me, "type", opt_.type.c_str());
  cJSON_AddStringToObject(me, "hostname", ("lab-peer-" + std::to_string(getpid())).c_str());
  cJSON_AddItemToArray(list, me);
  char* printed = cJSON_Print(list);
  std::string out = printed ? std::string(printed) + "\n" : "[]\n";
  cJSON_free(printed);
  cJSON_Delete(list);
  bool ok = ftruncate(fd, 0) == 0 && pwrite(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
  flock(fd, LOCK_UN);
  close(fd);
  if (!ok) {
    fprintf(stderr, "lumora-lab peer: cannot write %s\n", opt_.peers_file.c_str());
    return -1;
  }
  printf("[peer] record written to %s\n", opt_.peers_file.c_str());
  return 0;
}

int read_options(Args& options, PeerOptions* o) {
  std::string edge = options.get("edge");
  if (parse_listen(edge, &o->edge) != 0 || o->edge.sin_port == 0) {
    fprintf(stderr, "lumora-lab peer: --edge needs A.B.C.D:PORT on 127.0.0.0/8 (got '%s')\n", edge.c_str());
    return -1;
  }
  o->type = options.get("type", "bkj");
  if (o->type != "bkj" && o->type != "skj") {
    fprintf(stderr, "lumora-lab peer: --type is bkj or skj\n");
    return -1;
  }
  o->peers_file = options.get("peers-file");
  o->mix = options.has("mix");
  o->restart_on_interested = options.has("restart-on-interested");
  o->wrong_uid = options.has("wrong-uid");
  o->empty_pieces = options.has("empty-pieces");
  o->far_ahead_junk = options.has("far-ahead-junk");
  o->log_tags = options.has("log-tags");
  if (options.has("pollute")) {
    const std::string mode = options.get("pollute");
    const struct {
      const char* name;
      Pollution pollution;
    } kModes[] = {{"flip", Pollution::kFlip},
                  {"repair", Pollution::kRepair},
                  {"swap", Pollution::kSwap},
                  {"random", Pollution::kRandom},
                  {"fake", Pollution::kNone}};
    bool known = false;
    for (const auto& m : kModes)
      if (mode == m.name) {
        known = true;
        o->pollute = m.pollution;
        o->fake = mode == "fake";
      }
    if (!known) {
      fprintf(stderr, "lumora-lab peer: --pollute is flip, repair, swap, random or fake (got '%s')\n", mode.c_str());
      return -1;
    }
  }
  if (o->empty_pieces && o->far_ahead_junk) {
    fprintf(stderr, "lumora-lab peer: --empty-pieces and --far-ahead-junk exclude each other\n");
    return -1;
  }
  const struct {
    const char* name;
    long* value;
    long min, max;
  } kNumbers[] = {
      {"hold", &o->hold, 1, 4096},
      {"ppc-default", &o->ppc_default, 1, 4096},
      {"queue-kib", &o->queue_kib, 64, 1L << 20},
      {"rate-cap", &o->rate_cap, 1, 1000000},
      {"silent-after", &o->silent_after, 0, 86400},
      {"silence-every", &o->silence_every, 1, 86400},
      {"silence-for", &o->silence_for, 1, 86400},
      {"withhold-every", &o->withhold_every, 1, 1L << 30},
      {"drop-every", &o->drop_every, 1, 1L << 30},
      {"oss-switch-after", &o->oss_switch_after, 0, 86400},
      {"close-after", &o->close_after, 0, 86400},
      {"bad-chunk-every", &o->bad_chunk_every, 1, 1L << 30},
  };
  for (const auto& n : kNumbers)
    if (number_option(options, "peer", n.name, *n.value, n.min, n.max, n.value) != 0) return -1;
  bool silences = o->silence_every > 0 || o->silence_for > 0;
  if (silences && (o->silence_every == 0 || o->silence_for == 0 || o->silence_for >= o->silence_every)) {
    fprintf(stderr, "lumora-lab peer: --silence-every S needs --silence-for D, with D below S\n");
    return -1;
  }
  return 0;
}

int configure(Args& options, void** state) {
  PeerOptions o;
  if (read_options(options, &o) != 0) return -1;
  *state = new Peer(o);
  return 0;
}

}  // namespace

const Service kPeerService = {
    "peer",
    "serving peer over RTMFP: the edge's chunks as RaptorQ symbols (see docs/lab.md)",
    "    --edge ADDR:PORT      the lab edge to pull the stream from (required)\n"
    "    --type bkj|skj        the type in its peers-file record (default bkj)\n"
    "    --peers-file FILE     add or replace its record in this JSON array\n"
    "    --hold N              chunks kept (default 64)\n"
    "    --ppc-default N       pieces per chunk before the first Interested (default K)\n"
    "    --mix                 a random mix of source and repair symbols per chunk\n"
    "    --queue-kib N         messages waiting per client (default 4096 KiB)\n"
    "    --restart-on-interested  read Interested as: from that chunk on, N more pieces\n"
    "  fault switches (seconds count from the client's piece request):\n"
    "    --rate-cap N          at most N chunks a second to each client\n"
    "    --silent-after N      then send nothing more; keep the session\n"
    "    --silence-every S     silent for --silence-for D seconds every S seconds\n"
    "    --silence-for D       (nothing sent, requests ignored)\n"
    "    --withhold-every N    never a piece of a chunk whose id is a multiple of N\n"
    "    --wrong-uid           answer the handshake with another uid\n"
    "    --drop-every N        leave out every Nth piece\n"
    "    --oss-switch-after N  then send CommandOssSwitch\n"
    "    --close-after N       then close the session\n"
    "    --bad-chunk-every N   chunks whose id is a multiple of N go out with stream bytes that do not parse\n"
    "    --pollute MODE        spoilt pieces: flip (16 bytes of one source symbol per chunk), repair\n"
    "                          (every repair symbol), swap (two symbols under each other's index),\n"
    "                          random (random bytes in one symbol), fake (a chunk with other bytes,\n"
    "                          consistently encoded)\n"
    "    --empty-pieces        messages with no piece in place of each chunk's pieces\n"
    "    --far-ahead-junk      in place of chunk N's pieces, a junk piece of chunks N+100..N+229\n"
    "    --log-tags            print each frame of the edge's stream: [peer] tag TYPE TS HASH\n",
    configure,
    start_double<Peer>,
    stop_and_free_double<Peer>,
};

}  // namespace lab
