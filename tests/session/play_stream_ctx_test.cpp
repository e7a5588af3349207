// The play stream controller with a real player session on one end of a
// socket pair (the test reads the other end as the player would), fed by
// hand-made chunks, by a scripted edge on 127.0.0.N:3105 and a scripted
// origin on the same address, and by the lab's live edge and origin.
#include "session/play_stream_ctx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/player_session.h"
#include "http/test_http_server.h"
#include "lab_process.h"
#include "sdk/config.h"
#include "sdk/log.h"
#include "session/orvo_session.h"
#include "session/scripted_edge.h"
#include "sdk/traffic_counters.h"

namespace lumora {
namespace {

using test::pump;
using test::run_until;
using test::scripted_edge;

// --- controllers the test can count ---

int g_alive = 0;
// The most recently constructed controller. player_session_start does not hand back the controller
// it causes to be made, so request() picks it up from here.
lm_play_stream_ctx* g_last = nullptr;

// Adds nothing to the controller but the counting. A test waits for g_alive to reach 0 to know
// that a play is really gone, since the controller is destroyed by the code under test and not by
// the test.
class counted_ctx : public lm_play_stream_ctx {
 public:
  counted_ctx() {
    ++g_alive;
    g_last = this;
  }
  ~counted_ctx() override {
    --g_alive;
    // Another play may have been created since, so the pointer is cleared only when it still names
    // this object. It therefore never dangles.
    if (g_last == this) g_last = nullptr;
  }
};

// Only creation is replaced. Delivery and tag writing stay the real functions, so a play made
// through play_controller_create or a player request runs the real code in a counted object.
void install_counted() {
  play_controller_ops ops;
  ops.create = []() -> lm_play_controller* { return new counted_ctx; };
  ops.deliver_chunk = play_stream_deliver_chunk;
  ops.write_tag = play_stream_write_tag;
  play_controller_install(ops);
}

// --- FLV and chunks ---

constexpr char kHttpHead[] =
    "HTTP/1.0 200 OK\r\nServer:LumoraSDK\r\nConnection:close\r\nCache-Control:no-cache\r\n"
    "Accept-Ranges:none\r\nContent-Type:video/x-flv\r\n\r\n";
// The length is given explicitly because the literal contains zero bytes and would otherwise be
// cut at the first. It is the 9-byte FLV header followed by the 4-byte previous-tag-size of 0,
// hence the 13 bytes that later sums add or skip.
const std::string kFlvHeader("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);

// Overwrites in place, so s must already reach at + bytes. The most significant byte goes first:
// 0x012345 in 3 bytes is written as 01 23 45.
void put_be(std::string& s, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}

// One whole tag: header, body, previous-tag-size.
std::string flv_tag(uint8_t type, uint32_t ts, const std::string& body) {
  // Starts as zeros, so the stream id in bytes 8 to 10, which FLV wants to be 0, needs no write of
  // its own.
  std::string t(11, '\0');
  t[0] = static_cast<char>(type);
  put_be(t, 1, static_cast<uint32_t>(body.size()), 3);
  // FLV splits the timestamp: the low 24 bits come first and the high byte follows them.
  // 0x01020304 is stored as 02 03 04 01, and cut_tags puts it together again in the same way.
  put_be(t, 4, ts & 0xFFFFFF, 3);
  t[7] = static_cast<char>(ts >> 24);
  t += body;
  t.append(4, '\0');
  // The trailing size covers header and body but not its own 4 bytes, so a tag occupies 15 bytes
  // more than its body.
  put_be(t, t.size() - 4, static_cast<uint32_t>(11 + body.size()), 4);
  return t;
}

// The first body byte holds frame type and codec (0x17 is an AVC key frame, 0x27 an inter frame);
// the second is 1 for coded data, where a sequence header has 0. With these two bytes a tag is n +
// 17 bytes long, so video(0, 30) takes 47. Tests depend on these sizes to place tag boundaries
// inside chunks.
std::string video(uint32_t ts, size_t n = 40, bool key = false) {
  return flv_tag(9, ts, std::string(key ? "\x17\x01" : "\x27\x01", 2) + std::string(n, 'v'));
}
// The same n + 17 bytes as a video tag: 37 with the default n. Byte 1 of the body is 1 for raw AAC
// data and 0 for its sequence header.
std::string audio(uint32_t ts, size_t n = 20) { return flv_tag(8, ts, std::string("\xaf\x01", 2) + std::string(n, 'a')); }

// bytes holds the whole tag, so the body starts at index 11 and the byte that tells a sequence
// header from media is at index 12. The trailing previous-tag-size is included too.
struct tag_view {
  uint8_t type = 0;
  uint32_t ts = 0;
  std::string bytes;
};

// Cuts whole tags from s[from, ...); *end is where the first incomplete
// one starts.
std::vector<tag_view> cut_tags(const std::string& s, size_t from, size_t* end = nullptr) {
  std::vector<tag_view> tags;
  size_t at = from;
  // The size field can be read only once all 11 header bytes are there. A shorter rest counts as
  // an incomplete tag and is left for *end.
  while (at + 11 <= s.size()) {
    // The cast through uint8_t keeps bytes of 0x80 and above from being sign-extended where char
    // is signed, which would spoil the shifts below.
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
    uint32_t size = b(1) << 16 | b(2) << 8 | b(3);
    // 15 is the 11-byte header plus the 4-byte trailer. A tag that lacks only its trailer is still
    // incomplete.
    if (at + size + 15 > s.size()) break;
    tag_view t;
    t.type = static_cast<uint8_t>(b(0));
    t.ts = b(7) << 24 | b(4) << 16 | b(5) << 8 | b(6);
    t.bytes = s.substr(at, size + 15);
    tags.push_back(t);
    at += size + 15;
  }
  if (end) *end = at;
  return tags;
}

// Per track (audio and script, video), output timestamps never go back.
bool timestamps_monotonic(const std::vector<tag_view>& tags) {
  uint32_t last[2] = {0, 0};
  for (const tag_view& t : tags) {
    // The lowest bit of the type picks the track: audio 8 and script 18 are even and share slot 0,
    // video 9 uses slot 1. Equal timestamps pass; only a step back fails.
    uint32_t& l = last[t.type & 1];
    if (t.ts < l) return false;
    l = t.ts;
  }
  return true;
}

// Small chunks keep the tables readable: 2 pieces of 64 bytes.
constexpr int kPpc = 2;
constexpr int kPsize = 64;
// The bytes that the pieces of one chunk cover, 128. A data chunk is 4 bytes longer, 132, so the
// stream text given to data_chunk has to fit in 128.
constexpr uint32_t kArea = kPpc * kPsize;

// Builds a data chunk whose unused part is fill. The check inside is an EXPECT because an ASSERT
// returns without a value and cannot be used in a function that returns one.
Chunk data_chunk(uint32_t id, const std::string& stream, uint8_t from_p2p = 0) {
  Chunk c;
  c.type = CHUNK_STREAM_DATA;
  c.chunk_id = id;
  c.length = kArea + 4;
  c.data.reset(new uint8_t[c.length]());
  EXPECT_EQ(chunk_write_stream_layout(c.data.get(), c.length, id, reinterpret_cast<const uint8_t*>(stream.data()),
                                      static_cast<uint32_t>(stream.size())),
            0);
  // Decides under which source the chunk is counted: with 1 it goes to p2p_chunks, with 0 to
  // cdn_chunks.
  c.from_p2p = from_p2p;
  return c;
}

// --- orvo packages as an edge writes them ---

std::string bytes_of(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

std::string package(uint8_t type, const std::string& body) {
  uint8_t head[kOrvoHeaderSize];
  orvo_write_header(type, static_cast<uint32_t>(body.size()), head, sizeof head);
  return bytes_of(head, sizeof head) + body;
}

std::string response(int32_t code) {
  uint8_t buf[64];
  int n = orvo_encode_response(code, "ok", buf, sizeof buf);
  EXPECT_GT(n, 0);
  return bytes_of(buf, static_cast<size_t>(n));
}

// The view only points into data, which has to live until orvo_encode_chunk has copied it into
// out. The buffer is sized by orvo_chunk_package_size, so the packet header fits along with the
// data.
std::string chunk_package(uint8_t type, uint32_t id, const std::string& data) {
  orvo_chunk_view v;
  v.type = type;
  v.chunk_id = id;
  v.length = static_cast<uint32_t>(data.size());
  v.data = reinterpret_cast<const uint8_t*>(data.data());
  std::string out(orvo_chunk_package_size(v.length), '\0');
  EXPECT_GT(orvo_encode_chunk(v, reinterpret_cast<uint8_t*>(out.data()), out.size()), 0);
  return out;
}

std::string data_package(uint32_t id, const std::string& stream) {
  Chunk c = data_chunk(id, stream);
  return chunk_package(CHUNK_STREAM_DATA, id, bytes_of(c.data.get(), c.length));
}

// A key position is sent as one 64-bit big-endian byte position in the stream of chunk areas, not
// as a chunk id and an offset. key_package(20, 7) sends 20 x 128 + 7 = 2567. Widening chunk_id
// before the multiplication keeps large ids from wrapping at 32 bits.
std::string key_package(uint32_t chunk_id, uint32_t offset) {
  std::string p(8, '\0');
  uint64_t position = uint64_t{chunk_id} * kArea + offset;
  for (int i = 0; i < 8; ++i) p[static_cast<size_t>(i)] = static_cast<char>(position >> (56 - 8 * i));
  return chunk_package(CHUNK_KEY_POSITION, 0, p);
}

// Carries ppc and psize as JSON strings. Tests send it before any key or data package, because a
// key position can be split into chunk and offset only with these sizes.
std::string source_package(const std::string& uid = "u1") {
  return chunk_package(CHUNK_CHANGE_SOURCE, 0,
                       "{\"uid\":\"" + uid + "\",\"ppc\":\"" + std::to_string(kPpc) + "\",\"psize\":\"" +
                           std::to_string(kPsize) + "\"}");
}

// The edge's opening: response, change of source, the three header tags.
std::string edge_opening(const std::string& script, const std::string& vsh, const std::string& ash) {
  return response(200) + source_package() + chunk_package(CHUNK_METADATA, 0, kFlvHeader + script) +
         chunk_package(CHUNK_VIDEO_HEADER, 0, vsh) + chunk_package(CHUNK_AUDIO_HEADER, 0, ash);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping occurrences are counted
  // separately.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// --- the player ---

class PlayStream : public ::testing::Test {
 protected:
  // Every test starts from default settings, a fresh loop and no live controllers, because
  // config(), the loop and g_alive are shared by the whole process.
  void SetUp() override {
    ASSERT_EQ(global_loop_create_standalone(), 0);
    config_reset_defaults();
    config().http_dns_enable = 0;
    // The URLs of the tests name a host under this domain. One that matches nothing here goes
    // straight to the flv phase with reason 9, as a later test shows by changing the list.
    config().domain_list = {"cdn.example"};
    install_counted();
    // All three kinds are switched on because many tests check behaviour through the text of the
    // log, which is captured from standard output.
    log_mask = LOG_BIT_DEBUG | LOG_BIT_STATE | LOG_BIT_ERROR;
    g_alive = 0;
    testing::internal::CaptureStdout();
    capturing_ = true;
  }

  void TearDown() override {
    // Closing the player's end is what ends a play that is still running. The loop must then run
    // until the controller is gone, or it would live on into the next test and upset its count.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    EXPECT_TRUE(run_until([] { return g_alive == 0; }, 3000));
    pump(20);
    // Called for its side effect: it moves the last output into full_log_. It also starts a new
    // capture, which is why the capture is ended once more below.
    log_text();
    log_mask = 0;
    if (capturing_) full_log_ += testing::internal::GetCapturedStdout();
    capturing_ = false;
    // Failure messages went to the captured output too.
    if (HasFailure()) fprintf(stderr, "%s", full_log_.c_str());
  }

  // Everything logged so far (capture restarts after each call).
  std::string log_text() {
    // Reading captured output ends the capture, so it is started again before returning. log_ may
    // be cleared by a test between cases to keep its counts exact, while full_log_ keeps
    // everything for a failure report.
    if (capturing_) {
      std::string more = testing::internal::GetCapturedStdout();
      log_ += more;
      full_log_ += more;
    }
    testing::internal::CaptureStdout();
    capturing_ = true;
    return log_;
  }

  // Hands one end to the SDK and keeps the other in fd_. A second call overwrites fd_, so a test
  // with two plays has to save the first descriptor itself.
  int socket_pair(int* sdk_end) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // received() reads until the socket has nothing left, which would block the test for good on a
    // blocking socket.
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    fd_ = sv[1];
    *sdk_end = sv[0];
    return sv[1];
  }

  // A player whose GET of `path` goes through the real hand-off: the
  // controller picks its phase itself.
  lm_play_stream_ctx* request(const std::string& path) {
    int sdk_end = -1;
    socket_pair(&sdk_end);
    std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(send(fd_, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    // Cleared first so that a controller of an earlier play cannot be taken for this one.
    g_last = nullptr;
    // The request is already waiting in the socket. The loop is not run before g_last is read, so
    // the session must read the GET and create its controller within this call; otherwise the
    // result is null.
    player_session_start(sdk_end);
    return g_last;
  }

  // A streaming player session with a controller made for `url` but in no
  // phase yet, so the test can set its fields first.
  lm_play_stream_ctx* controller(const std::string& url) {
    // Sets up by hand the connection and session that a parsed request would have produced. No
    // phase is entered, so nothing connects anywhere until the test asks for it or delivers chunks
    // itself.
    int sdk_end = -1;
    socket_pair(&sdk_end);
    auto* c = new lm_connection(global_loop());
    c->socket = sdk_end;
    c->set_blocking(0);
    io_init(&c->read_watcher, sdk_end, c, http_read_handler, EVENT_READ);
    io_init(&c->write_watcher, sdk_end, c, http_write_handler, EVENT_WRITE);
    timer_init(&c->receive_timer, c, http_recv_timeout_handler);
    timer_init(&c->send_timer, c, http_send_timeout_handler);
    auto* s = new lm_http_session(c);
    s->state = HTTP_STATE_STREAMING;
    io_start(global_loop(), &c->read_watcher);  // notices the player leaving
    // Created through the installed hook rather than with new, so it is a counted_ctx. That also
    // makes the downcast at the end valid.
    lm_play_controller* ctl = play_controller_create(s, url);
    s->context = ctl;
    return static_cast<lm_play_stream_ctx*>(ctl);
  }

  // What the player has received so far; closed_ once the SDK closed it.
  const std::string& received() {
    // Drains the socket into got_, which grows over the whole test; cases that reuse the fixture
    // clear it and closed_. The returned reference is to got_ itself, so text held by a caller
    // changes with the next call.
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got_.append(buf, static_cast<size_t>(n));
        continue;
      }
      // An orderly end (0) and any error other than "nothing to read now" both count as closed.
      // errno is looked at only when recv failed, since it means nothing after a 0.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      return got_;
    }
  }

  // Waits for at least this many bytes. Surplus output does not fail here, so callers compare the
  // exact text afterwards.
  bool receives(size_t bytes, int ms = 3000) {
    return run_until([&] { return received().size() >= bytes; }, ms);
  }
  bool player_closed(int ms = 3000) {
    return run_until([&] {
      // closed_ changes only when the socket is read, so the wait has to read as well as look.
      received();
      return closed_;
    }, ms);
  }

  // The tags after the response header and the FLV file header; false
  // when those are not exactly the controller's.
  bool tags_after_headers(std::vector<tag_view>* tags) {
    const std::string& s = received();
    std::string head = std::string(kHttpHead) + kFlvHeader;
    // The comparison also fails when fewer bytes than the two headers have arrived, so call this
    // only after waiting for enough output.
    if (s.compare(0, head.size(), head) != 0) return false;
    *tags = cut_tags(s, head.size());
    return true;
  }

  // The test's end of the socket pair. It is set back to -1 after each close so that TearDown does
  // not close the same descriptor twice.
  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
  std::string log_;
  std::string full_log_;
  bool capturing_ = false;
};

// --- deliver_chunk: order, start point, late copies ---

TEST_F(PlayStream, ChunksAreEmittedInIdOrderFromTheKeyFrameAndLateCopiesCounted) {
  // No edge is involved: the fields set below stand for what the change-of-source and key-position
  // packages would have told the controller.
  lm_play_stream_ctx* ctl = controller("http://edge.cdn.example/live/abc.flv");
  ASSERT_NE(ctl, nullptr);
  ctl->ppc = kPpc;
  ctl->psize = kPsize;
  ctl->key_chunk_id = 10;
  ctl->key_offset = 20;
  // The needed chunk lies before the key chunk on purpose, so 8 and 9 have to be passed over
  // before output can start.
  ctl->need_chunk_id = 8;

  // The tags are 47, 37, 67, 37, 77 and 37 bytes, 302 together; the 20 bytes of filler in front
  // make the 322 checked below.
  const std::string tags = video(0, 30, true) + audio(0) + video(40, 50) + audio(23) + video(80, 60) + audio(46);
  // Before the key frame: bytes that do not parse as tags.
  const std::string stream = std::string(20, 'x') + tags;
  ASSERT_EQ(stream.size(), 322u);
  Chunk c8 = data_chunk(8, std::string(50, 'x'));
  Chunk c9 = data_chunk(9, std::string(125, 'x'));
  // Chunk 10 holds the 20 filler bytes and 80 bytes of tags: the 47-byte key frame and 33 of the
  // 37 bytes of the first audio tag. That tag is therefore split between 10 and 11, and its start
  // must be kept until 11 arrives.
  Chunk c10 = data_chunk(10, stream.substr(0, 100));
  Chunk c11 = data_chunk(11, stream.substr(100, 100));
  Chunk c12 = data_chunk(12, stream.substr(200), 1);

  // Chunks before the start point are consumed without output.
  EXPECT_EQ(play_stream_deliver_chunk(&c8, ctl), 0);
  EXPECT_EQ(play_stream_deliver_chunk(&c9, ctl), 0);
  // Runs the loop for a while so that output sent by mistake would have time to show before its
  // absence is checked.
  pump(20);
  EXPECT_EQ(received(), "");
  EXPECT_EQ(ctl->need_chunk_id, 10u);
  EXPECT_FALSE(ctl->flag(PLAY_STARTED));

  // 10 starts at the key offset; its whole tags go out at once.
  EXPECT_EQ(play_stream_deliver_chunk(&c10, ctl), 0);
  EXPECT_TRUE(ctl->flag(PLAY_STARTED));
  size_t first_end = 0;
  cut_tags(tags.substr(0, 80), 0, &first_end);  // the tags whole within 10
  ASSERT_EQ(first_end, 47u);  // the key frame only
  ASSERT_TRUE(receives(first_end));
  EXPECT_EQ(received(), tags.substr(0, first_end));

  // 12 waits for 11; then both follow, in order.
  EXPECT_EQ(play_stream_deliver_chunk(&c12, ctl), 0);
  pump(20);
  EXPECT_EQ(received(), tags.substr(0, first_end));
  EXPECT_EQ(ctl->pending_chunks.size(), 1u);
  // Completes the audio tag begun in 10 and closes the gap in front of 12, so this one delivery
  // emits two chunks and moves the needed id from 11 to 13.
  EXPECT_EQ(play_stream_deliver_chunk(&c11, ctl), 0);
  ASSERT_TRUE(receives(tags.size()));
  EXPECT_EQ(received(), tags);
  EXPECT_EQ(ctl->need_chunk_id, 13u);
  EXPECT_TRUE(ctl->pending_chunks.empty());

  // A second copy of 11, and 9 again: late.
  EXPECT_EQ(play_stream_deliver_chunk(&c11, ctl), 0);
  EXPECT_EQ(play_stream_deliver_chunk(&c9, ctl), 0);
  pump(20);
  EXPECT_EQ(received(), tags);

  const traffic_period& p = ctl->record.traffic.period;
  // Seven deliveries: five chunks used once and two late copies. Only the five used ones appear in
  // the two counts by source, four plus one.
  EXPECT_EQ(p.offered_chunks, 7u);
  EXPECT_EQ(p.late_chunks, 2u);
  EXPECT_EQ(p.cdn_chunks, 4u);
  EXPECT_EQ(p.p2p_chunks, 1u);
  // Fill is what a chunk carries beyond its stream bytes, the 4 extra bytes included: 5 x 132 -
  // 497 = 163. The late copies add nothing, and stream bytes dropped before the key frame are not
  // fill.
  EXPECT_EQ(p.fill_bytes, 5 * (kArea + 4) - (50 + 125 + 100 + 100 + 122));
  EXPECT_EQ(p.video_tags, 3u);
}

TEST_F(PlayStream, AChunkThatCannotBeEmittedFailsTheDelivery) {
  struct Case {
    const char* what;
    // A function rather than a ready chunk, because a chunk owns its buffer; each case builds its
    // own when it runs.
    std::function<Chunk()> make;
    const char* logged;
  } cases[] = {
      {"a tag of type 7", [] { return data_chunk(1, flv_tag(7, 0, "x")); }, "unknown tag type 7"},
      {"a stream-byte count past the data",
       [] {
         // A valid empty chunk is built first, and then its last byte is set to 128, which turns
         // the stream-byte count into one that the delivery refuses.
         Chunk c = data_chunk(1, "");
         c.data[c.length - 1] = static_cast<uint8_t>(kArea);
         return c;
       },
       "no valid stream-byte count"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    lm_play_stream_ctx* ctl = controller("http://edge.cdn.example/live/abc.flv");
    ctl->ppc = kPpc;
    ctl->psize = kPsize;
    ctl->key_chunk_id = 1;
    ctl->need_chunk_id = 1;
    Chunk c = k.make();
    EXPECT_EQ(play_stream_deliver_chunk(&c, ctl), -1);
    EXPECT_EQ(g_alive, 1);  // the play lives: its source is what failed
    EXPECT_NE(log_text().find(k.logged), std::string::npos);
    close(fd_);
    fd_ = -1;
    // Each case waits for its play to end, so that the count of 1 checked above is exact for the
    // next one too.
    ASSERT_TRUE(run_until([] { return g_alive == 0; }, 2000));
  }
}

TEST_F(PlayStream, ChunksWaitingForAStartPointThatNeverComesAreBounded) {
  lm_play_stream_ctx* ctl = controller("http://edge.cdn.example/live/abc.flv");
  ctl->ppc = kPpc;
  ctl->psize = kPsize;
  // need 0: no key frame announced yet, so every chunk waits for chunk 0.
  for (uint32_t id = 1; id <= kMaxPendingChunks + 10; ++id) {
    Chunk c = data_chunk(id, "");  // fill only
    ASSERT_EQ(play_stream_deliver_chunk(&c, ctl), 0);
  }
  // Chunks beyond the limit are dropped and counted as late, yet their delivery still returns 0: a
  // full table does not make the source fail.
  EXPECT_EQ(ctl->pending_chunks.size(), kMaxPendingChunks);
  EXPECT_EQ(ctl->record.traffic.period.late_chunks, 10u);
  EXPECT_EQ(count_of(log_text(), "pending chunks full"), 10u);
  // Once a start point is known the waiting chunks before it go as late,
  // and the next chunk offered finds room again.
  ctl->need_chunk_id = ctl->key_chunk_id = 500;
  // The numbers depend on the table holding ids 1 to 512. Ids 1 to 499 lie before the start point
  // and add 499 to the 10 late ones; 500 to 512 are emitted, 513 follows on directly, and the next
  // needed id is 514.
  Chunk c = data_chunk(513, "");
  EXPECT_EQ(play_stream_deliver_chunk(&c, ctl), 0);
  EXPECT_EQ(ctl->need_chunk_id, 514u);
  EXPECT_EQ(ctl->record.traffic.period.late_chunks, 10u + 499);
  EXPECT_TRUE(ctl->pending_chunks.empty());
}

TEST_F(PlayStream, AFailedWriteToThePlayerEndsThePlay) {
  lm_play_stream_ctx* ctl = controller("http://edge.cdn.example/live/abc.flv");
  ctl->ppc = kPpc;
  ctl->psize = kPsize;
  ctl->key_chunk_id = 1;
  ctl->need_chunk_id = 1;
  // With reading shut down at this end, a send from the SDK's end of the pair fails, as it would
  // for a player that is gone.
  shutdown(fd_, SHUT_RD);  // the player's end takes nothing more
  Chunk c = data_chunk(1, video(0, 30, true) + audio(0));
  // Unlike a chunk that cannot be parsed, a failed write to the player destroys the controller
  // inside this call. ctl must not be used after it, and a caller that sees -1 cannot assume that
  // the play still exists.
  EXPECT_EQ(play_stream_deliver_chunk(&c, ctl), -1);
  EXPECT_EQ(g_alive, 0);
  EXPECT_NE(log_text().find("play stream stop."), std::string::npos);
}

// A chunk's tags leave in one send once the chunk is worked through: the
// player holds them all before the loop runs again. When the socket takes
// only part, the rest follows in order as the player reads.
TEST_F(PlayStream, AChunksTagsAreSentTogetherAndTheRestFollowsInOrder) {
  constexpr int kBigPpc = 64;
  constexpr int kBigPsize = 1024;
  constexpr uint32_t kBigArea = kBigPpc * kBigPsize;
  auto big_chunk = [](uint32_t id, const std::string& stream) {
    Chunk c;
    c.type = CHUNK_STREAM_DATA;
    c.chunk_id = id;
    c.length = kBigArea + 4;
    c.data.reset(new uint8_t[c.length]());
    EXPECT_EQ(chunk_write_stream_layout(c.data.get(), c.length, id, reinterpret_cast<const uint8_t*>(stream.data()),
                                        static_cast<uint32_t>(stream.size())),
              0);
    return c;
  };
  struct Case {
    const char* what;
    // A small send buffer forces a partial send. The first chunk's tags are 20 x 1217 + 20 x 317 =
    // 30680 bytes, far more than 4096, so a remainder has to wait in the connection's output
    // queue.
    int sndbuf;  // 0: as it is
  } cases[] = {{"the socket takes it all", 0}, {"the socket takes a part", 4096}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    got_.clear();
    closed_ = false;
    lm_play_stream_ctx* ctl = controller("http://edge.cdn.example/live/abc.flv");
    ASSERT_NE(ctl, nullptr);
    lm_connection* c = ctl->player_session->connection;
    if (k.sndbuf) {
      ASSERT_EQ(setsockopt(c->socket, SOL_SOCKET, SO_SNDBUF, &k.sndbuf, sizeof k.sndbuf), 0);
    }
    ctl->ppc = kBigPpc;
    ctl->psize = kBigPsize;
    ctl->key_chunk_id = 1;
    ctl->need_chunk_id = 1;
    std::string tags1, tags2;
    for (uint32_t i = 0; i < 40; ++i) tags1 += i % 2 ? audio(i * 20, 300) : video(i * 20, 1200, i == 0);
    for (uint32_t i = 40; i < 60; ++i) tags2 += i % 2 ? audio(i * 20, 300) : video(i * 20, 1200);
    ASSERT_LT(tags1.size(), kBigArea);
    Chunk c1 = big_chunk(1, tags1);
    Chunk c2 = big_chunk(2, tags2);
    ASSERT_EQ(play_stream_deliver_chunk(&c1, ctl), 0);
    // Read before received() empties the socket. Since the loop does not run in between, the
    // queued bytes and those already in the socket must add up to exactly the chunk's tags.
    uint32_t queued = c->output.size;
    // This is a reference to got_, so it is compared here, before later reads append to it.
    const std::string& now = received();  // the loop has not run
    if (k.sndbuf == 0) {
      EXPECT_EQ(queued, 0u);
      EXPECT_EQ(now, tags1);
    } else {
      EXPECT_GT(queued, 0u);
      EXPECT_GT(now.size(), 0u);
      EXPECT_EQ(now.size() + queued, tags1.size());
      EXPECT_EQ(now, tags1.substr(0, now.size()));
    }
    // With a remainder still queued, the second chunk's tags have to line up behind it. Sending
    // them directly would put them into the middle of an unfinished tag.
    ASSERT_EQ(play_stream_deliver_chunk(&c2, ctl), 0);
    ASSERT_TRUE(receives(tags1.size() + tags2.size()));
    EXPECT_EQ(received(), tags1 + tags2);
    EXPECT_EQ(c->output.size, 0u);
    // Ends the play from the SDK's side instead of through a leaving player. ctl and c belong to
    // this session and are not used after this.
    http_session_destroy(ctl->player_session);
    close(fd_);
    fd_ = -1;
  }
}

// --- the periodic timers, fired by hand ---

void fire(lm_timer* t) { t->callback(global_loop(), t, EVENT_TIMEOUT); }

// Builds a peer with fixed address and statistics. The byte count and use time reappear in the log
// line that the test on the peer list expects.
std::unique_ptr<PeerRecord> peer(const std::string& id, int type, int state, int usecount = 1) {
  auto r = std::make_unique<PeerRecord>();
  r->peer_id = id;
  r->hostname = "host-" + id;
  r->peer_ip = "127.0.0.9";
  r->peer_port = 12348;
  r->type = type;
  r->state = state;
  r->usecount = usecount;
  r->recvbytes = 4096;
  r->usetime = 3000;
  return r;
}

TEST_F(PlayStream, CheckPeerListAsksTheTrackerOnlyWhenUsablePeersFallShort) {
  // One usable peer of each type; the one out forever does not count.
  struct Case {
    // The list below has two usable peers, one bkj and one skj. Reaching a minimum exactly is
    // enough; falling short of one of the three asks the tracker. With 2, 2, 0 the total suffices,
    // but one bkj is fewer than two.
    int total_min, bkj_min, skj_min;
    bool asks;
  } cases[] = {
      {2, 1, 1, false},
      {3, 1, 1, true},
      {2, 2, 0, true},
      {2, 0, 2, true},
      {0, 0, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.total_min << " " << k.bkj_min << " " << k.skj_min);
    // A new server for each case, so the first request it records belongs to this case and an
    // empty list proves that none was sent.
    lumora_test::test_http_server tracker;
    tracker.push(lumora_test::respond({"HTTP/1.0 200 OK\r\n\r\n{\"ResultCode\":1}"}));
    config().tracker_url = tracker.url("/fsdk/getseeds");
    config().rtmfp_peer_count_min = k.total_min;
    config().rtmfp_bkj_peer_count_min = k.bkj_min;
    config().rtmfp_skj_peer_count_min = k.skj_min;
    lm_play_stream_ctx* ctl = controller("http://edge.cdn.example/live/abc.flv");
    // This peer is usable though not in use at the moment. It counts towards the minimums, but not
    // in the logged number of bkj peers in use, which is 0.
    ctl->peer_list.peers.push_back(peer("b1", PEER_TYPE_BKJ, PEER_STATE_UNUSE));
    ctl->peer_list.peers.push_back(peer("s1", PEER_TYPE_SKJ, PEER_STATE_USING));
    ctl->peer_list.peers.push_back(peer("s2", PEER_TYPE_SKJ, PEER_STATE_OUT_FOREVER));
    // log_text() returns everything since the last clear, so without this the exact counts below
    // would include earlier cases.
    log_.clear();
    fire(&ctl->peer_list_timer);
    EXPECT_TRUE(timer_pending(&ctl->peer_list_timer));  // re-armed
    if (k.asks) {
      ASSERT_TRUE(run_until([&] { return !tracker.requests().empty(); }, 3000));
      const std::string req = tracker.requests()[0];
      // rfind with position 0 tests for a prefix: the request has to begin with this text.
      EXPECT_EQ(req.rfind("POST /fsdk/getseeds?type=mobile&version=5.0.2 HTTP/1.1\r\n", 0), 0u) << req;
      EXPECT_NE(req.find("{\"url\":\"http://edge.cdn.example/live/abc.flv\",\"peer_status\":[{\"peerIp\""),
                std::string::npos);
    } else {
      // Leaves time for an unwanted request to arrive before its absence is checked.
      pump(100);
      EXPECT_TRUE(tracker.requests().empty());
    }
    std::string log = log_text();
    EXPECT_EQ(count_of(log, "get new peers."), k.asks ? 1u : 0u);
    EXPECT_EQ(count_of(log, "check peer list timer."), 1u);
    EXPECT_EQ(count_of(log, "peerid[s1], hostname[host-s1], state[using], usecount[1], recvbytes[4096], usetime[3000]."),
              1u);
    EXPECT_EQ(count_of(log, "state[out forever]"), 1u);
    EXPECT_EQ(count_of(log, "using bkj count 0, using skj count 1."), 1u);
    close(fd_);
    fd_ = -1;
    ASSERT_TRUE(run_until([] { return g_alive == 0; }, 2000));
    pump(50);
  }
}

TEST_F(PlayStream, EachPeriodCloseAddsThePlaysCdnBytesToTheProcessCounter) {
  lumora_test::test_http_server collector;
  collector.push(lumora_test::respond({"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"}));
  config().upload_cycle_url = collector.url("/o_lumora_mobilesdk_cycle");
  // Two plays at once: one stream counted under reason 0, the other 9.
  lm_play_stream_ctx* a = controller("http://edge.cdn.example/live/a.flv");
  // The next controller() call replaces fd_, so the first player's descriptor is saved here and
  // closed by hand at the end. The second is left for TearDown.
  int a_fd = fd_;
  lm_play_stream_ctx* b = controller("http://other.example/live/b.flv");
  // Set before any traffic is added, because bytes are counted under the reason that holds when
  // they arrive.
  b->cdn_reason = 9;
  // No phase is entered in this test, so the URL that the report quotes is filled in by hand.
  a->record.stream_url = a->stream_url;
  b->record.stream_url = b->stream_url;
  a->add_traffic(1000, false, false);
  b->add_traffic(2345, false, false);
  a->add_traffic(77, true, false);  // peer bytes never reach the CDN counter
  // The counters belong to the whole process and may hold traffic of other tests, so only
  // differences are checked. They are read after add_traffic, which shows that bytes reach them
  // when a period closes and not before.
  uint64_t cdn0 = traffic_cdn_bytes.load();
  uint64_t p2p0 = traffic_p2p_bytes.load();

  fire(&a->flux_timer);
  EXPECT_EQ(traffic_cdn_bytes.load() - cdn0, 1000u);
  EXPECT_EQ(a->record.traffic.period.cdn_bytes, 0u);  // the period starts again
  EXPECT_EQ(a->record.traffic.total.cdn_bytes, 1000u);
  // Closing one play's period leaves the open period of the other untouched.
  EXPECT_EQ(b->record.traffic.period.cdn_reason_bytes[9], 2345u);
  fire(&b->flux_timer);
  EXPECT_EQ(traffic_cdn_bytes.load() - cdn0, 3345u);
  EXPECT_EQ(traffic_p2p_bytes.load(), p2p0 + 77);
  EXPECT_TRUE(timer_pending(&a->flux_timer));
  EXPECT_TRUE(timer_pending(&b->flux_timer));
  // A period with nothing new adds nothing.
  fire(&a->flux_timer);
  EXPECT_EQ(traffic_cdn_bytes.load() - cdn0, 3345u);

  // Three timer events give three reports: the empty second period of the first play is reported
  // too, although it adds nothing to the counter.
  ASSERT_TRUE(run_until([&] { return collector.requests().size() == 3; }, 3000));
  std::vector<std::string> posts = collector.requests();
  auto find = [&](const std::string& what) {
    return std::count_if(posts.begin(), posts.end(), [&](const std::string& p) {
      return p.rfind("POST /o_lumora_mobilesdk_cycle HTTP/1.1\r\n", 0) == 0 && p.find(what) != std::string::npos;
    });
  };
  EXPECT_EQ(find("\"u\":\"http://edge.cdn.example/live/a.flv\","), 2);
  // Matches only one of the first play's two reports, since the second covers a period without
  // bytes. The total and the part for reason 0 are equal because all its bytes had that reason.
  EXPECT_EQ(find("\"dc\":1000,\"dc0\":1000,"), 1);
  // The second play's bytes appear in its total but not under reason 0; they show up under dc9
  // below.
  EXPECT_EQ(find("\"dc\":2345,\"dc0\":0,"), 1);
  EXPECT_EQ(find("\"dc9\":2345,"), 1);
  close(a_fd);
  // Waits for 1, not 0: the second play is still running.
  ASSERT_TRUE(run_until([] { return g_alive == 1; }, 2000));
}

// --- the single phase against a scripted edge ---

class PlayStreamEdge : public PlayStream {
 protected:
  void SetUp() override {
    // The base class goes first because it creates the loop and resets the settings.
    PlayStream::SetUp();
    ASSERT_TRUE(edge_.listen());
  }
  void TearDown() override {
    // The play is ended while the edge's connection is still open, so the edge going away cannot
    // be taken for a failure that starts a fallback.
    PlayStream::TearDown();
    edge_.drop_client();
    pump(20);
  }

  // The first path segment is the real domain; the host is the edge's loopback address. No port is
  // given, and orvo uses its own.
  std::string url() const { return "http://" + edge_.host + "/cdn.example/live/abc.flv"; }

  // The session's request, read by the edge.
  bool edge_request(orvo_request* req) { return edge_.accept_client() && edge_.read_request(req); }

  scripted_edge edge_;
};

TEST_F(PlayStreamEdge, TheFirstChunkAfterANewOrvoStartKeepsOrRestartsThePosition) {
  // The play had reached chunk 5 (started, key frame 3) when orvo was
  // started again; the edge announces a key frame in chunk 20 at offset 7.
  const std::string tags = video(0, 20, true) + audio(0, 10) + video(40, 20);
  struct Case {
    std::vector<std::pair<uint32_t, std::string>> chunks;
    const char* logged;
    uint64_t late;
  } cases[] = {
      // The edge no longer holds 5: playing restarts at the key frame.
      {{{20, std::string(7, 'x') + tags}}, "orvo chunk can not continue.", 0},
      // It does: the play goes on at 5, from its first byte.
      {{{5, tags}}, "orvo chunk can continue, first chunkid 5, need chunkid 5, diff 0.", 0},
      // It starts one early: 4 is late, 5 goes on.
      {{{4, std::string(30, 'x')}, {5, tags}}, "orvo chunk can continue, first chunkid 4, need chunkid 5, diff 1.", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.logged);
    got_.clear();
    closed_ = false;
    lm_play_stream_ctx* ctl = controller(url());
    // This state has to be in place before the phase is entered: the needed id goes out in the
    // orvo request, and the started flag is what makes the first chunk a question of continuing.
    ctl->need_chunk_id = 5;
    ctl->key_chunk_id = 3;
    ctl->set_flag(PLAY_STARTED);
    ctl->enter_single_phase();
    orvo_request req;
    ASSERT_TRUE(edge_request(&req));
    EXPECT_NE(req.parameter_text.find("need_chunk_id=5"), std::string::npos) << req.parameter_text;
    // The key position comes before the data in all three cases. Only the first case may use it;
    // in the others the play goes on at 5 and must not skip ahead to 20.
    std::string packages = response(200) + source_package() + key_package(20, 7);
    for (const auto& [id, stream] : k.chunks) packages += data_package(id, stream);
    ASSERT_TRUE(edge_.send(packages));
    // The output is the same in every case. The first drops the 7 bytes before the key frame, the
    // second drops nothing, and the third discards all of chunk 4.
    std::string expected = std::string(kHttpHead) + kFlvHeader + tags;
    ASSERT_TRUE(receives(expected.size()));
    EXPECT_EQ(received(), expected);
    EXPECT_EQ(count_of(log_text(), k.logged), 1u);
    EXPECT_TRUE(ctl->flag(PLAY_STARTED));
    // One past the last chunk sent: 21 after the restart, 6 when the play went on.
    EXPECT_EQ(ctl->need_chunk_id, k.chunks.back().first + 1);
    EXPECT_EQ(ctl->record.traffic.period.late_chunks, k.late);
    close(fd_);
    fd_ = -1;
    ASSERT_TRUE(run_until([] { return g_alive == 0; }, 2000));
    // Lets the next case accept a new connection instead of reading from this one.
    edge_.drop_client();
    log_.clear();
  }
}

TEST_F(PlayStreamEdge, HeaderTagsAreStampedWithTheTimelineAndMetadataLosesItsFileHeader) {
  lm_play_stream_ctx* ctl = request("/" + edge_.host + "/cdn.example/live/abc.flv");
  ASSERT_NE(ctl, nullptr);
  EXPECT_EQ(ctl->phase, PHASE_SINGLE);
  orvo_request req;
  ASSERT_TRUE(edge_request(&req));
  // The header tags carry timestamps that fit nowhere in the stream, so a tag passed on unchanged
  // would be noticed.
  const std::string script = flv_tag(18, 5555, "onMetaData....");
  const std::string vsh = flv_tag(9, 7777, std::string("\x17\x00", 2) + "avcC");
  const std::string ash = flv_tag(8, 8888, std::string("\xaf\x00", 2) + "asc");
  // Five tags of 27, 22, 27, 22 and 27 bytes, 125 in all, just under the 128 that a chunk holds.
  const std::string media = video(0, 10, true) + audio(0, 5) + video(40, 10) + audio(63, 5) + video(80, 10);
  ASSERT_TRUE(edge_.send(edge_opening(script, vsh, ash) + key_package(1, 0) + data_package(1, media) +
                         chunk_package(CHUNK_METADATA, 0, kFlvHeader + script) +
                         chunk_package(CHUNK_VIDEO_HEADER, 0, vsh) + chunk_package(CHUNK_AUDIO_HEADER, 0, ash)));
  // Both metadata packages begin with a 13-byte file header, but the player gets only one, so 13
  // is added once while the three header tags are counted twice.
  ASSERT_TRUE(receives(strlen(kHttpHead) + 13 + 2 * (script.size() + vsh.size() + ash.size()) + media.size()));
  std::vector<tag_view> tags;
  ASSERT_TRUE(tags_after_headers(&tags));
  ASSERT_EQ(tags.size(), 11u);
  // Before any media: all at 0. After it: metadata at the smaller track
  // time (audio 63), the video header at video's 80, audio's at 63.
  const uint32_t want[] = {0, 0, 0, 0, 0, 40, 63, 80, 63, 80, 63};
  // The order is three headers, five media tags and three headers again. The later three take the
  // time of their track, so the stream does not jump back to 0 for them.
  for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(tags[i].ts, want[i]) << i;
  // Drops the 11 header bytes, where the timestamp was rewritten, and keeps the body with its
  // trailing size, which must not change.
  auto body = [](const tag_view& t) { return t.bytes.substr(11); };
  EXPECT_EQ(body(tags[0]), script.substr(11));
  EXPECT_EQ(body(tags[8]), script.substr(11));
  EXPECT_EQ(body(tags[9]), vsh.substr(11));
  EXPECT_EQ(tags[10].type, 8);
  std::string log = log_text();
  // The logged length is that of the data received, with the 13 bytes of file header that are then
  // removed. 63 is the smaller of audio's 63 and video's 80.
  EXPECT_NE(log.find("recv metadata, len " + std::to_string(13 + script.size()) + ", timestamp 63."), std::string::npos);
  EXPECT_NE(log.find("recv video sequence header, len " + std::to_string(vsh.size()) + ", timestamp 80."),
            std::string::npos);
  EXPECT_NE(log.find("orvo recv response message ok."), std::string::npos);
  EXPECT_NE(log.find("recv change src, uid [u1]."), std::string::npos);
  EXPECT_EQ(ctl->uid, "u1");
  EXPECT_EQ(ctl->ppc, kPpc);
  EXPECT_EQ(ctl->orvo->psize, kPsize);
  EXPECT_EQ(ctl->record.orvo_server_ip, edge_.host);
  EXPECT_TRUE(ctl->record.play_start_reported);
  // Traffic counts everything the edge sent, including package headers and the response, not just
  // the bytes that reached the player.
  EXPECT_EQ(ctl->record.traffic.period.cdn_bytes, edge_.sent);
  EXPECT_EQ(ctl->record.traffic.period.cdn_reason_bytes[0], edge_.sent);
}

TEST_F(PlayStreamEdge, AnotherUidAnnouncedResetsThePlayPosition) {
  lm_play_stream_ctx* ctl = request("/" + edge_.host + "/cdn.example/live/abc.flv");
  ASSERT_NE(ctl, nullptr);
  orvo_request req;
  ASSERT_TRUE(edge_request(&req));
  // The same uid is announced twice. The repetition must not disturb the position, and only a
  // different uid may.
  ASSERT_TRUE(edge_.send(response(200) + source_package("u1") + key_package(1, 0) +
                         data_package(1, video(0, 30, true)) + source_package("u1")));
  // The play must have moved on before the uid changes, or the zeros checked below would prove
  // nothing.
  ASSERT_TRUE(run_until([&] { return ctl->need_chunk_id == 2; }, 2000));
  EXPECT_TRUE(ctl->flag(PLAY_STARTED));
  ASSERT_TRUE(edge_.send(source_package("u2")));
  ASSERT_TRUE(run_until([&] { return ctl->uid == "u2"; }, 2000));
  // With another source the old ids mean nothing, so the play waits for a new key position as if
  // it had not begun.
  EXPECT_EQ(ctl->need_chunk_id, 0u);
  EXPECT_EQ(ctl->key_chunk_id, 0u);
  EXPECT_FALSE(ctl->flag(PLAY_STARTED));
  // Exactly one: neither the first announcement, which has nothing before it, nor the repeated u1
  // counts as a change.
  EXPECT_EQ(count_of(log_text(), "orvo uid [u2] is different than before uid [u1]."), 1u);
}

TEST_F(PlayStreamEdge, MultiPhaseTimerChecksTheModeAfterThePlayStarted) {
  config().single_to_multile_time = 1;
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    config().mutile_mode_enable = mode;
    got_.clear();
    lm_play_stream_ctx* ctl = request("/" + edge_.host + "/cdn.example/live/abc.flv");
    ASSERT_NE(ctl, nullptr);
    orvo_request req;
    ASSERT_TRUE(edge_request(&req));
    // Chunk 1 starts the play; chunk 2 is the first after the start point.
    ASSERT_TRUE(edge_.send(response(200) + source_package() + key_package(1, 0) + data_package(1, video(0, 30, true))));
    // The two chunks are sent apart so that the state between them can be seen: starting the play
    // alone does not arm the timer.
    ASSERT_TRUE(run_until([&] { return ctl->need_chunk_id == 2; }, 2000));
    EXPECT_FALSE(ctl->flag(PLAY_MULTI_TIMER_ARMED));
    ASSERT_TRUE(edge_.send(data_package(2, video(40))));
    ASSERT_TRUE(run_until([&] { return ctl->flag(PLAY_MULTI_TIMER_ARMED); }, 2000));
    EXPECT_EQ(ctl->cdn_reason, 0);
    // With the mode off, each tick only records reason 8 for the CDN traffic and the timer runs
    // on, so a later change of the setting could still be noticed.
    if (mode == 0) {
      // Every second, from now on.
      ASSERT_TRUE(run_until([&] { return ctl->cdn_reason == 8; }, 2500));
      EXPECT_TRUE(timer_pending(&ctl->multi_timer));
    } else {
      // With the mode on, the change is tried once and fails. The timer stops, the reason stays 0
      // and the play remains in the single phase.
      ASSERT_TRUE(run_until([&] { return count_of(log_text(), "change to multile phase failed.") == 1; }, 2500));
      EXPECT_FALSE(timer_pending(&ctl->multi_timer));
      EXPECT_EQ(ctl->cdn_reason, 0);
    }
    EXPECT_EQ(ctl->phase, PHASE_SINGLE);
    close(fd_);
    fd_ = -1;
    ASSERT_TRUE(run_until([] { return g_alive == 0; }, 2000));
    edge_.drop_client();
  }
}

TEST_F(PlayStreamEdge, ThePlayerLeavingStopsTheOrvoSession) {
  lm_play_stream_ctx* ctl = request("/" + edge_.host + "/cdn.example/live/abc.flv");
  ASSERT_NE(ctl, nullptr);
  orvo_request req;
  ASSERT_TRUE(edge_request(&req));
  ASSERT_TRUE(edge_.send(response(200) + source_package() + key_package(1, 0) + data_package(1, video(0, 30, true))));
  // Waits until the play is really under way, so that what follows is a player leaving in the
  // middle of a stream.
  ASSERT_TRUE(receives(strlen(kHttpHead) + 13 + video(0, 30, true).size()));
  close(fd_);
  fd_ = -1;
  // The controller is gone here while its orvo session still exists, so that session must not use
  // the controller when its next event comes.
  ASSERT_TRUE(run_until([] { return g_alive == 0; }, 2000));
  EXPECT_NE(log_text().find("play stream stop."), std::string::npos);
  // The session notices the cancel bit at its next event and closes.
  ASSERT_TRUE(edge_.send(data_package(2, video(40))));
  EXPECT_TRUE(edge_.wait_closed_by_session());
  // A session ended because the player left is not a failed source. Treating it as one would start
  // a fallback for a play that no longer exists.
  EXPECT_EQ(count_of(log_text(), "enter flv phase."), 0u);
}

// --- orvo failures fall back to the origin ---

class PlayStreamFallback : public PlayStreamEdge {
 protected:
  // The origin on the edge's address: HTTP on its own port, orvo on 3105.
  void start_origin(lumora_test::reply r) {
    // The fallback keeps the host of the URL, so the origin has to listen on the same loopback
    // address as the edge.
    origin_ = std::make_unique<lumora_test::test_http_server>(edge_.host.c_str());
    origin_->push(std::move(r));
  }
  std::string path() const {
    // The port in the URL is the origin's. The orvo connection still goes to the edge on its fixed
    // port, which lets one URL reach both servers.
    return "/" + edge_.host + ":" + std::to_string(origin_->port()) + "/cdn.example/live/abc.flv";
  }

  // The origin's body: its own file header, headers and a timeline that
  // starts again at 0.
  static std::string origin_body() {
    // Seven tags follow the file header: three headers and four media tags. The fallback test adds
    // this number to the tags that orvo delivered.
    return kFlvHeader + flv_tag(18, 0, "onMetaData") + flv_tag(9, 0, std::string("\x17\x00", 2)) +
           flv_tag(8, 0, std::string("\xaf\x00", 2)) + video(0, 30, true) + audio(0) + video(40) + audio(23);
  }

  std::unique_ptr<lumora_test::test_http_server> origin_;
};

TEST_F(PlayStreamFallback, EveryOrvoFailureContinuesTheOneResponseFromTheOrigin) {
  // Keeps the stall case short, since it can end only by this time-out.
  config().orvo_recv_timeout = 1;
  // Five tags in 125 bytes, which fit one chunk. They end at video time 80 and audio time 23,
  // while the origin's timeline begins again at 0.
  const std::string orvo_media = video(0, 10, true) + audio(0, 5) + video(40, 10) + audio(23, 5) + video(80, 10);
  const std::string opened = response(200) + source_package() + key_package(1, 0) + data_package(1, orvo_media);
  struct Case {
    const char* what;
    // Empty for the case in which orvo fails before it connects; the loop then leaves the edge out
    // altogether.
    std::string packages;
    bool drop;  // the edge ends the connection after them
    const char* logged;
    size_t orvo_tags;
  } cases[] = {
      {"close package", opened + package(kOrvoClose, ""), false, "orvo receive close type package", 5},
      {"dropped connection", opened, true, "orvo socket recv failed.", 5},
      {"refusal", response(404), false, "Orvo receive RSP type message, resp_code: 404", 0},
      {"stall past the receive time-out", opened, false, "orvo recv timeout.", 5},
      {"change of source that does not parse", opened + chunk_package(CHUNK_CHANGE_SOURCE, 0, "{\"uid\":"), false,
       "orvo change src refused", 5},
      // Orvo cannot even start (no app segment): the same fallback.
      {"a start that fails at once", "", false, "orvo stream url can not be parsed", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    got_.clear();
    closed_ = false;
    log_.clear();
    start_origin(lumora_test::respond({"HTTP/1.0 200 OK\r\nContent-Type: video/x-flv\r\n\r\n", origin_body()}));
    std::string p = path();
    // The path has a single segment after the host, which is enough for HTTP but not for an orvo
    // stream URL.
    if (k.packages.empty()) p = "/" + edge_.host + ":" + std::to_string(origin_->port()) + "/cdn.example.flv";
    lm_play_stream_ctx* ctl = request(p);
    ASSERT_NE(ctl, nullptr);
    if (!k.packages.empty()) {
      orvo_request req;
      ASSERT_TRUE(edge_request(&req));
      ASSERT_TRUE(edge_.send(k.packages));
      if (k.drop) edge_.drop_client();
    }
    // The origin's body ends with its connection, and so does the play.
    EXPECT_TRUE(player_closed(5000));
    EXPECT_EQ(g_alive, 0);
    std::vector<tag_view> tags;
    ASSERT_TRUE(tags_after_headers(&tags));
    // Either 5 + 7 or 0 + 7 tags. The origin's header tags are passed on, but its file header is
    // not, because the player already has one.
    ASSERT_EQ(tags.size(), k.orvo_tags + 7);
    // Holds only if the origin's times are moved behind those already sent: unchanged, its first
    // video tag at 0 would follow one at 80.
    EXPECT_TRUE(timestamps_monotonic(tags));
    EXPECT_EQ(tags[k.orvo_tags].type, 18);  // the origin's first tag follows the orvo ones
    std::string log = log_text();
    EXPECT_EQ(count_of(log, k.logged), 1u) << log;
    EXPECT_EQ(count_of(log, "orvo pull stream failed."), 1u);
    EXPECT_EQ(count_of(log, "enter flv phase."), 1u);
    ASSERT_EQ(origin_->requests().size(), 1u);
    // Searching from position 1 finds the end of the host segment, so the origin is asked for the
    // path without it, such as /cdn.example/live/abc.flv.
    EXPECT_EQ(origin_->requests()[0].rfind("GET " + p.substr(p.find('/', 1)) + " HTTP/1.1\r\n", 0), 0u);
    close(fd_);
    fd_ = -1;
    edge_.drop_client();
    origin_.reset();
  }
}

// --- the flv phase ---

TEST_F(PlayStreamFallback, FlvBodyInPiecesLosesExactlyItsThirteenHeaderBytes) {
  const std::string body = origin_body();
  // The 13 header bytes are spread over two pieces: 5 in the first and 8 in the second. The skip
  // has to carry over from one to the next, and the second piece starts to produce output in its
  // middle.
  lumora_test::reply r = lumora_test::respond(
      {"HTTP/1.0 200 OK\r\n\r\n", body.substr(0, 5), body.substr(5, 20), body.substr(25)}, 30);
  // Keeps the origin from ending the connection after the body. That end would also end the play,
  // and ctl is still read below.
  r.wait_for_client = true;
  start_origin(r);
  config().domain_list = {"elsewhere.example"};  // not listed: flv, reason 9
  lm_play_stream_ctx* ctl = request(path());
  ASSERT_NE(ctl, nullptr);
  EXPECT_EQ(ctl->phase, PHASE_FLV);
  EXPECT_EQ(ctl->cdn_reason, 9);
  std::string expected = std::string(kHttpHead) + kFlvHeader + body.substr(13);
  ASSERT_TRUE(receives(expected.size()));
  EXPECT_EQ(received(), expected);
  EXPECT_EQ(ctl->skip_bytes, 0);
  const traffic_period& p = ctl->record.traffic.period;
  // The 13 skipped bytes were downloaded as well, so they count as traffic although the player
  // does not get them.
  EXPECT_EQ(p.cdn_bytes, body.size());
  EXPECT_EQ(p.cdn_reason_bytes[9], body.size());
  EXPECT_EQ(p.cdn_reason_bytes[0], 0u);
  EXPECT_EQ(count_of(log_text(), "enter single phase."), 0u);
}

TEST_F(PlayStreamFallback, AFailingOriginEndsThePlayersConnection) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    const char* logged;
  } cases[] = {
      {"status 404", {"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, "http response code 404."},
      {"a tag that does not parse",
       {"HTTP/1.0 200 OK\r\n\r\n", kFlvHeader + video(0) + flv_tag(7, 0, "bad")},
       "parse flv header failed, unknown tag type 7"},
      {"a body cut short of its length", {"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n", kFlvHeader},
       "http recv response body failed"},
      {"the body's normal end", {"HTTP/1.0 200 OK\r\n\r\n", kFlvHeader + video(0)}, "http flv stream ended"},
  };
  // Goes straight to the origin, so the outcome depends on it alone. There is nothing left to fall
  // back to, and every way of ending closes the player's connection.
  config().http_flv_only = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    got_.clear();
    closed_ = false;
    log_.clear();
    start_origin(lumora_test::respond(k.pieces));
    // The controller exists before the origin has answered; the failure comes later, from the
    // loop.
    ASSERT_NE(request(path()), nullptr);
    EXPECT_TRUE(player_closed(5000));
    EXPECT_EQ(g_alive, 0);
    EXPECT_EQ(count_of(log_text(), k.logged), 1u) << log_text();
    close(fd_);
    fd_ = -1;
    origin_.reset();
  }
}

// --- against the lab's live edge and origin ---

class PlayStreamLive : public PlayStream {
 protected:
  void TearDown() override {
    // The play ends first, then the servers stop, so their exit cannot cause a fallback or an
    // error in a play that is still running.
    PlayStream::TearDown();
    edge_.stop();
    origin_.stop();
  }

  // The origin on 127.0.0.N:port, the edge on 127.0.0.N:3105 pulling the
  // origin's stream, so both serve the same live stream.
  bool start_lab(const std::vector<std::string>& edge_switches) {
    // The orvo port is fixed, so a collision cannot be avoided by choosing another port. Each
    // attempt uses a different loopback address instead.
    for (int attempt = 0; attempt < 8; ++attempt) {
      host_ = test::loopback_host(test::loopback_host_number(attempt + 60));
      if (!origin_.start("origin", host_, {})) continue;
      std::vector<std::string> args{"--listen", host_ + ":3105", "--chunk-ms", "100", "--source",
                                    "http://" + host_ + ":" + std::to_string(origin_.port) + "/live/lab.flv"};
      args.insert(args.end(), edge_switches.begin(), edge_switches.end());
      // Waiting for the first chunk makes sure that the edge already has something of the origin's
      // stream when the player asks.
      if (edge_.start("edge", host_, args) && edge_.port == kOrvoPort &&
          edge_.wait_for("first chunk", 20000))
        return true;
      // Both are stopped, because the next attempt starts them again on another address.
      edge_.stop();
      origin_.stop();
    }
    return false;
  }

  std::string path() const {
    return "/" + host_ + ":" + std::to_string(origin_.port) + "/cdn.example/live/abc.flv";
  }

  // Tags received so far, after checking the response and file headers.
  std::vector<tag_view> tags() {
    std::vector<tag_view> t;
    // Until both headers have arrived in full the result is empty. Checking them earlier would
    // report a failure for output that is merely incomplete.
    if (received().size() >= strlen(kHttpHead) + kFlvHeader.size()) {
      EXPECT_TRUE(tags_after_headers(&t));
    }
    return t;
  }

  size_t video_frames() {
    size_t n = 0;
    // Byte 12 is 1 for coded frames and 0 for a sequence header, so headers repeated during the
    // stream are not counted as frames.
    for (const tag_view& t : tags()) n += t.type == 9 && t.bytes[12] == 1;
    return n;
  }

  lab_test::lab_process origin_;
  lab_test::lab_process edge_;
  std::string host_;
};

TEST_F(PlayStreamLive, ALiveStreamPlaysFromTheKeyFrameAndFallsBackToTheOrigin) {
  ASSERT_TRUE(start_lab({"--close-after", "30"})) << edge_.log() << origin_.log();
  lm_play_stream_ctx* ctl = request(path());
  ASSERT_NE(ctl, nullptr);
  // Frames are counted rather than time, so a slow machine only takes longer, up to the limit of
  // 20 seconds.
  ASSERT_TRUE(run_until([&] { return video_frames() >= 40; }, 20000)) << edge_.log();
  std::vector<tag_view> t = tags();
  ASSERT_GE(t.size(), 4u);
  // Metadata and the two sequence headers, then a video key frame.
  EXPECT_EQ(t[0].type, 18);
  EXPECT_EQ(t[1].type, 9);
  EXPECT_EQ(t[1].bytes[12], 0);
  EXPECT_EQ(t[2].type, 8);
  EXPECT_EQ(t[3].type, 9);
  // The upper half of the first body byte is the frame type, where 1 is a key frame: 0x17 >> 4
  // gives 1.
  EXPECT_EQ(static_cast<uint8_t>(t[3].bytes[11]) >> 4, 1);
  EXPECT_EQ(t[3].bytes[12], 1);
  // After 30 data chunks the edge closes; the play goes on from the origin.
  ASSERT_TRUE(run_until([&] { return ctl->phase == PHASE_FLV; }, 20000)) << edge_.log();
  // Taken after the phase has changed, so the 100 further tags show that the origin really feeds
  // the play, and the check that follows covers the join between both sources.
  size_t at_switch = tags().size();
  ASSERT_TRUE(run_until([&] { return tags().size() >= at_switch + 100; }, 20000)) << origin_.log();
  EXPECT_TRUE(timestamps_monotonic(tags()));
  EXPECT_FALSE(closed_);
  std::string log = log_text();
  EXPECT_EQ(count_of(log, "enter single phase."), 1u);
  EXPECT_EQ(count_of(log, "enter flv phase."), 1u);
  EXPECT_EQ(count_of(log, "HTTP/1.0 200 OK"), 0u);
  // Over both sources the player sees a single response: a second header would land in the middle
  // of its FLV data.
  EXPECT_EQ(count_of(received(), "HTTP/1.0 200 OK"), 1u);
}

}  // namespace
}  // namespace lumora
