// Every fault switch of the lab's edge, and the origin's trickle, against
// the SDK at once: each case has its own edge and its own origin (both
// relaying the one live source) on a loopback address of its own, reached
// through a host name of its own. Per case two players read the SDK's
// loopback URL: ffmpeg decoding, and a reader that keeps the bytes. The
// stream must go on past the fault (the SDK falls back to the origin), or,
// where there is no other source, end; the kept stream's timestamps rise
// strictly in each track; the memory of this process (the SDK's host)
// stays bounded throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "e2e/e2e_support.h"

namespace lumora::e2e {
namespace {

constexpr size_t kBytesAfterFault = 200000;  // about two seconds of stream
#if defined(__SANITIZE_ADDRESS__)
#define LUMORA_E2E_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMORA_E2E_ASAN 1
#endif
#endif
#ifdef LUMORA_E2E_ASAN
// AddressSanitizer's shadow memory and its quarantine of freed blocks (256
// MiB at most) count in VmRSS.
constexpr long kRssBoundKb = 320 * 1024;
#else
constexpr long kRssBoundKb = 64 * 1024;
#endif
constexpr int kCaseLimitMs = 30000;

struct FaultCase {
  const char* name;
  std::vector<std::string> edge_args, origin_args;
  const char* fault_line;  // the double's log line of the fault
  bool flv_phase;          // a host outside the domain list: the origin only
  bool ends;               // no other source: the play ends
};

// What one case saw, checked on the main thread.
struct CaseResult {
  std::string setup_error;
  bool fault_seen = false;
  size_t bytes_at_fault = 0;
  RawResponse raw;
  int decoder_status = -1;
  long frames = 0;
  std::string decoder_err;
  bool decoder_ended = false;
  std::string double_log;
};

// 127.A.B.(C xor n): apart from the lab's own edge address (n > 0); e2e
// cases never run at once (their lock), so only this process uses these.
std::string case_ip(int n) {
  unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(128 + ((pid >> 16) & 63)) + "." + std::to_string((pid >> 8) & 255) + "." +
         std::to_string((pid & 255) ^ static_cast<unsigned>(n));
}
std::string case_host(const FaultCase& c, int n) {
  return "f" + std::to_string(n) + (c.flv_phase ? ".other" : ".live") + ".lumora.test";
}

// The first place where a track's timestamp does not rise, or "". Sequence
// headers and script tags carry no frame and are left out.
std::string timestamps_not_rising(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  if (at == std::string::npos) return "no response head";
  at += 4;
  if (response.compare(at, 3, "FLV") != 0) return "no FLV header";
  at += 13;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(response[i]); };
  long long last[2] = {-1, -1};
  size_t frames[2] = {0, 0};
  while (at + 11 <= response.size()) {
    uint32_t size = byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    if (at + 11 + size + 4 > response.size()) break;
    int type = byte(at) & 0x1f;
    uint32_t ts = static_cast<uint32_t>(byte(at + 7)) << 24 | byte(at + 4) << 16 | byte(at + 5) << 8 | byte(at + 6);
    bool frame = (type == 8 || type == 9) && size > 1 && byte(at + 12) != 0;
    if (frame) {
      int track = type == 9 ? 0 : 1;
      if (static_cast<long long>(ts) <= last[track])
        return std::string(track == 0 ? "video" : "audio") + " frame " + std::to_string(frames[track]) +
               ": timestamp " + std::to_string(ts) + " after " + std::to_string(last[track]);
      last[track] = ts;
      ++frames[track];
    }
    at += 11 + size + 4;
  }
  if (frames[0] == 0 || frames[1] == 0) return "no audio or no video frame";
  return "";
}

// One case on its own thread: its doubles, its two players, the reader's
// bytes until well past the fault (or the end), then the decoder's end.
void run_case(const E2eLab& lab, const FaultCase& c, int n, CaseResult* r) {
  const std::string ip = case_ip(n);
  const std::string source = "http://" + lab.ip + ":" + std::to_string(lab.origin.port) + "/live/src.flv";
  LabProcess origin, edge;
  std::vector<std::string> origin_args = {"--source", source};
  origin_args.insert(origin_args.end(), c.origin_args.begin(), c.origin_args.end());
  if (!origin.start("origin", ip, origin_args) || !origin.wait_for("[source] stream ready", 20000)) {
    r->setup_error = "origin: " + origin.log();
    return;
  }
  if (!c.flv_phase) {
    std::vector<std::string> edge_args = {"--listen", ip + ":3105", "--source", source};
    edge_args.insert(edge_args.end(), c.edge_args.begin(), c.edge_args.end());
    if (!edge.start("edge", "127.0.0.1", edge_args) || !edge.wait_for("[edge] first chunk", 20000)) {
      r->setup_error = "edge: " + edge.log();
      return;
    }
  }
  LabProcess& faulty = c.flv_phase ? origin : edge;
  std::string stream = "http://" + case_host(c, n) + ":" + std::to_string(origin.port) + "/live/fault.flv";
  std::string url = lab.local_url(stream);
  if (url.empty()) {
    r->setup_error = "no loopback URL for " + stream;
    return;
  }
  PlayerProcess decoder;
  // Audio and video only: at a switch the SDK sends the metadata again with
  // a later timestamp, which ffmpeg's FLV reader takes for a text stream
  // when it comes while the input is still being probed.
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-progress",
                                   "pipe:1", "-i", url, "-map", "0:v", "-map", "0:a", "-frames:v",
                                   c.ends ? "100000" : "150", "-f", "null", "-"};
  if (!decoder.start(args)) {
    r->setup_error = "ffmpeg did not start";
    return;
  }

  // The reader: both players' plays meet the fault (one edge connection
  // each); bytes are counted from the second fault line on.
  auto t0 = Steady::now();
  bool connected = false;
  int fd = open_get(url, &connected);
  if (fd >= 0) {
    r->raw.connected = true;
    char buf[65536];
    while (ms_since(t0) < kCaseLimitMs) {
      if (!r->fault_seen && faulty.wait_for(c.fault_line, 1, 2)) {
        r->fault_seen = true;
        r->bytes_at_fault = r->raw.bytes.size();
      }
      if (r->fault_seen && !c.ends && r->raw.bytes.size() >= r->bytes_at_fault + kBytesAfterFault) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        r->raw.eof = true;
        break;
      }
      r->raw.bytes.append(buf, static_cast<size_t>(got));
    }
    close(fd);
  }
  if (!r->fault_seen) r->fault_seen = faulty.wait_for(c.fault_line, 1, 2);
  r->decoder_ended = decoder.wait(std::max(1000, kCaseLimitMs - ms_since(t0)));
  r->decoder_status = decoder.status();
  r->frames = frames_decoded(decoder.out());
  r->decoder_err = decoder.err();
  r->double_log = faulty.log();
}

long self_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

const char kTrickleMs[] = "500";  // well inside the 2 s receive time-outs below

const std::vector<FaultCase> kCases = {
    {"CloseAfter", {"--close-after", "3"}, {}, "[edge] close package to", false, false},
    {"DropAfter", {"--drop-after", "3"}, {}, "[edge] dropping ", false, false},
    {"SkipAfter", {"--skip-after", "3"}, {}, "[edge] skipped chunk ", false, false},
    {"GarbageOverrun", {"--garbage-after", "3", "--garbage", "overrun"}, {}, "[edge] garbage package (overrun)",
     false, false},
    {"GarbageHuge", {"--garbage-after", "3", "--garbage", "huge"}, {}, "[edge] garbage package (huge)", false,
     false},
    {"GarbageUnknown", {"--garbage-after", "3", "--garbage", "unknown"}, {}, "[edge] garbage package (unknown)",
     false, false},
    {"GarbagePiece", {"--garbage-after", "3", "--garbage", "piece"}, {}, "[edge] garbage package (piece)", false,
     false},
    {"GarbageResponse", {"--garbage-response"}, {}, "[edge] garbage response to", false, false},
    {"Refuse", {"--refuse", "503"}, {}, "[edge] response 503 to", false, false},
    {"StallAfter", {"--stall-after", "3"}, {}, "[edge] stalled 127.", false, false},
    {"StallResponse", {"--stall-response"}, {}, "[edge] stalled before the response", false, false},
    {"EdgeTrickle", {"--trickle-after", "3", "--trickle-ms", kTrickleMs}, {}, "[edge] trickling to ", false, false},
    {"OriginTrickle", {}, {"--trickle-after", "200000", "--trickle-ms", kTrickleMs}, " trickling after 200000 bytes",
     true, true},
};

TEST(E2eFaultInjection, StreamGoesOnOrEndsWithRisingTimestampsAndBoundedMemory) {
  LabOptions o;
  o.with_edge = false;  // every case has its own
  o.orvo_recv_timeout = 2;
  o.http_recv_timeout = 2;
  for (size_t i = 0; i < kCases.size(); ++i)
    o.dns_map.push_back(case_host(kCases[i], static_cast<int>(i + 1)) + "=" + case_ip(static_cast<int>(i + 1)));
  E2eLab lab;
  lab.start(o);
  ASSERT_TRUE(lab.failed.empty()) << "lab double failed: " << lab.failed[0];

  std::vector<CaseResult> results(kCases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kCases.size(); ++i)
    threads.emplace_back(run_case, std::cref(lab), std::cref(kCases[i]), static_cast<int>(i + 1), &results[i]);
  std::atomic<bool> done{false};
  long max_rss_kb = 0;
  std::thread sampler([&] {
    while (!done) {
      max_rss_kb = std::max(max_rss_kb, self_rss_kb());
      usleep(100000);
    }
  });
  for (std::thread& t : threads) t.join();
  done = true;
  sampler.join();

  for (size_t i = 0; i < kCases.size(); ++i) {
    const FaultCase& c = kCases[i];
    const CaseResult& r = results[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(r.setup_error, "");
    EXPECT_TRUE(r.fault_seen) << "the double did not log the fault twice:\n" << r.double_log;
    EXPECT_TRUE(r.raw.connected);
    if (c.ends) {
      EXPECT_TRUE(r.raw.eof) << "the play did not end; " << r.raw.bytes.size() << " bytes";
      EXPECT_TRUE(r.decoder_ended) << "ffmpeg still plays";
    } else {
      EXPECT_FALSE(r.raw.eof) << "the play ended after " << r.raw.bytes.size() << " bytes";
      EXPECT_GE(r.raw.bytes.size(), r.bytes_at_fault + kBytesAfterFault)
          << "the stream stopped " << r.raw.bytes.size() - r.bytes_at_fault << " bytes after the fault";
      EXPECT_TRUE(r.decoder_ended) << "ffmpeg did not end";
      EXPECT_EQ(r.decoder_status, 0) << r.decoder_err;
      EXPECT_EQ(r.decoder_err, "");
      EXPECT_GE(r.frames, 150);
    }
    EXPECT_EQ(timestamps_not_rising(r.raw.bytes), "");
    if (testing::Test::HasFailure() && !r.raw.bytes.empty()) {
      // The kept bytes, for ffprobe.
      std::string file = "/tmp/lumora-e2e-fault-" + std::string(c.name) + ".flv";
      std::ofstream(file, std::ios::binary) << r.raw.bytes.substr(std::min(r.raw.bytes.size(), r.raw.bytes.find("\r\n\r\n") + 4));
      printf("%s: the player's bytes are in %s\n", c.name, file.c_str());
    }
  }
  EXPECT_LT(max_rss_kb, kRssBoundKb) << "highest VmRSS of the SDK's process, KiB";
  printf("highest VmRSS of the SDK's process: %ld KiB over %zu cases\n", max_rss_kb, kCases.size());
}

}  // namespace
}  // namespace lumora::e2e
