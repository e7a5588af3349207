// The handshake engine of one context (RFC 7016 §3.5.1 with the Flash
// profile of RFC 7425 §4.6): the chunk handler of every packet with session
// id 0. It starts handshakes and resends IHello, answers IHello that name
// this endpoint with RHello (and Forwarded IHello that a session to a
// rendezvous server hands it), within the RHello rate limits; follows
// Redirect, and on RHello (initiator) and IIKeying (responder) creates the
// session and hands the keying over to it. With a rendezvous service it
// also answers IHello for the URLs the service serves, and redirects and
// forwards IHello for the endpoints registered with it (§3.5.1.4-3.5.1.5).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rtmfp/session.h"
#include "rtmfp/src/crypto.h"
#include "rtmfp/src/options.h"
#include "rtmfp/src/protocol.h"
#include "rtmfp/src/rate_limit.h"

namespace rtmfp {

class ContextServices;
class RendezvousService;
class SessionImpl;
class TimerImpl;

// Times of the handshake; tests shorten them through handshake_timing_for_test.
struct HandshakeTiming {
  int64_t checker_interval_ms = 2000;  // IHello resend checker period
  int64_t resend_after_us = 2000000;   // age of a connect before it is resent
  int max_ihello_sends = 4;            // sends before the connect fails
  int64_t cookie_lifetime_us = 60000000;  // an RHello cookie is good this long
};
const HandshakeTiming& handshake_timing();
// Internal hook for tests.
HandshakeTiming& handshake_timing_for_test();

struct PendingConnect {
  std::vector<uint8_t> epd;
  std::string address;
  OnSessionEvent callback = nullptr;
  void* user = nullptr;
  int64_t start_us = 0;
  int send_count = 1;
  // The addresses of its first Redirect from the dialled address (at most
  // kMaxRedirectAddresses); each Redirect from there sends one IHello, to
  // the next of them, once through the list.
  bool redirected = false;
  std::vector<std::string> redirect_targets;
  size_t next_target = 0;
};

class Handshake : public protocol::ChunkHandler {
 public:
  static constexpr size_t kTagSize = 16;
  static constexpr size_t kCookieSize = 32;
  static constexpr size_t kChunkBufferSize = 16384;
  static constexpr size_t kCertificateSize = 77;
  // Addresses one Redirect lists at most; also the entries of a received
  // Redirect that are looked at.
  static constexpr size_t kMaxRedirectAddresses = 8;

  explicit Handshake(ContextServices* context);

  void init();
  void set_timer(TimerImpl* timer) { timer_ = timer; }
  void set_public_key(const uint8_t* public_key);
  const uint8_t* peer_id() const { return peer_id_; }
  void set_passive_callback(OnSessionEvent callback, void* user);
  void set_no_more_accept(bool value) { no_more_accept_ = value; }
  // The server role; null (the default) answers only IHello for this
  // endpoint's peer id. Not owned.
  void set_rendezvous_service(RendezvousService* service) { rendezvous_ = service; }

  int connect(const char* address, const uint8_t* epd, size_t epd_length, OnSessionEvent callback,
              void* user, uint8_t* tag, size_t* tag_length);
  int cancel_connect(const uint8_t* tag, size_t tag_length);
  void cleanup();
  size_t pending_count() const { return pending_connects_.size(); }
  // Hosts the RHello limiter keeps a (not full) bucket for.
  size_t rhello_host_count() const { return rhello_limiter_.host_count(); }
  // Hosts the limiter of Redirect-caused IHellos keeps a bucket for.
  size_t redirect_host_count() const { return redirect_limiter_.host_count(); }

  int on_ihello(const char* sender, uint8_t epd_type, protocol::Bytes epd,
               protocol::Bytes tag) override;
  // The slot of session id 0: a Forwarded IHello there comes from anyone
  // (RFC 7016 §2.3.3 allows it only in an established session) and is
  // dropped.
  int on_fihello(const char* sender, const char* reply_address, uint8_t epd_type,
                protocol::Bytes epd, protocol::Bytes tag) override;
  // A Forwarded IHello received in session `from`: answered at the reply
  // address only when `from` is an established session that this endpoint
  // opened to a rendezvous server; dropped otherwise.
  int on_forwarded_ihello(const SessionImpl& from, const char* sender, const char* reply_address,
                        uint8_t epd_type, protocol::Bytes epd, protocol::Bytes tag);
  int on_rhello(const char* sender, protocol::Bytes tag_echo, protocol::Bytes cookie,
               protocol::Bytes certificate) override;
  int on_redirect(const char* sender, protocol::Bytes tag_echo, protocol::Bytes addresses) override;
  int on_iikeying(const char* sender, uint32_t initiator_session_id, protocol::Bytes cookie,
                 protocol::Bytes certificate, protocol::Bytes nonce) override;

 private:
  // A cookie that led to a session: a repeat of its IIKeying reuses it.
  struct AcceptedKeying {
    int64_t issued_us = 0;
    uint32_t session_id = 0;
    std::string address;
    uint32_t initiator_session_id = 0;
  };

  static int ihello_checker(void* arg);
  void check_pending_connects();
  int send_ihello(const char* address, uint8_t epd_type, protocol::Bytes epd, protocol::Bytes tag);
  // Sends an RHello unless the rate limits refuse it (then 0, nothing sent).
  int send_rhello(const char* address, protocol::Bytes tag);
  // The RHello rate limits for an answer to `address` (an RHello, or a
  // Redirect with its forward); false, with a throttled log line naming
  // `what`, when they refuse it.
  bool admit_answer(const char* what, const char* address);
  // The same limits, own buckets, for the IHellos a Redirect makes us send
  // to addresses nobody proved.
  bool admit_redirected_ihello(const char* address);
  // A handshake chunk that would open a session the accept setting refuses
  // (initiator only, or the cap reached): one throttled line, nothing kept.
  void refuse_unsolicited(const char* what, const char* sender);
  // A Redirect not acted on: one throttled line.
  void drop_redirect(const char* why, const char* sender);
  // An IHello from `sender` for the registered endpoint `peer_id`: a
  // Redirect to `addresses` and a Forwarded IHello in session `session_id`.
  int introduce(const char* sender, protocol::Bytes peer_id, protocol::Bytes tag, uint32_t session_id,
                const std::vector<std::string>& addresses);
  int send_chunk(const char* address, uint8_t type, size_t length);
  bool names_this_endpoint(uint8_t epd_type, protocol::Bytes epd) const;
  void make_cookie(uint8_t cookie[kCookieSize]) const;
  // Issue time of a cookie this endpoint made, or -1.
  int64_t cookie_issue_time(protocol::Bytes cookie) const;
  void forget_old_keyings(int64_t now_us);

  ContextServices* context_;
  TimerImpl* timer_ = nullptr;
  uint8_t certificate_seed_[64] = {0};
  uint8_t certificate_[kCertificateSize] = {0};
  uint8_t public_key_[crypto::kDhKeySize] = {0};
  uint8_t peer_id_[crypto::kSha256Size] = {0};
  bool is_connected_rtmfp_server_ = false;
  std::vector<uint8_t> chunk_buffer_;
  int32_t checker_timer_id_ = 0;
  bool checker_started_ = false;
  std::map<std::string, PendingConnect> pending_connects_;  // by tag bytes
  std::multimap<int64_t, std::string> connect_schedule_;    // start time to tag
  std::map<std::string, AcceptedKeying> accepted_keyings_;  // by cookie bytes
  uint8_t cookie_secret_[32] = {0};
  OnSessionEvent passive_callback_ = nullptr;
  void* passive_user_ = nullptr;
  bool no_more_accept_ = false;
  RendezvousService* rendezvous_ = nullptr;
  RHelloLimiter rhello_limiter_;
  LogThrottle rhello_limit_log_{1000000};  // one line a second at most
  RHelloLimiter redirect_limiter_;
  LogThrottle redirect_limit_log_{1000000};
  LogThrottle redirect_drop_log_{1000000};
  LogThrottle refused_log_{1000000};
};

}  // namespace rtmfp
