// The lab's CDN edge and origin doubles, checked from the wire: what the
// edge sends is reassembled into an FLV file from the key-frame position on
// and decoded by ffprobe, as is the origin's body; every fault switch is
// seen in the packages or the bytes that arrive.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/lab_wire.h"
#include "session/source/flv_tag_parser.h"
#include "session/cdn/orvo_wire.h"

namespace lumora {
namespace {

using namespace lab_wire;


// --- FLV ---

struct FlvTagInfo {
  size_t offset;  // of the tag's first byte in the walked bytes
  uint8_t type;
  // 0 when the tag has no data. For video the high four bits are the frame type and the low four
  // the codec.
  uint8_t first_data_byte;
  uint32_t size;
};

// Walks whole tags of bytes[from, ...) with the SDK's own tag parser; stops
// at the first incomplete tag. *end is where that tag (or the bytes) starts.
// False on a framing error.
bool walk_tags(const std::string& bytes, size_t from, std::vector<FlvTagInfo>* tags, size_t* end) {
  size_t at = from;
  while (at < bytes.size()) {
    // A new parser for each tag, so no state carries over from the one before.
    FlvTagParser parser;
    bool complete = false;
    // Returns the number of bytes consumed, or a negative value on a framing error.
    int n = parser.feed(u8(bytes) + at, bytes.size() - at, &complete);
    if (n < 0) return false;
    // Not an error: a capture can stop in the middle of a tag. The caller cuts the bytes at *end.
    if (!complete) break;
    tags->push_back({at, parser.tag_type(), parser.data_size() ? parser.tag_data()[0] : uint8_t{0},
                     parser.total_size()});
    at += static_cast<size_t>(n);
  }
  *end = at;
  // Also true when no whole tag was found, so callers check the number of tags themselves. On the
  // false return above, *end is not set.
  return true;
}

// 0x17 >> 4 is 1, a key frame; 0x27 >> 4 is 2, an inter frame. An AVC sequence header also starts
// with 0x17 and passes, so where the two must be told apart the second data byte decides.
bool is_video_key_frame(const FlvTagInfo& t) { return t.type == 9 && (t.first_data_byte >> 4) == 1; }

// Exactly one tag of `type` whose data starts with the two bytes given.
void expect_single_tag(const std::string& bytes, uint8_t type, uint8_t first, uint8_t second) {
  FlvTagParser parser;
  bool complete = false;
  // Consuming every byte rules out anything after the tag; the check of complete below rules out a
  // tag cut short.
  ASSERT_EQ(parser.feed(u8(bytes), bytes.size(), &complete), static_cast<int>(bytes.size()));
  ASSERT_TRUE(complete);
  EXPECT_EQ(parser.tag_type(), type);
  // Guards the two reads below.
  ASSERT_GE(parser.data_size(), 2u);
  EXPECT_EQ(parser.tag_data()[0], first);
  EXPECT_EQ(parser.tag_data()[1], second);
}

// ffprobe's packets of an FLV file: no error output, both streams present,
// timestamps strictly increasing in each.
void expect_decodes(const std::string& flv, size_t min_packets_per_stream) {
  static int n = 0;
  // The process id and the counter keep the names apart between test processes running side by
  // side and between calls in one process.
  std::string base = "/tmp/lumora-lab-test-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  std::string file = base + ".flv", errors = base + ".err";
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(flv.data(), 1, flv.size(), f), flv.size());
  fclose(f);
  // Errors go to a file of their own, so that they can't mix with the CSV lines read from the
  // pipe.
  std::string cmd =
      "ffprobe -v error -show_entries packet=pts_time,stream_index -of csv " + file + " 2>" + errors;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::map<int, std::vector<double>> pts;
  char line[256];
  while (fgets(line, sizeof line, p)) {
    int stream = -1;
    double t = 0;
    // ffprobe prints fields in its own order, whatever order the option names them in, so the
    // stream index comes before the time. A packet without a time prints N/A, which matches only
    // one field and fails here.
    ASSERT_EQ(sscanf(line, "packet,%d,%lf", &stream, &t), 2) << line;
    pts[stream].push_back(t);
  }
  // Also non-zero when the shell can't find ffprobe, so a machine without it fails the test rather
  // than passing it.
  int status = pclose(p);
  std::string error_text;
  f = fopen(errors.c_str(), "rb");
  if (f) {
    while (fgets(line, sizeof line, f)) error_text += line;
    fclose(f);
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(error_text, "");
  ASSERT_EQ(pts.size(), 2u) << "audio and video";
  for (const auto& [stream, times] : pts) {
    EXPECT_GE(times.size(), min_packets_per_stream) << "stream " << stream;
    // Packets come in file order, so a strict increase also rules out reordered frames, not only
    // repeated or backward times.
    for (size_t i = 1; i < times.size(); ++i)
      ASSERT_GT(times[i], times[i - 1]) << "stream " << stream << " packet " << i;
  }
  // HasFailure covers the whole running test, so after any earlier failure too the FLV and the
  // error text stay in /tmp to be looked at.
  if (!testing::Test::HasFailure()) {
    unlink(file.c_str());
    unlink(errors.c_str());
  }
}


// Stream bytes of consecutive data chunks concatenated, with where each
// chunk's bytes begin, so that a stream position (id x ppc x psize +
// offset) can be found in them.
struct Reassembly {
  std::string bytes;
  // Needed because positions step by kChunkBytes for each id, while the concatenated bytes hold
  // only what each chunk really carried.
  std::map<uint32_t, std::pair<size_t, size_t>> chunks;  // id -> (offset in bytes, V)

  // Offset in bytes of a stream position; false when it is not in a chunk.
  bool locate(uint64_t position, size_t* at) const {
    // With chunks of 32 x 864 = 27648 bytes, position 27650 is offset 2 in chunk 1.
    auto it = chunks.find(static_cast<uint32_t>(position / kChunkBytes));
    size_t offset = position % kChunkBytes;
    // An offset at or past V lies in the chunk's zero fill or tail, where there is no stream byte
    // to point at.
    if (it == chunks.end() || offset >= it->second.second) return false;
    *at = it->second.first + offset;
    return true;
  }
};

// Checks every data chunk's layout and that ids are consecutive; returns the
// concatenated stream bytes.
void reassemble(const Capture& cap, Reassembly* out) {
  Reassembly& r = *out;
  // 0 means that no chunk has been seen yet, so the first id is taken as it comes.
  uint32_t expected = 0;
  for (const Package* p : cap.data()) {
    OrvoChunkView v = p->chunk();
    // Four bytes of id prefix, then kChunkBytes.
    EXPECT_EQ(v.length, kChunkBytes + 4);
    EXPECT_EQ(be32(v.data), v.chunk_id) << "id prefix";
    const uint8_t* stream = nullptr;
    size_t size = 0;
    EXPECT_EQ(orvo_decode_stream_data(v.data, v.length, &stream, &size), 0);
    // The last three bytes of a chunk are never stream data, so a full chunk carries kChunkBytes -
    // 3.
    EXPECT_LE(size, kChunkBytes - 3);
    // From the end of the stream bytes up to the three-byte tail. Fatal, so that a badly filled
    // chunk gives one message and not thousands.
    for (size_t i = 4 + size; i < v.length - 3; ++i) ASSERT_EQ(v.data[i], 0) << "zero fill of " << v.chunk_id;
    if (expected != 0) {
      EXPECT_EQ(v.chunk_id, expected) << "consecutive ids";
    }
    expected = v.chunk_id + 1;
    // Must come before the append: the current size is where this chunk's bytes will begin.
    r.chunks[v.chunk_id] = {r.bytes.size(), size};
    r.bytes.append(reinterpret_cast<const char*>(stream), size);
  }
}

// The whole chunk data, id prefix and tail included where the chunk has them.
std::string chunk_data(const Package& p) {
  OrvoChunkView v = p.chunk();
  return std::string(reinterpret_cast<const char*>(v.data), v.length);
}

uint64_t key_position(const Package& p) {
  OrvoChunkView v = p.chunk();
  uint64_t position = 0;
  // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
  // value. On failure the caller sees the message and goes on with whatever position holds.
  EXPECT_EQ(orvo_decode_key_position(v.data, v.length, &position), 0);
  return position;
}

struct StreamCase {
  const char* name;
  bool via_origin;
  // Extra switches for the edge. An empty list also tells the test to expect full chunks.
  std::vector<std::string> args;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class EdgeStream : public testing::TestWithParam<StreamCase> {};

TEST_P(EdgeStream, ChunksFromTheKeyFramePositionDecodeInFfprobe) {
  EdgeRun run;
  // A fatal failure inside start() only leaves start(); the macro makes it end the test as well.
  ASSERT_NO_FATAL_FAILURE(run.start(GetParam().args, GetParam().via_origin));
  // About three seconds of stream: three key frames after the first.
  TcpClient c;
  Capture cap;
  ASSERT_TRUE(c.connect_to(run.host, kOrvoPort));
  ASSERT_TRUE(c.send_all(request_package(0)));
  auto keys = [](const Capture& k) {
    size_t n = 0;
    for (const Package& p : k.packages) n += p.is_chunk(kChunkTypeKeyPosition);
    return n;
  };
  // May also end by running out of time, so the count of key frames is checked again below.
  read_packages(c, &cap, 5000, [&](const Capture& k) { return keys(k) >= 4 && k.data_chunks >= 8; });
  ASSERT_GE(keys(cap), 4u) << run.edge.log();

  // Response, change of source, metadata, sequence headers, key frame.
  ASSERT_GE(cap.packages.size(), 6u);
  EXPECT_EQ(response_code(cap.packages[0]), 200);
  const std::vector<uint8_t> kHeadTypes = {kChunkTypeChangeSource, kChunkTypeMetadata, kChunkTypeVideoHeader,
                                           kChunkTypeAudioHeader, kChunkTypeKeyPosition};
  for (size_t i = 0; i < kHeadTypes.size(); ++i)
    ASSERT_TRUE(cap.packages[i + 1].is_chunk(kHeadTypes[i])) << "package " << i + 1;
  std::string source = chunk_data(cap.packages[1]);
  // The client needs these two numbers to turn a stream position into a chunk id and an offset.
  EXPECT_NE(source.find("\"ppc\":\"32\""), std::string::npos) << source;
  EXPECT_NE(source.find("\"psize\":\"864\""), std::string::npos) << source;
  EXPECT_NE(source.find("\"uid\":\"lab-edge-"), std::string::npos) << source;
  std::string meta = chunk_data(cap.packages[2]);
  ASSERT_GT(meta.size(), 13u);
  // The 9-byte FLV header, whose flags 5 mean audio and video, and the 4-byte zero size of the tag
  // before the first. The length is given because the literal contains NULs.
  EXPECT_EQ(meta.substr(0, 13), std::string("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13));
  ASSERT_NO_FATAL_FAILURE(expect_single_tag(meta.substr(13), 18, 0x02, 0x00));  // AMF0 string "onMetaData"
  std::string video_header = chunk_data(cap.packages[3]);
  std::string audio_header = chunk_data(cap.packages[4]);
  ASSERT_NO_FATAL_FAILURE(expect_single_tag(video_header, 9, 0x17, 0x00));  // key frame, AVC, sequence header
  ASSERT_NO_FATAL_FAILURE(expect_single_tag(audio_header, 8, 0xAF, 0x00));  // AAC 44 kHz stereo, sequence header

  Reassembly r;
  ASSERT_NO_FATAL_FAILURE(reassemble(cap, &r));
  // Some checks in reassemble are not fatal. This stops here on those too, since everything below
  // relies on the ids and sizes being right.
  ASSERT_FALSE(HasFailure());
  uint64_t start = key_position(cap.packages[5]);
  // The map is sorted by id, so begin() is the lowest chunk received.
  ASSERT_EQ(r.chunks.begin()->first, start / kChunkBytes) << "the first data chunk holds the key frame";
  size_t from = 0;
  ASSERT_TRUE(r.locate(start, &from));
  std::vector<FlvTagInfo> tags;
  size_t end = 0;
  // Starts at the key frame and not at the chunk's first byte, which can lie in the middle of a
  // tag.
  ASSERT_TRUE(walk_tags(r.bytes, from, &tags, &end));
  ASSERT_FALSE(tags.empty());
  EXPECT_TRUE(is_video_key_frame(tags[0]));

  // Every later key-frame position names the first byte of a key frame.
  std::map<size_t, FlvTagInfo> by_offset;
  for (const FlvTagInfo& t : tags) by_offset[t.offset] = t;
  size_t checked = 0;
  for (const Package& p : cap.packages) {
    if (!p.is_chunk(kChunkTypeKeyPosition)) continue;
    size_t at = 0;
    // A position can be announced before its chunk arrives, or point past the last whole tag.
    if (!r.locate(key_position(p), &at) || at >= end) continue;  // not arrived yet
    // Counted first, because operator[] below would insert an empty entry for an offset that is no
    // tag start.
    ASSERT_EQ(by_offset.count(at), 1u) << "position " << key_position(p) << " is not a tag start";
    EXPECT_TRUE(is_video_key_frame(by_offset[at]));
    ++checked;
  }
  // Keeps the loop from passing with everything skipped: at least four positions were seen, and
  // the newest may still be waiting for its bytes.
  EXPECT_GE(checked, 3u);

  size_t partial = 0;
  // Counts the chunks that carry less than the full kChunkBytes - 3.
  for (const auto& [id, place] : r.chunks) partial += place.second < kChunkBytes - 3;
  if (GetParam().args.empty()) {
    EXPECT_LE(partial, 1u) << "chunks are closed when full";
  } else {
    EXPECT_GE(partial, 3u) << "chunks closed early";
  }

  // A playable file in the order a player needs: FLV header and metadata, both sequence headers,
  // then whole tags from the key frame. The cut tag at the end is left out.
  std::string flv = meta + video_header + audio_header + r.bytes.substr(from, end - from);
  expect_decodes(flv, 40);
}

// Through the origin, chunks are also closed every 150 ms before they are
// full, so that positions are checked across zero fill.
const StreamCase kStreams[] = {
    {"OwnSource", false, {}},
    {"ViaOriginWithShortChunks", true, {"--chunk-ms", "150"}},
};

INSTANTIATE_TEST_SUITE_P(Lab, EdgeStream, testing::ValuesIn(kStreams),
                         [](const testing::TestParamInfo<StreamCase>& i) { return i.param.name; });

TEST(EdgeNeedChunkId, HonouredWhileHeldOtherwiseTheLatestKeyFrame) {
  EdgeRun run;
  ASSERT_NO_FATAL_FAILURE(run.start({"--hold", "8"}));
  Capture first = pull(run.host, request_package(0), 5000, 11);
  // These point into first's packages, so first must stay alive and unchanged while they are used.
  std::vector<const Package*> data = first.data();
  // With 11 chunks the newest is at index 10: index 7 is three behind it and within the 8 held,
  // index 0 is ten behind and out.
  ASSERT_GE(data.size(), 11u) << run.edge.log();

  // A chunk three behind the newest is still held: the stream resumes there
  // with the same bytes.
  uint32_t wanted = data[7]->chunk().chunk_id;
  Capture resumed = pull(run.host, request_package(wanted), 5000, 2);
  ASSERT_GE(resumed.data().size(), 1u);
  EXPECT_EQ(resumed.data()[0]->chunk().chunk_id, wanted);
  // Compares the whole chunk, zero fill included, so the edge must resend it as it was and not cut
  // it anew.
  EXPECT_EQ(chunk_data(*resumed.data()[0]), chunk_data(*data[7]));

  // The first chunk is gone by now: the stream starts at the key frame.
  uint32_t gone = data[0]->chunk().chunk_id;
  Capture fresh = pull(run.host, request_package(gone), 5000, 1);
  // The response, the five head packages and at least one data chunk.
  ASSERT_GE(fresh.packages.size(), 7u);
  ASSERT_TRUE(fresh.packages[5].is_chunk(kChunkTypeKeyPosition));
  uint32_t key_chunk = static_cast<uint32_t>(key_position(fresh.packages[5]) / kChunkBytes);
  // Without this the next check would prove nothing, as the wanted chunk and the key frame's chunk
  // could be the same.
  EXPECT_NE(key_chunk, gone);
  EXPECT_EQ(fresh.data()[0]->chunk().chunk_id, key_chunk);
}

TEST(EdgeRequest, SplitOverTwoWritesIsAnsweredOnce) {
  EdgeRun run;
  ASSERT_NO_FATAL_FAILURE(run.start({}));
  std::string request = request_package(7);
  TcpClient c;
  ASSERT_TRUE(c.connect_to(run.host, kOrvoPort));
  // Three bytes can't hold the request, so the edge has to keep them until the rest comes.
  ASSERT_TRUE(c.send_all(request.substr(0, 3)));
  Capture cap;
  // The condition is never true, so this listens for the full time.
  read_packages(c, &cap, 300, [](const Capture&) { return false; });
  EXPECT_TRUE(cap.packages.empty()) << "nothing before the whole request";
  ASSERT_TRUE(c.send_all(request.substr(3)));
  read_packages(c, &cap, 5000, [](const Capture& k) { return k.data_chunks >= 1; });
  ASSERT_GE(cap.packages.size(), 2u);
  EXPECT_EQ(response_code(cap.packages[0]), 200);
  EXPECT_EQ(run.edge.count("[edge] request live.lumora.test/live/lab {\"stream_param\":\"need_chunk_id=7\"} need 7"), 1)
      << run.edge.log();
  size_t responses = 0;
  for (const Package& p : cap.packages) responses += p.type == kOrvoResponse;
  // The log shows one request read; this shows one answer sent.
  EXPECT_EQ(responses, 1u);
}

// --- the edge's fault switches ---

std::vector<uint32_t> data_ids(const Capture& cap) {
  std::vector<uint32_t> ids;
  for (const Package* p : cap.data()) ids.push_back(p->chunk().chunk_id);
  return ids;
}

// Index of the package after the n-th data chunk.
size_t after_data_chunk(const Capture& cap, size_t n) {
  size_t seen = 0;
  // The count goes up only on data chunks, as && stops before ++seen on other packages. n counts
  // from 1; with fewer than n chunks the result is the end, and next_after then returns nullptr.
  for (size_t i = 0; i < cap.packages.size(); ++i)
    if (cap.packages[i].is_chunk(kChunkTypeStreamData) && ++seen == n) return i + 1;
  return cap.packages.size();
}

// The next package after the n-th data chunk that is not a key-frame position.
const Package* next_after(const Capture& cap, size_t n) {
  // Key-frame positions are skipped because they fall between data chunks wherever the stream has
  // a key frame, and would hide the package a fault put there.
  for (size_t i = after_data_chunk(cap, n); i < cap.packages.size(); ++i)
    if (!cap.packages[i].is_chunk(kChunkTypeKeyPosition)) return &cap.packages[i];
  return nullptr;
}

struct FaultCase {
  FaultCase(const char* n, std::vector<std::string> a, std::function<void(const Capture&)> c,
             std::string r = "")
      : name(n), args(std::move(a)), check(std::move(c)), request(std::move(r)) {}
  const char* name;
  std::vector<std::string> args;
  // An ASSERT in here returns only from this function, so nothing that depends on it may follow
  // the call.
  std::function<void(const Capture&)> check;
  std::string request;  // empty: a good request for need chunk id 0
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class EdgeFault : public testing::TestWithParam<FaultCase> {};

TEST_P(EdgeFault, SeenOnTheWire) {
  EdgeRun run;
  ASSERT_NO_FATAL_FAILURE(run.start(GetParam().args));
  std::string request = GetParam().request.empty() ? request_package(0) : GetParam().request;
  // Eight chunks leave room to see the stream go on after a fault at the second or third. Where
  // the edge falls silent, the time limit ends the read.
  Capture cap = pull(run.host, request, 1500, 8);
  GetParam().check(cap);
}

void expect_garbage_then_more(const Capture& cap, uint8_t type) {
  const Package* g = next_after(cap, 2);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->type, type);
  std::vector<uint32_t> ids = data_ids(cap);
  ASSERT_GE(ids.size(), 3u) << "the stream goes on";
  // The garbage uses up no id: the chunk after it carries straight on from the one before.
  EXPECT_EQ(ids[2], ids[1] + 1);
}

const FaultCase kFaults[] = {
    {"CloseAfter3", {"--close-after", "3"},
     [](const Capture& cap) {
       EXPECT_EQ(cap.data_chunks, 3u);
       ASSERT_FALSE(cap.packages.empty());
       // An orderly end: a close package with no body comes before the end of the connection.
       EXPECT_EQ(cap.packages.back().type, kOrvoClose);
       EXPECT_EQ(cap.packages.back().body_length, 0u);
       EXPECT_TRUE(cap.eof);
     }},
    {"DropAfter3", {"--drop-after", "3"},
     [](const Capture& cap) {
       EXPECT_EQ(cap.data_chunks, 3u);
       ASSERT_FALSE(cap.packages.empty());
       // An abrupt end: the third chunk is the last thing sent, with no close package after it.
       EXPECT_TRUE(cap.packages.back().is_chunk(kChunkTypeStreamData));
       EXPECT_TRUE(cap.eof);
     }},
    {"SkipAfter2", {"--skip-after", "2"},
     [](const Capture& cap) {
       std::vector<uint32_t> ids = data_ids(cap);
       ASSERT_GE(ids.size(), 4u);
       EXPECT_EQ(ids[1], ids[0] + 1);
       // With a first id of 10 the client sees 10, 11, 13, 14.
       EXPECT_EQ(ids[2], ids[1] + 2) << "one id left out";
       EXPECT_EQ(ids[3], ids[2] + 1);
     }},
    {"GarbageOverrun", {"--garbage-after", "2"},
     [](const Capture& cap) {
       const Package* g = next_after(cap, 2);
       ASSERT_NE(g, nullptr);
       OrvoChunkView v;
       EXPECT_EQ(g->type, kOrvoChunk);
       // The package itself is framed correctly and only the chunk inside it is broken, so the
       // reader can go on to the next package.
       EXPECT_EQ(orvo_decode_chunk(u8(g->body), g->body.size(), &v), -1) << "data runs past the body";
       expect_garbage_then_more(cap, kOrvoChunk);
     }},
    {"GarbageHuge", {"--garbage-after", "2", "--garbage", "huge"},
     [](const Capture& cap) {
       EXPECT_EQ(cap.data_chunks, 2u);
       EXPECT_TRUE(cap.oversize);
       // One byte over the limit, the smallest length a reader has to refuse. Nothing after it can
       // be framed, so the capture ends here.
       EXPECT_EQ(cap.packages.back().body_length, kOrvoMaxBodyLength + 1);
     }},
    {"GarbageUnknownType", {"--garbage-after", "2", "--garbage", "unknown"},
     [](const Capture& cap) { expect_garbage_then_more(cap, 7); }},
    {"GarbagePiece", {"--garbage-after", "2", "--garbage", "piece"},
     [](const Capture& cap) { expect_garbage_then_more(cap, kOrvoPiece); }},
    {"GarbageResponse", {"--garbage-response"},
     [](const Capture& cap) {
       ASSERT_EQ(cap.packages.size(), 1u);
       OrvoResponse r;
       EXPECT_EQ(cap.packages[0].type, kOrvoResponse);
       // A response by its type, but with a body that can't be decoded. The edge then sends
       // nothing more and leaves the connection open.
       EXPECT_EQ(orvo_decode_response(u8(cap.packages[0].body), cap.packages[0].body.size(), &r), -1);
       EXPECT_FALSE(cap.eof);
     }},
    {"Refuse404", {"--refuse", "404"},
     [](const Capture& cap) {
       ASSERT_EQ(cap.packages.size(), 1u);
       EXPECT_EQ(response_code(cap.packages[0]), 404);
       EXPECT_TRUE(cap.eof);
     }},
    {"StallAfter2", {"--stall-after", "2"},
     [](const Capture& cap) {
       EXPECT_EQ(cap.data_chunks, 2u);
       EXPECT_FALSE(cap.eof) << "the connection stays open";
     }},
    {"StallResponse", {"--stall-response"},
     [](const Capture& cap) {
       EXPECT_TRUE(cap.packages.empty());
       EXPECT_FALSE(cap.eof);
     }},
    {"BadRequestIsClosed", {},
     [](const Capture& cap) {
       // The request is answered with a plain close, without a response that carries an error
       // code.
       EXPECT_TRUE(cap.packages.empty());
       EXPECT_TRUE(cap.eof);
     },
     std::string("\x02\x00\x00\x00\x03\x08\x02\x12", 8)},
};

INSTANTIATE_TEST_SUITE_P(Lab, EdgeFault, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& i) { return i.param.name; });

// --- the origin ---

class OriginBody : public testing::TestWithParam<const char*> {};

TEST_P(OriginBody, DecodesInFfprobe) {
  LabProcess origin;
  std::string host = own_host();
  ASSERT_TRUE(origin.start("origin", host, {})) << origin.log();
  // Waits for the source separately, so that its start doesn't use up the time allowed for the
  // download.
  ASSERT_TRUE(origin.wait_for("[source] stream ready", 15000)) << origin.log();
  // The query after .flv must not keep the path from being accepted.
  HttpAnswer a = http_get(host, origin.port, "/live/lab.flv?t=1", GetParam(), 300000, 5000);
  ASSERT_EQ(a.head.substr(0, 15), "HTTP/1.1 200 OK") << a.head;
  EXPECT_NE(a.head.find("Content-Type: video/x-flv\r\n"), std::string::npos);
  bool chunked = a.head.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
  // HTTP/1.0 has no chunked coding, so there only the close can mark the end of the body.
  EXPECT_EQ(chunked, std::string(GetParam()) == "HTTP/1.1") << "chunked for 1.1, close-delimited for 1.0";
  ASSERT_GE(a.body.size(), 300000u);

  EXPECT_EQ(a.body.substr(0, 13), std::string("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13));
  std::vector<FlvTagInfo> tags;
  size_t end = 0;
  ASSERT_TRUE(walk_tags(a.body, 13, &tags, &end));
  // Guards the four indexes below.
  ASSERT_GE(tags.size(), 4u);
  EXPECT_EQ(tags[0].type, 18);
  EXPECT_EQ(tags[1].type, 9);  // sequence headers, then the GOP from its key frame
  EXPECT_EQ(tags[2].type, 8);
  EXPECT_TRUE(is_video_key_frame(tags[3]));
  // The body was cut wherever the download stopped, so only its whole tags go to ffprobe.
  expect_decodes(a.body.substr(0, end), 40);
}

INSTANTIATE_TEST_SUITE_P(Lab, OriginBody, testing::Values("HTTP/1.0", "HTTP/1.1"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           // Test names may not contain the slash or the dot of the version, so
                           // each version gets a word.
                           return std::string(i.param) == "HTTP/1.0" ? "CloseDelimited" : "Chunked";
                         });

TEST(OriginFault, EndAndStallAfterExactlyNBytes) {
  std::string host = own_host();
  for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
    SCOPED_TRACE(version);
    LabProcess ending, stalling;
    ASSERT_TRUE(ending.start("origin", host, {"--end-after", "50000"})) << ending.log();
    // Asks for 1 MiB, far more than 50000 bytes, so it is the origin and not the client that ends
    // the body.
    HttpAnswer a = http_get(host, ending.port, "/live/lab.flv", version, 1 << 20, 5000);
    EXPECT_EQ(a.body.size(), 50000u);
    EXPECT_TRUE(a.eof);
    // With chunked coding the ending is a proper one, with the final empty chunk; in HTTP/1.0
    // there is no such mark.
    EXPECT_EQ(a.terminated, std::string(version) == "HTTP/1.1");

    ASSERT_TRUE(stalling.start("origin", host, {"--stall-after", "50000"})) << stalling.log();
    ASSERT_TRUE(stalling.wait_for("[source] stream ready", 15000)) << stalling.log();
    HttpAnswer s = http_get(host, stalling.port, "/live/lab.flv", version, 1 << 20, 1500);
    // The same count for both versions: it is of body bytes, without the chunk framing.
    EXPECT_EQ(s.body.size(), 50000u);
    EXPECT_FALSE(s.eof) << "the connection stays open";
  }
}

TEST(OriginFault, PathNotEndingInFlvIsNotFound) {
  LabProcess origin;
  std::string host = own_host();
  ASSERT_TRUE(origin.start("origin", host, {})) << origin.log();
  // The path contains .flv but doesn't end in it, which a plain search for the text would let
  // through.
  HttpAnswer a = http_get(host, origin.port, "/live/lab.flv.txt", "HTTP/1.1", 1, 2000);
  EXPECT_EQ(a.head.substr(0, 12), "HTTP/1.1 404") << a.head;
}

}  // namespace
}  // namespace lumora
