// The origin double: the live stream as HTTP-FLV. A GET of any path ending
// in ".flv" is answered 200 with an endless FLV body: the file header, the
// script tag, both sequence headers, the cached GOP from the latest key
// frame, then the live tags. The body is close-delimited for HTTP/1.0 and
// chunked for HTTP/1.1 unless --body says otherwise; a fault switch ends,
// stalls or trickles it after a given number of body bytes.
#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "lab.h"
#include "lab_fanout.h"
#include "lab_source.h"

namespace lab {

namespace {

// Limit on input that still has no blank line; past it the client gets a 400.
constexpr size_t kMaxRequestHead = 16384;

enum class BodyMode { kAutomatic, kClose, kChunked };

// For the three byte limits -1 means off and 0 is a real value: --end-after 0 ends the body before
// its first byte. configure lets at most one be set.
struct OriginOptions {
  SourceOptions source;
  BodyMode body = BodyMode::kAutomatic;
  long end_after = -1;    // body bytes, then the body ends
  long stall_after = -1;  // body bytes, then nothing more
  long trickle_after = -1;  // body bytes, then one byte per tick
  long trickle_ms = 4000;
};

using State = FanoutClient::State;

// `sent` leaves out response headers and chunk framing, so the fault switches cut at the same
// stream byte in both body modes.
struct OriginClient : FanoutClient {
  bool chunked = false;
  long sent = 0;  // body bytes
};

// Turns each connection into one HTTP response. read_request parses the head and answers;
// begin_body sends the stream's start; on_media_tag then feeds each live tag to body(), which
// applies the fault switches and passes what is left to write_body for framing and counting.
// Connection states and queues are kept in clients_.
class Origin : public LiveFanout {
 public:
  explicit Origin(const OriginOptions& o) : LiveFanout("origin", "closed after its last byte", o.source), opt_(o) {}

  void on_media_tag(const FlvTag& tag) override;

 private:
  // The connections' part that is HTTP's.
  std::unique_ptr<FanoutClient> new_client() override { return std::make_unique<OriginClient>(); }
  // The downcasts here hold because new_client makes nothing but OriginClient.
  void on_request_input(FanoutClient* c) override { read_request(static_cast<OriginClient*>(c)); }
  // Going through write_body keeps a dripped byte framed as a chunk when needed, and counted in
  // `sent`.
  void write_drip(FanoutClient* c, char byte) override { write_body(static_cast<OriginClient*>(c), &byte, 1); }

  void read_request(OriginClient* c);
  void answer(OriginClient* c, const std::string& head);
  void begin_body(OriginClient* c);
  void body(OriginClient* c, const std::string& bytes);
  void write_body(OriginClient* c, const char* bytes, size_t n);
  void start_trickle(OriginClient* c, std::string pending);

  OriginOptions opt_;
};

void Origin::read_request(OriginClient* c) {
  evbuffer* in = bufferevent_get_input(c->bev);
  evbuffer_ptr end = evbuffer_search(in, "\r\n\r\n", 4, nullptr);
  // The head is not complete yet: the bytes stay in the input buffer and the search starts over
  // when more arrive.
  if (end.pos < 0) {
    if (evbuffer_get_length(in) > kMaxRequestHead) {
      answer(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      clients_.close_after_flush(c);
    }
    return;
  }
  std::string head(reinterpret_cast<const char*>(evbuffer_pullup(in, end.pos)), static_cast<size_t>(end.pos));
  // The extra 4 removes the blank line too.
  evbuffer_drain(in, static_cast<size_t>(end.pos) + 4);
  std::string line = head.substr(0, head.find("\r\n"));
  printf("[origin] %s from %s\n", line.c_str(), c->peer.c_str());
  // METHOD SP TARGET SP HTTP/1.x
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  // The version must be the last 8 characters. In "GET /a.flv HTTP/1.1" sp2 is 10 and the size is
  // 19, which is sp2 + 9; the minor digit is then at sp2 + 8.
  if (sp2 == std::string::npos || line.compare(sp2 + 1, 7, "HTTP/1.") != 0 || line.size() != sp2 + 9) {
    answer(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    clients_.close_after_flush(c);
    return;
  }
  std::string method = line.substr(0, sp1);
  std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The query is cut off first, so "/live/demo.flv?t=1" still ends in ".flv".
  path = path.substr(0, path.find('?'));
  bool http11 = line[sp2 + 8] != '0';
  // The size test must precede the compare, whose start position would wrap around for a path
  // shorter than 4.
  if (method != "GET" || path.size() < 4 || path.compare(path.size() - 4, 4, ".flv") != 0) {
    answer(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    clients_.close_after_flush(c);
    return;
  }
  c->chunked = opt_.body == BodyMode::kChunked || (opt_.body == BodyMode::kAutomatic && http11);
  answer(c, std::string("HTTP/1.1 200 OK\r\nServer: lumora-lab\r\nContent-Type: video/x-flv\r\n"
                        "Cache-Control: no-cache\r\nConnection: close\r\n") +
                (c->chunked ? "Transfer-Encoding: chunked\r\n" : "") + "\r\n");
  // The response head has already gone out; the body starts from on_media_tag, at the next tag.
  if (!source_.ready()) {
    c->state = State::kWaitingHeaders;
    return;
  }
  begin_body(c);
}

void Origin::answer(OriginClient* c, const std::string& head) { clients_.write(c, head.data(), head.size()); }

void Origin::begin_body(OriginClient* c) {
  // Set before the first body() call, which writes nothing in any other state.
  c->state = State::kStreaming;
  body(c, source_.file_header() + source_.script_tag() + source_.video_header() + source_.audio_header());
  for (const FlvTag& t : source_.gop()) body(c, t.bytes);
}

// Writes body bytes as far as the fault switches allow.
void Origin::body(OriginClient* c, const std::string& bytes) {
  // When keep_for_trickle returns true the bytes are left to it, and nothing is written here.
  if (c->state != State::kStreaming || clients_.keep_for_trickle(c, bytes.data(), bytes.size())) return;
  // Picks the one limit that is set, or -1 when none is.
  long limit = opt_.end_after >= 0 ? opt_.end_after : opt_.stall_after >= 0 ? opt_.stall_after : opt_.trickle_after;
  size_t n = bytes.size();
  // With --end-after 1000, 900 bytes sent and a 300-byte tag, n becomes 100: the tag is cut and
  // `sent` lands exactly on the limit, which the test below relies on.
  if (limit >= 0) n = std::min(n, static_cast<size_t>(limit - c->sent));
  if (n > 0) write_body(c, bytes.data(), n);
  if (limit >= 0 && c->sent == limit) {
    if (opt_.trickle_after >= 0) {
      // The uncut rest, 200 bytes in the same example, is the first data to trickle.
      start_trickle(c, bytes.substr(n));
    } else if (opt_.end_after >= 0) {
      // The zero-length chunk marks a complete chunked body; in the other mode the close itself is
      // the end mark.
      if (c->chunked) clients_.write(c, "0\r\n\r\n", 5);
      printf("[origin] body to %s ended after %ld bytes\n", c->peer.c_str(), c->sent);
      clients_.close_after_flush(c);
    } else {
      printf("[origin] body to %s stalled after %ld bytes\n", c->peer.c_str(), c->sent);
      // Later tags now return at the top of body(), while the connection stays open.
      c->state = State::kStalled;
    }
    return;
  }
  clients_.drop_if_slow(c);
}

// n must not be 0, because a chunk of size 0 would end a chunked body. A 300-byte tag goes out as
// "12c", CRLF, the bytes, CRLF.
void Origin::write_body(OriginClient* c, const char* bytes, size_t n) {
  if (c->chunked) {
    char size_line[32];
    int len = snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    clients_.write(c, size_line, static_cast<size_t>(len));
  }
  clients_.write(c, bytes, n);
  if (c->chunked) clients_.write(c, "\r\n", 2);
  c->sent += static_cast<long>(n);
}

// From here on the body goes out one byte per tick (a chunk of one byte
// when chunked).
void Origin::start_trickle(OriginClient* c, std::string pending) {
  if (!clients_.start_trickle(c, opt_.trickle_ms, std::move(pending))) return;
  printf("[origin] body to %s trickling after %ld bytes, one byte every %ld ms\n", c->peer.c_str(), c->sent,
         opt_.trickle_ms);
}

void Origin::on_media_tag(const FlvTag& tag) {
  clients_.reap();
  clients_.each<OriginClient>([&](OriginClient* c) {
    // A waiting client gets the headers and the cached GOP in place of this single tag.
    if (c->state == State::kWaitingHeaders)
      begin_body(c);
    else
      body(c, tag.bytes);
  });
}

int configure(Args& options, void** state) {
  OriginOptions o;
  o.source.url = options.get("source");
  o.source.ffmpeg = options.get("ffmpeg", "ffmpeg");
  std::string mode = options.get("body", "auto");
  if (mode == "auto") {
    o.body = BodyMode::kAutomatic;
  } else if (mode == "close") {
    o.body = BodyMode::kClose;
  } else if (mode == "chunked") {
    o.body = BodyMode::kChunked;
  } else {
    fprintf(stderr, "lumora-lab origin: --body is auto, close or chunked\n");
    return -1;
  }
  // The default -1 lies outside the accepted range of 0 to 2^40, so it can only mean that the
  // option was not given.
  if (number_option(options, "origin", "end-after", -1, 0, 1L << 40, &o.end_after) != 0 ||
      number_option(options, "origin", "stall-after", -1, 0, 1L << 40, &o.stall_after) != 0 ||
      number_option(options, "origin", "trickle-after", -1, 0, 1L << 40, &o.trickle_after) != 0 ||
      number_option(options, "origin", "trickle-ms", 4000, 1, 600000, &o.trickle_ms) != 0)
    return -1;
  // Each comparison counts as 0 or 1, so the sum is the number of switches set. The Origin is
  // created only after this last check.
  if ((o.end_after >= 0) + (o.stall_after >= 0) + (o.trickle_after >= 0) > 1) {
    fprintf(stderr, "lumora-lab origin: --end-after, --stall-after and --trickle-after exclude each other\n");
    return -1;
  }
  *state = new Origin(o);
  return 0;
}

}  // namespace

const Service kOriginService = {
    "origin",
    "origin HTTP-FLV: GET of any path ending in .flv streams the live source",
    "    --body MODE           auto (default: chunked for HTTP/1.1, close-delimited for\n"
    "                          HTTP/1.0), close or chunked\n"
    "    --source URL          pull this HTTP-FLV stream instead of running ffmpeg\n"
    "    --ffmpeg PATH         the ffmpeg program (default: ffmpeg from PATH)\n"
    "  fault switches (N counts body bytes, headers of chunked encoding not included):\n"
    "    --end-after N         end the body after N bytes (mid-tag if it falls there)\n"
    "    --stall-after N       send nothing more after N bytes; keep the connection\n"
    "    --trickle-after N     after N bytes, the rest of the body one byte per tick;\n"
    "                          keep the connection\n"
    "    --trickle-ms M        the tick of --trickle-after (default 4000)\n",
    configure,
    start_double<Origin>,
    stop_double<Origin>,
};

}  // namespace lab
