// The seed tracker's getseeds answer: any bytes, applied to a list that
// already holds records in every state, with one peer banned and its own
// endpoint bound. Whatever the answer, peer ids stay unique, the records
// that may not go stay in front in their order, the list holds no more than
// its capacity, every new record is a bkj or skj peer at an address that
// may be dialled, counted once, unused (or, for the spent one that may come
// back, with its use kept); the used-up and the banned peers never come
// back; and the next peer status body is valid JSON listing every record
// (the tracker's text goes back to it escaped). The same bytes as a
// mona-servers answer either become the rendezvous address or change
// nothing.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "sdk/buffer.h"
#include "sdk/settings.h"
#include "session/p2p/peer_list.h"

using namespace lumora;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void add(PeerList& list, const char* id, int state, int usecount, int type) {
  auto r = std::make_unique<PeerRecord>();
  r->peer_id = id;
  r->peer_ip = "127.0.0.9";
  r->peer_port = 12348;
  r->hostname = "seed";
  r->state = state;
  r->usecount = usecount;
  r->type = type;
  list.peers.push_back(std::move(r));
}

Buffer buffer_of(const uint8_t* data, size_t size) {
  Buffer b;
  buffer_init(&b);
  buffer_push(&b, data, static_cast<uint32_t>(size));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x100000) return 0;
  // A small capacity, so that short inputs reach it.
  settings_for_test().max_peer_records = 8;
  PeerList list(nullptr);
  add(list, "a1", kPeerStateUsing, 1, kPeerTypeBkj);
  add(list, "a2", kPeerStateOutForever, 1, kPeerTypeSkj);
  add(list, "a3", kPeerStateOutMoment, 3, kPeerTypeBkj);
  add(list, "a4", kPeerStateOutMoment, 2, kPeerTypeSkj);
  add(list, "a5", kPeerStateUnuse, 0, kPeerTypeBkj);
  list.ban("b1");
  list.set_own_port(12400);

  Buffer body = buffer_of(data, size);
  uint32_t bkj = 0, skj = 0;
  GetseedsAnswer rc = getseeds_apply_answer(&list, &body, &bkj, &skj);
  buffer_free(&body);
  check(rc == GetseedsAnswer::kBadJson || rc == GetseedsAnswer::kNoReport || rc == GetseedsAnswer::kTaken);

  size_t kept = list.peers.size() >= 3 && list.peers[0]->peer_id == "a1" && list.peers[1]->peer_id == "a4" ? 3 : 5;
  const char* const before[] = {"a1", "a2", "a3", "a4", "a5"};
  const char* const after[] = {"a1", "a4", "a5"};
  for (size_t i = 0; i < kept; ++i) check(list.peers[i]->peer_id == (kept == 3 ? after[i] : before[i]));
  std::set<std::string> ids;
  uint32_t new_bkj = 0, new_skj = 0;
  for (size_t i = 0; i < list.peers.size(); ++i) {
    const PeerRecord& r = *list.peers[i];
    check(ids.insert(r.peer_id).second);
    if (i < kept) continue;
    check(r.peer_id != "a3" && r.peer_id != "b1");
    if (r.peer_id == "a2")
      check(r.state == kPeerStateOutMoment && r.usecount == 1);
    else
      check(r.state == kPeerStateUnuse && r.usecount == 0);
    check(r.recvbytes == 0 && !r.connector && !r.banned);
    check(r.type == kPeerTypeBkj || r.type == kPeerTypeSkj);
    check(r.peer_id.size() <= kPeerIdTextMax && r.hostname.size() <= kPeerHostnameTextMax);
    check(peer_address_refusal(r.peer_ip.c_str(), r.peer_port, list.own_port(), list.own_addresses()) == nullptr);
    ++(r.type == kPeerTypeBkj ? new_bkj : new_skj);
  }
  check(new_bkj == bkj && new_skj == skj);
  check(list.peers.size() <= PeerList::capacity());
  check(list.is_banned("b1"));

  std::string status = getseeds_body("http://live.lumora.test/app/s.flv", list);
  cJSON* root = cJSON_Parse(status.c_str());
  check(cJSON_IsObject(root));
  const cJSON* peers = cJSON_GetObjectItem(root, "peer_status");
  check(cJSON_IsArray(peers) && cJSON_GetArraySize(peers) == static_cast<int>(list.peers.size()));
  int i = 0;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, peers) {
    const cJSON* id = cJSON_GetObjectItem(item, "peerId");
    check(cJSON_IsString(id) && list.peers[static_cast<size_t>(i)]->peer_id == id->valuestring);
    ++i;
  }
  cJSON_Delete(root);

  std::string old_address = list.rendezvous_address;
  Buffer text = buffer_of(data, size);
  int rv = rendezvous_apply_answer(&list, &text);
  buffer_free(&text);
  check(rv == 0 ? list.rendezvous_port == kRendezvousPort : list.rendezvous_address == old_address);
  return 0;
}
