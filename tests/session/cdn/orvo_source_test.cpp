// The orvo source against a scripted edge on 127.0.0.N:3105: the test
// accepts the source's connection, checks its request, writes chosen
// packages (whole, split, several at once, broken) and watches the sink
// calls and edge events (readiness, header tags, key positions, changes of
// source, data chunks, play-position resets, traffic, the one end), the
// log and the connection.
#include "session/cdn/orvo_source.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "http/resolver.h"
#include "support/lab_process.h"
#include "sdk/config.h"
#include "sdk/lifetime.h"
#include "sdk/log.h"
#include "session/source/flv_tag_parser.h"
#include "support/log_capture.h"
#include "support/scripted_edge.h"
#include "support/worker_loop_test.h"

namespace lumora {
namespace {

using namespace test;
using Events = std::vector<std::string>;

// The controller's side as the source sees it: sink calls and edge events
// recorded as text, data chunks, header tags and changes of source kept,
// resets and CDN bytes counted. `refuse` names the event on which the sink
// closes the source, as a controller that drops it does.
class RecordingSink : public SourceSink, public EdgeEvents {
 public:
  void on_source_ready(PlaySource& s) override { record(s, "ready"); }
  void on_source_chunk(PlaySource& s, std::unique_ptr<Chunk> chunk) override {
    std::string event = "chunk " + std::to_string(chunk->type) + ":" + std::to_string(chunk->chunk_id);
    chunks.push_back(std::move(chunk));
    record(s, event);
  }
  void on_edge_header(OrvoSource& s, EdgeHeader kind, uint8_t* tag, uint32_t size, uint32_t) override {
    headers.emplace_back(reinterpret_cast<const char*>(tag), size);
    record(s, kind == EdgeHeader::kMetadata ? "metadata" : kind == EdgeHeader::kVideo ? "video header" : "audio header");
  }
  void on_edge_key_position(OrvoSource& s, uint32_t chunk_id, uint32_t offset) override {
    keys.emplace_back(chunk_id, offset);
    record(s, "key " + std::to_string(chunk_id) + ":" + std::to_string(offset));
  }
  void on_edge_source(OrvoSource& s, const EdgeSourceInfo& info) override {
    sources.push_back(info);
    record(s, "source " + info.uid);
  }
  void on_source_bytes(PlaySource& s, const uint8_t*, size_t) override { record(s, "bytes"); }
  void on_source_batch_end(PlaySource&) override {}
  void on_source_traffic(PlaySource& s, uint64_t bytes, TrafficFrom from) override {
    EXPECT_FALSE(s.closed());
    (from == TrafficFrom::kCdn ? cdn_bytes : peer_bytes) += bytes;
  }
  void on_source_end(PlaySource& s, SourceEnd end) override {
    EXPECT_TRUE(s.closed());  // closed before it reports
    ++ended;
    record(s, std::string("end ") + source_end_name(end));
  }
  void on_source_forget_position(PlaySource& s) override { record(s, "reset"); }

  Events events;
  std::vector<std::unique_ptr<Chunk>> chunks;
  std::vector<std::string> headers;
  std::vector<std::pair<uint32_t, uint32_t>> keys;
  std::vector<EdgeSourceInfo> sources;
  uint64_t cdn_bytes = 0;
  uint64_t peer_bytes = 0;
  int ended = 0;
  std::string refuse;

 private:
  void record(PlaySource& s, const std::string& event) {
    EXPECT_FALSE(s.closed() && event.rfind("end", 0) != 0) << event;  // nothing after close
    events.push_back(event);
    if (event == refuse) s.close();
  }
};

// --- packages as an edge writes them ---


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

// One FLV tag of `type` with `data`: header, data, previous-tag-size.
std::string flv_tag(uint8_t type, const std::string& data) {
  std::string t(11, '\0');
  t[0] = static_cast<char>(type);
  t[1] = static_cast<char>(data.size() >> 16);
  t[2] = static_cast<char>(data.size() >> 8);
  t[3] = static_cast<char>(data.size());
  t += data;
  uint32_t prev = static_cast<uint32_t>(11 + data.size());
  for (int i = 3; i >= 0; --i) t += static_cast<char>(prev >> (8 * i));
  return t;
}

const std::string kChangeSource = "{\"uid\":\"u1\",\"ppc\":\"32\",\"psize\":\"864\"}";

bool has(const std::string& log, const std::string& what) { return log.find(what) != std::string::npos; }

class OrvoSourceTest : public WorkerLoopTest {
 protected:
  OrvoSourceTest() : WorkerLoopTest(kLogBitDebug | kLogBitState | kLogBitError) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WorkerLoopTest::SetUp());
    config().http_dns_enable = 0;
    ASSERT_TRUE(edge_.listen());
  }

  // Sources still running are closed; their connections go with them.
  void TearDown() override {
    for (std::unique_ptr<OrvoSource>& s : started_) s->close();
    started_.clear();
    edge_.drop_client();
    pump(10);
    WorkerLoopTest::TearDown();
    resolver_set_override("", "");
    resolver_set_system_lookup_for_test(nullptr);
  }

  // A source for the stream at URL, started; null when start refused it.
  OrvoSource* start(const std::string& url, uint32_t need_chunk_id = 0) {
    OrvoSource::Options options;
    options.need_chunk_id = need_chunk_id;
    std::unique_ptr<OrvoSource> s = OrvoSource::start(url, options, sink_, sink_);
    if (!s) return nullptr;
    started_.push_back(std::move(s));
    return started_.back().get();
  }

  // A fresh source on a fresh edge, through the request and, when
  // `responded`, the response with chunk 1.
  void start_exchange(ScriptedEdge& edge, bool responded) {
    ASSERT_TRUE(edge.listen());
    sink_.events.clear();
    sink_.ended = 0;
    ASSERT_NE(start("http://" + edge.host + "/cdn.example/live/abc.flv"), nullptr);
    ASSERT_TRUE(edge.accept_client());
    OrvoRequest req;
    ASSERT_TRUE(edge.read_request(&req));
    if (responded) {
      ASSERT_TRUE(edge.send(response(200) + stream_chunk(1)));
    }
  }

  // A source through the edge's address literal, its request read.
  OrvoSource* streaming_source(const std::string& query = "") {
    OrvoSource* s = start("http://" + edge_.host + "/cdn.example/live/abc.flv" + query);
    EXPECT_NE(s, nullptr);
    EXPECT_TRUE(edge_.accept_client());
    OrvoRequest req;
    EXPECT_TRUE(edge_.read_request(&req));
    return s;
  }

  bool events_reach(size_t n, int ms = 2000) {
    return run_until([&] { return sink_.events.size() >= n; }, ms);
  }

  // Bytes sent so far have all been read (and counted) by the source.
  bool all_read(int ms = 2000) {
    return run_until([&] { return sink_.cdn_bytes == edge_.sent; }, ms);
  }

  bool ends(int count = 1, int ms = 3000) {
    return run_until([&] { return sink_.ended >= count; }, ms);
  }

  ScriptedEdge edge_;
  RecordingSink sink_;
  std::vector<std::unique_ptr<OrvoSource>> started_;
};

TEST_F(OrvoSourceTest, PullsTheResponseAndEveryChunkInOrder) {
  resolver_set_override("edge.cdn.example", edge_.host);
  const std::string file_header(kFlvFileHeaderSize, 'F');
  const std::string meta = flv_tag(18, std::string(40, 'm'));
  const std::string vsh = flv_tag(9, "vsh");
  const std::string ash = flv_tag(8, "ash");
  const std::string data5 = stream_data(5, "five");
  std::string log = logged_while([&] {
    OrvoSource* s = start("http://edge.cdn.example:8080/live/abc.flv?t=1", 7);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->url_parts().host, "edge.cdn.example");
    EXPECT_EQ(s->url_parts().port, 8080);
    EXPECT_EQ(s->url_parts().path, "/live/abc.flv?t=1");
    EXPECT_EQ(s->stream_path().joined(), "edge.cdn.example/live/abc");

    ASSERT_TRUE(edge_.accept_client());
    OrvoRequest req;
    ASSERT_TRUE(edge_.read_request(&req));
    EXPECT_EQ(req.stream_path, "edge.cdn.example/live/abc");
    EXPECT_EQ(req.parameter_text, "{\"stream_param\":\"t=1&need_chunk_id=7\"}");
    EXPECT_EQ(s->server_address(), edge_.host);
    EXPECT_EQ(s->server_port(), 3105);
    EXPECT_EQ(s->exchange_state(), kOrvoStateWaiting);
    EXPECT_TRUE(sink_.events.empty());

    pump(120);  // the response time is measured from the connect
    // Everything in one write: the source reads several packages at once;
    // package types 8 and 3, a chunk type it does not know and a header
    // chunk that is not one tag are passed over on the way.
    ASSERT_TRUE(edge_.send(response(200) + chunk(99, 0, kChangeSource) + chunk(1, 0, file_header + meta) +
                           chunk(2, 0, vsh) + chunk(3, 0, ash) + package(8, "piece") + package(3, "x") +
                           chunk(7, 0, "?") + chunk(2, 0, "vsh") +
                           chunk(4, 0, std::string("\0\0\0\0\0\x02\x2e\x04", 8)) +
                           chunk(5, 5, data5, 0x0102030405060708ull) + stream_chunk(6)));
    ASSERT_TRUE(events_reach(8));
    ASSERT_TRUE(all_read());
    // The key frame's stream position 142852 is chunk 5, offset 4612.
    EXPECT_EQ((Events{"ready", "source u1", "metadata", "video header", "audio header", "key 5:4612", "chunk 5:5",
                      "chunk 5:6"}),
              sink_.events);
    EXPECT_EQ(sink_.peer_bytes, 0u);
    EXPECT_EQ(s->exchange_state(), kOrvoStateStreaming);
    EXPECT_EQ(s->last_chunk_id(), 6u);
    EXPECT_GE(s->response_ms(), 100u);
    EXPECT_LT(s->response_ms(), 5000u);
    EXPECT_LT(s->connect_ms(), 5000u);
    EXPECT_LT(s->resolve_ms(), 5000u);
    EXPECT_FALSE(s->closed());
  });
  EXPECT_TRUE(has(log, "resolve [edge.cdn.example] to ip [" + edge_.host + "]."));
  EXPECT_TRUE(has(log, "orvo connect ok."));
  EXPECT_TRUE(has(log, "orvo recv response message ok."));
  EXPECT_TRUE(has(log, "unknow chunk type.")) << log;
  EXPECT_TRUE(has(log, "orvo header chunk type 2 is not one flv tag, len 3.")) << log;

  // The header tags without the metadata's file header; the layout.
  EXPECT_EQ(sink_.headers, (std::vector<std::string>{meta, vsh, ash}));
  ASSERT_EQ(sink_.sources.size(), 1u);
  EXPECT_EQ(sink_.sources[0].ppc, 32);
  EXPECT_EQ(sink_.sources[0].psize, 864);
  ASSERT_EQ(sink_.chunks.size(), 2u);
  const Chunk& c5 = *sink_.chunks[0];
  EXPECT_EQ(c5.extra, 0x0102030405060708ull);
  EXPECT_EQ(c5.length, 27652u);
  EXPECT_EQ(c5.from_p2p, 0);
  EXPECT_EQ(bytes_of(c5.data.get(), c5.length), data5);
  uint32_t v = 0;
  uint32_t prefix = 0;
  ASSERT_EQ(chunk_stream_bytes(c5, &v), 0);
  ASSERT_EQ(chunk_id_prefix(c5, &prefix), 0);
  EXPECT_EQ(v, 4u);
  EXPECT_EQ(prefix, 5u);
  EXPECT_EQ(sink_.ended, 0);
}

TEST_F(OrvoSourceTest, DataChunkIdJumpResetsThePlayPositionOnce) {
  OrvoSource* s = start("http://" + edge_.host + "/cdn.example/live/abc.flv");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(edge_.accept_client());
  OrvoRequest req;
  ASSERT_TRUE(edge_.read_request(&req));
  EXPECT_EQ(req.stream_path, "cdn.example/live/abc");
  EXPECT_EQ(req.parameter_text, "{\"stream_param\":\"\"}");  // need chunk id 0 asks for nothing

  std::string log = logged_while([&] {
    // Other chunk types carry id 0 and do not take part in the check.
    ASSERT_TRUE(edge_.send(response(206) + stream_chunk(5) + stream_chunk(6) + chunk(4, 0, std::string(8, '\0')) +
                           stream_chunk(8) + stream_chunk(9)));
    ASSERT_TRUE(events_reach(7));
  });
  EXPECT_EQ((Events{"ready", "chunk 5:5", "chunk 5:6", "key 0:0", "reset", "chunk 5:8", "chunk 5:9"}),
            sink_.events);
  EXPECT_EQ(count_of(log, "not continued"), 1u) << log;
  EXPECT_TRUE(has(log, "orvo session recv chunkid not continued, last recv chunkid 6, cur chunkid 8 play restart.\n"))
      << log;
  EXPECT_TRUE(has(log, "Orvo receive RSP type message, resp_code: 206\n")) << log;
  EXPECT_EQ(s->last_chunk_id(), 9u);
}

TEST_F(OrvoSourceTest, PackagesSplitOverReadsAreHandledOnceWhole) {
  streaming_source();
  const std::string rsp = response(200);
  ASSERT_TRUE(edge_.send(rsp.substr(0, 3)));
  ASSERT_TRUE(all_read());
  ASSERT_TRUE(edge_.send(rsp.substr(3, rsp.size() - 4)));
  ASSERT_TRUE(all_read());
  EXPECT_TRUE(sink_.events.empty());
  ASSERT_TRUE(edge_.send(rsp.substr(rsp.size() - 1)));
  ASSERT_TRUE(events_reach(1));
  EXPECT_EQ(sink_.events.back(), "ready");

  // A 27 KiB chunk package in pieces: part of its header, part of its
  // data, then its end together with a whole package and the start of a third.
  const std::string c7 = stream_chunk(7);
  const std::string c8 = stream_chunk(8);
  const std::string c9 = stream_chunk(9);
  for (const std::string& piece : {c7.substr(0, 3), c7.substr(3, 9000)}) {
    ASSERT_TRUE(edge_.send(piece));
    ASSERT_TRUE(all_read());
    EXPECT_EQ(sink_.events.size(), 1u);
  }
  ASSERT_TRUE(edge_.send(c7.substr(9003) + c8 + c9.substr(0, 10)));
  ASSERT_TRUE(all_read());
  EXPECT_EQ((Events{"ready", "chunk 5:7", "chunk 5:8"}), sink_.events);
  ASSERT_TRUE(edge_.send(c9.substr(10)));
  ASSERT_TRUE(events_reach(4));
  EXPECT_EQ(sink_.events.back(), "chunk 5:9");
  for (size_t i = 0; i < 3; ++i) {
    const std::string& wire = i == 0 ? c7 : i == 1 ? c8 : c9;
    const Chunk& c = *sink_.chunks[i];
    EXPECT_EQ(bytes_of(c.data.get(), c.length), wire.substr(kOrvoHeaderSize + kOrvoChunkHeaderSize)) << i;
  }
  EXPECT_EQ(sink_.ended, 0);
}

// A header that announces too long a body fails the source as soon as it
// is whole, also when it arrives in two receives behind a package that
// itself ran on over a receive.
TEST_F(OrvoSourceTest, AnOverlongBodySplitOverReadsFailsAtItsHeader) {
  streaming_source();
  std::string long_body(kOrvoHeaderSize, '\0');
  orvo_write_header(kOrvoChunk, kOrvoMaxBodyLength + 1, reinterpret_cast<uint8_t*>(long_body.data()),
                    long_body.size());
  const std::string c1 = stream_chunk(1);
  std::string log = logged_while([&] {
    for (const std::string& piece : {response(200) + c1.substr(0, 100), c1.substr(100) + long_body.substr(0, 3)}) {
      ASSERT_TRUE(edge_.send(piece));
      ASSERT_TRUE(all_read());
    }
    EXPECT_EQ((Events{"ready", "chunk 5:1"}), sink_.events);
    EXPECT_EQ(sink_.ended, 0);
    ASSERT_TRUE(edge_.send(long_body.substr(3)));
    ASSERT_TRUE(ends());
  });
  EXPECT_EQ((Events{"ready", "chunk 5:1", "end bad data"}), sink_.events);
  EXPECT_TRUE(has(log, "orvo package body too long")) << log;
  EXPECT_TRUE(has(log, "orvo recv chunk failed.")) << log;
}

// A source that stalls before or after the response ends with the line of
// its exchange state; `events` are those before its end.
struct StallCase {
  bool responded;
  Events events;
  const char* logged;
};
const StallCase kStallCases[] = {{false, {}, "orvo recv response message failed."},
                                 {true, {"ready", "chunk 5:1"}, "orvo recv chunk failed."}};

Events then(Events events, const std::string& last) {
  events.push_back(last);
  return events;
}

// A receive time-out logs by exchange state, then the source ends.
TEST_F(OrvoSourceTest, ReceiveTimeOutBeforeAndAfterTheResponse) {
  config().orvo_recv_timeout = 1;
  for (const StallCase& c : kStallCases) {
    SCOPED_TRACE(c.responded ? "after the response" : "before the response");
    ScriptedEdge edge;
    ASSERT_NO_FATAL_FAILURE(start_exchange(edge, c.responded));
    auto t0 = std::chrono::steady_clock::now();
    std::string log = logged_while([&] { ASSERT_TRUE(edge.wait_closed_by_session(4000)); });
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_TRUE(has(log, "orvo recv timeout.\n")) << log;
    EXPECT_TRUE(has(log, c.logged)) << log;
    EXPECT_TRUE(has(log, "orvo session close.\n")) << log;
    EXPECT_EQ(then(c.events, "end timed out"), sink_.events);
    EXPECT_EQ(sink_.ended, 1);
  }
}

// Bytes that trickle in never trip the receive time-out, but a package that
// is not whole within it is a stall all the same, logged by exchange state.
TEST_F(OrvoSourceTest, APackageTrickledPastTheReceiveTimeOutEndsTheSource) {
  config().orvo_recv_timeout = 1;
  for (const StallCase& c : kStallCases) {
    SCOPED_TRACE(c.responded ? "after the response" : "before the response");
    ScriptedEdge edge;
    ASSERT_NO_FATAL_FAILURE(start_exchange(edge, c.responded));
    // A package (whichever comes first), a byte at least 10 ms apart: it
    // would take seconds whole, and no gap comes near the time-out.
    const std::string slow = stream_chunk(c.responded ? 2 : 1);
    ASSERT_GT(slow.size(), 1000u);
    size_t at = 0;
    std::string log = logged_while([&] {
      while (at < slow.size() && sink_.ended == 0) {
        ASSERT_TRUE(edge.send(slow.substr(at++, 1)));
        pump(10);
      }
    });
    EXPECT_LT(at, slow.size()) << "the trickled package was taken whole";
    EXPECT_TRUE(has(log, "orvo no progress in 1 s.\n")) << log;
    EXPECT_FALSE(has(log, "orvo recv timeout.")) << log;
    EXPECT_TRUE(has(log, c.logged)) << log;
    EXPECT_EQ(then(c.events, "end stalled"), sink_.events);
    EXPECT_EQ(sink_.ended, 1);
  }
}

// Every way the edge can end or break the exchange after the request: the
// step's line by the table, then the source closes its connection and
// reports its end once. A sink that closes the source hears nothing more.
TEST_F(OrvoSourceTest, EveryFailureEndsTheSourceOnce) {
  struct Case {
    const char* name;
    std::string script;  // written after the request
    bool then_close;     // the edge closes its end after the script
    std::string refuse;  // the sink closes the source at this event
    Events events;
    const char* logged;
  };
  std::string long_body(kOrvoHeaderSize, '\0');
  orvo_write_header(kOrvoChunk, kOrvoMaxBodyLength + 1, reinterpret_cast<uint8_t*>(long_body.data()),
                    long_body.size());
  std::string overlong = chunk(5, 3, "abcd");
  overlong[kOrvoHeaderSize + 8] = 5;  // data length 5 in a body holding 4
  const std::string too_long_source = "{\"uid\":\"" + std::string(1100, 'u') + "\",\"ppc\":\"32\",\"psize\":\"864\"}";
  const Case cases[] = {
      {"refusal code", response(404), false, "", {"end refused"}, "resp_code: 404\n"},
      {"undecodable response", package(1, "\x08\xff"), false, "", {"end bad data"},
       "Orvo receive RSP type package decode fail, bodylen: 2\n"},
      {"close package", response(200) + stream_chunk(1) + package(4, "") + stream_chunk(2), false, "",
       {"ready", "chunk 5:1", "end ended"}, "orvo receive close type package\n"},
      {"end of stream", response(200), true, "", {"ready", "end connection lost"}, "orvo socket recv failed.\n"},
      {"end of stream before the response", "", true, "", {"end connection lost"}, "orvo socket recv failed.\n"},
      {"body above the bound", response(200) + long_body, false, "", {"ready", "end bad data"},
       "orvo package body too long"},
      {"chunk data past its package", response(200) + overlong, false, "", {"ready", "end bad data"},
       "exceeds package"},
      {"broken chunk before the response", overlong + response(200), false, "", {"end bad data"},
       "exceeds package"},
      {"stream chunk not of the layout", response(200) + chunk(5, 1, "abcd"), false, "", {"ready", "end bad data"},
       "orvo chunk 1 length 4, expected 27652.\n"},
      {"change of source without its members", response(200) + chunk(99, 0, "{}"), false, "",
       {"ready", "end bad data"}, "orvo change src refused, [{}].\n"},
      {"change of source of no layout", response(200) + chunk(99, 0, "{\"uid\":\"u\",\"ppc\":\"0\",\"psize\":\"864\"}"),
       false, "", {"ready", "end bad data"}, "orvo change src refused"},
      {"change of source too long", response(200) + chunk(99, 0, too_long_source), false, "",
       {"ready", "end bad data"}, "orvo change src too long"},
      {"response refused by the sink", response(200) + stream_chunk(1), false, "ready", {"ready"},
       "orvo session close.\n"},
      {"chunk refused by the sink", response(200) + stream_chunk(1) + stream_chunk(2), false, "chunk 5:1",
       {"ready", "chunk 5:1"}, "orvo session close.\n"},
      {"change of source refused by the sink", response(200) + chunk(99, 0, kChangeSource) + chunk(2, 0, "vsh"),
       false, "source u1", {"ready", "source u1"}, "orvo session close.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEdge edge;
    ASSERT_TRUE(edge.listen());
    sink_.events.clear();
    sink_.refuse = c.refuse;
    sink_.ended = 0;
    OrvoSource* s = nullptr;
    std::string log = logged_while([&] {
      s = start("http://" + edge.host + "/cdn.example/live/abc.flv");
      ASSERT_NE(s, nullptr);
      ASSERT_TRUE(edge.accept_client());
      OrvoRequest req;
      ASSERT_TRUE(edge.read_request(&req));
      ASSERT_TRUE(edge.send(c.script));
      if (c.then_close) {
        edge.drop_client();
      } else {
        ASSERT_TRUE(edge.wait_closed_by_session());
      }
      ASSERT_TRUE(run_until([&] { return s->closed(); }, 2000));
      pump(50);  // nothing more may follow
    });
    EXPECT_EQ(c.events, sink_.events);
    EXPECT_EQ(sink_.ended, c.refuse.empty() ? 1 : 0);
    EXPECT_TRUE(has(log, c.logged)) << log;
    EXPECT_EQ(has(log, "session/lm_orvo_session:"), c.refuse.empty()) << log;
  }
}

TEST_F(OrvoSourceTest, ResolveAndConnectFailuresLogTheirStep) {
  // No address for the name.
  resolver_set_system_lookup_for_test([](const char*, uint32_t*) { return -1; });
  std::string log = logged_while([&] {
    ASSERT_NE(start("http://edge.unknown.example/live/abc.flv"), nullptr);
    ASSERT_TRUE(ends(1));
  });
  EXPECT_EQ((Events{"end resolve failed"}), sink_.events);
  EXPECT_TRUE(has(log, "orvo resolve failed, close http session.")) << log;

  // Nobody listens on port 3105 of the address.
  std::string free_host;
  {
    ScriptedEdge gone;
    ASSERT_TRUE(gone.listen());
    free_host = gone.host;
  }
  log = logged_while([&] {
    ASSERT_NE(start("http://" + free_host + "/cdn.example/live/abc.flv"), nullptr);
    ASSERT_TRUE(ends(2));
  });
  EXPECT_EQ(count_of(log, "orvo connect failed."), 1u) << log;

  // A listener whose queue is full never answers: the connect times out.
  config().orvo_connect_timeout = 1;
  ScriptedEdge full;
  ASSERT_TRUE(full.listen(0));
  ASSERT_TRUE(full.fill_queue());
  auto t0 = std::chrono::steady_clock::now();
  log = logged_while([&] {
    ASSERT_NE(start("http://" + full.host + "/cdn.example/live/abc.flv"), nullptr);
    pump(300);
    EXPECT_EQ(sink_.ended, 2);
    ASSERT_TRUE(ends(3, 4000));
  });
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(count_of(log, "orvo connect failed."), 1u) << log;
  EXPECT_EQ((Events{"end resolve failed", "end connect failed", "end timed out"}), sink_.events);
}

TEST_F(OrvoSourceTest, StartRefusesUrlsWithoutAStreamPath) {
  for (const char* url : {"ftp://cdn.example/live/abc.flv", "http://", "http://cdn.example/live",
                          "http://cdn.example/abc.flv", "http:///live/abc.flv", "http://127.0.0.1/live/abc.flv"}) {
    SCOPED_TRACE(url);
    std::string log = logged_while([&] { EXPECT_EQ(start(url), nullptr); });
    EXPECT_TRUE(has(log, "orvo stream url can not be parsed, url=[" + std::string(url) + "].")) << log;
  }
  pump(20);
  EXPECT_TRUE(sink_.events.empty());
}

// The controller stops a source with close(): its connection goes at once
// and no sink call follows, whatever the edge sends.
TEST_F(OrvoSourceTest, AClosedSourceCallsNothingMore) {
  for (bool responded : {false, true}) {
    SCOPED_TRACE(responded ? "streaming" : "waiting for the response");
    ScriptedEdge edge;
    ASSERT_TRUE(edge.listen());
    sink_.events.clear();
    sink_.cdn_bytes = 0;
    OrvoSource* s = start("http://" + edge.host + "/cdn.example/live/abc.flv");
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(edge.accept_client());
    OrvoRequest req;
    ASSERT_TRUE(edge.read_request(&req));
    if (responded) {
      ASSERT_TRUE(edge.send(response(200)));
      ASSERT_TRUE(events_reach(1));
    }
    s->close();
    ASSERT_TRUE(edge.wait_closed_by_session());
    edge.send(responded ? stream_chunk(1) : response(200));
    pump(30);
    EXPECT_EQ(sink_.events.size(), responded ? 1u : 0u);
    EXPECT_EQ(sink_.cdn_bytes, responded ? response(200).size() : 0u);
    EXPECT_EQ(sink_.ended, 0);
  }
}

// A source closed and destroyed while its host name is being looked up:
// the answer comes later and finds nobody.
TEST_F(OrvoSourceTest, AnAnswerAfterTheSourceWentFindsNobody) {
  static std::atomic<bool> answer{false};
  answer = false;
  resolver_set_system_lookup_for_test([](const char*, uint32_t* address) {
    while (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *address = htonl(0x7f000001);
    return 0;
  });
  ASSERT_NE(start("http://edge.slow.example/live/abc.flv"), nullptr);
  pump(20);  // the lookup runs
  started_.back()->close();
  started_.clear();  // destroyed now
  answer = true;
  ASSERT_TRUE(run_until([] { return resolver_cache_size() > 0; }, 3000));
  pump(20);
  EXPECT_TRUE(sink_.events.empty());
  EXPECT_EQ(sink_.ended, 0);
}

// --- against the lab's edge double: a live stream from ffmpeg, cut into
// chunks as the edge of a CDN would, with its fault switches ---

size_t data_chunks(const Events& events) {
  size_t n = 0;
  for (const std::string& e : events) n += e.rfind("chunk 5:", 0) == 0;
  return n;
}

class OrvoSourceLiveEdge : public OrvoSourceTest {
 protected:
  void TearDown() override {
    OrvoSourceTest::TearDown();
    lab_.stop();
  }

  // Runs `lumora-lab edge` on 127.0.0.N:3105 with short chunks. The helper
  // asks for port 0; the --listen given here comes later and wins.
  bool start_edge(const std::vector<std::string>& switches) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      host_ = loopback_host(loopback_host_number(attempt + 125));
      std::vector<std::string> args{"--listen", host_ + ":3105", "--chunk-ms", "100"};
      args.insert(args.end(), switches.begin(), switches.end());
      if (lab_.start("edge", host_, args) && lab_.port == kOrvoPort) return true;
    }
    return false;
  }

  OrvoSource* pull() { return start("http://" + host_ + "/cdn.example/live/abc.flv"); }

  lab_test::LabProcess lab_;
  std::string host_;
};

TEST_F(OrvoSourceLiveEdge, PullsALiveStreamInConsecutiveChunks) {
  ASSERT_TRUE(start_edge({}));
  OrvoSource* s = pull();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(run_until([&] { return data_chunks(sink_.events) >= 10; }, 20000)) << lab_.log();
  // The change of source, the three header tags and the key position come first.
  ASSERT_GE(sink_.events.size(), 6u);
  EXPECT_EQ(sink_.events[0], "ready");
  EXPECT_EQ(sink_.events[1].rfind("source ", 0), 0u) << sink_.events[1];
  EXPECT_EQ((Events{"metadata", "video header", "audio header"}), Events(sink_.events.begin() + 2, sink_.events.begin() + 5));
  EXPECT_EQ(sink_.events[5].rfind("key ", 0), 0u) << sink_.events[5];
  EXPECT_EQ(std::count(sink_.events.begin(), sink_.events.end(), "reset"), 0);
  EXPECT_EQ(sink_.ended, 0);

  // The change of source in the layout the controller reads.
  ASSERT_EQ(sink_.sources.size(), 1u);
  EXPECT_FALSE(sink_.sources[0].uid.empty());
  EXPECT_EQ(sink_.sources[0].ppc, 32);
  EXPECT_EQ(sink_.sources[0].psize, 864);

  // Data chunks: consecutive ids, each in the peers' layout; the announced
  // key frame starts with a video key-frame tag.
  ASSERT_FALSE(sink_.keys.empty());
  const auto [key_id, offset] = sink_.keys[0];
  uint32_t last = 0;
  bool key_seen = false;
  for (const std::unique_ptr<Chunk>& c : sink_.chunks) {
    ASSERT_EQ(c->type, kChunkStreamData);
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
    if (c->chunk_id == key_id) {
      key_seen = true;
      ASSERT_LT(offset + 12, v);
      EXPECT_EQ(c->data[4 + offset], 9);             // video tag
      EXPECT_EQ(c->data[4 + offset + 11] >> 4, 1);  // key frame
    }
  }
  EXPECT_TRUE(key_seen);
  EXPECT_EQ(s->last_chunk_id(), last);
  EXPECT_GT(sink_.cdn_bytes, 10u * 27652);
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

class OrvoSourceEdgeFault : public OrvoSourceLiveEdge, public ::testing::WithParamInterface<EdgeFault> {};

TEST_P(OrvoSourceEdgeFault, ReportsAsTheTableSays) {
  const EdgeFault& f = GetParam();
  config().orvo_recv_timeout = 1;
  ASSERT_TRUE(start_edge(f.switches));
  std::string log = logged_while([&] {
    ASSERT_NE(pull(), nullptr);
    if (f.ends) {
      ASSERT_TRUE(run_until([&] { return sink_.ended == 1; }, 20000)) << lab_.log();
      pump(50);
    } else {
      ASSERT_TRUE(run_until([&] { return data_chunks(sink_.events) >= f.chunks_before + 3; }, 20000)) << lab_.log();
    }
  });
  // The events after the data chunk the fault follows (all of them when
  // it comes first), key-frame positions left out.
  Events after;
  size_t seen = 0;
  for (size_t i = 0; i < sink_.events.size(); ++i) {
    const std::string& e = sink_.events[i];
    bool data = e.rfind("chunk 5:", 0) == 0;
    bool past = seen >= f.chunks_before;
    if (past && e.rfind("key ", 0) != 0) after.push_back(e);
    seen += data;
  }
  if (f.ends) {
    EXPECT_EQ(data_chunks(sink_.events), f.chunks_before) << lab_.log();
    EXPECT_EQ(f.tail, after);
  } else {
    Events others;
    for (const std::string& e : after)
      if (e.rfind("chunk 5:", 0) != 0) others.push_back(e);
    EXPECT_EQ(f.tail, others);
    if (!f.tail.empty()) {
      EXPECT_EQ(after.front(), f.tail.front());
    }
    EXPECT_EQ(sink_.ended, 0);
  }
  EXPECT_NE(log.find(f.logged), std::string::npos) << log;
}

std::string fault_name(const ::testing::TestParamInfo<EdgeFault>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    Switches, OrvoSourceEdgeFault,
    ::testing::Values(
        EdgeFault{"close after 3", {"--close-after", "3"}, 3, {"end ended"},
                  "orvo receive close type package\n", true},
        EdgeFault{"drop after 3", {"--drop-after", "3"}, 3, {"end connection lost"}, "orvo socket recv failed.\n",
                  true},
        EdgeFault{"skip after 3", {"--skip-after", "3"}, 3, {"reset"}, "not continued", false},
        EdgeFault{"overrun chunk", {"--garbage-after", "2"}, 2, {"end bad data"}, "exceeds package",
                  true},
        EdgeFault{"huge body", {"--garbage-after", "2", "--garbage", "huge"}, 2, {"end bad data"},
                  "orvo package body too long", true},
        EdgeFault{"unknown package", {"--garbage-after", "2", "--garbage", "unknown"}, 2, {},
                  "orvo ignore package, type:7, bodylen:3\n", false},
        EdgeFault{"piece package", {"--garbage-after", "2", "--garbage", "piece"}, 2, {},
                  "orvo receive piece type package\n", false},
        EdgeFault{"garbage response", {"--garbage-response"}, 0, {"end bad data"},
                  "Orvo receive RSP type package decode fail, bodylen: 2\n", true},
        EdgeFault{"refusal", {"--refuse", "404"}, 0, {"end refused"}, "resp_code: 404\n", true},
        EdgeFault{"stall after 2", {"--stall-after", "2"}, 2, {"end timed out"}, "orvo recv timeout.\n", true},
        EdgeFault{"stall before the response", {"--stall-response"}, 0, {"end timed out"}, "orvo recv timeout.\n",
                  true}),
    fault_name);

}  // namespace
}  // namespace lumora
