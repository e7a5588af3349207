// The origin source against the scripted HTTP server on loopback: what the
// sink gets for a stream, for a refused answer and for failures, and that a
// sink closing the source stops it.
#include "session/cdn/origin_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/config.h"
#include "sdk/log.h"
#include "support/log_capture.h"
#include "support/test_http_server.h"
#include "support/worker_loop_test.h"

namespace lumora {
namespace {

using namespace test;

// Ready and chunk calls share one list, so comparing it with {"ready"} also proves that the stream
// came as bytes and not as chunks.
struct RecordingSink : SourceSink {
  void on_source_ready(PlaySource&) override { events.push_back("ready"); }
  void on_source_chunk(PlaySource&, std::unique_ptr<Chunk>) override { events.push_back("chunk"); }
  void on_source_bytes(PlaySource& s, const uint8_t* data, size_t size) override {
    bytes.append(reinterpret_cast<const char*>(data), size);
    // Closes the source from inside its own callback, so the source has to notice on return and
    // stop there.
    if (close_at_bytes) s.close();
  }
  void on_source_batch_end(PlaySource&) override { ++batches; }
  void on_source_traffic(PlaySource&, uint64_t n, TrafficFrom from) override {
    EXPECT_EQ(from, TrafficFrom::kCdn);
    traffic += n;
  }
  void on_source_end(PlaySource& s, SourceEnd end) override {
    EXPECT_TRUE(s.closed());
    ends.push_back(end);
  }

  std::vector<std::string> events;
  std::string bytes;
  uint64_t traffic = 0;
  int batches = 0;
  std::vector<SourceEnd> ends;
  bool close_at_bytes = false;
};

class OriginSourceTest : public WorkerLoopTest {
 protected:
  OriginSourceTest() : WorkerLoopTest(kLogBitDebug | kLogBitError) {}
  void TearDown() override {
    source_.reset();
    WorkerLoopTest::TearDown();
  }

  // Pulls `url` until the source ends (or 8 s pass); the log meanwhile.
  std::string pull(const std::string& url) {
    return logged_while([&] {
      source_ = OriginSource::start(url, sink_);
      // A failed ASSERT leaves only this lambda; pull still returns the log and the calling test
      // goes on.
      ASSERT_NE(source_, nullptr);
      // Nothing reaches the sink from inside start().
      EXPECT_TRUE(sink_.events.empty() && sink_.ends.empty());
      EXPECT_TRUE(run_until([&] { return !sink_.ends.empty(); }));
    });
  }

  RecordingSink sink_;
  std::unique_ptr<OriginSource> source_;
};

// The 9-byte FLV file header and the 4-byte previous-tag-size that follows it. The length must be
// given: from the literal alone std::string would stop at the first zero byte, after 5 characters.
const std::string kFileHeader("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);

TEST_F(OriginSourceTest, TheStreamLessItsFileHeaderReachesTheSink) {
  TestHttpServer server;
  const std::string tags = "tag one|tag two|tag three";
  // The file header is split over two receives, and the tags over others.
  server.push(respond({"HTTP/1.1 200 OK\r\n\r\n" + kFileHeader.substr(0, 5), kFileHeader.substr(5) + "tag one|",
                       "tag two|", "tag three"},
                      30));
  const std::string url = server.url("/live/s.flv");
  std::string log = pull(url);
  EXPECT_EQ(sink_.events, std::vector<std::string>{"ready"});
  EXPECT_EQ(sink_.bytes, tags);
  // Traffic counts body bytes before the file header is taken off, and leaves out the HTTP head:
  // 13 + 25 = 38, of which the sink gets 25.
  EXPECT_EQ(sink_.traffic, kFileHeader.size() + tags.size());
  EXPECT_GE(sink_.batches, 2);
  EXPECT_EQ(sink_.ends, std::vector<SourceEnd>{SourceEnd::kEnded});
  EXPECT_TRUE(source_->closed());
  EXPECT_EQ(source_->kind(), PlaySource::Kind::kOrigin);
  EXPECT_NE(log.find("http flv stream ended, url=[" + url + "].\n"), std::string::npos) << log;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].substr(0, 27), "GET /live/s.flv HTTP/1.1\r\nA");
}

TEST_F(OriginSourceTest, FailuresEndTheSourceWithTheirStep) {
  struct Case {
    const char* name;
    Reply r;
    std::vector<std::string> lines;
    bool ready;
    SourceEnd end;
  } cases[] = {
      {"not found", respond({"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}),
       {"http response code 404.\n", "http pull flv stream failed.\n"}, false, SourceEnd::kRefused},
      {"body cut short", respond({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + kFileHeader + "abc"}),
       {"http recv response body failed, url=[", "http pull flv stream failed.\n"}, true,
       SourceEnd::kConnectionLost},
  };
  // The 404 must end the source before ready. The short body promises 100 bytes and sends 16, 13
  // of file header and "abc", so the sink already has ready and "abc" when the loss is reported.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = RecordingSink();
    TestHttpServer server;
    server.push(c.r);
    std::string log = pull(server.url("/live/s.flv"));
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(sink_.ends, std::vector<SourceEnd>{c.end});
    EXPECT_EQ(!sink_.events.empty(), c.ready);
    EXPECT_EQ(sink_.bytes, c.ready ? "abc" : "");
    // Without this the old source would live until pull assigns the new one, which happens only
    // after the new one has started.
    source_.reset();
  }

  // Nobody listening.
  sink_ = RecordingSink();
  uint16_t port = 0;
  {
    TestHttpServer gone;
    port = gone.port();
  }
  std::string log = pull("http://127.0.0.1:" + std::to_string(port) + "/live/s.flv");
  EXPECT_NE(log.find("http pull flv stream failed.\n"), std::string::npos) << log;
  EXPECT_EQ(sink_.ends, std::vector<SourceEnd>{SourceEnd::kConnectFailed});
}

// An FLV tag of `data` bytes of data, stamped ts: 11 + data + 4 bytes.
std::string tag(uint32_t ts, size_t data) {
  std::string t(11, '\0');
  t[0] = 9;
  t[3] = static_cast<char>(data);
  t[6] = static_cast<char>(ts);
  t += std::string(data, 'd');
  uint32_t prev = static_cast<uint32_t>(11 + data);
  for (int i = 3; i >= 0; --i) t += static_cast<char>(prev >> (8 * i));
  return t;
}

// The body must complete a tag within the receive time-out, not only bring
// bytes: tags cut over receives that each come in time keep the pull going
// past it, bytes that complete none end it as stalled.
TEST_F(OriginSourceTest, ABodyThatCompletesNoTagWithinTheReceiveTimeOutFails) {
  config().http_recv_timeout = 1;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  {
    SCOPED_TRACE("a tag every 150 ms, in thirds, for 2.4 s");
    std::string tags;
    std::vector<std::string> pieces = {head + kFileHeader};
    for (uint32_t i = 0; i < 16; ++i) {
      std::string t = tag(i * 40, 15 + i % 3);
      tags += t;
      // Data sizes of 15, 16 and 17 make tags of 30, 31 and 32 bytes, so each is cut into three
      // pieces. At 50 ms a piece, the 48 pieces take 2.4 s, well past the 1 s limit, while a tag
      // is completed every 150 ms.
      for (size_t at = 0; at < t.size(); at += 11) pieces.push_back(t.substr(at, 11));
    }
    TestHttpServer server;
    server.push(respond(pieces, 50));
    std::string log = pull(server.url("/live/s.flv"));
    EXPECT_EQ(sink_.ends, std::vector<SourceEnd>{SourceEnd::kEnded}) << log;
    EXPECT_EQ(sink_.bytes, tags);
    EXPECT_EQ(log.find("no progress"), std::string::npos) << log;
  }
  struct Case {
    const char* name;
    std::string whole;  // sent at once after the head
    std::string slow;   // then a byte every 20 ms
  } cases[] = {
      {"a tag trickled after a whole one", kFileHeader + tag(0, 20), tag(40, 400)},
      {"the file header trickled", "", kFileHeader + tag(0, 400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source_.reset();
    sink_ = RecordingSink();
    std::vector<std::string> pieces = {head + c.whole};
    for (char ch : c.slow) pieces.push_back(std::string(1, ch));
    TestHttpServer server;
    // At 20 ms a byte about 50 bytes arrive within the 1 s limit, too few to complete the tag. No
    // gap between bytes comes near the limit, so only the lack of a whole tag can end the pull.
    server.push(respond(pieces, 20));
    const std::string url = server.url("/live/s.flv");
    std::string log = pull(url);
    EXPECT_EQ(sink_.ends, std::vector<SourceEnd>{SourceEnd::kStalled}) << log;
    EXPECT_NE(log.find("http flv no progress in 1 s, url=[" + url + "].\n"), std::string::npos) << log;
    EXPECT_NE(log.find("http pull flv stream failed.\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("http flv stream ended"), std::string::npos) << log;
    // In the first case 48 bytes went out with the head, and less the 13 of file header the sink
    // must have the 35 of the whole tag. Only the start is compared, as bytes of the unfinished
    // tag may have followed; in the second case both sides are empty.
    EXPECT_EQ(sink_.bytes.substr(0, c.whole.size() > 13 ? c.whole.size() - 13 : 0),
              c.whole.size() > 13 ? c.whole.substr(13) : "");
  }
}

TEST_F(OriginSourceTest, ASinkThatClosesTheSourceHearsNothingMore) {
  TestHttpServer server;
  Reply r = respond({"HTTP/1.1 200 OK\r\n\r\n" + kFileHeader + "first", "second"}, 50);
  server.push(r);
  sink_.close_at_bytes = true;
  source_ = OriginSource::start(server.url("/live/s.flv"), sink_);
  ASSERT_NE(source_, nullptr);
  ASSERT_TRUE(run_until([&] { return !sink_.bytes.empty(); }));
  EXPECT_TRUE(source_->closed());
  // The condition never holds, so this runs for the full 300 ms, far beyond the 50 ms gap before
  // the second piece.
  run_until([] { return false; }, 300);  // the second piece arrives for nobody
  EXPECT_EQ(sink_.bytes, "first");
  // Not even the end of the batch in which the sink closed is reported, and a close by the sink
  // brings no on_source_end.
  EXPECT_EQ(sink_.batches, 0);
  EXPECT_TRUE(sink_.ends.empty());
}

TEST_F(OriginSourceTest, AnUnusableUrlDoesNotStart) {
  std::unique_ptr<OriginSource> s;
  // start reports an unusable URL by a null result and a log line, with no call to the sink, so
  // callers must check the pointer. pull would not do here, since it asserts a non-null source.
  std::string log = logged_while([&] { s = OriginSource::start("ftp://127.0.0.1/s.flv", sink_); });
  EXPECT_EQ(s, nullptr);
  EXPECT_NE(log.find("http pull flv stream failed.\n"), std::string::npos) << log;
  EXPECT_TRUE(sink_.events.empty() && sink_.ends.empty());
}

}  // namespace
}  // namespace lumora
