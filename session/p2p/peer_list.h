// The peer list of one play: candidate peers from the seed tracker, the
// state and traffic the P2P session records for each, and the rendezvous
// server address. A getseeds POST reports the known peers back to the
// tracker and brings new ones; a mona-servers GET names the rendezvous
// server. The play controller owns the list and decides when to ask.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/buffer.h"
#include "sdk/lifetime.h"

namespace lumora {

class PeerConnector;  // the P2P session's connection that uses a record

enum : int {
  kPeerStateUnuse = 0,
  kPeerStateUsing = 1,
  kPeerStateOutMoment = 2,  // the peer had answered the handshake
  kPeerStateOutForever = 3, // it had not
};

enum : int {
  kPeerTypeBkj = 0,
  kPeerTypeSkj = 1,
};

constexpr uint16_t kRendezvousPort = 1935;
// An out-moment peer may be tried again this long after it went out, while
// it has been used fewer than kPeerMaxUses times.
constexpr int64_t kPeerRetryDelayMs = 10000;
constexpr int kPeerMaxUses = 3;
constexpr size_t kPeerHistoryMax = 8;  // samples kept in each history
// Longest texts taken from the tracker for a peer: a peer id is 64 hex
// characters, a dotted IPv4 address at most 15.
constexpr size_t kPeerIdTextMax = 64;
constexpr size_t kPeerIpTextMax = 15;
constexpr size_t kPeerHostnameTextMax = 255;
// Peer ids whose uses and bans are remembered after their records went,
// per record the list may hold.
constexpr size_t kPeerMemoryPerRecord = 4;

struct PeerRecord {
  int state = kPeerStateUnuse;
  int need_piece = 0;          // pieces of each chunk asked from this peer
  int usecount = 0;            // times put to use (connection attempts)
  double peer_cps = 0;         // weighted chunks per second received
  double cps_ratio = 0;        // peer_cps / origin_cps (0 when origin_cps < 1)
  uint64_t out_time = 0;       // now_ms() when the peer went out
  uint64_t recvbytes = 0;      // bytes received from the peer
  uint64_t usetime = 0;        // ms of use: +1000 per speed sample
  PeerConnector* connector = nullptr;  // the connection using this record, if any
  std::vector<double> cps_history;     // newest first, at most kPeerHistoryMax
  std::vector<double> ratio_history;   // newest first, at most kPeerHistoryMax
  std::string peer_id;     // RTMFP peer id, hex text
  std::string peer_ip;     // dotted IPv4
  uint16_t peer_port = 0;  // UDP
  std::string hostname;    // as the tracker reported it
  int type = kPeerTypeBkj;
  bool banned = false;     // never used again in this play (PeerList::ban)
};

// "unuse", "using", "out moment", "out forever"; "unknown" otherwise.
const char* peer_state_name(int state);
// "bkj" for PEER_TYPE_BKJ, "skj" otherwise.
const char* peer_type_name(int type);
// May be opened now: not banned, used fewer than kPeerMaxUses times, and
// unuse, or out moment for at least kPeerRetryDelayMs (at `now_ms`).
bool peer_is_candidate(const PeerRecord& r, int64_t now_ms);
// Counts toward the play's supply of peers: a candidate, or in use.
bool peer_is_usable(const PeerRecord& r, int64_t now_ms);

// One finished tracker query (a getseeds answer or failure, or a failed
// mona-servers query), as the tracker-query report carries it.
struct TrackerQueryOutcome {
  int result = 0;  // 0 success, -1 failure
  uint32_t duration_ms = 0;
  uint32_t new_bkj = 0;
  uint32_t new_skj = 0;
  std::string ip;  // the tracker address the query went to (the URL's host
  int port = 0;    // when it never connected)
};

struct ReportRecord;

// What the list needs from the play that owns it.
class PeerListOwner {
 public:
  virtual ~PeerListOwner() = default;
  // The play's report record, for the tracker-query reports; null: none
  // are posted.
  virtual const ReportRecord* report_record() const = 0;
  // Told after every finished query, once its report is posted.
  virtual void on_tracker_query(const TrackerQueryOutcome& outcome) { (void)outcome; }
};

class PeerList {
 public:
  // `owner` may be null (no reports).
  explicit PeerList(PeerListOwner* owner);
  // Stops the queries still running and deletes every record.
  ~PeerList();
  PeerList(const PeerList&) = delete;
  PeerList& operator=(const PeerList&) = delete;

  // Sends a getseeds request carrying the known peers' status, unless one
  // is pending (then 0 at once). 0, or -1 when the request could not be
  // started (logged and reported as a failed query).
  int request_peers(const std::string& stream_url);
  // The mona-servers query; once, when the play is created. 0 or -1 (as
  // above). The built-in rendezvous address stays until an answer replaces
  // it.
  int query_rendezvous();
  bool request_pending() const;
  // Stops both queries without an outcome (the play no longer wants
  // peers); a later request starts afresh.
  void cancel_queries();

  // The P2P endpoint's own UDP port (0: none bound): a peer on a loopback
  // or local address with this port is the play itself. The records that
  // are go out forever at once; later answers leave them out.
  void set_own_port(uint16_t port);
  uint16_t own_port() const { return own_port_; }
  const std::vector<uint32_t>& own_addresses() const { return own_addresses_; }

  // A banned peer id is never used again in this play, whatever the tracker
  // lists: its record (if any) stops being a candidate at once and goes at
  // the next answer. The caller drops its connection as usual.
  void ban(const std::string& peer_id);
  bool is_banned(const std::string& peer_id) const;
  // The uses of a peer id whose record went, or -1 when none are
  // remembered (for the tests).
  int remembered_uses(const std::string& peer_id) const;
  size_t remembered() const { return memory_.size(); }
  // Records the list holds at most (the max_peer_records setting).
  static size_t capacity();

  // Called for each record an answer deletes: its uses (and out time) are
  // kept by peer id, so that the tracker listing it again does not make it
  // new.
  void remember(const PeerRecord& r);
  // What the list remembers of a peer id that comes back; null when nothing.
  struct Memory {
    int usecount = 0;
    uint64_t out_time = 0;
    bool banned = false;
  };
  const Memory* memory_of(const std::string& peer_id) const;
  void forget(const std::string& peer_id);

  std::vector<std::unique_ptr<PeerRecord>> peers;  // in the order received
  std::string rendezvous_address;                  // dotted IPv4
  uint16_t rendezvous_port = kRendezvousPort;
  PeerListOwner* owner;

 private:
  // Stores `m` for `peer_id` as the newest entry; the oldest go beyond
  // kPeerMemoryPerRecord x capacity().
  void store(const std::string& peer_id, const Memory& m);

  uint16_t own_port_ = 0;
  std::vector<uint32_t> own_addresses_;  // network order
  struct MemoryEntry {
    Memory memory;
    std::list<std::string>::iterator age;
  };
  std::unordered_map<std::string, MemoryEntry> memory_;
  std::list<std::string> memory_age_;  // oldest first
  class Query;
  // Starts one query held in `slot`. 0, or -1 after the failure path.
  int start_query(std::unique_ptr<Query>& slot, bool getseeds, const std::string& url, int method,
                  const std::string& body);
  // A query has its outcome: the list lets it go (retired).
  void query_ended(Query* q);

  std::unique_ptr<Query> getseeds_query_;
  std::unique_ptr<Query> rendezvous_query_;
};

// The getseeds request URL: tracker_url with "?type=mobile&version=5.0.2".
std::string getseeds_url();
// The peer status body: the stream URL and the records in list order, at
// most PeerList::capacity() of them. String values are JSON-escaped; a
// state outside 0-3 is logged and sent as 3, a banned peer as 3.
std::string getseeds_body(const std::string& stream_url, const PeerList& list);

// What getseeds_apply_answer made of an answer.
enum class GetseedsAnswer {
  kBadJson,   // not JSON: handled as a failed query
  kNoReport,  // refused or cut short: nothing is reported
  kTaken,     // every element read: report success
};

// Why a peer address from the tracker is not dialled, or null when it may
// be: a dotted unicast IPv4 address (not 0.0.0.0/8, multicast 224.0.0.0/4,
// reserved 240.0.0.0/4 or broadcast), a whole port from 1 to 65535, and
// not the play's own endpoint (`own_port` on 127.0.0.0/8 or one of
// `own_addresses`, network order; own_port 0: none).
const char* peer_address_refusal(const char* ip, double port, uint16_t own_port,
                                 const std::vector<uint32_t>& own_addresses);

// Applies a getseeds answer held in `body` (a NUL is appended): on
// "ResultCode" 0 with a "PeerResourceList", deletes the spent records
// (banned, out forever, or out moment used up; their uses are remembered)
// and appends the new peers while the list has room, counting them by type
// into `new_bkj` / `new_skj`. A peer whose address is refused, whose texts
// are too long, that is banned or used up is left out; one line per answer
// says how many were and why the first was.
GetseedsAnswer getseeds_apply_answer(PeerList* list, Buffer* body, uint32_t* new_bkj, uint32_t* new_skj);

// Applies a mona-servers answer held in `body`: a dotted IPv4 address,
// surrounding white space ignored, becomes the rendezvous address with port
// 1935. 0, or -1 when the body is empty or not an address.
int rendezvous_apply_answer(PeerList* list, Buffer* body);

}  // namespace lumora
