// The origin double: the live stream as HTTP-FLV. A GET of any path ending
// in ".flv" is answered 200 with an endless FLV body: the file header, the
// script tag, both sequence headers, the cached GOP from the latest key
// frame, then the live tags. The body is close-delimited for HTTP/1.0 and
// chunked for HTTP/1.1 unless --body says otherwise; a fault switch ends,
// stalls or trickles it after a given number of body bytes.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "lab.h"
#include "lab_source.h"

namespace lab {

namespace {

constexpr size_t kMaxRequestHead = 16384;
constexpr size_t kSlowClientLimit = 32u << 20;
constexpr size_t kTrickleLimit = 4u << 20;  // body bytes kept for a trickled connection; the rest is left out

enum class BodyMode { kAutomatic, kClose, kChunked };

struct OriginOptions {
  SourceOptions source;
  BodyMode body = BodyMode::kAutomatic;
  long end_after = -1;    // body bytes, then the body ends
  long stall_after = -1;  // body bytes, then nothing more
  long trickle_after = -1;  // body bytes, then one byte per tick
  long trickle_ms = 4000;
};

class origin;

struct OriginClient {
  origin* owner = nullptr;
  enum class State { kRequest, kWaitingHeaders, kStreaming, kStalled, kClosing, kDead };
  bufferevent* bev = nullptr;
  std::string peer;
  State st = State::kRequest;
  bool chunked = false;
  long sent = 0;  // body bytes
  event* drip_timer = nullptr;  // while trickling: one byte of `drip` per tick
  std::string drip;             // body bytes not yet trickled out
};

class origin : public SourceListener {
 public:
  explicit origin(const OriginOptions& o) : opt_(o) {}

  int start(event_base* base, const sockaddr_in& listen) {
    base_ = base;
    if (!tcp_listen(base, listen, "origin", on_accept, this)) return -1;
    source_.add_listener(this);
    return start_source(base, opt_.source, &source_);
  }
  void stop() { source_.stop(); }

  void on_media_tag(const FlvTag& tag) override;

 private:
  static void on_accept(evconnlistener*, evutil_socket_t fd, sockaddr* addr, int, void* arg);
  static void on_read(bufferevent* bev, void* arg);
  static void on_write(bufferevent* bev, void* arg);
  static void on_event(bufferevent* bev, short what, void* arg);
  static void on_drip(evutil_socket_t, short, void* arg);

  void read_request(OriginClient* c);
  void answer(OriginClient* c, const std::string& head);
  void begin_body(OriginClient* c);
  void body(OriginClient* c, const std::string& bytes);
  void write_body(OriginClient* c, const char* bytes, size_t n);
  void start_trickle(OriginClient* c);
  void close_after_flush(OriginClient* c);
  void drop(OriginClient* c, const char* why);
  void reap();

  OriginOptions opt_;
  event_base* base_ = nullptr;
  LiveSource source_;
  std::list<std::unique_ptr<OriginClient>> clients_;
};

void origin::on_accept(evconnlistener*, evutil_socket_t fd, sockaddr* addr, int, void* arg) {
  auto* o = static_cast<origin*>(arg);
  o->reap();
  auto c = std::make_unique<OriginClient>();
  c->peer = address_text(*reinterpret_cast<sockaddr_in*>(addr));
  c->bev = bufferevent_socket_new(o->base_, fd, BEV_OPT_CLOSE_ON_FREE);
  if (!c->bev) {
    evutil_closesocket(fd);
    return;
  }
  c->owner = o;
  bufferevent_setcb(c->bev, on_read, on_write, on_event, c.get());
  bufferevent_enable(c->bev, EV_READ | EV_WRITE);
  o->clients_.push_back(std::move(c));
}

void origin::on_read(bufferevent* bev, void* arg) {
  auto* c = static_cast<OriginClient*>(arg);
  if (c->st != OriginClient::State::kRequest) {
    evbuffer_drain(bufferevent_get_input(bev), evbuffer_get_length(bufferevent_get_input(bev)));
    return;
  }
  c->owner->read_request(c);
}

void origin::on_write(bufferevent*, void* arg) {
  auto* c = static_cast<OriginClient*>(arg);
  if (c->st == OriginClient::State::kClosing) c->owner->drop(c, "closed after its last byte");
}

void origin::on_event(bufferevent*, short what, void* arg) {
  auto* c = static_cast<OriginClient*>(arg);
  if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) c->owner->drop(c, "closed by the client");
}

void origin::read_request(OriginClient* c) {
  evbuffer* in = bufferevent_get_input(c->bev);
  evbuffer_ptr end = evbuffer_search(in, "\r\n\r\n", 4, nullptr);
  if (end.pos < 0) {
    if (evbuffer_get_length(in) > kMaxRequestHead) {
      answer(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      close_after_flush(c);
    }
    return;
  }
  std::string head(reinterpret_cast<const char*>(evbuffer_pullup(in, end.pos)), static_cast<size_t>(end.pos));
  evbuffer_drain(in, static_cast<size_t>(end.pos) + 4);
  std::string line = head.substr(0, head.find("\r\n"));
  printf("[origin] %s from %s\n", line.c_str(), c->peer.c_str());
  // METHOD SP TARGET SP HTTP/1.x
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.compare(sp2 + 1, 7, "HTTP/1.") != 0 || line.size() != sp2 + 9) {
    answer(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close_after_flush(c);
    return;
  }
  std::string method = line.substr(0, sp1);
  std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  bool http11 = line[sp2 + 8] != '0';
  if (method != "GET" || path.size() < 4 || path.compare(path.size() - 4, 4, ".flv") != 0) {
    answer(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close_after_flush(c);
    return;
  }
  c->chunked = opt_.body == BodyMode::kChunked || (opt_.body == BodyMode::kAutomatic && http11);
  answer(c, std::string("HTTP/1.1 200 OK\r\nServer: lumora-lab\r\nContent-Type: video/x-flv\r\n"
                        "Cache-Control: no-cache\r\nConnection: close\r\n") +
                (c->chunked ? "Transfer-Encoding: chunked\r\n" : "") + "\r\n");
  if (!source_.ready()) {
    c->st = OriginClient::State::kWaitingHeaders;
    return;
  }
  begin_body(c);
}

void origin::answer(OriginClient* c, const std::string& head) {
  bufferevent_write(c->bev, head.data(), head.size());
}

void origin::begin_body(OriginClient* c) {
  c->st = OriginClient::State::kStreaming;
  body(c, source_.file_header() + source_.script_tag() + source_.video_header() + source_.audio_header());
  for (const FlvTag& t : source_.gop()) body(c, t.bytes);
}

// Writes body bytes as far as the fault switches allow.
void origin::body(OriginClient* c, const std::string& bytes) {
  if (c->st != OriginClient::State::kStreaming) return;
  if (c->drip_timer) {
    if (c->drip.size() + bytes.size() <= kTrickleLimit) c->drip += bytes;
    return;
  }
  long limit = opt_.end_after >= 0 ? opt_.end_after : opt_.stall_after >= 0 ? opt_.stall_after : opt_.trickle_after;
  size_t n = bytes.size();
  if (limit >= 0) n = std::min(n, static_cast<size_t>(limit - c->sent));
  if (n > 0) write_body(c, bytes.data(), n);
  if (limit >= 0 && c->sent == limit) {
    if (opt_.trickle_after >= 0) {
      c->drip = bytes.substr(n);
      start_trickle(c);
    } else if (opt_.end_after >= 0) {
      if (c->chunked) bufferevent_write(c->bev, "0\r\n\r\n", 5);
      printf("[origin] body to %s ended after %ld bytes\n", c->peer.c_str(), c->sent);
      close_after_flush(c);
    } else {
      printf("[origin] body to %s stalled after %ld bytes\n", c->peer.c_str(), c->sent);
      c->st = OriginClient::State::kStalled;
    }
    return;
  }
  if (evbuffer_get_length(bufferevent_get_output(c->bev)) > kSlowClientLimit) drop(c, "too slow, dropped");
}

void origin::write_body(OriginClient* c, const char* bytes, size_t n) {
  if (c->chunked) {
    char size_line[32];
    int len = snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    bufferevent_write(c->bev, size_line, static_cast<size_t>(len));
  }
  bufferevent_write(c->bev, bytes, n);
  if (c->chunked) bufferevent_write(c->bev, "\r\n", 2);
  c->sent += static_cast<long>(n);
}

// From here on the body goes out one byte per tick (a chunk of one byte
// when chunked).
void origin::start_trickle(OriginClient* c) {
  c->drip_timer = event_new(base_, -1, EV_PERSIST, on_drip, c);
  if (!c->drip_timer) {
    drop(c, "no timer for the trickle, dropped");
    return;
  }
  timeval tick = {opt_.trickle_ms / 1000, static_cast<suseconds_t>(opt_.trickle_ms % 1000) * 1000};
  event_add(c->drip_timer, &tick);
  printf("[origin] body to %s trickling after %ld bytes, one byte every %ld ms\n", c->peer.c_str(), c->sent,
         opt_.trickle_ms);
}

void origin::on_drip(evutil_socket_t, short, void* arg) {
  auto* c = static_cast<OriginClient*>(arg);
  if (c->drip.empty() || !c->bev) return;
  c->owner->write_body(c, c->drip.data(), 1);
  c->drip.erase(0, 1);
}

void origin::close_after_flush(OriginClient* c) {
  if (!c->bev) return;
  c->st = OriginClient::State::kClosing;
  if (evbuffer_get_length(bufferevent_get_output(c->bev)) == 0) drop(c, "closed after its last byte");
}

void origin::drop(OriginClient* c, const char* why) {
  if (!c->bev) return;
  bufferevent_free(c->bev);
  c->bev = nullptr;
  if (c->drip_timer) event_free(c->drip_timer);
  c->drip_timer = nullptr;
  c->drip.clear();
  c->st = OriginClient::State::kDead;
  printf("[origin] %s: %s\n", c->peer.c_str(), why);
}

void origin::reap() {
  clients_.remove_if([](const std::unique_ptr<OriginClient>& c) { return c->st == OriginClient::State::kDead; });
}

void origin::on_media_tag(const FlvTag& tag) {
  reap();
  for (auto& c : clients_) {
    if (c->st == OriginClient::State::kWaitingHeaders)
      begin_body(c.get());
    else
      body(c.get(), tag.bytes);
  }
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
  if (number_option(options, "origin", "end-after", -1, 0, 1L << 40, &o.end_after) != 0 ||
      number_option(options, "origin", "stall-after", -1, 0, 1L << 40, &o.stall_after) != 0 ||
      number_option(options, "origin", "trickle-after", -1, 0, 1L << 40, &o.trickle_after) != 0 ||
      number_option(options, "origin", "trickle-ms", 4000, 1, 600000, &o.trickle_ms) != 0)
    return -1;
  if ((o.end_after >= 0) + (o.stall_after >= 0) + (o.trickle_after >= 0) > 1) {
    fprintf(stderr, "lumora-lab origin: --end-after, --stall-after and --trickle-after exclude each other\n");
    return -1;
  }
  *state = new origin(o);
  return 0;
}

int start(event_base* base, const sockaddr_in& listen, void* state) {
  return static_cast<origin*>(state)->start(base, listen);
}

void stop(void* state) { static_cast<origin*>(state)->stop(); }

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
    start,
    stop,
};

}  // namespace lab
