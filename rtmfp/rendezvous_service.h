// The server role of a context, for an endpoint that acts as a rendezvous
// server (RFC 7016 §3.5.1.1.2 and §3.5.1.5): which IHellos it answers
// besides those naming its own peer id. A context without one answers only
// those.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>


namespace rtmfp {

class RendezvousService {
 public:
  virtual ~RendezvousService() = default;
  // An IHello whose endpoint discriminator is this URL: true to answer it
  // with an RHello (this endpoint serves the URL).
  virtual bool serves_url(std::span<const uint8_t> url) = 0;
  // An IHello for another endpoint's peer id: true when that endpoint is
  // registered, with the local id of its (established) session and the
  // "ip:port" addresses the initiator is redirected to. The context answers
  // with a Redirect to those addresses and forwards the IHello to the
  // registered endpoint in that session.
  virtual bool find_peer(std::span<const uint8_t> peer_id, uint32_t* session_id,
                        std::vector<std::string>* addresses) = 0;
};

}  // namespace rtmfp
