// The trickle switches of the lab's edge and origin: after N data chunks
// (edge) or N body bytes (origin) the rest comes one byte per tick and the
// connection stays open. Seen from the wire: never more bytes than ticks
// since the connection was made, yet bytes keep coming, and they are the
// stream's continuation (the next orvo package, the next one-byte chunk).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tools/lab_wire.h"

namespace lumora {
namespace {

using namespace lab_wire;
using Steady = std::chrono::steady_clock;

constexpr int kTickMs = 100;

long ms_since(Steady::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count());
}

// Reads whatever comes for `ms` (no assertion on how much); false at the end
// of the stream.
bool read_for(TcpClient& c, int ms) {
  auto t0 = Steady::now();
  while (ms_since(t0) < ms) {
    if (!c.fill(c.in.size() + 1, 50) && c.eof) return false;
  }
  return true;
}

TEST(EdgeTrickle, AfterNChunksOneBytePerTickOnAnOpenConnection) {
  EdgeRun run;
  ASSERT_NO_FATAL_FAILURE(run.start({"--trickle-after", "2", "--trickle-ms", std::to_string(kTickMs)}));
  auto connected = Steady::now();
  TcpClient c;
  Capture cap;
  ASSERT_TRUE(c.connect_to(run.host, kOrvoPort));
  ASSERT_TRUE(c.send_all(request_package(0)));
  read_packages(c, &cap, 5000, [](const Capture& k) { return k.data_chunks >= 2; });
  ASSERT_EQ(cap.data_chunks, 2u) << run.edge.log();
  ASSERT_TRUE(run.edge.wait_for("[edge] trickling to ", 5000)) << run.edge.log();

  // The bytes left in c.in and those that follow all came after the fault:
  // at most one per tick since the connection was made.
  EXPECT_TRUE(read_for(c, 1000)) << "the connection stays open";
  EXPECT_LE(static_cast<long>(c.in.size()), ms_since(connected) / kTickMs + 1);
  // They go on, and they are the next package of the stream: a chunk package.
  ASSERT_TRUE(c.fill(kOrvoHeaderSize, 5000)) << "no more bytes; eof " << c.eof;
  EXPECT_EQ(static_cast<uint8_t>(c.in[0]), kOrvoChunk);
  EXPECT_LE(be32(u8(c.in) + 1), kOrvoMaxBodyLength);
  EXPECT_FALSE(c.eof);
}

class OriginTrickle : public testing::TestWithParam<const char*> {};

TEST_P(OriginTrickle, AfterNBytesOneBytePerTickOnAnOpenConnection) {
  const bool chunked = std::string(GetParam()) == "HTTP/1.1";
  LabProcess origin;
  std::string host = own_host();
  ASSERT_TRUE(origin.start("origin", host, {"--trickle-after", "50000", "--trickle-ms", std::to_string(kTickMs)}))
      << origin.log();
  ASSERT_TRUE(origin.wait_for("[source] stream ready", 15000)) << origin.log();
  auto connected = Steady::now();
  TcpClient c;
  ASSERT_TRUE(c.connect_to(host, origin.port));
  ASSERT_TRUE(c.send_all(std::string("GET /live/lab.flv ") + GetParam() + "\r\nHost: " + host + "\r\n\r\n"));
  while (c.in.find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(c.fill(c.in.size() + 1, 5000));
  std::string head = c.take(c.in.find("\r\n\r\n") + 4);
  ASSERT_EQ(head.find("Transfer-Encoding: chunked\r\n") != std::string::npos, chunked) << head;

  // The first 50000 body bytes as they come.
  HttpAnswer a;
  while (a.body.size() < 50000) {
    if (chunked) {
      ASSERT_TRUE(read_chunk(c, &a, 5000)) << "body ended at " << a.body.size();
    } else {
      ASSERT_TRUE(c.fill(1, 5000)) << "body ended at " << a.body.size();
      a.body += c.take(std::min(c.in.size(), 50000 - a.body.size()));
    }
  }
  ASSERT_EQ(a.body.size(), 50000u) << "the body is cut at exactly N bytes";
  ASSERT_TRUE(origin.wait_for(" trickling after ", 5000)) << origin.log();
  EXPECT_EQ(origin.count("trickling after 50000 bytes, one byte every 100 ms"), 1) << origin.log();

  EXPECT_TRUE(read_for(c, 1000)) << "the connection stays open";
  // A chunked byte is "1\r\nX\r\n" on the wire.
  const size_t wire_per_byte = chunked ? 6 : 1;
  EXPECT_LE(static_cast<long>(c.in.size()), (ms_since(connected) / kTickMs + 1) * static_cast<long>(wire_per_byte));
  ASSERT_TRUE(c.fill(3 * wire_per_byte, 5000)) << "no more bytes; eof " << c.eof;
  if (chunked) {
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(c.in.substr(i * 6, 3), "1\r\n") << "chunk " << i;
      EXPECT_EQ(c.in.substr(i * 6 + 4, 2), "\r\n") << "chunk " << i;
    }
  }
  EXPECT_FALSE(c.eof);
}

INSTANTIATE_TEST_SUITE_P(Lab, OriginTrickle, testing::Values("HTTP/1.0", "HTTP/1.1"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param) == "HTTP/1.0" ? "CloseDelimited" : "Chunked";
                         });

}  // namespace
}  // namespace lumora
