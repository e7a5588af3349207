// The orvo session against a scripted edge on 127.0.0.N:3105: the test
// accepts the session's connection, checks its request, writes chosen
// packages (whole, split, several at once, broken) and watches the
// callbacks, the controller's play-position resets and traffic, the log
// and the end of the session.
#include "session/orvo_session.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "http/play_handoff.h"
#include "http/resolver.h"
#include "lab_process.h"
#include "sdk/config.h"
#include "sdk/log.h"
#include "session/scripted_edge.h"

namespace lumora {
namespace {

using test::pump;
using test::run_until;
using test::scripted_edge;
using Events = std::vector<std::string>;

// The controller's side as the session sees it: callbacks recorded as
// text, chunks kept, resets and CDN bytes counted.
class test_play_controller : public lm_play_controller {
 public:
  void enter_flv_phase() override { events.push_back("flv"); }
  void enter_single_phase() override {}
  void reset_play_position() override { events.push_back("reset"); }
  void add_traffic(uint64_t bytes, bool is_bkj, bool is_skj) override {
    (is_bkj || is_skj ? peer_bytes : cdn_bytes) += bytes;
  }

  Events events;
  std::vector<std::unique_ptr<Chunk>> chunks;
  uint64_t cdn_bytes = 0;
  uint64_t peer_bytes = 0;
  std::string refuse;  // the event whose callback returns -1
};

test_play_controller* controller_of(lm_orvo_session* s) {
  return static_cast<test_play_controller*>(s->controller);
}

int record(lm_orvo_session* s, const std::string& event) {
  test_play_controller* c = controller_of(s);
  c->events.push_back(event);
  return event == c->refuse ? -1 : 0;
}

lm_orvo_callbacks recording_callbacks() {
  lm_orvo_callbacks t;
  t.on_resolve = [](lm_orvo_session* s, int st) { return record(s, "resolve " + std::to_string(st)); };
  t.on_connect = [](lm_orvo_session* s, int st) { return record(s, "connect " + std::to_string(st)); };
  t.on_response = [](lm_orvo_session* s, int st) { return record(s, "response " + std::to_string(st)); };
  t.on_chunk = [](lm_orvo_session* s, std::unique_ptr<Chunk> chunk, int st) {
    if (!chunk) return record(s, "chunk none " + std::to_string(st));
    std::string event = "chunk " + std::to_string(chunk->type) + ":" + std::to_string(chunk->chunk_id);
    controller_of(s)->chunks.push_back(std::move(chunk));
    return record(s, event);
  };
  t.on_close = [](lm_orvo_session* s, int st) { return record(s, "close " + std::to_string(st)); };
  t.on_failure = [](lm_orvo_session* s) { record(s, "failure"); };
  return t;
}

int g_destroyed = 0;
int g_alive = 0;

// Counts its own destruction: the session deletes itself.
class counted_session : public lm_orvo_session {
 public:
  counted_session() { ++g_alive; }
  ~counted_session() override {
    ++g_destroyed;
    --g_alive;
  }
};

// --- packages as an edge writes them ---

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

std::string chunk(uint8_t type, uint32_t id, const std::string& data, uint64_t extra = 0) {
  orvo_chunk_view v;
  v.type = type;
  v.chunk_id = id;
  v.length = static_cast<uint32_t>(data.size());
  v.extra = extra;
  v.data = reinterpret_cast<const uint8_t*>(data.data());
  std::string out(orvo_chunk_package_size(v.length), '\0');
  EXPECT_GT(orvo_encode_chunk(v, reinterpret_cast<uint8_t*>(out.data()), out.size()), 0);
  return out;
}

// Stream-data layout at the size peers rebuild: ppc x psize + 4 bytes.
std::string stream_data(uint32_t id, const std::string& stream) {
  std::string data(chunk_data_length(kDefaultPpc, kDefaultPsize), '\0');
  EXPECT_EQ(chunk_write_stream_layout(reinterpret_cast<uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
                                      id, reinterpret_cast<const uint8_t*>(stream.data()),
                                      static_cast<uint32_t>(stream.size())),
            0);
  return data;
}

std::string stream_chunk(uint32_t id) { return chunk(5, id, stream_data(id, "tags of " + std::to_string(id))); }

std::string logged_while(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class OrvoSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(global_loop_create_standalone(), 0);
    config_reset_defaults();
    config().http_dns_enable = 0;
    log_mask = LOG_BIT_DEBUG | LOG_BIT_STATE | LOG_BIT_ERROR;
    g_destroyed = 0;
    ASSERT_TRUE(edge_.listen());
  }

  // Sessions still running are cancelled and end at their next event,
  // which closing the edge's side brings.
  void TearDown() override {
    for (lm_cancel_record* r : started_) {
      cancel(r);
      cancel_record_unref(r);
    }
    edge_.drop_client();
    EXPECT_TRUE(run_until([] { return g_alive == 0; }, 3000));
    resolver_set_override("", "");
    resolver_set_system_lookup_for_test(nullptr);
    log_mask = 0;
  }

  // A session for the stream at URL, started; null when start failed (it
  // is then deleted here).
  lm_orvo_session* start(const std::string& url, uint32_t need_chunk_id = 0) {
    auto* s = new counted_session;
    s->controller = &ctl_;
    s->callbacks = recording_callbacks();
    s->need_chunk_id = need_chunk_id;
    lm_cancel_record* record = cancel_record_ref(s->cancel_record);
    if (s->start(url) != 0) {
      cancel_record_unref(record);
      orvo_session_destroy(s);
      return nullptr;
    }
    started_.push_back(record);
    return s;
  }

  // A session through the edge's address literal, its request read.
  lm_orvo_session* streaming_session(const std::string& query = "") {
    lm_orvo_session* s = start("http://" + edge_.host + "/cdn.example/live/abc.flv" + query);
    EXPECT_NE(s, nullptr);
    EXPECT_TRUE(edge_.accept_client());
    orvo_request req;
    EXPECT_TRUE(edge_.read_request(&req));
    return s;
  }

  bool events_reach(size_t n, int ms = 2000) {
    return run_until([&] { return ctl_.events.size() >= n; }, ms);
  }

  // Bytes sent so far have all been read (and counted) by the session.
  bool all_read(int ms = 2000) {
    return run_until([&] { return ctl_.cdn_bytes == edge_.sent; }, ms);
  }

  scripted_edge edge_;
  test_play_controller ctl_;
  std::vector<lm_cancel_record*> started_;
};

TEST_F(OrvoSession, PullsTheResponseAndEveryChunkInOrder) {
  resolver_set_override("edge.cdn.example", edge_.host);
  lm_orvo_session* s = start("http://edge.cdn.example:8080/live/abc.flv?t=1", 7);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->host, "edge.cdn.example");
  EXPECT_EQ(s->port, 8080);
  EXPECT_EQ(s->path, "/live/abc.flv?t=1");
  EXPECT_EQ(s->stream_path.joined(), "edge.cdn.example/live/abc");

  ASSERT_TRUE(edge_.accept_client());
  orvo_request req;
  ASSERT_TRUE(edge_.read_request(&req));
  EXPECT_EQ(req.stream_path, "edge.cdn.example/live/abc");
  EXPECT_EQ(req.parameter_text, "{\"stream_param\":\"t=1&need_chunk_id=7\"}");
  EXPECT_EQ(s->server_address, edge_.host);
  EXPECT_EQ(s->server_port, 3105);
  EXPECT_EQ(s->exchange_state, ORVO_STATE_WAITING);
  EXPECT_EQ((Events{"resolve 0", "connect 0"}), ctl_.events);

  pump(120);  // the response time is measured from the connect
  const std::string json = "{\"uid\":\"u1\",\"ppc\":\"32\",\"psize\":\"864\"}";
  const std::string meta(40, 'm');
  const std::string data5 = stream_data(5, "five");
  // Everything in one write: the session reads several packages at once;
  // package types 8 and 3 are consumed on the way.
  ASSERT_TRUE(edge_.send(response(200) + chunk(99, 0, json) + chunk(1, 0, meta, 0x0102030405060708ull) +
                         chunk(2, 0, "vsh") + chunk(3, 0, "ash") + package(8, "piece") + package(3, "x") +
                         chunk(4, 0, std::string("\0\0\0\0\0\x02\x2e\x04", 8)) + chunk(5, 5, data5) + stream_chunk(6)));
  ASSERT_TRUE(events_reach(10));
  ASSERT_TRUE(all_read());
  EXPECT_EQ((Events{"resolve 0", "connect 0", "response 0", "chunk 99:0", "chunk 1:0", "chunk 2:0", "chunk 3:0",
                    "chunk 4:0", "chunk 5:5", "chunk 5:6"}),
            ctl_.events);
  EXPECT_EQ(ctl_.peer_bytes, 0u);
  EXPECT_EQ(s->exchange_state, ORVO_STATE_STREAMING);
  EXPECT_EQ(s->last_chunk_id, 6u);
  EXPECT_GE(s->response_ms, 100u);
  EXPECT_LT(s->response_ms, 5000u);
  EXPECT_LT(s->connect_ms, 5000u);
  EXPECT_LT(s->resolve_ms, 5000u);

  ASSERT_EQ(ctl_.chunks.size(), 7u);
  const Chunk& m = *ctl_.chunks[1];
  EXPECT_EQ(bytes_of(m.data.get(), m.length), meta);
  EXPECT_EQ(m.extra, 0x0102030405060708ull);
  EXPECT_EQ(bytes_of(ctl_.chunks[0]->data.get(), ctl_.chunks[0]->length), json);
  const Chunk& c5 = *ctl_.chunks[5];
  EXPECT_EQ(c5.length, 27652u);
  EXPECT_EQ(c5.from_p2p, 0);
  EXPECT_EQ(bytes_of(c5.data.get(), c5.length), data5);
  uint32_t v = 0;
  uint32_t prefix = 0;
  ASSERT_EQ(chunk_stream_bytes(c5, &v), 0);
  ASSERT_EQ(chunk_id_prefix(c5, &prefix), 0);
  EXPECT_EQ(v, 4u);
  EXPECT_EQ(prefix, 5u);
  EXPECT_EQ(g_destroyed, 0);
}

TEST_F(OrvoSession, DataChunkIdJumpResetsThePlayPositionOnce) {
  lm_orvo_session* s = start("http://" + edge_.host + "/cdn.example/live/abc.flv");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(edge_.accept_client());
  orvo_request req;
  ASSERT_TRUE(edge_.read_request(&req));
  EXPECT_EQ(req.stream_path, "cdn.example/live/abc");
  EXPECT_EQ(req.parameter_text, "{\"stream_param\":\"\"}");  // need chunk id 0 asks for nothing

  std::string log = logged_while([&] {
    // Other chunk types carry id 0 and do not take part in the check.
    ASSERT_TRUE(edge_.send(response(206) + stream_chunk(5) + stream_chunk(6) + chunk(4, 0, std::string(8, '\0')) +
                           stream_chunk(8) + stream_chunk(9)));
    ASSERT_TRUE(events_reach(9));
  });
  EXPECT_EQ((Events{"resolve 0", "connect 0", "response 0", "chunk 5:5", "chunk 5:6", "chunk 4:0", "reset",
                    "chunk 5:8", "chunk 5:9"}),
            ctl_.events);
  EXPECT_EQ(count_of(log, "not continued"), 1u) << log;
  EXPECT_NE(log.find("orvo session recv chunkid not continued, last recv chunkid 6, cur chunkid 8 play restart.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Orvo receive RSP type message, resp_code: 206\n"), std::string::npos) << log;
  EXPECT_EQ(s->last_chunk_id, 9u);
}

TEST_F(OrvoSession, PackagesSplitOverReadsAreHandledOnceWhole) {
  streaming_session();
  const std::string rsp = response(200);
  ASSERT_TRUE(edge_.send(rsp.substr(0, 3)));
  ASSERT_TRUE(all_read());
  ASSERT_TRUE(edge_.send(rsp.substr(3, rsp.size() - 4)));
  ASSERT_TRUE(all_read());
  EXPECT_EQ(ctl_.events.size(), 2u);  // resolve, connect
  ASSERT_TRUE(edge_.send(rsp.substr(rsp.size() - 1)));
  ASSERT_TRUE(events_reach(3));
  EXPECT_EQ(ctl_.events.back(), "response 0");

  // A 27 KiB chunk package in pieces: part of its header, part of its
  // data, then its end together with a whole package and the start of a third.
  const std::string c7 = stream_chunk(7);
  const std::string c8 = stream_chunk(8);
  const std::string c9 = stream_chunk(9);
  for (const std::string& piece : {c7.substr(0, 3), c7.substr(3, 9000)}) {
    ASSERT_TRUE(edge_.send(piece));
    ASSERT_TRUE(all_read());
    EXPECT_EQ(ctl_.events.size(), 3u);
  }
  ASSERT_TRUE(edge_.send(c7.substr(9003) + c8 + c9.substr(0, 10)));
  ASSERT_TRUE(all_read());
  EXPECT_EQ((Events{"resolve 0", "connect 0", "response 0", "chunk 5:7", "chunk 5:8"}), ctl_.events);
  ASSERT_TRUE(edge_.send(c9.substr(10)));
  ASSERT_TRUE(events_reach(6));
  EXPECT_EQ(ctl_.events.back(), "chunk 5:9");
  for (size_t i = 0; i < 3; ++i) {
    const std::string& wire = i == 0 ? c7 : i == 1 ? c8 : c9;
    const Chunk& c = *ctl_.chunks[i];
    EXPECT_EQ(bytes_of(c.data.get(), c.length), wire.substr(kOrvoHeaderSize + kOrvoChunkHeaderSize)) << i;
  }
  EXPECT_EQ(g_destroyed, 0);
}

// A header that announces too long a body fails the session as soon as it
// is whole, also when it arrives in two receives behind a package that
// itself ran on over a receive.
TEST_F(OrvoSession, AnOverlongBodySplitOverReadsFailsAtItsHeader) {
  streaming_session();
  std::string long_body(kOrvoHeaderSize, '\0');
  orvo_write_header(kOrvoChunk, kOrvoMaxBodyLength + 1, reinterpret_cast<uint8_t*>(long_body.data()),
                    long_body.size());
  const std::string c1 = stream_chunk(1);
  std::string log = logged_while([&] {
    for (const std::string& piece : {response(200) + c1.substr(0, 100), c1.substr(100) + long_body.substr(0, 3)}) {
      ASSERT_TRUE(edge_.send(piece));
      ASSERT_TRUE(all_read());
    }
    EXPECT_EQ((Events{"resolve 0", "connect 0", "response 0", "chunk 5:1"}), ctl_.events);
    EXPECT_EQ(g_destroyed, 0);
    ASSERT_TRUE(edge_.send(long_body.substr(3)));
    ASSERT_TRUE(run_until([] { return g_destroyed == 1; }, 2000));
  });
  EXPECT_EQ((Events{"resolve 0", "connect 0", "response 0", "chunk 5:1", "chunk none -1", "failure"}), ctl_.events);
  EXPECT_NE(log.find("orvo package body too long"), std::string::npos) << log;
}

// A receive time-out reports by exchange state, then the session ends
// (without the failure callback: the report is the failure).
TEST_F(OrvoSession, ReceiveTimeOutBeforeAndAfterTheResponse) {
  struct Case {
    bool responded;
    Events tail;
  };
  const Case cases[] = {{false, {"response -1"}}, {true, {"response 0", "chunk 5:1", "chunk none -1"}}};
  config().orvo_recv_timeout = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.responded ? "after the response" : "before the response");
    scripted_edge edge;
    ASSERT_TRUE(edge.listen());
    ctl_.events.clear();
    g_destroyed = 0;
    ASSERT_NE(start("http://" + edge.host + "/cdn.example/live/abc.flv"), nullptr);
    ASSERT_TRUE(edge.accept_client());
    orvo_request req;
    ASSERT_TRUE(edge.read_request(&req));
    if (c.responded) {
      ASSERT_TRUE(edge.send(response(200) + stream_chunk(1)));
    }
    auto t0 = std::chrono::steady_clock::now();
    std::string log = logged_while([&] { ASSERT_TRUE(edge.wait_closed_by_session(4000)); });
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_NE(log.find("orvo recv timeout.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("orvo session close.\n"), std::string::npos) << log;
    Events want{"resolve 0", "connect 0"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(want, ctl_.events);
    EXPECT_EQ(g_destroyed, 1);
  }
}

// Every way the edge can end or break the exchange after the request: one
// report by the table, then the session closes its connection and ends.
TEST_F(OrvoSession, EveryFailureReportsOnceAndEndsTheSession) {
  struct Case {
    const char* name;
    std::string script;  // written after the request
    bool then_close;     // the edge closes its end after the script
    std::string refuse;  // the callback event that returns -1
    Events tail;         // events after resolve and connect
    const char* logged;
  };
  std::string long_body(kOrvoHeaderSize, '\0');
  orvo_write_header(kOrvoChunk, kOrvoMaxBodyLength + 1, reinterpret_cast<uint8_t*>(long_body.data()),
                    long_body.size());
  std::string overlong = chunk(5, 3, "abcd");
  overlong[kOrvoHeaderSize + 8] = 5;  // data length 5 in a body holding 4
  const Case cases[] = {
      {"refusal code", response(404), false, "", {"chunk none -1", "failure"}, "resp_code: 404\n"},
      {"undecodable response", package(1, "\x08\xff"), false, "", {"chunk none -1", "failure"},
       "Orvo receive RSP type package decode fail, bodylen: 2\n"},
      {"close package", response(200) + stream_chunk(1) + package(4, "") + stream_chunk(2), false, "",
       {"response 0", "chunk 5:1", "close 0", "failure"}, "orvo receive close type package\n"},
      {"end of stream", response(200), true, "", {"response 0", "failure"}, "orvo socket recv failed.\n"},
      {"end of stream before the response", "", true, "", {"failure"}, "orvo socket recv failed.\n"},
      {"body above the bound", response(200) + long_body, false, "", {"response 0", "chunk none -1", "failure"},
       "orvo package body too long"},
      {"chunk data past its package", response(200) + overlong, false, "",
       {"response 0", "chunk none -1", "failure"}, "exceeds package"},
      {"broken chunk before the response", overlong + response(200), false, "", {"response -1", "failure"},
       "exceeds package"},
      {"response refused by the controller", response(200) + stream_chunk(1), false, "response 0",
       {"response 0", "failure"}, "orvo session close.\n"},
      {"chunk refused by the controller", response(200) + stream_chunk(1) + stream_chunk(2), false, "chunk 5:1",
       {"response 0", "chunk 5:1", "failure"}, "orvo session close.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_edge edge;
    ASSERT_TRUE(edge.listen());
    ctl_.events.clear();
    ctl_.refuse = c.refuse;
    g_destroyed = 0;
    std::string log = logged_while([&] {
      ASSERT_NE(start("http://" + edge.host + "/cdn.example/live/abc.flv"), nullptr);
      ASSERT_TRUE(edge.accept_client());
      orvo_request req;
      ASSERT_TRUE(edge.read_request(&req));
      ASSERT_TRUE(edge.send(c.script));
      if (c.then_close) {
        edge.drop_client();
      } else {
        ASSERT_TRUE(edge.wait_closed_by_session());
      }
      ASSERT_TRUE(run_until([] { return g_destroyed == 1; }, 2000));
      pump(50);  // nothing more may follow
    });
    Events want{"resolve 0", "connect 0"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(want, ctl_.events);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("session/lm_orvo_session:"), std::string::npos) << log;
  }
}

TEST_F(OrvoSession, ResolveAndConnectFailuresReportTheirStep) {
  // No address for the name.
  resolver_set_system_lookup_for_test([](const char*, uint32_t*) { return -1; });
  ASSERT_NE(start("http://edge.unknown.example/live/abc.flv"), nullptr);
  ASSERT_TRUE(run_until([] { return g_destroyed == 1; }, 3000));
  EXPECT_EQ((Events{"resolve -1"}), ctl_.events);

  // Nobody listens on port 3105 of the address.
  ctl_.events.clear();
  std::string free_host;
  {
    scripted_edge gone;
    ASSERT_TRUE(gone.listen());
    free_host = gone.host;
  }
  ASSERT_NE(start("http://" + free_host + "/cdn.example/live/abc.flv"), nullptr);
  ASSERT_TRUE(run_until([] { return g_destroyed == 2; }, 3000));
  EXPECT_EQ((Events{"resolve 0", "connect -1"}), ctl_.events);

  // A listener whose queue is full never answers: the connect times out.
  ctl_.events.clear();
  config().orvo_connect_timeout = 1;
  scripted_edge full;
  ASSERT_TRUE(full.listen(0));
  ASSERT_TRUE(full.fill_queue());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_NE(start("http://" + full.host + "/cdn.example/live/abc.flv"), nullptr);
  pump(300);
  EXPECT_EQ((Events{"resolve 0"}), ctl_.events);
  ASSERT_TRUE(run_until([] { return g_destroyed == 3; }, 4000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ((Events{"resolve 0", "connect -1"}), ctl_.events);
}

TEST_F(OrvoSession, StartRefusesUrlsWithoutAStreamPath) {
  for (const char* url : {"ftp://cdn.example/live/abc.flv", "http://", "http://cdn.example/live",
                          "http://cdn.example/abc.flv", "http:///live/abc.flv", "http://127.0.0.1/live/abc.flv"}) {
    SCOPED_TRACE(url);
    g_destroyed = 0;
    EXPECT_EQ(start(url), nullptr);
    EXPECT_EQ(g_destroyed, 1);  // deleted by the caller, nothing left running
  }
  pump(20);
  EXPECT_TRUE(ctl_.events.empty());
}

// The controller stops a session only through the cancel bit: the session
// ends at its next event without calling anything.
TEST_F(OrvoSession, CancelledSessionEndsSilentlyAtItsNextEvent) {
  for (bool responded : {false, true}) {
    SCOPED_TRACE(responded ? "streaming" : "waiting for the response");
    scripted_edge edge;
    ASSERT_TRUE(edge.listen());
    ctl_.events.clear();
    g_destroyed = 0;
    lm_orvo_session* s = start("http://" + edge.host + "/cdn.example/live/abc.flv");
    ASSERT_NE(s, nullptr);
    lm_cancel_record* record = cancel_record_ref(s->cancel_record);
    ASSERT_TRUE(edge.accept_client());
    orvo_request req;
    ASSERT_TRUE(edge.read_request(&req));
    if (responded) {
      ASSERT_TRUE(edge.send(response(200)));
      ASSERT_TRUE(events_reach(3));
    }
    cancel(record);
    pump(30);
    EXPECT_EQ(g_destroyed, 0);  // nothing happened on its connection yet
    ASSERT_TRUE(edge.send(responded ? stream_chunk(1) : response(200)));
    ASSERT_TRUE(edge.wait_closed_by_session());
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(ctl_.events.size(), responded ? 3u : 2u);
    EXPECT_EQ(ctl_.cdn_bytes, responded ? response(200).size() : 0u);
    cancel_record_unref(record);
    ctl_.cdn_bytes = 0;
  }
}

// --- against the lab's edge double: a live stream from ffmpeg, cut into
// chunks as the edge of a CDN would, with its fault switches ---

size_t data_chunks(const Events& events) {
  size_t n = 0;
  for (const std::string& e : events) n += e.rfind("chunk 5:", 0) == 0;
  return n;
}

class OrvoSessionLiveEdge : public OrvoSession {
 protected:
  void TearDown() override {
    OrvoSession::TearDown();
    lab_.stop();
  }

  // Runs `lumora-lab edge` on 127.0.0.N:3105 with short chunks. The helper
  // asks for port 0; the --listen given here comes later and wins.
  bool start_edge(const std::vector<std::string>& switches) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      host_ = test::loopback_host(test::loopback_host_number(attempt + 125));
      std::vector<std::string> args{"--listen", host_ + ":3105", "--chunk-ms", "100"};
      args.insert(args.end(), switches.begin(), switches.end());
      if (lab_.start("edge", host_, args) && lab_.port == kOrvoPort) return true;
    }
    return false;
  }

  lm_orvo_session* pull() { return start("http://" + host_ + "/cdn.example/live/abc.flv"); }

  lab_test::lab_process lab_;
  std::string host_;
};

TEST_F(OrvoSessionLiveEdge, PullsALiveStreamInConsecutiveChunks) {
  ASSERT_TRUE(start_edge({}));
  lm_orvo_session* s = pull();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(run_until([&] { return data_chunks(ctl_.events) >= 10; }, 20000)) << lab_.log();
  const Events head{"resolve 0", "connect 0", "response 0", "chunk 99:0", "chunk 1:0", "chunk 2:0", "chunk 3:0",
                    "chunk 4:0"};
  ASSERT_GE(ctl_.events.size(), head.size());
  EXPECT_EQ(head, Events(ctl_.events.begin(), ctl_.events.begin() + head.size()));
  EXPECT_EQ(std::count(ctl_.events.begin(), ctl_.events.end(), "reset"), 0);
  EXPECT_EQ(std::count(ctl_.events.begin(), ctl_.events.end(), "failure"), 0);
  EXPECT_EQ(g_destroyed, 0);

  // The change of source in the layout the controller reads.
  const Chunk& src = *ctl_.chunks[0];
  cJSON* json = cJSON_ParseWithLength(reinterpret_cast<const char*>(src.data.get()), src.length);
  ASSERT_NE(json, nullptr);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(json, "ppc")), "32");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(json, "psize")), "864");
  cJSON_Delete(json);

  // Data chunks: consecutive ids, each in the peers' layout; the announced
  // key frame starts with a video key-frame tag.
  uint64_t key_position = UINT64_MAX;
  uint32_t last = 0;
  bool key_seen = false;
  for (const std::unique_ptr<Chunk>& c : ctl_.chunks) {
    if (c->type == CHUNK_KEY_POSITION && key_position == UINT64_MAX) {
      ASSERT_EQ(c->length, 8u);
      key_position = 0;
      for (uint32_t i = 0; i < 8; ++i) key_position = key_position << 8 | c->data[i];
    }
    if (c->type != CHUNK_STREAM_DATA) continue;
    if (last != 0) {
      EXPECT_EQ(c->chunk_id, last + 1);
    }
    last = c->chunk_id;
    EXPECT_EQ(c->length, 27652u);
    uint32_t prefix = 0;
    uint32_t v = 0;
    ASSERT_EQ(chunk_id_prefix(*c, &prefix), 0);
    ASSERT_EQ(chunk_stream_bytes(*c, &v), 0);
    EXPECT_EQ(prefix, c->chunk_id);
    uint32_t key_id = 0;
    uint32_t offset = 0;
    ASSERT_EQ(chunk_split_position(key_position, chunk_piece_area(32, 864), &key_id, &offset), 0);
    if (c->chunk_id == key_id) {
      key_seen = true;
      ASSERT_LT(offset + 12, v);
      EXPECT_EQ(c->data[4 + offset], 9);             // video tag
      EXPECT_EQ(c->data[4 + offset + 11] >> 4, 1);  // key frame
    }
  }
  EXPECT_TRUE(key_seen);
  EXPECT_EQ(s->last_chunk_id, last);
  EXPECT_GT(ctl_.cdn_bytes, 10u * 27652);
}

struct EdgeFault {
  const char* name;
  std::vector<std::string> switches;
  size_t chunks_before;  // data chunks that arrive before the fault shows
  Events tail;           // the events after them
  const char* logged;
  bool ends;  // the session ends; otherwise the stream goes on
};

void PrintTo(const EdgeFault& f, std::ostream* os) { *os << f.name; }

class OrvoSessionEdgeFault : public OrvoSessionLiveEdge, public ::testing::WithParamInterface<EdgeFault> {};

TEST_P(OrvoSessionEdgeFault, ReportsAsTheTableSays) {
  const EdgeFault& f = GetParam();
  config().orvo_recv_timeout = 1;
  ASSERT_TRUE(start_edge(f.switches));
  std::string log = logged_while([&] {
    ASSERT_NE(pull(), nullptr);
    if (f.ends) {
      ASSERT_TRUE(run_until([] { return g_destroyed == 1; }, 20000)) << lab_.log();
      pump(50);
    } else {
      ASSERT_TRUE(run_until([&] { return data_chunks(ctl_.events) >= f.chunks_before + 3; }, 20000)) << lab_.log();
    }
  });
  // The events after the data chunk the fault follows (after resolve and
  // connect when it comes first), key-frame positions left out.
  Events after;
  size_t seen = 0;
  for (size_t i = 0; i < ctl_.events.size(); ++i) {
    const std::string& e = ctl_.events[i];
    bool data = e.rfind("chunk 5:", 0) == 0;
    bool past = f.chunks_before == 0 ? i >= 2 : seen >= f.chunks_before;
    if (past && e != "chunk 4:0") after.push_back(e);
    seen += data;
  }
  if (f.ends) {
    EXPECT_EQ(data_chunks(ctl_.events), f.chunks_before) << lab_.log();
    EXPECT_EQ(f.tail, after);
  } else {
    Events others;
    for (const std::string& e : after)
      if (e.rfind("chunk 5:", 0) != 0) others.push_back(e);
    EXPECT_EQ(f.tail, others);
    if (!f.tail.empty()) {
      EXPECT_EQ(after.front(), f.tail.front());
    }
    EXPECT_EQ(g_destroyed, 0);
  }
  EXPECT_NE(log.find(f.logged), std::string::npos) << log;
}

std::string fault_name(const ::testing::TestParamInfo<EdgeFault>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    Switches, OrvoSessionEdgeFault,
    ::testing::Values(
        EdgeFault{"close after 3", {"--close-after", "3"}, 3, {"close 0", "failure"},
                  "orvo receive close type package\n", true},
        EdgeFault{"drop after 3", {"--drop-after", "3"}, 3, {"failure"}, "orvo socket recv failed.\n", true},
        EdgeFault{"skip after 3", {"--skip-after", "3"}, 3, {"reset"}, "not continued", false},
        EdgeFault{"overrun chunk", {"--garbage-after", "2"}, 2, {"chunk none -1", "failure"}, "exceeds package",
                  true},
        EdgeFault{"huge body", {"--garbage-after", "2", "--garbage", "huge"}, 2, {"chunk none -1", "failure"},
                  "orvo package body too long", true},
        EdgeFault{"unknown package", {"--garbage-after", "2", "--garbage", "unknown"}, 2, {},
                  "orvo ignore package, type:7, bodylen:3\n", false},
        EdgeFault{"piece package", {"--garbage-after", "2", "--garbage", "piece"}, 2, {},
                  "orvo receive piece type package\n", false},
        EdgeFault{"garbage response", {"--garbage-response"}, 0, {"chunk none -1", "failure"},
                  "Orvo receive RSP type package decode fail, bodylen: 2\n", true},
        EdgeFault{"refusal", {"--refuse", "404"}, 0, {"chunk none -1", "failure"}, "resp_code: 404\n", true},
        EdgeFault{"stall after 2", {"--stall-after", "2"}, 2, {"chunk none -1"}, "orvo recv timeout.\n", true},
        EdgeFault{"stall before the response", {"--stall-response"}, 0, {"response -1"}, "orvo recv timeout.\n",
                  true}),
    fault_name);

}  // namespace
}  // namespace lumora
