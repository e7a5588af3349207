// PeerConnector: one RTMFP connection of a play's P2P session, to a serving
// peer or to the rendezvous server. It owns the stack's Connector and its
// four timers (connect time-out, ping, receive time-out, speed sample) and
// a progress watchdog; it sends the peer commands the session asks for and
// hands every received payload to its owner. What the payloads mean is the
// session's (p2p_session_pieces.cpp).
//
// Lifetime (sdk/lifetime.h): the owner (the session) may close() the
// connector from inside any of its calls; the connector then goes no
// further and tells the stack so. The owner retires a closed connector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "netconn/connector.h"
#include "sdk/event.h"
#include "sdk/lifetime.h"
#include "session/source/progress_watchdog.h"
#include "session/stats/reports.h"

namespace rtmfp {
class Context;
}

namespace lumora {

struct PeerRecord;
class PtlCommand;

class PeerConnector final : public Retirable, private ProgressWatchdog::Owner {
 public:
  class Owner {
   public:
    virtual ~Owner() = default;
    // The connection is ready (0) or could not be made (-1: time-out, or
    // the far side closed). On 0 a non-zero answer stops there: no
    // handshake (the rendezvous connection only registers).
    virtual int on_connect_result(PeerConnector& c, int status) = 0;
    // One peer command; null when the connection failed or the far side
    // closed. A negative answer: the owner closed the connector.
    virtual int on_payload(PeerConnector& c, const uint8_t* bytes, size_t length) = 0;
    // Nothing arrived for orvo_recv_timeout seconds.
    virtual void on_receive_timeout(PeerConnector& c) = 0;
    // One second of speed sampling is over.
    virtual void on_speed_sample(PeerConnector& c) = 0;
    // The peer kept its connection but sent no usable chunk for a while.
    virtual void on_no_progress(PeerConnector& c) = 0;
  };

  // A connection numbered `seq` of the session; `record` is the peer's
  // (null for the rendezvous connection).
  PeerConnector(Owner& owner, int seq, PeerRecord* record, bool rendezvous);
  ~PeerConnector() override;
  PeerConnector(const PeerConnector&) = delete;
  PeerConnector& operator=(const PeerConnector&) = delete;

  // Starts the handshake with "ip:port" for `target` (a peer id's 32 bytes
  // or an rtmfp:// URL) and arms the connect time-out. 0, or -1 (logged).
  int open(rtmfp::Context* context, const std::string& address, uint16_t port, const std::string& target,
           const std::string& peer_id, const std::string& stream_url, uint32_t start_chunk_id);
  // Stops the timers and closes the connection; nothing calls the owner
  // afterwards. Idempotent.
  void close();
  bool closed() const { return closed_; }

  // One peer command; the send's result (negative on failure).
  int send(const PtlCommand& command);
  // The peer's commands come as they arrive: a lost datagram then holds up
  // only the pieces it carried.
  void deliver_on_arrival();
  // The speed-sample timer runs from the first pieces on.
  void start_speed_sampling();
  // The watchdog's unit: a chunk this peer can still be used for.
  void progress() { watchdog_.progress(); }
  // The receive time-out starts again.
  void rearm_receive_timeout();

  // The session's far address; zero without one.
  void remote_address(uint32_t* ip, uint16_t* port) const;

  int seq() const { return seq_; }
  PeerRecord* record() const { return record_; }
  bool rendezvous() const { return rendezvous_; }
  const std::string& peer_id() const { return peer_id_; }
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  const std::string& target_text() const { return target_text_; }
  uint32_t start_chunk_id() const { return start_chunk_id_; }

  // Flags of the connection's life.
  bool ready = false;     // the piece request went out: the peer took our identity
  bool up = false;        // the connection came up (the host heard of it)
  bool test = true;       // under test until promoted
  bool sampling = false;  // the speed-sample timer runs
  PeerOutReason out_reason = PeerOutReason::kNone;
  // Why the play banned it, for the host's event (the reports know no such
  // reason: a banned peer goes out as one lost); null when not banned.
  const char* ban_reason = nullptr;
  // Speed: the chunks this second it sent a symbol of that the play could
  // use (each counted once, at its first such symbol); whether any of its
  // pieces landed within the chunks the session rebuilds.
  bool seen_any = false;
  unsigned chunks_this_second = 0;
  // Delivery, for the session's checks: the highest chunk id seen in its
  // pieces, when its last pieces came, the pieces per chunk its last
  // interest asked, whether it is left out of the interest for having
  // fallen silent, and the recent share of its symbols that were of no use
  // (a moving average over its pieces).
  uint32_t newest_chunk_id = 0;
  uint64_t last_piece_ms = 0;
  uint32_t share = 0;
  bool stalled = false;
  double loss = 0;
  // For the reports.
  int64_t connect_start_ms = 0;
  uint32_t connect_ms = 0;
  int64_t connect_wall_s = 0;
  uint64_t bytes_received = 0;

 private:
  static int on_state(void* user);
  static int on_data(const uint8_t* bytes, size_t length, void* user);
  static int on_connect_timer(Loop*, Timer* t, int);
  static int on_ping_timer(Loop*, Timer* t, int);
  static int on_receive_timer(Loop*, Timer* t, int);
  static int on_speed_timer(Loop*, Timer* t, int);
  void on_no_progress(ProgressWatchdog&) override;
  int ready_now();
  void send_ping();

  Owner& owner_;
  int seq_;
  PeerRecord* record_;
  bool rendezvous_;
  bool closed_ = false;
  std::unique_ptr<rtmfp::Connector> connector_;
  std::string address_;
  uint16_t port_ = 0;
  std::string peer_id_;      // hex text
  std::string target_text_;  // what the logs name: the peer id or the URL
  std::string stream_url_;
  uint32_t start_chunk_id_ = 0;
  Timer connect_timer_;
  Timer ping_timer_;
  Timer receive_timer_;
  Timer speed_timer_;
  ProgressWatchdog watchdog_{*this};
};

}  // namespace lumora
