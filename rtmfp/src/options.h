// The Flash profile's option lists and certificates (RFC 7425 §4.2, §4.3):
// reading an option list, the key certificate and the peer id it gives, and
// whether an endpoint discriminator names a server URL. Stateless; shared
// by the handshake, the sessions, packet protection and the flows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtmfp/src/crypto.h"
#include "rtmfp/src/protocol.h"

namespace rtmfp {

// True when `epd` names an RTMFP server URL (contains "rtmfp://", ASCII
// case ignored).
bool is_url_epd(const uint8_t* epd, size_t length);

// The public key certificate option 0x81 0x02 0x1D 0x02 + the 128-byte key
// (RFC 7425 §4.3.1, ephemeral DH public key for group 2), and the peer id:
// its SHA-256.
constexpr size_t kKeyCertificateSize = 132;
void build_key_certificate(const uint8_t* public_key, uint8_t out[kKeyCertificateSize]);
void compute_peer_id(const uint8_t* public_key, size_t key_length, uint8_t out[crypto::kSha256Size]);
// A certificate's fingerprint, its peer id (RFC 7425 §4.3.2): SHA-256 of
// the options before its first marker. False when those are malformed.
bool certificate_fingerprint(protocol::Bytes certificate, uint8_t out[crypto::kSha256Size]);

// Value of the first option of type `type` in a Flash-profile option list
// (VLU length, VLU type, value; RFC 7425 §4.2); false when absent or the
// list is malformed before it.
bool find_option(protocol::Bytes list, uint64_t type, protocol::Bytes* value);
// True when `list` is whole options back to back, without an end marker
// (empty included): what a flow's signature must be.
bool is_option_list(protocol::Bytes list);

}  // namespace rtmfp
