// The rendezvous server double: an RTMFP endpoint that answers the IHellos
// of "rtmfp://" URLs, speaks the NetConnection dialogue through
// NetConnFarSide, and registers every client that sends "setPeerInfo" under
// its peer id with its loopback addresses. An IHello for a registered peer
// id gets a Redirect to those addresses, and the registered client a
// Forwarded IHello in its session. Addresses off 127.0.0.0/8 are dropped
// at registration: the lab never sends to them nor passes them on.
//
// With --redirect-flood it is a hostile server instead: every IHello it
// would answer with an RHello gets Redirects to a run of loopback
// addresses (the third parties a client would then send IHellos to), so
// nobody ever opens a session with it.
#include <arpa/inet.h>
#include <event2/event.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lab.h"
#include "lab_netconn.h"
#include "netconn/connector.h"
#include "rtmfp/context.h"
#include "rtmfp/rendezvous_service.h"
#include "rtmfp/src/binary.h"
#include "rtmfp/src/context_impl.h"
#include "rtmfp/src/protocol.h"
#include "session/p2p/rtmfp_config.h"

namespace lab {

namespace {

constexpr size_t kPeerIdSize = 32;

std::string hex_of(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// "A.B.C.D:PORT" on 127.0.0.0/8 with a port, rewritten in canonical form;
// false for anything else.
bool loopback_address(const std::string& text, std::string* canonical) {
  // The last colon splits host from port. inet_pton with AF_INET takes dotted decimal only, so
  // host names and IPv6 text fail here.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr ip{};
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &ip) != 1) return false;
  char* end = nullptr;
  long port = strtol(text.c_str() + colon + 1, &end, 10);
  if (end == text.c_str() + colon + 1 || *end != '\0' || port <= 0 || port > 65535) return false;
  if ((ntohl(ip.s_addr) >> 24) != 127) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = ip;
  a.sin_port = htons(static_cast<uint16_t>(port));
  *canonical = address_text(a);
  return true;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

// What --redirect-flood sends in place of each RHello.
struct RedirectFlood {
  long addresses = 0;       // per Redirect; 0: no flood
  long per_ihello = 1;      // Redirects per IHello
  sockaddr_in first{};      // the first address; the others count on from its host
};

class Rendezvous : public NetConnFarSide::Handler, public rtmfp::RendezvousService {
 public:
  explicit Rendezvous(const RedirectFlood& flood) : flood_(flood) {}
  int start(event_base* base, const sockaddr_in& listen);
  void stop();

  // RendezvousService
  bool serves_url(std::span<const uint8_t> url) override;
  bool find_peer(std::span<const uint8_t> peer_id, uint32_t* session_id, std::vector<std::string>* addresses) override;

  // NetConnFarSide::Handler
  void on_connect(rtmfp::Session session) override;
  void on_peer_info(rtmfp::Session session, const std::vector<std::string>& addresses) override;
  void on_closed(rtmfp::Session session) override;

 private:
  struct Registration {
    // The session that registered last under this peer id; OnClosed finds the entries to remove by
    // it.
    uint32_t session_id = 0;
    std::string peer_hex;
    std::vector<std::string> addresses;
  };

  static std::string from(rtmfp::Session session);
  // The context's send hook under --redirect-flood: an RHello is replaced
  // by the Redirects, everything else goes out as it is.
  static int flood_send(const char* address, const uint8_t* data, size_t length, rtmfp::ContextImpl* context);
  int send_redirects(const char* address, rtmfp::protocol::Bytes tag, rtmfp::ContextImpl* context);

  static Rendezvous* flooding_;  // the one flooding double of the process
  RedirectFlood flood_;
  std::vector<rtmfp::protocol::Address> victims_;
  bool sending_flood_ = false;
  uint64_t ihellos_flooded_ = 0;
  uint64_t redirects_sent_ = 0;
  rtmfp::Context context_;
  std::unique_ptr<NetConnFarSide> far_;
  std::map<std::string, Registration> peers_;  // by the 32 peer id bytes
  std::map<uint32_t, std::string> seen_;       // sessions that spoke, and their address
};

Rendezvous* Rendezvous::flooding_ = nullptr;

int Rendezvous::start(event_base* base, const sockaddr_in& listen) {
  context_.set_event_base(base);
  rtmfp::ContextConfig config = lumora::rtmfp_context_config();
  config.accept_sessions = kLabAcceptSessions;
  // A hostile server answers every IHello, however many come.
  if (flood_.addresses > 0) config.rhello_limits = rtmfp::RHelloLimits{};
  context_.set_config(config);
  context_.set_rendezvous_service(this);
  if (context_.bind(address_text(listen).c_str()) != 0) {
    fprintf(stderr, "lumora-lab rendezvous: cannot bind %s\n", address_text(listen).c_str());
    return -1;
  }
  far_ = std::make_unique<NetConnFarSide>(&context_, this);
  far_->start();
  printf("rendezvous listening on %s\n", context_.local_address());
  printf("[rendezvous] peer id %s\n", context_.peer_id().c_str());
  if (flood_.addresses > 0) {
    uint32_t host = ntohl(flood_.first.sin_addr.s_addr);
    for (long i = 0; i < flood_.addresses; ++i) {
      rtmfp::protocol::Address a;
      rtmfp::binary::write_u32_be(a.ip, host + static_cast<uint32_t>(i));
      a.port = ntohs(flood_.first.sin_port);
      victims_.push_back(a);
    }
    flooding_ = this;
    context_.impl()->set_send_hook(&Rendezvous::flood_send);
    printf("[rendezvous] redirect flood: %ld redirects of %ld addresses (%s to %s) per IHello\n", flood_.per_ihello,
           flood_.addresses, rtmfp::protocol::address_text(victims_.front()).c_str(),
           rtmfp::protocol::address_text(victims_.back()).c_str());
  }
  fflush(stdout);
  return 0;
}

int Rendezvous::flood_send(const char* address, const uint8_t* data, size_t length, rtmfp::ContextImpl* context) {
  namespace protocol = rtmfp::protocol;
  Rendezvous* self = flooding_;
  // Handshake packets carry session id 0 and the default key.
  if (!self || self->sending_flood_ || length <= protocol::kSessionIdSize ||
      protocol::unscramble_session_id(data, length) != 0)
    return rtmfp::ContextImpl::default_send(address, data, length, context);
  std::vector<uint8_t> plain(data + protocol::kSessionIdSize, data + length);
  if (protocol::decrypt(context->default_key(), rtmfp::kDefaultKeySize, plain.data(), plain.size()) != 0)
    return rtmfp::ContextImpl::default_send(address, data, length, context);
  rtmfp::binary::BinaryReader r(plain.data(), plain.size());
  r.read16();  // checksum
  protocol::PacketHeader header;
  bool read = protocol::decode_packet_header(r, &header);
  uint8_t type = r.read8();
  uint16_t chunk_length = r.read16();
  const uint8_t* body = r.read_bytes(chunk_length);
  if (!read || r.error() != rtmfp::binary::kIoOk || type != protocol::kChunkTypeRHello)
    return rtmfp::ContextImpl::default_send(address, data, length, context);
  rtmfp::binary::BinaryReader b(body, chunk_length);
  uint64_t tag_length = b.read_vlu();
  const uint8_t* tag = b.read_bytes(static_cast<size_t>(tag_length));
  if (b.error() != rtmfp::binary::kIoOk) return rtmfp::ContextImpl::default_send(address, data, length, context);
  return self->send_redirects(address, protocol::Bytes(tag, static_cast<size_t>(tag_length)), context);
}

int Rendezvous::send_redirects(const char* address, rtmfp::protocol::Bytes tag, rtmfp::ContextImpl* context) {
  namespace protocol = rtmfp::protocol;
  std::vector<uint8_t> chunk(rtmfp::ContextImpl::kChunkBufferSize);
  rtmfp::binary::BinaryWriter w(chunk.data(), chunk.size());
  if (protocol::encode_redirect_chunk(w, tag, victims_) != 0) return -1;
  protocol::PacketHeader header;
  header.flags = protocol::kHandshakeFlags;
  protocol::ChunkDesc desc{protocol::kChunkTypeRedirect, static_cast<uint16_t>(w.position()), chunk.data()};
  int rc = 0;
  long sent = 0;
  sending_flood_ = true;
  for (long i = 0; i < flood_.per_ihello; ++i) {
    rc = context->send_packet(address, 0, context->default_key(), header, &desc, 1);
    if (rc != 0) break;
    ++sent;
  }
  sending_flood_ = false;
  ++ihellos_flooded_;
  redirects_sent_ += static_cast<uint64_t>(sent);
  printf("[rendezvous] IHello from %s: %ld redirects of %zu addresses instead of an RHello (%llu redirects to %llu "
         "IHellos so far)\n",
         address, sent, victims_.size(), static_cast<unsigned long long>(redirects_sent_),
         static_cast<unsigned long long>(ihellos_flooded_));
  fflush(stdout);
  return rc;
}

void Rendezvous::stop() {
  far_.reset();
  context_.close();
  if (flooding_ == this) {
    flooding_ = nullptr;
    printf("[rendezvous] redirect flood: %llu redirects sent to %llu IHellos\n",
           static_cast<unsigned long long>(redirects_sent_), static_cast<unsigned long long>(ihellos_flooded_));
    fflush(stdout);
  }
}

std::string Rendezvous::from(rtmfp::Session session) { return remote_address_text(session); }

bool Rendezvous::serves_url(std::span<const uint8_t> url) {
  return rtmfp::is_server_target(reinterpret_cast<const char*>(url.data()), url.size());
}

bool Rendezvous::find_peer(std::span<const uint8_t> peer_id, uint32_t* session_id, std::vector<std::string>* addresses) {
  std::string key(peer_id.begin(), peer_id.end());
  std::string hex = hex_of(peer_id.data(), peer_id.size());
  auto it = peers_.find(key);
  if (it == peers_.end()) {
    printf("[rendezvous] no peer %s registered\n", hex.c_str());
    return false;
  }
  *session_id = it->second.session_id;
  *addresses = it->second.addresses;
  printf("[rendezvous] redirect for %s to %s (forwarded to session %u)\n", hex.c_str(),
         joined(it->second.addresses).c_str(), it->second.session_id);
  return true;
}

void Rendezvous::on_connect(rtmfp::Session session) {
  std::string address = from(session);
  if (seen_.emplace(session.id(), address).second) printf("[rendezvous] connect from %s\n", address.c_str());
}

void Rendezvous::on_peer_info(rtmfp::Session session, const std::vector<std::string>& addresses) {
  on_connect(session);  // a client that skipped "connect" is still announced once
  std::string address = from(session);
  uint8_t id[kPeerIdSize];
  if (!session.remote_peer_id(id)) {
    printf("[rendezvous] %s: no peer id for session %u, not registered\n", address.c_str(), session.id());
    return;
  }
  Registration r;
  r.session_id = session.id();
  r.peer_hex = hex_of(id, sizeof id);
  for (const std::string& a : addresses) {
    std::string canonical;
    if (!loopback_address(a, &canonical)) {
      printf("[rendezvous] %s: address '%s' of %s dropped (not loopback)\n", address.c_str(), a.c_str(),
             r.peer_hex.c_str());
      continue;
    }
    bool have = false;
    for (const std::string& x : r.addresses) have = have || x == canonical;
    if (!have) r.addresses.push_back(canonical);
  }
  // The address the session comes from is reachable for sure.
  std::string canonical;
  bool have = false;
  for (const std::string& x : r.addresses) have = have || x == address;
  if (loopback_address(address, &canonical) && !have) r.addresses.push_back(canonical);
  printf("[rendezvous] registered %s at %s\n", r.peer_hex.c_str(),
         r.addresses.empty() ? "(no address)" : joined(r.addresses).c_str());
  std::string key(reinterpret_cast<const char*>(id), sizeof id);
  if (r.addresses.empty()) {
    peers_.erase(key);
    return;
  }
  peers_[key] = std::move(r);
}

void Rendezvous::on_closed(rtmfp::Session session) {
  auto s = seen_.find(session.id());
  std::string address = s != seen_.end() ? s->second : from(session);
  if (s != seen_.end()) seen_.erase(s);
  std::string ended;
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (it->second.session_id != session.id()) {
      ++it;
      continue;
    }
    ended += " " + it->second.peer_hex;
    it = peers_.erase(it);
  }
  printf("[rendezvous] closed %s (session %u)%s%s\n", address.c_str(), session.id(),
         ended.empty() ? "" : ", unregistered", ended.c_str());
}

int configure(Args& options, void** state) {
  RedirectFlood flood;
  // A Redirect goes out in one datagram: 7 bytes per address.
  if (number_option(options, "rendezvous", "redirect-flood", 0, 0, 2000, &flood.addresses) != 0 ||
      number_option(options, "rendezvous", "redirects-per-ihello", 1, 1, 10000, &flood.per_ihello) != 0)
    return -1;
  std::string first = options.get("redirect-to", "127.3.0.1:40000");
  if (parse_listen(first, &flood.first) != 0 || flood.first.sin_port == 0) {
    fprintf(stderr, "lumora-lab rendezvous: --redirect-to needs A.B.C.D:PORT on 127.0.0.0/8 with a port\n");
    return -1;
  }
  if (flood.addresses > 0 &&
      ((ntohl(flood.first.sin_addr.s_addr) + static_cast<uint32_t>(flood.addresses - 1)) >> 24) != 127) {
    fprintf(stderr, "lumora-lab rendezvous: --redirect-to %s with %ld addresses leaves 127.0.0.0/8\n", first.c_str(),
            flood.addresses);
    return -1;
  }
  *state = new Rendezvous(flood);
  return 0;
}

}  // namespace

const Service kRendezvousService = {
    "rendezvous",
    "RTMFP rendezvous server: registers clients by peer id, redirects and forwards IHellos",
    "    (registration keeps loopback addresses only)\n"
    "    --redirect-flood N    hostile: each IHello it would answer gets Redirects to N\n"
    "                          addresses instead of an RHello (default 0: off; at most 2000)\n"
    "    --redirects-per-ihello M  that many Redirects per IHello (default 1)\n"
    "    --redirect-to A:P     the first address; the others count on from its host\n"
    "                          (default 127.3.0.1:40000)\n",
    configure,
    start_double<Rendezvous>,
    stop_and_free_double<Rendezvous>,
};

}  // namespace lab
