// The play controller with a real player connection: an accepted loopback
// socket whose player end the test reads as a media player would. It is fed
// by hand-made chunks, by a scripted edge on 127.0.0.N:3105 and a scripted
// origin on the same address, and by the lab's live edge and origin.
#include "session/play/play_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/lab_process.h"
#include "sdk/config.h"
#include "sdk/lifetime.h"
#include "sdk/log.h"
#include "sdk/traffic_counters.h"
#include "support/log_capture.h"
#include "support/player_socket.h"
#include "support/scripted_edge.h"
#include "support/test_http_server.h"
#include "support/worker_loop_test.h"

namespace lumora {
namespace {

using namespace test;

// --- FLV and chunks ---

constexpr char kHttpHead[] =
    "HTTP/1.0 200 OK\r\nServer:LumoraSDK\r\nConnection:close\r\nCache-Control:no-cache\r\n"
    "Accept-Ranges:none\r\nContent-Type:video/x-flv\r\n\r\n";
const std::string kFlvHeader("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);

void put_be(std::string& s, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}

// One whole tag: header, body, previous-tag-size.
std::string flv_tag(uint8_t type, uint32_t ts, const std::string& body) {
  std::string t(11, '\0');
  t[0] = static_cast<char>(type);
  put_be(t, 1, static_cast<uint32_t>(body.size()), 3);
  put_be(t, 4, ts & 0xFFFFFF, 3);
  t[7] = static_cast<char>(ts >> 24);
  t += body;
  t.append(4, '\0');
  put_be(t, t.size() - 4, static_cast<uint32_t>(11 + body.size()), 4);
  return t;
}

std::string video(uint32_t ts, size_t n = 40, bool key = false) {
  return flv_tag(9, ts, std::string(key ? "\x17\x01" : "\x27\x01", 2) + std::string(n, 'v'));
}
std::string audio(uint32_t ts, size_t n = 20) { return flv_tag(8, ts, std::string("\xaf\x01", 2) + std::string(n, 'a')); }

struct TagView {
  uint8_t type = 0;
  uint32_t ts = 0;
  std::string bytes;
};

// Cuts whole tags from s[from, ...); *end is where the first incomplete
// one starts.
std::vector<TagView> cut_tags(const std::string& s, size_t from, size_t* end = nullptr) {
  std::vector<TagView> tags;
  size_t at = from;
  while (at + 11 <= s.size()) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
    uint32_t size = b(1) << 16 | b(2) << 8 | b(3);
    if (at + size + 15 > s.size()) break;
    TagView t;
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
bool timestamps_monotonic(const std::vector<TagView>& tags) {
  uint32_t last[2] = {0, 0};
  for (const TagView& t : tags) {
    uint32_t& l = last[t.type & 1];
    if (t.ts < l) return false;
    l = t.ts;
  }
  return true;
}

// Per track, the frames' output timestamps strictly increase. Script tags
// and sequence headers are no frames: they may share a frame's time.
bool frames_strictly_increase(const std::vector<TagView>& tags) {
  bool seen[2] = {false, false};
  uint32_t last[2] = {0, 0};
  for (const TagView& t : tags) {
    bool frame = (t.type == 8 || t.type == 9) && t.bytes.size() > 12 && t.bytes[12] != 0;
    if (!frame) continue;
    int track = t.type & 1;
    if (seen[track] && t.ts <= last[track]) return false;
    seen[track] = true;
    last[track] = t.ts;
  }
  return true;
}

// Small chunks keep the tables readable: 2 pieces of 64 bytes.
constexpr int kPpc = 2;
constexpr int kPsize = 64;
constexpr uint32_t kArea = kPpc * kPsize;

Chunk data_chunk(uint32_t id, const std::string& stream, uint8_t from_p2p = 0) {
  Chunk c;
  c.type = kChunkStreamData;
  c.chunk_id = id;
  c.length = kArea + 4;
  c.data.reset(new uint8_t[c.length]());
  EXPECT_EQ(chunk_write_stream_layout(c.data.get(), c.length, id, reinterpret_cast<const uint8_t*>(stream.data()),
                                      static_cast<uint32_t>(stream.size())),
            0);
  c.from_p2p = from_p2p;
  return c;
}

// A copy for the controller, which takes each chunk it is offered.
std::unique_ptr<Chunk> give(const Chunk& c) { return chunk_copy(c); }

// --- orvo packages as an edge writes them ---


std::string data_package(uint32_t id, const std::string& stream) {
  Chunk c = data_chunk(id, stream);
  return chunk(kChunkStreamData, id, bytes_of(c.data.get(), c.length));
}

// A well-formed stream-data layout of `length` bytes, whatever the chunk
// size announced.
std::string sized_data_package(uint32_t id, const std::string& stream, uint32_t length) {
  std::string data(length, '\0');
  EXPECT_EQ(chunk_write_stream_layout(reinterpret_cast<uint8_t*>(data.data()), length, id,
                                      reinterpret_cast<const uint8_t*>(stream.data()), stream.size()),
            0);
  return chunk(kChunkStreamData, id, data);
}

std::string key_package(uint32_t chunk_id, uint32_t offset) {
  std::string p(8, '\0');
  uint64_t position = uint64_t{chunk_id} * kArea + offset;
  for (int i = 0; i < 8; ++i) p[static_cast<size_t>(i)] = static_cast<char>(position >> (56 - 8 * i));
  return chunk(kChunkKeyPosition, 0, p);
}

std::string source_package(const std::string& uid = "u1") {
  return chunk(kChunkChangeSource, 0,
                       "{\"uid\":\"" + uid + "\",\"ppc\":\"" + std::to_string(kPpc) + "\",\"psize\":\"" +
                           std::to_string(kPsize) + "\"}");
}

// The edge's opening: response, change of source, the three header tags.
std::string edge_opening(const std::string& script, const std::string& vsh, const std::string& ash) {
  return response(200) + source_package() + chunk(kChunkMetadata, 0, kFlvHeader + script) +
         chunk(kChunkVideoHeader, 0, vsh) + chunk(kChunkAudioHeader, 0, ash);
}


// --- the player service's part, as the test plays it ---

// Takes accepted player sockets, hands each request to a new controller
// (begun at once, or left in no phase for the test to set up), and retires
// the controllers that end.
class PlayHost : public PlayerConnectionOwner, public PlayOwner {
 public:
  void adopt(int fd) {
    std::unique_ptr<PlayerConnection> c = PlayerConnection::adopt(fd, this);
    ASSERT_NE(c, nullptr);
    c->start();
    waiting_.push_back(std::move(c));
  }

  void on_request(PlayerConnection& c, const HeaderMap& request) override {
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.get() == &c; });
    ASSERT_NE(it, waiting_.end());
    std::unique_ptr<PlayerConnection> taken = std::move(*it);
    waiting_.erase(it);
    std::string url = "http:/" + request.at("httpPath");
    std::unique_ptr<PlayController> play = PlayController::create(url, std::move(taken), *this);
    ASSERT_NE(play, nullptr);
    last = static_cast<PlayStream*>(play.get());
    plays_.push_back(std::move(play));
    if (begin) last->begin();  // may end the play at once
  }
  void on_closed(PlayerConnection& c) override {
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.get() == &c; });
    if (it == waiting_.end()) return;
    retire(*it);
    waiting_.erase(it);
  }
  void on_play_end(PlayController& p) override {
    ++ended;
    auto it = std::find_if(plays_.begin(), plays_.end(), [&](const auto& q) { return q.get() == &p; });
    ASSERT_NE(it, plays_.end());
    retire(*it);
    plays_.erase(it);
  }

  PlayStream* last = nullptr;
  bool begin = true;
  int ended = 0;

 private:
  std::vector<std::unique_ptr<PlayerConnection>> waiting_;
  std::vector<std::unique_ptr<PlayController>> plays_;
};

// A chunk source the test stands for (its traffic).
class HandSource : public PlaySource {
 public:
  explicit HandSource(SourceSink& sink) : PlaySource(sink) {}
  Kind kind() const override { return Kind::kPeers; }
  void close() override { mark_closed(); }
};

bool plays_gone(int ms = 3000) {
  return run_until([] { return live_play_count() == 0; }, ms);
}

class PlayStreamTest : public WorkerLoopTest {
 protected:
  PlayStreamTest() : WorkerLoopTest(kLogBitDebug | kLogBitState | kLogBitError) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WorkerLoopTest::SetUp());
    config().http_dns_enable = 0;
    config().domain_list = {"cdn.example"};
    testing::internal::CaptureStdout();
    capturing_ = true;
  }

  void TearDown() override {
    drop_player();
    EXPECT_TRUE(plays_gone());
    pump(20);
    WorkerLoopTest::TearDown();
    log_text();
    if (capturing_) full_log_ += testing::internal::GetCapturedStdout();
    capturing_ = false;
    // Failure messages went to the captured output too.
    if (HasFailure()) fprintf(stderr, "%s", full_log_.c_str());
  }

  // Everything logged so far (capture restarts after each call).
  std::string log_text() {
    if (capturing_) {
      std::string more = testing::internal::GetCapturedStdout();
      log_ += more;
      full_log_ += more;
    }
    testing::internal::CaptureStdout();
    capturing_ = true;
    return log_;
  }

  // A player whose GET of `path` reaches a controller; null when none
  // came. With `begin` the controller picks its phase itself; without it
  // the play stays in no phase, so the test can set it up first.
  PlayStream* play(const std::string& path, bool begin, int sndbuf = 0, int rcvbuf = 0) {
    got_.clear();
    closed_ = false;
    int accepted = -1;
    fd_ = listener_.connect_and_accept(&accepted, rcvbuf);
    EXPECT_GE(fd_, 0);
    if (sndbuf) {
      EXPECT_EQ(setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    }
    host_.begin = begin;
    host_.last = nullptr;
    host_.adopt(accepted);
    std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send_text(fd_, head);
    int ended = host_.ended;
    run_until([&] { return host_.last != nullptr || host_.ended != ended; }, 2000);
    return host_.last;
  }
  PlayStream* request(const std::string& path) { return play(path, true); }
  // A controller for `url` ("http://host/...") in no phase yet.
  PlayStream* controller(const std::string& url, int sndbuf = 0, int rcvbuf = 0) {
    return play("/" + url.substr(7), false, sndbuf, rcvbuf);
  }

  void drop_player() {
    if (fd_ >= 0) listener_.drop_player(fd_);
    fd_ = -1;
  }

  // What the player has received so far; closed_ once the SDK closed it.
  const std::string& received() {
    if (fd_ >= 0) got_ += read_some(fd_, &closed_);
    return got_;
  }

  bool receives(size_t bytes, int ms = 3000) {
    return run_until([&] { return received().size() >= bytes; }, ms);
  }
  bool player_closed(int ms = 3000) {
    return run_until([&] {
      received();
      return closed_;
    }, ms);
  }

  // The tags after the response header and the FLV file header; false
  // when those are not exactly the controller's.
  bool tags_after_headers(std::vector<TagView>* tags) {
    const std::string& s = received();
    std::string head = std::string(kHttpHead) + kFlvHeader;
    if (s.compare(0, head.size(), head) != 0) return false;
    *tags = cut_tags(s, head.size());
    return true;
  }

  LoopbackListener listener_;
  PlayHost host_;
  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
  std::string log_;
  std::string full_log_;
  bool capturing_ = false;
};

// --- offered chunks: order, start point, late copies ---

TEST_F(PlayStreamTest, ChunksAreEmittedInIdOrderFromTheKeyFrameAndLateCopiesCounted) {
  PlayStream* ctl = controller("http://edge.cdn.example/live/abc.flv");
  ASSERT_NE(ctl, nullptr);
  ctl->set_chunk_size(kPpc, kPsize);
  ctl->reorder().set_key(10, 20);
  ctl->reorder().set_position(8, false);

  const std::string tags = video(0, 30, true) + audio(0) + video(40, 50) + audio(23) + video(80, 60) + audio(46);
  // Before the key frame: bytes that do not parse as tags.
  const std::string stream = std::string(20, 'x') + tags;
  ASSERT_EQ(stream.size(), 322u);
  Chunk c8 = data_chunk(8, std::string(50, 'x'));
  Chunk c9 = data_chunk(9, std::string(125, 'x'));
  Chunk c10 = data_chunk(10, stream.substr(0, 100));
  Chunk c11 = data_chunk(11, stream.substr(100, 100));
  Chunk c12 = data_chunk(12, stream.substr(200), 1);

  // Chunks before the start point are consumed without output.
  EXPECT_EQ(ctl->offer_chunk(give(c8)), 0);
  EXPECT_EQ(ctl->offer_chunk(give(c9)), 0);
  pump(20);
  EXPECT_EQ(received(), "");
  EXPECT_EQ(ctl->reorder().need_chunk_id(), 10u);
  EXPECT_FALSE(ctl->reorder().started());

  // 10 starts at the key offset; its whole tags go out at once.
  EXPECT_EQ(ctl->offer_chunk(give(c10)), 0);
  EXPECT_TRUE(ctl->reorder().started());
  size_t first_end = 0;
  cut_tags(tags.substr(0, 80), 0, &first_end);  // the tags whole within 10
  ASSERT_EQ(first_end, 47u);  // the key frame only
  ASSERT_TRUE(receives(first_end));
  EXPECT_EQ(received(), tags.substr(0, first_end));

  // 12 waits for 11; then both follow, in order.
  EXPECT_EQ(ctl->offer_chunk(give(c12)), 0);
  pump(20);
  EXPECT_EQ(received(), tags.substr(0, first_end));
  EXPECT_EQ(ctl->reorder().pending(), 1u);
  EXPECT_EQ(ctl->offer_chunk(give(c11)), 0);
  ASSERT_TRUE(receives(tags.size()));
  EXPECT_EQ(received(), tags);
  EXPECT_EQ(ctl->reorder().need_chunk_id(), 13u);
  EXPECT_EQ(ctl->reorder().pending(), 0u);

  // A second copy of 11, and 9 again: late.
  EXPECT_EQ(ctl->offer_chunk(give(c11)), 0);
  EXPECT_EQ(ctl->offer_chunk(give(c9)), 0);
  pump(20);
  EXPECT_EQ(received(), tags);

  const TrafficPeriod& p = ctl->record().traffic.period;
  EXPECT_EQ(p.offered_chunks, 7u);
  EXPECT_EQ(p.late_chunks, 2u);
  EXPECT_EQ(p.cdn_chunks, 4u);
  EXPECT_EQ(p.p2p_chunks, 1u);
  EXPECT_EQ(p.fill_bytes, 5 * (kArea + 4) - (50 + 125 + 100 + 100 + 122));
  EXPECT_EQ(p.video_tags, 3u);
}

TEST_F(PlayStreamTest, AChunkThatCannotBeEmittedIsRefused) {
  struct Case {
    const char* what;
    std::function<Chunk()> make;
    const char* logged;
  } cases[] = {
      {"a tag of type 7", [] { return data_chunk(1, flv_tag(7, 0, "x")); }, "unknown tag type 7"},
      {"a stream-byte count past the data",
       [] {
         Chunk c = data_chunk(1, "");
         c.data[c.length - 1] = static_cast<uint8_t>(kArea);
         return c;
       },
       "no valid stream-byte count"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PlayStream* ctl = controller("http://edge.cdn.example/live/abc.flv");
    ASSERT_NE(ctl, nullptr);
    ctl->set_chunk_size(kPpc, kPsize);
    ctl->reorder().set_key(1, 0);
    Chunk c = k.make();
    EXPECT_EQ(ctl->offer_chunk(give(c)), -1);
    EXPECT_FALSE(ctl->ended());  // the play lives: its source is what failed
    EXPECT_EQ(live_play_count(), 1);
    EXPECT_NE(log_text().find(k.logged), std::string::npos);
    // The play stands where it stood: it waits for a good copy of the key
    // chunk, which then plays from its start.
    EXPECT_FALSE(ctl->reorder().started());
    EXPECT_EQ(ctl->reorder().need_chunk_id(), 1u);
    const std::string tags = video(0, 30, true) + audio(0);
    Chunk good = data_chunk(1, tags);
    EXPECT_EQ(ctl->offer_chunk(give(good)), 0);
    EXPECT_EQ(received(), tags);  // nothing of the bad copy before it
    drop_player();
    ASSERT_TRUE(plays_gone(2000));
  }
}

TEST_F(PlayStreamTest, ChunksWaitingForAStartPointThatNeverComesAreBounded) {
  PlayStream* ctl = controller("http://edge.cdn.example/live/abc.flv");
  ASSERT_NE(ctl, nullptr);
  ctl->set_chunk_size(kPpc, kPsize);
  // need 0: no key frame announced yet, so every chunk waits for chunk 0.
  for (uint32_t id = 1; id <= kMaxPendingChunks + 10; ++id) {
    Chunk c = data_chunk(id, "");  // fill only
    ASSERT_EQ(ctl->offer_chunk(give(c)), 0);
  }
  EXPECT_EQ(ctl->reorder().pending(), kMaxPendingChunks);
  EXPECT_EQ(ctl->record().traffic.period.late_chunks, 10u);
  EXPECT_EQ(count_of(log_text(), "pending chunks full"), 10u);
  // Once a start point is known the waiting chunks before it go as late,
  // and the next chunk offered finds room again.
  ctl->reorder().set_key(500, 0);
  Chunk c = data_chunk(513, "");
  EXPECT_EQ(ctl->offer_chunk(give(c)), 0);
  EXPECT_EQ(ctl->reorder().need_chunk_id(), 514u);
  EXPECT_EQ(ctl->record().traffic.period.late_chunks, 10u + 499);
  EXPECT_EQ(ctl->reorder().pending(), 0u);
}

TEST_F(PlayStreamTest, AFailedWriteToThePlayerEndsThePlay) {
  PlayStream* ctl = controller("http://edge.cdn.example/live/abc.flv");
  ASSERT_NE(ctl, nullptr);
  ctl->set_chunk_size(kPpc, kPsize);
  ctl->reorder().set_key(1, 0);
  // The player resets its connection; the loop has not seen it yet.
  listener_.drop_player(fd_, true);
  fd_ = -1;
  Chunk c = data_chunk(1, video(0, 30, true) + audio(0));
  EXPECT_EQ(ctl->offer_chunk(give(c)), 0);
  EXPECT_TRUE(ctl->ended());
  EXPECT_EQ(host_.ended, 1);
  EXPECT_NE(log_text().find("play stream stop."), std::string::npos);
  // Ended and retired: gone at the loop's next turn.
  EXPECT_EQ(live_play_count(), 1);
  EXPECT_TRUE(plays_gone(2000));
}

// A chunk's tags leave in one send once the chunk is worked through: the
// player holds them all before the loop runs again. When the socket takes
// only part, the rest follows in order as the player reads.
TEST_F(PlayStreamTest, AChunksTagsAreSentTogetherAndTheRestFollowsInOrder) {
  constexpr int kBigPpc = 64;
  constexpr int kBigPsize = 1024;
  constexpr uint32_t kBigArea = kBigPpc * kBigPsize;
  auto big_chunk = [](uint32_t id, const std::string& stream) {
    Chunk c;
    c.type = kChunkStreamData;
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
    int buffers;  // send and receive buffers; 0: as they are
  } cases[] = {{"the socket takes it all", 0}, {"the socket takes a part", 4096}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PlayStream* ctl = controller("http://edge.cdn.example/live/abc.flv", k.buffers, k.buffers);
    ASSERT_NE(ctl, nullptr);
    ctl->set_chunk_size(kBigPpc, kBigPsize);
    ctl->reorder().set_key(1, 0);
    std::string tags1, tags2;
    for (uint32_t i = 0; i < 40; ++i) tags1 += i % 2 ? audio(i * 20, 600) : video(i * 20, 2400, i == 0);
    for (uint32_t i = 40; i < 60; ++i) tags2 += i % 2 ? audio(i * 20, 600) : video(i * 20, 2400);
    ASSERT_LT(tags1.size(), kBigArea);
    Chunk c1 = big_chunk(1, tags1);
    Chunk c2 = big_chunk(2, tags2);
    ASSERT_EQ(ctl->offer_chunk(give(c1)), 0);
    uint64_t sent = ctl->player_bytes_sent();
    const std::string& now = received();  // the loop has not run
    EXPECT_EQ(now.size(), sent);
    if (k.buffers == 0) {
      EXPECT_EQ(now, tags1);
    } else {
      EXPECT_GT(now.size(), 0u);
      EXPECT_LT(now.size(), tags1.size());
      EXPECT_EQ(now, tags1.substr(0, now.size()));
    }
    ASSERT_EQ(ctl->offer_chunk(give(c2)), 0);
    ASSERT_TRUE(receives(tags1.size() + tags2.size()));
    EXPECT_EQ(received(), tags1 + tags2);
    EXPECT_EQ(ctl->player_bytes_sent(), tags1.size() + tags2.size());
    drop_player();
    ASSERT_TRUE(plays_gone(2000));
  }
}

// --- the periodic timers, fired by hand ---

void fire(Timer& t) { t.callback(global_loop(), &t, kEventTimeout); }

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

TEST_F(PlayStreamTest, CheckPeerListAsksTheTrackerOnlyWhenUsablePeersFallShort) {
  // One usable peer of each type; the one out forever does not count.
  struct Case {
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
    TestHttpServer tracker;
    tracker.push(respond({"HTTP/1.0 200 OK\r\n\r\n{\"ResultCode\":1}"}));
    config().tracker_url = tracker.url("/fsdk/getseeds");
    config().rtmfp_peer_count_min = k.total_min;
    config().rtmfp_bkj_peer_count_min = k.bkj_min;
    config().rtmfp_skj_peer_count_min = k.skj_min;
    PlayStream* ctl = controller("http://edge.cdn.example/live/abc.flv");
    ASSERT_NE(ctl, nullptr);
    ctl->peer_list().peers.push_back(peer("b1", kPeerTypeBkj, kPeerStateUnuse));
    ctl->peer_list().peers.push_back(peer("s1", kPeerTypeSkj, kPeerStateUsing));
    ctl->peer_list().peers.push_back(peer("s2", kPeerTypeSkj, kPeerStateOutForever));
    log_text();
    log_.clear();
    fire(ctl->peer_list_timer());
    EXPECT_TRUE(timer_pending(&ctl->peer_list_timer()));  // re-armed
    if (k.asks) {
      ASSERT_TRUE(run_until([&] { return !tracker.requests().empty(); }, 3000));
      const std::string req = tracker.requests()[0];
      EXPECT_EQ(req.rfind("POST /fsdk/getseeds?type=mobile&version=5.0.2 HTTP/1.1\r\n", 0), 0u) << req;
      EXPECT_NE(req.find("{\"url\":\"http://edge.cdn.example/live/abc.flv\",\"peer_status\":[{\"peerIp\""),
                std::string::npos);
    } else {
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
    drop_player();
    ASSERT_TRUE(plays_gone(2000));
    pump(50);
  }
}

TEST_F(PlayStreamTest, EachPeriodCloseAddsThePlaysCdnBytesToTheProcessCounter) {
  TestHttpServer collector;
  collector.push(respond({"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"}));
  config().upload_cycle_url = collector.url("/o_lumora_mobilesdk_cycle");
  // Two plays at once: one stream counted under reason 0, the other 9.
  PlayStream* a = controller("http://edge.cdn.example/live/a.flv");
  ASSERT_NE(a, nullptr);
  int a_fd = fd_;
  PlayStream* b = controller("http://other.example/live/b.flv");
  ASSERT_NE(b, nullptr);
  b->set_cdn_reason(CdnReason::kNotInDomainList);
  a->record().stream_url = a->stream_url();
  b->record().stream_url = b->stream_url();
  HandSource from_a(*a);
  HandSource from_b(*b);
  a->on_source_traffic(from_a, 1000, TrafficFrom::kCdn);
  b->on_source_traffic(from_b, 2345, TrafficFrom::kCdn);
  a->on_source_traffic(from_a, 77, TrafficFrom::kBkjPeer);  // peer bytes never reach the CDN counter
  uint64_t cdn0 = traffic_cdn_bytes.load();
  uint64_t p2p0 = traffic_p2p_bytes.load();

  fire(a->flux_timer());
  EXPECT_EQ(traffic_cdn_bytes.load() - cdn0, 1000u);
  EXPECT_EQ(a->record().traffic.period.cdn_bytes, 0u);  // the period starts again
  EXPECT_EQ(a->record().traffic.total.cdn_bytes, 1000u);
  EXPECT_EQ(b->record().traffic.period.cdn_reason_bytes[9], 2345u);
  fire(b->flux_timer());
  EXPECT_EQ(traffic_cdn_bytes.load() - cdn0, 3345u);
  EXPECT_EQ(traffic_p2p_bytes.load(), p2p0 + 77);
  EXPECT_TRUE(timer_pending(&a->flux_timer()));
  EXPECT_TRUE(timer_pending(&b->flux_timer()));
  // A period with nothing new adds nothing.
  fire(a->flux_timer());
  EXPECT_EQ(traffic_cdn_bytes.load() - cdn0, 3345u);

  ASSERT_TRUE(run_until([&] { return collector.requests().size() == 3; }, 3000));
  std::vector<std::string> posts = collector.requests();
  auto find = [&](const std::string& what) {
    return std::count_if(posts.begin(), posts.end(), [&](const std::string& p) {
      return p.rfind("POST /o_lumora_mobilesdk_cycle HTTP/1.1\r\n", 0) == 0 && p.find(what) != std::string::npos;
    });
  };
  EXPECT_EQ(find("\"u\":\"http://edge.cdn.example/live/a.flv\","), 2);
  EXPECT_EQ(find("\"dc\":1000,\"dc0\":1000,"), 1);
  EXPECT_EQ(find("\"dc\":2345,\"dc0\":0,"), 1);
  EXPECT_EQ(find("\"dc9\":2345,"), 1);
  listener_.drop_player(a_fd);
  ASSERT_TRUE(run_until([] { return live_play_count() == 1; }, 2000));
}

// The phase table names every move, the P2P session's included.
TEST(PlayPhases, TheTableNamesEveryMove) {
  struct Case {
    PlayPhase from;
    PlayEvent event;
    PlayPhase to;
  } cases[] = {
      {PlayPhase::kNone, PlayEvent::kBeginListed, PlayPhase::kSingle},
      {PlayPhase::kNone, PlayEvent::kBeginFlvOnly, PlayPhase::kFlv},
      {PlayPhase::kNone, PlayEvent::kBeginNotListed, PlayPhase::kFlv},
      {PlayPhase::kSingle, PlayEvent::kOrvoFailed, PlayPhase::kFlv},
      {PlayPhase::kSingle, PlayEvent::kMultiTimer, PlayPhase::kMultiTest},
      {PlayPhase::kMultiTest, PlayEvent::kOrvoFailed, PlayPhase::kFlv},
      {PlayPhase::kMultiTest, PlayEvent::kMultiTestPassed, PlayPhase::kMulti},
      {PlayPhase::kMultiTest, PlayEvent::kP2pFailed, PlayPhase::kSingle},
      {PlayPhase::kMulti, PlayEvent::kP2pFailed, PlayPhase::kSingle},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(phase_name(k.from)) + " -> " + phase_name(k.to));
    const PhaseMove* m = find_phase_move(k.from, k.event);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->to, k.to);
  }
  // In multi there is no edge to fail, and no second test to pass.
  EXPECT_EQ(find_phase_move(PlayPhase::kMulti, PlayEvent::kOrvoFailed), nullptr);
  EXPECT_EQ(find_phase_move(PlayPhase::kMulti, PlayEvent::kMultiTestPassed), nullptr);
  // The flv phase is final; begin() happens once.
  for (PlayEvent e : {PlayEvent::kBeginListed, PlayEvent::kOrvoFailed, PlayEvent::kMultiTimer})
    EXPECT_EQ(find_phase_move(PlayPhase::kFlv, e), nullptr);
  EXPECT_EQ(find_phase_move(PlayPhase::kSingle, PlayEvent::kBeginListed), nullptr);
  EXPECT_EQ(begin_event(true, false), PlayEvent::kBeginListed);
  EXPECT_EQ(begin_event(true, true), PlayEvent::kBeginFlvOnly);
  EXPECT_EQ(begin_event(false, false), PlayEvent::kBeginNotListed);
  EXPECT_EQ(begin_event(false, true), PlayEvent::kBeginNotListed);
  EXPECT_TRUE(in_domain_list("http://edge.cdn.example/live/a.flv", {"x.example", "cdn.example"}));
  EXPECT_FALSE(in_domain_list("http://edge.other.example/live/a.flv", {"cdn.example"}));
  EXPECT_FALSE(in_domain_list("cdn.ex", {"cdn.ex"}));  // shorter than 7
}

// --- the single phase against a scripted edge ---

class PlayStreamEdge : public PlayStreamTest {
 protected:
  void SetUp() override {
    PlayStreamTest::SetUp();
    ASSERT_TRUE(edge_.listen());
  }
  void TearDown() override {
    PlayStreamTest::TearDown();
    edge_.drop_client();
    pump(20);
  }

  std::string url() const { return "http://" + edge_.host + "/cdn.example/live/abc.flv"; }

  // The source's request, read by the edge.
  bool edge_request(OrvoRequest* req) { return edge_.accept_client() && edge_.read_request(req); }

  ScriptedEdge edge_;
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
    PlayStream* ctl = controller(url());
    ASSERT_NE(ctl, nullptr);
    ctl->reorder().set_key(3, 0);
    ctl->reorder().set_position(5, true);
    ctl->raise(PlayEvent::kBeginListed);
    EXPECT_EQ(ctl->phase(), PlayPhase::kSingle);
    OrvoRequest req;
    ASSERT_TRUE(edge_request(&req));
    EXPECT_NE(req.parameter_text.find("need_chunk_id=5"), std::string::npos) << req.parameter_text;
    std::string packages = response(200) + source_package() + key_package(20, 7);
    for (const auto& [id, stream] : k.chunks) packages += data_package(id, stream);
    ASSERT_TRUE(edge_.send(packages));
    std::string expected = std::string(kHttpHead) + kFlvHeader + tags;
    ASSERT_TRUE(receives(expected.size()));
    EXPECT_EQ(received(), expected);
    EXPECT_EQ(count_of(log_text(), k.logged), 1u);
    EXPECT_TRUE(ctl->reorder().started());
    EXPECT_EQ(ctl->reorder().need_chunk_id(), k.chunks.back().first + 1);
    EXPECT_EQ(ctl->record().traffic.period.late_chunks, k.late);
    drop_player();
    ASSERT_TRUE(plays_gone(2000));
    edge_.drop_client();
    log_.clear();
  }
}

// A chunk from the peers that cannot be played, in multi with the edge
// gone: nothing of it reaches the player, and the edge is asked for that
// chunk. When the edge still holds it, the player gets every tag once and
// in order; when not, the play restarts at the edge's key frame, with no
// tag of the bad chunk or of the tag left in progress, and its timeline
// going on.
TEST_F(PlayStreamEdge, AFallBackFromPeersAsksTheEdgeForTheChunkThePlayerNeeds) {
  config().mutile_mode_enable = 0;
  config().single_to_multile_time = 3600;
  config().rtmfp_peer_count_min = 0;
  config().rtmfp_bkj_peer_count_min = 0;
  config().rtmfp_skj_peer_count_min = 0;
  constexpr uint32_t kCut = 100;  // stream bytes per chunk: tags run across chunks
  std::string stream;
  std::vector<size_t> tag_ends;
  for (uint32_t i = 0; stream.size() < 12 * kCut; ++i) {
    stream += i % 2 ? audio(i * 20) : video(i * 20, 40, i == 0);
    tag_ends.push_back(stream.size());
  }
  auto piece = [&](uint32_t id) { return stream.substr((id - 1) * kCut, kCut); };
  // The tags that end within chunks 1 .. id.
  auto tags_through = [&](uint32_t id) {
    size_t end = 0;
    for (size_t e : tag_ends)
      if (e <= id * kCut) end = e;
    return stream.substr(0, end);
  };
  // After the key frame the edge announces when it no longer holds chunk 4.
  const std::string later = video(2000, 20, true) + audio(2020, 10) + video(2040, 20);
  ASSERT_LE(later.size(), kArea - 3);
  struct Case {
    const char* what;
    bool whole;         // every stream byte of the bad chunk is garbage; else from its first tag end on
    bool edge_holds_4;  // the edge still has chunk 4
  } cases[] = {
      {"garbage chunk, the edge holds it", true, true},
      {"a whole tag, then garbage; the edge holds it", false, true},
      {"garbage chunk, the edge no longer holds it", true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PlayStream* ctl = request("/" + edge_.host + "/cdn.example/live/abc.flv");
    ASSERT_NE(ctl, nullptr);
    OrvoRequest req;
    ASSERT_TRUE(edge_request(&req));
    ASSERT_TRUE(edge_.send(response(200) + source_package() + key_package(1, 0) + data_package(1, piece(1)) +
                           data_package(2, piece(2))));
    const std::string head = std::string(kHttpHead) + kFlvHeader;
    ASSERT_TRUE(receives(head.size() + tags_through(2).size()));
    P2pSession* peers = ctl->use_unbound_peers();
    ASSERT_NE(peers, nullptr);
    EXPECT_EQ(ctl->orvo(), nullptr);
    edge_.drop_client();
    edge_.received.clear();  // the next request is the fall-back's
    ctl->on_source_chunk(*peers, give(data_chunk(3, piece(3), 1)));
    EXPECT_EQ(received(), head + tags_through(3));
    Chunk bad = data_chunk(4, piece(4), 1);
    size_t from = 0;
    if (!k.whole) {
      for (size_t e : tag_ends)
        if (e > 3 * kCut + from && e < 4 * kCut) {
          from = e - 3 * kCut;
          break;
        }
      ASSERT_GT(from, 0u);
      ASSERT_GT(tags_through(4).size(), tags_through(3).size()) << "no whole tag before the garbage";
    }
    memset(bad.data.get() + 4 + from, 0xFF, kCut - from);
    ctl->on_source_chunk(*peers, give(bad));
    EXPECT_EQ(ctl->phase(), PlayPhase::kSingle);
    EXPECT_EQ(ctl->p2p(), nullptr);
    EXPECT_EQ(ctl->reorder().need_chunk_id(), 4u);
    EXPECT_EQ(received(), head + tags_through(3));  // nothing of chunk 4
    ASSERT_TRUE(edge_request(&req));
    EXPECT_NE(req.parameter_text.find("need_chunk_id=4"), std::string::npos) << req.parameter_text;
    std::string expected;
    if (k.edge_holds_4) {
      ASSERT_TRUE(edge_.send(response(200) + source_package() + key_package(1, 0) + data_package(4, piece(4)) +
                             data_package(5, piece(5)) + data_package(6, piece(6))));
      expected = head + tags_through(6);
    } else {
      ASSERT_TRUE(edge_.send(response(200) + source_package() + key_package(8, 0) + data_package(8, later)));
      expected = head + tags_through(3) + later;
    }
    ASSERT_TRUE(receives(expected.size()));
    EXPECT_EQ(received(), expected);
    EXPECT_EQ(count_of(log_text(), "orvo chunk can not continue."), k.edge_holds_4 ? 0u : 1u);
    std::vector<TagView> tags;
    ASSERT_TRUE(tags_after_headers(&tags));
    EXPECT_TRUE(frames_strictly_increase(tags));
    drop_player();
    ASSERT_TRUE(plays_gone(2000));
    edge_.drop_client();
    edge_.received.clear();
    log_.clear();
  }
}

TEST_F(PlayStreamEdge, HeaderTagsAreStampedWithTheTimelineAndMetadataLosesItsFileHeader) {
  PlayStream* ctl = request("/" + edge_.host + "/cdn.example/live/abc.flv");
  ASSERT_NE(ctl, nullptr);
  EXPECT_EQ(ctl->phase(), PlayPhase::kSingle);
  OrvoRequest req;
  ASSERT_TRUE(edge_request(&req));
  const std::string script = flv_tag(18, 5555, "onMetaData....");
  const std::string vsh = flv_tag(9, 7777, std::string("\x17\x00", 2) + "avcC");
  const std::string ash = flv_tag(8, 8888, std::string("\xaf\x00", 2) + "asc");
  const std::string media = video(0, 10, true) + audio(0, 5) + video(40, 10) + audio(63, 5) + video(80, 10);
  ASSERT_TRUE(edge_.send(edge_opening(script, vsh, ash) + key_package(1, 0) + data_package(1, media) +
                         chunk(kChunkMetadata, 0, kFlvHeader + script) +
                         chunk(kChunkVideoHeader, 0, vsh) + chunk(kChunkAudioHeader, 0, ash)));
  ASSERT_TRUE(receives(strlen(kHttpHead) + 13 + 2 * (script.size() + vsh.size() + ash.size()) + media.size()));
  std::vector<TagView> tags;
  ASSERT_TRUE(tags_after_headers(&tags));
  ASSERT_EQ(tags.size(), 11u);
  // Before any media: all at 0. After it: metadata at the smaller track
  // time (audio 63), the video header at video's 80, audio's at 63.
  const uint32_t want[] = {0, 0, 0, 0, 0, 40, 63, 80, 63, 80, 63};
  for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(tags[i].ts, want[i]) << i;
  auto body = [](const TagView& t) { return t.bytes.substr(11); };
  EXPECT_EQ(body(tags[0]), script.substr(11));
  EXPECT_EQ(body(tags[8]), script.substr(11));
  EXPECT_EQ(body(tags[9]), vsh.substr(11));
  EXPECT_EQ(tags[10].type, 8);
  std::string log = log_text();
  EXPECT_NE(log.find("recv metadata, len " + std::to_string(13 + script.size()) + ", timestamp 63."), std::string::npos);
  EXPECT_NE(log.find("recv video sequence header, len " + std::to_string(vsh.size()) + ", timestamp 80."),
            std::string::npos);
  EXPECT_NE(log.find("orvo recv response message ok."), std::string::npos);
  EXPECT_NE(log.find("recv change src, uid [u1]."), std::string::npos);
  EXPECT_EQ(ctl->uid(), "u1");
  EXPECT_EQ(ctl->ppc(), kPpc);
  EXPECT_EQ(ctl->psize(), kPsize);
  EXPECT_EQ(ctl->record().orvo_server_ip, edge_.host);
  EXPECT_TRUE(ctl->record().play_start_reported);
  EXPECT_EQ(ctl->record().traffic.period.cdn_bytes, edge_.sent);
  EXPECT_EQ(ctl->record().traffic.period.cdn_reason_bytes[0], edge_.sent);
}

TEST_F(PlayStreamEdge, AnotherUidAnnouncedResetsThePlayPosition) {
  PlayStream* ctl = request("/" + edge_.host + "/cdn.example/live/abc.flv");
  ASSERT_NE(ctl, nullptr);
  OrvoRequest req;
  ASSERT_TRUE(edge_request(&req));
  ASSERT_TRUE(edge_.send(response(200) + source_package("u1") + key_package(1, 0) +
                         data_package(1, video(0, 30, true)) + source_package("u1")));
  ASSERT_TRUE(run_until([&] { return ctl->reorder().need_chunk_id() == 2; }, 2000));
  EXPECT_TRUE(ctl->reorder().started());
  ASSERT_TRUE(edge_.send(source_package("u2")));
  ASSERT_TRUE(run_until([&] { return ctl->uid() == "u2"; }, 2000));
  EXPECT_EQ(ctl->reorder().need_chunk_id(), 0u);
  EXPECT_EQ(ctl->reorder().key_chunk_id(), 0u);
  EXPECT_FALSE(ctl->reorder().started());
  EXPECT_EQ(count_of(log_text(), "orvo uid [u2] is different than before uid [u1]."), 1u);
}

TEST_F(PlayStreamEdge, AJumpInTheEdgesChunkIdsRestartsAtTheNextKeyFrame) {
  PlayStream* ctl = request("/" + edge_.host + "/cdn.example/live/abc.flv");
  ASSERT_NE(ctl, nullptr);
  OrvoRequest req;
  ASSERT_TRUE(edge_request(&req));
  const std::string first = video(0, 30, true);
  ASSERT_TRUE(edge_.send(response(200) + source_package() + key_package(1, 0) + data_package(1, first) +
                         data_package(2, audio(0))));
  ASSERT_TRUE(run_until([&] { return ctl->reorder().need_chunk_id() == 3; }, 2000));
  // 3 and 4 never come: the play forgets its position, skips what comes
  // before the next key frame, and goes on there.
  const std::string next = video(200, 30, true);
  ASSERT_TRUE(edge_.send(data_package(5, audio(100)) + key_package(6, 0) + data_package(6, next)));
  ASSERT_TRUE(receives(strlen(kHttpHead) + 13 + first.size() + audio(0).size() + next.size()));
  std::vector<TagView> tags;
  ASSERT_TRUE(tags_after_headers(&tags));
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[2].type, 9);
  EXPECT_EQ(ctl->reorder().need_chunk_id(), 7u);
  EXPECT_EQ(count_of(log_text(), "cur chunkid 5 play restart."), 1u);
}

TEST_F(PlayStreamEdge, MultiPhaseTimerChecksTheModeAfterThePlayStarted) {
  config().single_to_multile_time = 1;
  // The P2P session binds the first free UDP port from 12348 to 12447 on
  // every address; with all of them held here it cannot start (and no peer
  // traffic leaves this test).
  std::vector<int> held;
  for (int port = 12348; port < 12448; ++port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      held.push_back(fd);
    else if (fd >= 0)
      close(fd);
  }
  struct ReleasePorts {
    std::vector<int>& fds;
    ~ReleasePorts() {
      for (int fd : fds) close(fd);
    }
  } release{held};
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    config().mutile_mode_enable = mode;
    PlayStream* ctl = request("/" + edge_.host + "/cdn.example/live/abc.flv");
    ASSERT_NE(ctl, nullptr);
    OrvoRequest req;
    ASSERT_TRUE(edge_request(&req));
    // Chunk 1 starts the play; chunk 2 is the first after the start point.
    ASSERT_TRUE(edge_.send(response(200) + source_package() + key_package(1, 0) + data_package(1, video(0, 30, true))));
    ASSERT_TRUE(run_until([&] { return ctl->reorder().need_chunk_id() == 2; }, 2000));
    EXPECT_FALSE(ctl->multi_timer_armed());
    ASSERT_TRUE(edge_.send(data_package(2, video(40))));
    ASSERT_TRUE(run_until([&] { return ctl->multi_timer_armed(); }, 2000));
    EXPECT_EQ(ctl->cdn_reason(), CdnReason::kNone);
    if (mode == 0) {
      // Every second, from now on.
      ASSERT_TRUE(run_until([&] { return ctl->cdn_reason() == CdnReason::kMultiModeOff; }, 2500));
      EXPECT_TRUE(timer_pending(&ctl->multi_timer()));
    } else {
      // Every port of the P2P session is taken: it cannot start, and the
      // play stays with the edge without trying again.
      ASSERT_TRUE(run_until([&] { return count_of(log_text(), "change to multile phase failed.") == 1; }, 2500));
      EXPECT_EQ(count_of(log_text(), "rtmfp bind socket failed."), 1u);
      EXPECT_FALSE(timer_pending(&ctl->multi_timer()));
      EXPECT_EQ(ctl->cdn_reason(), CdnReason::kNone);
      EXPECT_EQ(ctl->p2p(), nullptr);
    }
    EXPECT_EQ(ctl->phase(), PlayPhase::kSingle);
    drop_player();
    ASSERT_TRUE(plays_gone(2000));
    edge_.drop_client();
  }
}

TEST_F(PlayStreamEdge, ThePlayerLeavingStopsTheOrvoSource) {
  PlayStream* ctl = request("/" + edge_.host + "/cdn.example/live/abc.flv");
  ASSERT_NE(ctl, nullptr);
  OrvoRequest req;
  ASSERT_TRUE(edge_request(&req));
  ASSERT_TRUE(edge_.send(response(200) + source_package() + key_package(1, 0) + data_package(1, video(0, 30, true))));
  ASSERT_TRUE(receives(strlen(kHttpHead) + 13 + video(0, 30, true).size()));
  drop_player();
  ASSERT_TRUE(plays_gone(2000));
  EXPECT_EQ(host_.ended, 1);
  EXPECT_NE(log_text().find("play stream stop."), std::string::npos);
  // The source was closed with the play: its connection is gone.
  EXPECT_TRUE(edge_.wait_closed_by_session());
  EXPECT_EQ(count_of(log_text(), "enter flv phase."), 0u);
}

// --- orvo failures fall back to the origin ---

class PlayStreamFallback : public PlayStreamEdge {
 protected:
  // The origin on the edge's address: HTTP on its own port, orvo on 3105.
  void start_origin(Reply r) {
    origin_ = std::make_unique<TestHttpServer>(edge_.host.c_str());
    origin_->push(std::move(r));
  }
  std::string path() const {
    return "/" + edge_.host + ":" + std::to_string(origin_->port()) + "/cdn.example/live/abc.flv";
  }

  // The origin's body: its own file header, headers and a timeline that
  // starts again at 0.
  static std::string origin_body() {
    return kFlvHeader + flv_tag(18, 0, "onMetaData") + flv_tag(9, 0, std::string("\x17\x00", 2)) +
           flv_tag(8, 0, std::string("\xaf\x00", 2)) + video(0, 30, true) + audio(0) + video(40) + audio(23);
  }

  std::unique_ptr<TestHttpServer> origin_;
};

TEST_F(PlayStreamFallback, EveryOrvoFailureContinuesTheOneResponseFromTheOrigin) {
  config().orvo_recv_timeout = 1;
  const std::string orvo_media = video(0, 10, true) + audio(0, 5) + video(40, 10) + audio(23, 5) + video(80, 10);
  const std::string opened = response(200) + source_package() + key_package(1, 0) + data_package(1, orvo_media);
  struct Case {
    const char* what;
    std::string packages;
    bool drop;  // the edge ends the connection after them
    const char* logged;
    size_t orvo_tags;
  } cases[] = {
      {"close package", opened + package(kOrvoClose, ""), false, "orvo receive close type package", 5},
      {"dropped connection", opened, true, "orvo socket recv failed.", 5},
      {"refusal", response(404), false, "Orvo receive RSP type message, resp_code: 404", 0},
      {"stall past the receive time-out", opened, false, "orvo recv timeout.", 5},
      {"change of source that does not parse", opened + chunk(kChunkChangeSource, 0, "{\"uid\":"), false,
       "orvo change src refused", 5},
      {"a data chunk that does not parse", opened + data_package(2, flv_tag(7, 0, "x")), false,
       "unknown tag type 7", 5},
      // Well-formed tags in a chunk of the wrong size: refused before they
      // are held or parsed.
      {"a data chunk longer than the layout", opened + sized_data_package(2, audio(40), 4u << 19), false,
       "[ERROR]orvo chunk 2 length 2097152, expected 132.\n", 5},
      {"a data chunk shorter than the layout", opened + sized_data_package(2, audio(40), kArea + 3), false,
       "[ERROR]orvo chunk 2 length 131, expected 132.\n", 5},
      // Orvo cannot even start (no app segment): the same fallback.
      {"a start that fails at once", "", false, "orvo stream url can not be parsed", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    log_text();
    log_.clear();
    start_origin(respond({"HTTP/1.0 200 OK\r\nContent-Type: video/x-flv\r\n\r\n", origin_body()}));
    std::string p = path();
    if (k.packages.empty()) p = "/" + edge_.host + ":" + std::to_string(origin_->port()) + "/cdn.example.flv";
    PlayStream* ctl = request(p);
    ASSERT_NE(ctl, nullptr);
    if (!k.packages.empty()) {
      OrvoRequest req;
      ASSERT_TRUE(edge_request(&req));
      ASSERT_TRUE(edge_.send(k.packages));
      if (k.drop) edge_.drop_client();
    }
    // The origin's body ends with its connection, and so does the play.
    EXPECT_TRUE(player_closed(5000));
    EXPECT_TRUE(plays_gone(2000));
    std::vector<TagView> tags;
    ASSERT_TRUE(tags_after_headers(&tags));
    ASSERT_EQ(tags.size(), k.orvo_tags + 7);
    EXPECT_TRUE(timestamps_monotonic(tags));
    EXPECT_EQ(tags[k.orvo_tags].type, 18);  // the origin's first tag follows the orvo ones
    std::string log = log_text();
    EXPECT_EQ(count_of(log, k.logged), 1u) << log;
    EXPECT_EQ(count_of(log, "orvo pull stream failed."), 1u);
    EXPECT_EQ(count_of(log, "enter flv phase."), 1u);
    ASSERT_EQ(origin_->requests().size(), 1u);
    EXPECT_EQ(origin_->requests()[0].rfind("GET " + p.substr(p.find('/', 1)) + " HTTP/1.1\r\n", 0), 0u);
    drop_player();
    edge_.drop_client();
    origin_.reset();
  }
}

// An edge that sends a byte now and then never trips the receive time-out,
// yet completes no package: the play falls back as from a silent edge.
TEST_F(PlayStreamFallback, AnEdgeTricklingAPackageFallsBackToTheOrigin) {
  config().orvo_recv_timeout = 1;
  start_origin(respond({"HTTP/1.0 200 OK\r\nContent-Type: video/x-flv\r\n\r\n", origin_body()}));
  ASSERT_NE(request(path()), nullptr);
  OrvoRequest req;
  ASSERT_TRUE(edge_request(&req));
  const std::string media = video(0, 10, true) + audio(0, 5);
  ASSERT_TRUE(edge_.send(response(200) + source_package() + key_package(1, 0) + data_package(1, media)));
  // The next package, a byte at least 10 ms apart: it would take 1.6 s
  // whole, and no gap comes near the receive time-out.
  const std::string next = data_package(2, video(40, 10));
  ASSERT_GT(next.size(), 150u);
  size_t at = 0;
  while (at < next.size() && count_of(log_text(), "enter flv phase.") == 0) {
    ASSERT_TRUE(edge_.send(next.substr(at++, 1)));
    pump(10);
  }
  EXPECT_LT(at, next.size()) << "the trickled package was taken whole";
  EXPECT_TRUE(player_closed(5000));
  EXPECT_TRUE(plays_gone(2000));
  std::vector<TagView> tags;
  ASSERT_TRUE(tags_after_headers(&tags));
  ASSERT_EQ(tags.size(), 2u + 7);
  EXPECT_EQ(tags[2].type, 18);
  std::string log = log_text();
  EXPECT_EQ(count_of(log, "orvo no progress in 1 s.\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "[ERROR]orvo recv chunk failed.\n"), 1u);
  EXPECT_EQ(count_of(log, "orvo recv timeout."), 0u);
  EXPECT_EQ(count_of(log, "orvo pull stream failed."), 1u);
  EXPECT_EQ(count_of(log, "enter flv phase."), 1u);
}

// The edge fails mid-stream; the origin's stream starts again at the GOP
// the player has partly seen, headers first, on the same timeline. The
// frames the player gets keep strictly increasing times on each track.
TEST_F(PlayStreamFallback, AfterASwitchToTheOriginEachTracksFramesStrictlyIncrease) {
  const std::string orvo1 = video(219097, 5, true) + audio(219100, 5);
  const std::string orvo2 = video(219137, 5) + audio(219123, 5) + video(219177, 5);
  const std::string gop = flv_tag(18, 219097, "onMetaData") + flv_tag(9, 219097, std::string("\x17\x00", 2)) +
                          flv_tag(8, 219097, std::string("\xaf\x00", 2)) + orvo1 + orvo2 + video(219217, 5) +
                          audio(219146, 5);
  start_origin(respond({"HTTP/1.0 200 OK\r\nContent-Type: video/x-flv\r\n\r\n", kFlvHeader + gop}));
  ASSERT_NE(request(path()), nullptr);
  OrvoRequest req;
  ASSERT_TRUE(edge_request(&req));
  ASSERT_TRUE(edge_.send(response(200) + source_package() + key_package(1, 0) + data_package(1, orvo1) +
                         data_package(2, orvo2) + package(kOrvoClose, "")));
  EXPECT_TRUE(player_closed(5000));
  EXPECT_TRUE(plays_gone(2000));
  std::vector<TagView> tags;
  ASSERT_TRUE(tags_after_headers(&tags));
  ASSERT_EQ(tags.size(), 5u + 10);
  EXPECT_EQ(tags[5].type, 18);  // the origin's first tag follows the edge's
  EXPECT_TRUE(timestamps_monotonic(tags));
  EXPECT_TRUE(frames_strictly_increase(tags));
  std::string times;
  for (const TagView& t : tags) times += std::to_string(t.type) + "@" + std::to_string(t.ts) + " ";
  // The edge's frames from 0; the origin's video just past the last video
  // frame (80), its audio just past the last audio frame (23).
  EXPECT_EQ(times, "9@0 8@0 9@40 8@23 9@80 18@24 9@81 8@24 9@81 8@27 9@121 8@50 9@161 9@201 8@73 ");
  EXPECT_EQ(count_of(log_text(), "enter flv phase."), 1u);
}

// --- the flv phase ---

TEST_F(PlayStreamFallback, FlvBodyInPiecesLosesExactlyItsThirteenHeaderBytes) {
  const std::string body = origin_body();
  Reply r = respond(
      {"HTTP/1.0 200 OK\r\n\r\n", body.substr(0, 5), body.substr(5, 20), body.substr(25)}, 30);
  r.wait_for_client = true;
  start_origin(r);
  config().domain_list = {"elsewhere.example"};  // not listed: flv, reason 9
  PlayStream* ctl = request(path());
  ASSERT_NE(ctl, nullptr);
  EXPECT_EQ(ctl->phase(), PlayPhase::kFlv);
  EXPECT_EQ(ctl->cdn_reason(), CdnReason::kNotInDomainList);
  std::string expected = std::string(kHttpHead) + kFlvHeader + body.substr(13);
  ASSERT_TRUE(receives(expected.size()));
  EXPECT_EQ(received(), expected);
  const TrafficPeriod& p = ctl->record().traffic.period;
  EXPECT_EQ(p.cdn_bytes, body.size());
  EXPECT_EQ(p.cdn_reason_bytes[9], body.size());
  EXPECT_EQ(p.cdn_reason_bytes[0], 0u);
  EXPECT_EQ(count_of(log_text(), "enter single phase."), 0u);
}

// The pieces, then `slow` one byte a piece.
std::vector<std::string> trickled(std::vector<std::string> pieces, const std::string& slow) {
  for (char c : slow) pieces.push_back(std::string(1, c));
  return pieces;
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
      // A byte every 20 ms: the next tag would take 7 s, and no gap comes
      // near the receive time-out.
      {"a body that trickles", trickled({"HTTP/1.0 200 OK\r\n\r\n", kFlvHeader + video(0)}, video(40, 340)),
       "http flv no progress in 1 s, url=["},
  };
  config().http_flv_only = 1;
  config().http_recv_timeout = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    log_text();
    log_.clear();
    start_origin(respond(k.pieces));
    ASSERT_NE(request(path()), nullptr);
    EXPECT_TRUE(player_closed(5000));
    EXPECT_TRUE(plays_gone(2000));
    EXPECT_EQ(count_of(log_text(), k.logged), 1u) << log_text();
    drop_player();
    origin_.reset();
  }
}

// --- against the lab's live edge and origin ---

class PlayStreamLive : public PlayStreamTest {
 protected:
  void TearDown() override {
    PlayStreamTest::TearDown();
    edge_.stop();
    origin_.stop();
  }

  // The origin on 127.0.0.N:port, the edge on 127.0.0.N:3105 pulling the
  // origin's stream, so both serve the same live stream.
  bool start_lab(const std::vector<std::string>& edge_switches) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      host_ = loopback_host(loopback_host_number(attempt + 60));
      if (!origin_.start("origin", host_, {})) continue;
      std::vector<std::string> args{"--listen", host_ + ":3105", "--chunk-ms", "100", "--source",
                                    "http://" + host_ + ":" + std::to_string(origin_.port) + "/live/lab.flv"};
      args.insert(args.end(), edge_switches.begin(), edge_switches.end());
      if (edge_.start("edge", host_, args) && edge_.port == kOrvoPort &&
          edge_.wait_for("first chunk", 20000))
        return true;
      edge_.stop();
      origin_.stop();
    }
    return false;
  }

  std::string path() const {
    return "/" + host_ + ":" + std::to_string(origin_.port) + "/cdn.example/live/abc.flv";
  }

  // Tags received so far, after checking the response and file headers.
  std::vector<TagView> tags() {
    std::vector<TagView> t;
    if (received().size() >= strlen(kHttpHead) + kFlvHeader.size()) {
      EXPECT_TRUE(tags_after_headers(&t));
    }
    return t;
  }

  size_t video_frames() {
    size_t n = 0;
    for (const TagView& t : tags()) n += t.type == 9 && t.bytes[12] == 1;
    return n;
  }

  lab_test::LabProcess origin_;
  lab_test::LabProcess edge_;
  std::string host_;
};

TEST_F(PlayStreamLive, ALiveStreamPlaysFromTheKeyFrameAndFallsBackToTheOrigin) {
  ASSERT_TRUE(start_lab({"--close-after", "30"})) << edge_.log() << origin_.log();
  PlayStream* ctl = request(path());
  ASSERT_NE(ctl, nullptr);
  ASSERT_TRUE(run_until([&] { return video_frames() >= 40; }, 20000)) << edge_.log();
  std::vector<TagView> t = tags();
  ASSERT_GE(t.size(), 4u);
  // Metadata and the two sequence headers, then a video key frame.
  EXPECT_EQ(t[0].type, 18);
  EXPECT_EQ(t[1].type, 9);
  EXPECT_EQ(t[1].bytes[12], 0);
  EXPECT_EQ(t[2].type, 8);
  EXPECT_EQ(t[3].type, 9);
  EXPECT_EQ(static_cast<uint8_t>(t[3].bytes[11]) >> 4, 1);
  EXPECT_EQ(t[3].bytes[12], 1);
  // After 30 data chunks the edge closes; the play goes on from the origin.
  ASSERT_TRUE(run_until([&] { return ctl->phase() == PlayPhase::kFlv; }, 20000)) << edge_.log();
  size_t at_switch = tags().size();
  ASSERT_TRUE(run_until([&] { return tags().size() >= at_switch + 100; }, 20000)) << origin_.log();
  EXPECT_TRUE(timestamps_monotonic(tags()));
  EXPECT_FALSE(closed_);
  EXPECT_FALSE(ctl->ended());
  std::string log = log_text();
  EXPECT_EQ(count_of(log, "enter single phase."), 1u);
  EXPECT_EQ(count_of(log, "enter flv phase."), 1u);
  EXPECT_EQ(count_of(log, "HTTP/1.0 200 OK"), 0u);
  EXPECT_EQ(count_of(received(), "HTTP/1.0 200 OK"), 1u);
}

}  // namespace
}  // namespace lumora
