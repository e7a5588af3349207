/*
 * Keeps a play's peers in step with the seed tracker and finds the rendezvous server.
 * request_peers posts the status of the records; the answer reaches a Query, whose on_end passes
 * it to getseeds_apply_answer, which clears out spent records, saves their uses in memory_, and
 * adds new peers that pass the checks, resuming from memory_ where an id is remembered. The
 * rendezvous answer takes the same road to rendezvous_apply_answer. A Query leaves its slot before
 * the owner hears its outcome, so the owner can ask again from that call.
 */
#include "session/p2p/peer_list.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "http/http_codec.h"
#include "http/http_request.h"
#include "sdk/config.h"
#include "sdk/event.h"
#include "sdk/log.h"
#include "sdk/platform.h"
#include "sdk/settings.h"
#include "session/stats/json_text.h"
#include "session/stats/reports.h"

namespace lumora {

const char* peer_state_name(int state) {
  switch (state) {
    case kPeerStateUnuse: return "unuse";
    case kPeerStateUsing: return "using";
    case kPeerStateOutMoment: return "out moment";
    case kPeerStateOutForever: return "out forever";
    default: return "unknown";
  }
}

const char* peer_type_name(int type) { return type == kPeerTypeBkj ? "bkj" : "skj"; }

bool peer_is_candidate(const PeerRecord& r, int64_t now_ms) {
  if (r.banned || r.usecount >= kPeerMaxUses) return false;
  if (r.state == kPeerStateUnuse) return true;
  if (r.state != kPeerStateOutMoment || now_ms < 0) return false;
  uint64_t now = static_cast<uint64_t>(now_ms);
  // The first test keeps the unsigned subtraction from wrapping when out_time lies ahead of now.
  // Out at 5000, a peer is refused at 14999 and allowed at 15000.
  return now >= r.out_time && now - r.out_time >= static_cast<uint64_t>(kPeerRetryDelayMs);
}

bool peer_is_usable(const PeerRecord& r, int64_t now_ms) {
  return r.state == kPeerStateUsing || peer_is_candidate(r, now_ms);
}

// --- the getseeds body and answer ---

std::string getseeds_url() { return config().tracker_url + "?type=mobile&version=5.0.2"; }

namespace {

// The status digit of a record; a state outside 0-3 is sent as gone.
char status_digit(int state) {
  if (state >= kPeerStateUnuse && state <= kPeerStateOutForever) return static_cast<char>('0' + state);
  log_error("unknown peer state.\n");
  return '3';
}

void append_peer(std::string& out, const PeerRecord& r) {
  // Room for the longest text written here: 30 characters of names and punctuation, two 20-digit
  // numbers and the closing NUL make 71.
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
  // A ban outranks the state, so a banned peer still in use is reported as 3, not 1.
  out += r.banned ? '3' : status_digit(r.state);
  out += "}";
}

// Never tried again: banned, out forever, or out moment and used up. A
// record a connection still points at stays whatever it is.
bool spent(const PeerRecord& r) {
  // A connection holds a pointer to its record, so deleting one in use would leave that pointer
  // dangling.
  if (r.state == kPeerStateUsing || r.connector) return false;
  return r.banned || r.state == kPeerStateOutForever ||
         (r.state == kPeerStateOutMoment && r.usecount >= kPeerMaxUses);
}

// The peers one answer left out: how many, and why the first was.
struct Dropped {
  unsigned count = 0;
  const char* first = nullptr;
  void add(const char* why) {
    if (count++ == 0) first = why;
  }
};

const char* text_refusal(const cJSON* id, const cJSON* ip, const cJSON* host) {
  if (strlen(id->valuestring) > kPeerIdTextMax) return "peer id too long";
  if (strlen(ip->valuestring) > kPeerIpTextMax) return "address too long";
  if (strlen(host->valuestring) > kPeerHostnameTextMax) return "hostname too long";
  return nullptr;
}

const cJSON* string_member(const cJSON* item, const char* name) {
  const cJSON* v = cJSON_GetObjectItem(item, name);
  // cJSON_IsString takes null, so a missing member and one of another type end the same way, as
  // null.
  return cJSON_IsString(v) && v->valuestring ? v : nullptr;
}

// Appends the new peers of the answer's list in order, while the list has
// room. kTaken when every element was read, kNoReport when one lacked a
// required member (the peers before it stay).
GetseedsAnswer take_peers(PeerList* list, const cJSON* array, uint32_t* new_bkj, uint32_t* new_skj,
                          Dropped* dropped) {
  std::unordered_set<std::string> known;
  // Starts with the ids on the list and grows with each peer added, so a repeat within one answer
  // is skipped as well.
  for (const auto& r : list->peers) known.insert(r->peer_id);
  const size_t room = PeerList::capacity();
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, array) {
    const cJSON* id = string_member(item, "peerId");
    if (!id) return GetseedsAnswer::kNoReport;
    // Tested before the other members, so an entry for a known peer cannot end the reading by
    // lacking one of them.
    if (known.count(id->valuestring)) continue;
    const cJSON* ip = string_member(item, "peerIp");
    const cJSON* port = cJSON_GetObjectItem(item, "peerPort");
    const cJSON* type = string_member(item, "type");
    if (!ip || !cJSON_IsNumber(port) || !type) return GetseedsAnswer::kNoReport;
    int kind;
    if (strcmp(type->valuestring, "bkj") == 0) {
      kind = kPeerTypeBkj;
    } else if (strcmp(type->valuestring, "skj") == 0) {
      kind = kPeerTypeSkj;
    } else {
      // An unknown type is passed over without counting as dropped, and without ending the answer.
      continue;
    }
    const cJSON* host = string_member(item, "hostname");
    if (!host) return GetseedsAnswer::kNoReport;
    const char* why = text_refusal(id, ip, host);
    // Runs before the port is cast to uint16_t below, which relies on a whole number from 1 to
    // 65535.
    if (!why) why = peer_address_refusal(ip->valuestring, port->valuedouble, list->own_port(), list->own_addresses());
    const PeerList::Memory* m = why ? nullptr : list->memory_of(id->valuestring);
    if (!why && m && m->banned) why = "banned";
    if (!why && m && m->usecount >= kPeerMaxUses) why = "used up";
    if (!why && list->peers.size() >= room) why = "list full";
    if (why) {
      dropped->add(why);
      continue;
    }
    auto r = std::make_unique<PeerRecord>();
    r->peer_id = id->valuestring;
    r->peer_ip = ip->valuestring;
    r->peer_port = static_cast<uint16_t>(port->valuedouble);
    r->hostname = host->valuestring;
    r->type = kind;
    if (m) {
      // Tried before in this play: it goes on from where it was, and waits
      // out its retry delay.
      r->usecount = m->usecount;
      r->out_time = m->out_time;
      // With two uses and an out time of 50000 the peer can be opened again from 60000, for its
      // third and last use. With no uses it stays unuse and can be opened at once.
      if (m->usecount > 0) r->state = kPeerStateOutMoment;
      // The record carries the counts from here on. m points into the entry being erased, so it
      // must not be read after this.
      list->forget(r->peer_id);
    }
    known.insert(r->peer_id);
    list->peers.push_back(std::move(r));
    ++*(kind == kPeerTypeBkj ? new_bkj : new_skj);
  }
  return GetseedsAnswer::kTaken;
}

}  // namespace

const char* peer_address_refusal(const char* ip, double port, uint16_t own_port,
                                 const std::vector<uint32_t>& own_addresses) {
  uint32_t address = 0;
  if (strlen(ip) > kPeerIpTextMax || !platform::parse_ipv4(ip, &address)) return "not a dotted IPv4 address";
  const uint32_t host = ntohl(address);
  if ((host >> 24) == 0) return "unspecified address";
  if ((host >> 28) == 0xE) return "multicast address";
  if ((host >> 28) == 0xF) return "broadcast or reserved address";
  // The port arrives as a JSON number, a double: 1935.5, 0 and 65536 are refused, as is an
  // infinity or NaN.
  if (!std::isfinite(port) || port != std::floor(port) || port < 1 || port > 65535) return "port out of range";
  if (own_port != 0 && static_cast<uint16_t>(port) == own_port) {
    if ((host >> 24) == 127) return "own endpoint";
    // Compares address, not host, because own_addresses is in network order.
    for (uint32_t a : own_addresses)
      if (a == address) return "own endpoint";
  }
  return nullptr;
}

std::string getseeds_body(const std::string& stream_url, const PeerList& list) {
  std::string out = "{\"url\":\"" + json_escape(stream_url) + "\",\"peer_status\":[";
  const size_t n = std::min(list.peers.size(), PeerList::capacity());
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    append_peer(out, *list.peers[i]);
  }
  out += "]}";
  return out;
}

GetseedsAnswer getseeds_apply_answer(PeerList* list, Buffer* body, uint32_t* new_bkj, uint32_t* new_skj) {
  *new_bkj = 0;
  *new_skj = 0;
  // cJSON_Parse and the log line read up to a NUL, which the received bytes need not have.
  if (buffer_push(body, "", 1) != 0) return GetseedsAnswer::kBadJson;
  const char* text = reinterpret_cast<const char*>(buffer_read_ptr(body));
  log_debug("peerlist json: %s\n", text);
  cJSON* root = cJSON_Parse(text);
  if (!root) {
    log_error("parse json failed.\n");
    return GetseedsAnswer::kBadJson;
  }
  log_debug("get peer list success.\n");
  // Preset so that a refused or empty answer falls through to cJSON_Delete with the right result.
  GetseedsAnswer rc = GetseedsAnswer::kNoReport;
  const cJSON* code = cJSON_GetObjectItem(root, "ResultCode");
  const cJSON* array = cJSON_GetObjectItem(root, "PeerResourceList");
  if (!cJSON_IsNumber(code) || code->valueint != 0) {
    log_debug("get peer list failed, return result code %d.\n", cJSON_IsNumber(code) ? code->valueint : -256);
  } else if (!cJSON_IsArray(array)) {
    log_debug("get peer list failed, peer list empty.\n");
  } else {
    auto& peers = list->peers;
    // Spent records go first: that frees room, and a tracker listing one again meets its
    // remembered uses instead of a duplicate id. The partition keeps the others in order and the
    // spent ones whole at the tail, where remember() still reads them; std::remove_if would not
    // keep them.
    auto gone = std::stable_partition(peers.begin(), peers.end(), [](const auto& r) { return !spent(*r); });
    for (auto it = gone; it != peers.end(); ++it) list->remember(**it);
    peers.erase(gone, peers.end());
    Dropped dropped;
    rc = take_peers(list, array, new_bkj, new_skj, &dropped);
    if (dropped.count > 0) log_error("peer list: %u peers left out, the first: %s.\n", dropped.count, dropped.first);
  }
  cJSON_Delete(root);
  return rc;
}

int rendezvous_apply_answer(PeerList* list, Buffer* body) {
  std::string text(reinterpret_cast<const char*>(buffer_read_ptr(body)), body->size);
  const char* space = " \t\r\n";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return -1;
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  uint32_t address = 0;
  // c_str() would end at an embedded NUL and hide what follows it, so such a body is refused
  // before parsing.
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

void post_outcome(PeerList* list, const TrackerQueryOutcome& o) {
  if (!list->owner) return;
  if (const ReportRecord* r = list->owner->report_record())
    report_tracker_query(*r, o.new_bkj, o.new_skj, o.duration_ms, o.ip, o.port, o.result);
  // Called even when no report record exists; the owner may start a new query from here.
  list->owner->on_tracker_query(o);
}

}  // namespace

// One tracker query: the getseeds POST or the mona-servers GET. It keeps to
// one outcome; a query that ends without one (the client gave up without a
// report) is failed at its end, so the list is never left waiting for it.
class PeerList::Query : public Retirable, public HttpListener {
 public:
  Query(PeerList& list, bool getseeds, std::string url)
      : list_(list), getseeds_(getseeds), url_(std::move(url)), start_ms_(now_ms()) {}
  ~Query() override {
    if (request) request->close();
  }

  // Every failure of a query, either kind: logged and reported once.
  void fail(const TrackerQueryOutcome& o) {
    // Set first, so an error or end that the request signals while being closed finds the outcome
    // settled and adds no second one.
    done_ = true;
    log_error("tracker query failed, %s.\n", url_.c_str());
    // The list forgets the query first: the owner may ask again at once.
    list_.query_ended(this);
    post_outcome(&list_, o);
  }
  // The failure of a query that never ran far enough to have an address.
  void fail_at_url() {
    TrackerQueryOutcome o = outcome(-1);
    ParsedUrl parts;
    if (parse_url(url_, &parts) == 0) {
      o.ip = parts.host;
      o.port = parts.port;
    }
    fail(o);
  }

  std::unique_ptr<HttpRequest> request;

 private:
  TrackerQueryOutcome outcome(int result) const {
    TrackerQueryOutcome o;
    o.result = result;
    int64_t elapsed = now_ms() - start_ms_;
    // A clock set back would give a negative span, which the unsigned field would show as a huge
    // one.
    o.duration_ms = elapsed > 0 ? static_cast<uint32_t>(elapsed) : 0;
    return o;
  }
  // The outcome with the address the request went to: the connected peer,
  // or the URL's host and port when it never connected.
  TrackerQueryOutcome outcome_of(HttpRequest& r, int result) const {
    TrackerQueryOutcome o = outcome(result);
    const sockaddr_in& peer = r.peer();
    if (peer.sin_addr.s_addr != 0) {
      o.ip = platform::ipv4_text(peer.sin_addr.s_addr);
      o.port = ntohs(peer.sin_port);
    } else {
      o.ip = r.host();
      o.port = r.port();
    }
    return o;
  }

  void on_error(HttpRequest& r) override {
    if (!done_) fail(outcome_of(r, -1));
  }
  void on_end(HttpRequest& r, int result) override {
    if (done_) return;
    if (result != 0) {
      fail_at_url();
      return;
    }
    if (!getseeds_) {
      if (rendezvous_apply_answer(&list_, r.body()) != 0) {
        fail(outcome_of(r, -1));
        return;
      }
      // Success ends quietly: for this query the owner hears of failures only.
      done_ = true;
      list_.query_ended(this);
      return;
    }
    uint32_t bkj = 0, skj = 0;
    GetseedsAnswer rc = getseeds_apply_answer(&list_, r.body(), &bkj, &skj);
    // Taken while the request is still open, since query_ended closes it.
    TrackerQueryOutcome o = outcome_of(r, rc == GetseedsAnswer::kBadJson ? -1 : 0);
    if (rc == GetseedsAnswer::kBadJson) {
      fail(o);
      return;
    }
    o.new_bkj = bkj;
    o.new_skj = skj;
    done_ = true;
    list_.query_ended(this);
    // An answer refused or cut short ends the query without a report or a call to the owner,
    // though peers taken before the cut stay.
    if (rc == GetseedsAnswer::kTaken) post_outcome(&list_, o);
  }

  PeerList& list_;
  bool getseeds_;
  std::string url_;
  int64_t start_ms_;
  bool done_ = false;
};

void PeerList::query_ended(Query* q) {
  for (std::unique_ptr<Query>* slot : {&getseeds_query_, &rendezvous_query_}) {
    if (slot->get() != q) continue;
    if ((*slot)->request) (*slot)->request->close();
    retire(*slot);
  }
}

int PeerList::start_query(std::unique_ptr<Query>& slot, bool getseeds, const std::string& url, int method,
                          const std::string& body) {
  slot = try_make<Query>(*this, getseeds, url);
  if (!slot) {
    log_error("create http session failed.\n");
    return -1;
  }
  slot->request = HttpRequest::create(url, method, *slot, body, HeaderMap(),
                                      getseeds ? kMaxGetseedsAnswer : kMaxRendezvousAnswer);
  if (!slot->request) {
    // This already logs, reports and tells the owner, so a caller must not report the -1 again.
    slot->fail_at_url();
    return -1;
  }
  // The request may end before start() returns, and the query with it.
  Query* q = slot.get();
  q->request->start();
  return 0;
}

void PeerList::cancel_queries() {
  for (std::unique_ptr<Query>* slot : {&getseeds_query_, &rendezvous_query_}) {
    if (!*slot) continue;
    if ((*slot)->request) (*slot)->request->close();
    retire(*slot);
  }
}

PeerList::PeerList(PeerListOwner* o) : rendezvous_address(settings().rendezvous_address), owner(o) {}

PeerList::~PeerList() {
  // Retired, not destroyed: the list may go while one of them calls it.
  cancel_queries();
}

// A setting of 0 still leaves room for one record.
size_t PeerList::capacity() { return std::max<size_t>(settings().max_peer_records, 1); }

void PeerList::set_own_port(uint16_t port) {
  own_port_ = port;
  own_addresses_ = platform::interface_ipv4_addresses(32);
  for (const auto& r : peers) {
    if (r->state == kPeerStateUsing || r->connector) continue;
    // Runs the tracker's check again with the new port; a record put out here goes at the next
    // answer, through spent().
    if (peer_address_refusal(r->peer_ip.c_str(), r->peer_port, own_port_, own_addresses_) == nullptr) continue;
    r->state = kPeerStateOutForever;
  }
}

void PeerList::store(const std::string& peer_id, const Memory& m) {
  auto it = memory_.find(peer_id);
  if (it != memory_.end()) {
    // An id stored again moves to the newest place. Its age node goes first, as the iterator to it
    // lives in the map entry.
    memory_age_.erase(it->second.age);
    memory_.erase(it);
  }
  memory_age_.push_back(peer_id);
  memory_.emplace(peer_id, MemoryEntry{m, std::prev(memory_age_.end())});
  // A capacity of 50 lets 200 ids be remembered. The entry just added is at the back and the limit
  // is at least 4, so it survives the trimming.
  const size_t max = kPeerMemoryPerRecord * capacity();
  while (memory_.size() > max) {
    memory_.erase(memory_age_.front());
    memory_age_.pop_front();
  }
}

void PeerList::remember(const PeerRecord& r) {
  Memory m;
  m.usecount = r.usecount;
  m.out_time = r.out_time;
  const Memory* before = memory_of(r.peer_id);
  // A ban once remembered outlasts a record that does not carry it. before points into the map, so
  // it is read ahead of store(), which replaces that entry.
  m.banned = r.banned || (before && before->banned);
  store(r.peer_id, m);
}

const PeerList::Memory* PeerList::memory_of(const std::string& peer_id) const {
  auto it = memory_.find(peer_id);
  return it == memory_.end() ? nullptr : &it->second.memory;
}

void PeerList::forget(const std::string& peer_id) {
  auto it = memory_.find(peer_id);
  if (it == memory_.end()) return;
  memory_age_.erase(it->second.age);
  memory_.erase(it);
}

void PeerList::ban(const std::string& peer_id) {
  Memory m;
  // Works for an id with no record too: the ban is then stored for when the tracker lists it.
  if (const Memory* before = memory_of(peer_id)) m = *before;
  for (const auto& r : peers)
    if (r->peer_id == peer_id) {
      r->banned = true;
      m.usecount = std::max(m.usecount, r->usecount);
      m.out_time = r->out_time;
    }
  m.banned = true;
  store(peer_id, m);
}

bool PeerList::is_banned(const std::string& peer_id) const {
  const Memory* m = memory_of(peer_id);
  if (m && m->banned) return true;
  for (const auto& r : peers)
    if (r->peer_id == peer_id) return r->banned;
  return false;
}

int PeerList::remembered_uses(const std::string& peer_id) const {
  const Memory* m = memory_of(peer_id);
  return m ? m->usecount : -1;
}

bool PeerList::request_pending() const { return getseeds_query_ != nullptr; }

int PeerList::request_peers(const std::string& stream_url) {
  log_state("get new peers.\n");
  std::string body = getseeds_body(stream_url, *this);
  if (getseeds_query_) return 0;
  return start_query(getseeds_query_, true, getseeds_url(), kHttpPost, body);
}

int PeerList::query_rendezvous() {
  // The two slots are independent, so this can run beside a getseeds query.
  if (rendezvous_query_) return 0;
  return start_query(rendezvous_query_, false, config().mona_ip_address, kHttpGet, std::string());
}

}  // namespace lumora
