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

#include "rtmfp/src/crypto.h"
#include "rtmfp/src/protocol.h"
#include "rtmfp/src/rate_limit.h"
#include "rtmfp/session.h"

namespace rtmfp {

class ContextImpl;
class RendezvousService;
class SessionImpl;
class TimerImpl;

// Times of the handshake; tests shorten them through handshakeTimingForTest.
struct HandshakeTiming {
  int64_t checkerIntervalMs = 2000;  // IHello resend checker period
  int64_t resendAfterUs = 2000000;   // age of a connect before it is resent
  int maxIHelloSends = 4;            // sends before the connect fails
  int64_t cookieLifetimeUs = 60000000;  // an RHello cookie is good this long
};
const HandshakeTiming& handshakeTiming();
// Internal hook for tests.
HandshakeTiming& handshakeTimingForTest();

struct PendingConnect {
  std::vector<uint8_t> epd;
  std::string address;
  onSessionEvent callback = nullptr;
  void* user = nullptr;
  int64_t startUs = 0;
  int sendCount = 1;
};

class Handshake : public protocol::ChunkHandler {
 public:
  static constexpr size_t kTagSize = 16;
  static constexpr size_t kCookieSize = 32;
  static constexpr size_t kChunkBufferSize = 16384;
  static constexpr size_t kCertificateSize = 77;
  // Addresses one Redirect lists at most.
  static constexpr size_t kMaxRedirectAddresses = 8;

  explicit Handshake(ContextImpl* context);

  void Init();
  void SetTimer(TimerImpl* timer) { timer_ = timer; }
  void SetPublicKey(const uint8_t* publicKey);
  const uint8_t* PeerId() const { return peerId_; }
  void SetPassiveCallback(onSessionEvent callback, void* user);
  void SetNoMoreAccept(bool value) { _noMoreAccept = value; }
  // The server role; null (the default) answers only IHello for this
  // endpoint's peer id. Not owned.
  void SetRendezvousService(RendezvousService* service) { rendezvous_ = service; }

  int Connect(const char* address, const uint8_t* epd, size_t epdLength, onSessionEvent callback,
              void* user, uint8_t* tag, size_t* tagLength);
  int CancelConnect(const uint8_t* tag, size_t tagLength);
  void Cleanup();
  size_t PendingCount() const { return pendingConnects_.size(); }
  // Hosts the RHello limiter keeps a (not full) bucket for.
  size_t RHelloHostCount() const { return rhelloLimiter_.HostCount(); }

  int OnIHello(const char* sender, uint8_t epdType, protocol::Bytes epd,
               protocol::Bytes tag) override;
  // The slot of session id 0: a Forwarded IHello there comes from anyone
  // (RFC 7016 §2.3.3 allows it only in an established session) and is
  // dropped.
  int OnFIHello(const char* sender, const char* replyAddress, uint8_t epdType,
                protocol::Bytes epd, protocol::Bytes tag) override;
  // A Forwarded IHello received in session `from`: answered at the reply
  // address only when `from` is an established session that this endpoint
  // opened to a rendezvous server; dropped otherwise.
  int OnForwardedIHello(const SessionImpl& from, const char* sender, const char* replyAddress,
                        uint8_t epdType, protocol::Bytes epd, protocol::Bytes tag);
  int OnRHello(const char* sender, protocol::Bytes tagEcho, protocol::Bytes cookie,
               protocol::Bytes certificate) override;
  int OnRedirect(const char* sender, protocol::Bytes tagEcho, protocol::Bytes addresses) override;
  int OnIIKeying(const char* sender, uint32_t initiatorSessionId, protocol::Bytes cookie,
                 protocol::Bytes certificate, protocol::Bytes nonce) override;

 private:
  // A cookie that led to a session: a repeat of its IIKeying reuses it.
  struct AcceptedKeying {
    int64_t issuedUs = 0;
    uint32_t sessionId = 0;
    std::string address;
    uint32_t initiatorSessionId = 0;
  };

  static int IHelloChecker(void* arg);
  void CheckPendingConnects();
  int SendIHello(const char* address, uint8_t epdType, protocol::Bytes epd, protocol::Bytes tag);
  // Sends an RHello unless the rate limits refuse it (then 0, nothing sent).
  int SendRHello(const char* address, protocol::Bytes tag);
  // The RHello rate limits for an answer to `address` (an RHello, or a
  // Redirect with its forward); false, with a throttled log line naming
  // `what`, when they refuse it.
  bool AdmitAnswer(const char* what, const char* address);
  // An IHello from `sender` for the registered endpoint `peerId`: a
  // Redirect to `addresses` and a Forwarded IHello in session `sessionId`.
  int Introduce(const char* sender, protocol::Bytes peerId, protocol::Bytes tag, uint32_t sessionId,
                const std::vector<std::string>& addresses);
  int SendChunk(const char* address, uint8_t type, size_t length);
  bool NamesThisEndpoint(uint8_t epdType, protocol::Bytes epd) const;
  void MakeCookie(uint8_t cookie[kCookieSize]) const;
  // Issue time of a cookie this endpoint made, or -1.
  int64_t CookieIssueTime(protocol::Bytes cookie) const;
  void ForgetOldKeyings(int64_t nowUs);

  ContextImpl* context_;
  TimerImpl* timer_ = nullptr;
  uint8_t certificateSeed_[64] = {0};
  uint8_t certificate_[kCertificateSize] = {0};
  uint8_t publicKey_[crypto::kDhKeySize] = {0};
  uint8_t peerId_[crypto::kSha256Size] = {0};
  bool _isConnectedRTMFPServer = false;
  std::vector<uint8_t> chunkBuffer_;
  int32_t checkerTimerId_ = 0;
  bool checkerStarted_ = false;
  std::map<std::string, PendingConnect> pendingConnects_;  // by tag bytes
  std::multimap<int64_t, std::string> connectSchedule_;    // start time to tag
  std::map<std::string, AcceptedKeying> acceptedKeyings_;  // by cookie bytes
  uint8_t cookieSecret_[32] = {0};
  onSessionEvent passiveCallback_ = nullptr;
  void* passiveUser_ = nullptr;
  bool _noMoreAccept = false;
  RendezvousService* rendezvous_ = nullptr;
  RHelloLimiter rhelloLimiter_;
  LogThrottle rhelloLimitLog_{1000000};  // one line a second at most
};

// True when `epd` names an RTMFP server URL (contains "rtmfp://", ASCII
// case ignored).
bool IsUrlEpd(const uint8_t* epd, size_t length);

// The public key certificate option 0x81 0x02 0x1D 0x02 + the 128-byte key
// (RFC 7425 §4.3.1, ephemeral DH public key for group 2), and the peer id:
// its SHA-256.
constexpr size_t kKeyCertificateSize = 132;
void BuildKeyCertificate(const uint8_t* publicKey, uint8_t out[kKeyCertificateSize]);
void ComputePeerId(const uint8_t* publicKey, size_t keyLength, uint8_t out[crypto::kSha256Size]);
// A certificate's fingerprint, its peer id (RFC 7425 §4.3.2): SHA-256 of
// the options before its first marker. False when those are malformed.
bool CertificateFingerprint(protocol::Bytes certificate, uint8_t out[crypto::kSha256Size]);

// Value of the first option of type `type` in a Flash-profile option list
// (VLU length, VLU type, value; RFC 7425 §4.2); false when absent or the
// list is malformed before it.
bool FindOption(protocol::Bytes list, uint64_t type, protocol::Bytes* value);
// True when `list` is whole options back to back, without an end marker
// (empty included): what a flow's signature must be.
bool IsOptionList(protocol::Bytes list);

}  // namespace rtmfp
