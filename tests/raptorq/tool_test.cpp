// lumora-rq end to end: the binary run through the shell on files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "raptorq/encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets a fresh directory, puts input files in it, runs the binary through the shell and
// judges the exit status and the bytes written. Encode output is cut into records of 8 + t bytes
// (big-endian chunk id, symbol id, symbol), which a test may reorder or shorten before decoding; a
// decoded chunk is a 4-byte id followed by k * t bytes. The library's encoder supplies the
// reference symbols. Each run overwrites "err", so it must be read before the next one.
struct RaptorqTool : ::testing::Test {
  std::string dir;
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array. If it fails, dir
    // stays empty and TearDown's rm gets no operand.
    char tmpl[] = "/tmp/lumora-rq-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  std::string path(const char* name) const { return dir + "/" + name; }
  void write(const char* name, const Bytes& b) const {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before a
    // following run() opens the file.
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                      static_cast<std::streamsize>(b.size()));
  }
  Bytes read(const char* name) const {
    std::ifstream f(path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  // Runs lumora-rq with args, stdin from `in`, stdout to `out`, stderr to
  // "err"; returns the exit status.
  int run(const std::string& args, const char* in, const char* out) const {
    // Nothing is quoted: the shell splits args into words, and file names must hold no spaces or
    // shell characters.
    std::string cmd = std::string(LUMORA_RQ_PATH) + " " + args + " < " + path(in) + " > " + path(out) +
                      " 2> " + path("err");
    int rc = std::system(cmd.c_str());
    // system() returns a wait status, not an exit code. The -1 for an abnormal end matches no
    // status the tests expect.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
};

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

std::vector<Bytes> split(const Bytes& b, size_t n) {
  std::vector<Bytes> out;
  // A tail shorter than n is dropped: 10 bytes with n = 4 give two pieces, so the piece count
  // alone does not reveal trailing bytes.
  for (size_t i = 0; i + n <= b.size(); i += n) out.emplace_back(b.begin() + i, b.begin() + i + n);
  return out;
}

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Three chunks, source symbol 0 never sent, records shuffled across chunks:
// every chunk comes back whole, tagged with its id. K = 100 pads to K' = 101,
// so repair identifiers start at 101; the records must be the encoder's.
TEST_F(RaptorqTool, EncodeThenDecodeShuffledInterleavedRecords) {
  const uint32_t k = 100;
  const uint32_t t = 16;
  Bytes chunks = random_bytes(3 * k * t, 8);
  write("chunks", chunks);
  ASSERT_EQ(run("encode --k 100 --t 16 --ids 1-99,101-104", "chunks", "records"), 0);
  auto records = split(read("records"), 8 + t);
  // Per chunk, 1-99 gives 99 records and 101-104 gives 4.
  ASSERT_EQ(records.size(), 3u * 103);
  lumora::rq::Encoder e;
  ASSERT_EQ(e.init(k, t, &chunks[k * t]), 0);  // chunk 1
  Bytes want(t);
  e.symbol(101, want.data());
  // Skipping chunk 0's 103 records and the 99 source records of chunk 1 lands on its first repair
  // record. This index holds only before the shuffle.
  EXPECT_EQ(be32(records[103 + 99].data()), 1u);
  EXPECT_EQ(be32(records[103 + 99].data() + 4), 101u);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), records[103 + 99].begin() + 8));

  std::shuffle(records.begin(), records.end(), std::mt19937(3));
  Bytes shuffled;
  for (auto& r : records) shuffled.insert(shuffled.end(), r.begin(), r.end());
  write("shuffled", shuffled);
  ASSERT_EQ(run("decode --k 100 --t 16", "shuffled", "decoded"), 0);
  auto decoded = split(read("decoded"), 4 + k * t);
  ASSERT_EQ(decoded.size(), 3u);
  std::vector<uint32_t> seen;
  for (auto& d : decoded) {
    uint32_t id = be32(d.data());
    // The id becomes an offset into chunks below, so a bad one must stop the test here.
    ASSERT_LT(id, 3u);
    seen.push_back(id);
    EXPECT_TRUE(std::equal(d.begin() + 4, d.end(), chunks.begin() + id * k * t)) << "chunk " << id;
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2}));
}

// --esi speaks RFC 6330 ESIs: for K = 100 (K' = 101) repair ESI 100 is
// internal id 101, both ways.
TEST_F(RaptorqTool, EsiNumberingShiftsRepairIdentifiersByKPrimeMinusK) {
  const uint32_t k = 100;
  const uint32_t t = 16;
  Bytes chunk = random_bytes(k * t, 12);
  write("chunk", chunk);
  // 98 source and 2 repair symbols, plus the one known padding symbol, make exactly K' = 101. With
  // no surplus, success depends on which ids are chosen.
  ASSERT_EQ(run("encode --k 100 --t 16 --esi --ids 2-99,100-101", "chunk", "records"), 0);
  auto records = split(read("records"), 8 + t);
  ASSERT_EQ(records.size(), 100u);
  lumora::rq::Encoder e;
  ASSERT_EQ(e.init(k, t, chunk.data()), 0);
  Bytes want(t);
  e.symbol(101, want.data());
  // The 98 source records come first, so index 98 is the first repair: its header keeps ESI 100
  // while its payload is internal symbol 101.
  EXPECT_EQ(be32(records[98].data() + 4), 100u);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), records[98].begin() + 8));
  ASSERT_EQ(run("decode --k 100 --t 16 --esi", "records", "decoded"), 0);
  Bytes decoded = read("decoded");
  ASSERT_EQ(decoded.size(), 4 + k * t);
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), decoded.begin() + 4));
  // The same records read as internal ids name padding and repair 101 only.
  EXPECT_EQ(run("decode --k 100 --t 16", "records", "decoded"), 1);
}

TEST_F(RaptorqTool, UndecodableChunkIsReportedAndTheOthersStillWritten) {
  write("chunks", random_bytes(2 * 32 * 8, 9));
  ASSERT_EQ(run("encode --k 32 --t 8 --ids 0-31", "chunks", "records"), 0);
  Bytes records = read("records");
  // A record is 8 + 8 = 16 bytes, so this cuts the last 16 records, which belong to chunk 1
  // because chunks are encoded in order.
  records.resize(records.size() - 16 * 16);  // chunk 1 keeps 16 of its 32 symbols
  write("short", records);
  EXPECT_EQ(run("decode --k 32 --t 8", "short", "decoded"), 1);
  auto decoded = split(read("decoded"), 4 + 32 * 8);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(be32(decoded[0].data()), 0u);
  Bytes err = read("err");
  EXPECT_NE(std::string(err.begin(), err.end()).find("chunk 1"), std::string::npos);
}

// Status 2 stands for unusable arguments, 1 for input that does not fit valid ones.
TEST_F(RaptorqTool, BadArgumentsAndTruncatedInputFail) {
  write("empty", {});
  EXPECT_EQ(run("decode --k 0 --t 8", "empty", "out"), 2);
  EXPECT_EQ(run("encode --k 32 --t 8", "empty", "out"), 2);  // no --ids
  EXPECT_EQ(run("encode --k 32 --t 8 --ids 9-3", "empty", "out"), 2);
  EXPECT_EQ(run("transcode --k 32 --t 8", "empty", "out"), 2);
  write("partial", random_bytes(100, 1));
  // One chunk needs 32 * 8 = 256 bytes, so 100 is a partial chunk.
  EXPECT_EQ(run("encode --k 32 --t 8 --ids 0", "partial", "out"), 1);
  EXPECT_EQ(run("decode --k 32 --t 8", "partial", "out"), 1);  // 100 bytes: not whole records
}

}  // namespace
