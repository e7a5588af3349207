// What a context's handshake and sessions use of it. They depend on this
// small interface, not on the context's whole definition (the context owns
// them and includes theirs); ContextImpl implements it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtmfp/config.h"
#include "rtmfp/session.h"
#include "rtmfp/src/protocol.h"

namespace rtmfp {

class FlowFactory;
class PacketProtection;
class SessionImpl;

class ContextServices {
 public:
  virtual const ContextConfig& config() const = 0;
  // The key of packets without session keys.
  virtual const uint8_t* default_key() const = 0;
  // Frames, encrypts and sends one packet (ContextImpl::send_packet).
  virtual int send_packet(const char* address, uint32_t remote_session_id, const uint8_t* key,
                          const protocol::PacketHeader& header, const protocol::ChunkDesc* chunks, size_t count,
                          PacketProtection* protection = nullptr) = 0;
  // A session this endpoint opens (RHello of its own connect).
  virtual SessionImpl* create_session() = 0;
  // A session a remote endpoint opens (accepted IIKeying); counts against
  // the accept cap.
  virtual SessionImpl* accept_session() = 0;
  // The chunk body area every session of the context writes into before it
  // sends (one send at a time on the loop's thread: no session keeps it).
  virtual uint8_t* chunk_buffer() = 0;
  virtual size_t chunk_buffer_size() const = 0;
  // Closes the session; it is freed at the loop's next turn.
  virtual void close_session(uint32_t id) = 0;
  virtual SessionImpl* find_session(uint32_t id) const = 0;
  // The handle that names session `id` of this context for the layer above.
  virtual Session handle_of(uint32_t id) = 0;
  virtual FlowFactory* get_flow_factory() const = 0;
  // A new key pair for later sessions.
  virtual int regenerate_keys() = 0;
  virtual const uint8_t* responder_negotiation_for_test() const = 0;
  // A Forwarded IHello that arrived in the established session `from`: the
  // handshake answers it (RFC 7016 §3.5.1.5).
  virtual int on_forwarded_ihello(const SessionImpl& from, const char* sender, const char* reply_address,
                                  uint8_t epd_type, protocol::Bytes epd, protocol::Bytes tag) = 0;

 protected:
  ~ContextServices() = default;
};

}  // namespace rtmfp
