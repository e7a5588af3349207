// The rendezvous server double: an RTMFP endpoint that answers the IHellos
// of "rtmfp://" URLs, speaks the NetConnection dialogue through
// NetConnFarSide, and registers every client that sends "setPeerInfo" under
// its peer id with its loopback addresses. An IHello for a registered peer
// id gets a Redirect to those addresses, and the registered client a
// Forwarded IHello in its session. Addresses off 127.0.0.0/8 are dropped
// at registration: the lab never sends to them nor passes them on.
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

class Rendezvous : public NetConnFarSide::Handler, public rtmfp::RendezvousService {
 public:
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
    uint32_t session_id = 0;
    std::string peer_hex;
    std::vector<std::string> addresses;
  };

  static std::string from(rtmfp::Session session);

  rtmfp::Context context_;
  std::unique_ptr<NetConnFarSide> far_;
  std::map<std::string, Registration> peers_;  // by the 32 peer id bytes
  std::map<uint32_t, std::string> seen_;       // sessions that spoke, and their address
};

int Rendezvous::start(event_base* base, const sockaddr_in& listen) {
  context_.set_event_base(base);
  rtmfp::ContextConfig config = lumora::rtmfp_context_config();
  config.accept_sessions = kLabAcceptSessions;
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
  fflush(stdout);
  return 0;
}

void Rendezvous::stop() {
  far_.reset();
  context_.close();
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

int configure(Args&, void** state) {
  *state = new Rendezvous;
  return 0;
}

}  // namespace

const Service kRendezvousService = {
    "rendezvous",
    "RTMFP rendezvous server: registers clients by peer id, redirects and forwards IHellos",
    "    (no options; registration keeps loopback addresses only)\n",
    configure,
    start_double<Rendezvous>,
    stop_and_free_double<Rendezvous>,
};

}  // namespace lab
