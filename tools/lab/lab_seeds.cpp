// The seed tracker double: POST /fsdk/getseeds answered with a peer list
// from a file (read again for every request), GET /fsdk/mona-servers
// answered with a given rendezvous address as plain text. Each getseeds
// request's peer status body is logged on one line after the request line.
#include <cjson/cJSON.h>
#include <event2/event.h>
#include <event2/http.h>

#include <cstdio>
#include <string>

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
};

// The peers file is normally a JSON array of peer objects; a file whose
// object already has "ResultCode", or that is not JSON at all, is sent as
// it stands (for trying the SDK on whole or broken answers).
std::string answer_body(const Seeds& t, const std::string& text) {
  cJSON* file = cJSON_Parse(text.c_str());
  if (!cJSON_IsArray(file)) {
    cJSON_Delete(file);
    return text;
  }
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
  printf("[seeds] peer_status %s\n", status.c_str());
  fflush(stdout);
  cJSON* parsed = cJSON_Parse(status.c_str());
  bool valid = cJSON_IsObject(parsed) && cJSON_IsString(cJSON_GetObjectItem(parsed, "url")) &&
               cJSON_IsArray(cJSON_GetObjectItem(parsed, "peer_status"));
  cJSON_Delete(parsed);
  if (!valid) {
    http_refuse(req, 400);
    return;
  }
  std::string text = "[]";
  if (!t.peers_path.empty() && read_answer_file(req, "seeds", t.peers_path, &text) != 0) return;
  ++t.answers;
  if (t.delay_ms <= 0) {
    http_reply(req, 200, answer_body(t, text));
    return;
  }
  auto* d = new Deferred{req, answer_body(t, text), nullptr};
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
      number_option(options, "seeds", "delay-ms", 0, 0, 60000, &t->delay_ms) != 0)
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
    "    --mona-address TEXT   the mona-servers answer (default 127.0.0.1; '' answers empty)\n",
    configure,
    start,
    nullptr,
};

}  // namespace lab
