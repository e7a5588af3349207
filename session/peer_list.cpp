#include "session/peer_list.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "http/http_client.h"
#include "http/http_codec.h"
#include "http/http_session.h"
#include "sdk/config.h"
#include "sdk/event.h"
#include "sdk/log.h"
#include "sdk/platform.h"
#include "sdk/settings.h"
#include "session/json_text.h"
#include "session/reports.h"

namespace lumora {

const char* peer_state_name(int state) {
  switch (state) {
    case PEER_STATE_UNUSE: return "unuse";
    case PEER_STATE_USING: return "using";
    case PEER_STATE_OUT_MOMENT: return "out moment";
    case PEER_STATE_OUT_FOREVER: return "out forever";
    default: return "unknown";
  }
}

const char* peer_type_name(int type) { return type == PEER_TYPE_BKJ ? "bkj" : "skj"; }

bool peer_is_candidate(const PeerRecord& r, int64_t now_ms) {
  if (r.state == PEER_STATE_UNUSE) return true;
  if (r.state != PEER_STATE_OUT_MOMENT || r.usecount >= kPeerMaxUses || now_ms < 0) return false;
  uint64_t now = static_cast<uint64_t>(now_ms);
  return now >= r.out_time && now - r.out_time >= static_cast<uint64_t>(kPeerRetryDelayMs);
}

bool peer_is_usable(const PeerRecord& r, int64_t now_ms) {
  return r.state == PEER_STATE_USING || peer_is_candidate(r, now_ms);
}

// --- the getseeds body and answer ---

std::string getseeds_url() { return config().tracker_url + "?type=mobile&version=5.0.2"; }

namespace {

// The status digit of a record; a state outside 0-3 is sent as gone.
char status_digit(int state) {
  if (state >= PEER_STATE_UNUSE && state <= PEER_STATE_OUT_FOREVER) return static_cast<char>('0' + state);
  log_error("unknown peer state.\n");
  return '3';
}

void append_peer(std::string& out, const PeerRecord& r) {
  char numbers[96];
  out += "{\"peerIp\":\"" + json_escape(r.peer_ip) + "\",";
  snprintf(numbers, sizeof numbers, "\"peerPort\":%u,", static_cast<unsigned>(r.peer_port));
  out += numbers;
  out += "\"peerId\":\"" + json_escape(r.peer_id) + "\",";
  out += "\"hostname\":\"" + json_escape(r.hostname) + "\",";
  out += std::string("\"type\":\"") + peer_type_name(r.type) + "\",";
  snprintf(numbers, sizeof numbers, "\"period\":%llu,\"traffic\":%llu,\"status\":",
           static_cast<unsigned long long>(r.usetime), static_cast<unsigned long long>(r.recvbytes));
  out += numbers;
  out += status_digit(r.state);
  out += "}";
}

// Out forever, or out moment and used up: never tried again.
bool spent(const PeerRecord& r) {
  return r.state == PEER_STATE_OUT_FOREVER || (r.state == PEER_STATE_OUT_MOMENT && r.usecount > 2);
}

const cJSON* string_member(const cJSON* item, const char* name) {
  const cJSON* v = cJSON_GetObjectItem(item, name);
  return cJSON_IsString(v) && v->valuestring ? v : nullptr;
}

// Appends the new peers of the answer's list in order. GETSEEDS_TAKEN when
// every element was read, GETSEEDS_NO_REPORT when one lacked a required
// member (the peers before it stay).
int take_peers(PeerList* list, const cJSON* array, uint32_t* new_bkj, uint32_t* new_skj) {
  std::unordered_set<std::string> known;
  for (const auto& r : list->peers) known.insert(r->peer_id);
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, array) {
    const cJSON* id = string_member(item, "peerId");
    if (!id) return GETSEEDS_NO_REPORT;
    if (known.count(id->valuestring)) continue;
    const cJSON* ip = string_member(item, "peerIp");
    const cJSON* port = cJSON_GetObjectItem(item, "peerPort");
    const cJSON* type = string_member(item, "type");
    if (!ip || !cJSON_IsNumber(port) || !type) return GETSEEDS_NO_REPORT;
    int kind;
    if (strcmp(type->valuestring, "bkj") == 0) {
      kind = PEER_TYPE_BKJ;
    } else if (strcmp(type->valuestring, "skj") == 0) {
      kind = PEER_TYPE_SKJ;
    } else {
      continue;
    }
    const cJSON* host = string_member(item, "hostname");
    if (!host) return GETSEEDS_NO_REPORT;
    auto r = std::make_unique<PeerRecord>();
    r->peer_id = id->valuestring;
    r->peer_ip = ip->valuestring;
    r->peer_port = static_cast<uint16_t>(port->valueint);
    r->hostname = host->valuestring;
    r->type = kind;
    known.insert(r->peer_id);
    list->peers.push_back(std::move(r));
    ++*(kind == PEER_TYPE_BKJ ? new_bkj : new_skj);
  }
  return GETSEEDS_TAKEN;
}

}  // namespace

std::string getseeds_body(const std::string& stream_url, const PeerList& list) {
  std::string out = "{\"url\":\"" + json_escape(stream_url) + "\",\"peer_status\":[";
  for (size_t i = 0; i < list.peers.size(); ++i) {
    if (i > 0) out += ",";
    append_peer(out, *list.peers[i]);
  }
  out += "]}";
  return out;
}

int getseeds_apply_answer(PeerList* list, lm_buffer* body, uint32_t* new_bkj, uint32_t* new_skj) {
  *new_bkj = 0;
  *new_skj = 0;
  if (buffer_push(body, "", 1) != 0) return GETSEEDS_BAD_JSON;
  const char* text = reinterpret_cast<const char*>(buffer_read_ptr(body));
  log_debug("peerlist json: %s\n", text);
  cJSON* root = cJSON_Parse(text);
  if (!root) {
    log_error("parse json failed.\n");
    return GETSEEDS_BAD_JSON;
  }
  log_debug("get peer list success.\n");
  int rc = GETSEEDS_NO_REPORT;
  const cJSON* code = cJSON_GetObjectItem(root, "ResultCode");
  const cJSON* array = cJSON_GetObjectItem(root, "PeerResourceList");
  if (!cJSON_IsNumber(code) || code->valueint != 0) {
    log_debug("get peer list failed, return result code %d.\n", cJSON_IsNumber(code) ? code->valueint : -256);
  } else if (!cJSON_IsArray(array)) {
    log_debug("get peer list failed, peer list empty.\n");
  } else {
    auto& peers = list->peers;
    peers.erase(std::remove_if(peers.begin(), peers.end(), [](const auto& r) { return spent(*r); }), peers.end());
    rc = take_peers(list, array, new_bkj, new_skj);
  }
  cJSON_Delete(root);
  return rc;
}

int rendezvous_apply_answer(PeerList* list, lm_buffer* body) {
  std::string text(reinterpret_cast<const char*>(buffer_read_ptr(body)), body->size);
  const char* space = " \t\r\n";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return -1;
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  uint32_t address = 0;
  if (text.find('\0') != std::string::npos || !platform::parse_ipv4(text.c_str(), &address)) return -1;
  list->rendezvous_address = text;
  list->rendezvous_port = kRendezvousPort;
  log_debug("mona master ip %s, port %u.\n", list->rendezvous_address.c_str(),
            static_cast<unsigned>(list->rendezvous_port));
  return 0;
}

// --- the queries ---

namespace {

// Answers larger than these are not peer lists or addresses: the query
// fails instead of buffering them.
constexpr uint32_t kMaxGetseedsAnswer = 1u << 20;
constexpr uint32_t kMaxRendezvousAnswer = 256;

using query_slot = lm_cancel_record* PeerList::*;

void post_outcome(PeerList* list, const tracker_query_outcome& o) {
  if (!list->owner) return;
  if (const lm_report_record* r = list->owner->report_record())
    report_tracker_query(*r, o.new_bkj, o.new_skj, o.duration_ms, o.ip, o.port, o.result);
  list->owner->on_tracker_query(o);
}

// Attached context of a tracker query: the list and the slot that remember
// it, its cancel flag and when it started. `done` keeps a query to one
// outcome. A query that ends with none (the client gave up without a
// report) is failed here, so the list is never left waiting for it.
class lm_tracker_query_ctx : public lm_ptr_ctx {
 public:
  lm_tracker_query_ctx(PeerList* l, query_slot which, lm_cancel_record* f, std::string target)
      : lm_ptr_ctx(l), slot(which), flag(cancel_record_ref(f)), url(std::move(target)), start_ms(now_ms()) {}
  ~lm_tracker_query_ctx() override;
  PeerList* list() const { return static_cast<PeerList*>(ptr); }

  // Forgets the query: the list's reference and the play's flag.
  void release() {
    PeerList* l = list();
    if (l->*slot == flag) {
      cancel_record_unref(l->*slot);
      l->*slot = nullptr;
    }
    if (l->owner) l->owner->drop_session(flag);
  }
  tracker_query_outcome outcome(int result) const {
    tracker_query_outcome o;
    o.result = result;
    int64_t elapsed = now_ms() - start_ms;
    o.duration_ms = elapsed > 0 ? static_cast<uint32_t>(elapsed) : 0;
    return o;
  }
  // Every failure of a query, either kind: logged and reported once.
  void fail(tracker_query_outcome o) {
    done = true;
    release();
    log_error("tracker query failed, %s.\n", url.c_str());
    post_outcome(list(), o);
  }

  query_slot slot;
  lm_cancel_record* flag;
  std::string url;
  int64_t start_ms;
  bool done = false;
};

lm_tracker_query_ctx::~lm_tracker_query_ctx() {
  if (!done && !is_cancelled(flag)) {
    tracker_query_outcome o = outcome(-1);
    parsed_url parts;
    if (parse_url(url, &parts) == 0) {
      o.ip = parts.host;
      o.port = parts.port;
    }
    fail(o);
  }
  cancel_record_unref(flag);
}

lm_tracker_query_ctx* query_ctx(lm_http_session* s) { return static_cast<lm_tracker_query_ctx*>(s->context); }

// The query's live context, or null when the play has cancelled it or it
// has already ended; marks it ended.
lm_tracker_query_ctx* finish(lm_http_session* s) {
  lm_tracker_query_ctx* ctx = query_ctx(s);
  if (s->cancelled() || !ctx || ctx->done) return nullptr;
  ctx->done = true;
  return ctx;
}

// The outcome with the address the session went to: the connected peer,
// or the URL's host and port when it never connected.
tracker_query_outcome outcome_of(lm_http_session* s, const lm_tracker_query_ctx* ctx, int result) {
  tracker_query_outcome o = ctx->outcome(result);
  const sockaddr_in* peer = s->connection ? &s->connection->peer : nullptr;
  if (peer && peer->sin_addr.s_addr != 0) {
    o.ip = platform::ipv4_text(peer->sin_addr.s_addr);
    o.port = ntohs(peer->sin_port);
  } else {
    o.ip = s->host;
    o.port = s->port;
  }
  return o;
}

// The standard body slot behind a size bound.
int bounded_body(lm_http_session* s, int count, int result, uint32_t limit) {
  if (s->cancelled()) return -1;
  if (result == 0 && (count < 0 || s->body.size + static_cast<uint32_t>(count) > limit)) {
    log_error("tracker answer too long, url=[%s].\n", s->url.c_str());
    if (s->callbacks.on_error) s->callbacks.on_error(s);
    return -1;
  }
  return http_standard_callbacks().on_body(s, count, result);
}

int getseeds_on_body(lm_http_session* s, int count, int result) {
  return bounded_body(s, count, result, kMaxGetseedsAnswer);
}

int rendezvous_on_body(lm_http_session* s, int count, int result) {
  return bounded_body(s, count, result, kMaxRendezvousAnswer);
}

// on_error of both queries.
int query_on_error(lm_http_session* s) {
  if (lm_tracker_query_ctx* ctx = finish(s)) ctx->fail(outcome_of(s, ctx, -1));
  return 0;
}

int getseeds_on_complete(lm_http_session* s, int) {
  lm_tracker_query_ctx* ctx = finish(s);
  if (!ctx) return -1;
  uint32_t bkj = 0, skj = 0;
  int rc = getseeds_apply_answer(ctx->list(), &s->body, &bkj, &skj);
  tracker_query_outcome o = outcome_of(s, ctx, rc == GETSEEDS_BAD_JSON ? -1 : 0);
  if (rc == GETSEEDS_BAD_JSON) {
    ctx->fail(o);
    return -1;
  }
  o.new_bkj = bkj;
  o.new_skj = skj;
  ctx->release();
  if (rc == GETSEEDS_TAKEN) post_outcome(ctx->list(), o);
  return 0;
}

int rendezvous_on_complete(lm_http_session* s, int) {
  lm_tracker_query_ctx* ctx = finish(s);
  if (!ctx) return -1;
  if (rendezvous_apply_answer(ctx->list(), &s->body) != 0) {
    ctx->fail(outcome_of(s, ctx, -1));
    return -1;
  }
  ctx->release();
  return 0;
}

lm_http_callbacks with_handlers(int (*on_body)(lm_http_session*, int, int), int (*on_complete)(lm_http_session*, int)) {
  lm_http_callbacks t = http_standard_callbacks();
  t.on_body = on_body;
  t.on_complete = on_complete;
  t.on_error = query_on_error;
  return t;
}

const lm_http_callbacks kGetseedsCallbacks = with_handlers(getseeds_on_body, getseeds_on_complete);
const lm_http_callbacks kRendezvousCallbacks = with_handlers(rendezvous_on_body, rendezvous_on_complete);

bool in_flight(lm_cancel_record*& slot) {
  if (slot && is_cancelled(slot)) {  // the play stopped it: it ends by itself
    cancel_record_unref(slot);
    slot = nullptr;
  }
  return slot != nullptr;
}

// Starts one query remembered in `slot`. 0, or -1 after the failure path.
int start_query(PeerList* list, query_slot slot, const std::string& url, int method, const std::string& body,
                const lm_http_callbacks* table) {
  auto* s = new lm_http_session;
  auto* ctx = new lm_tracker_query_ctx(list, slot, s->cancel_record, url);
  s->context = ctx;
  list->*slot = cancel_record_ref(s->cancel_record);
  if (list->owner) list->owner->add_session(s->cancel_record);
  lm_buffer b;
  buffer_init(&b);
  int rc = buffer_push(&b, body.data(), static_cast<uint32_t>(body.size()));
  if (rc == 0) rc = request(s, url, method, &b, table);
  buffer_free(&b);
  if (rc == 0) return 0;  // the session runs on (it may already have ended)
  ctx->fail(outcome_of(s, ctx, -1));
  http_session_destroy(s);
  return -1;
}

}  // namespace

PeerList::PeerList(lm_peer_list_owner* o) : rendezvous_address(settings().rendezvous_address), owner(o) {}

PeerList::~PeerList() {
  for (lm_cancel_record* r : {pending_getseeds, pending_rendezvous}) {
    cancel(r);  // its session ends at its next event without touching the list
    if (r) cancel_record_unref(r);
  }
}

bool PeerList::request_pending() const {
  return pending_getseeds && !is_cancelled(pending_getseeds);
}

int PeerList::request_peers(const std::string& stream_url) {
  log_state("get new peers.\n");
  std::string body = getseeds_body(stream_url, *this);
  if (in_flight(pending_getseeds)) return 0;
  return start_query(this, &PeerList::pending_getseeds, getseeds_url(), HTTP_POST, body, &kGetseedsCallbacks);
}

int PeerList::query_rendezvous() {
  if (in_flight(pending_rendezvous)) return 0;
  return start_query(this, &PeerList::pending_rendezvous, config().mona_ip_address, HTTP_GET, std::string(),
                     &kRendezvousCallbacks);
}

}  // namespace lumora
