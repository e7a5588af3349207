/*
 * Reads and builds the byte layouts that certificates, peer ids and option lists share, keeping
 * nothing between calls. A single private reader takes one option at a time, and three list walks
 * are built on it that differ in where they stop: at the wanted type, at the first marker, or only
 * at the end of the list. The certificate layout is written in one place and hashed from there to
 * give the peer id.
 */
#include "rtmfp/src/options.h"

#include <cctype>
#include <cstring>

#include "rtmfp/src/binary.h"

namespace rtmfp {

using protocol::Bytes;

namespace {

// RFC 7425 §4.6.3: the DH group id of the ephemeral public key options.
constexpr uint8_t kDhGroup2 = 2;

}  // namespace

bool is_url_epd(const uint8_t* epd, size_t length) {
  static const char kScheme[] = "rtmfp://";
  constexpr size_t kN = sizeof kScheme - 1;
  // A null `epd` ends the loop at once and gives false. The bound keeps all 8 scheme bytes inside
  // the buffer: with length 10, starts 0 to 2 are tried.
  for (size_t i = 0; epd && i + kN <= length; ++i) {
    size_t k = 0;
    while (k < kN && std::tolower(epd[i + k]) == kScheme[k]) ++k;
    if (k == kN) return true;
  }
  return false;
}

void build_key_certificate(const uint8_t* public_key, uint8_t out[kKeyCertificateSize]) {
  out[0] = 0x81;
  out[1] = 0x02;
  out[2] = 0x1D;
  out[3] = kDhGroup2;
  std::memcpy(out + 4, public_key, crypto::kDhKeySize);
}

void compute_peer_id(const uint8_t* public_key, size_t key_length, uint8_t out[crypto::kSha256Size]) {
  uint8_t padded[crypto::kDhKeySize] = {0};
  if (key_length > crypto::kDhKeySize) key_length = crypto::kDhKeySize;
  // Right-aligns a short key, so one that lost leading zeros still hashes to the same id: 127
  // bytes go in at offset 1.
  std::memcpy(padded + crypto::kDhKeySize - key_length, public_key, key_length);
  uint8_t cert[kKeyCertificateSize];
  build_key_certificate(padded, cert);
  crypto::sha256(cert, sizeof cert, out);
}

namespace {

// One option at the reader (VLU length, VLU type, value); false when it is
// malformed or a 0 end marker.
bool read_option(binary::BinaryReader& r, uint64_t* type, Bytes* value) {
  uint64_t length = r.read_vlu();
  if (r.error() || length == 0 || length > r.available()) return false;
  size_t start = r.position();
  *type = r.read_vlu();
  if (r.error() || r.position() - start > length) return false;
  // The length covers type and value: length 3 with a one-byte type leaves a 2-byte value.
  size_t value_length = static_cast<size_t>(length) - (r.position() - start);
  const uint8_t* v = r.read_bytes(value_length);
  if (!v && value_length > 0) return false;
  *value = Bytes(v, value_length);
  return true;
}

}  // namespace

bool find_option(Bytes list, uint64_t type, Bytes* value) {
  binary::BinaryReader r(list.data(), list.size());
  while (r.available() > 0) {
    uint64_t option_type = 0;
    Bytes v;
    if (!read_option(r, &option_type, &v)) return false;
    if (option_type == type) {
      *value = v;
      return true;
    }
  }
  return false;
}

bool certificate_fingerprint(Bytes certificate, uint8_t out[crypto::kSha256Size]) {
  binary::BinaryReader r(certificate.data(), certificate.size());
  size_t canonical_length = 0;
  // Stopping here keeps read_option from rejecting the marker as malformed.
  while (r.available() > 0 && r.peek8() != 0) {  // 0: the first marker
    uint64_t type = 0;
    Bytes v;
    if (!read_option(r, &type, &v)) return false;
    canonical_length = r.position();
  }
  return crypto::sha256(certificate.data(), canonical_length, out) == 0;
}

bool is_option_list(Bytes list) {
  binary::BinaryReader r(list.data(), list.size());
  while (r.available() > 0) {
    uint64_t type = 0;
    Bytes v;
    if (!read_option(r, &type, &v)) return false;
  }
  return true;
}

}  // namespace rtmfp
