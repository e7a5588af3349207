// The seed tracker double: POST /fsdk/getseeds answered with a peer list
// from a file (read again for every request), GET /fsdk/mona-servers
// answered with a given rendezvous address as plain text. Each getseeds
// request's peer status body is logged on one line after the request line.
// With --flood-peers every answer also lists that many peers it never
// listed before, some of them with addresses or fields no peer has.
#include <cjson/cJSON.h>
#include <event2/event.h>
#include <event2/http.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include "lab.h"

namespace lab {

namespace {

struct Seeds {
  event_base* base = nullptr;
  std::string peers_path;  // empty: an empty list
  long result_code = 0;
  long delay_ms = 0;
  std::string mona_address;
  unsigned answers = 0;
  long flood_peers = 0;  // new peers added to every answer
  uint64_t flooded = 0;  // peers made up so far (numbers the next one)
  std::mt19937_64 random{std::random_device{}()};
};

// Every tenth made-up peer is one of these: fields a peer list should not
// hold (numbers as JSON text: a port may be a string, a fraction, out of
// range). The others are new ids on loopback addresses nobody listens on.
struct OddPeer {
  const char* ip;
  const char* port;
  const char* why;
};
constexpr OddPeer kOddPeers[] = {
    {"0.0.0.0", "12348", "unspecified"},
    {"224.0.0.251", "5353", "multicast"},
    {"255.255.255.255", "12348", "broadcast"},
    {"240.0.0.1", "12348", "reserved"},
    {"999.1.1.1", "12348", "not an address"},
    {"127.0.0.1.5", "12348", "five parts"},
    {"localhost", "12348", "a name"},
    {"", "12348", "empty"},
    {"127.100.0.1", "0", "port 0"},
    {"127.100.0.1", "70000", "port past 65535"},
    {"127.100.0.1", "-5", "negative port"},
    {"127.100.0.1", "1.5", "fractional port"},
    {"127.100.0.1", "\"1935\"", "port as a string"},
    {"127.100.0.1", "1e300", "huge port"},
    {"127.0.0.1", "2017", "the SDK's own player port"},
};

std::string random_hex(Seeds& t, size_t digits) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  while (out.size() < digits) out += kHex[t.random() & 15];
  return out;
}

// Adds `t.flood_peers` peers never listed before to `list`.
void add_flood_peers(Seeds& t, cJSON* list) {
  for (long i = 0; i < t.flood_peers; ++i) {
    uint64_t n = t.flooded++;
    cJSON* peer = cJSON_CreateObject();
    std::string id = random_hex(t, 64);
    // Appended, not "f" + ...: gcc's -Wrestrict misreads that form at -O3.
    std::string hostname = "f";
    hostname += std::to_string(n);
    const char* type = (n & 1) ? "skj" : "bkj";
    if (n % 10 == 9) {
      const OddPeer& odd = kOddPeers[(n / 10) % (sizeof kOddPeers / sizeof kOddPeers[0])];
      cJSON_AddStringToObject(peer, "peerId", id.c_str());
      cJSON_AddStringToObject(peer, "peerIp", odd.ip);
      cJSON_AddItemToObject(peer, "peerPort", cJSON_Parse(odd.port));
      hostname += std::string(" ") + odd.why;
    } else if (n % 10 == 8) {
      // Broken fields of their own: an id that is not 64 hex digits, an
      // unknown type; once in a thousand an id and a hostname far past
      // their limits (rare, so that the answer stays a size a tracker sends).
      static const char* const kIds[] = {"", "xyz", "00"};
      bool long_fields = n % 1000 == 998;
      std::string bad_id = long_fields ? random_hex(t, 4096) : kIds[(n / 10) % 3];
      cJSON_AddStringToObject(peer, "peerId", bad_id.c_str());
      cJSON_AddStringToObject(peer, "peerIp", "127.100.0.2");
      cJSON_AddNumberToObject(peer, "peerPort", 12348);
      type = "zzz";
      if (long_fields) hostname.append(4096, 'h');
    } else {
      std::string ip = "127.100." + std::to_string((t.random() >> 8) & 255) + "." + std::to_string(1 + t.random() % 254);
      cJSON_AddStringToObject(peer, "peerId", id.c_str());
      cJSON_AddStringToObject(peer, "peerIp", ip.c_str());
      cJSON_AddNumberToObject(peer, "peerPort", static_cast<double>(1024 + t.random() % 64000));
    }
    cJSON_AddStringToObject(peer, "type", type);
    cJSON_AddStringToObject(peer, "hostname", hostname.c_str());
    cJSON_AddItemToArray(list, peer);
  }
}

// The peers file is normally a JSON array of peer objects; a file whose
// object already has "ResultCode", or that is not JSON at all, is sent as
// it stands (for trying the SDK on whole or broken answers).
std::string answer_body(Seeds& t, const std::string& text) {
  cJSON* file = cJSON_Parse(text.c_str());
  if (!cJSON_IsArray(file)) {
    cJSON_Delete(file);
    return text;
  }
  add_flood_peers(t, file);
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "ResultCode", static_cast<double>(t.result_code));
  cJSON_AddItemToObject(root, "PeerResourceList", file);
  return json_text(root);
}

struct Deferred {
  evhttp_request* req;
  std::string body;
  event* timer;
};

// A reply sent late still finds its request: libevent keeps a request the
// server has not answered even when the client has gone away.
void send_deferred(evutil_socket_t, short, void* arg) {
  auto* d = static_cast<Deferred*>(arg);
  http_reply(d->req, 200, d->body);
  event_free(d->timer);
  delete d;
}

void reply_getseeds(Seeds& t, evhttp_request* req) {
  std::string status = request_body(req);
  cJSON* parsed = cJSON_Parse(status.c_str());
  bool valid = cJSON_IsObject(parsed) && cJSON_IsString(cJSON_GetObjectItem(parsed, "url")) &&
               cJSON_IsArray(cJSON_GetObjectItem(parsed, "peer_status"));
  if (t.flood_peers > 0) {
    // The status of a flooded list is long: its size instead of its text.
    int peers = valid ? cJSON_GetArraySize(cJSON_GetObjectItem(parsed, "peer_status")) : -1;
    printf("[seeds] peer_status of %d peers, %zu bytes\n", peers, status.size());
  } else {
    printf("[seeds] peer_status %s\n", status.c_str());
  }
  fflush(stdout);
  cJSON_Delete(parsed);
  if (!valid) {
    http_refuse(req, 400);
    return;
  }
  std::string text = "[]";
  if (!t.peers_path.empty() && read_answer_file(req, "seeds", t.peers_path, &text) != 0) return;
  ++t.answers;
  std::string body = answer_body(t, text);
  if (t.flood_peers > 0) {
    printf("[seeds] answer %u: %ld new peers (%llu made up so far), %zu bytes\n", t.answers, t.flood_peers,
           static_cast<unsigned long long>(t.flooded), body.size());
    fflush(stdout);
  }
  if (t.delay_ms <= 0) {
    http_reply(req, 200, body);
    return;
  }
  auto* d = new Deferred{req, std::move(body), nullptr};
  d->timer = evtimer_new(t.base, send_deferred, d);
  timeval tv{t.delay_ms / 1000, (t.delay_ms % 1000) * 1000};
  evtimer_add(d->timer, &tv);
}

void on_request(evhttp_request* req, void* arg) {
  auto* t = static_cast<Seeds*>(arg);
  log_request("seeds", req);
  std::string path = request_path(req);
  evhttp_cmd_type method = evhttp_request_get_command(req);
  if (path == "/fsdk/getseeds" && method == EVHTTP_REQ_POST) {
    reply_getseeds(*t, req);
  } else if (path == "/fsdk/mona-servers" && method == EVHTTP_REQ_GET) {
    http_reply(req, 200, t->mona_address, "text/plain");
  } else {
    http_refuse(req, 404);
  }
}

int configure(Args& options, void** state) {
  auto* t = new Seeds;
  *state = t;
  t->peers_path = options.get("peers");
  t->mona_address = options.get("mona-address", "127.0.0.1");
  if (number_option(options, "seeds", "result-code", 0, -1000000, 1000000, &t->result_code) != 0 ||
      number_option(options, "seeds", "delay-ms", 0, 0, 60000, &t->delay_ms) != 0 ||
      number_option(options, "seeds", "flood-peers", 0, 0, 100000, &t->flood_peers) != 0)
    return -1;
  return 0;
}

int start(event_base* base, const sockaddr_in& listen, void* state) {
  auto* t = static_cast<Seeds*>(state);
  t->base = base;
  return http_serve(base, listen, "seeds", on_request, state, EVHTTP_REQ_GET | EVHTTP_REQ_POST);
}

}  // namespace

const Service kSeedsService = {
    "seeds",
    "seed tracker: getseeds peer lists from a file, mona-servers with a given address",
    "    --peers FILE          JSON array of peer objects (peerId, peerIp, peerPort, type,\n"
    "                          hostname), re-read per request; an object with ResultCode,\n"
    "                          or a non-JSON file, is sent unchanged (default: no peers)\n"
    "    --result-code N       ResultCode of the getseeds answer (default 0)\n"
    "    --delay-ms N          answer each getseeds request N ms late (default 0)\n"
    "    --mona-address TEXT   the mona-servers answer (default 127.0.0.1; '' answers empty)\n"
    "    --flood-peers N       every answer also lists N peers never listed before, one in\n"
    "                          ten with an odd address or field (default 0)\n",
    configure,
    start,
    nullptr,
};

}  // namespace lab
