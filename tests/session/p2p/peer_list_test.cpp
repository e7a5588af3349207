// The peer list: the peer status body and the answer rules directly, then
// the getseeds and mona-servers queries against the lab's seed tracker (and
// the report collector for the tracker-query record) on loopback.
#include "session/p2p/peer_list.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/lab_process.h"
#include "sdk/config.h"
#include "sdk/event.h"
#include "sdk/worker_loop.h"
#include "sdk/log.h"
#include "sdk/platform.h"
#include "sdk/settings.h"
#include "session/stats/traffic_stats.h"
#include "support/log_capture.h"
#include "support/test_http_server.h"
#include "support/worker_loop_test.h"

namespace lumora {
namespace {

using test::logged_while;
using test::pump;
using test::run_until;

// Filled by position, so the member order is part of the contract with the tests. A row ending in
// `kPeerStateOutMoment, 3, 0, 50` means usecount 3, usetime 0 and recvbytes 50, with out_time left
// at 0. Leaving the tail off gives an unused peer with no uses.
struct PeerFields {
  std::string id, ip;
  uint16_t port;
  std::string host;
  int type;
  int state = kPeerStateUnuse;
  int usecount = 0;
  uint64_t usetime = 0;
  uint64_t recvbytes = 0;
  uint64_t out_time = 0;
};

// Pushes straight into `list.peers`, past the duplicate, address, ban and capacity checks that an
// answer goes through. That lets a test start from records no tracker answer could produce, such
// as one with nine uses or a state of 7. The list owns the record afterwards.
void add(PeerList& list, const PeerFields& f) {
  auto r = std::make_unique<PeerRecord>();
  r->peer_id = f.id;
  r->peer_ip = f.ip;
  r->peer_port = f.port;
  r->hostname = f.host;
  r->type = f.type;
  r->state = f.state;
  r->usecount = f.usecount;
  r->usetime = f.usetime;
  r->recvbytes = f.recvbytes;
  r->out_time = f.out_time;
  list.peers.push_back(std::move(r));
}

std::vector<std::string> ids(const PeerList& list) {
  std::vector<std::string> out;
  for (const auto& r : list.peers) out.push_back(r->peer_id);
  return out;
}

// Gives a borrowed pointer into the list, or null when no record has the id. Taking an answer may
// delete records, so look the peer up again after `take_answer` instead of keeping the pointer.
PeerRecord* find(const PeerList& list, const std::string& id) {
  for (const auto& r : list.peers)
    if (r->peer_id == id) return r.get();
  return nullptr;
}

struct AnswerResult {
  GetseedsAnswer rc;
  uint32_t bkj, skj;
  std::string log;
};

// Runs one answer through `getseeds_apply_answer` without a network. The braces zero the two
// counts first, so a refused answer can be checked for a sum of 0. The return code comes out
// through the by-reference capture, because `logged_while` itself returns the log text.
AnswerResult take_answer(PeerList& list, const std::string& text) {
  AnswerResult a{};
  Buffer b;
  buffer_init(&b);
  buffer_push(&b, text.data(), static_cast<uint32_t>(text.size()));
  a.log = logged_while([&] { a.rc = getseeds_apply_answer(&list, &b, &a.bkj, &a.skj); });
  buffer_free(&b);
  return a;
}

// Builds one PeerResourceList element and drops the member named by `skip`; the empty default
// matches no member, so nothing is dropped. The comma depends on what has been written so far, not
// on the index, so skipping the first member, peerId, still gives valid JSON.
std::string peer_json(const std::string& id, const std::string& type = "bkj", const std::string& skip = "") {
  std::vector<std::pair<std::string, std::string>> members = {
      {"peerId", "\"" + id + "\""}, {"peerIp", "\"127.0.0.5\""}, {"peerPort", "12348"},
      {"type", "\"" + type + "\""}, {"hostname", "\"host-" + id + "\""}};
  std::string out;
  for (const auto& [k, v] : members)
    if (k != skip) out += (out.empty() ? "" : ",") + ("\"" + k + "\":" + v);
  return "{" + out + "}";
}

// `code` goes in without quotes, so "3" becomes the JSON number 3. The case of a ResultCode that
// is a string has to be spelled out by hand.
std::string answer(std::initializer_list<std::string> peers, const std::string& code = "0") {
  std::string list;
  for (const std::string& p : peers) list += (list.empty() ? "" : ",") + p;
  return "{\"ResultCode\":" + code + ",\"PeerResourceList\":[" + list + "]}";
}

// Config, settings and the log mask are shared by the whole process. SetUp puts config back to its
// defaults and fixes the record cap at 256, the number the capacity test counts with; TearDown
// restores the cap, since some tests lower it to 4 or 2.
class PeerListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_reset_defaults();
    // Tests look for [DEBUG], [STATE] and [ERROR] lines in the captured log, so the three bits
    // have to be on before anything runs.
    log_mask = kLogBitDebug | kLogBitState | kLogBitError;
    saved_cap_ = settings().max_peer_records;
    settings_for_test().max_peer_records = 256;
  }
  void TearDown() override {
    log_mask = 0;
    settings_for_test().max_peer_records = saved_cap_;
  }
  uint32_t saved_cap_ = 0;
};

// --- the peer status body ---

TEST_F(PeerListTest, TheBodyListsEveryRecordInOrderWithItsStatus) {
  PeerList list(nullptr);
  EXPECT_EQ(getseeds_body("http://live.lumora.test/app/s.flv", list),
            "{\"url\":\"http://live.lumora.test/app/s.flv\",\"peer_status\":[]}");
  add(list, {"ab01", "10.0.0.1", 12348, "pc-1", kPeerTypeBkj, kPeerStateUsing, 1, 5000, 123456789012ULL});
  add(list, {"cd02", "10.0.0.2", 65535, "pc-2", kPeerTypeSkj, kPeerStateOutForever, 1, 0, 0});
  // The period here is 2^64-1, which a double cannot hold: it would round to 18446744073709551616.
  // The exact digits expected below therefore require the number to be written as an integer. The
  // traffic of 123456789012 above does the same for 32-bit truncation.
  add(list, {"ef03", "10.0.0.3", 1, "pc-3", kPeerTypeSkj, kPeerStateOutMoment, 2, 18446744073709551615ULL, 7});
  // Comparing the whole text pins the member order as well as the values. usetime goes out as
  // period, recvbytes as traffic and state as status, where using is 1, out moment 2 and out
  // forever 3. The use count is not sent.
  EXPECT_EQ(getseeds_body("http://h/a/b.flv", list),
            "{\"url\":\"http://h/a/b.flv\",\"peer_status\":["
            "{\"peerIp\":\"10.0.0.1\",\"peerPort\":12348,\"peerId\":\"ab01\",\"hostname\":\"pc-1\",\"type\":\"bkj\","
            "\"period\":5000,\"traffic\":123456789012,\"status\":1},"
            "{\"peerIp\":\"10.0.0.2\",\"peerPort\":65535,\"peerId\":\"cd02\",\"hostname\":\"pc-2\",\"type\":\"skj\","
            "\"period\":0,\"traffic\":0,\"status\":3},"
            "{\"peerIp\":\"10.0.0.3\",\"peerPort\":1,\"peerId\":\"ef03\",\"hostname\":\"pc-3\",\"type\":\"skj\","
            "\"period\":18446744073709551615,\"traffic\":7,\"status\":2}]}");
  EXPECT_EQ(getseeds_url(), config().tracker_url + "?type=mobile&version=5.0.2");
}

TEST_F(PeerListTest, StringValuesFromOutsideAreEscaped) {
  PeerList list(nullptr);
  const std::string url = "http://h/a\"b\\c.flv";
  // The hostname tries to close its own string and add a second status member, and also carries a
  // newline and a control byte. Parsing the body back shows that it stays one string value.
  add(list, {"id\"1", "1.2.3.4", 5, "evil\",\"status\":0,\"x\":\"\n\x01", kPeerTypeBkj});
  std::string body = getseeds_body(url, list);
  cJSON* root = cJSON_Parse(body.c_str());
  ASSERT_TRUE(cJSON_IsObject(root)) << body;
  EXPECT_STREQ(cJSON_GetObjectItem(root, "url")->valuestring, url.c_str());
  const cJSON* peer = cJSON_GetArrayItem(cJSON_GetObjectItem(root, "peer_status"), 0);
  EXPECT_STREQ(cJSON_GetObjectItem(peer, "peerId")->valuestring, "id\"1");
  EXPECT_STREQ(cJSON_GetObjectItem(peer, "hostname")->valuestring, "evil\",\"status\":0,\"x\":\"\n\x01");
  EXPECT_EQ(cJSON_GetObjectItem(peer, "status")->valueint, 0);  // the real one, unchanged
  // cJSON counts the children of an object here as well. The eight are peerIp, peerPort, peerId,
  // hostname, type, period, traffic and status; a hostname that broke out of its string would
  // raise the number.
  EXPECT_EQ(cJSON_GetArraySize(peer), 8);
  cJSON_Delete(root);
}

TEST_F(PeerListTest, AStateOutsideTheFourIsLoggedAndSentAsThree) {
  PeerList list(nullptr);
  add(list, {"a", "1.1.1.1", 1, "h", kPeerTypeBkj, 7});
  add(list, {"b", "1.1.1.2", 1, "h", kPeerTypeBkj, -1});
  std::string body;
  std::string log = logged_while([&] { body = getseeds_body("u", list); });
  // The url, ids, addresses, ports and counters were chosen without the digit 3, so the two found
  // can only be the two status values.
  EXPECT_EQ(std::count(body.begin(), body.end(), '3'), 2) << body;
  EXPECT_NE(body.find("\"status\":3},{"), std::string::npos);
  EXPECT_NE(body.find("\"status\":3}]}"), std::string::npos);
  size_t errors = 0;
  for (size_t at = log.find("[ERROR]unknown peer state.\n"); at != std::string::npos;
       at = log.find("[ERROR]unknown peer state.\n", at + 1))
    ++errors;
  EXPECT_EQ(errors, 2u) << log;
}

// --- the answer rules ---

// Answers that take no peer leave the list as it was, spent records too.
TEST_F(PeerListTest, RefusedAnswersChangeNothing) {
  // One refused answer: its text, the code it must return and the log line it must leave. The code
  // -256 in the lines stands for a ResultCode that could not be read as a number: it is missing,
  // it is the string "0", or the top level is an array.
  struct Refusal {
    std::string text;
    GetseedsAnswer rc;
    std::string line;
  };
  const std::vector<Refusal> cases = {
      {"not json", GetseedsAnswer::kBadJson, "[ERROR]parse json failed.\n"},
      {"", GetseedsAnswer::kBadJson, "[ERROR]parse json failed.\n"},
      {"{\"PeerResourceList\":[]}", GetseedsAnswer::kNoReport, "get peer list failed, return result code -256.\n"},
      {"{\"ResultCode\":\"0\",\"PeerResourceList\":[]}", GetseedsAnswer::kNoReport,
       "get peer list failed, return result code -256.\n"},
      {answer({peer_json("n1")}, "3"), GetseedsAnswer::kNoReport, "get peer list failed, return result code 3.\n"},
      {"{\"ResultCode\":0}", GetseedsAnswer::kNoReport, "get peer list failed, peer list empty.\n"},
      {"{\"ResultCode\":0,\"PeerResourceList\":{\"peerId\":\"n1\"}}", GetseedsAnswer::kNoReport,
       "get peer list failed, peer list empty.\n"},
      {"[1,2]", GetseedsAnswer::kNoReport, "get peer list failed, return result code -256.\n"},
  };
  for (const Refusal& c : cases) {
    PeerList list(nullptr);
    // This record is out forever, so an accepted answer would delete it. Finding it afterwards
    // shows that the sweep of spent records waits until the answer has proved usable.
    add(list, {"gone", "1.1.1.1", 1, "h", kPeerTypeBkj, kPeerStateOutForever});
    AnswerResult a = take_answer(list, c.text);
    EXPECT_EQ(a.rc, c.rc) << c.text;
    EXPECT_NE(a.log.find(c.line), std::string::npos) << c.text << "\n" << a.log;
    EXPECT_EQ(ids(list), std::vector<std::string>{"gone"}) << c.text;
    EXPECT_EQ(a.bkj + a.skj, 0u);
  }
}

TEST_F(PeerListTest, AnAnswerAppendsNewPeersInOrderAndCountsThemByType) {
  PeerList list(nullptr);
  // One bkj and two skj peers, so swapped counters would show up as 2 and 1 instead of 1 and 2.
  AnswerResult a = take_answer(list, answer({peer_json("p1"), peer_json("p2", "skj"), peer_json("p3", "skj")}));
  EXPECT_EQ(a.rc, GetseedsAnswer::kTaken);
  EXPECT_EQ(a.bkj, 1u);
  EXPECT_EQ(a.skj, 2u);
  EXPECT_NE(a.log.find("[DEBUG]peerlist json: {\"ResultCode\":0,"), std::string::npos) << a.log;
  EXPECT_NE(a.log.find("[DEBUG]get peer list success.\n"), std::string::npos);
  ASSERT_EQ(ids(list), (std::vector<std::string>{"p1", "p2", "p3"}));
  // A peer met for the first time starts unused, with no uses, no traffic and no connector. Its
  // address, port, hostname and type come from the answer.
  const PeerRecord& r = *list.peers[1];
  EXPECT_EQ(r.peer_ip, "127.0.0.5");
  EXPECT_EQ(r.peer_port, 12348);
  EXPECT_EQ(r.hostname, "host-p2");
  EXPECT_EQ(r.type, kPeerTypeSkj);
  EXPECT_EQ(r.state, kPeerStateUnuse);
  EXPECT_EQ(r.usecount, 0);
  EXPECT_EQ(r.recvbytes, 0u);
  EXPECT_EQ(r.connector, nullptr);
}

// For example, element 3 without "hostname" keeps elements 1 and 2.
TEST_F(PeerListTest, AnElementWithoutARequiredMemberEndsTheListWithNoReport) {
  for (const std::string missing : {"peerId", "peerIp", "peerPort", "type", "hostname"}) {
    PeerList list(nullptr);
    // The third element is the broken one. p1 and p2 were already appended and stay, while p4 is
    // not reached although it is complete. A missing member thus stops the reading without rolling
    // anything back.
    AnswerResult a = take_answer(list, answer({peer_json("p1"), peer_json("p2", "skj"), peer_json("p3", "bkj", missing),
                                          peer_json("p4")}));
    EXPECT_EQ(a.rc, GetseedsAnswer::kNoReport) << missing;
    EXPECT_EQ(ids(list), (std::vector<std::string>{"p1", "p2"})) << missing;
  }
  // Members of the wrong JSON type count as missing.
  for (const std::string bad : {"{\"peerId\":1}", "{\"peerId\":\"x\",\"peerIp\":\"1.1.1.1\",\"peerPort\":\"80\","
                                               "\"type\":\"bkj\",\"hostname\":\"h\"}",
                                "7"}) {
    PeerList list(nullptr);
    // The three broken elements are a peerId that is a number, a peerPort that is a string, and an
    // element that is not an object at all. Each ends the list just as a missing member does, so
    // the sound p4 behind it is not added.
    AnswerResult a = take_answer(list, answer({peer_json("p1"), bad, peer_json("p4")}));
    EXPECT_EQ(a.rc, GetseedsAnswer::kNoReport) << bad;
    EXPECT_EQ(ids(list), std::vector<std::string>{"p1"}) << bad;
  }
}

TEST_F(PeerListTest, AnUnknownTypeSkipsOnlyThatElement) {
  PeerList list(nullptr);
  // Type values are compared with case, so "BKJ" is unknown, unlike member names, which match in
  // any case. p4 has both an unknown type and no hostname, yet p5 is still taken: the type is
  // judged before the hostname is required. Checking them the other way round would end the list
  // at p4.
  AnswerResult a = take_answer(list, answer({peer_json("p1", "abc"), peer_json("p2", "BKJ"), peer_json("p3", "skj"),
                                        peer_json("p4", "abc", "hostname"), peer_json("p5")}));
  EXPECT_EQ(a.rc, GetseedsAnswer::kTaken);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"p3", "p5"}));
  EXPECT_EQ(a.bkj, 1u);
  EXPECT_EQ(a.skj, 1u);
}

TEST_F(PeerListTest, AKnownPeerIsNotDuplicatedAndKeepsItsRecord) {
  PeerList list(nullptr);
  add(list, {"p1", "10.9.9.9", 7, "old", kPeerTypeSkj, kPeerStateUsing, 2, 3000, 999});
  // Peers are matched by peerId alone. The answer gives p1 another address, hostname and type, and
  // none of it reaches the record in use. The second p2 is a duplicate within the same answer, so
  // it is not counted either and the skj count stays 0.
  AnswerResult a = take_answer(list, answer({peer_json("p1"), peer_json("p2"), peer_json("p2", "skj")}));
  EXPECT_EQ(a.rc, GetseedsAnswer::kTaken);
  EXPECT_EQ(a.bkj, 1u);
  EXPECT_EQ(a.skj, 0u);
  ASSERT_EQ(ids(list), (std::vector<std::string>{"p1", "p2"}));
  const PeerRecord& r = *list.peers[0];
  EXPECT_EQ(r.peer_ip, "10.9.9.9");
  EXPECT_EQ(r.hostname, "old");
  EXPECT_EQ(r.type, kPeerTypeSkj);
  EXPECT_EQ(r.state, kPeerStateUsing);
  EXPECT_EQ(r.usecount, 2);
  EXPECT_EQ(r.recvbytes, 999u);
  EXPECT_EQ(list.peers[1]->type, kPeerTypeBkj);  // the first copy in the answer wins
}

// Out forever, and out moment after three uses, go; the tracker listing
// them again does not make them new: the one used up stays out, the other
// comes back with its uses and its out time (it waits out its retry delay).
TEST_F(PeerListTest, SpentRecordsAreDeletedWhenAListArrivesAndKeepTheirUses) {
  PeerList list(nullptr);
  add(list, {"forever", "1.1.1.1", 1, "h", kPeerTypeBkj, kPeerStateOutForever, 1, 0, 0, 40000});
  add(list, {"moment3", "1.1.1.2", 1, "h", kPeerTypeBkj, kPeerStateOutMoment, 3, 0, 50});
  add(list, {"moment2", "1.1.1.3", 1, "h", kPeerTypeBkj, kPeerStateOutMoment, 2});
  // Nine uses are over the limit, but the state is using, so the sweep leaves the record alone. A
  // record with a live connection must not be deleted under it.
  add(list, {"using9", "1.1.1.4", 1, "h", kPeerTypeBkj, kPeerStateUsing, 9});
  add(list, {"unuse", "1.1.1.5", 1, "h", kPeerTypeSkj});
  // The sweep runs before the peers are added. It removes "forever" and "moment3" and remembers
  // their 1 and 3 uses. Then "moment3" is turned away as used up, and "forever" is appended behind
  // the survivors, which explains the order checked next.
  AnswerResult a = take_answer(list, answer({peer_json("moment3"), peer_json("forever")}));
  EXPECT_EQ(a.rc, GetseedsAnswer::kTaken);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"moment2", "using9", "unuse", "forever"}));
  EXPECT_NE(a.log.find("[ERROR]peer list: 1 peers left out, the first: used up.\n"), std::string::npos) << a.log;
  const PeerRecord* back = find(list, "forever");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->usecount, 1);
  // It went out forever but returns as out moment, not unused, so that its old out time still
  // counts. With a retry delay of 10000 ms it can be tried again from 40000 + 10000 = 50000, and
  // not at 49999.
  EXPECT_EQ(back->state, kPeerStateOutMoment);
  EXPECT_EQ(back->out_time, 40000u);
  EXPECT_EQ(back->recvbytes, 0u);
  EXPECT_FALSE(peer_is_candidate(*back, 49999));
  EXPECT_TRUE(peer_is_candidate(*back, 50000));
  EXPECT_EQ(a.bkj, 1u);
  EXPECT_EQ(list.remembered_uses("moment3"), 3);
  // -1 means nothing is remembered for the id, as distinct from a remembered count of 0. The count
  // moves between the memory and the record and is kept in one of them at a time.
  EXPECT_EQ(list.remembered_uses("forever"), -1);  // its record holds them again
}

// What the attacker did: one peer taken again and again, each time it went
// out and the next list brought it back. However many lists come, it is
// used kPeerMaxUses times.
TEST_F(PeerListTest, TheUseLimitHoldsAcrossLists) {
  PeerList list(nullptr);
  int uses = 0;
  uint64_t now = 100000;
  // The clock moves on by exactly the retry delay, so p1 is ready again in the next round if it
  // has uses left. Round 0 uses it and puts it out for a moment, round 1 puts it out forever,
  // round 2 gets it back with two uses and spends the third. From round 3 on it is deleted and
  // refused, so the total stays at 3.
  for (int round = 0; round < 20; ++round, now += kPeerRetryDelayMs) {
    take_answer(list, answer({peer_json("p1"), peer_json("p2", "skj")}));
    for (const auto& r : list.peers) {
      if (r->peer_id != "p1" || !peer_is_candidate(*r, static_cast<int64_t>(now))) continue;
      ++r->usecount;  // what the session does: used, then out
      ++uses;
      r->state = round % 2 ? kPeerStateOutForever : kPeerStateOutMoment;
      r->out_time = now;
    }
  }
  EXPECT_EQ(uses, kPeerMaxUses);
  EXPECT_EQ(find(list, "p1"), nullptr);
  // p2 is never used in the loop, so neither the sweep nor the use limit touches it.
  EXPECT_NE(find(list, "p2"), nullptr);
}

TEST_F(PeerListTest, ABannedPeerStaysOutForThePlay) {
  PeerList list(nullptr);
  take_answer(list, answer({peer_json("p1"), peer_json("p2")}));
  EXPECT_FALSE(list.is_banned("p1"));
  list.ban("p1");
  // An id can be banned before any record exists for it. The ban is kept by id, apart from the
  // records, and takes effect when a later answer names the peer.
  list.ban("never-listed");
  EXPECT_TRUE(list.is_banned("p1"));
  EXPECT_TRUE(list.is_banned("never-listed"));
  EXPECT_FALSE(list.is_banned("p2"));
  // Its record stops being a candidate at once and reports itself gone.
  ASSERT_NE(find(list, "p1"), nullptr);
  EXPECT_FALSE(peer_is_candidate(*find(list, "p1"), 0));
  // Banning sets a waiting record to out forever, which goes out as status 3. The tracker thereby
  // learns that the peer is gone before the next sweep removes the record.
  EXPECT_NE(getseeds_body("u", list).find("\"peerId\":\"p1\",\"hostname\":\"host-p1\",\"type\":\"bkj\",\"period\":0,"
                                          "\"traffic\":0,\"status\":3}"),
            std::string::npos);
  // One in use stays until its connection has gone.
  find(list, "p1")->state = kPeerStateUsing;
  // The answer names only p3, and p1 and p2 both remain. Being absent from an answer does not
  // remove a record; the sweep goes by state, uses and bans.
  take_answer(list, answer({peer_json("p3")}));
  EXPECT_EQ(ids(list), (std::vector<std::string>{"p1", "p2", "p3"}));
  // With no uses counted, a record out for a moment would normally survive the sweep and be
  // retried. Here the ban alone makes it go.
  find(list, "p1")->state = kPeerStateOutMoment;
  // Then it goes, and the lists that name it again do not bring it back.
  for (int round = 0; round < 3; ++round) {
    AnswerResult a = take_answer(list, answer({peer_json("p1"), peer_json("never-listed"), peer_json("p4")}));
    EXPECT_EQ(a.rc, GetseedsAnswer::kTaken);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"p2", "p3", "p4"}));
    EXPECT_TRUE(list.is_banned("p1"));
  }
}

// The uses and bans remembered come from what the tracker lists: they are
// bounded too, the oldest going first.
TEST_F(PeerListTest, TheMemoryOfPeersIsBounded) {
  settings_for_test().max_peer_records = 4;
  PeerList list(nullptr);
  // The memory is bounded by a multiple of the record cap. Banning five ids more than that pushes
  // out the five oldest, b0 to b4, so b5 is the oldest ban still in force.
  const size_t max = kPeerMemoryPerRecord * 4;
  for (size_t i = 0; i < max + 5; ++i) list.ban("b" + std::to_string(i));
  EXPECT_EQ(list.remembered(), max);
  EXPECT_FALSE(list.is_banned("b0"));
  EXPECT_FALSE(list.is_banned("b4"));
  EXPECT_TRUE(list.is_banned("b5"));
  EXPECT_TRUE(list.is_banned("b" + std::to_string(max + 4)));
}

// An answer adds at most what fits; the status sent back stays as bounded.
TEST_F(PeerListTest, TheListHoldsAtMostItsCapacity) {
  EXPECT_EQ(PeerList::capacity(), 256u);
  PeerList list(nullptr);
  add(list, {"old", "10.0.0.1", 5, "h", kPeerTypeBkj, kPeerStateUsing, 1});
  std::string flood = "{\"ResultCode\":0,\"PeerResourceList\":[";
  for (int i = 0; i < 6000; ++i) {
    char peer[160];
    snprintf(peer, sizeof peer,
             "%s{\"peerId\":\"n%d\",\"peerIp\":\"10.%d.%d.%d\",\"peerPort\":%d,\"type\":\"%s\",\"hostname\":\"h%d\"}",
             i ? "," : "", i, i >> 16 & 255, i >> 8 & 255, (i & 255) | 1, 1000 + i, i % 3 ? "bkj" : "skj", i);
    flood += peer;
  }
  flood += "]}";
  AnswerResult a = take_answer(list, flood);
  EXPECT_EQ(a.rc, GetseedsAnswer::kTaken);
  // One place is taken by "old", so 255 of the 6000 fit: n0 to n254. The other 6000 - 255 = 5745
  // are counted in the single log line.
  ASSERT_EQ(list.peers.size(), 256u);
  EXPECT_EQ(list.peers[0]->peer_id, "old");
  EXPECT_EQ(list.peers[255]->peer_id, "n254");
  EXPECT_EQ(a.bkj + a.skj, 255u);
  EXPECT_NE(a.log.find("[ERROR]peer list: 5745 peers left out, the first: list full.\n"), std::string::npos);
  EXPECT_EQ(a.log.find("[ERROR]"), a.log.rfind("[ERROR]")) << "one line per answer, whatever it holds";
  // A second answer finds no room.
  a = take_answer(list, answer({peer_json("late")}));
  EXPECT_EQ(list.peers.size(), 256u);
  EXPECT_EQ(find(list, "late"), nullptr);

  // Records beyond the cap (put there by other means) are not reported.
  for (int i = 0; i < 100; ++i) add(list, {"x" + std::to_string(i), "10.1.1.1", 5, "h", kPeerTypeBkj});
  std::string body = getseeds_body("http://h/a/s.flv", list);
  cJSON* root = cJSON_Parse(body.c_str());
  ASSERT_TRUE(cJSON_IsObject(root));
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(root, "peer_status")), 256);
  cJSON_Delete(root);
  // Holds the request to an average of less than 512 bytes per record, 131072 bytes in total.
  EXPECT_LT(body.size(), 256u * 512);

  // The cap is read from the settings when it is needed, so a lowered value applies to a list
  // filled from now on.
  settings_for_test().max_peer_records = 2;
  PeerList small(nullptr);
  a = take_answer(small, answer({peer_json("p1"), peer_json("p2"), peer_json("p3")}));
  EXPECT_EQ(ids(small), (std::vector<std::string>{"p1", "p2"}));
}

TEST_F(PeerListTest, PeerAddressesThatAreNotDialled) {
  struct Row {
    std::string ip;
    // A double, because that is how a JSON number arrives. The range has to be checked before
    // narrowing: as a 16-bit port 70000 would turn into 4464 and 65536 into 0. A fraction, a
    // negative number and NaN are refused as well.
    double port;
    const char* why;  // null: dialled
  };
  const std::vector<Row> rows = {
      {"10.1.2.3", 12348, nullptr},
      {"127.0.0.5", 12348, nullptr},
      {"127.0.0.5", 1, nullptr},
      {"127.0.0.5", 65535, nullptr},
      {"223.255.255.254", 80, nullptr},
      {"0.0.0.0", 12348, "unspecified address"},
      {"0.1.2.3", 12348, "unspecified address"},
      {"255.255.255.255", 12348, "broadcast or reserved address"},
      {"240.0.0.1", 12348, "broadcast or reserved address"},
      {"224.0.0.1", 12348, "multicast address"},
      {"239.255.255.250", 1900, "multicast address"},
      {"127.0.0.5", 0, "port out of range"},
      {"127.0.0.5", 70000, "port out of range"},
      {"127.0.0.5", 65536, "port out of range"},
      {"127.0.0.5", -1, "port out of range"},
      {"127.0.0.5", 1234.5, "port out of range"},
      {"127.0.0.5", std::nan(""), "port out of range"},
      {"127.0.0.1", 12400, "own endpoint"},
      {"127.9.9.9", 12400, "own endpoint"},
      {"192.0.2.77", 12400, "own endpoint"},  // a local address of its own
      {"192.0.2.78", 12400, nullptr},
      {"", 12348, "not a dotted IPv4 address"},
      {"localhost", 12348, "not a dotted IPv4 address"},
      {"1.2.3", 12348, "not a dotted IPv4 address"},
      {"1.2.3.4.5", 12348, "not a dotted IPv4 address"},
      {"1.2.3.256", 12348, "not a dotted IPv4 address"},
      {" 1.2.3.4", 12348, "not a dotted IPv4 address"},
      {"::1", 12348, "not a dotted IPv4 address"},
      {std::string(5000, '1'), 12348, "not a dotted IPv4 address"},
  };
  uint32_t local = 0;
  ASSERT_TRUE(platform::parse_ipv4("192.0.2.77", &local));
  for (const Row& r : rows) {
    const char* why = peer_address_refusal(r.ip.c_str(), r.port, 12400, {local});
    // EXPECT_STREQ treats null as equal only to null, so rows without a reason also check that the
    // address was accepted. The printed address is cut to 20 characters because one row is 5000
    // long.
    EXPECT_STREQ(why, r.why) << r.ip.substr(0, 20) << ":" << r.port;
  }
  // Before the endpoint is bound nothing is its own.
  EXPECT_EQ(peer_address_refusal("127.0.0.1", 12400, 0, {local}), nullptr);
}

// The same through an answer: the refused peers are left out, with one
// line for the answer; the text of a peer is bounded.
TEST_F(PeerListTest, AnAnswerLeavesOutWhatCannotBeDialledWithOneLine) {
  // Unlike `peer_json`, this lets the address, port and hostname vary. The port is passed as raw
  // JSON text, so values such as -1 and 70000 reach the check as numbers.
  auto member = [](const std::string& id, const std::string& ip, const std::string& port,
                   const std::string& host = "h") {
    return "{\"peerId\":\"" + id + "\",\"peerIp\":\"" + ip + "\",\"peerPort\":" + port +
           ",\"type\":\"bkj\",\"hostname\":\"" + host + "\"}";
  };
  PeerList list(nullptr);
  const std::string long_text(5000, 'a');
  // Eleven peers go in. Six have an address or port that is refused, and three have a
  // 5000-character address, id or hostname. That makes 9 left out and 2 taken. A refused peer is
  // skipped without ending the list, so ok2 at the very end still gets in.
  AnswerResult a = take_answer(
      list, answer({member("bad1", "0.0.0.0", "12348"), member("ok1", "10.0.0.1", "12348"),
                    member("bad2", "255.255.255.255", "12348"), member("bad3", "224.0.0.1", "12348"),
                    member("bad4", "10.0.0.2", "0"), member("bad5", "10.0.0.3", "70000"),
                    member("bad6", "10.0.0.4", "-1"), member("bad7", long_text, "12348"),
                    member(long_text, "10.0.0.5", "12348"), member("bad8", "10.0.0.6", "12348", long_text),
                    member("ok2", "10.0.0.7", "65535")}));
  EXPECT_EQ(a.rc, GetseedsAnswer::kTaken);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"ok1", "ok2"}));
  EXPECT_EQ(list.peers[1]->peer_port, 65535);
  EXPECT_EQ(a.bkj, 2u);
  // The debug line holds the whole answer with its long texts, so on failure only the last 2000
  // characters are printed.
  EXPECT_NE(a.log.find("[ERROR]peer list: 9 peers left out, the first: unspecified address.\n"), std::string::npos)
      << a.log.substr(a.log.size() > 2000 ? a.log.size() - 2000 : 0);
  EXPECT_EQ(a.log.find("[ERROR]peer list:"), a.log.rfind("[ERROR]peer list:"));

  // Its own endpoint, once the session has bound it: the records listed
  // before go out forever, the answers after leave it out.
  PeerList own(nullptr);
  // Both peers have the same loopback address and differ only in port. Until `set_own_port` is
  // called the list cannot tell which of them is the session itself, so it accepts both.
  take_answer(own, answer({member("self", "127.0.0.1", "12400"), member("other", "127.0.0.1", "12401")}));
  ASSERT_EQ(ids(own), (std::vector<std::string>{"self", "other"}));
  own.set_own_port(12400);
  EXPECT_EQ(own.own_port(), 12400);
  EXPECT_EQ(find(own, "self")->state, kPeerStateOutForever);
  EXPECT_EQ(find(own, "other")->state, kPeerStateUnuse);
  // "self" was put out forever by `set_own_port`, so the sweep deletes it first and the address
  // rule then refuses to add it back. "self2" is refused for another loopback address with the
  // same port. "other" is not named in the answer and stays.
  a = take_answer(own, answer({member("self", "127.0.0.1", "12400"), member("self2", "127.0.0.3", "12400")}));
  EXPECT_EQ(ids(own), (std::vector<std::string>{"other"}));
  EXPECT_NE(a.log.find("[ERROR]peer list: 2 peers left out, the first: own endpoint.\n"), std::string::npos) << a.log;
}

TEST_F(PeerListTest, MemberNamesMatchWithoutCase) {
  PeerList list(nullptr);
  AnswerResult a = take_answer(list, "{\"resultcode\":0,\"PEERRESOURCELIST\":[{\"PeerID\":\"p1\",\"PEERIP\":\"1.2.3.4\","
                                "\"peerport\":7000,\"TYPE\":\"skj\",\"HostName\":\"h\"}]}");
  EXPECT_EQ(a.rc, GetseedsAnswer::kTaken);
  ASSERT_EQ(list.peers.size(), 1u);
  EXPECT_EQ(list.peers[0]->peer_port, 7000);
  EXPECT_EQ(list.peers[0]->type, kPeerTypeSkj);
}

TEST_F(PeerListTest, CandidatesAndUsablePeers) {
  // Candidate means the peer may be picked now. Usable is wider and also covers a peer in use, as
  // the row with one use in the using state shows: not a candidate, but usable.
  struct Row {
    int state, usecount;
    uint64_t out_time;
    int64_t now;
    bool candidate, usable;
  };
  const std::vector<Row> rows = {
      {kPeerStateUnuse, 0, 0, 0, true, true},
      {kPeerStateUnuse, 2, 0, 0, true, true},
      {kPeerStateUnuse, 3, 0, 0, false, false},  // used up, whatever its state
      {kPeerStateUsing, 1, 0, 100000, false, true},
      {kPeerStateOutMoment, 2, 50000, 59999, false, false},
      {kPeerStateOutMoment, 2, 50000, 60000, true, true},
      {kPeerStateOutMoment, 3, 50000, 900000, false, false},
      {kPeerStateOutMoment, 0, 50000, 1000, false, false},  // went out "later" than now
      {kPeerStateOutForever, 0, 0, 900000, false, false},
  };
  for (const Row& r : rows) {
    PeerRecord p;
    p.state = r.state;
    p.usecount = r.usecount;
    p.out_time = r.out_time;
    // With out_time 50000 the two neighbouring rows fix the limit: 59999 is too early and 60000 is
    // enough. In the row with now at 1000, a plain unsigned subtraction would wrap to a huge wait
    // and let the peer through, so a clock behind the out time has to count as not ready.
    EXPECT_EQ(peer_is_candidate(p, r.now), r.candidate) << r.state << " " << r.usecount << " " << r.now;
    EXPECT_EQ(peer_is_usable(p, r.now), r.usable) << r.state << " " << r.usecount << " " << r.now;
  }
  EXPECT_STREQ(peer_state_name(kPeerStateOutMoment), "out moment");
  EXPECT_STREQ(peer_state_name(kPeerStateOutForever), "out forever");
}

TEST_F(PeerListTest, TheRendezvousAnswerIsAnAddress) {
  struct Row {
    std::string body;
    int rc;
    std::string address;
  };
  const std::vector<Row> rows = {
      {"127.0.0.77", 0, "127.0.0.77"},
      {" 10.1.2.3\r\n", 0, "10.1.2.3"},
      {"", -1, ""},
      {"\n", -1, ""},
      {"<html>Not Found</html>", -1, ""},
      {std::string("1.2.3.4\0x", 9), -1, ""},
      {"1.2.3.4 5.6.7.8", -1, ""},
  };
  for (const Row& r : rows) {
    PeerList list(nullptr);
    // Port 1 is a marker. A good answer must replace it with `kRendezvousPort`, and a bad one must
    // leave both the port and the address from the settings as they were.
    list.rendezvous_port = 1;
    EXPECT_EQ(list.rendezvous_address, settings().rendezvous_address);
    Buffer b;
    buffer_init(&b);
    buffer_push(&b, r.body.data(), static_cast<uint32_t>(r.body.size()));
    std::string log;
    int rc = 0;
    log = logged_while([&] { rc = rendezvous_apply_answer(&list, &b); });
    buffer_free(&b);
    EXPECT_EQ(rc, r.rc) << r.body;
    if (rc == 0) {
      EXPECT_EQ(list.rendezvous_address, r.address);
      EXPECT_EQ(list.rendezvous_port, kRendezvousPort);
      EXPECT_NE(log.find("[DEBUG]mona master ip " + r.address + ", port 1935.\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(list.rendezvous_address, settings().rendezvous_address);
      EXPECT_EQ(list.rendezvous_port, 1);
    }
  }
}

// --- the queries against the lab ---

// The controller's side: its report record and the finished queries.
class TestOwner : public PeerListOwner {
 public:
  const ReportRecord* report_record() const override { return reports ? &record : nullptr; }
  void on_tracker_query(const TrackerQueryOutcome& o) override { outcomes.push_back(o); }

  bool reports = false;
  ReportRecord record;
  std::vector<TrackerQueryOutcome> outcomes;
};

// A loopback port with nothing listening on it.
uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// `mkstemp` writes the generated name over the X characters, which is why the path is a local
// array and not a string constant. The caller has to delete the file; the fixture does that for
// the names put in `files_`.
std::string temp_file(const std::string& text) {
  char path[] = "/tmp/lumora-peer-list-test-XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) {
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  return path;
}

// Ends at the colon because the client's port differs from one connection to the next.
const char* const kGetseedsLine = "[seeds] POST /fsdk/getseeds?type=mobile&version=5.0.2 from 127.0.0.1:";

class PeerListQuery : public PeerListTest {
 protected:
  // The base SetUp comes first because it resets the config; turning HTTP DNS off before it would
  // be undone. The queries run on the worker loop created here, so they make progress only while a
  // test pumps it.
  void SetUp() override {
    PeerListTest::SetUp();
    ASSERT_EQ(global_loop_create_standalone(), 0);
    config().http_dns_enable = 0;
  }
  void TearDown() override {
    for (const std::string& f : files_) unlink(f.c_str());
    PeerListTest::TearDown();
  }

  // Starts the seed tracker with `args` and points both URLs at it.
  void start_seeds(std::vector<std::string> args) {
    ASSERT_TRUE(seeds_.start("seeds", "127.0.0.1", std::move(args))) << seeds_.log();
    point_at(seeds_.port);
  }
  // The tracker URL is set without a query, since `getseeds_url` appends type and version. The
  // rendezvous URL is used as it stands and so carries its own query here.
  void point_at(uint16_t port) {
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    config().tracker_url = base + "/fsdk/getseeds";
    config().mona_ip_address = base + "/fsdk/mona-servers?d=probe.lumora.test";
  }
  // Writes the bare array of peers, without the ResultCode wrapper that `answer` adds. The path
  // goes into `files_`, so the file lasts as long as the tracker may need it and is deleted in
  // TearDown.
  std::string peers_file(std::initializer_list<std::string> peers) {
    std::string list;
    for (const std::string& p : peers) list += (list.empty() ? "" : ",") + p;
    files_.push_back(temp_file("[" + list + "]"));
    return files_.back();
  }
  // The peer status bodies the tracker has received, in order.
  std::vector<std::string> bodies() {
    seeds_.count("");  // reads what has arrived
    std::vector<std::string> out;
    const std::string tag = "[seeds] peer_status ";
    // Taken as a reference after the read above, so it sees the lines that have just arrived. Each
    // body runs from behind the tag to the end of its line.
    const std::string& log = seeds_.log();
    for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
      size_t from = at + tag.size();
      out.push_back(log.substr(from, log.find('\n', from) - from));
    }
    return out;
  }
  // Drives the loop until the owner has received `n` outcomes in total, counting those from
  // earlier queries. An answer that is not reported adds no outcome, so those tests wait on
  // `request_pending` instead.
  bool outcomes_reach(size_t n, int ms = 3000) {
    return run_until([&] { return owner_.outcomes.size() >= n; }, ms);
  }

  lab_test::LabProcess seeds_;
  TestOwner owner_;
  std::vector<std::string> files_;
};

TEST_F(PeerListQuery, GetseedsPostsTheStatusAndTakesTheAnswer) {
  start_seeds({"--peers", peers_file({peer_json("p1"), peer_json("p2", "skj"), peer_json("p3", "abc")})});
  PeerList list(&owner_);
  add(list, {"old", "10.0.0.9", 9, "h-old", kPeerTypeBkj, kPeerStateOutForever, 1, 2000, 4096});
  const std::string url = "http://live.lumora.test/app/stream.flv";
  // Has to be built before the request, because the answer deletes "old" and changes the list the
  // body is made from.
  const std::string expected_body = getseeds_body(url, list);
  std::string log = logged_while([&] {
    EXPECT_EQ(list.request_peers(url), 0);
    // The request counts as pending as soon as the call returns, before the loop has run. This is
    // what lets a second call made right away be recognised.
    EXPECT_TRUE(list.request_pending());
    EXPECT_TRUE(outcomes_reach(1));
  });
  EXPECT_NE(log.find("[STATE]get new peers.\n"), std::string::npos);
  // The tracker is another process, so its log can lag behind the answer. Waiting for the request
  // line comes before `bodies()` reads what was received.
  EXPECT_TRUE(seeds_.wait_for(kGetseedsLine, 1000));
  EXPECT_EQ(bodies(), std::vector<std::string>{expected_body});
  EXPECT_EQ(ids(list), (std::vector<std::string>{"p1", "p2"}));  // "old" was out forever
  ASSERT_EQ(owner_.outcomes.size(), 1u);
  const TrackerQueryOutcome& o = owner_.outcomes[0];
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.new_bkj, 1u);
  EXPECT_EQ(o.new_skj, 1u);
  EXPECT_EQ(o.ip, "127.0.0.1");
  EXPECT_EQ(o.port, seeds_.port);
  EXPECT_LT(o.duration_ms, 3000u);
  EXPECT_FALSE(list.request_pending());
}

// The body lists every record, the out-forever ones too, until the next
// answer deletes them.
TEST_F(PeerListQuery, ARequestWhileOneIsPendingSendsNothing) {
  start_seeds({"--peers", peers_file({peer_json("p1"), peer_json("p2")}), "--delay-ms", "400"});
  PeerList list(&owner_);
  logged_while([&] {
    EXPECT_EQ(list.request_peers("http://h/a/s.flv"), 0);
    pump(100);
    // The tracker holds its answer for 400 ms, so at about 100 ms the first request is still open.
    // The second call returns 0 as well: a pending request is not an error to the caller. The 300
    // ms pumped after the outcome leave time for an unwanted second answer to show up.
    EXPECT_EQ(list.request_peers("http://h/a/s.flv"), 0);
    EXPECT_TRUE(outcomes_reach(1));
    pump(300);
  });
  EXPECT_EQ(seeds_.count(kGetseedsLine), 1);
  ASSERT_EQ(owner_.outcomes.size(), 1u);
  ASSERT_EQ(list.peers.size(), 2u);

  // p1 is now spent with one use and 77 bytes, and p2 is in use. The second body must still report
  // p1 with that traffic and status 3, which is the tracker's last news of it before the sweep.
  list.peers[0]->state = kPeerStateOutForever;
  list.peers[0]->usecount = 1;
  list.peers[0]->recvbytes = 77;
  list.peers[1]->state = kPeerStateUsing;
  const std::string second = getseeds_body("http://h/a/s.flv", list);
  EXPECT_NE(second.find("\"peerId\":\"p1\",\"hostname\":\"host-p1\",\"type\":\"bkj\",\"period\":0,\"traffic\":77,"
                        "\"status\":3}"),
            std::string::npos);
  logged_while([&] {
    EXPECT_EQ(list.request_peers("http://h/a/s.flv"), 0);
    EXPECT_TRUE(outcomes_reach(2));
  });
  EXPECT_EQ(bodies().back(), second);
  // p1 went and came back with its use but nothing else; p2 stays as it was.
  ASSERT_EQ(ids(list), (std::vector<std::string>{"p2", "p1"}));
  EXPECT_EQ(list.peers[0]->state, kPeerStateUsing);
  EXPECT_EQ(list.peers[1]->recvbytes, 0u);
  EXPECT_EQ(list.peers[1]->usecount, 1);
  // The returning p1 counts as a new bkj peer although its use is remembered. p2 was in the list
  // throughout and does not count.
  EXPECT_EQ(owner_.outcomes[1].new_bkj, 1u);
}

TEST_F(PeerListQuery, FailuresAreLoggedReportedAndLeaveTheListIdle) {
  // Each row prepares its own server and URLs through `setup`, which runs just before the request
  // because the rows share one tracker process and one config.
  struct Failure {
    const char* name;
    std::function<void()> setup;
    std::string line = "";  // a line the failure logs besides the query's own
  };
  const std::string over_cap = "[ERROR]http response body over 1048576 bytes, url=[";
  // Declared outside the table so that the server lives on after its row's `setup` has returned
  // and while the request is running.
  std::unique_ptr<test::TestHttpServer> endless;
  const std::vector<Failure> cases = {
      {"refused", [&] { point_at(closed_port()); }},
      {"too long", [&] {
         // 1100000 bytes are just over the cap of 1048576, which is 1024 * 1024.
         files_.push_back(temp_file(std::string(1100000, 'x')));
         start_seeds({"--peers", files_.back()});
       }, over_cap},
      {"endless answer", [&] {
         endless = std::make_unique<test::TestHttpServer>();
         // The reply has no Content-Length, so its size is not known in advance. The cap must
         // therefore be applied to the bytes as they arrive, not to an announced length.
         test::Reply r = test::respond({"HTTP/1.1 200 OK\r\n\r\n[{"});
         r.endless = true;
         endless->push(r);
         point_at(endless->port());
         config().http_recv_timeout = 30;  // only the cap may end it
       }, over_cap},
      {"answer not json", [&] {
         files_.push_back(temp_file("this is not json"));
         start_seeds({"--peers", files_.back()});
       }},
  };
  for (const Failure& c : cases) {
    owner_.outcomes.clear();
    c.setup();
    PeerList list(&owner_);
    // Out forever, so a taken answer would sweep it away. That it is still there shows that a
    // failed query leaves the list as it was.
    add(list, {"keep", "1.1.1.1", 1, "h", kPeerTypeBkj, kPeerStateOutForever});
    std::string log = logged_while([&] {
      EXPECT_EQ(list.request_peers("http://h/a/s.flv"), 0);
      EXPECT_TRUE(outcomes_reach(1));
    });
    ASSERT_EQ(owner_.outcomes.size(), 1u) << c.name;
    // A body that is not JSON reaches the owner as -1, the same as a refused connection or an
    // oversized body. An answer that parses but carries a nonzero result code is not reported to
    // the owner at all.
    EXPECT_EQ(owner_.outcomes[0].result, -1) << c.name;
    EXPECT_EQ(owner_.outcomes[0].new_bkj + owner_.outcomes[0].new_skj, 0u);
    EXPECT_NE(log.find("[ERROR]tracker query failed, " + getseeds_url() + ".\n"), std::string::npos)
        << c.name << "\n" << log;
    if (!c.line.empty()) {
      EXPECT_NE(log.find(c.line + getseeds_url() + "].\n"), std::string::npos) << c.name << "\n" << log;
    }
    EXPECT_EQ(ids(list), std::vector<std::string>{"keep"}) << c.name;
    EXPECT_FALSE(list.request_pending()) << c.name;
    seeds_.stop();
  }
}

TEST_F(PeerListQuery, ARefusingAnswerIsNotReportedAndTheNextTickAsksAgain) {
  start_seeds({"--peers", peers_file({peer_json("p1")}), "--result-code", "5"});
  PeerList list(&owner_);
  std::string log = logged_while([&] {
    list.request_peers("http://h/a/s.flv");
    // A refused answer gives the owner no outcome, so the end of the query shows only in the
    // pending flag. The flag must clear here too, or the list could not ask again; the tracker
    // counting two requests proves that it does.
    EXPECT_TRUE(run_until([&] { return !list.request_pending(); }, 3000));
    pump(50);
    list.request_peers("http://h/a/s.flv");
    EXPECT_TRUE(run_until([&] { return !list.request_pending(); }, 3000));
  });
  EXPECT_NE(log.find("[DEBUG]get peer list failed, return result code 5.\n"), std::string::npos) << log;
  EXPECT_EQ(seeds_.count(kGetseedsLine), 2);
  EXPECT_TRUE(owner_.outcomes.empty());
  EXPECT_TRUE(list.peers.empty());
}

TEST_F(PeerListQuery, TheRendezvousQueryStoresTheAddressOrKeepsTheDefault) {
  start_seeds({"--mona-address", "127.0.0.77"});
  {
    PeerList list(&owner_);
    std::string log = logged_while([&] {
      EXPECT_EQ(list.query_rendezvous(), 0);
      EXPECT_TRUE(run_until([&] { return list.rendezvous_address == "127.0.0.77"; }, 3000));
    });
    EXPECT_TRUE(seeds_.wait_for("[seeds] GET /fsdk/mona-servers?d=probe.lumora.test from 127.0.0.1:", 1000));
    EXPECT_EQ(list.rendezvous_port, kRendezvousPort);
    EXPECT_NE(log.find("[DEBUG]mona master ip 127.0.0.77, port 1935.\n"), std::string::npos);
    // A rendezvous query that succeeds is not reported to the owner. Only the failures below
    // produce an outcome, with result -1 and the tracker's port.
    EXPECT_TRUE(owner_.outcomes.empty());
  }
  for (const std::string bad : {"", "no address here"}) {
    start_seeds({"--mona-address", bad});
    owner_.outcomes.clear();
    PeerList list(&owner_);
    std::string log = logged_while([&] {
      list.query_rendezvous();
      EXPECT_TRUE(outcomes_reach(1));
    });
    ASSERT_EQ(owner_.outcomes.size(), 1u) << bad;
    EXPECT_EQ(owner_.outcomes[0].result, -1);
    // The connection itself worked and only the body was useless, yet the outcome still names the
    // server that gave it.
    EXPECT_EQ(owner_.outcomes[0].port, seeds_.port);
    EXPECT_NE(log.find("[ERROR]tracker query failed, " + config().mona_ip_address + ".\n"), std::string::npos);
    EXPECT_EQ(list.rendezvous_address, settings().rendezvous_address);
    }
}

// The play stops its queries (flv phase) or goes away with them in
// flight: nothing is reported, the list asks again, nothing is touched.
TEST_F(PeerListQuery, CancelledQueriesEndQuietly) {
  start_seeds({"--peers", peers_file({peer_json("p1")}), "--delay-ms", "200"});
  PeerList list(&owner_);
  logged_while([&] {
    list.request_peers("http://h/a/s.flv");
    pump(50);
    // Cancelled after about 50 ms of the 200 ms delay, so the request has been sent and the answer
    // is outstanding. The pending flag drops at once. Pumping 400 ms goes well past the time the
    // answer was due, and neither the owner nor the list may notice it.
    list.cancel_queries();
    EXPECT_FALSE(list.request_pending());
    pump(400);
  });
  EXPECT_TRUE(owner_.outcomes.empty());
  EXPECT_TRUE(list.peers.empty());

  logged_while([&] {
    list.request_peers("http://h/a/s.flv");
    EXPECT_TRUE(outcomes_reach(1));
  });
  EXPECT_EQ(seeds_.count(kGetseedsLine), 2);
  EXPECT_EQ(ids(list), std::vector<std::string>{"p1"});

  logged_while([&] {
    auto gone = std::make_unique<PeerList>(&owner_);
    gone->request_peers("http://h/a/s.flv");
    gone->query_rendezvous();
    pump(50);
    // Destroys the list with both a peer query and a rendezvous query open. Nothing that arrives
    // during the following pump may reach the freed list or the owner; the outcome count stays at
    // the 1 from the completed query.
    gone.reset();
    pump(400);  // the answers arrive for sessions whose list is gone
  });
  EXPECT_EQ(seeds_.count(kGetseedsLine), 3);
  EXPECT_EQ(owner_.outcomes.size(), 1u);
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(PeerListQuery, EveryAnswerAndFailurePostsTheTrackerQueryRecord) {
  lab_test::LabProcess collector;
  files_.push_back(temp_file(""));
  const std::string out = files_.back();
  ASSERT_TRUE(collector.start("collector", "127.0.0.1", {"--out", out})) << collector.log();
  // Set before the first request, so the records go to the local collector, which writes each one
  // it receives as a line of the file.
  config().upload_ftracker_url = "http://127.0.0.1:" + std::to_string(collector.port) + "/o_lumora_mobilesdk_ftracker";
  owner_.reports = true;
  owner_.record.stream_url = "http://h/a/s.flv";
  start_seeds({"--peers", peers_file({peer_json("p1"), peer_json("p2", "skj"), peer_json("p3", "skj")})});
  const std::string tracker = "127.0.0.1:" + std::to_string(seeds_.port);

  PeerList list(&owner_);
  std::string log = logged_while([&] {
    list.request_peers("http://h/a/s.flv");
    EXPECT_TRUE(outcomes_reach(1));
    // Stopping the tracker makes the next two queries fail to connect: first the peer query, then
    // the rendezvous query. This yields one record for a success and two for failures, in that
    // order.
    seeds_.stop();
    list.request_peers("http://h/a/s.flv");
    EXPECT_TRUE(outcomes_reach(2));
    list.query_rendezvous();
    EXPECT_TRUE(outcomes_reach(3));
    // The records are posted separately from the queries, so an outcome does not mean its record
    // has arrived. Reading the file before the third POST could find fewer lines than expected.
    EXPECT_TRUE(run_until([&] { return collector.count("[collector] POST") >= 3; }, 3000));
  });
  EXPECT_NE(log.find("[STATE][upload] tracker query ok, json["), std::string::npos) << log;
  EXPECT_NE(log.find("[STATE][upload] tracker query failed, json["), std::string::npos) << log;
  std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(lines.size(), 3u);
  // A regular expression, so the braces and the dots that belong to the JSON text are escaped. It
  // covers the part common to the three records, up to the stream URL taken from the owner's
  // record.
  const std::string head = "\\{\"path\":\"/o_lumora_mobilesdk_ftracker\",\"content_type\":\"Application/json\","
                           "\"report\":\\{\"v\":\"5\\.0\\.2\",\"pi\":\"\",\"u\":\"http://h/a/s\\.flv\",";
  // Escapes the dots of the address so that they match literally in the expression.
  const std::string addr = "\"addr\":\"" + std::regex_replace(tracker, std::regex("\\."), "\\.") + "\",";
  // rb and rs are the new bkj and skj counts, here 1 and 2, and fr is the result, 0 for success.
  // fqt varies from run to run, so any digits will do. The whole line has to match, so an extra
  // member would fail.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + addr + "\"fr\":0,\"fqt\":[0-9]+,\"rb\":1,\"rs\":2\\}\\}")))
      << lines[0];
  // The pattern for fr takes a nonzero number with an optional minus sign, so a failure recorded
  // as 0 would not pass. Both counts are 0 because no peer was taken.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(head + "\"addr\":\"127\\.0\\.0\\.1:[0-9]+\",\"fr\":-?[1-9][0-9]*,"
                                                           "\"fqt\":[0-9]+,\"rb\":0,\"rs\":0\\}\\}")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(head + "\"addr\":\"127\\.0\\.0\\.1:[0-9]+\",\"fr\":-?[1-9][0-9]*,"
                                                           "\"fqt\":[0-9]+,\"rb\":0,\"rs\":0\\}\\}")))
      << lines[2];
}

}  // namespace
}  // namespace lumora
